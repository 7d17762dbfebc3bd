#!/usr/bin/env bash
# run_cast_bench.sh - measures the list server's SMTP client and its
# administration port.
#
# 1. Recipients per second: a prepared post of 5 KB to N members (default
#    10,000), sent by the list server's client (build/tests/qn_cast send,
#    which reads the settings and lists.dat as quarncast does) in batches of
#    100 (send_faster) and one member per transaction, first to an SMTP sink
#    that offers PIPELINING (bench/outbound_sink.cpp --pipelining 1), then
#    to the real quarnmta (which does not offer it) relaying to the sink.
#    The time is the client's, from its first connection to its QUIT; for
#    quarnmta that includes its queue files being synced before each "250".
# 2. The administration port: list passes (a post to 10,000 members, batched)
#    with no client on the port, then with 19 clients, one of them sending a
#    byte of a request every two seconds (bench/cast_port_bench.cpp).
#
# Usage: bench/run_cast_bench.sh
#   QN_BENCH_MEMBERS   members of the post (default 10000)
#   QN_BENCH_SKIP_MTA  set to skip the runs through quarnmta
# Not a test: test.sh does not run it.  Figures go to docs/performance.md.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${QN_BUILD:-$root/build}
driver=$build/tests/qn_cast
mta=$build/src/quarnmta/quarnmta
members=${QN_BENCH_MEMBERS:-10000}
[ -x "$driver" ] || { echo "no $driver (build the tests first)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qncbench-XXXXXX")
pids=()
stop() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    if [ -n "${mtapid:-}" ] && kill -0 "$mtapid" 2>/dev/null; then
        touch "$work/guard/quarnmta.exit"
        for _ in $(seq 1 50); do kill -0 "$mtapid" 2>/dev/null || break; sleep 0.1; done
        kill "$mtapid" 2>/dev/null || true
    fi
    [ -n "${QN_BENCH_KEEP:-}" ] && { echo "kept $work"; return; }
    rm -rf "$work"
}
trap stop EXIT

g++ -O2 -std=c++20 -Wall -Wextra -o "$work/outbound_sink" "$here/outbound_sink.cpp"
g++ -O2 -std=c++20 -Wall -Wextra -I"$root/src" -o "$work/cast_port_bench" \
    "$here/cast_port_bench.cpp" "$build/src/quarncast/libcastcore.a" \
    "$build/src/store/libqnstore.a" "$build/src/shared/libqnshared.a" \
    "$build/src/conf/libqnconf.a" -lcrypt -lpthread

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start_sink() {  # $1: 1 to offer PIPELINING
    "$work/outbound_sink" --count 100000000 --seconds 3600 --pipelining "$1" > "$work/sink.out" &
    sink=$!
    pids+=("$sink")
    for _ in $(seq 1 100); do grep -q '^port ' "$work/sink.out" 2>/dev/null && break; sleep 0.05; done
    sinkport=$(awk '/^port /{print $2}' "$work/sink.out")
}
stop_sink() { kill "$sink" 2>/dev/null || true; wait "$sink" 2>/dev/null || true; }

mkdir -p "$work/lists" "$work/work" "$work/guard" "$work/etc" "$work/mail"
cat > "$work/lists/lists.dat" <<LISTS
list bench
domain bench.test
send_faster true
list single
domain bench.test
LISTS
python3 - "$work/post.txt" <<'PY'
import sys
lines = ["From: owner@bench.test", "To: bench@bench.test", "Subject: a post of 5 KB", ""]
body = "A line of the post, long enough to be an ordinary line of text, more or less.\n"
text = "\n".join(lines) + "\n" + body * (5120 // len(body))
open(sys.argv[1], "w").write(text)
PY

cast_conf() {  # $1: SMTP host text
    cat > "$work/cast.conf" <<CONF
quarncast_path $work/lists/
work_path $work/work/
quarnguard_path $work/guard/
host_domain bench.test
quarncast_log_level ${QN_BENCH_LOGLVL:-info}
quarncast_smtp_host $1
quarncast_port_idle 3600
CONF
}

send() {  # $1: list, prints recipients per second
    out=$(QUARN_ETC="$work/etc" "$driver" send -ini "$work/cast.conf" -list "$1" \
          -from bench-bounce@bench.test -count "$members" "$work/post.txt")
    secs=$(awk '{print $4}' <<<"$out")
    python3 -c "import sys; s=float(sys.argv[2]); print('%s members in %.3f s: %.0f recipients/s' % (sys.argv[1], s, int(sys.argv[1])/s))" "$members" "$secs"
}

echo "machine: $(nproc) cores"
start_sink 1
cast_conf "127.0.0.1:$sinkport"
echo -n "pipelining sink, batches of 100:        "; send bench
echo -n "pipelining sink, one member per copy:   "; send single
echo "port while the list works (10,000 members a pass, batched):"
QUARN_ETC="$work/etc" "$work/cast_port_bench" "$work/cast.conf" "$work/post.txt" 10000 10
stop_sink

if [ -z "${QN_BENCH_SKIP_MTA:-}" ] && [ -x "$mta" ]; then
    start_sink 0
    port=$(free_port)
    cat > "$work/mta.conf" <<CONF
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
forward_from_ip 127.0.0.1
fromip_nolimit 127.0.0.1
fromip_nolimit_remote 127.0.0.1
gateway members.test [127.0.0.1]:$sinkport
CONF
    # The server keeps its crash spare files in its directory.
    (cd "$work" && QUARN_ETC="$work/etc" exec "$mta" -i "$work/mta.conf" -nofork > "$work/mta.out" 2>&1) &
    mtapid=$!
    for _ in $(seq 1 100); do
        python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$port),1)" 2>/dev/null && break
        sleep 0.1
    done
    cast_conf "127.0.0.1:$port"
    echo -n "quarnmta, batches of 100:               "; send bench
    echo -n "quarnmta, one member per copy:          "; send single
    stop_sink
fi
