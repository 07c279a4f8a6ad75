#!/usr/bin/env bash
# The man pages render without warnings and name the project's version.
set -uo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

# check_page PAGE SECTION...: the page names the version, has the sections and renders cleanly.
check_page() {
	local page=$PME_SOURCE_DIR/packaging/$1 section out
	shift
	head -n 1 "$page" | grep -q "\"powermeter_exporter $PME_VERSION\"" ||
		fail "$page: the .TH line does not name version $PME_VERSION: $(head -n 1 "$page")"
	for section in "$@"; do
		grep -qx "\.SH \"\?$section\"\?" "$page" || fail "$page: no section $section"
	done
	if command -v groff >/dev/null 2>&1; then
		out=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || fail "$page: groff failed: $out"
		[ -z "$out" ] || fail "$page: groff warns: $out"
	elif command -v man >/dev/null 2>&1; then
		out=$(man --warnings -l "$page" 2>&1 >/dev/null) || fail "$page: man failed: $out"
		[ -z "$out" ] || fail "$page: man warns: $out"
	else
		rendered=no
	fi
}

rendered=yes
check_page powermeter_exporter.1 NAME SYNOPSIS DESCRIPTION FILES ENVIRONMENT "EXIT STATUS" SIGNALS "SEE ALSO"
check_page powermeter_exporter-check.1 NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES "SEE ALSO"
if [ "$rendered" = no ]; then
	[ "$failures" -eq 0 ] || finish
	skip "neither groff nor man installed: the pages were not rendered"
fi
finish
