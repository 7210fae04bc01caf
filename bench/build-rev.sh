#!/usr/bin/env bash
# Builds the server of an earlier commit in a scratch folder, so that a
# serving bench can run it next to this tree's server in one run:
#   old=$(bash bench/build-rev.sh main)
#   build/bench_serve -s "$old" -s build/quillsync-server
# Prints the binary's path; the folder stays for later runs (DIR, default
# /tmp/qsrev-REV).
set -euo pipefail
rev=${1:?usage: build-rev.sh REV [DIR]}
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${2:-/tmp/qsrev-$(printf %s "$rev" | tr -c 'A-Za-z0-9._' '_')}
mkdir -p "$dir"
git -C "$here" archive "$rev" | tar -x -C "$dir"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$dir" -B "$dir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build "$dir/build" -j2 --target quillsync-server >/dev/null
echo "$dir/build/quillsync-server"
