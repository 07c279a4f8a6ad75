#!/usr/bin/env bash
# The exporter against peers that serve the same five meter families with the same label sets
# and values, in one interleaved run on loopback:
#   ours    the exporter with two simulated meters (a private /dev; it listens on :9555)
#   python  the Python client library's own server (bench/peers/python_exporter.py), with the
#           library's default process, platform and garbage-collector families
#   go      prometheus-node-exporter with only the loadavg, time and textfile collectors, the
#           text file holding the exporter's five families; --web.max-requests=0 so that it
#           answers every request instead of refusing some with 503
#   floor   bench/floor/epoll_floor --proc --threads 4: a fixed copy of the exporter's whole
#           answer (head and body as it sent them) in one send per request, after the /proc
#           reads every scrape must make (its stat and limits, the size of its fd directory,
#           through kept descriptors), on four threads as the exporter serves on four loops;
#           plain only, as no server can do less for a scrape
#   nginx   one worker serving a static copy of the exporter's scrape, gzip level 6
# Every round runs each peer in turn at 1, 16 and 100 connections, plain and gzip, and ours in
# the delimited protocol-buffer form; the figures are medians over the rounds. Prints Markdown tables and PASS or FAIL per target. Exits 0 unless
# something failed to run: these are figures, not tests.
#
#   bench/peers_bench.sh [--build DIR] [--rounds N] [--duration SECONDS] [--requests N] [--rest S]
#     --build DIR        build tree with powermeter_exporter, meter_sim and epoll_floor (default:
#                        the release preset, built here)
#     --rounds N         interleaved rounds (3)
#     --duration SECONDS length of each wrk run (5)
#     --requests N       scrapes over which CPU time is taken, at 16 connections (10000)
#     --rest SECONDS     window over which CPU at rest is taken (30; a clock tick is 1/(100 S)
#                        of a core)
# Needs root or unprivileged user namespaces (for the private /dev), and port 9555 and 19601 to
# 19604 free: run it in a network namespace of its own,
#   unshare --net bash -c 'ip link set lo up; bash bench/peers_bench.sh ...'
# Every process it starts it stops again, by PID.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

build=""
rounds=3
duration=5
requests=10000
rest=30
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --requests) requests=$2; shift 2 ;;
    --rest) rest=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--rounds N] [--duration SECONDS] [--requests N] [--rest S]" >&2; exit 2 ;;
  esac
done

load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
peers=(ours floor python go nginx)
declare -A port=([ours]=9555 [python]=19601 [go]=19602 [nginx]=19603 [floor]=19604)
protobuf_accept='application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited'

node_exporter=prometheus-node-exporter
for tool in wrk nginx curl "$node_exporter" /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "peers_bench: $tool is not installed" >&2; exit 1; }
done
/usr/bin/python3 -c 'import prometheus_client' 2>/dev/null ||
  { echo "peers_bench: python3-prometheus-client is not installed" >&2; exit 1; }
for peer in "${peers[@]}"; do
  if [ -n "$(ss -Hltn "sport = :${port[$peer]}" 2>/dev/null)" ] ||
     (exec 3<>"/dev/tcp/127.0.0.1/${port[$peer]}") 2>/dev/null; then
    echo "peers_bench: port ${port[$peer]} is taken on this host; free it first" >&2
    exit 1
  fi
done
for dev in /dev/ttyUSB0 /dev/ttyUSB1; do
  if [ -e "$dev" ]; then echo "peers_bench: note: $dev exists here; the exporter sees a private /dev" >&2; fi
done

if [ -z "$build" ]; then
  build=$root/build/release
  echo "peers_bench: building in $build" >&2
  (cd "$root" && cmake --preset release >/dev/null &&
   cmake --build --preset release -j 4 --target powermeter_exporter meter_sim epoll_floor >/dev/null)
