#!/usr/bin/env bash
# The example agent and central configurations carry the meters' series: the exporter reads
# two simulated meters, a Prometheus agent scrapes it with agent.yml and remote-writes to a
# Prometheus with central.yml and its receiver on; the central's query API then shows every
# meter series with its labels, the site the operator chose and the exporter's instance. All of it runs
# on loopback in private mount and network namespaces, and stops within a bounded time.
set -uo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

site=test-site-7 instance=localhost:9555
central=127.0.0.1:9090 agent=127.0.0.1:9091
deadline_s=120

# The 32 series of two meters, as promtool lists the central's series (labels sorted).
expected_series() {
	local dev p
	for dev in device0 device1; do
		for p in A_B A_N B_C B_N C_A C_N; do
			echo "{__name__=\"siemens_pac3100_voltage\", device=\"$dev\", instance=\"$instance\", job=\"powermeter\", phases=\"$p\", site=\"$site\"}"
		done
		for family in current apparent_power active_power; do
			for p in A B C; do
				echo "{__name__=\"siemens_pac3100_$family\", device=\"$dev\", instance=\"$instance\", job=\"powermeter\", phase=\"$p\", site=\"$site\"}"
			done
		done
		echo "{__name__=\"siemens_pac3100_frequency\", device=\"$dev\", instance=\"$instance\", job=\"powermeter\", site=\"$site\"}"
	done | sort
}

# Inside the namespaces: exporter, central and agent, stopped by PID on every way out.
inside() {
	local work=$1
	# Not local: the trap runs at the script's exit, after this function has returned.
	pids=()
	# Last started, first stopped: an agent stopped after the central would spend its minute
	# of flushing on a receiver that is gone.
	trap 'for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; wait "${pids[i]}"; done' EXIT
	"${target_emulator[@]}" "$PME_BINARY" >"$work/exporter.log" 2>&1 &
	pids+=($!)
	prometheus --config.file="$work/central.yml" --web.enable-remote-write-receiver \
		--storage.tsdb.path="$work/central-data" --web.listen-address="$central" \
		>"$work/central.log" 2>&1 &
	pids+=($!)
	prometheus --enable-feature=agent --config.file="$work/agent.yml" \
		--storage.agent.path="$work/agent-data" --web.listen-address="$agent" \
		>"$work/agent.log" 2>&1 &
	pids+=($!)

	local got="" want
	want=$(expected_series)
	while [ "$SECONDS" -lt "$deadline_s" ]; do
		got=$(promtool query series --match='{__name__=~"siemens_pac3100_.+"}' "http://$central" 2>/dev/null | sort)
		[ "$got" = "$want" ] && break
		sleep 1
	done
	if [ "$got" != "$want" ]; then
		fail "after ${deadline_s} s the central holds other meter series than expected:"
		diff <(echo "$want") <(echo "$got") | head -n 40 >&2
		for log in exporter agent central; do
			echo "--- $log.log" >&2
			tail -n 15 "$work/$log.log" >&2
		done
		finish
	fi
	echo "central holds the 32 meter series after $SECONDS s"

	# Values come through, not only names: the simulated meters run at about 50 Hz.
	local hz
	hz=$(promtool query instant "http://$central" \
		"count(siemens_pac3100_frequency{site=\"$site\"} > 45 < 55)" 2>&1)
	grep -q '=> 2 @' <<<"$hz" || fail "frequencies of both meters near 50 Hz: $hz"
	local up
	up=$(promtool query instant "http://$central" "up{job=\"powermeter\", site=\"$site\", instance=\"$instance\"}" 2>&1)
	grep -q '=> 1 @' <<<"$up" || fail "up of the exporter's target: $up"
	finish
}

if [ "${1:-}" = --inside ]; then
	trap "exit 143" TERM
	inside "$2"
	exit
fi

[ "$(id -u)" -eq 0 ] || skip "needs root for the private mount and network namespaces"
for tool in prometheus promtool unshare ip; do
	command -v "$tool" >/dev/null 2>&1 || skip "$tool not installed (bash scripts/install-deps.sh test)"
done

meters_work

# The shipped examples, with only the central's address and the site's name changed.
examples=$PME_SOURCE_DIR/packaging/prometheus
sed -e "s#http://central.example.net:9090/#http://$central/#" \
	-e "s#^\( *site:\) main-building\$#\1 $site#" "$examples/agent.yml" >"$work/agent.yml"
for want in "url: http://$central/api/v1/write" "site: $site"; do
	grep -qF "$want" "$work/agent.yml" || { fail "agent.yml: cannot set '$want' (has the example changed?)"; finish; }
done
cp "$examples/central.yml" "$examples/alerts.yml" "$work/"

start_meters "$work"

timeout --kill-after=10 $((deadline_s + 30)) \
	bash "$PME_SOURCE_DIR/scripts/private_dev.sh" --net "$work/dev" bash "$0" --inside "$work"
