#!/usr/bin/env bash
# Makes a deterministic package of about 1 GiB uncompressed for the index
# benchmark: a few hundred members of text-like and random data, three of
# them 100 MiB or more. Usage: make-bigpkg.sh DIR (gives DIR/bigpkg.zip).
set -euo pipefail
dir=${1:?usage: make-bigpkg.sh DIR}
mkdir -p "$dir"
out="$dir/bigpkg.zip"
if [ -s "$out" ]; then echo "$out"; exit 0; fi
src="$dir/bigpkg-src"
rm -rf "$src"
mkdir -p "$src"
python3 - "$src" <<'PY'
import os, random, sys
src = sys.argv[1]
rng = random.Random(20240601)
words = [b"class", b"texture", b"model", b"config", b"addons", b"vehicle", b"=", b"{", b"};",
         b"1.25", b"weapon", b"\n", b"hitpoints", b"armor", b"0", b"scope", b"displayName"]
base = b" ".join(rng.choice(words) for _ in range(400000))   # about 2.5 MB of text

def text(n, seed):
    r = random.Random(seed)
    parts, have = [], 0
    while have < n:
        at = r.randrange(len(base) - 65536)
        piece = base[at:at + r.randrange(4096, 65536)] + b" %d\n" % r.randrange(1 << 30)
        parts.append(piece)
        have += len(piece)
    return b"".join(parts)[:n]

def noise(n, seed):
    return random.Random(seed).randbytes(n)

def put(name, data):
    path = os.path.join(src, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)

MiB = 1 << 20
put("addons/big_terrain.pbo", text(150 * MiB, 1))
put("addons/big_sounds.pbo", noise(110 * MiB, 2))
put("addons/big_models.pbo", text(100 * MiB, 3))
total = 360 * MiB
i = 0
while total < 1024 * MiB:
    n = rng.randrange(256 * 1024, 4 * MiB)
    kind = rng.random()
    data = text(n, 100 + i) if kind < 0.6 else noise(n, 100 + i)
    put("addons/part%03d/m%03d.pbo" % (i // 40, i), data)
    total += n
    i += 1
put("quill-sync.txt", b"QUILLSYNC_START\nPACKAGE bigpkg\nINSTALL *.pbo addons\\\nQUILLSYNC_END\n")
print("members:", i + 4, "bytes:", total, file=sys.stderr)
PY
(cd "$src" && TZ=UTC find . -exec touch -d 2024-06-01T00:00:00 {} + && zip -q -r -X "../bigpkg.zip" .)
rm -rf "$src"
echo "$out"
