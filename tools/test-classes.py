#!/usr/bin/env python3
"""tools/test-classes.py FILE... - names the test classes of Python system
test files, one "module.Class" per line, for tests/CMakeLists.txt, which
registers each class as a ctest test of its own so that ctest -j runs the
classes of one file side by side.

A class counts when it defines a test_ method or inherits one from a class
of the same file; base classes without tests (the fixtures) are left out.
The files are parsed, never run.  A file that cannot be parsed, or has no
test class, is named alone ("module"), so that running it shows why."""

import ast
import os
import sys


def classes(path):
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    defined = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            own = any(isinstance(b, (ast.FunctionDef, ast.AsyncFunctionDef))
                      and b.name.startswith("test") for b in node.body)
            bases = [b.id for b in node.bases if isinstance(b, ast.Name)]
            defined[node.name] = (own, bases)

    def has_tests(name, seen=()):
        own, bases = defined[name]
        return own or any(b in defined and b not in seen and has_tests(b, seen + (name,))
                          for b in bases)

    return [name for name in defined if has_tests(name)]


def main(paths):
    for path in paths:
        module = os.path.splitext(os.path.basename(path))[0]
        try:
            found = classes(path)
        except (OSError, SyntaxError, ValueError):
            found = []
        if not found:
            print(module)
        for name in found:
            print("%s.%s" % (module, name))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
