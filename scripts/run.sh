#!/usr/bin/env bash
# Installs what is missing, builds the server and the client, and starts the
# server on the example in examples/ (a working copy under run/, so the
# example stays clean).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target quillsync-server quillsync-client
# Made once: later runs keep the operator's edits of run/quillsync.ini.
[ -f run/quillsync.ini ] || bash examples/make-example.sh run
cd run
exec ../build/quillsync-server "$@"
