#!/usr/bin/env bash
# tools/gen-settings-doc.sh - writes the settings reference from the settings
# catalogue (src/conf/catalogue.cpp): docs/settings.md and the manual page
# man/man5/quarn.conf.5.  Run it after changing the catalogue (the ctest test
# settings_doc_current fails until the two files are renewed) and commit what
# it writes.  Builds only the generator and the settings library, in build/
# (QN_BUILD_DIR names another), configuring it first when needed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${QN_BUILD_DIR:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j4 --target qn_settings_doc >/dev/null
"$build/tools/qn_settings_doc" write .
echo "wrote docs/settings.md and man/man5/quarn.conf.5"
