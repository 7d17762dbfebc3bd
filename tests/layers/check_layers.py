#!/usr/bin/env python3
"""Holds the layer order of the SMTP server's folders.

Each file of src/quarnmta belongs to a layer by its folder; a file may
include files of its own layer and of the layers below it.  An include
that goes up is allowed only while it is listed in the allow-list (the
edges still to be cut), and a listed edge that is gone must leave the list,
so that the list only shrinks.

  check_layers.py <source root> <allow-list>          check
  check_layers.py <source root> <allow-list> --print  print today's back edges
"""
import os
import re
import sys

# Lowest first.  The resolver needs nothing of the server but the disk-sync
# workers and a counter it is given, while the channel layer's admission
# asks it for reverse names and blocklists: it sits below the engine.
# engine/server.cpp and main.cpp wire every unit together and sit above
# all of them.  The filter and the rule engine share the MIME decoders and
# call each other: one layer.
LAYERS = ["records", "dns", "engine", "queue", "delivery", "filter", "commands", "server"]
FOLDER_LAYER = {
    "engine": "engine",
    "dns": "dns",
    "queue": "queue",
    "delivery": "delivery",
    "filter": "filter",
    "rules": "filter",
    "commands": "commands",
}
TOP_FILES = {"engine/server.cpp", "main.cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
PREFIX = "quarnmta/"


def layer_of(rel):
    """The layer of a path relative to src/quarnmta, or None."""
    if rel in TOP_FILES:
        return "server"
    if "/" not in rel:
        # The records at the top of the folder (fwddata.h, datalist.h)
        # hold data only, include nothing of the server and serve every
        # layer.
        return "records"
    folder = rel.split("/", 1)[0]
    return FOLDER_LAYER.get(folder)


def back_edges(root):
    """Every include of src/quarnmta that goes from a lower layer up, as
    "file -> included" lines, with the files no layer names."""
    base = os.path.join(root, "src", "quarnmta")
    edges, unmapped = set(), set()
    for dirpath, _, files in os.walk(base):
        for name in files:
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, base).replace(os.sep, "/")
            mine = layer_of(rel)
            if mine is None:
                unmapped.add(rel)
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if not m or not m.group(1).startswith(PREFIX):
                        continue
                    target = m.group(1)[len(PREFIX):]
                    theirs = layer_of(target)
                    if theirs is None:
                        unmapped.add(target)
                    elif LAYERS.index(theirs) > LAYERS.index(mine):
                        edges.add(f"{rel} -> {target}")
    return edges, unmapped


def read_allow(path):
    allowed = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                allowed.add(" -> ".join(p.strip() for p in line.split("->")))
    return allowed


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    edges, unmapped = back_edges(argv[1])
    if len(argv) > 3 and argv[3] == "--print":
        for e in sorted(edges):
            print(e)
        return 0
    allowed = read_allow(argv[2])
    bad = sorted(edges - allowed)
    stale = sorted(allowed - edges)
    for rel in sorted(unmapped):
        print(f"no layer for {rel}: add its folder to check_layers.py")
    for e in bad:
        print(f"include against the layer order: {e}")
    for e in stale:
        print(f"allowed edge no longer needed, remove it from the list: {e}")
    print(f"{len(edges)} back edges, {len(allowed)} allowed")
    return 1 if bad or stale or unmapped else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
