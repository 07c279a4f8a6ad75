#!/usr/bin/env bash
# The man page renders without warnings and names the project's version.
set -uo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
page="$PME_SOURCE_DIR/packaging/powermeter_exporter.1"

head -n 1 "$page" | grep -q "\"powermeter_exporter $PME_VERSION\"" ||
	fail "the .TH line does not name version $PME_VERSION: $(head -n 1 "$page")"
for section in NAME SYNOPSIS DESCRIPTION FILES ENVIRONMENT "EXIT STATUS" SIGNALS "SEE ALSO"; do
	grep -qx "\.SH \"\?$section\"\?" "$page" || fail "no section $section"
done

if command -v groff >/dev/null 2>&1; then
	out=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || fail "groff failed: $out"
	[ -z "$out" ] || fail "groff warns: $out"
elif command -v man >/dev/null 2>&1; then
	out=$(man --warnings -l "$page" 2>&1 >/dev/null) || fail "man failed: $out"
	[ -z "$out" ] || fail "man warns: $out"
else
	[ "$failures" -eq 0 ] || finish
	skip "neither groff nor man installed: the page was not rendered"
fi
finish
