#!/bin/sh
# Stands in for systemctl inside the package tests, where no systemd runs.
# What works without a running systemd (preset, enable, is-enabled, ...) goes
# to the real one, renamed systemctl.real, on the file system itself (--root=/).
# What needs the manager is modelled: per unit, whether it runs and each time it
# was started. What a booted systemd would then do with the unit is not.
state=/run/pme-systemctl
mkdir -p "$state"
echo "$*" >>"$state/calls"

action=
unit=
for arg; do
	case $arg in
	-*) ;;
	*) if [ -z "$action" ]; then action=$arg; else unit=$arg; fi ;;
	esac
done

real() { systemctl.real --root=/ --system "$@"; }
running() { [ -f "$state/$unit.running" ]; }
start() {
	case $(real is-enabled "$unit" 2>/dev/null) in
	masked* | not-found | '')
		echo "Failed to start $unit: masked or not installed" >&2
		exit 5
		;;
	esac
	echo started >>"$state/$unit.starts"
	: >"$state/$unit.running"
}

case $action in
daemon-reload) ;;
is-enabled) real is-enabled "$unit" ;;
is-active) running ;;
start) running || start ;;
restart) start ;;
try-restart) if running; then start; fi ;;
stop) rm -f "$state/$unit.running" ;;
*) exec systemctl.real "$@" ;;
esac
