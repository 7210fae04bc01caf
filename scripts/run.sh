#!/usr/bin/env bash
# Installs what is missing, builds the server and the client, and starts the
# server on the example in examples/ (a working copy under run/, so the
# example stays clean).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target quillsync-server quillsync-client
mkdir -p run
[ -f examples/make-example.sh ] && bash examples/make-example.sh run
[ -f run/quillsync.ini ] || cp examples/quillsync.ini run/ 2>/dev/null || true
cd run
exec ../build/quillsync-server "$@"
