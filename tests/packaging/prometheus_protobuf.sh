#!/usr/bin/env bash
# Prometheus ingests the delimited protocol-buffer form: with native histograms enabled it asks
# for that form first, and then must store every meter series and exactly as many samples per
# scrape as the text form holds, with the same values. The exporter reads two simulated meters;
# all of it runs on loopback in private mount and network namespaces, within a bounded time.
set -uo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

server=127.0.0.1:9090
url=http://127.0.0.1:9555/metrics
deadline_s=90

# Inside the namespaces: exporter and Prometheus, stopped by PID on every way out.
inside() {
	local work=$1
	# Not local: the trap runs at the script's exit, after this function has returned.
	pids=()
	trap 'for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; wait "${pids[i]}"; done' EXIT
	"${target_emulator[@]}" "$PME_BINARY" >"$work/exporter.log" 2>&1 &
	pids+=($!)
	cat >"$work/prometheus.yml" <<-EOF
		global:
		  scrape_interval: 1s
		scrape_configs:
		  - job_name: powermeter
		    static_configs:
		      - targets: ["127.0.0.1:9555"]
	EOF
	prometheus --enable-feature=native-histograms --config.file="$work/prometheus.yml" \
		--storage.tsdb.path="$work/data" --web.listen-address="$server" >"$work/prometheus.log" 2>&1 &
	pids+=($!)

	# The form Prometheus gets: its own Accept header, as its binary carries it.
	local accept type
	accept=$(strings "$(command -v prometheus)" |
		grep -o -m 1 'application/vnd\.google\.protobuf;proto=io\.prometheus\.client\.MetricFamily;encoding=delimited,[^`"<]*')
	[ -n "$accept" ] || { fail "no protobuf Accept header in the prometheus binary"; finish; }
	for _ in $(seq 100); do
		curl -sf -o /dev/null "$url" && break
		sleep 0.1
	done
	type=$(curl -s -o /dev/null -w '%{content_type}' -H "Accept: $accept" "$url")
	[ "$type" = "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited" ] ||
		fail "Prometheus's Accept header gets '$type'"

	local got="" samples
	while [ "$SECONDS" -lt "$deadline_s" ]; do
		got=$(promtool query instant "http://$server" 'count({job="powermeter", __name__=~"siemens_pac3100_.+"})' 2>/dev/null)
		grep -q '=> 32 @' <<<"$got" && break
		sleep 1
	done
	grep -q '=> 32 @' <<<"$got" || {
		fail "after ${deadline_s} s Prometheus holds no 32 meter series: $got"
		tail -n 15 "$work/prometheus.log" "$work/exporter.log" >&2
		finish
	}
	echo "Prometheus holds the 32 meter series after $SECONDS s"

	# Every sample of the text form, and the values as written.
	samples=$(curl -s "$url" | grep -vc '^#')
	got=$(promtool query instant "http://$server" 'scrape_samples_scraped{job="powermeter"}' 2>&1)
	grep -q "=> $samples @" <<<"$got" || fail "samples per scrape: $got, the text form has $samples"
	local fds
	fds=$(curl -s "$url" | awk '$1 == "process_max_fds" {print $2}')
	got=$(promtool query instant "http://$server" 'process_max_fds{job="powermeter"}' 2>&1)
	grep -q "=> $fds @" <<<"$got" || fail "process_max_fds: $got, the text form has $fds"
	got=$(promtool query instant "http://$server" 'count(siemens_pac3100_frequency > 45 < 55)' 2>&1)
	grep -q '=> 2 @' <<<"$got" || fail "frequencies of both meters near 50 Hz: $got"
	finish
}

if [ "${1:-}" = --inside ]; then
	trap "exit 143" TERM
	inside "$2"
	exit
fi

[ "$(id -u)" -eq 0 ] || skip "needs root for the private mount and network namespaces"
for tool in prometheus promtool unshare ip curl strings; do
	command -v "$tool" >/dev/null 2>&1 || skip "$tool not installed (bash scripts/install-deps.sh test)"
done

meters_work

start_meters "$work"

timeout --kill-after=10 $((deadline_s + 30)) \
	bash "$PME_SOURCE_DIR/scripts/private_dev.sh" --net "$work/dev" bash "$0" --inside "$work"
