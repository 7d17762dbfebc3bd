#!/usr/bin/env python3
"""Stand-in virus robot: one request line per message on standard input,
"<handle> SCAN <message file> <envelope file>", one answer line per request.

The answer is chosen by the message itself: a header line "X-Robot: WORD
[info]" answers WORD (CLEAN, TEMPFAIL, DISCARD, REJECT, ...) with the info;
"X-Robot: HANG" never answers; without the line the answer is CLEAN.  Each
request is appended to <dir>/robot.log with the robot's pid, and the pid is
written to <dir>/robot.pid at start.
"""
import os
import sys

d = sys.argv[1]
with open(os.path.join(d, "robot.pid"), "w") as f:
    f.write("%d\n" % os.getpid())

for line in sys.stdin:
    words = line.split()
    if len(words) < 4 or words[1] != "SCAN":
        continue
    handle, msgfile = words[0], words[2]
    answer = "CLEAN"
    try:
        with open(msgfile, errors="replace") as m:
            for l in m:
                if l.startswith("X-Robot: "):
                    answer = l[len("X-Robot: "):].strip()
                    break
                if l == "\n":
                    break
    except OSError:
        answer = "TEMPFAIL cannot read"
    with open(os.path.join(d, "robot.log"), "a") as log:
        log.write("%d %s %s\n" % (os.getpid(), handle, answer))
    if answer == "HANG":
        continue
    sys.stdout.write("%s %s\r\n" % (handle, answer))
    sys.stdout.flush()
