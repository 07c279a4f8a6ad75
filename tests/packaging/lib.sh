# Shared by the packaging checks; sourced, not run.
# shellcheck shell=bash

# The files a staged install and the package must both hold, relative to /.
expected_files() {
	printf '%s\n' \
		usr/bin/powermeter_exporter \
		"${PME_UNITDIR#/}/powermeter_exporter.service" \
		usr/lib/sysusers.d/powermeter_exporter.conf \
		"${PME_MANDIR#/}/man1/powermeter_exporter.1.gz" \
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

# unit_value FILE KEY: the values of KEY= in a unit file, one a line.
unit_value() {
	sed -n "s/^$2=//p" "$1"
}
