#!/usr/bin/env bash
# Makes a deterministic package whose members all land in one folder, for
# timing how files are placed into a wide folder: COUNT small members of
# distinct content, in shuffled name order, installed by the default rules.
# Usage: make-widepkg.sh DIR COUNT (gives DIR/wide-COUNT.zip).
set -euo pipefail
dir=${1:?usage: make-widepkg.sh DIR COUNT}
count=${2:?usage: make-widepkg.sh DIR COUNT}
mkdir -p "$dir"
out="$dir/wide-$count.zip"
if [ -s "$out" ]; then echo "$out"; exit 0; fi
python3 - "$out.part" "$count" <<'PY'
import random, sys, zipfile
out, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(20240601)
order = list(range(count))
rng.shuffle(order)
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for i in order:
        # Mixed case, so names only meet as equal when compared caselessly.
        name = "data/%s%06d.pbo" % ("Part" if i % 2 else "part", i)
        info = zipfile.ZipInfo(name, date_time=(2024, 6, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, b"member %d of %d\n" % (i, count) * (1 + i % 7))
PY
mv "$out.part" "$out"
echo "$out"
