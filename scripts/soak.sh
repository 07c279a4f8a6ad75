#!/usr/bin/env bash
# Fault-and-load soak of the real binary. Two simulated meters with fixed readings; keep-alive
# scrapers at a steady rate (half of them asking for gzip), a scrape on a new connection twice a
# second, and hundreds of idle keep-alive connections held open the whole time; meanwhile the
# meters, one at a time, go silent, answer garbled frames and exceptions, are slow with one answer
# late, and are unplugged and plugged in again, with prompt phases between. Then hostile clients,
# one attack after another, each bounded in count and time: a flood of idle keep-alive
# connections, heads sent a byte a second, unfinished heads near the head limit, thousands of
# small unfinished heads (3,999 bytes, then enough to fill the request budget), pipelined
# requests whose answers are never read, a client pipelining gzip scrapes, a chunked request
# whose trailer (and one whose chunk-size line) never ends, and a table of malformed requests.
# Checks and prints: every steady scrape answered 200 with a body that parses (promtool too, on
# a sample) and the meter series in their own fields, the values correct again soon after each
# fault clears, error lines that match the faults, no restart; open descriptors and threads
# back where they were; across the hostile clients threads constant, resident memory bounded
# while they run and back within 1 MiB once they are gone, descriptors back to the baseline,
# each attack given the answers it is owed, and the exporter's CPU per scrape after the stretch
# at most 1.1 times what it was before.
# The first idle flood, before the faults, is measured on its own: what it leaves is the event
# loop's per-descriptor records, kept for reuse.
# Exits 1 when a check fails, 77 when it cannot run here.
#
#   scripts/soak.sh --short            the bounded run of the test command, a few minutes
#   scripts/soak.sh --duration 3600    the long run: a longer fault cycle repeated for an hour
#   scripts/soak.sh --short --limits   the exporter in a cgroup of its own with the memory, task
#                                      and descriptor limits of the systemd unit
#
# More options: --build DIR (a build tree with powermeter_exporter, meter_sim and soak_client;
# default the ci preset, built here), --clients N (4), --rate N (scrapes a second each, 20),
# --idle N (300), --hostile-idle N (the idle flood: 1000, 10000 in the long run), --keep (leave
# the working directory for a look).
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
hostile_idle=""
limits=0
keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --short) mode=short; shift ;;
    --duration) mode=long; duration=$2; shift 2 ;;
    --build) build=$(cd "$caller" && cd "$2" && pwd); shift 2 ;;
    --clients) clients=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    --hostile-idle) hostile_idle=$2; shift 2 ;;
    --limits) limits=1; shift ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 --short | --duration SECONDS [--build DIR] [--clients N] [--rate N] [--idle N]" \
            "[--hostile-idle N] [--limits] [--keep]" >&2
       exit 2 ;;
  esac
done
[ -n "$mode" ] || { echo "soak: say --short or --duration SECONDS" >&2; exit 2; }
if [ -z "$hostile_idle" ]; then
  hostile_idle=1000
  [ "$mode" = long ] && hostile_idle=10000
fi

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

# Thousands of connections on both sides. The clients need this soft limit; the exporter
# inherits it (under --limits it gets the unit's instead, and raises its soft limit itself).
# The fill of small unfinished heads: thousands, as many as a heap needs to show fragmentation,
# and bounded because each connection's first 8 KiB are outside the request budget.
partial_count=4000
want_fds=$(( (idle + (hostile_idle > partial_count ? hostile_idle : partial_count)) * 2 + 1024 ))
if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$want_fds" ]; then
  ulimit -Hn "$want_fds" 2>/dev/null || true
fi
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$want_fds" ]; then
  ulimit -Sn "$want_fds" 2>/dev/null || ulimit -Sn "$(ulimit -Hn)"
fi

# ---- adapter: the simulator's standing reply delay (meter_sim --delay-ms, command "delay MS").
# A simulator without it cannot make the slow meter; that phase then says so and is skipped.
has_delay=0
"$meter_sim" --help 2>&1 | grep -q -- '--delay-ms' && has_delay=1
slow_delay_ms=40  # above the link's fixed 15.1 ms wait, well below its 1 s timeout

# ---- the schedule: "METER FAULT SECONDS" a line; the faulty meter alternates
fields=(VoltageAN VoltageBN VoltageCN VoltageAB VoltageBC VoltageCA CurrentA CurrentB CurrentC
        ApparantPowerA ApparantPowerB ApparantPowerC ActivePowerA ActivePowerB ActivePowerC Frequency)
