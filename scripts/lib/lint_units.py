"""Writes a compilation database with one entry per source and prints the
translation units clang-tidy should check for the files given.

The build compiles sources in batches (one generated file including several),
so the build's database names the batches; each source here gets its batch's
flags. A header is checked through one unit: its own source, its test, or the
first unit that includes it.

usage: lint_units.py BUILD_DB OUT_DB FILE...
"""
import json
import os
import re
import sys


def main():
    db, out, files = sys.argv[1], sys.argv[2], sys.argv[3:]
    root = os.getcwd()
    entries = []
    for entry in json.load(open(db)):
        path = os.path.relpath(os.path.join(entry["directory"], entry["file"]), root)
        if "/batch/" in "/" + path:
            members = re.findall(r'^#include "([^"]+)"', open(path).read(), re.M)
        else:
            members = [path]
        for member in members:
            if member.startswith(".."):
                continue
            source = os.path.join(root, member)
            command = entry["command"].replace(entry["file"], source)
            entries.append({"directory": entry["directory"], "file": source, "command": command})
    with open(out, "w") as f:
        json.dump(entries, f, indent=0)

    units = sorted({os.path.relpath(e["file"], root) for e in entries})
    unit_set = set(units)

    def includes(unit, header):
        # Headers are included by their path under src/ or under the root.
        names = {header, header[len("src/"):] if header.startswith("src/") else header}
        try:
            text = open(unit, errors="replace").read()
        except OSError:
            return False
        return any('#include "%s"' % n in text for n in names)

    chosen = set()
    for f in files:
        if f.endswith(".cc"):
            if f in unit_set:
                chosen.add(f)
            continue
        stem = f[: -len(".h")]
        test = re.sub(r"^src/", "tests/", stem) + "_test.cc"
        pick = next((u for u in (stem + ".cc", stem + "_linux.cc", test) if u in unit_set), None)
        if pick is None:
            pick = next((u for u in units if includes(u, f)), None)
        if pick is not None:
            chosen.add(pick)
    for u in sorted(chosen):
        print(u)


if __name__ == "__main__":
    main()
