#!/usr/bin/env bash
# run_filter_bench.sh - what the content filter costs the message rate.
#
# Builds the load client (load_client.cpp), makes two messages and a filter
# file of 200 rules, and measures accepted messages per second to one local
# mailbox, each run against a fresh server (settings as in
# run_delivery_bench.sh), for both messages with the filter off and on:
#   - off: no filter file, no extraction: the MIME scanner only follows the
#     structure;
#   - on:  the filter file (100 body, 80 header and 20 attachment rules,
#     none of which matches) and extract_mime, so every attachment is
#     decoded into a file of its own and fingerprinted;
#   - messages: 5 KB of text, and 500 KB with three base64 attachments.
#
# Usage: bench/run_filter_bench.sh [-b|--build DIR] [DIR | path/to/quarnmta]
#   DIR: a build folder (its src/quarnmta/quarnmta is run); default: build/
#   of this tree.  A path to a binary runs that binary.
#   QN_BENCH_MESSAGES  messages per run of 5 KB (default 5000; a tenth of it
#                      for the 500 KB message)
#   QN_BENCH_SESSIONS  parallel sessions (default 20)
#   QN_BENCH_DIR       where the server's directories go (default $TMPDIR or /tmp)
# Not a test: test.sh does not run it.  Figures go to docs/performance.md.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/bench_args.sh"
qn_bench_args src/quarnmta/quarnmta "$@"
msgs=${QN_BENCH_MESSAGES:-5000}
sessions=${QN_BENCH_SESSIONS:-20}
[ -x "$bin" ] || { echo "no server binary at $bin (build first)" >&2; exit 1; }

base=$(mktemp -d "${QN_BENCH_DIR:-${TMPDIR:-/tmp}}/qnflt-XXXXXX")
client=$base/load_client
g++ -O2 -std=c++20 -Wall -Wextra -o "$client" "$here/load_client.cpp"

# The two messages and the filter file.
python3 - "$base" <<'PY'
import base64, os, random, sys
d = sys.argv[1]
line = "The quick brown fox jumps over the lazy dog, again and again and again.\r\n"
def text(n):
    s = ""
    while len(s) + len(line) < n:
        s += line
    return s
small = "Subject: load test\r\nFrom: load@client.example.test\r\n\r\n" + text(5000)
open(os.path.join(d, "small.msg"), "w", newline="").write(small)
rnd = random.Random(7)
parts = ["Subject: attachments\r\nFrom: load@client.example.test\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"BENCH\"\r\n\r\n--BENCH\r\n"
         "Content-Type: text/plain\r\n\r\n" + text(2000)]
for i in range(3):
    raw = bytes(rnd.getrandbits(8) for _ in range(123000))
    b = base64.encodebytes(raw).decode().replace("\n", "\r\n")
    parts.append("--BENCH\r\nContent-Type: application/octet-stream; name=\"file%d.bin\"\r\n"
                 "Content-Transfer-Encoding: base64\r\n"
                 "Content-Disposition: attachment; filename=\"file%d.bin\"\r\n\r\n%s" % (i, i, b))
big = "".join(parts) + "--BENCH--\r\n"
open(os.path.join(d, "big.msg"), "w", newline="").write(big)
rules = []
for i in range(100):
    rules.append("reject body unlikely phrase number %d" % i)
for i in range(80):
    rules.append("reject%s %s: *never seen %d*" % (rnd.choice(["", "_nocase"]),
                 rnd.choice(["Subject", "From", "To", "X-Mailer"]), i))
for i in range(20):
    rules.append("reject attachment *.ext%d" % i)
open(os.path.join(d, "qnfilter.txt"), "w").write("\n".join(rules) + "\n")
PY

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
max_msgsize 100000
fromip_nolimit 127.0.0.1
fromip_nolimit_remote 127.0.0.1
bomb_exception_ip 127.0.0.1
CONF
    if [ "$2" = on ]; then
        printf 'msg_filter %s\nextract_mime %s\n' "$base/qnfilter.txt" "$work/extract" >> "$work/quarn.conf"
    fi
    (cd "$work" && QUARN_ETC="$work/etc" exec ${QN_BENCH_WRAP:-} "$bin" -i "$work/quarn.conf" -nofork \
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

echo "machine: $(nproc) cores; server $bin; $sessions sessions"
run=0
for msg in small big; do
    n=$msgs
    [ "$msg" = big ] && n=$((msgs / 10))
    for filter in off on; do
        run=$((run + 1))
        start_server $run $filter
        printf '%-5s filter=%-3s ' "$msg" "$filter"
        "$client" --port "$port" --messages "$n" --sessions "$sessions" \
            --rcpt bench@bench.example.test --message "$base/$msg.msg" || true
        got=$(grep -c '^From load@client.example.test  ' "$work/mail/bench" || true)
        left=$( (find "$work/extract" -type f 2>/dev/null || true) | wc -l)
        # Server CPU (user + system) per message, from /proc.
        cpu=$(awk -v n="$n" -v hz="$(getconf CLK_TCK)" \
            '{ printf "%.2f", ($14 + $15) * 1000 / hz / n }' "/proc/$pid/stat")
        echo "       kept: $got, extracted files left: $left, server CPU ms per message: $cpu"
        stop_server
        rm -rf "$work"
    done
done
