#!/usr/bin/env bash
# run_boxctl_bench.sh - measures quarnboxctl's SMTP log statistics.
#
# Writes R one-line records (the form quarnmta's daily log holds them in,
# with ordinary log lines between them) over the D daily files before
# today, from N distinct senders in N/10 domains to 500 receivers, in a
# fresh temporary directory, and runs `quarnboxctl statistics` over them:
# by user with every aggregate printed (-u -dall), by domain with the top
# 10, and the grand total alone (-d0).  For each run: wall and processor
# time, records per processor second and the peak resident memory (from
# /usr/bin/time), then the per-user run again with ten times the distinct
# senders, to show that memory follows the names, not the records.
#
# Usage: bench/run_boxctl_bench.sh [path/to/quarnboxctl]
#   default binary: build/src/quarnboxctl/quarnboxctl of this tree
#   QN_BENCH_RECORDS  R (default 1000000)
#   QN_BENCH_DAYS     D (default 30)
#   QN_BENCH_NAMES    N (default 2000)
# Not a test: test.sh does not run it.  Figures go to docs/performance.md.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bin=${1:-$root/build/src/quarnboxctl/quarnboxctl}
records=${QN_BENCH_RECORDS:-1000000}
days=${QN_BENCH_DAYS:-30}
names=${QN_BENCH_NAMES:-2000}
[ -x "$bin" ] || { echo "no quarnboxctl binary at $bin (build first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qnctlbench-XXXXXX")
trap '[ -n "${QN_BENCH_KEEP:-}" ] || rm -rf "$work"' EXIT
mkdir -p "$work/etc" "$work/work" "$work/logs"
cat > "$work/quarn.conf" <<CONF
work_path $work/work/
log_path $work/logs/
stats_path $work/work/
host_domain bench.example.test
manager_password bench-manager
CONF

# Writes the daily files for a number of distinct senders into logs/;
# prints the first day as m/d.
generate() {
    rm -f "$work"/logs/qn*.log
    python3 - "$work/logs" "$records" "$days" "$1" <<'PY'
import datetime, random, sys
out, records, days, names = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(33)
today = datetime.date.today()
per_day = records // days
kinds = ["received"] * 10 + ["deliver "] * 5 + ["sent    "] * 4 + ["failed  "]
domains = max(1, names // 10)
first = None
for n in range(days, 0, -1):
    d = today - datetime.timedelta(days=n)
    first = first or d
    dm = "%02d/%02d" % (d.day, d.month)
    lines = []
    for i in range(per_day):
        sec = i * 86400 // per_day
        hms = "%02d:%02d:%02d" % (sec // 3600, sec // 60 % 60, sec % 60)
        s = rng.randrange(names)
        kind = kinds[rng.randrange(len(kinds))]
        sender = "<user%d@dom%d.example>" % (s, s % domains)
        rcpt = "<rcpt%d@bench.example.test>" % rng.randrange(500)
        size = rng.randrange(200, 200000)
        rec = ("%s %s %s date %s %s from %s to %s rcpt %s size %09d msgid <%d.%d@bench> "
               "ipnum 192.0.2.%d" % (dm, hms, kind, dm, hms, sender, rcpt, rcpt, size, n, i,
                                     s % 250))
        if kind in ("received", "deliver "):
            rec += " auth (unknown)"
        lines.append(rec + "\n")
        if i % 50 == 0:
            lines.append("%s %s ** Connection from 192.0.2.%d\n" % (dm, hms, s % 250))
    with open("%s/qn%02d%02d.log" % (out, d.day, d.month), "w") as f:
        f.writelines(lines)
t = today
open("%s/qn%02d%02d.log" % (out, t.day, t.month), "w").close()
print("%d/%d" % (first.month, first.day))
PY
}

# Runs one report: wall and processor seconds, records per processor
# second (the machine may be shared: wall time then varies more), peak
# memory.
measure() {
    local label=$1
    shift
    local t
    t=$( { QUARN_ETC=$work/etc /usr/bin/time -f "%e %U %S %M" "$bin" -i "$work/quarn.conf" \
             statistics "$@" > "$work/out.txt"; } 2>&1 | tail -1)
    grep -q "Grand Total" "$work/out.txt" || { echo "no report for $label" >&2; cat "$work/out.txt" >&2; exit 1; }
    python3 - "$records" "$label" $t <<'PY'
import sys
records, label, wall, user, sys_, kb = int(sys.argv[1]), sys.argv[2], *map(float, sys.argv[3:])
cpu = max(user + sys_, 0.01)
print("%-32s %5.2f s wall %5.2f s cpu %9.0f records/cpu-s  peak %5.1f MB"
      % (label, wall, cpu, records / cpu, kb / 1024))
PY
}

echo "quarnboxctl statistics on $(nproc) cores; $records records over $days daily files"
start=$(generate "$names")
echo "-- $names distinct senders"
measure "-u -dall (every user printed)" -u -dall "$start" to ..
measure "by domain, top 10" "$start" to ..
measure "-d0 (grand total only)" -d0 "$start" to ..
start=$(generate $((names * 10)))
echo "-- $((names * 10)) distinct senders"
measure "-u -dall (every user printed)" -u -dall "$start" to ..
measure "-d0 (grand total only)" -d0 "$start" to ..
