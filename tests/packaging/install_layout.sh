#!/usr/bin/env bash
# The staged install holds every file in its place, and the unit starts the
# installed binary.
set -uo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

while read -r f; do
	[ -f "$PME_STAGE/$f" ] || fail "missing /$f"
done < <(expected_files)
[ -x "$PME_STAGE/usr/bin/powermeter_exporter" ] || fail "/usr/bin/powermeter_exporter is not executable"

unit="$PME_STAGE$PME_UNITDIR/powermeter_exporter.service"
exec_start=$(unit_value "$unit" ExecStart)
[ "$exec_start" = /usr/bin/powermeter_exporter ] || fail "ExecStart is '$exec_start', want /usr/bin/powermeter_exporter"

man="$PME_STAGE$PME_MANDIR/man1/powermeter_exporter.1.gz"
gzip -t "$man" 2>/dev/null || fail "$man is not gzip"

other=$(mktemp -d)
trap 'rm -rf "$other"' EXIT

# systemd-sysusers reads the account definition (into an empty root).
if command -v systemd-sysusers >/dev/null 2>&1; then
	mkdir -p "$other/sysroot/etc"
	grep '^dialout:' /etc/group >"$other/sysroot/etc/group"
	out=$(systemd-sysusers --root="$other/sysroot" --dry-run \
		"$PME_STAGE/usr/lib/sysusers.d/powermeter_exporter.conf" 2>&1) || fail "systemd-sysusers: $out"
	grep -q "Creating user 'powermeter'" <<<"$out" || fail "systemd-sysusers creates no powermeter: $out"
	grep -qi "ignoring\|failed" <<<"$out" && fail "systemd-sysusers: $out"
fi

# A source install under /usr/local keeps its unit under that prefix, where systemd reads it, and
# never where the package has its own.
local_root=$(mktemp -d)
DESTDIR="$local_root" cmake --install "$PME_BUILD_DIR" --prefix /usr/local >/dev/null || fail "install with prefix /usr/local"
local_unit="$local_root/usr/local/lib/systemd/system/powermeter_exporter.service"
if [ -f "$local_unit" ]; then
	exec_start=$(unit_value "$local_unit" ExecStart)
	[ "$exec_start" = /usr/local/bin/powermeter_exporter ] || fail "prefix /usr/local: ExecStart is '$exec_start'"
else
	fail "prefix /usr/local: no unit at /usr/local/lib/systemd/system"
fi
[ ! -e "$local_root$PME_UNITDIR/powermeter_exporter.service" ] ||
	fail "prefix /usr/local: the unit took the package's path $PME_UNITDIR"
rm -rf "$local_root"

# A prefix other than /usr reaches ExecStart too.
DESTDIR="$other" cmake --install "$PME_BUILD_DIR" --prefix /opt/pme >/dev/null || fail "install with prefix /opt/pme"
other_unit=$(find "$other" -name powermeter_exporter.service | head -n 1)
if [ -z "$other_unit" ]; then
	fail "no unit installed with prefix /opt/pme"
else
	exec_start=$(unit_value "$other_unit" ExecStart)
	[ "$exec_start" = /opt/pme/bin/powermeter_exporter ] || fail "prefix /opt/pme: ExecStart is '$exec_start'"
	[ -x "$other$exec_start" ] || fail "prefix /opt/pme: $exec_start not installed"
fi
finish
