#!/usr/bin/env bash
# run_rules_bench.sh - messages per second through the rule engine.
#
# Builds bench/rules_bench.cpp against the libraries of a build directory
# (default this tree's build/, built with RelWithDebInfo) and runs it: a
# rules file of 100 statements mixing header, body and URL matches, run
# over messages of about 5 KB and 100 KB for a fixed time each, on one core
# (the engine is single-threaded, like the server).
#
# Usage: bench/run_rules_bench.sh [build directory]
#   QN_BENCH_SECONDS  seconds per message size (default 3)
# Not a test: test.sh does not run it.  Figures go to docs/performance.md.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(realpath "${1:-$root/build}")
secs=${QN_BENCH_SECONDS:-3}
libs=("$build/src/quarnmta/libmtacore.a" "$build/src/common/libqncommon.a"
      "$build/src/shared/libqnshared.a" "$build/src/conf/libqnconf.a")
for l in "${libs[@]}"; do
    [ -f "$l" ] || { echo "no $l (build first)" >&2; exit 1; }
done
out=$(mktemp -d "${TMPDIR:-/tmp}/qnrb-XXXXXX")
trap 'rm -rf "$out"' EXIT
g++ -O2 -std=c++20 -Wall -Wextra -I "$root/src" -o "$out/rules_bench" "$here/rules_bench.cpp" \
    -Wl,--start-group "${libs[@]}" -Wl,--end-group -lpcre2-8 -lcrypt -lpthread
echo "cores: $(nproc), one used"
taskset -c 0 "$out/rules_bench" "$secs" 2>/dev/null || "$out/rules_bench" "$secs"
