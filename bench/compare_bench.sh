#!/usr/bin/env bash
# Two or more builds of the exporter side by side, in one interleaved run on loopback: each in
# a network namespace and a private /dev of its own, with two simulated meters of its own.
# First at rest, after scrapes of every form (VmRSS, CPU over a window), then in rounds: wrk at 1
# and 16 connections, plain text, gzip text and the delimited protocol-buffer form, each build in
# turn; CPU per 10,000 scrapes is taken over the runs at 16 connections. Medians over the rounds, ratios against the first
# build. These are figures, not tests: exits 0 unless something failed to run.
#
#   bench/compare_bench.sh [--rounds N] [--duration S] [--rest S] NAME=EXPORTER NAME=EXPORTER...
#     --rounds N    interleaved rounds (5)
#     --duration S  length of each wrk run (5)
#     --rest S      window over which CPU at rest is taken (60)
#   The simulated meters come from the meter_sim beside the first exporter
#   (BUILD/tools/meter_sim/meter_sim), or --meter-sim PATH.
# Needs root or unprivileged user namespaces. Every process it starts it stops again, by PID.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

rounds=5 duration=5 rest=60 meter_sim=""
names=() bins=()
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --rest) rest=$2; shift 2 ;;
    --meter-sim) meter_sim=$2; shift 2 ;;
    *=*) names+=("${1%%=*}"); bins+=("$(readlink -f "${1#*=}")"); shift ;;
    *) sed -n '2,/^set -e/p' "$0" | sed '$d' >&2; exit 2 ;;
  esac
done
[ ${#bins[@]} -ge 2 ] || { echo "compare_bench: name two builds or more" >&2; exit 2; }
[ -n "$meter_sim" ] || meter_sim=$(dirname "${bins[0]}")/../tools/meter_sim/meter_sim
for tool in wrk curl nsenter "$meter_sim" "${bins[@]}"; do
  command -v "$tool" >/dev/null || { echo "compare_bench: $tool is not there" >&2; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/compare_bench.XXXXXX")
# shellcheck source=lib.sh
. "$here/lib.sh"
fail() { echo "compare_bench: $*" >&2; exit 1; }
url=http://127.0.0.1:9555/metrics
protobuf='Accept: application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited'
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
field() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
hz=$(getconf CLK_TCK)

declare -A pid
for i in "${!bins[@]}"; do
  mkdir -p "$tmp/$i/dev"
  for m in 0 1; do
    "$meter_sim" --link "$tmp/$i/dev/ttyUSB$m" </dev/null >"$tmp/$i/meter$m.log" 2>&1 &
    started+=($!)
  done
  for m in 0 1; do
    for _ in $(seq 100); do [ -L "$tmp/$i/dev/ttyUSB$m" ] && break; sleep 0.05; done
    [ -L "$tmp/$i/dev/ttyUSB$m" ] || fail "simulated meter $m of ${names[$i]} did not start"
  done
  bash "$root/scripts/private_dev.sh" --net "$tmp/$i/dev" "${bins[$i]}" </dev/null \
    >"$tmp/$i/exporter.out" 2>&1 &
  pid[$i]=$!
  started+=("${pid[$i]}")
done
in_net() { local i=$1; shift; nsenter --net --target "${pid[$i]}" "$@"; }
for i in "${!bins[@]}"; do
  for _ in $(seq 300); do
    in_net "$i" curl -s "$url" 2>/dev/null | grep -q 'siemens_pac3100_frequency{device="device1"}' && break
    sleep 0.1
  done
  comm=$(basename "${bins[$i]}")
  [ "$(cat "/proc/${pid[$i]}/comm")" = "${comm:0:15}" ] || fail "${names[$i]} is not running"
  for _ in $(seq 10); do in_net "$i" curl -s -o /dev/null "$url"; done
  in_net "$i" curl -s -o /dev/null -H 'Accept-Encoding: gzip' "$url"
  in_net "$i" curl -s -o /dev/null -H "$protobuf" "$url"
done

# ---- at rest, all builds over the same window
sleep 2
declare -A rss from cpu_rest
for i in "${!bins[@]}"; do from[$i]=$(ticks "${pid[$i]}"); done
sleep "$rest"
for i in "${!bins[@]}"; do
  rss[$i]=$(field "${pid[$i]}" VmRSS)
  cpu_rest[$i]=$(awk -v t=$(( $(ticks "${pid[$i]}") - from[$i] )) -v hz="$hz" -v s="$rest" \
    'BEGIN { printf "%.3f", t / hz / s * 100 }')
done

# ---- load, interleaved
declare -A rps cpu10k
for round in $(seq "$rounds"); do
  for conns in 1 16; do
    for enc in plain gzip protobuf; do
      for i in "${!bins[@]}"; do
        header=()
        [ "$enc" = gzip ] && header=(-H 'Accept-Encoding: gzip')
        [ "$enc" = protobuf ] && header=(-H "$protobuf")
        out=$tmp/wrk.$i.$conns.$enc.$round
        before=$(ticks "${pid[$i]}")
        in_net "$i" wrk -t"$(( conns < 4 ? conns : 4 ))" -c"$conns" -d"${duration}s" "${header[@]}" \
          "$url" >"$out" 2>&1 || fail "wrk failed against ${names[$i]}: $(cat "$out")"
        spent=$(( $(ticks "${pid[$i]}") - before ))
        rps[$i.$conns.$enc]+=" $(awk '/^Requests\/sec:/ { print $2 }' "$out")"
        done_n=$(awk '/requests in/ { print $1 }' "$out")
        cpu10k[$i.$conns.$enc]+=" $(awk -v t="$spent" -v hz="$hz" -v n="$done_n" \
          'BEGIN { printf "%.3f", t / hz / n * 10000 }')"
      done
    done
  done
  echo "compare_bench: round $round of $rounds done" >&2
done

median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
    END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo
echo "## $rounds interleaved rounds, wrk -d${duration}s per run, medians; at rest over ${rest} s"
echo
echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the end."
echo
head="| |" rule="|---|"
for i in "${!bins[@]}"; do
  head+=" ${names[$i]} |"; rule+="---|"
  [ "$i" -gt 0 ] && { head+=" ${names[$i]} / ${names[0]} |"; rule+="---|"; }
done
echo "$head"
echo "$rule"
row() {  # LABEL VALUES-BY-BUILD...
  local label=$1 line
  shift
  local values=("$@")
  line="| $label |"
  for i in "${!values[@]}"; do
    line+=" ${values[$i]} |"
    [ "$i" -gt 0 ] && line+=" $(ratio "${values[$i]}" "${values[0]}") |"
  done
  echo "$line"
}
vals=()
for i in "${!bins[@]}"; do vals+=("$(awk -v k="${rss[$i]}" 'BEGIN { printf "%.2f", k / 1024 }')"); done
row "VmRSS MiB at rest, after plain, gzip and protobuf scrapes" "${vals[@]}"
vals=()
for i in "${!bins[@]}"; do vals+=("${cpu_rest[$i]}"); done
row "CPU % of a core at rest" "${vals[@]}"
for conns in 1 16; do
  for enc in plain gzip protobuf; do
    vals=()
    # shellcheck disable=SC2086 # lists of figures
    for i in "${!bins[@]}"; do vals+=("$(median ${rps[$i.$conns.$enc]})"); done
    row "requests/s, $enc, $conns connection(s)" "${vals[@]}"
  done
done
for enc in plain gzip protobuf; do
  vals=()
  # shellcheck disable=SC2086
  for i in "${!bins[@]}"; do vals+=("$(median ${cpu10k[$i.16.$enc]})"); done
  row "CPU s per 10,000 scrapes, $enc, 16 connections" "${vals[@]}"
done
