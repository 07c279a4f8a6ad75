#!/usr/bin/env bash
# Load benchmark of the HTTP server on loopback, against nginx serving a static copy of the same
# body as the reference, measured interleaved in one run. Prints a markdown table.
#
#   bench/serve_bench.sh [options]
#     --build DIR         build tree holding bench/httpserver/httpserver_bench_server
#                         (default: build/release, else build/h4)
#     --server-cmd CMD    command that starts the server under test (default: the bench server
#                         on 127.0.0.1:19555); it must keep running in the foreground
#     --url URL           its scrape address (default http://127.0.0.1:19555/metrics)
#     --server-name NAME  the command name of the serving process when CMD is a wrapper that
#                         starts it as a child (default: the started process itself)
#     --body-file FILE    the body nginx serves (default: the bench server's own body)
#     --callgrind-cmd CMD command that starts the server under callgrind, serving --callgrind-url;
#                         "none" skips the instruction count (default: the bench server)
#     --callgrind-url URL (default http://127.0.0.1:19557/metrics)
#     --duration SECONDS  length of each wrk run (default 10)
#     --nginx-port PORT   (default 19556)
#     --threads N         serving threads of the bench server (default 0: the server's choice)
#     --idle "N..."       idle keep-alive connections to hold after the load, each count in turn
#                         (default "1000 10000"; a count the hard descriptor limit does not
#                         allow is skipped)
# Every process it starts it also stops, by PID.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=""
server_cmd=""
url="http://127.0.0.1:19555/metrics"
server_name=""
body_file=""
callgrind_cmd=""
callgrind_url="http://127.0.0.1:19557/metrics"
duration=10
nginx_port=19556
threads=0
idle_counts="1000 10000"

while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --server-cmd) server_cmd=$2; shift 2 ;;
    --url) url=$2; shift 2 ;;
    --server-name) server_name=$2; shift 2 ;;
    --body-file) body_file=$2; shift 2 ;;
    --callgrind-cmd) callgrind_cmd=$2; shift 2 ;;
    --callgrind-url) callgrind_url=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --nginx-port) nginx_port=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --idle) idle_counts=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "serve_bench: $tool is not installed" >&2; exit 1; }
done
if [[ -z $build ]]; then
  for candidate in "$root/build/release" "$root/build/h4"; do
    [[ -x $candidate/bench/httpserver/httpserver_bench_server ]] && { build=$candidate; break; }
  done
fi
bench_server=${build:+$build/bench/httpserver/httpserver_bench_server}

