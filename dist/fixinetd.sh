#!/bin/sh
# fixinetd.sh - makes the running inetd read inetd.conf again, which qnsetup
# has just changed.  It is found by its pid file first, then by its name;
# under a root prefix (QUARN_ROOT, a trial installation) only the pid file
# below that prefix counts, so the machine's own inetd is never signalled.
for f in "$QUARN_ROOT/run/inetd.pid" "$QUARN_ROOT/var/run/inetd.pid"; do
    if [ -r "$f" ]; then
        pid=$(head -n 1 "$f" | tr -cd '0-9')
        if [ -n "$pid" ] && kill -HUP "$pid" 2>/dev/null; then
            echo "Sent -HUP to inetd (pid $pid)"
            exit 0
        fi
    fi
done
[ -n "$QUARN_ROOT" ] && exit 0
for name in inetd openbsd-inetd xinetd; do
    pids=$(pidof "$name" 2>/dev/null) || continue
    for pid in $pids; do
        kill -HUP "$pid" 2>/dev/null && echo "Sent -HUP to $name (pid $pid)"
    done
    exit 0
done
echo "No running inetd found"
exit 0
