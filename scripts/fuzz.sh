#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang and libFuzzer in build-fuzz and runs each for
# SECONDS (default 10) on a copy of its corpus, printing the inputs run, the coverage and the
# findings; exits 1 on a finding (kept in build-fuzz/findings). QS_FUZZ_KEEP=1 merges the new
# inputs that add coverage into tests/fuzz/corpus.   Usage: bash scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
all=(datagram settings store package client)
seconds=10
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
for t in "${targets[@]}"; do
  if [[ ! " ${all[*]} " =~ " $t " ]]; then
    echo "usage: bash scripts/fuzz.sh [SECONDS] [TARGET...]   (targets: ${all[*]})" >&2
    exit 2
  fi
done

bash scripts/deps.sh fuzz
dir=build-fuzz
[ -f "$dir/CMakeCache.txt" ] ||
  cmake -S . -B "$dir" -DQS_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

work=$(mktemp -d /tmp/qsfuzz-XXXXXX)
trap 'rm -rf "$work"' EXIT
found=0
echo "== fuzzing ${seconds} s per target"
for t in "${targets[@]}"; do
  corpus="$work/$t"
  cp -r "tests/fuzz/corpus/$t" "$corpus"
  seeds=$(ls "$corpus" | wc -l)
  findings="$dir/findings/$t"
  rm -rf "$findings"
  mkdir -p "$findings"
  dict=()
  if [ -f "tests/fuzz/$t.dict" ]; then dict=(-dict="tests/fuzz/$t.dict"); fi
  # -timeout: seconds one input may take before it counts as a hang.
  rc=0
  UBSAN_OPTIONS=print_stacktrace=1 "$dir/fuzz_$t" -max_total_time="$seconds" -timeout=25 \
    -print_final_stats=1 -artifact_prefix="$findings/" "${dict[@]}" "$corpus" >"$work/$t.log" 2>&1 || rc=$?
  # The figures of libFuzzer's final stats and of its last status line; a
  # run that failed while loading its corpus has neither.
  runs=$(awk '/^stat::number_of_executed_units:/ {n = $2} END {print n}' "$work/$t.log")
  cov=$(awk '{for (i = 1; i < NF; i++) if ($i == "cov:") c = $(i + 1)} END {print c}' "$work/$t.log")
  ft=$(awk '{for (i = 1; i < NF; i++) if ($i == "ft:") f = $(i + 1)} END {print f}' "$work/$t.log")
  crashes=$(ls "$findings" | wc -l)
  printf '%-9s %10s runs  cov %5s  ft %6s  corpus %4s -> %4s  findings %s\n' "$t" "${runs:-?}" "${cov:-?}" \
    "${ft:-?}" "$seeds" "$(ls "$corpus" | wc -l)" "$crashes"
  if [ "$rc" -ne 0 ] || [ "$crashes" -ne 0 ]; then
    found=1
    echo "---- $t: exit status $rc; its report:"
    grep -v -e '^#[0-9]' -e '^0x' -e '^Base64' "$work/$t.log" | tail -n 40
    for f in "$findings"/*; do
      if [ -e "$f" ]; then echo "---- kept $f; replay: $dir/fuzz_$t $f  or  build/fuzzreplay_$t $f"; fi
    done
  fi
  if [ "${QS_FUZZ_KEEP:-0}" = 1 ]; then
    "$dir/fuzz_$t" -merge=1 "tests/fuzz/corpus/$t" "$corpus" >"$work/$t.merge" 2>&1
    echo "     merged: tests/fuzz/corpus/$t now holds $(ls "tests/fuzz/corpus/$t" | wc -l) inputs"
  fi
done
exit "$found"
