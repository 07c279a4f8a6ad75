# Shared by the packaging checks; sourced, not run.
# shellcheck shell=bash

# The files a staged install and the package must both hold, relative to /.
expected_files() {
	printf '%s\n' \
		usr/bin/powermeter_exporter \
		usr/bin/powermeter_exporter-check \
		"${PME_UNITDIR#/}/powermeter_exporter.service" \
		usr/lib/sysusers.d/powermeter_exporter.conf \
		"${PME_MANDIR#/}/man1/powermeter_exporter.1.gz" \
		"${PME_MANDIR#/}/man1/powermeter_exporter-check.1.gz" \
		"${PME_DOCDIR#/}/README.md" \
		"${PME_DOCDIR#/}/copyright" \
		"${PME_DOCDIR#/}/changelog.gz" \
		"${PME_DOCDIR#/}/examples/prometheus/prometheus.yml" \
		"${PME_DOCDIR#/}/examples/prometheus/alerts.yml" \
		"${PME_DOCDIR#/}/examples/prometheus/alerts_test.yml" \
		"${PME_DOCDIR#/}/examples/prometheus/agent.yml" \
		"${PME_DOCDIR#/}/examples/prometheus/central.yml" \
		"${PME_DOCDIR#/}/examples/grafana/powermeter.json"
}

# The emulator and its arguments that run the build's binaries where it targets another
# architecture; empty for a native build.
# shellcheck disable=SC2034 # used by the scripts that source this
read -ra target_emulator <<<"${PME_EMULATOR:-}"

failures=0
fail() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}

skip() {
	echo "SKIP: $*"
	exit 77
}

finish() {
	if [ "$failures" -ne 0 ]; then
		echo "$failures check(s) failed" >&2
		exit 1
	fi
	echo "all checks passed"
}

# meters_work: a scratch directory in work, and the array sims, stopped and removed at exit.
meters_work() {
	work=$(mktemp -d)
	sims=()
	trap end_meters_work EXIT
}
end_meters_work() {
	for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null; done
	wait
	rm -rf "$work"
}

# start_meters WORK: two simulated meters, their links at WORK/dev/ttyUSB0 and 1, their logs in
# WORK; their PIDs join the array sims, which the exit trap of meters_work stops. Fails the
# check (and finishes) when one does not come up.
start_meters() {
	mkdir "$1/dev"
	local i
	for i in 0 1; do
		"${target_emulator[@]}" "$PME_METER_SIM" --live --link "$1/dev/ttyUSB$i" </dev/null >"$1/meter$i.log" 2>&1 &
		sims+=($!)
	done
	for i in 0 1; do
		for _ in $(seq 100); do [ -L "$1/dev/ttyUSB$i" ] && break; sleep 0.05; done
		[ -L "$1/dev/ttyUSB$i" ] || { fail "simulated meter $i did not start: $(cat "$1/meter$i.log")"; finish; }
	done
}

# unit_value FILE KEY: the values of KEY= in a unit file, one a line.
unit_value() {
	sed -n "s/^$2=//p" "$1"
}
