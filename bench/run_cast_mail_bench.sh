#!/usr/bin/env bash
# run_cast_mail_bench.sh - measures what flows through the list server.
#
# 1. Intake: a drop file of 1,000 posts (QN_BENCH_POSTS) to a list of 100
#    members (QN_BENCH_MEMBERS), taken over, split and run through the whole
#    pipeline (header tests, hourly limit, commands, access test, the
#    distribution copy, the digest, the progress record after each post) by
#    one intake scan (build/tests/qn_cast scan, the list server's own units),
#    sending to an SMTP sink that offers PIPELINING
#    (bench/outbound_sink.cpp); once one member per transaction and once in
#    batches of 100 (send_faster).  Posts per second.
# 2. End to end: one post sent with smtplib to the real quarnmta for a list
#    of 1,000 local members of the real quarncast (bench/cast_e2e_bench.py):
#    seconds until every member's mailbox holds it, and the list server's
#    share (its sending time and processor time) beside quarnmta's.
#
# Usage: bench/run_cast_mail_bench.sh      (as root, for part 2)
#   QN_BENCH_POSTS, QN_BENCH_MEMBERS, QN_BENCH_E2E_MEMBERS (default 1000),
#   QN_BENCH_LOGLVL (default info), QN_BENCH_SKIP_E2E=1
# Not a test: test.sh does not run it.  Figures go to docs/performance.md.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${QN_BUILD:-$root/build}
driver=$build/tests/qn_cast
posts=${QN_BENCH_POSTS:-1000}
members=${QN_BENCH_MEMBERS:-100}
[ -x "$driver" ] || { echo "no $driver (build the tests first)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qncmail-XXXXXX")
sink=""
stop() {
    [ -n "$sink" ] && kill "$sink" 2>/dev/null || true
    [ -n "${QN_BENCH_KEEP:-}" ] && { echo "kept $work"; return; }
    rm -rf "$work"
}
trap stop EXIT

g++ -O2 -std=c++20 -Wall -Wextra -o "$work/outbound_sink" "$here/outbound_sink.cpp"
"$work/outbound_sink" --count 100000000 --seconds 3600 --pipelining 1 > "$work/sink.out" &
sink=$!
for _ in $(seq 1 100); do grep -q '^port ' "$work/sink.out" 2>/dev/null && break; sleep 0.05; done
sinkport=$(awk '/^port /{print $2}' "$work/sink.out")

mkdir -p "$work/lists" "$work/work" "$work/guard" "$work/etc" "$work/drop"
printf 'list single\nlist fast\nsend_faster true\n' > "$work/lists/lists.dat"
cat > "$work/cast.conf" <<CONF
quarncast_path $work/lists/
work_path $work/work/
quarnguard_path $work/guard/
host_domain bench.test
quarncast_log_level ${QN_BENCH_LOGLVL:-info}
quarncast_smtp_host 127.0.0.1:$sinkport
quarncast_drop_path $work/drop/
CONF
python3 - "$work" "$posts" "$members" <<'PY'
import os, sys, time
work, posts, members = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
date = time.strftime("%a %b %d %H:%M:%S %Y")
body = "A line of the post, long enough to be an ordinary line of text, more or less.\n" * 25
for name in ("single", "fast"):
    os.makedirs(os.path.join(work, "lists", name), exist_ok=True)
    with open(os.path.join(work, "lists", name, "users.lst"), "w") as f:
        for i in range(members):
            f.write("u:m%d@members.test\tt:0\n" % i)
    with open(os.path.join(work, "drop", name + ".in"), "w") as f:
        for n in range(posts):
            f.write("From m0@members.test  %s\nFrom: m0@members.test\nTo: %s@bench.test\n"
                    "Subject: post %d\n\n%s\n" % (date, name, n, body))
PY

run() {  # $1: list
    mv "$work/drop/$1.in" "$work/drop/$1"
    out=$(QUARN_ETC="$work/etc" "$driver" scan -ini "$work/cast.conf" -list "$1" "$1")
    secs=$(awk '{print $2}' <<<"$out")
    python3 -c "import sys; s=float(sys.argv[2]); print('%s posts to %s members in %.2f s: %.1f posts/s' % (sys.argv[1], sys.argv[3], s, int(sys.argv[1])/s))" "$posts" "$secs" "$members"
}

echo "machine: $(nproc) cores"
echo -n "intake, one member per transaction:  "; run single
echo -n "intake, batches of 100:              "; run fast

if [ -z "${QN_BENCH_SKIP_E2E:-}" ]; then
    QN_BUILD="$build" python3 "$here/cast_e2e_bench.py" "${QN_BENCH_E2E_MEMBERS:-1000}" 0
    QN_BUILD="$build" python3 "$here/cast_e2e_bench.py" "${QN_BENCH_E2E_MEMBERS:-1000}" 1
fi