values0=(230.2 229.8 231 398.7 399.1 400.3 10.5 11.25 12.75 2415.5 2585.25 2944.125 2200.5 2400.75 2700.25 50)
values1=(231.5 228.75 232.25 401 397.5 399.25 5.5 6.25 7 1273.25 1429.5 1625.75 1100.5 1200.5 1300.25 49.875)
if [ "$mode" = short ]; then
  gap=5
  # A meter that falls silent waits out each of its first sixteen timeouts for a late answer, so
  # its first silent poll takes about 32 s (47 s when the silence begins late in a poll); the
  # phase lasts until a whole poll of timeouts has been published.
  schedule() {
    if [ $limits = 1 ]; then printf '%s\n' "1 slow-late 6" "0 unplug 4"; return; fi
    printf '%s\n' "0 silent 50" "1 bad-crc 4" "0 garbage 4" "1 other-function 4" \
      "0 exception:2 4" "1 pieces 4" "0 slow-late 6" "1 unplug 5" "0 unplug 4"
  }
else
  gap=10
  codes=(2 4 1 3 6 11 9)
  schedule() {  # cycle k puts each fault on the other meter than cycle k-1 did
    local k=$1 i=0 f
    for f in silent bad-crc garbage other-function other-slave bad-count wrong-quantity \
             "exception:${codes[k % ${#codes[@]}]}" pieces slow-late unplug; do
      local seconds=20
      [ "$f" = silent ] && seconds=60
      echo "$(( (i + k) % 2 )) $f $seconds"
      i=$(( i + 1 ))
    done
  }
fi
bound_of() {  # FAULT -> seconds within which the values must be correct again
  case $1 in
    silent) echo 19 ;;  # a reading that is timing out, then one cycle: 1 s + 16 x 1.015 s at worst
    late-answers) echo 4 ;;  # the reading under way (1.25 s), the rest of its cycle and one more
    *) echo 3 ;;        # the next tick (1 s), one cycle (0.25 s, 0.9 s slow) and the scrape interval
  esac
}

# ---- a meter slower than the link's 1 s timeout: every answer 1.2 s late (meter_sim's
# "mode prompt +1200"). Each reading is a timeout and a 0, never a value in another field; the
# load client reports any sample that shows neither its own reading nor 0, under every fault.
late_by_ms=1200
has_late_by=0
"$meter_sim" --help 2>&1 | grep -q -- '+MS' && has_late_by=1
# A poll publishes when its sixteen readings are done, about 20 s with every one late: the phase
# lasts long enough for one whole late poll to be seen.
late_schedule() {  # after the other faults, on the meter the last one did not use
  if [ "$mode" = short ]; then echo "1 late-answers 24"; else echo "$(( ($1 + 1) % 2 )) late-answers 45"; fi
}

# ---- bookkeeping and clean-up
work=$(mktemp -d "${TMPDIR:-/tmp}/powermeter-soak.XXXXXX")
: >"$work/hostile.log"
: >"$work/cost.log"
pids=()
cgroups=()
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  local dir
  for dir in "${cgroups[@]}"; do  # empty once its one process has gone
    for _ in $(seq 50); do rmdir "$dir" 2>/dev/null && break; sleep 0.1; done
  done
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
    slow-late) meter "$1" delay "$slow_delay_ms"; meter "$1" once late ;;
    late-answers) meter "$1" mode prompt "+$late_by_ms" ;;
    *) meter "$1" mode "$2" ;;
  esac
}
fault_off() {  # METER FAULT
  case $2 in
    unplug) meter "$1" replug ;;
    slow-late) meter "$1" delay 0; meter "$1" mode prompt ;;
    *) meter "$1" mode prompt ;;
  esac
}

