#!/usr/bin/env python3
"""Prints the graph of folders that the #include lines draw, one arrow per
pair of folders with the number of includes behind it, and checks that every
arrow points down the layers. Exits 1, naming the files, when one points
up or sideways (which is also what any circle between folders needs)."""
import os
import re
import sys

# Lower numbers are lower layers; a folder may include only from lower ones.
LAYERS = {"base": 0, "package": 1, "download": 1, "infoblock": 2, "service": 3, "server": 4, "tools": 4}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z]+)/[^"]+"')


def edges(root):
    found = {}
    for folder in LAYERS:
        for name in sorted(os.listdir(os.path.join(root, folder))):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if m and m.group(1) in LAYERS and m.group(1) != folder:
                        found.setdefault((folder, m.group(1)), []).append(path)
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    bad = []
    found = edges(root)
    for (src, dst), files in sorted(found.items(), key=lambda e: (-LAYERS[e[0][0]], e[0])):
        ok = LAYERS[dst] < LAYERS[src]
        print("%-9s -> %-9s %3d%s" % (src, dst, len(files), "" if ok else "   NOT DOWN: " + " ".join(sorted(set(files)))))
        if not ok:
            bad.append((src, dst))
    if bad:
        print("%d arrow(s) do not point down" % len(bad))
        return 1
    print("every arrow points down; no circle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
