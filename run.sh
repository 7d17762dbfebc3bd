#!/usr/bin/env bash
# run.sh - installs what is missing, builds, and starts the suite in the
# foreground on a working default configuration kept under ./var/ (made on
# the first run): the SMTP server quarnmta on 127.0.0.1, port 2525
# (QN_SMTP_PORT to change it), and beside it the POP3 server quarnbox on
# 127.0.0.1, port 1110 (QN_POP_PORT).  Mail to <you>@localhost (you: the
# user who runs the suite) lands in var/mail/<you> and is fetched by POP3
# as user <you>@mail.localhost with the password run.sh made on the first run
# (in var/pop-password.txt; the users are in var/pop.passwd).  Stop both
# with Ctrl-C, or by creating var/guard/quarnmta.exit.
# QN_VAR moves ./var/ elsewhere; QN_NO_BUILD=1 skips the install and build.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
var=${QN_VAR:-$root/var}
port=${QN_SMTP_PORT:-2525}
pop_port=${QN_POP_PORT:-1110}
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
authent_method unix_user
vdomain p1 @mail.localhost mail.localhost $var/mail/
vdomain_passwd mail.localhost $var/pop.passwd
drop_prefix false
# Saved hidden in work/ctlpass.dat at the first start, then removed here.
manager_password $(random_word)
CONF
    echo "run.sh: wrote the default settings $var/quarn.conf"
fi

export QUARN_ETC="$var/etc"
cd "$var"   # the servers keep their crash spare files in their directory
build=${QN_BUILD:-$root/build}

echo "run.sh: starting quarnbox on port $pop_port (log: $var/work/quarnbox.log)"
"$build/src/quarnbox/quarnbox" -foreground -i "$var/quarn.conf" > "$var/work/quarnbox.out" 2>&1 &
pop_pid=$!
stop_pop() {
    if kill -0 "$pop_pid" 2>/dev/null; then
        : > "$var/guard/quarnbox.exit"
        wait "$pop_pid" 2>/dev/null || true
    fi
}
trap stop_pop EXIT
if [ -n "$first" ]; then
    for _ in $(seq 100); do
        [ -f "$var/work/ctlpass.dat" ] && break
        kill -0 "$pop_pid" 2>/dev/null || break
        sleep 0.1
    done
    [ -f "$var/work/ctlpass.dat" ] && sed -i '/^manager_password /d' "$var/quarn.conf"
    echo "run.sh: fetch your mail by POP3 as $admin@mail.localhost, password in $var/pop-password.txt"
fi

echo "run.sh: starting quarnmta with $var/quarn.conf (log: $var/work/quarnmta.log)"
status=0
"$build/src/quarnmta/quarnmta" -i "$var/quarn.conf" -nofork || status=$?
stop_pop
exit "$status"
