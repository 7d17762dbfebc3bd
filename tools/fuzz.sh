#!/usr/bin/env bash
# tools/fuzz.sh - builds the fuzz targets of fuzz/ with clang (build-fuzz,
# CMake option QN_FUZZ) and runs each for a bounded time, four at a time.
#   tools/fuzz.sh [seconds] [target ...]     (default 20 seconds, every target)
# QN_JOBS sets the build's parallel jobs (default: every core).
# Each run starts from the target's seeds (fuzz/corpus/<name>/, <name> the
# file name without _fuzz.cpp) and keeps what it finds, its log and any
# crashing input under build-fuzz/fuzz-run/<target>/, so the tree stays as
# it is.  Exits non-zero when a target crashes, breaks an invariant, leaks,
# hangs on one input or runs out of memory.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
secs=${1:-20}
[ $# -gt 0 ] && shift
jobs=${QN_JOBS:-$(nproc 2>/dev/null || echo 4)}

CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQN_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$jobs"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for src in fuzz/*_fuzz.cpp; do
        [ -f "$src" ] && targets+=("$(basename "$src" .cpp)")
    done
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets built"; exit 1; }

# Options a target needs beyond the common ones.
extra_for() {
    case "$1" in
        line_fuzz) echo "-max_len=40000" ;;  # lines past 4088 and a full input buffer
        authent_reply_fuzz) echo "-max_len=12000" ;;  # answer lines past their 4094-byte bound
        data_fuzz) echo "-max_len=40000" ;;  # cut lines and the size limit
        decoded_copy_fuzz) echo "-max_len=60000" ;;  # a decoded copy past its 50,000-character stop
        mime_fuzz) echo "-max_len=20000" ;;  # messages of many parts and levels
        store_mbox_fuzz | store_maildir_fuzz) echo "-max_len=20000" ;;  # lines past 4998
        pop_command_fuzz) echo "-max_len=12000" ;;  # lines past the 2000-byte input buffer
        *) echo "" ;;
    esac
}

run_one() {
    local t=$1 stem=${1%_fuzz} seeds=""
    local work=$root/build-fuzz/fuzz-run/$t
    rm -rf "$work"
    mkdir -p "$work/found"
    for d in "fuzz/corpus/$stem" "fuzz/corpus/$t"; do
        [ -d "$d" ] && seeds="$root/$d"
    done
    # shellcheck disable=SC2046
    (cd "$work" && timeout $((secs + 120)) "$root/build-fuzz/fuzz/$t" \
        -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$work/" $(extra_for "$t") found $seeds) >"$work/log" 2>&1
}

failed=()
report() {
    local t=$1 status=$2 log=build-fuzz/fuzz-run/$1/log
    if [ "$status" -eq 0 ]; then
        local runs
        runs=$(grep -Eo '^stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' ||
            echo "?")
        echo "fuzz $t: ${secs}s, $runs inputs, nothing found"
    else
        failed+=("$t")
        echo "fuzz $t: FAILED (log and input in build-fuzz/fuzz-run/$t/)"
        grep -E -A25 'ERROR|invariant broken' "$log" | head -60 || tail -40 "$log"
    fi
}
# Four at a time.
for ((i = 0; i < ${#targets[@]}; i += 4)); do
    batch=("${targets[@]:i:4}")
    pids=()
    for t in "${batch[@]}"; do
        run_one "$t" &
        pids+=($!)
    done
    for k in "${!batch[@]}"; do
        status=0
        wait "${pids[$k]}" || status=$?
        report "${batch[$k]}" "$status"
    done
done
[ ${#failed[@]} -eq 0 ]
