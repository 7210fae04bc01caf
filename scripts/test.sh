#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite twice:
# once in a plain build and once under AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
for variant in build:OFF build-asan:ON; do
  dir=${variant%%:*}
  san=${variant##*:}
  cmake -S . -B "$dir" -DQS_SANITIZE="$san" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== tests in $dir"
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest --output-on-failure -j "$jobs")
done
