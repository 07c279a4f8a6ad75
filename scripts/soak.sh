#!/usr/bin/env bash
# Fault-and-load soak of the real binary. Two simulated meters with fixed readings; keep-alive
# scrapers at a steady rate (half of them asking for gzip), a scrape on a new connection twice a
# second, and hundreds of idle keep-alive connections held open the whole time; meanwhile the
# meters, one at a time, go silent, answer garbled frames and exceptions, and are unplugged and
# plugged in again, with prompt phases between. Checks and prints: every scrape answered 200 with
# a body that parses (promtool too, on a sample), the values correct again soon after each fault
# clears, open descriptors and threads back where they were, resident memory growth, no restart,
# and error lines that match the faults. Exits 1 when a check fails, 77 when it cannot run here.
#
#   scripts/soak.sh --short            the bounded run of the test command, about two minutes
#   scripts/soak.sh --duration 3600    the long run: a longer fault cycle repeated for an hour
#
# More options: --build DIR (a build tree with powermeter_exporter, meter_sim and soak_client;
# default the ci preset, built here), --clients N (4), --rate N (scrapes a second each, 20),
# --idle N (300), --keep (leave the working directory for a look).
# Runs everything in private namespaces: the host's /dev and port 9555 are never touched. Every
# process it starts it stops again, by PID, on every way out.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
root=$PWD

mode=""
duration=0
build=""
clients=4
rate=20
idle=300
keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --short) mode=short; shift ;;
    --duration) mode=long; duration=$2; shift 2 ;;
    --build) build=$(cd "$caller" && cd "$2" && pwd); shift 2 ;;
    --clients) clients=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 --short | --duration SECONDS [--build DIR] [--clients N] [--rate N] [--idle N] [--keep]" >&2
       exit 2 ;;
  esac
done
[ -n "$mode" ] || { echo "soak: say --short or --duration SECONDS" >&2; exit 2; }

# ---- can it run here?
if [ "$(id -u)" -eq 0 ]; then
  ns=(--mount --net) enter=(--net)
else  # the namespaces then belong to a user namespace of our own, which has to be entered too
  ns=(--user --map-root-user --mount --net) enter=(--user --preserve-credentials --net)
fi
if ! unshare "${ns[@]}" true 2>/dev/null; then
  echo "soak: skipped: private mount and network namespaces are not permitted here" \
       "(run as root, or allow unprivileged user namespaces)" >&2
  exit 77
fi
for tool in nsenter mkfifo; do
  command -v "$tool" >/dev/null || { echo "soak: skipped: $tool is missing" >&2; exit 77; }
done

# ---- the binaries
if [ -z "$build" ]; then
  build=$root/build/ci
  echo "soak: building in $build"
  cmake --preset ci >/dev/null
  cmake --build --preset ci -j "$(nproc)" --target powermeter_exporter meter_sim soak_client >/dev/null
fi
exporter=$build/src/powermeter_exporter
meter_sim=$build/tools/meter_sim/meter_sim
client=$build/bench/soak/soak_client
for bin in "$exporter" "$meter_sim" "$client"; do
  [ -x "$bin" ] || { echo "soak: $bin is not built" >&2; exit 1; }
done

# Hundreds of connections on both sides; the exporter inherits this limit.
want_fds=$(( idle * 2 + 1024 ))
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$want_fds" ]; then
  ulimit -n "$want_fds" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fi

# ---- the schedule: "METER FAULT SECONDS" a line; the faulty meter alternates
fields=(VoltageAN VoltageBN VoltageCN VoltageAB VoltageBC VoltageCA CurrentA CurrentB CurrentC
        ApparantPowerA ApparantPowerB ApparantPowerC ActivePowerA ActivePowerB ActivePowerC Frequency)
values0=(230.2 229.8 231 398.7 399.1 400.3 10.5 11.25 12.75 2415.5 2585.25 2944.125 2200.5 2400.75 2700.25 50)
values1=(231.5 228.75 232.25 401 397.5 399.25 5.5 6.25 7 1273.25 1429.5 1625.75 1100.5 1200.5 1300.25 49.875)
if [ "$mode" = short ]; then
  gap=5
  schedule() {
    printf '%s\n' "0 silent 18" "1 bad-crc 4" "0 garbage 4" "1 other-function 4" \
      "0 exception:2 4" "1 pieces 4" "1 unplug 5" "0 unplug 4"
  }
