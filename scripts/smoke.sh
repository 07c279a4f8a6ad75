#!/usr/bin/env bash
# Runs a build's exporter against two simulated meters in private mount and network
# namespaces, scrapes it until all 32 meter series show with both meters answering, and ends
# it with SIGTERM, which must end it as the signal's default action does.
#
#   smoke.sh BUILD_DIR [EMULATOR [ARG...]]
#
# EMULATOR runs the build's binaries, for a build of another architecture (qemu-aarch64-static
# -L /). Exits 77 when no private namespace can be made, 1 on any failure.
set -euo pipefail

deadline_s=60

# The answer to GET /metrics on port 9555 of this network namespace, or nothing.
scrape() {
  (
    exec 3<>/dev/tcp/127.0.0.1/9555
    printf 'GET /metrics HTTP/1.0\r\nHost: localhost\r\n\r\n' >&3
    timeout 5 cat <&3
  ) 2>/dev/null || true
}

# Inside the namespaces: the exporter, its scrapes and its end.
if [ "${1:-}" = --inside ]; then
  work=$2 exporter=$3
  shift 3
  "$@" "$exporter" >"$work/exporter.log" 2>&1 &
  pid=$!
  series=0 answering=0
  while [ "$SECONDS" -lt "$deadline_s" ] && kill -0 "$pid" 2>/dev/null; do
    body=$(scrape)
    series=$(grep -cE '^siemens_pac3100_[a-z_]+\{device="device[01]"' <<<"$body" || true)
    answering=$(grep -cE '^siemens_pac3100_frequency\{device="device[01]"\} [1-9]' <<<"$body" || true)
    [ "$series" -eq 32 ] && [ "$answering" -eq 2 ] && break
    sleep 0.5
  done
  kill -TERM "$pid" 2>/dev/null || true
  status=0
  wait "$pid" || status=$?
  echo "smoke: $series meter series, $answering meters answering, exit status $status after SIGTERM"
  ok=1
  [ "$series" -eq 32 ] && [ "$answering" -eq 2 ] || ok=0
  [ "$status" -eq $((128 + 15)) ] || ok=0
  if [ $ok -eq 0 ]; then
    echo "smoke: FAILED; the exporter wrote:" >&2
    cat "$work/exporter.log" >&2
    exit 1
  fi
  exit 0
fi

[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [EMULATOR [ARG...]]" >&2; exit 2; }
build=$(cd "$1" && pwd)
shift
exporter=$build/src/powermeter_exporter
meter_sim=$build/tools/meter_sim/meter_sim
for binary in "$exporter" "$meter_sim"; do
  [ -x "$binary" ] || { echo "smoke: $binary is not built" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/powermeter-smoke.XXXXXX")
sims=()
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${sims[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/dev"
for i in 0 1; do
  "$@" "$meter_sim" --link "$work/dev/ttyUSB$i" </dev/null >"$work/meter$i.log" 2>&1 &
  sims+=($!)
done
for i in 0 1; do
  for _ in $(seq 200); do [ -L "$work/dev/ttyUSB$i" ] && break; sleep 0.05; done
  [ -L "$work/dev/ttyUSB$i" ] || {
    echo "smoke: simulated meter $i did not start:" >&2
    cat "$work/meter$i.log" >&2
    exit 1
  }
done

status=0
timeout --kill-after=10 $((deadline_s + 30)) \
  bash "$(dirname "$0")/private_dev.sh" --net "$work/dev" \
  bash "$0" --inside "$work" "$exporter" "$@" </dev/null || status=$?
exit $status
