#!/usr/bin/env bash
# The installed commissioning check reads a simulated meter, and its exit status and its lines
# say what answered: all sixteen, none of them, or no device at all.
set -uo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
check=("${target_emulator[@]}" "$PME_STAGE/usr/bin/powermeter_exporter-check")

meters_work
start_meters "$work"

# run EXPECTED_STATUS ARGS...: the check's standard output in $out, its standard error in $err.
run() {
	local want=$1 status
	shift
	out=$(timeout 60 "${check[@]}" "$@" 2>"$work/err")
	status=$?
	err=$(cat "$work/err")
	[ "$status" -eq "$want" ] || fail "check $*: exit status $status, want $want; $out $err"
}

run 0 "$work/dev/ttyUSB0"
[ "$(wc -l <<<"$out")" -eq 19 ] || fail "a prompt meter: not 19 lines: $out"
grep -qx "Frequency: [0-9.]* Hz ([0-9.]* ms)" <<<"$out" || fail "a prompt meter: no frequency line: $out"
grep -qx "16 of 16 readings answered, in .*" <<<"$out" || fail "a prompt meter: no summary: $out"

# No device at all, and command lines the check does not take.
run 2 "$work/dev/ttyUSB9"
grep -qx "powermeter_exporter-check: connecting modbus client: no such file or directory" <<<"$err" ||
	fail "no device: standard error is '$err'"

run 0 --help
grep -q "^usage: powermeter_exporter-check \[DEVICE\]" <<<"$out" || fail "--help prints no usage: $out"
run 2 "$work/dev/ttyUSB0" "$work/dev/ttyUSB1"
finish
