#!/usr/bin/env python3
"""The side-by-side harness (../shared/bench-peers/peerbench.py) with our
SMTP server at more than one loop.

The harness writes fixed settings for our server; this runs it unchanged
with one setting added, `loops`, from the environment:

    QPERF_LOOPS=4 python3 bench/peerbench_loops.py deliver --plan 20:20000 --rounds 2

Every argument goes to the harness.  QPERF_PEERBENCH names another copy of
the harness.  Figures: docs/performance.md ("Fourth round", "Fifth round").
"""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HARNESS = os.environ.get("QPERF_PEERBENCH",
                         os.path.join(ROOT, "..", "shared", "bench-peers", "peerbench.py"))
sys.path.insert(0, os.path.dirname(os.path.abspath(HARNESS)))
import peerbench  # noqa: E402

LOOPS = os.environ.get("QPERF_LOOPS", "")
if LOOPS and not LOOPS.isdigit():
    sys.exit("QPERF_LOOPS must be a number")
_settings = peerbench.quarn_mta_settings


def settings_with_loops(extra=None):
    s = _settings(extra)
    if LOOPS:
        s["loops"] = LOOPS
    return s


peerbench.quarn_mta_settings = settings_with_loops
sys.argv = [HARNESS] + sys.argv[1:]
peerbench.main()
