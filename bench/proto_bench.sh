#!/usr/bin/env bash
# Scrape rate of two exporter builds, interleaved round by round, in the protocol-buffer forms
# and the plain text form (the control), with two prompt simulated meters. Each run has a private
# /dev and network namespace of its own (scripts/private_dev.sh --net), so port 9555 never meets
# the host's; wrk runs inside that namespace. Prints a Markdown table of the median requests/s.
# Exits 0 unless something failed to run: these are figures, not tests.
#
#   bench/proto_bench.sh --before PATH [--after PATH] [--build DIR] [--rounds N]
#                        [--duration SECONDS] [--conns "1 16"]
#     --before PATH   the exporter to compare with (an older build, say)
#     --after PATH    the exporter under test (default: the build tree's)
#     --build DIR     build tree with meter_sim and the exporter (default: the ci preset's)
#     --rounds N      rounds, each running both builds in turn (3)
#     --duration S    seconds of each wrk run (5)
#     --conns LIST    connection counts (1 16)
# Needs root or unprivileged user namespaces, wrk and curl. Stops what it starts, by PID.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

before="" after="" build="" rounds=3 duration=5 conns="1 16"
while [ $# -gt 0 ]; do
  case $1 in
    --before) before=$2; shift 2 ;;
    --after) after=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --conns) conns=$2; shift 2 ;;
    *) sed -n '2,/^set -e/p' "$0" | sed '$d' >&2; exit 2 ;;
  esac
done
[ -n "$before" ] || { echo "proto_bench: --before PATH is needed" >&2; exit 2; }
for tool in wrk curl; do
  command -v "$tool" >/dev/null || { echo "proto_bench: $tool is not installed" >&2; exit 1; }
done
if [ -z "$build" ]; then
  build=$root/build/ci
  (cd "$root" && cmake --preset ci >/dev/null &&
   cmake --build --preset ci -j4 --target powermeter_exporter meter_sim >/dev/null)
fi
[ -n "$after" ] || after=$build/src/powermeter_exporter
meter_sim=$build/tools/meter_sim/meter_sim
for bin in "$before" "$after" "$meter_sim"; do
  [ -x "$bin" ] || { echo "proto_bench: $bin is not built" >&2; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/proto_bench.XXXXXX")
# shellcheck source=lib.sh
. "$here/lib.sh"
mkdir -p "$tmp/dev"
for m in 0 1; do
  "$meter_sim" --link "$tmp/dev/ttyUSB$m" </dev/null >"$tmp/meter$m.log" 2>&1 &
  started+=($!)
done
for _ in $(seq 50); do
  [ -e "$tmp/dev/ttyUSB0" ] && [ -e "$tmp/dev/ttyUSB1" ] && break
  sleep 0.1
done

declare -A accept=(
  [plain]=""
  [delimited]="application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited"
  [compact-text]="application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text"
)
forms="plain delimited compact-text"

# One build, inside its own namespaces: start, wait for both meters, then each form and
# connection count; "form conns requests/s" lines on standard output.
cat >"$tmp/run.sh" <<'RUN'
set -uo pipefail
exporter=$1 duration=$2 conns=$3 forms=$4
shift 4
"$exporter" >/dev/null 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null' EXIT
url=http://127.0.0.1:9555/metrics
for _ in $(seq 100); do
  curl -sf "$url" 2>/dev/null | grep -q 'device="device1"' && break
  sleep 0.1
done
for form in $forms; do
  header=$1
  shift
  for c in $conns; do
    threads=$((c < 4 ? c : 4))
    if [ -n "$header" ]; then
      out=$(wrk -t"$threads" -c"$c" -d"${duration}s" -H "Accept: $header" "$url")
    else
      out=$(wrk -t"$threads" -c"$c" -d"${duration}s" "$url")
    fi
    echo "$form $c $(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  done
done
RUN

headers=()
for form in $forms; do headers+=("${accept[$form]}"); done
for round in $(seq "$rounds"); do
  for which in before after; do
    bin=$before
    [ "$which" = after ] && bin=$after
    bash "$root/scripts/private_dev.sh" --net "$tmp/dev" \
      bash "$tmp/run.sh" "$bin" "$duration" "$conns" "$forms" "${headers[@]}" |
      sed "s/^/$which $round /" >>"$tmp/results" || { echo "proto_bench: the run of $bin failed" >&2; exit 1; }
  done
done

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
echo "## Scrapes per second, median of $rounds interleaved rounds of ${duration} s, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| form | connections | before | after | after / before |"
echo "|---|---|---|---|---|"
for form in $forms; do
  for c in $conns; do
    b=$(awk -v f="$form" -v c="$c" '$1 == "before" && $3 == f && $4 == c {print $5}' "$tmp/results" | median)
    a=$(awk -v f="$form" -v c="$c" '$1 == "after" && $3 == f && $4 == c {print $5}' "$tmp/results" | median)
    awk -v f="$form" -v c="$c" -v b="$b" -v a="$a" \
      'BEGIN {printf "| %s | %s | %.0f | %.0f | %.2f |\n", f, c, b, a, (b > 0 ? a / b : 0)}'
  done
done