fi
exporter=$build/src/powermeter_exporter
meter_sim=$build/tools/meter_sim/meter_sim
floor=$build/bench/floor/epoll_floor
for bin in "$exporter" "$meter_sim" "$floor"; do
  [ -x "$bin" ] || { echo "peers_bench: $bin is not built" >&2; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/peers_bench.XXXXXX")
# shellcheck source=lib.sh
. "$here/lib.sh"
keep_tmp=1  # raw output
fail() { echo "peers_bench: $*" >&2; exit 1; }

url() { echo "http://127.0.0.1:${port[$1]}/metrics"; }
wait_for() {  # URL [PATTERN]: until it answers (with PATTERN in the body), at most 30 s
  for _ in $(seq 300); do
    if curl -s "$1" 2>/dev/null | grep -q "${2:-.}"; then return 0; fi
    sleep 0.1
  done
  fail "nothing answers at $1"
}
status_field() {  # FIELD PID... -> the field of /proc/PID/status, summed
  local field=$1 sum=0 pid
  shift
  for pid in "$@"; do sum=$(( sum + $(awk -v f="$field:" '$1 == f { print $2 }' "/proc/$pid/status") )); done
  echo "$sum"
}
cpu_ticks() {  # PID... -> utime + stime in clock ticks, summed
  local sum=0 pid
  for pid in "$@"; do sum=$(( sum + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat") )); done
  echo "$sum"
}
hz=$(getconf CLK_TCK)

# ---- ours, with two simulated meters of fixed readings
fields=(VoltageAN VoltageBN VoltageCN VoltageAB VoltageBC VoltageCA CurrentA CurrentB CurrentC
        ApparantPowerA ApparantPowerB ApparantPowerC ActivePowerA ActivePowerB ActivePowerC Frequency)
# shellcheck disable=SC2034 # read through ${!name}
values0=(230.2 229.8 231 398.7 399.1 400.3 10.5 11.25 12.75 2415.5 2585.25 2944.125 2200.5 2400.75 2700.25 50)
# shellcheck disable=SC2034
values1=(231.5 228.75 232.25 401 397.5 399.25 5.5 6.25 7 1273.25 1429.5 1625.75 1100.5 1200.5 1300.25 49.875)
mkdir -p "$tmp/dev" "$tmp/textfile" "$tmp/nginx"
chmod 755 "$tmp" "$tmp/nginx"  # nginx's worker runs as an unprivileged user
for m in 0 1; do
  sets=()
  name="values${m}[@]"
  vals=("${!name}")
  for k in "${!fields[@]}"; do sets+=(--set "${fields[$k]}=${vals[$k]}"); done
  "$meter_sim" --link "$tmp/dev/ttyUSB$m" "${sets[@]}" </dev/null >"$tmp/meter$m.log" 2>&1 &
  started+=($!)
done
for m in 0 1; do
  for _ in $(seq 100); do [ -L "$tmp/dev/ttyUSB$m" ] && break; sleep 0.05; done
  [ -L "$tmp/dev/ttyUSB$m" ] || fail "simulated meter $m did not start"
done
bash "$root/scripts/private_dev.sh" "$tmp/dev" "$exporter" </dev/null >"$tmp/ours.out" 2>&1 &
ours_pid=$!
started+=("$ours_pid")
wait_for "$(url ours)" 'siemens_pac3100_frequency{device="device1"}'
[ "$(cat "/proc/$ours_pid/comm")" = powermeter_expo ] || fail "the exporter is not pid $ours_pid"

# ---- the peers, fed from our own scrape
curl -s "$(url ours)" >"$tmp/nginx/metrics.txt"
curl -s -i --raw "$(url ours)" >"$tmp/floor.answer"
"$floor" --proc --threads 4 "${port[floor]}" "$tmp/floor.answer" >"$tmp/floor.out" 2>&1 &
floor_pid=$!
started+=("$floor_pid")
chmod 644 "$tmp/nginx/metrics.txt"
awk '/^# (HELP|TYPE) siemens_pac3100_/ || /^siemens_pac3100_/' "$tmp/nginx/metrics.txt" \
  >"$tmp/textfile/meters.prom"
/usr/bin/python3 "$here/peers/python_exporter.py" "${port[python]}" "$tmp/textfile/meters.prom" \
  >"$tmp/python.out" 2>&1 &
python_pid=$!
started+=("$python_pid")
"$node_exporter" --web.listen-address="127.0.0.1:${port[go]}" --collector.disable-defaults \
  --collector.loadavg --collector.time --collector.textfile \
  --collector.textfile.directory="$tmp/textfile" --web.max-requests=0 >"$tmp/go.out" 2>&1 &
go_pid=$!
started+=("$go_pid")
sed -e "s|@DIR@|$tmp/nginx|g" -e "s|@PORT@|${port[nginx]}|g" "$here/peers/nginx.conf" >"$tmp/nginx.conf"
nginx -c "$tmp/nginx.conf" -p "$tmp/nginx" -e "$tmp/nginx/nginx-error.log" &
nginx_pid=$!
started+=("$nginx_pid")
for peer in floor python go nginx; do wait_for "$(url "$peer")" 'siemens_pac3100_frequency{device="device1"}'; done
nginx_worker=$(cat "/proc/$nginx_pid/task/$nginx_pid/children")
declare -A pids=([ours]=$ours_pid [floor]=$floor_pid [python]=$python_pid [go]=$go_pid [nginx]="$nginx_pid $nginx_worker")

# Same families, same label sets, same values: the 32 meter samples of every peer equal ours.
meter_samples() {  # PEER -> its meter samples, values compared as numbers ("7" and "7.0" alike)
  curl -s "$(url "$1")" | awk '/^siemens_pac3100_/ { printf "%s %.17g\n", $1, $2 }' | sort
}
meter_samples ours >"$tmp/samples.ours"
[ "$(wc -l <"$tmp/samples.ours")" -eq 32 ] || fail "our scrape does not hold 32 meter samples"
for peer in floor python go nginx; do
  meter_samples "$peer" >"$tmp/samples.$peer"
  cmp -s "$tmp/samples.ours" "$tmp/samples.$peer" || fail "$peer does not serve our 32 meter samples"
done
declare -A plain_bytes gzip_bytes
for peer in "${peers[@]}"; do
  plain_bytes[$peer]=$(curl -s -o /dev/null -w '%{size_download}' "$(url "$peer")")
  gzip_bytes[$peer]=$(curl -s -o /dev/null -w '%{size_download}' -H 'Accept-Encoding: gzip' "$(url "$peer")")
done

# ---- at rest
for peer in "${peers[@]}"; do
  for _ in $(seq 10); do curl -s -o /dev/null "$(url "$peer")"; done
done
sleep 2
declare -A rest_rss rest_threads rest_cpu
declare -A idle_from
for peer in "${peers[@]}"; do
  # shellcheck disable=SC2086 # pid lists
  { rest_rss[$peer]=$(status_field VmRSS ${pids[$peer]}); rest_threads[$peer]=$(status_field Threads ${pids[$peer]}); idle_from[$peer]=$(cpu_ticks ${pids[$peer]}); }
done
sleep "$rest"
for peer in "${peers[@]}"; do
  # shellcheck disable=SC2086
  rest_cpu[$peer]=$(awk -v t=$(( $(cpu_ticks ${pids[$peer]}) - idle_from[$peer] )) -v hz="$hz" -v r="$rest" \
    'BEGIN { printf "%.2f", t / hz / r * 100 }')
done

# ---- load, interleaved
to_ms() {  # "123.45us" / "1.20ms" / "2.00s" -> milliseconds
  awk -v v="$1" 'BEGIN { n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n *= 1; else if (v ~ /s$/) n *= 1000
    printf "%.3f", n }'
}
declare -A rps p50 p99 errs fresh
declare -A load_rss load_threads
run_cell() {  # PEER CONNECTIONS GZIP ROUND
  local peer=$1 conns=$2 gzip=$3 round=$4
  local key=$peer.$conns.$gzip.$round out=$tmp/wrk.$peer.$conns.$gzip.$round
  local threads=$(( conns < 4 ? conns : 4 )) header=() sampler prober=""
  [ "$gzip" = 1 ] && header=(-H "Accept-Encoding: gzip")
  [ "$gzip" = 2 ] && header=(-H "Accept: $protobuf_accept")
  # shellcheck disable=SC2086
  ( sleep "$(awk -v d="$duration" 'BEGIN { print d / 2 }')"
    echo "$(status_field VmRSS ${pids[$peer]}) $(status_field Threads ${pids[$peer]})" >"$out.mid" ) &
  sampler=$!
  if [ "$peer" = ours ]; then  # five scrapes on new connections while the load runs; the slowest
    ( sleep "$(awk -v d="$duration" 'BEGIN { print d / 2 - 0.5 }')"; worst=0
      for _ in 1 2 3 4 5; do
        t=$(curl -s -o /dev/null "${header[@]}" -w '%{time_total}' "$(url ours)")
        worst=$(awk -v a="$worst" -v b="$t" 'BEGIN { print (b > a) ? b : a }')
        sleep 0.2
      done
      awk -v w="$worst" 'BEGIN { printf "%.2f\n", w * 1000 }' >"$out.fresh" ) &
    prober=$!
  fi
  wrk -t"$threads" -c"$conns" -d"${duration}s" --latency "${header[@]}" "$(url "$peer")" >"$out" 2>&1 ||
    fail "wrk failed against $peer: $(cat "$out")"
  wait "$sampler"
  [ -n "$prober" ] && { wait "$prober"; fresh[$key]=$(cat "$out.fresh"); }
  rps[$key]=$(awk '/^Requests\/sec:/ { print $2 }' "$out")
  p50[$key]=$(to_ms "$(awk '$1 == "50%" { print $2 }' "$out")")
  p99[$key]=$(to_ms "$(awk '$1 == "99%" { print $2 }' "$out")")
  errs[$key]=$(awk '/Non-2xx/ { n += $NF } /Socket errors/ { gsub(/[^0-9 ]/, " "); for (i = 1; i <= NF; i++) n += $i }
                    END { print n + 0 }' "$out")
  local mid_rss mid_threads
  read -r mid_rss mid_threads <"$out.mid"
  [ "$mid_rss" -gt "${load_rss[$peer]:-0}" ] && load_rss[$peer]=$mid_rss
  [ "$mid_threads" -gt "${load_threads[$peer]:-0}" ] && load_threads[$peer]=$mid_threads
  return 0
}
# The cells each peer runs: the floor only plain, ours also in the delimited protocol-buffer
# form (encoding 2).
encodings_of() { case $1 in floor) echo 0 ;; ours) echo 0 1 2 ;; *) echo 0 1 ;; esac; }
enc_name() { case $1 in 0) echo plain ;; 1) echo gzip ;; 2) echo protobuf ;; esac; }
cells=0
for peer in "${peers[@]}"; do for _ in $(encodings_of "$peer"); do cells=$(( cells + 3 )); done; done
echo "peers_bench: $rounds rounds of $cells runs of ${duration} s" >&2
for round in $(seq "$rounds"); do
  for conns in 1 16 100; do
    for gzip in 0 1 2; do
      for peer in "${peers[@]}"; do
        [[ " $(encodings_of "$peer") " == *" $gzip "* ]] || continue
        run_cell "$peer" "$conns" "$gzip" "$round"
      done
    done
  done
  echo "peers_bench: round $round done" >&2
