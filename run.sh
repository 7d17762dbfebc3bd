#!/usr/bin/env bash
# run.sh - installs what is missing, builds, and starts the suite in the
# foreground on a working default configuration kept under ./var/ (made on
# the first run): the SMTP server on 127.0.0.1, port 2525 (QN_SMTP_PORT to
# change it).  Stop it with Ctrl-C, or by creating var/guard/quarnmta.exit.
# QN_VAR moves ./var/ elsewhere; QN_NO_BUILD=1 skips the install and build.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
var=${QN_VAR:-$root/var}
port=${QN_SMTP_PORT:-2525}
# Mail to postmaster goes to the system administrator: by default the user
# who runs the suite, whose mailbox is under var/mail/.
admin=$(id -un)

if [ -z "${QN_NO_BUILD:-}" ]; then
    . tools/deps.sh
    qn_install_deps
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build -j "$(nproc 2>/dev/null || echo 4)"
fi

mkdir -p "$var/etc" "$var/work" "$var/mail" "$var/guard"
if [ ! -f "$var/quarn.conf" ]; then
    cat > "$var/quarn.conf" <<CONF
# Settings of the suite as started by run.sh.  Edit freely; run.sh keeps them.
smtp_port $port
bind_in 127.0.0.1
host_domain localhost
sysadmin $admin@localhost
work_path $var/work/
log_path $var/work/
drop_path $var/mail/
quarnmta_path $var/
quarnbox_path $var/
quarnguard_path $var/guard/
log_level info
quiet false
CONF
    echo "run.sh: wrote the default settings $var/quarn.conf"
fi

export QUARN_ETC="$var/etc"
cd "$var"   # the server keeps its crash spare files in its directory
echo "run.sh: starting quarnmta with $var/quarn.conf (log: $var/work/quarnmta.log)"
exec "${QN_BUILD:-$root/build}/src/quarnmta/quarnmta" -i "$var/quarn.conf" -nofork
