#!/usr/bin/env bash
# Runs bench/matcher.cpp built against an earlier commit's library and
# against this tree's, one after the other. The earlier one may take
# minutes per case, so its rule and member counts can be made smaller.
# Usage: matcher-compare.sh REV [RULES MEMBERS] (this tree: 40 x 20).
set -euo pipefail
rev=${1:?usage: matcher-compare.sh REV [RULES MEMBERS]}
rules=${2:-40}
members=${3:-20}
here=$(cd "$(dirname "$0")/.." && pwd)
old=$(mktemp -d)
trap 'rm -rf "$old"' EXIT
git -C "$here" archive "$rev" | tar -x -C "$old"
cp "$here/bench/matcher.cpp" "$old/bench/"
for tree in "$old" "$here"; do
  cmake -S "$tree" -B "$tree/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$tree/build" -j2 --target bench_matcher >/dev/null
done
echo "== $rev"
"$old/build/bench_matcher" "$rules" "$members"
echo "== this tree"
"$here/build/bench_matcher"
