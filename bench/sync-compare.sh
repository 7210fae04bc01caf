#!/usr/bin/env bash
# Syncs the 1 GiB package of make-bigpkg.sh into an empty game folder over
# loopback (python3's http.server serves it, the real server serves the
# block), then does the same the plain way, curl -o and unzip -q into a
# folder, and prints both times, their ratio and the sync's peak RSS.
# Usage: sync-compare.sh [WORKDIR] (default /tmp/qs-syncbench; the package
# is kept there for the next run). Needs a build in build/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/tmp/qs-syncbench}
client="$here/build/quillsync-client"
server="$here/build/quillsync-server"
cmake --build "$here/build" -j2 --target quillsync-client quillsync-server >/dev/null
mkdir -p "$work"
bash "$here/bench/make-bigpkg.sh" "$work/pkg" >/dev/null
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work/srv" "$work/game" "$work/plain"
}
trap cleanup EXIT
rm -rf "$work/srv" "$work/game" "$work/plain"
mkdir -p "$work/srv" "$work/game" "$work/plain"

web=$(freeport)
python3 -m http.server "$web" --bind 127.0.0.1 --directory "$work/pkg" >/dev/null 2>&1 &
pids+=($!)
# The game port's service port (+20) must be free; the status port (+1)
# only gets a query nobody answers.
while :; do
  game=$(freeport)
  [ "$game" -lt 65000 ] && python3 -c "import socket,sys; socket.socket(socket.AF_INET,socket.SOCK_DGRAM).bind(('127.0.0.1',$game+20))" 2>/dev/null && break
done
printf 'port %s\nsenddelay 10\npackage http://127.0.0.1:%s/bigpkg.zip\n' "$game" "$web" > "$work/srv/quillsync.ini"
# exec, so that the pid kept is the server's own.
(cd "$work/srv" && exec "$server" > server.log 2>&1 <<< "A") &
pids+=($!)
echo "the server downloads and indexes the package first; this takes a while"
for i in $(seq 1 1200); do
  grep -q "Server started" "$work/srv/server.log" 2>/dev/null && break
  sleep 0.5
done
grep -q "Server started" "$work/srv/server.log" || { echo "the server did not start"; cat "$work/srv/server.log"; exit 1; }

sync -f "$work" 2>/dev/null || sync
/usr/bin/time -v -o "$work/sync.time" "$client" sync "127.0.0.1:$((game + 20))" "$work/game" > "$work/sync.out" 2>/dev/null
cat "$work/sync.out"
sync -f "$work" 2>/dev/null || sync
/usr/bin/time -v -o "$work/plain.time" sh -c "curl -s -o '$work/plain/bigpkg.zip' 'http://127.0.0.1:$web/bigpkg.zip' && unzip -q '$work/plain/bigpkg.zip' -d '$work/plain/unzipped'"

secs() { awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' "$1"; }
rss() { awk -F': ' '/Maximum resident set size/ { print $2 }' "$1"; }
a=$(secs "$work/sync.time")
b=$(secs "$work/plain.time")
echo "sync into an empty folder : $a s, peak RSS $(rss "$work/sync.time") KiB"
echo "curl -o + unzip -q        : $b s"
awk -v a="$a" -v b="$b" 'BEGIN { printf "ratio (curl+unzip / sync): %.2fx (1.0x or more: sync is as fast or faster)\n", b / a }'
