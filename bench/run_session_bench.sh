#!/usr/bin/env bash
# run_session_bench.sh - measures the SMTP server's loop on this machine.
#
# Builds the load generator (session_bench.cpp), starts quarnmta on a free
# loopback port with a settings file in a fresh temporary directory (no DNS,
# room for 2,000 connections, log level error), and runs:
#   - whole sessions (banner, EHLO, MAIL, RSET, QUIT) with 1, 20 and 200
#     parallel clients: sessions per second and server CPU seconds per 10,000;
#   - NOOP round trips of 200 busy clients: median and 99th percentile;
#   - 2,000 idle connections held open: the server's CPU use meanwhile.
# The server is stopped through its exit file (or killed) at the end.
#
# Usage: bench/run_session_bench.sh [-b|--build DIR] [DIR | path/to/quarnmta]
#   DIR: a build folder (its src/quarnmta/quarnmta is run); default: build/
#   of this tree.  A path to a binary runs that binary.
#   QN_BENCH_SECONDS  seconds per measurement (default 5; idle: twice that)
#   QN_BENCH_IDLE     idle connections (default 2000)
#   QN_BENCH_SETTINGS extra lines for the settings file (e.g. "profiling true")
# Not a test: test.sh does not run it.  Figures go to docs/performance.md.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/bench_args.sh"
qn_bench_args src/quarnmta/quarnmta "$@"
secs=${QN_BENCH_SECONDS:-5}
idle=${QN_BENCH_IDLE:-2000}
[ -x "$bin" ] || { echo "no server binary at $bin (build first)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qnbench-XXXXXX")
client=$work/session_bench
g++ -O2 -std=c++20 -Wall -Wextra -o "$client" "$here/session_bench.cpp"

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
CONF
[ -n "${QN_BENCH_SETTINGS:-}" ] && printf '%s\n' "$QN_BENCH_SETTINGS" >> "$work/quarn.conf"

pid=""
stop() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        touch "$work/guard/quarnmta.exit"
        for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -0 "$pid" 2>/dev/null && kill "$pid"
    fi
    rm -rf "$work"
}
trap stop EXIT

(cd "$work" && QUARN_ETC="$work/etc" exec "$bin" -i "$work/quarn.conf" -nofork \
    >"$work/server.out" 2>&1) &
pid=$!
for _ in $(seq 1 100); do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$port),0.2).close()" \
        2>/dev/null && break
    sleep 0.1
done
# the subshell execs the server, so $! is the server itself
echo "machine: $(nproc) cores; server $bin (pid $pid) on port $port"

for n in 1 20 200; do
    "$client" --port "$port" --pid "$pid" --mode sessions --clients "$n" --seconds "$secs"
done
"$client" --port "$port" --pid "$pid" --mode noop --clients 200 --seconds "$secs"
"$client" --port "$port" --pid "$pid" --mode idle --clients "$idle" --seconds $((secs * 2))
