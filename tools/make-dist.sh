#!/usr/bin/env bash
# tools/make-dist.sh OUT [BUILD] - assembles a distribution set in the
# directory OUT (made when missing): the programs built in BUILD (default
# build/), the settings templates and fixinetd.sh of dist/, and qnsetup,
# which the administrator runs in that directory as root.  A program that
# is not built is left out (qnsetup reports it and goes on); the list
# server's template, lists.dat and join.tpl go in only with the list server
# itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: tools/make-dist.sh OUT [BUILD]}
build=${2:-$root/build}
mkdir -p "$out"
for p in quarnbox quarnmta quarnaide quarngate quarnboxctl quarnsubmit quarnreply quarnhook \
         quarnmtactl quarnguard quarncast qnsetup; do
    if [ -x "$build/src/$p/$p" ]; then
        cp "$build/src/$p/$p" "$out/$p"
    fi
done
cp "$root/dist/qb_conf.tpl" "$root/dist/qn_conf.tpl" "$root/dist/fixinetd.sh" "$out/"
if [ -x "$out/quarncast" ]; then
    cp "$root/dist/qc_conf.tpl" "$root/dist/lists.dat" "$root/dist/join.tpl" "$out/"
fi
echo "distribution set in $out"
