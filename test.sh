#!/usr/bin/env bash
# test.sh - the full run: installs what is missing, checks the format of the
# C++ files changed on this branch, builds with warnings as errors and runs
# every test, builds everything again under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test there too (the system
# tests then drive the sanitized server), and finally builds the fuzz
# targets with clang and runs each for a short bounded time.  Exits
# non-zero on any failure.  QN_FUZZ_SECONDS sets the time per fuzz target.
set -euo pipefail
cd "$(dirname "$0")"
. tools/deps.sh
qn_install_deps test

jobs=$(nproc 2>/dev/null || echo 4)

echo "== format of changed files"
tools/format-check.sh

echo "== build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQN_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== tests under ASan and UBSan"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQN_SANITIZE=ON -DQN_UNIT_ONLY=OFF \
    -DQN_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs"
# Reports go to files as well as failing the program, so that one from a
# server a system test started (whose output the test may not show) is not
# lost: any report fails the run.
reports=$(pwd)/build-asan/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
status=0
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:log_path=$reports/asan \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" || status=$?
if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports:"
    for f in "$reports"/*; do
        echo "--- $f"
        cat "$f"
    done
    status=1
fi
[ "$status" -eq 0 ] || exit "$status"

echo "== fuzz targets"
tools/fuzz.sh "${QN_FUZZ_SECONDS:-20}"
echo "== all tests passed"