hostport() {  # URL -> host:port
  local rest=${1#*://}
  echo "${rest%%/*}"
}
our_hostport=$(hostport "$url")
[[ -n $server_cmd ]] || server_cmd="$bench_server $our_hostport 4 $threads"
[[ -n $callgrind_cmd ]] ||
  callgrind_cmd="valgrind --tool=callgrind --callgrind-out-file=@TMP@/callgrind.out $bench_server $(hostport "$callgrind_url") 4 $threads"
# Idle connections take a descriptor each, on both ends; the servers started here inherit this.
ulimit -n "$(ulimit -Hn)"

tmp=$(mktemp -d /tmp/serve_bench.XXXXXX)
chmod 755 "$tmp"  # nginx's worker runs as another user and must read the body
# shellcheck source=lib.sh
. "$here/lib.sh"
keep_tmp=1  # raw output

wait_for() {  # URL: until it answers, at most 30 s
  for _ in $(seq 300); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "serve_bench: nothing answers at $1" >&2
  exit 1
}

# The descendant of PID whose command name is NAME, or PID itself when NAME is empty.
serving_pid() {
  local pid=$1 name=$2
  [[ -z $name ]] && { echo "$pid"; return; }
  local queue=("$pid")
  while [[ ${#queue[@]} -gt 0 ]]; do
    local p=${queue[0]}
    queue=("${queue[@]:1}")
    [[ $(cat "/proc/$p/comm" 2>/dev/null) == "$name" ]] && { echo "$p"; return; }
    local children=()
    read -r -a children < <(cat /proc/"$p"/task/*/children 2>/dev/null | tr '\n' ' ') || true
    queue+=("${children[@]}")
  done
  echo "serve_bench: no process named $name under $pid" >&2
  exit 1
}

status_field() {  # PID FIELD -> value from /proc/PID/status
  awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"
}
cpu_ticks() {  # PID -> utime + stime in clock ticks
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}
ticks_per_second=$(getconf CLK_TCK)

# ---- start both servers ----
bash -c "exec $server_cmd" >"$tmp/server.out" 2>&1 &
started+=($!)
wait_for "$url"
server_pid=$(serving_pid "$!" "$server_name")

if [[ -z $body_file ]]; then
  body_file=$tmp/metrics.txt
  "$bench_server" --body >"$body_file"
fi
[[ $body_file -ef $tmp/metrics.txt ]] || cp "$body_file" "$tmp/metrics.txt"
chmod 644 "$tmp/metrics.txt"
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  keepalive_requests 1000000000;
  keepalive_timeout 3600s;
  default_type text/plain;
  gzip on;
  gzip_comp_level 6;
  gzip_types text/plain;
  gzip_min_length 0;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /metrics { alias $tmp/metrics.txt; }
  }
}
EOF
nginx -c "$tmp/nginx.conf" -p "$tmp/nginx" -e "$tmp/nginx-error.log" &
started+=($!)
nginx_url="http://127.0.0.1:$nginx_port/metrics"
wait_for "$nginx_url"

# Both must serve a body, nginx exactly the static copy, or the comparison means nothing.
check_body() {  # URL EXACT
  local status size want
  want=$(stat -c %s "$tmp/metrics.txt")
  read -r status size < <(curl -s -o /dev/null -w '%{http_code} %{size_download}\n' "$1")
  if [[ $status != 200 || $size == 0 || ($2 == 1 && $size != "$want") ]]; then
    echo "serve_bench: $1 answers $status with $size bytes (the static copy has $want)" >&2
    exit 1
  fi
}
check_body "$url" 0
check_body "$nginx_url" 1

# ---- at rest ----
sleep 2
rest_rss=$(status_field "$server_pid" VmRSS)
rest_threads=$(status_field "$server_pid" Threads)
idle_from=$(cpu_ticks "$server_pid")
sleep 10
idle_ticks=$(( $(cpu_ticks "$server_pid") - idle_from ))
idle_cpu=$(awk -v t="$idle_ticks" -v hz="$ticks_per_second" 'BEGIN { printf "%.3f", t / hz / 10 * 100 }')

# ---- load, interleaved ----
to_ms() {  # "123.45us" / "1.20ms" / "2.00s" -> milliseconds
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n *= 1; else if (v ~ /s$/) n *= 1000
    printf "%.3f", n }'
}
declare -A rps p50 p99 requests fresh cpu load_thr
run_wrk() {  # KEY URL CONNECTIONS GZIP(0/1) PID-OR-EMPTY
  local key=$1 target=$2 conns=$3 gzip=$4 pid=$5
  local threads=$(( conns < 4 ? conns : 4 ))
  local header=()
  [[ $gzip == 1 ]] && header=(-H "Accept-Encoding: gzip")
  local before=0 prober=""
  [[ -n $pid ]] && before=$(cpu_ticks "$pid")
  if [[ -n $pid ]]; then
    # One scrape on a new connection while the load runs; the slowest of five.
    ( sleep $(( duration / 2 )); worst=0
      status_field "$pid" Threads >"$tmp/threads.$key"
      for _ in 1 2 3 4 5; do
        t=$(curl -s -o /dev/null "${header[@]}" -w '%{time_total}' "$target")
        worst=$(awk -v a="$worst" -v b="$t" 'BEGIN { print (b > a) ? b : a }')
        sleep 0.2
      done
      echo "$worst" >"$tmp/fresh.$key" ) &
    prober=$!
  fi
  wrk -t"$threads" -c"$conns" -d"${duration}s" --latency "${header[@]}" "$target" >"$tmp/wrk.$key"
  if grep -q "Non-2xx" "$tmp/wrk.$key"; then
    echo "serve_bench: $target gave error answers under load ($key)" >&2
    exit 1
  fi
  if [[ -n $pid ]]; then wait "$prober"; fi
  rps[$key]=$(awk '/^Requests\/sec:/ { print $2 }' "$tmp/wrk.$key")
  p50[$key]=$(to_ms "$(awk '$1 == "50%" { print $2 }' "$tmp/wrk.$key")")
  p99[$key]=$(to_ms "$(awk '$1 == "99%" { print $2 }' "$tmp/wrk.$key")")
  requests[$key]=$(awk '/requests in/ { print $1 }' "$tmp/wrk.$key")
  if [[ -n $pid ]]; then
    cpu[$key]=$(awk -v t=$(( $(cpu_ticks "$pid") - before )) -v hz="$ticks_per_second" \
      -v n="${requests[$key]}" 'BEGIN { printf "%.3f", t / hz / n * 10000 }')
    fresh[$key]=$(awk '{ printf "%.2f", $1 * 1000 }' "$tmp/fresh.$key")
    load_thr[$key]=$(cat "$tmp/threads.$key")
  fi
}
# Plain first, so that what the plain load leaves is told apart from the compressors gzip leaves.
for gzip in 0 1; do
  for conns in 1 16 100; do
    run_wrk "ours.$conns.$gzip" "$url" "$conns" "$gzip" "$server_pid"
    run_wrk "nginx.$conns.$gzip" "$nginx_url" "$conns" "$gzip" ""
  done
  if [[ $gzip == 0 ]]; then plain_rss=$(status_field "$server_pid" VmRSS); fi
done
load_rss=$(status_field "$server_pid" VmRSS)
load_hwm=$(status_field "$server_pid" VmHWM)
load_threads=$(status_field "$server_pid" Threads)

# ---- idle persistent connections, each after one scrape, and a fresh scrape meanwhile ----
host=${our_hostport%:*}
port=${our_hostport##*:}
declare -A idle_rss idle_threads idle_fresh
measured_idle=()
for count in $idle_counts; do
  if (( $(ulimit -n) < count + 200 )); then
    echo "serve_bench: skipping $count idle connections: descriptor limit $(ulimit -n)" >&2
    continue
  fi
  coproc HOLD { /usr/bin/python3 "$here/httpserver/hold_idle.py" "$host" "$port" "$count"; }
  started+=("$HOLD_PID")
  hold_pid=$HOLD_PID
  read -r ready _ <&"${HOLD[0]}" || true
  if [[ $ready != ready ]]; then
    echo "serve_bench: holding $count idle connections failed" >&2
    exit 1
  fi
  sleep 2
  idle_rss[$count]=$(status_field "$server_pid" VmRSS)
  idle_threads[$count]=$(status_field "$server_pid" Threads)
  idle_fresh[$count]=$(curl -s -o /dev/null -w '%{time_total}' "$url" | awk '{ printf "%.2f", $1 * 1000 }')
  # Closing its input tells the holder to let its connections go.
  hold_in=${HOLD[1]}
  exec {hold_in}>&-
  wait "$hold_pid" 2>/dev/null || true
  measured_idle+=("$count")
  sleep 1
done
after_idle_rss=$(status_field "$server_pid" VmRSS)

# ---- instructions per scrape, by callgrind: cost of 1000 scrapes minus that of 200 ----
scrape_many() {  # COUNT GZIP URL: that many scrapes on one connection
  local cfg=$tmp/curl.cfg
  : >"$cfg"
  for _ in $(seq "$1"); do printf 'url = "%s"\noutput = "/dev/null"\n' "$3" >>"$cfg"; done
  if [[ $2 == 1 ]]; then
    curl -s -H "Accept-Encoding: gzip" --config "$cfg"
  else
    curl -s --config "$cfg"
  fi
}
instructions() {  # GZIP COUNT -> total Ir of a server run that served COUNT scrapes
  local out=$tmp/callgrind.out
  rm -f "$out"
  bash -c "exec ${callgrind_cmd//@TMP@/$tmp}" >"$tmp/callgrind.log" 2>&1 &
  local pid=$!
  wait_for "$callgrind_url"
  scrape_many "$2" "$1" "$callgrind_url"
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  awk '/^(summary|totals):/ { print $2; exit }' "$out"
}
declare -A ipr
if [[ $callgrind_cmd != none ]] && command -v valgrind >/dev/null; then
  for gzip in 0 1; do
    small=$(instructions "$gzip" 200)
    large=$(instructions "$gzip" 1000)
    ipr[$gzip]=$(( (large - small) / 800 ))
  done
fi

# ---- report ----
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
kib_to_mib() { awk -v k="$1" 'BEGIN { printf "%.2f", k / 1024 }'; }
{
  echo "Serving threads asked for: $threads (0: the server's choice)"
  echo
  echo "| connections | encoding | ours req/s | nginx req/s | ratio | ours p50 ms | ours p99 ms | nginx p50 ms | nginx p99 ms | new connection ms | CPU s / 10k | threads |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
  for conns in 1 16 100; do
    for gzip in 0 1; do
      o="ours.$conns.$gzip"
      n="nginx.$conns.$gzip"
      enc=$([[ $gzip == 1 ]] && echo gzip || echo plain)
      echo "| $conns | $enc | ${rps[$o]} | ${rps[$n]} | $(ratio "${rps[$o]}" "${rps[$n]}") | ${p50[$o]} | ${p99[$o]} | ${p50[$n]} | ${p99[$n]} | ${fresh[$o]} | ${cpu[$o]} | ${load_thr[$o]} |"
    done
  done
  echo
  echo "| state | RSS MiB | threads | fresh scrape ms |"
  echo "|---|---|---|---|"
  echo "| at rest | $(kib_to_mib "$rest_rss") | $rest_threads | - |"
  echo "| after the plain load | $(kib_to_mib "$plain_rss") | - | - |"
  echo "| after the plain and gzip load (peak $(kib_to_mib "$load_hwm")) | $(kib_to_mib "$load_rss") | $load_threads | - |"
  for count in "${measured_idle[@]}"; do
    echo "| $count idle keep-alive connections | $(kib_to_mib "${idle_rss[$count]}") | ${idle_threads[$count]} | ${idle_fresh[$count]} |"
  done
  echo "| after the idle connections closed | $(kib_to_mib "$after_idle_rss") | - | - |"
  echo
  echo "CPU at rest: ${idle_cpu} % of one core (over 10 s)"
  if [[ -n ${ipr[0]:-} ]]; then
    echo "Instructions per scrape (callgrind): plain ${ipr[0]}, gzip ${ipr[1]}"
  fi
} | tee "$tmp/report.md"
echo "raw output in $tmp" >&2
