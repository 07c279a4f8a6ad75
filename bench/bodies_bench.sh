#!/usr/bin/env bash
# Scrapes on a connection of their own while clients stream endless request bodies to the HTTP
# server, by length and in one-byte chunks: how long the scrapes take (p50, p99, max). The
# streams come from the soak's hostile client; each stream is owed its answer before its body,
# then the close, and starts over on a new connection. Prints a markdown table.
#
# It listens on a fixed port: run it in a network namespace of its own,
#   unshare --net bash -c 'ip link set lo up; bash bench/bodies_bench.sh [options]'
#
#   --build DIR     build tree holding the soak client and the bench server (default build/release)
#   --server BIN    the server under test (default DIR/bench/httpserver/httpserver_bench_server)
#   --label TEXT    what the table calls it (default "this tree")
#   --clients N     streaming clients (default 4)
#   --seconds S     length of each run (default 10)
#   --port PORT     (default 19555)
# Every process it starts it also stops, by PID.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build="$root/build/release"
server=""
label="this tree"
clients=4
seconds=10
port=19555
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --server) server=$2; shift 2 ;;
    --label) label=$2; shift 2 ;;
    --clients) clients=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--server BIN] [--label TEXT] [--clients N] [--seconds S] [--port PORT]" >&2; exit 2 ;;
  esac
done
[ -n "$server" ] || server="$build/bench/httpserver/httpserver_bench_server"
client="$build/bench/soak/soak_client"
for bin in "$server" "$client"; do
  [ -x "$bin" ] || { echo "not built: $bin" >&2; exit 2; }
done

server_pid=""
stop() { [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true; }
trap stop EXIT

"$server" "127.0.0.1:$port" >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done

echo "| server | bodies | clients | scrapes | p50 ms | p99 ms | max ms | streams ended by the server | answers a reset took | failures |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for kind in body-length body-chunks; do
  out=$("$client" hostile "$kind" --count "$clients" --seconds "$seconds" --port "$port" \
    --deadline $(( seconds + 30 )))
  figures=$(grep " hostile $kind " <<<"$out" || true)
  key() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$figures"; }
  failures=$(grep -c " hostile-fail " <<<"$out" || true)
  ms() { local v; v=$(key "$1"); [[ $v =~ ^[0-9.]+$ ]] && printf '%.2f' "$v" || printf '%s' "${v:--}"; }
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$label" "$kind" "$clients" \
    "$(key scrapes)" "$(ms scrape_ms_p50)" "$(ms scrape_ms_p99)" "$(ms scrape_ms_max)" \
    "$(key ended)" "$(key lost)" "$failures"
  # A scrape that failed says why.
  grep " hostile-fail " <<<"$out" | head -n 3 | sed 's/^[^ ]* hostile-fail /  failure: /' >&2 || true
done
