#!/usr/bin/env bash
# Makes the example of a first run in DIR: the demo package as
# DIR/packages/demo.zip and the settings as DIR/quillsync.ini. The package
# is the same byte for byte on every run: fixed member order, dates and
# modes, and .pbo contents made from fixed seeds.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: bash examples/make-example.sh DIR" >&2
  exit 2
fi
here="$(cd "$(dirname "$0")" && pwd)"
dir="$1"
mkdir -p "$dir/packages"
python3 - "$here/demo" "$dir/packages/demo.zip" <<'PY'
import hashlib, sys, zipfile

src, dest = sys.argv[1], sys.argv[2]

def pbo(seed, size):
    # Made-up add-on bytes: a small header, then a stream of hashes.
    out = bytearray(b"\0sreV\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0prefix\0demo\\" + seed.encode() + b"\0\0")
    block = seed.encode()
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:size])

members = [
    ("quill-sync.txt", open(src + "/quill-sync.txt", "rb").read()),
    ("demo_core.pbo", pbo("core", 3000)),
    ("maps/demo_maps.pbo", pbo("maps", 5000)),
    ("sounds/demo_sounds.pbo", pbo("sounds", 1200)),
    ("readme.txt", open(src + "/readme.txt", "rb").read()),
]
with zipfile.ZipFile(dest, "w") as z:
    for name, data in members:
        info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 12, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED
        info.external_attr = 0o644 << 16
        info.create_system = 3
        z.writestr(info, data)
PY
cp "$here/quillsync.ini" "$dir/quillsync.ini"
echo "example made in $dir: packages/demo.zip and quillsync.ini"
