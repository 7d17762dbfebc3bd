#!/usr/bin/env bash
# run_outbound_bench.sh - measures the outbound side of the SMTP server.
#
# Builds the SMTP sink (outbound_sink.cpp) and starts it on a loopback
# port, writes a settings file in a fresh temporary directory whose gateway
# line sends the domain bench.test to the sink (log level error, default
# max_send and max_send_domain, queue files in the hashed subdirectories,
# since a start-up scan of one directory lists at most 9,990 names), queues
# N messages of 5 KB for bench.test with the built que_add
# (build/tests/qn_outbound queue), starts quarnmta on them and reports
# messages per second from queued to removed (from the server's start until
# the last queue file is gone), the sink's own rate and connections, and the
# server's CPU time.  TMPDIR chooses the file system of the work directory.
#
# Usage: bench/run_outbound_bench.sh [-b|--build DIR] [DIR | path/to/quarnmta]
#   DIR: a build folder (its src/quarnmta/quarnmta and tests/qn_outbound are
#   run); default: build/ of this tree.  A path to a binary runs that binary
#   (with the queue writer of build/).
#   QN_BENCH_MESSAGES  messages queued (default 20000)
#   QN_BENCH_SETTINGS  extra lines for the settings file
# Not a test: test.sh does not run it.  Figures go to docs/performance.md.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/bench_args.sh"
qn_bench_args src/quarnmta/quarnmta "$@"
driver=$build/tests/qn_outbound
count=${QN_BENCH_MESSAGES:-20000}
[ -x "$bin" ] || { echo "no server binary at $bin (build first)" >&2; exit 1; }
[ -x "$driver" ] || { echo "no $driver (build the tests first)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qnobench-XXXXXX")
g++ -O2 -std=c++20 -Wall -Wextra -o "$work/outbound_sink" "$here/outbound_sink.cpp"

pids=()
stop() {
    if [ -n "${pid:-}" ] && kill -0 "$pid" 2>/dev/null; then
        touch "$work/guard/quarnmta.exit"
        for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -0 "$pid" 2>/dev/null && kill "$pid"
    fi
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    [ -n "${QN_BENCH_KEEP:-}" ] && { echo "kept $work"; return; }
    rm -rf "$work"
}
trap stop EXIT

start_sink() {
    rm -f "$work/sink.out"
    "$work/outbound_sink" --count "$count" --seconds 300 > "$work/sink.out" &
    sink=$!
    pids+=("$sink")
    for _ in $(seq 1 100); do grep -q '^port ' "$work/sink.out" 2>/dev/null && break; sleep 0.05; done
    sinkport=$(awk '/^port /{print $2}' "$work/sink.out")
}

cpu_of() {  # user + system seconds of a process
    awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$1/stat"
}

setup() {
    rm -rf "$work/etc" "$work/work" "$work/mail" "$work/guard"
    mkdir -p "$work/etc" "$work/work" "$work/mail" "$work/guard"
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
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
tcp_timeout 3600
hash_qfiles true
max_queue 50000
gateway bench.test [127.0.0.1]:$sinkport
CONF
    if [ -n "${QN_BENCH_SETTINGS:-}" ]; then
        # a setting given there replaces the script's own
        while read -r key _; do
            [ -n "$key" ] && sed -i "/^$key /d" "$work/quarn.conf"
        done <<< "$QN_BENCH_SETTINGS"
        printf '%s\n' "$QN_BENCH_SETTINGS" >> "$work/quarn.conf"
    fi
: > "$work/msg.body"
    {
        printf 'Received: from client.test by bench.example.test with SMTP\n'
        printf 'Message-ID: <bench@client.test>\nSubject: benchmark\n\n'
        while [ "$(wc -c < "$work/msg.body" 2>/dev/null || echo 0)" -lt 5000 ]; do
            printf 'The quick brown fox jumps over the lazy dog, again and again and again.\n' \
                >> "$work/msg.body"
        done
        cat "$work/msg.body"
    } > "$work/message.txt"
    local t0 t1
    t0=$(date +%s.%N)
    QUARN_ETC="$work/etc" "$driver" queue -i "$work/quarn.conf" --msg "$work/message.txt" \
        --from "<bench@bench.example.test>" --to "<r@bench.test>" --count "$count" > /dev/null
    t1=$(date +%s.%N)
    echo "queued $count messages of $(wc -c < "$work/message.txt") bytes in $(echo "$t1 - $t0" | bc) s"
}

idx_left() { find "$work/work" -name 'q_*.idx' | wc -l; }

echo "machine: $(nproc) cores"
start_sink
setup
(cd "$work" && QUARN_ETC="$work/etc" exec "$bin" -i "$work/quarn.conf" -nofork \
    > "$work/server.out" 2>&1) &
pid=$!
t0=$(date +%s.%N)
while [ "$(idx_left)" -gt 0 ]; do
    sleep 0.05
    kill -0 "$pid" 2>/dev/null || { echo "server ended"; exit 1; }
done
t1=$(date +%s.%N)
cpu=$(cpu_of "$pid")
wait "$sink" || true
secs=$(echo "$t1 - $t0" | bc)
echo "queued to removed: $count messages in $secs s = $(echo "$count / $secs" | bc) messages/s; server CPU $cpu s"
echo "sink: $(grep '^messages' "$work/sink.out")"
