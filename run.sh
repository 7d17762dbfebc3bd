#!/usr/bin/env bash
# run.sh - installs what is missing, builds, and starts the suite in the
# foreground on a working default configuration kept under ./var/.
set -euo pipefail
cd "$(dirname "$0")"
. tools/deps.sh
qn_install_deps
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 4)"
if [ ! -x build/src/quarnmta/quarnmta ]; then
    echo "run.sh: the SMTP server quarnmta is not built yet; nothing to start" >&2
    exit 1
fi
