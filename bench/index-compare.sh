#!/usr/bin/env bash
# Building the block from a 1 GiB package of mixed members, in one run:
# bench_indexpkg (verification alone, 1 worker and one per core, against
# "unzip -tqq"), then the server binary building the block from the package
# (copy, index, compress, store) against "cp" followed by "unzip -tqq",
# with each one's wall time, processor time and peak RSS. An earlier server
# or bench binary can run in the same rounds, so before and after share the
# machine's load.
# Usage: index-compare.sh [-s OLDSERVER] [-b OLDBENCH] [-r ROUNDS] [DIR]
# (DIR holds the package, made by make-bigpkg.sh on first use; default
# /tmp/qsbench-big; the new binaries are taken from build/).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
oldserver="" oldbench="" rounds=3
while getopts "s:b:r:" o; do
  case $o in
    s) oldserver=$(realpath "$OPTARG") ;;
    b) oldbench=$(realpath "$OPTARG") ;;
    r) rounds=$OPTARG ;;
    *) echo "usage: index-compare.sh [-s OLDSERVER] [-b OLDBENCH] [-r ROUNDS] [DIR]"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
dir=${1:-/tmp/qsbench-big}
server="$here/build/quillsync-server"
bench="$here/build/bench_indexpkg"
for f in "$server" "$bench"; do
  [ -x "$f" ] || { echo "missing $f: cmake --build build --target quillsync-server bench_indexpkg"; exit 1; }
done
pkg=$(bash "$here/bench/make-bigpkg.sh" "$dir" | tail -1)
pkg=$(realpath "$pkg")
cat "$pkg" > /dev/null   # every run reads the package from the page cache

echo "== verification: this tree's bench"
"$bench" "$pkg" "$rounds"
if [ -n "$oldbench" ]; then
  echo "== verification: $oldbench"
  "$oldbench" "$pkg" "$rounds"
fi

# Runs a command in a fresh folder under DIR and prints "wall cpu rss":
# seconds, processor seconds and peak RSS in MiB of its largest process.
# The server is given port 0, which it refuses only after the block is
# built and stored, so it ends there instead of serving.
measure() {
  python3 - "$dir" "$pkg" "$@" <<'PY'
import os, resource, shutil, subprocess, sys, tempfile, time
base, pkg, what = sys.argv[1], sys.argv[2], sys.argv[3:]
work = tempfile.mkdtemp(prefix="run-", dir=base)
try:
    if what[0] == "baseline":
        cmd = ["sh", "-c", 'cp "$0" . && unzip -tqq bigpkg.zip', pkg]
        stdin = subprocess.DEVNULL
    else:
        with open(os.path.join(work, "quillsync.ini"), "w") as f:
            f.write("port 0\npackage %s\n" % pkg)
        cmd = [what[1]]
        stdin = subprocess.PIPE
    start = time.monotonic()
    p = subprocess.Popen(cmd, cwd=work, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if stdin == subprocess.PIPE:
        p.stdin.write(b"A\n")
        p.stdin.close()
    out = p.stdout.read()
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.monotonic() - start
    built = what[0] == "baseline" or b"chunk labeled" in out
    if (what[0] == "baseline" and status != 0) or not built:
        sys.stderr.write(out.decode(errors="replace")[-2000:])
        sys.exit("run failed: " + " ".join(what))
    print("%.2f %.2f %.1f" % (wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss / 1024.0))
finally:
    shutil.rmtree(work, ignore_errors=True)
PY
}

echo "== building the block: cp + unzip -tqq against the server binary"
runs=(baseline "new $server")
[ -n "$oldserver" ] && runs+=("old $oldserver")
declare -A best rss
for r in $(seq 1 "$rounds"); do
  line="round $r:"
  for run in "${runs[@]}"; do
    read -r name bin <<<"$run"
    read -r wall cpu mib < <(measure $name $bin)
    line+="  $name ${wall} s (${cpu} s CPU, ${mib} MiB)"
    if [ -z "${best[$name]:-}" ] || awk "BEGIN{exit !($wall < ${best[$name]})}"; then best[$name]=$wall; fi
    if [ -z "${rss[$name]:-}" ] || awk "BEGIN{exit !($mib > ${rss[$name]})}"; then rss[$name]=$mib; fi
  done
  echo "$line"
done
for run in "${runs[@]}"; do
  read -r name bin <<<"$run"
  [ "$name" = baseline ] && continue
  awk -v b="${best[baseline]}" -v s="${best[$name]}" -v n="$name" -v m="${rss[$name]}" \
    'BEGIN{printf "best: %s server %.2f s, cp + unzip -tqq %.2f s, ratio %.2f, peak RSS %.1f MiB\n", n, s, b, b / s, m}'
done
