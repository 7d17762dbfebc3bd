#!/usr/bin/env bash
# run.sh - installs what is missing, builds, and starts the suite on a
# working default configuration kept under ./var/ (made on the first run),
# the way an installation does: through the watchdog quarnguard, which
# starts the SMTP server quarnmta on 127.0.0.1, port 2525 (QN_SMTP_PORT to
# change it), and the POP3 server quarnbox on 127.0.0.1, port 1110
# (QN_POP_PORT), from their watch files in var/guard/, restarts one that
# dies and mails <you>@localhost about it.  Its administration port is
# 7110 (QN_GUARD_PORT).  Mail to <you>@localhost (you: the user who runs
# the suite) lands in var/mail/<you> and is fetched by POP3 as user
# <you>@mail.localhost with the password run.sh made on the first run (in
# var/pop-password.txt; the users are in var/pop.passwd).  run.sh stays in
# the foreground: Ctrl-C, or an orderly stop of quarnmta (creating
# var/guard/quarnmta.exit), makes it ask the watchdog to stop through
# var/guard/quarnguard.exit and wait until every server has stopped.
# QN_VAR moves ./var/ elsewhere; QN_NO_BUILD=1 skips the install and build.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
var=${QN_VAR:-$root/var}
port=${QN_SMTP_PORT:-2525}
pop_port=${QN_POP_PORT:-1110}
guard_port=${QN_GUARD_PORT:-7110}
# Mail to postmaster goes to the system administrator: by default the user
# who runs the suite, whose mailbox is under var/mail/.
admin=$(id -un)

if [ -z "${QN_NO_BUILD:-}" ]; then
    . tools/deps.sh
    qn_install_deps
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build -j "$(nproc 2>/dev/null || echo 4)"
fi

# A random word, and its crypt(3) hash for a password file.
random_word() { head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 16; }
crypt_word() {
    python3 -W ignore -c 'import crypt, sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_SHA512)))' \
        "$1" 2>/dev/null || openssl passwd -6 "$1"
}

mkdir -p "$var/etc" "$var/work" "$var/mail" "$var/guard"
first=""
if [ ! -f "$var/quarn.conf" ]; then
    first=1
    # The POP3 users: the virtual domain mail.localhost with a password file of
    # its own, holding you.
    pop_pw=$(random_word)
    (umask 077; echo "$pop_pw" > "$var/pop-password.txt")
    (umask 077; echo "$admin:$(crypt_word "$pop_pw"):$(id -u):$(id -g)::$var:/bin/sh" > "$var/pop.passwd")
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
pop_port $pop_port
qnsvr_port $guard_port
quarnmtactl_host 127.0.0.1
authent_method unix_user
vdomain p1 @mail.localhost mail.localhost $var/mail/
vdomain_passwd mail.localhost $var/pop.passwd
drop_prefix false
CONF
    echo "run.sh: wrote the default settings $var/quarn.conf"
fi

export QUARN_ETC="$var/etc"
# The watchdog takes its settings file from the identity file.
echo "config ../quarn.conf" > "$var/etc/mail_server.id"
cd "$var"   # the servers keep their crash spare files in their directory
build=${QN_BUILD:-$root/build}

# The administration password (hidden in work/ctlpass.dat): quarnmtactl
# asks for one and stores it when there is none; the servers are not up
# yet, so its command goes nowhere.
if [ ! -f "$var/work/ctlpass.dat" ]; then
    random_word | "$build/src/quarnmtactl/quarnmtactl" -i "$var/quarn.conf" -n 127.0.0.1 -p 1 \
        status >/dev/null 2>&1 || true
    [ -f "$var/work/ctlpass.dat" ] || { echo "run.sh: could not store the administration password" >&2; exit 1; }
fi

# The watch files and the start scripts they name.  The watchdog runs them
# as its own user: it reads only watch files no one else may change.
chmod 755 "$var/guard"
for prog in quarnmta quarnbox; do
    printf '#!/bin/sh\nexec "%s" -i "%s"\n' "$build/src/$prog/$prog" "$var/quarn.conf" > "$var/$prog.sh"
    chmod 755 "$var/$prog.sh"
    cat > "$var/guard/$prog.wat" <<WAT
exec $var/$prog.sh
time 5
rest 5
sysadmin $admin@localhost
logfile $var/work/$prog.log
pidf $var/guard/$prog.pid
WAT
    chmod 644 "$var/guard/$prog.wat"
done

guardlog="$var/work/quarnguard.log"
given_up() {
    local n
    n=$(grep -cF "pidfile $var/guard/quarnmta.pid missing: giving up" "$guardlog" 2>/dev/null || true)
    echo "${n:-0}"
}
before=$(given_up)
# The watchdog's process, as long as it runs (an ended one is no longer quarnguard).
guard_pid=""
guard_alive() {
    local stat
    [ -n "$guard_pid" ] || guard_pid=$(cat "$var/guard/quarnguard.pid" 2>/dev/null || true)
    [ -n "$guard_pid" ] || return 1
    stat=$(cat "/proc/$guard_pid/stat" 2>/dev/null) || return 1
    case "$stat" in
        *"(quarnguard) Z"* | *"(quarnguard) X"*) return 1 ;;
        *"(quarnguard) "*) return 0 ;;
    esac
    return 1
}

# Asks the watchdog to stop and waits until it has stopped every server.
stop_guard() {
    trap - INT TERM EXIT
    if guard_alive; then
        echo "run.sh: stopping quarnguard and the servers"
        : > "$var/guard/quarnguard.exit"
        for _ in $(seq 600); do
            guard_alive || break
            sleep 0.1
        done
    fi
}
trap 'stop_guard; exit 0' INT TERM
trap stop_guard EXIT

echo "run.sh: starting quarnguard (log: $guardlog), which starts quarnmta on port $port and quarnbox on port $pop_port"
if ! "$build/src/quarnguard/quarnguard" > "$var/work/quarnguard.out" 2>&1; then
    # Whatever runs (another watchdog on this directory) is not ours to stop.
    trap - INT TERM EXIT
    echo "run.sh: quarnguard did not start:" >&2
    cat "$var/work/quarnguard.out" >&2
    exit 1
fi

[ -n "$first" ] && echo "run.sh: fetch your mail by POP3 as $admin@mail.localhost, password in $var/pop-password.txt"

# In the foreground until Ctrl-C, or until quarnmta was stopped in order
# (the watchdog then gives up watching it for now), or the watchdog ends.
# (A signal ends the wait for the background sleep at once.)
while guard_alive; do
    [ "$(given_up)" -gt "$before" ] && break
    sleep 0.5 &
    wait $! || true
done
stop_guard
exit 0
