#!/usr/bin/env bash
# How late, silent and echoing meters land in the metrics: for each row, device0 is a simulated
# meter on a pseudo-terminal whose every register answers with its own address as its value,
# misbehaving as the row says; device1 answers promptly. The exporter runs in a private /dev and
# network namespace of its own, so all rows run at once; each is scraped every 100 ms for the
# whole run. Prints, per row: the share of device0's samples that hold another reading's value,
# the failed (0) share, and the poll cycle of the meters (from request to request for the first
# register: median, least and most).
#
#   late_meter_bench.sh [--seconds N] [--exporter BIN]... [ROW...]
#
# Every --exporter is measured over every row, all in the same run (the first is the default
# build's, build/release); rows default to all of them. Needs root (or user namespaces).
# KEEP_TMP=1 keeps the raw scrapes and meter logs in the scratch directory.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
seconds=65
exporters=()
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --exporter) exporters+=("$(realpath "$2")"); shift 2 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) break ;;
  esac
done
[ ${#exporters[@]} -gt 0 ] || exporters=("$root/build/release/src/powermeter_exporter")
meter_sim=$root/build/release/tools/meter_sim/meter_sim
for bin in "${exporters[@]}" "$meter_sim"; do
  [ -x "$bin" ] || { echo "late_meter_bench: $bin is not built" >&2; exit 1; }
done

# name | meter_sim options for device0 | commands to its control at 1/3 and 2/3 of the run
rows=(
  "late2050|--mode prompt_+2050|"
  "late2500|--mode prompt_+2500|"
  "drop1late1200|--mode drop-late_1_+1200|"
  "drop2late1200|--mode drop-late_2_+1200|"
  "echo12|--mode echo|"
  "late1050|--mode prompt_+1050|"
  "late1500|--mode prompt_+1500|"
  "late1950|--mode prompt_+1950|"
  "prompt||"
  "slow300|--delay-ms 300|"
  "random900|--jitter-ms 900|"
  "chatter|--mode chatter|"
  "prompt-late2500-prompt||mode_prompt_+2500,mode_prompt"
  "echo12-at-300ms|--mode echo --delay-ms 300|"
)
if [ $# -gt 0 ]; then
  wanted=" $* "
  kept=()
  for row in "${rows[@]}"; do [[ $wanted == *" ${row%%|*} "* ]] && kept+=("$row"); done
  rows=("${kept[@]}")
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/late_meter.XXXXXX")
# shellcheck source=lib.sh
. "$here/lib.sh"
keep_tmp=${KEEP_TMP:-0}

# Inside the namespaces: runs the exporter, scrapes it and counts. Output: one line per scrape,
# "wrong zero total" for device0.
scrape_inside() {
  local exporter=$1 seconds=$2
  "$exporter" </dev/null >/dev/null 2>&1 &
  exporter_pid=$!
  trap 'kill $exporter_pid 2>/dev/null; wait $exporter_pid 2>/dev/null' EXIT
  for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:9555/metrics && break; sleep 0.1; done
  local end=$((SECONDS + seconds))
  while [ $SECONDS -lt $end ]; do
    curl -s http://127.0.0.1:9555/metrics | awk '
      BEGIN {
        split("1 3 5 7 9 11 13 15 17 19 21 23 25 27 29 39", a, " ")
        split("voltage,A_N voltage,B_N voltage,C_N voltage,A_B voltage,B_C voltage,C_A " \
              "current,A current,B current,C apparent_power,A apparent_power,B " \
              "apparent_power,C active_power,A active_power,B active_power,C frequency,", k, " ")
        for (i = 1; i <= 16; i++) {
          split(k[i], f, ",")
          key = f[2] == "" ? "siemens_pac3100_frequency{device=\"device0\"}" : \
                f[1] == "voltage" ? "siemens_pac3100_voltage{device=\"device0\",phases=\"" f[2] "\"}" : \
                "siemens_pac3100_" f[1] "{device=\"device0\",phase=\"" f[2] "\"}"
          own[key] = a[i]
        }
      }
      ($1 in own) { total++; if ($2 == 0) zero++; else if ($2 != own[$1]) wrong++ }
      END { if (total) print wrong + 0, zero + 0, total }'
    sleep 0.1
  done
  kill "$exporter_pid"
  wait "$exporter_pid" 2>/dev/null || true
}
export -f scrape_inside

run_row() {
  local label=$1 row=$2 exporter=$3
  local name=${row%%|*} rest=${row#*|}
  local options=${rest%%|*} commands=${rest#*|}
  local dir=$tmp/$label-$name
  mkdir -p "$dir/dev"
  local opts=() j
  read -ra opts <<<"$options"
  for j in "${!opts[@]}"; do opts[j]=${opts[j]//_/ }; done
  "$meter_sim" --link "$dir/dev/ttyUSB0" --address-values --control "$dir/ctl0" --verbose \
    "${opts[@]}" </dev/null 2>&1 |
    perl -MTime::HiRes=time -ne '$| = 1; printf "%.4f %s", time, $_' >"$dir/meter0.log" &
  local meters=($!)
  "$meter_sim" --link "$dir/dev/ttyUSB1" --control "$dir/ctl1" --verbose </dev/null 2>&1 |
    perl -MTime::HiRes=time -ne '$| = 1; printf "%.4f %s", time, $_' >"$dir/meter1.log" &
  meters+=($!)
  for m in 0 1; do
    for _ in $(seq 100); do [ -L "$dir/dev/ttyUSB$m" ] && break; sleep 0.05; done
  done
  if [ -n "$commands" ]; then
    (
      IFS=, read -ra steps <<<"$commands"
      for step in "${steps[@]}"; do
        sleep $((seconds / 3))
        echo "${step//_/ }" >"$dir/ctl0"
      done
    ) &
    meters+=($!)
  fi
  bash "$root/scripts/private_dev.sh" --net "$dir/dev" \
    bash -c 'scrape_inside "$@"' _ "$exporter" "$seconds" >"$dir/scrapes" 2>/dev/null || true
  echo quit >"$dir/ctl0"
  echo quit >"$dir/ctl1"
  kill "${meters[@]:2}" 2>/dev/null || true
  wait "${meters[@]}" 2>/dev/null || true
}

# Cycle times from a meter's log: the gaps between requests for register 1.
cycles() {
  awk '/request .* address 1 / { if (last) print $1 - last; last = $1 }' "$1" | sort -n |
    awk '{ v[NR] = $1 } END { if (NR) printf "%.1f s (%.1f-%.1f)", v[int((NR + 1) / 2)], v[1], v[NR]; else printf "-" }'
}

pids=()
labels=()
for i in "${!exporters[@]}"; do
  labels+=("exporter$((i + 1))")
  for row in "${rows[@]}"; do
    run_row "exporter$((i + 1))" "$row" "${exporters[$i]}" &
    pids+=($!)
    started+=($!)
  done
done
for pid in "${pids[@]}"; do wait "$pid" || true; done

for i in "${!exporters[@]}"; do echo "exporter$((i + 1)): ${exporters[$i]}"; done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); ${seconds} s per row"
printf '%-24s %-11s %8s %8s %7s  %-22s %s\n' row exporter wrong zero samples "cycle device0" "cycle device1"
for row in "${rows[@]}"; do
  name=${row%%|*}
  for label in "${labels[@]}"; do
    dir=$tmp/$label-$name
    read -r wrong zero total < <(awk '{ w += $1; z += $2; t += $3 } END { print w + 0, z + 0, t + 0 }' "$dir/scrapes")
    pct() { awk -v a="$1" -v b="$2" 'BEGIN { if (b) printf "%.1f %%", 100 * a / b; else printf "-" }'; }
    printf '%-24s %-11s %8s %8s %7s  %-22s %s\n' "$name" "$label" "$(pct "$wrong" "$total")" \
      "$(pct "$zero" "$total")" "$total" "$(cycles "$dir/meter0.log")" "$(cycles "$dir/meter1.log")"
  done
done
