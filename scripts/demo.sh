#!/usr/bin/env bash
# The exporter against two simulated meters, on http://localhost:9555/metrics, until Ctrl-C.
# Installs what building needs when it is missing, and builds first (the exporter and the
# simulator only: no tests, no benchmarks). The host's /dev is never changed: the exporter
# runs in a private mount namespace in which /dev/ttyUSB0 and /dev/ttyUSB1 are the simulators.
set -euo pipefail
cd "$(dirname "$0")/.."

for dev in /dev/ttyUSB0 /dev/ttyUSB1; do
  if [ -e "$dev" ] || [ -L "$dev" ]; then
    echo "demo: $dev exists on this host, probably a real adapter; the demo would hide it." >&2
    echo "demo: run the exporter itself instead (see README), or unplug the adapter." >&2
    exit 1
  fi
done

bash scripts/install-deps.sh build
echo "demo: building"
# A build tree of its own: the suites and benchmarks need packages the demo does not install.
build=build/demo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPME_TESTS=OFF -DPME_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target powermeter_exporter meter_sim >/dev/null
exporter=$build/src/powermeter_exporter
meter_sim=$build/tools/meter_sim/meter_sim

work=$(mktemp -d "${TMPDIR:-/tmp}/powermeter-demo.XXXXXX")
pids=()
# shellcheck disable=SC2317  # run by the traps below
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  echo "demo: stopped; everything it started has ended"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for i in 0 1; do
  "$meter_sim" --live --link "$work/ttyUSB$i" </dev/null >"$work/meter$i.log" 2>&1 &
  pids+=($!)
done
for i in 0 1; do
  for _ in $(seq 100); do [ -L "$work/ttyUSB$i" ] && break; sleep 0.05; done
  [ -L "$work/ttyUSB$i" ] || { echo "demo: simulated meter $i did not start:" >&2; cat "$work/meter$i.log" >&2; exit 1; }
done
echo "demo: simulated meters on $(readlink "$work/ttyUSB0") and $(readlink "$work/ttyUSB1")"

set +e
bash scripts/private_dev.sh "$work" "$exporter" </dev/null &
exporter_pid=$!
pids+=("$exporter_pid")
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/9555) 2>/dev/null && break
  kill -0 "$exporter_pid" 2>/dev/null || break
  sleep 0.05
done
if kill -0 "$exporter_pid" 2>/dev/null; then
  echo "demo: scrape http://localhost:9555/metrics  (Ctrl-C stops the demo)"
fi
wait "$exporter_pid"
status=$?
[ $status -eq 77 ] && echo "demo: run it as root, or enable unprivileged user namespaces" >&2
exit $status