else
  gap=10
  codes=(2 4 1 3 6 11 9)
  schedule() {  # cycle k puts each fault on the other meter than cycle k-1 did
    local k=$1 i=0 f
    for f in silent bad-crc garbage other-function other-slave bad-count wrong-quantity \
             "exception:${codes[k % ${#codes[@]}]}" pieces unplug; do
      local seconds=20
      [ "$f" = silent ] && seconds=40
      echo "$(( (i + k) % 2 )) $f $seconds"
      i=$(( i + 1 ))
    done
  }
fi
bound_of() {  # FAULT -> seconds within which the values must be correct again
  case $1 in
    silent) echo 19 ;;  # a reading that is timing out, then one cycle: 1 s + 16 x 1.015 s at worst
    *) echo 3 ;;        # the next tick (1 s), one cycle (0.25 s) and the scrape interval
  esac
}

# ---- bookkeeping and clean-up
work=$(mktemp -d "${TMPDIR:-/tmp}/powermeter-soak.XXXXXX")
pids=()
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ $keep = 1 ] || [ $status -ne 0 ]; then echo "soak: records kept in $work" >&2; else rm -rf "$work"; fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

now() { echo "${EPOCHREALTIME/,/.}"; }
mark() { echo "$(now) $*" >>"$work/phases.log"; }
die() { echo "soak: $*" >&2; exit 1; }

meter() {  # METER COMMAND...: sends a command and waits for its acknowledgement
  local m=$1; shift
  local log=$work/meter$m.log before
  before=$(grep -c -E '^(ok|error)' "$log" || true)
  printf '%s\n' "$*" >"$work/ctl$m"
  for _ in $(seq 200); do
    if [ "$(grep -c -E '^(ok|error)' "$log" || true)" -gt "$before" ]; then
      grep -E '^(ok|error)' "$log" | tail -n 1 | grep -q '^ok' || die "meter $m refused '$*'"
      return
    fi
    sleep 0.01
  done
  die "meter $m did not acknowledge '$*'"
}
fault_on() {  # METER FAULT
  case $2 in
    unplug) meter "$1" unplug ;;
    exception:*) meter "$1" mode exception "${2#exception:}" ;;
    *) meter "$1" mode "$2" ;;
  esac
}
fault_off() {  # METER FAULT
  if [ "$2" = unplug ]; then meter "$1" replug; else meter "$1" mode prompt; fi
}

# ---- the meters, the exporter, the load
for m in 0 1; do
  sets=()
  name="values${m}[@]"
  vals=("${!name}")
  for k in "${!fields[@]}"; do sets+=(--set "${fields[$k]}=${vals[$k]}"); done
  "$meter_sim" --link "$work/ttyUSB$m" --control "$work/ctl$m" "${sets[@]}" \
    </dev/null >"$work/meter$m.log" 2>&1 &
  pids+=($!)
done
for m in 0 1; do
  for _ in $(seq 100); do [ -L "$work/ttyUSB$m" ] && [ -p "$work/ctl$m" ] && break; sleep 0.05; done
  [ -L "$work/ttyUSB$m" ] || die "simulated meter $m did not start: $(cat "$work/meter$m.log")"
done

mkfifo "$work/out.fifo" "$work/err.fifo"
"$client" stamp <"$work/out.fifo" >"$work/out.log" &
pids+=($!)
"$client" stamp <"$work/err.fifo" >"$work/err.log" &
pids+=($!)
bash scripts/private_dev.sh --net "$work" "$exporter" </dev/null >"$work/out.fifo" 2>"$work/err.fifo" &
exporter_pid=$!
pids+=("$exporter_pid")
for _ in $(seq 200); do
  [ "$(cat "/proc/$exporter_pid/comm" 2>/dev/null)" = powermeter_expo ] && break
  kill -0 "$exporter_pid" 2>/dev/null || break
  sleep 0.05
done
[ "$(cat "/proc/$exporter_pid/comm" 2>/dev/null)" = powermeter_expo ] || {
  wait "$exporter_pid" && status=0 || status=$?
  [ "$status" -eq 77 ] && { echo "soak: skipped: no private /dev here" >&2; exit 77; }
  die "the exporter did not start (status $status)"
}
for _ in $(seq 200); do
  grep -q 'http server started on' "$work/out.log" && break
  sleep 0.05
