#!/usr/bin/env bash
# Installs, upgrades, removes and purges the package with dpkg in a throwaway
# copy of this host: a private mount namespace with an overlay over / whose
# changes live in a tmpfs, entered with chroot. The host itself is untouched.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"

debs=("$PME_DEB_DIR"/powermeter-exporter_"$PME_VERSION"_*.deb)
[ -f "${debs[0]}" ] || { fail "no package in $PME_DEB_DIR"; finish; }

if [ "${PME_IN_SANDBOX:-}" != 1 ]; then
	[ "$(id -u)" -eq 0 ] || skip "needs root for a private mount namespace"
	command -v unshare >/dev/null 2>&1 || skip "unshare not installed"
	# The mount point is made and removed out here: inside, it is busy.
	top=$(mktemp -d)
	PME_IN_SANDBOX=1 unshare --mount --propagation private "$BASH" "$0" "$top"
	rc=$?
	rmdir "$top"
	exit "$rc"
fi

top=$1
mount -t tmpfs tmpfs "$top" || skip "cannot mount a tmpfs"
mkdir "$top/upper" "$top/work" "$top/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$top/root" ||
	skip "this host cannot lay an overlay over /"
root=$top/root
if ! mount --rbind /dev "$root/dev" || ! mount -t proc proc "$root/proc"; then
	fail "cannot mount /dev and /proc"
	finish
fi
mkdir -p "$root/tmp/pkg" && mount --bind "$PME_DEB_DIR" "$root/tmp/pkg"
deb=/tmp/pkg/$(basename "${debs[0]}")
in_root() { chroot "$root" "$@"; }

getent passwd powermeter >/dev/null && in_root userdel powermeter
unit=$PME_UNITDIR/powermeter_exporter.service
wants=/etc/systemd/system/multi-user.target.wants/powermeter_exporter.service
mask=/etc/systemd/system/powermeter_exporter.service

step="install"
in_root dpkg -i "$deb" || fail "dpkg -i failed"
[ -x "$root/usr/bin/powermeter_exporter" ] || fail "$step: no /usr/bin/powermeter_exporter"
in_root getent passwd powermeter >/dev/null || fail "$step: no account powermeter"
in_root id -nG powermeter | tr ' ' '\n' | grep -qx dialout || fail "$step: powermeter is not in dialout"
[ "$(readlink "$root$wants")" = "$unit" ] || fail "$step: the service is not enabled"
uid=$(in_root id -u powermeter)
if in_root sh -c 'command -v systemd-analyze' >/dev/null; then
	# Here ExecStart= and the man page are the installed ones.
	out=$(in_root systemd-analyze verify "$unit" 2>&1) || fail "$step: systemd-analyze verify: $out"
	grep -q powermeter_exporter <<<"$out" && fail "$step: systemd-analyze verify warns: $out"
fi
in_root dpkg -l powermeter-exporter | grep -q '^ii' || fail "$step: dpkg does not list it installed"

step="reinstall"
in_root dpkg -i "$deb" || fail "$step: dpkg -i failed"
[ "$(in_root id -u powermeter)" = "$uid" ] || fail "$step: the uid changed"
[ "$(in_root getent passwd | grep -c '^powermeter:')" -eq 1 ] || fail "$step: the account is doubled"

step="remove"
in_root dpkg -r powermeter-exporter || fail "dpkg -r failed"
[ ! -e "$root/usr/bin/powermeter_exporter" ] || fail "$step: the binary is still there"
[ "$(readlink "$root$mask")" = /dev/null ] || fail "$step: the service is not masked"
in_root getent passwd powermeter >/dev/null || fail "$step: the account was deleted"

step="purge"
in_root dpkg -P powermeter-exporter || fail "dpkg -P failed"
[ ! -L "$root$mask" ] || fail "$step: the mask is left behind"
[ ! -L "$root$wants" ] || fail "$step: the enablement link is left behind"
in_root getent passwd powermeter >/dev/null || fail "$step: the account was deleted"
finish
