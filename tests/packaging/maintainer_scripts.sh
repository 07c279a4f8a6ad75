#!/usr/bin/env bash
# Runs the maintainer scripts as dpkg would, in a private mount namespace whose
# /etc is a copy and whose systemd tools are stubs that record their calls:
# the account is created once, joins dialout, survives remove and purge, and
# the service is enabled, started, restarted, stopped and masked when due.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"
scripts="$PME_SOURCE_DIR/packaging/debian"

if [ "${PME_IN_SANDBOX:-}" != 1 ]; then
	[ "$(id -u)" -eq 0 ] || skip "needs root for a private mount namespace"
	command -v unshare >/dev/null 2>&1 || skip "unshare not installed"
	command -v adduser >/dev/null 2>&1 || skip "adduser not installed"
	getent group dialout >/dev/null || skip "this host has no dialout group"
	unshare --mount --propagation private true 2>/dev/null || skip "no mount namespaces here"
	PME_IN_SANDBOX=1 exec unshare --mount --propagation private "$BASH" "$0"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -a /etc "$work/etc"
mount --bind "$work/etc" /etc || { fail "cannot lay a copy over /etc"; finish; }
# A tmpfs /run with /run/systemd/system makes the scripts believe systemd runs.
if ! mount -t tmpfs tmpfs /run; then
	fail "cannot lay a tmpfs over /run"
	finish
fi
mkdir -p /run/systemd/system

log="$work/calls"
mkdir "$work/bin"
for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
	printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 0\n' "$tool" "$log" >"$work/bin/$tool"
	chmod 755 "$work/bin/$tool"
done
export PATH="$work/bin:$PATH"

# run SCRIPT ARGS...: runs one maintainer script, keeping only this run's calls.
run() {
	: >"$log"
	sh "$scripts/$1" "${@:2}" || fail "$* exited $?"
}
called() { grep -qx "$1" "$log" || fail "after $step: no call '$1' in: $(tr '\n' ';' <"$log")"; }
not_called() { ! grep -qx "$1" "$log" || fail "after $step: unexpected call '$1'"; }
account_ok() {
	local entry uid
	[ "$(getent passwd powermeter | wc -l)" -eq 1 ] || { fail "after $step: no single account powermeter"; return; }
	entry=$(getent passwd powermeter)
	uid=$(cut -d: -f3 <<<"$entry")
	[ "$uid" -lt 1000 ] || fail "after $step: uid $uid is not a system uid"
	[ "$(cut -d: -f7 <<<"$entry")" = /usr/sbin/nologin ] || fail "after $step: login shell $(cut -d: -f7 <<<"$entry")"
	[ ! -e "$(cut -d: -f6 <<<"$entry")" ] || fail "after $step: a home directory was created"
	id -nG powermeter | tr ' ' '\n' | grep -qx dialout || fail "after $step: powermeter is not in dialout"
}

getent passwd powermeter >/dev/null && userdel powermeter

step="first install"
run postinst configure
account_ok
uid=$(id -u powermeter)
called "deb-systemd-helper unmask powermeter_exporter.service"
called "deb-systemd-helper enable powermeter_exporter.service"
called "systemctl --system daemon-reload"
called "deb-systemd-invoke start powermeter_exporter.service"

step="upgrade"
run postinst configure 1.0.0
account_ok
[ "$(id -u powermeter)" = "$uid" ] || fail "upgrade changed the uid"
called "deb-systemd-invoke restart powermeter_exporter.service"
not_called "deb-systemd-invoke start powermeter_exporter.service"

step="configure after dialout was taken away"
gpasswd -d powermeter dialout >/dev/null
run postinst configure 1.0.0
account_ok

step="prerm upgrade"
run prerm upgrade 1.0.1
not_called "deb-systemd-invoke stop powermeter_exporter.service"

step="remove"
run prerm remove
called "deb-systemd-invoke stop powermeter_exporter.service"
run postrm remove
called "deb-systemd-helper mask powermeter_exporter.service"
account_ok

step="purge"
run postrm purge
called "deb-systemd-helper purge powermeter_exporter.service"
account_ok

step="install without systemd running"
rm -rf /run/systemd
run postinst configure
not_called "systemctl --system daemon-reload"
called "deb-systemd-helper enable powermeter_exporter.service"
finish