done
grep -q 'http server started on' "$work/out.log" || die "the exporter does not listen: $(cat "$work/out.log")"

join() { local IFS=,; echo "$*"; }
nsenter --target "$exporter_pid" "${enter[@]}" "$client" load --clients "$clients" --rate "$rate" \
  --gzip-clients $(( clients / 2 )) --idle "$idle" --churn 2 --bodies "$work" --bodies-every 5 \
  --values0 "$(join "${values0[@]}")" --values1 "$(join "${values1[@]}")" >"$work/client.log" &
client_pid=$!
pids+=("$client_pid")
for _ in $(seq 600); do
  grep -q ' ready ' "$work/client.log" && break
  kill -0 "$client_pid" 2>/dev/null || die "the load client ended: $(cat "$work/client.log")"
  sleep 0.05
done
grep -q ' ready ' "$work/client.log" || die "the load client did not get its idle connections open"

( while :; do  # the exporter's figures, at a period that slides over the poll cycle's phases
    s=/proc/$exporter_pid/status
    [ -r "$s" ] || break
    fds=("/proc/$exporter_pid/fd"/*)
    echo "$(now) proc $(awk '$1 == "VmRSS:" { print $2 }' "$s") ${#fds[@]} $(awk '$1 == "Threads:" { print $2 }' "$s")"
    sleep 0.37
  done >"$work/proc.log" ) &
pids+=($!)

# ---- warm-up, then the faults
for _ in $(seq 200); do
  [ "$(grep -c -E ' state device[01] correct' "$work/client.log")" -ge 2 ] && break
  sleep 0.05
done
sleep 3
began=$(date +%s)
mark mark schedule
sleep 4  # the figures to compare the end with
echo "soak: pid $exporter_pid, $clients x $rate scrapes/s, $idle idle connections; faults:"
phase=0
cycle=0
while :; do
  while read -r m f seconds; do
    phase=$(( phase + 1 ))
    bound=$(bound_of "$f")
    printf '  %3d  device%s  %-16s %3s s\n' "$phase" "$m" "$f" "$seconds"
    mark phase start "$phase" "$m" "$f" "$bound"
    fault_on "$m" "$f"
    sleep "$seconds"
    mark phase clear "$phase" "$m" "$f" "$bound"
    fault_off "$m" "$f"
    sleep "$gap"
  done < <(schedule "$cycle")
  cycle=$(( cycle + 1 ))
  [ "$mode" = short ] && break
  [ $(( $(date +%s) - began )) -lt "$duration" ] || break
done
sleep 2
mark mark end
sleep 1.5
kill -USR1 "$client_pid"
wait "$client_pid" || die "the load client failed"
alive=0
[ "$(cat "/proc/$exporter_pid/comm" 2>/dev/null)" = powermeter_expo ] && alive=1

# ---- promtool on the kept bodies
lint_failed=0
bodies=0
if command -v promtool >/dev/null; then
  for body in "$work"/body-*.txt; do
    [ -e "$body" ] || continue
    bodies=$(( bodies + 1 ))
    promtool check metrics <"$body" >"$work/promtool.out" 2>&1 || {
      lint_failed=$(( lint_failed + 1 ))
      echo "FAIL: promtool check metrics on $body: $(head -n 5 "$work/promtool.out")"
    }
  done
fi

# ---- the verdict
report=0
{
  cat "$work/phases.log"
  sed 's/^\([^ ]*\) /\1 client /' "$work/client.log"
  sed 's/^\([^ ]*\) /\1 out /' "$work/out.log"
  sed 's/^\([^ ]*\) /\1 err /' "$work/err.log"
  cat "$work/proc.log"
} | sort -s -k1,1n | awk -v idle="$idle" -v rss_bound_kib=4096 -v alive="$alive" \
      -v pid="$exporter_pid" -v seconds=$(( $(date +%s) - began )) \
      -f tests/soak/soak_report.awk || report=1
if command -v promtool >/dev/null; then
  echo "promtool check metrics: $(( bodies - lint_failed )) of $bodies kept bodies pass"
else
  echo "promtool not installed: kept bodies not linted"
fi
[ $report -eq 0 ] && [ $lint_failed -eq 0 ] || exit 1