done

median() {  # VALUES... -> the median
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
maxof() { printf '%s\n' "$@" | sort -g | tail -n 1; }
declare -A m_rps m_p50 m_p99 m_errs m_fresh w_fresh
for peer in "${peers[@]}"; do
  for conns in 1 16 100; do
    for gzip in $(encodings_of "$peer"); do
      k=$peer.$conns.$gzip
      r=() a=() b=() e=() f=()
      for round in $(seq "$rounds"); do
        r+=("${rps[$k.$round]}"); a+=("${p50[$k.$round]}"); b+=("${p99[$k.$round]}")
        e+=("${errs[$k.$round]}"); [ "$peer" = ours ] && f+=("${fresh[$k.$round]}")
      done
      m_rps[$k]=$(median "${r[@]}"); m_p50[$k]=$(median "${a[@]}"); m_p99[$k]=$(median "${b[@]}")
      m_errs[$k]=$(maxof "${e[@]}")
      if [ "$peer" = ours ]; then m_fresh[$k]=$(median "${f[@]}"); w_fresh[$k]=$(maxof "${f[@]}"); fi
    done
  done
done

sleep 2
declare -A after_rss after_threads hwm
for peer in "${peers[@]}"; do
  # shellcheck disable=SC2086
  { after_rss[$peer]=$(status_field VmRSS ${pids[$peer]}); after_threads[$peer]=$(status_field Threads ${pids[$peer]}); hwm[$peer]=$(status_field VmHWM ${pids[$peer]}); }
done

# ---- CPU over a fixed number of scrapes, on 16 connections (16 curl processes, each keeping its
# connection open where the peer allows it)
fixed_scrapes() {  # URL GZIP OUT: $requests scrapes; writes the number answered 200 to OUT
  local cfg=$tmp/curl.cfg header=() i curls=()
  [ "$2" = 1 ] && header=(-H "Accept-Encoding: gzip")
  : >"$cfg"
  for _ in $(seq $(( requests / 16 ))); do printf 'url = "%s"\noutput = "/dev/null"\n' "$1" >>"$cfg"; done
  for i in $(seq 16); do
    curl -s -w '%{http_code}\n' "${header[@]}" --config "$cfg" >"$3.$i" &
    curls+=($!)
  done
  wait "${curls[@]}"
  cat "$3".* | grep -c '^200$' >"$3"
}
declare -A cpu10k
for gzip in 0 1; do
  for peer in "${peers[@]}"; do
    [[ " $(encodings_of "$peer") " == *" $gzip "* ]] || { cpu10k[$peer.$gzip]="-"; continue; }
    out=$tmp/fixed.$peer.$gzip
    # shellcheck disable=SC2086
    before=$(cpu_ticks ${pids[$peer]})
    fixed_scrapes "$(url "$peer")" "$gzip" "$out"
    # shellcheck disable=SC2086
    ticks=$(( $(cpu_ticks ${pids[$peer]}) - before ))
    count=$(cat "$out")
    [ "$count" -gt 0 ] || fail "no scrape of $peer answered 200 in the CPU run"
    cpu10k[$peer.$gzip]=$(awk -v t="$ticks" -v hz="$hz" -v n="$count" 'BEGIN { printf "%.3f", t / hz / n * 10000 }')
  done
done

# ---- ours with 100 idle keep-alive connections, each after one scrape
idle_fds=()
for _ in $(seq 100); do
  exec {fd}<>"/dev/tcp/127.0.0.1/${port[ours]}"
  printf 'GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n' >&"$fd"
  idle_fds+=("$fd")
done
sleep 2
idle_rss=$(status_field VmRSS "$ours_pid")
idle_threads=$(status_field Threads "$ours_pid")
for fd in "${idle_fds[@]}"; do exec {fd}>&-; done

# ---- report
ratio() {  # A B [DIGITS]
  awk -v a="$1" -v b="$2" -v d="${3:-1}" 'BEGIN { if (b > 0) printf "%." d "f", a / b; else print "-" }'
}
mib() { awk -v k="$1" 'BEGIN { printf "%.2f", k / 1024 }'; }
verdict() {  # TEXT OK(0/1)
  if [ "$2" = 1 ]; then echo "- PASS: $1"; else echo "- FAIL: $1"; fi
}
ge() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 >= b + 0) }' && echo 1 || echo 0; }
le() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 <= b + 0) }' && echo 1 || echo 0; }
{
  echo
  echo "## Peers: $rounds interleaved rounds, wrk -d${duration}s per run, medians"
  echo
  echo "$(nproc) cores, load average $load_at_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end;" \
       "node_exporter $("$node_exporter" --version 2>&1 | awk 'NR == 1 { print $3 }') with Debian's default GOMAXPROCS=1."
  echo
  echo "Throughput in requests per second (p50 / p99 latency in ms):"
  echo
  echo "| connections | encoding | ours | floor | python | go (node_exporter) | nginx | ours / floor | ours / python | ours / go | ours / nginx |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
  for conns in 1 16 100; do
    for gzip in 0 1 2; do
      row="| $conns | $(enc_name "$gzip") |"
      for peer in "${peers[@]}"; do
        k=$peer.$conns.$gzip
        if [ -z "${m_rps[$k]:-}" ]; then row="$row - |"; continue; fi
        cell="${m_rps[$k]} (${m_p50[$k]} / ${m_p99[$k]})"
        [ "${m_errs[$k]}" -gt 0 ] && cell="$cell, ${m_errs[$k]} errors"
        row="$row $cell |"
      done
      o=${m_rps[ours.$conns.$gzip]}
      for peer in floor python go nginx; do row="$row $(ratio "$o" "${m_rps[$peer.$conns.$gzip]:-0}" 2) |"; done
      echo "$row"
    done
  done
  echo
  echo "| | ours | floor | python | go (node_exporter) | nginx (master + worker) |"
  echo "|---|---|---|---|---|---|"
  line() { local label=$1; shift; local row="| $label |"; for v in "$@"; do row="$row $v |"; done; echo "$row"; }
  line "body bytes, plain / gzip" "${plain_bytes[ours]} / ${gzip_bytes[ours]}" "${plain_bytes[floor]} / -" "${plain_bytes[python]} / ${gzip_bytes[python]}" "${plain_bytes[go]} / ${gzip_bytes[go]}" "${plain_bytes[nginx]} / ${gzip_bytes[nginx]}"
  line "RSS MiB at rest" "$(mib "${rest_rss[ours]}")" "$(mib "${rest_rss[floor]}")" "$(mib "${rest_rss[python]}")" "$(mib "${rest_rss[go]}")" "$(mib "${rest_rss[nginx]}")"
  line "RSS MiB under load (most seen)" "$(mib "${load_rss[ours]}")" "$(mib "${load_rss[floor]}")" "$(mib "${load_rss[python]}")" "$(mib "${load_rss[go]}")" "$(mib "${load_rss[nginx]}")"
  line "RSS MiB after load (peak)" "$(mib "${after_rss[ours]}") ($(mib "${hwm[ours]}"))" "$(mib "${after_rss[floor]}") ($(mib "${hwm[floor]}"))" "$(mib "${after_rss[python]}") ($(mib "${hwm[python]}"))" "$(mib "${after_rss[go]}") ($(mib "${hwm[go]}"))" "$(mib "${after_rss[nginx]}") ($(mib "${hwm[nginx]}"))"
  line "threads at rest / under load / after" "${rest_threads[ours]} / ${load_threads[ours]} / ${after_threads[ours]}" "${rest_threads[floor]} / ${load_threads[floor]} / ${after_threads[floor]}" "${rest_threads[python]} / ${load_threads[python]} / ${after_threads[python]}" "${rest_threads[go]} / ${load_threads[go]} / ${after_threads[go]}" "${rest_threads[nginx]} / ${load_threads[nginx]} / ${after_threads[nginx]}"
  line "CPU % of a core at rest" "${rest_cpu[ours]}" "${rest_cpu[floor]}" "${rest_cpu[python]}" "${rest_cpu[go]}" "${rest_cpu[nginx]}"
  line "CPU s per 10,000 scrapes, plain" "${cpu10k[ours.0]}" "${cpu10k[floor.0]}" "${cpu10k[python.0]}" "${cpu10k[go.0]}" "${cpu10k[nginx.0]}"
  line "CPU s per 10,000 scrapes, gzip" "${cpu10k[ours.1]}" "${cpu10k[floor.1]}" "${cpu10k[python.1]}" "${cpu10k[go.1]}" "${cpu10k[nginx.1]}"
  echo
  echo "Ours against the floor, plain: $(ratio "${m_rps[ours.1.0]}" "${m_rps[floor.1.0]}" 2) x its rate at 1 connection," \
       "$(ratio "${m_rps[ours.16.0]}" "${m_rps[floor.16.0]}" 2) x at 16, $(ratio "${m_rps[ours.100.0]}" "${m_rps[floor.100.0]}" 2) x at 100;" \
       "$(ratio "${cpu10k[ours.0]}" "${cpu10k[floor.0]}" 2) x its CPU per scrape on 16 connections."
  echo "Ours with 100 idle keep-alive connections: $(mib "$idle_rss") MiB, $idle_threads threads."
  echo "Ours, one scrape on a new connection during the load (median of the rounds' slowest of five; slowest of all):"
  for conns in 1 16 100; do
    echo "  $conns connections: plain ${m_fresh[ours.$conns.0]} ms (${w_fresh[ours.$conns.0]}), gzip ${m_fresh[ours.$conns.1]} ms (${w_fresh[ours.$conns.1]})"
  done
  echo
  echo "Targets:"
  o16=${m_rps[ours.16.0]} g16=${m_rps[ours.16.1]}
  for gzip in 0 1; do
    enc=$([ "$gzip" = 1 ] && echo gzip || echo plain)
    ours=${m_rps[ours.16.$gzip]}
    verdict "ours >= 100 x python at 16 connections, $enc: $(ratio "$ours" "${m_rps[python.16.$gzip]}") x" \
      "$(ge "$(ratio "$ours" "${m_rps[python.16.$gzip]}")" 100)"
    verdict "ours >= 30 x go at 16 connections, $enc: $(ratio "$ours" "${m_rps[go.16.$gzip]}") x" \
      "$(ge "$(ratio "$ours" "${m_rps[go.16.$gzip]}")" 30)"
  done
  verdict "ours RSS after load <= 1/4 of go's: $(mib "${after_rss[ours]}") vs $(mib "${after_rss[go]}") MiB" \
    "$(le "$(( after_rss[ours] * 4 ))" "${after_rss[go]}")"
  for gzip in 0 1; do
    enc=$([ "$gzip" = 1 ] && echo gzip || echo plain)
    verdict "ours CPU per scrape <= 1/4 of go's, $enc: ${cpu10k[ours.$gzip]} vs ${cpu10k[go.$gzip]} s per 10,000" \
      "$(le "$(awk -v a="${cpu10k[ours.$gzip]}" 'BEGIN { print a * 4 }')" "${cpu10k[go.$gzip]}")"
  done
  verdict "plain >= 1.0 x nginx at 1 connection: $(ratio "${m_rps[ours.1.0]}" "${m_rps[nginx.1.0]}") x" \
    "$(ge "$(ratio "${m_rps[ours.1.0]}" "${m_rps[nginx.1.0]}")" 1.0)"
  verdict "plain >= 1.5 x nginx at 16 connections: $(ratio "$o16" "${m_rps[nginx.16.0]}") x" \
    "$(ge "$(ratio "$o16" "${m_rps[nginx.16.0]}")" 1.5)"
  verdict "plain p99 <= 0.5 ms at 16 connections: ${m_p99[ours.16.0]} ms" "$(le "${m_p99[ours.16.0]}" 0.5)"
  verdict "gzip >= 4 x nginx at 16 connections: $(ratio "$g16" "${m_rps[nginx.16.1]}") x" \
    "$(ge "$(ratio "$g16" "${m_rps[nginx.16.1]}")" 4)"
  verdict "gzip p99 <= 2 ms at 16 connections: ${m_p99[ours.16.1]} ms" "$(le "${m_p99[ours.16.1]}" 2)"
  verdict "RSS <= 4 MiB at rest: $(mib "${rest_rss[ours]}") MiB" "$(le "${rest_rss[ours]}" 4096)"
  for conns in 1 16; do
    want=$([ "$conns" = 1 ] && echo 0.9 || echo 0.75)
    got=$(ratio "${m_rps[ours.$conns.0]}" "${m_rps[floor.$conns.0]}" 2)
    verdict "plain >= $want x the floor at $conns connection(s): $got x" "$(ge "$got" "$want")"
  done
  verdict "CPU <= 0.35 s per 10,000 plain scrapes on 16 connections: ${cpu10k[ours.0]} s" \
    "$(le "${cpu10k[ours.0]}" 0.35)"
  verdict "CPU at rest <= 0.2 % of a core: ${rest_cpu[ours]} %" "$(le "${rest_cpu[ours]}" 0.2)"
  verdict "RSS <= 6 MiB after load: $(mib "${after_rss[ours]}") MiB" "$(le "${after_rss[ours]}" 6144)"
  verdict "RSS <= 8 MiB with 100 idle keep-alive connections: $(mib "$idle_rss") MiB" "$(le "$idle_rss" 8192)"
  worst_fresh=$(maxof "${m_fresh[ours.16.0]}" "${m_fresh[ours.16.1]}" "${m_fresh[ours.100.0]}" "${m_fresh[ours.100.1]}")
  verdict "a new connection answered within 10 ms under load: ${worst_fresh} ms at worst (medians at 16 and 100 connections)" \
    "$(le "$worst_fresh" 10)"
} | tee "$tmp/report.md"
echo "raw output in $tmp" >&2
