#!/usr/bin/env bash
# run_pop_bench.sh - measures the POP3 server on this machine.
#
# Builds the load client (pop_bench.cpp), writes S users of a virtual
# domain with a password file, and for each an mbox drop file of M messages
# of K bytes (and one user "big" with 1,000 of them, one user "list" with L
# of them), starts quarnbox on a free loopback port with a settings file in
# a fresh temporary directory (log level error), and runs the client: the
# time of a first login that bursts the big mbox; STAT and LIST of the list
# user's L messages (after the first login that bursts them), medians of R
# sessions; the first logins of the S users (their bursts); S users logging
# in and out (USER, PASS, STAT, QUIT) for T seconds, with the server's CPU
# per login; then S parallel sessions that RETR and DELE every message and
# QUIT, as messages and megabytes per second.  The server is stopped through
# its exit file (or killed) at the end.
#
# Usage: bench/run_pop_bench.sh [-b|--build DIR] [DIR | path/to/quarnbox]
#   DIR: a build folder (its src/quarnbox/quarnbox is run); default: build/
#   of this tree.  A path to a binary runs that binary.
#   QN_BENCH_SESSIONS  S (default 20)
#   QN_BENCH_MESSAGES  M per user (default 2000)
#   QN_BENCH_SIZE      K bytes per message (default 5000)
#   QN_BENCH_LIST      L messages of the list user (default 10000; 0: none)
#   QN_BENCH_ROUNDS    R sessions of STAT and LIST (default 5)
#   QN_BENCH_LOGINS    T seconds of logins (default 8; 0: none)
#   QN_BENCH_SETTINGS  extra lines for the settings file
# Not a test: test.sh does not run it.  Figures go to docs/performance.md.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/bench_args.sh"
qn_bench_args src/quarnbox/quarnbox "$@"
sessions=${QN_BENCH_SESSIONS:-20}
messages=${QN_BENCH_MESSAGES:-2000}
size=${QN_BENCH_SIZE:-5000}
listed=${QN_BENCH_LIST:-10000}
rounds=${QN_BENCH_ROUNDS:-5}
logins=${QN_BENCH_LOGINS:-8}
[ -x "$bin" ] || { echo "no server binary at $bin (build first)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qnpopbench-XXXXXX")
client=$work/pop_bench
g++ -O2 -std=c++20 -Wall -Wextra -pthread -o "$client" "$here/pop_bench.cpp"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/etc" "$work/work" "$work/mail" "$work/guard"
password=bench-pw
python3 - "$work" "$sessions" "$messages" "$size" "$password" "$listed" <<'PY'
import os, sys, subprocess
work, sessions, messages, size, password = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
listed = int(sys.argv[6])
try:
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt
    h = crypt.crypt(password, crypt.mksalt(crypt.METHOD_SHA512))
except ImportError:
    h = subprocess.run(["openssl", "passwd", "-6", password], check=True,
                       stdout=subprocess.PIPE).stdout.decode().strip()
names = ["u%d" % i for i in range(sessions)] + ["big"] + (["list"] if listed > 0 else [])
with open(os.path.join(work, "pop.passwd"), "w") as f:
    for n in names:
        f.write("%s:%s:%d:%d::%s:/bin/sh\n" % (n, h, os.getuid(), os.getgid(), work))
line = ("%s\n" % ("x" * 75))
def message(i):
    head = "From: bench@example.org\nSubject: message %d\nMessage-ID: <%d@bench>\n\n" % (i, i)
    body = line * max(1, (size - len(head)) // len(line))
    return head + body
for n in names:
    count = 1000 if n == "big" else listed if n == "list" else messages
    with open(os.path.join(work, "mail", n), "w") as f:
        for i in range(count):
            f.write("From bench@example.org Sat Dec 26 10:00:00 2026\n")
            f.write(message(i))
            f.write("\n")
    os.chmod(os.path.join(work, "mail", n), 0o600)
PY
cat > "$work/quarn.conf" <<CONF
pop_port $port
bind_in 127.0.0.1
host_domain bench.example.test
work_path $work/work/
log_path $work/work/
quarnguard_path $work/guard/
drop_path $work/mail/
log_level error
log_flush true
authent_method unix_user
vdomain p1 @bench.example.test bench.example.test $work/mail/
vdomain_passwd bench.example.test $work/pop.passwd
drop_prefix false
manager_password bench-manager
max_sessions 500
CONF
[ -n "${QN_BENCH_SETTINGS:-}" ] && printf '%s\n' "$QN_BENCH_SETTINGS" >> "$work/quarn.conf"

pid=""
stop() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        : > "$work/guard/quarnbox.exit"
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap stop EXIT
QUARN_ETC=$work/etc "$bin" -foreground -i "$work/quarn.conf" > "$work/server.out" 2>&1 &
pid=$!
for _ in $(seq 100); do
    grep -q "setting umask to 0" "$work/work/quarnbox.log" 2>/dev/null && break
    sleep 0.1
done

echo "quarnbox on $(nproc) cores; $sessions sessions of $messages messages of $size bytes"
list_args=()
[ "$listed" -gt 0 ] && list_args=(-list list -rounds "$rounds")
"$client" -port "$port" -sessions "$sessions" -password "$password" -domain bench.example.test \
    -big big "${list_args[@]}" -logins "$logins" -pid "$pid"
cpu=$(ps -o times= -p "$pid" | tr -d ' ')
echo "server CPU seconds in all: $cpu"
