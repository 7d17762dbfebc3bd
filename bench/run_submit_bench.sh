#!/usr/bin/env bash
# run_submit_bench.sh - measures the submission command against a running
# SMTP server.
#
# Starts quarnmta on a free loopback port with a settings file in a fresh
# temporary directory (its default durable settings, the internal user-lookup
# method so that every local name is a user), copies that file to the
# QUARN_ETC directory with QUARNMTA_PORT and quarnsubmit_temp in it, and
# then, for each parallel count P, runs quarnsubmit -t N times with a
# message of K bytes to one local user, P runs at a time, as a program that
# calls the system's submission command would.  It reports the runs per
# second (from the first start to the last exit) and the time until every
# message is in the mailbox.  The server is restarted with empty
# directories for every count.
#
# Usage: bench/run_submit_bench.sh [path/to/build]
#   QN_BENCH_RUNS      runs per count (default 1000)
#   QN_BENCH_SIZE      bytes per message (default 5000)
#   QN_BENCH_PARALLEL  parallel counts (default "1 4")
#   QN_BENCH_DIR       where the directories go (default $TMPDIR or /tmp)
# Not a test: test.sh does not run it.  Figures go to docs/performance.md.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(realpath "${1:-$root/build}")
mta=$build/src/quarnmta/quarnmta
submit=$build/src/quarnsubmit/quarnsubmit
runs=${QN_BENCH_RUNS:-1000}
size=${QN_BENCH_SIZE:-5000}
parallel=${QN_BENCH_PARALLEL:-"1 4"}
for b in "$mta" "$submit"; do
    [ -x "$b" ] || { echo "no binary at $b (build first)" >&2; exit 1; }
done

base=$(mktemp -d "${QN_BENCH_DIR:-${TMPDIR:-/tmp}}/qnsub-XXXXXX")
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

now() { date +%s.%N; }

start_server() {
    work=$base/run$1
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    mkdir -p "$work/etc" "$work/work" "$work/mail" "$work/guard" "$work/spool" "$work/prefix"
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
authent_method brindle
max_msgsize 100000
fromip_nolimit 127.0.0.1
fromip_nolimit_remote 127.0.0.1
bomb_max 100000000
QUARNMTA_PORT $port
quarnsubmit_temp $work/spool
CONF
    cp "$work/quarn.conf" "$work/etc/quarn.conf"
    (cd "$work" && QUARN_ETC="$work/etc" exec "$mta" -i "$work/quarn.conf" -nofork \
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

# The message: a header and lines of text, size bytes in all.
msg=$base/message.txt
python3 - "$size" >"$msg" <<'PY'
import sys
size = int(sys.argv[1])
head = "To: Bench <bench@bench.example.test>\nSubject: bench\n\n"
line = "The quick brown fox jumps over the lazy dog, again and again and again.\n"
body = ""
while len(head) + len(body) + len(line) < size:
    body += line
sys.stdout.write(head + body + "x" * max(0, size - len(head) - len(body) - 1) + "\n")
PY

echo "machine: $(nproc) cores; $runs runs of quarnsubmit -t with $(wc -c <"$msg") bytes each"
run=0
for p in $parallel; do
    run=$((run + 1))
    start_server $run
    export QUARN_ETC="$work/etc" QUARN_PREFIX="$work/prefix"
    t0=$(now)
    seq 1 "$runs" | xargs -P "$p" -I{} sh -c '"$0" -host 127.0.0.1 -t <"$1" >/dev/null || echo fail' \
        "$submit" "$msg" >"$work/fails"
    t1=$(now)
    while [ "$(grep -c '^Subject: bench$' "$work/mail/bench" 2>/dev/null || echo 0)" -lt "$runs" ]; do
        sleep 0.05
        if awk -v a="$(now)" -v b="$t1" 'BEGIN{exit !(a - b > 120)}'; then
            echo "not all messages arrived" >&2
            break
        fi
    done
    t2=$(now)
    got=$(grep -c '^Subject: bench$' "$work/mail/bench" || true)
    fails=$(grep -c fail "$work/fails" || true)
    awk -v p="$p" -v n="$runs" -v a="$t0" -v b="$t1" -v c="$t2" -v got="$got" -v f="$fails" \
        'BEGIN{printf "parallel %d: %.0f runs/s (%.2f s for %d runs), all %d in the mailbox after %.2f s, %d failed\n",
               p, n / (b - a), b - a, n, got, c - a, f}'
    unset QUARN_ETC QUARN_PREFIX
    stop_server
    rm -rf "$work"
done
