#!/usr/bin/env bash
# run_delivery_bench.sh - measures accepted messages per second.
#
# Builds the load client (load_client.cpp), starts quarnmta on a free
# loopback port with a settings file in a fresh temporary directory, under
# its default durable settings (every 250 after the message's files are
# synced; flock on the drop file), with the internal user-lookup method so
# that every local name is a user, and "remote.test" as a relay domain
# (queued and held there by suspend_domain, so that nothing is sent).
# Then, for 1, 20 and 200 parallel sessions:
#   - local:  M messages of K bytes to one local address, all into one mbox;
#   - remote: M messages of K bytes to one remote address, each a queue pair.
# The server is restarted with empty directories for every run.  One sender
# to one recipient thousands of times over is what the mail-bomb detector
# looks for: bomb_max is raised so that the check still runs for every
# message but keeps none aside, and the per-IP limits leave the loopback
# client alone.
#
# Usage: bench/run_delivery_bench.sh [-b|--build DIR] [DIR | path/to/quarnmta]
#   DIR: a build folder (its src/quarnmta/quarnmta is run); default: build/
#   of this tree.  A path to a binary runs that binary.
#   QN_BENCH_MESSAGES  messages per run (default 20000)
#   QN_BENCH_SIZE      bytes per message (default 5000)
#   QN_BENCH_SESSIONS  session counts (default "1 20 200")
#   QN_BENCH_DIR       where the server's directories go (default $TMPDIR or
#                      /tmp: the disk whose syncs are measured)
#   QN_BENCH_SETTINGS  extra lines for the settings file (e.g. "no_dotforward true")
# Not a test: test.sh does not run it.  Figures go to docs/performance.md.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/bench_args.sh"
qn_bench_args src/quarnmta/quarnmta "$@"
msgs=${QN_BENCH_MESSAGES:-20000}
size=${QN_BENCH_SIZE:-5000}
sessions=${QN_BENCH_SESSIONS:-"1 20 200"}
[ -x "$bin" ] || { echo "no server binary at $bin (build first)" >&2; exit 1; }

base=$(mktemp -d "${QN_BENCH_DIR:-${TMPDIR:-/tmp}}/qndlv-XXXXXX")
client=$base/load_client
g++ -O2 -std=c++20 -Wall -Wextra -o "$client" "$here/load_client.cpp"

pid=""
work=""
stop_server() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        touch "$work/guard/quarnmta.exit"
        for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -0 "$pid" 2>/dev/null && kill "$pid"
    fi
    pid=""
}
trap 'stop_server; rm -rf "$base"' EXIT

start_server() {
    work=$base/run$1
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    mkdir -p "$work/etc" "$work/work" "$work/mail" "$work/guard"
    cat > "$work/quarn.conf" <<CONF
smtp_port $port
bind_in 127.0.0.1
host_domain bench.example.test
sysadmin postmaster@bench.example.test
work_path $work/work/
log_path $work/work/
drop_path $work/mail/
quarnmta_path $work/
quarnbox_path $work/
quarnguard_path $work/guard/
log_level error
tcp_max 2100
tcp_timeout 3600
authent_method brindle
relay_to remote.test
suspend_domain remote.test
max_msgsize 100000
fromip_nolimit 127.0.0.1
fromip_nolimit_remote 127.0.0.1
bomb_max 100000000
CONF
    [ -n "${QN_BENCH_SETTINGS:-}" ] && printf '%s\n' "$QN_BENCH_SETTINGS" >> "$work/quarn.conf"
    (cd "$work" && QUARN_ETC="$work/etc" exec "$bin" -i "$work/quarn.conf" -nofork \
        >"$work/server.out" 2>&1) &
    pid=$!
    for _ in $(seq 1 100); do
        python3 -c "import socket; socket.create_connection(('127.0.0.1',$port),0.2).close()" \
            2>/dev/null && return 0
        sleep 0.1
    done
    echo "the server did not start:" >&2; cat "$work/server.out" "$work/work/quarnmta.log" >&2 || true
    exit 1
}

echo "machine: $(nproc) cores; server $bin; $msgs messages of $size bytes per run"
run=0
for kind in local remote; do
    for n in $sessions; do
        run=$((run + 1))
        start_server $run
        if [ "$kind" = local ]; then rcpt=bench@bench.example.test; else rcpt=x@remote.test; fi
        printf '%-6s ' "$kind"
        "$client" --port "$port" --messages "$msgs" --size "$size" --sessions "$n" --rcpt "$rcpt" || true
        if [ "$kind" = local ]; then
            got=$(grep -c '^From load@client.example.test  ' "$work/mail/bench" || true)
        else
            got=$(find "$work/work" -name 'q_*.idx' | wc -l)
        fi
        # The loop thread is the server's main thread; its processor time
        # per message is steadier than the rate on a busy machine.
        tck=$(getconf CLK_TCK)
        read -r lu ls < <(awk '{print $14, $15}' "/proc/$pid/task/$pid/stat")
        read -r pu ps < <(awk '{print $14, $15}' "/proc/$pid/stat")
        echo "       kept: $got  loop_cpu_ms_per_msg=$(awk -v u="$lu" -v s="$ls" -v t="$tck" -v m="$msgs" \
            'BEGIN{printf "%.3f", (u+s)*1000/t/m}')  process_cpu_ms_per_msg=$(awk -v u="$pu" \
            -v s="$ps" -v t="$tck" -v m="$msgs" 'BEGIN{printf "%.3f", (u+s)*1000/t/m}')"
        stop_server
        rm -rf "$work"
    done
done
