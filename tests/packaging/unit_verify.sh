#!/usr/bin/env bash
# systemd accepts the installed unit, and its sandbox leaves the two serial
# adapters reachable.
set -uo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

unit="$PME_STAGE$PME_UNITDIR/powermeter_exporter.service"
[ -f "$unit" ] || { fail "no staged unit $unit"; finish; }

# The device sandbox: PrivateDevices= would hide /dev/ttyUSB*, and without
# DeviceAllow= entries DevicePolicy=closed does the same.
grep -q '^PrivateDevices=' "$unit" && fail "PrivateDevices= hides the serial adapters"
for dev in /dev/ttyUSB0 /dev/ttyUSB1; do
	unit_value "$unit" DeviceAllow | grep -qx "$dev rw" || fail "no DeviceAllow=$dev rw"
done
unit_value "$unit" SupplementaryGroups | grep -qw dialout || fail "the service is not in dialout"
[ "$(unit_value "$unit" User)" = powermeter ] || fail "User is not powermeter"
for af in AF_INET AF_INET6; do
	unit_value "$unit" RestrictAddressFamilies | grep -qw "$af" || fail "$af not allowed: the listener needs it"
done

if ! command -v systemd-analyze >/dev/null 2>&1; then
	[ "$failures" -eq 0 ] || finish
	skip "systemd-analyze not installed: the unit was not verified"
fi

# verify checks that ExecStart exists on this host: point a copy at the
# staged binary, and let it find the staged man page.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s#^ExecStart=/usr/bin/#ExecStart=$PME_STAGE/usr/bin/#" "$unit" >"$work/powermeter_exporter.service"
if ! out=$(cd "$work" && MANPATH="$PME_STAGE$PME_MANDIR" SYSTEMD_LOG_LEVEL=notice \
	systemd-analyze verify "$work/powermeter_exporter.service" 2>&1); then
	fail "systemd-analyze verify: $out"
elif grep -q 'powermeter_exporter' <<<"$out"; then
	fail "systemd-analyze verify warns: $out"
fi
if out=$(systemd-analyze security --offline=yes --threshold=30 "$work/powermeter_exporter.service" 2>&1); then
	grep 'Overall exposure' <<<"$out"
else
	fail "systemd-analyze security: exposure above 3.0: $(tail -n 1 <<<"$out")"
fi
finish