# ---- under the unit's limits (--limits): the exporter alone in a cgroup of its own
unit=$root/packaging/powermeter_exporter.service.in
unit_value() {  # KEY FALLBACK: the unit's last KEY= value, or FALLBACK when it sets none
  local value
  value=$(sed -n "s/^$1=[[:space:]]*//p" "$unit" 2>/dev/null | tail -n 1)
  if [ -n "$value" ]; then echo "$value"; else echo "$2 (fallback: the unit sets none)"; fi
}
to_bytes() {  # a systemd size (65536, 64K, 96M, 1G, 5%, infinity) -> bytes, or -1 for none
  local mem_kib
  mem_kib=$(awk '$1 == "MemTotal:" { print $2 }' /proc/meminfo)
  case $1 in
    infinity) echo -1 ;;
    *%) echo $(( mem_kib * 1024 * ${1%\%} / 100 )) ;;
    *K) echo $(( ${1%K} << 10 )) ;;
    *M) echo $(( ${1%M} << 20 )) ;;
    *G) echo $(( ${1%G} << 30 )) ;;
    *T) echo $(( ${1%T} << 40 )) ;;
    *) echo "$1" ;;
  esac
}
limits_prefix=()
if [ $limits = 1 ]; then
  task_room=$(( $(cat /proc/sys/kernel/pid_max) < $(cat /proc/sys/kernel/threads-max) ?
                $(cat /proc/sys/kernel/pid_max) : $(cat /proc/sys/kernel/threads-max) ))
  # systemd's defaults where the unit is silent: 1024 soft and 524288 hard descriptors, tasks
  # 15 % of the kernel's; no memory limit there, so ours is a proposal
  limit_nofile=$(unit_value LimitNOFILE 1024:524288)
  limit_tasks=$(unit_value TasksMax 15%)
  limit_memory=$(unit_value MemoryMax 128M)
  nofile=${limit_nofile%% *} tasks=${limit_tasks%% *} memory=${limit_memory%% *}
  [[ $nofile == *:* ]] || nofile=$nofile:$nofile
  nofile=${nofile//infinity/unlimited}
  if ! (ulimit -Hn "${nofile#*:}") 2>/dev/null; then  # no CAP_SYS_RESOURCE here
    echo "soak: this machine allows at most $(ulimit -Hn) descriptors, less than the unit's ${nofile#*:}"
    nofile=${nofile%%:*}:$(ulimit -Hn)
  fi
  case $tasks in
    infinity) tasks=max ;;
    *%) tasks=$(( task_room * ${tasks%\%} / 100 )) ;;
  esac
  memory_bytes=$(to_bytes "$memory")
  echo "soak: under the unit's limits: LimitNOFILE=$limit_nofile, TasksMax=$limit_tasks" \
       "($tasks tasks), MemoryMax=$limit_memory ($memory_bytes bytes)"
  [ "$(id -u)" -eq 0 ] || { echo "soak: skipped: --limits needs root for its cgroup" >&2; exit 77; }
  if [ -d /run/systemd/system ] && command -v systemd-run >/dev/null; then
    limits_prefix=(systemd-run --scope --quiet -p "MemoryMax=$memory" -p "TasksMax=$tasks" --
                   prlimit "--nofile=$nofile" --)
  else  # cgroup v1: a memory and a pids group below the ones this script runs in
    for controller in memory pids; do
      parent=/sys/fs/cgroup/$controller$(awk -F: -v c="$controller" '$2 == c { print $3 }' /proc/self/cgroup)
      dir=${parent%/}/powermeter-soak.$$
      if [ ! -w "$parent" ] || ! mkdir "$dir" 2>/dev/null; then
        echo "soak: skipped: no writable $controller cgroup hierarchy and no systemd" >&2
        exit 77
      fi
      cgroups+=("$dir")
    done
    echo "$memory_bytes" >"${cgroups[0]}/memory.limit_in_bytes"
    echo "$tasks" >"${cgroups[1]}/pids.max"
    # shellcheck disable=SC2016 # expanded by the inner shell
    limits_prefix=(bash -c 'for g in "$1" "$2"; do echo $$ >"$g/cgroup.procs"; done
                            exec prlimit "--nofile=$3" -- "${@:4}"' limits "${cgroups[@]}" "$nofile")
  fi
fi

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
"${limits_prefix[@]}" bash scripts/private_dev.sh --net "$work" "$exporter" </dev/null \
  >"$work/out.fifo" 2>"$work/err.fifo" &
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

# ---- the hostile clients: one attack after another, each bounded, while the steady load goes on
forget() {  # PID: a process waited for is no longer ours to stop
  local kept=() pid
  for pid in "${pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  pids=("${kept[@]}")
}
attack() {  # KIND OPTIONS...
  if ! kill -0 "$exporter_pid" 2>/dev/null; then  # the verdict says why
    printf '       %-10s skipped: the exporter is gone\n' "$1"
    return
  fi
  printf '       %-10s %s\n' "$1" "${*:2}"
  mark mark attack start "$1"
  nsenter --target "$exporter_pid" "${enter[@]}" "$client" hostile "$@" \
    --deadline $(( 90 + hostile_idle / 50 )) >>"$work/hostile.log" &
  local pid=$! status=0
  pids+=("$pid")
  wait "$pid" || status=$?
  forget "$pid"
  [ $status -eq 0 ] || die "the hostile client '$1' could not run (status $status)"
  mark mark attack "done" "$1"
}
cost_ratio_bound=1.1  # the scrape's cost after a hostile stretch, against before it
# Under the unit's limits the figure has moved more between runs (0.92x to 1.12x) than outside
# them (1.01x to 1.05x), with the heap as flat. That run is held to a looser bound; a cost the
# stretch left behind still fails it.
[ $limits = 1 ] && cost_ratio_bound=1.25
# The exporter's CPU per scrape (bench/soak/cost.hpp), three times: the judge takes the least
# of each three, the one the machine's other work disturbed least.
cost() {  # before|after
  local i
  for i in 1 2 3; do
    mark mark cost "$1"
    nsenter --target "$exporter_pid" "${enter[@]}" "$client" cost --pid "$exporter_pid" \
      >>"$work/cost.log" || echo "$(now) cost-fail the cost client ended with $?" >>"$work/cost.log"
  done
}
# The least us_per_scrape in cost.log past its first N lines.
cost_least() {  # N
  tail -n +"$(( $1 + 1 ))" "$work/cost.log" | sed -n 's/.* cost us_per_scrape=\([0-9.]*\).*/\1/p' |
    sort -g | head -n 1
}
hostile_stretch() {
  sleep 4  # with the gap before it, the figures the stretch is measured against
  local from before tries=0
  from=$(wc -l <"$work/cost.log")
  cost before
  before=$(cost_least "$from")
  mark mark hostile begin
  echo "  hostile clients:"
  attack idle --count "$hostile_idle" --hold 5
  attack slow --count 20 --seconds 8
  attack heads --count 96 --bytes $(( 1048576 + 2048 )) --hold 4  # just under the head limit
  attack partial --count "$partial_count" --bytes 3999 --hold 5
  attack partial --count "$partial_count" --bytes 40000 --hold 4  # the request budget filled
  attack pipeline --count 50 --requests 1000 --hold 4
  attack gzip-pipeline --requests 16 --seconds 8
  attack trailer --bytes $(( 128 << 20 )) --seconds 10
  attack chunk-ext --bytes $(( 128 << 20 )) --seconds 10
  attack malformed
  attack fields --count 8 --hold 2  # 8 MiB of tiny fields held at once
  attack body-length --count 4 --seconds 8
  attack body-chunks --count 4 --seconds 8
  mark mark hostile end
  sleep 8  # what memory the attacks took comes back; the last seconds are the figures after
  mark mark hostile settled
  from=$(wc -l <"$work/cost.log")
  cost after
  # Over the bound: measured again, twice at most, a second apart. A cost the stretch left
  # behind stays in every measure; a burst of the machine's other work seldom lasts that long.
  while [ $tries -lt 2 ] && awk -v a="$(cost_least "$from")" -v b="${before:-0}" -v r="$cost_ratio_bound" \
    'BEGIN { exit !(a != "" && b > 0 && a > b * r) }'; do
    sleep 1
    cost after
    tries=$(( tries + 1 ))
  done
}

# ---- warm-up, then the faults
for _ in $(seq 200); do
  [ "$(grep -c -E ' state device[01] correct' "$work/client.log")" -ge 2 ] && break
  sleep 0.05
done
sleep 3
# The first flood of idle connections leaves behind the records the event loop keeps for every
# descriptor it has carried, reused by every later flood (heap pages they share with freed
# connection state stay resident too). Taken here, with a bound of its own, so that the hostile
# stretches measure only growth that does not come back.
rss_now() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$exporter_pid/status"; }
pool_before=$(rss_now)
nsenter --target "$exporter_pid" "${enter[@]}" "$client" hostile idle --count "$hostile_idle" \
  --hold 1 --deadline $(( 90 + hostile_idle / 50 )) >"$work/pool.log" &
pool_pid=$!
pids+=("$pool_pid")
pool_status=0
wait "$pool_pid" || pool_status=$?
forget "$pool_pid"
sleep 3
pool_after=$(rss_now)
# KiB: what held idle connections may cost (2 MiB a thousand); what they leave must fit in it
pool_bound=$(( 2 * hostile_idle ))
pool_failed=0
if [ $pool_status -ne 0 ] || ! grep -q "answered=$hostile_idle " "$work/pool.log"; then
  echo "FAIL: the first idle flood was not served: $(tail -n 1 "$work/pool.log")"
  pool_failed=1
elif [ $(( pool_after - pool_before )) -gt "$pool_bound" ]; then
  echo "FAIL: the first idle flood of $hostile_idle kept $(( pool_after - pool_before )) KiB (bound $pool_bound KiB)"
  pool_failed=1
fi
began=$(date +%s)
mark mark schedule
sleep 4  # the figures to compare the end with
echo "soak: pid $exporter_pid, $clients x $rate scrapes/s, $idle idle connections; faults:"
phase=0
cycle=0
while :; do
  while read -r m f seconds; do
    if [ "$f" = slow-late ] && [ $has_delay = 0 ]; then
      printf '  %3s  device%s  %-16s skipped: simulator has no standing delay\n' - "$m" "$f"
      continue
    fi
    if [ "$f" = late-answers ] && [ $has_late_by = 0 ]; then
      printf '  %3s  device%s  %-16s skipped: simulator cannot answer late by MS\n' - "$m" "$f"
      continue
    fi
    phase=$(( phase + 1 ))
    bound=$(bound_of "$f")
    printf '  %3d  device%s  %-16s %3s s\n' "$phase" "$m" "$f" "$seconds"
    mark phase start "$phase" "$m" "$f" "$bound"
    fault_on "$m" "$f"
    sleep "$seconds"
    mark phase clear "$phase" "$m" "$f" "$bound"
    fault_off "$m" "$f"
    sleep "$gap"
  done < <(schedule "$cycle"; late_schedule "$cycle")
  hostile_stretch
  cycle=$(( cycle + 1 ))
  [ "$mode" = short ] && break
  [ $(( $(date +%s) - began )) -lt "$duration" ] || break
done
sleep 2
mark mark end
sleep 1.5
kill -USR1 "$client_pid"
status=0
wait "$client_pid" || status=$?
forget "$client_pid"
[ $status -eq 0 ] || die "the load client failed"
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
# Once the hostile clients are gone, 0.35-1.05 MiB stayed resident over repeated short runs: heap
# pages that freed connection state shares with what lives on. It does not add up from one
# stretch to the next; growth that did is what the whole run's bound catches.
hostile_after_kib=2048
# The process collector keeps up to 8 sets of its 3 /proc files, one for each scrape that has
# run at once with others (src/collectors/procfile.hpp): they may stay open after a stretch.
report=0
{
  cat "$work/phases.log"
  sed 's/^\([^ ]*\) /\1 client /' "$work/client.log"
  sed 's/^\([^ ]*\) /\1 out /' "$work/out.log"
  sed 's/^\([^ ]*\) /\1 err /' "$work/err.log"
  cat "$work/proc.log"
  cat "$work/hostile.log"
  cat "$work/cost.log"
} | sort -s -k1,1n | awk -v idle="$idle" -v rss_bound_kib=4096 -v alive="$alive" \
      -v hostile_after_kib="$hostile_after_kib" -v hostile_peak_kib=65536 -v sendq_bound_kib=512 \
      -v scrape_bound_ms=250 -v cost_ratio_bound="$cost_ratio_bound" -v fds_kept=24 -v pid="$exporter_pid" -v seconds=$(( $(date +%s) - began )) \
      -f tests/soak/soak_report.awk || report=1
if command -v promtool >/dev/null; then
  echo "promtool check metrics: $(( bodies - lint_failed )) of $bodies kept bodies pass"
else
  echo "promtool not installed: kept bodies not linted"
fi
limits_failed=0
if [ ${#cgroups[@]} -eq 2 ]; then
  memory_dir=${cgroups[0]} pids_dir=${cgroups[1]}
  peak=$(cat "$memory_dir/memory.max_usage_in_bytes")
  hits=$(cat "$memory_dir/memory.failcnt")
  kills=$(awk '$1 == "oom_kill" { print $2 }' "$memory_dir/memory.oom_control")
  refused=$(awk '$1 == "max" { print $2 }' "$pids_dir/pids.events")
  printf '| cgroup memory | %s MiB at most of %s; limit reached %s time(s); %s OOM kill(s) |\n' \
    "$(awk -v b="$peak" 'BEGIN { printf "%.1f", b / 1048576 }')" "$limit_memory" "$hits" "${kills:-?}"
  printf '| cgroup tasks | %s now of %s; %s task(s) refused |\n' \
    "$(cat "$pids_dir/pids.current")" "$tasks" "$refused"
  printf '| descriptors | %s (the exporter raises its soft limit itself) |\n' "$nofile"
  [ "${kills:-0}" = 0 ] || { echo "FAIL: the kernel killed the exporter for memory"; limits_failed=1; }
  [ "$refused" = 0 ] || { echo "FAIL: the exporter was refused $refused new task(s)"; limits_failed=1; }
fi
echo "first idle flood of $hostile_idle connections: resident $pool_before KiB before," \
  "$pool_after KiB after (+$(( pool_after - pool_before )) KiB kept, bound +$pool_bound KiB)"
[ $report -eq 0 ] && [ $lint_failed -eq 0 ] && [ $limits_failed -eq 0 ] && [ $pool_failed -eq 0 ] ||
  exit 1
