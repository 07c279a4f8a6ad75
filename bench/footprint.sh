#!/usr/bin/env bash
# The exporter at rest beside empty programs linked against the same shared libraries, all
# running at the same time: two prompt simulated meters, no scrapes (unless --scrapes), then
# CPU over a window, VmRSS, and resident memory by mapping from /proc/PID/smaps.
#   exporter      the exporter under test (a private /dev and network namespace)
#   empty         bench/footprint/empty_main: linked as the exporter is (zlib, libc, the C++ runtime
#                 linked in where the exporter's is), no code
#   empty_stdcxx  bench/footprint/empty_main_stdcxx: the shared libstdc++ and libc only
# Prints Markdown tables. Exits 0 unless something failed to run: these are figures, not tests.
#
#   bench/footprint.sh [--build DIR] [--exporter PATH] [--seconds N] [--settle N] [--scrapes N]
#     --build DIR      build tree with the exporter, meter_sim and the empty programs (default:
#                      the ci preset's, built here)
#     --exporter PATH  another exporter binary to measure (an older build, say)
#     --seconds N      CPU window (60)
#     --settle N       seconds between start and the window (5)
#     --scrapes N      gzip text scrapes before the window, from inside the exporter's network (0)
# Needs root or unprivileged user namespaces. Every process it starts it stops again, by PID.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

build="" exporter="" seconds=60 settle=5 scrapes=0
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --exporter) exporter=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --scrapes) scrapes=$2; shift 2 ;;
    *) sed -n '2,/^set -e/p' "$0" | sed '$d' >&2; exit 2 ;;
  esac
done
if [ -z "$build" ]; then
  build=$root/build/ci
  (cd "$root" && cmake --preset ci >/dev/null &&
   cmake --build --preset ci -j6 --target powermeter_exporter meter_sim empty_main \
     empty_main_stdcxx >/dev/null)
fi
build=$(cd "$build" && pwd)
[ -n "$exporter" ] || exporter=$build/src/powermeter_exporter
meter_sim=$build/tools/meter_sim/meter_sim
empty=$build/bench/footprint/empty_main
empty_stdcxx=$build/bench/footprint/empty_main_stdcxx
for bin in "$exporter" "$meter_sim" "$empty" "$empty_stdcxx"; do
  [ -x "$bin" ] || { echo "footprint: $bin is not built" >&2; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/footprint.XXXXXX")
# shellcheck source=lib.sh
. "$here/lib.sh"
fail() { echo "footprint: $*" >&2; exit 1; }

mkdir -p "$tmp/dev"
for m in 0 1; do
  "$meter_sim" --link "$tmp/dev/ttyUSB$m" </dev/null >"$tmp/meter$m.log" 2>&1 &
  started+=($!)
done
for m in 0 1; do
  for _ in $(seq 100); do [ -L "$tmp/dev/ttyUSB$m" ] && break; sleep 0.05; done
  [ -L "$tmp/dev/ttyUSB$m" ] || fail "simulated meter $m did not start"
done
bash "$root/scripts/private_dev.sh" --net "$tmp/dev" "$exporter" </dev/null >"$tmp/exporter.out" 2>&1 &
exporter_pid=$!
started+=("$exporter_pid")
"$empty" & empty_pid=$!
started+=("$empty_pid")
"$empty_stdcxx" & stdcxx_pid=$!
started+=("$stdcxx_pid")
for _ in $(seq 100); do grep -q starting "$tmp/exporter.out" 2>/dev/null && break; sleep 0.05; done
grep -q starting "$tmp/exporter.out" || fail "the exporter did not start: $(cat "$tmp/exporter.out")"
[ "$(cat "/proc/$exporter_pid/comm")" = powermeter_expo ] || fail "the exporter is not pid $exporter_pid"

for _ in $(seq "$scrapes"); do
  nsenter --net --target "$exporter_pid" curl -s --compressed -o /dev/null http://127.0.0.1:9555/metrics ||
    fail "a scrape failed"
done
sleep "$settle"

ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
field() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
hz=$(getconf CLK_TCK)
declare -A name=([$exporter_pid]=exporter [$empty_pid]=empty [$stdcxx_pid]=empty_stdcxx)
pids=("$exporter_pid" "$empty_pid" "$stdcxx_pid")
declare -A from
for pid in "${pids[@]}"; do from[$pid]=$(ticks "$pid"); done
meter_from=$(( $(ticks "${started[0]}") + $(ticks "${started[1]}") ))
sleep "$seconds"

echo "## At rest: $seconds s after $settle s, $scrapes scrapes, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| process | CPU % of one core | VmRSS KiB | VmHWM KiB | threads |"
echo "|---|---|---|---|---|"
for pid in "${pids[@]}"; do
  cpu=$(awk -v t=$(( $(ticks "$pid") - from[$pid] )) -v hz="$hz" -v s="$seconds" \
    'BEGIN { printf "%.3f", t / hz / s * 100 }')
  echo "| ${name[$pid]} | $cpu | $(field "$pid" VmRSS) | $(field "$pid" VmHWM) | $(field "$pid" Threads) |"
done
meters=$(awk -v t=$(( $(ticks "${started[0]}") + $(ticks "${started[1]}") - meter_from )) \
  -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.3f", t / hz / s * 100 }')
echo "| (both simulated meters) | $meters | | | |"
echo

# Resident KiB by mapping: libraries by file name, our program as "program", anonymous memory
# (heap, thread stacks, arenas) as "anonymous", the rest under its kernel name.
by_mapping() {
  awk -v prog="$2" '
    /^[0-9a-f]+-[0-9a-f]+ / {
      path = $6
      if (path == "") key = "anonymous"
      else if (path == prog) key = "program"
      else if (path ~ /^\[(heap|stack)/) key = "anonymous"
      else if (path ~ /^\[/) key = path
      else { n = split(path, parts, "/"); key = parts[n] }
      next
    }
    $1 == "Rss:" { rss[key] += $2 }
    END { for (k in rss) print k, rss[k] }' "/proc/$1/smaps"
}
by_mapping "$exporter_pid" "$(readlink -f "$exporter")" >"$tmp/map.exporter"
by_mapping "$empty_pid" "$(readlink -f "$empty")" >"$tmp/map.empty"
by_mapping "$stdcxx_pid" "$(readlink -f "$empty_stdcxx")" >"$tmp/map.stdcxx"
echo "| mapping | exporter KiB | empty KiB | exporter - empty | empty_stdcxx KiB |"
echo "|---|---|---|---|---|"
awk '
  FILENAME ~ /exporter$/ { e[$1] = $2; keys[$1] } FILENAME ~ /empty$/ { m[$1] = $2; keys[$1] }
  FILENAME ~ /stdcxx$/ { s[$1] = $2; keys[$1] }
  END {
    for (k in keys) printf "%s %d %d %d %d\n", k, e[k], m[k], e[k] - m[k], s[k]
  }' "$tmp/map.exporter" "$tmp/map.empty" "$tmp/map.stdcxx" | sort -k2,2nr |
  awk '{ printf "| %s | %d | %d | %+d | %d |\n", $1, $2, $3, $4, $5; te += $2; tm += $3; ts += $5 }
       END { printf "| total | %d | %d | %+d | %d |\n", te, tm, te - tm, ts }'
