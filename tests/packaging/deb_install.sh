#!/usr/bin/env bash
# Installs, removes, installs again, upgrades and purges the package with dpkg
# in a throwaway copy of this host: a private mount namespace with an overlay
# over / whose changes live in a tmpfs, entered with chroot. The host itself is
# untouched. There /run/systemd/system exists, so the maintainer scripts act as
# under systemd, through the real deb-systemd-helper and deb-systemd-invoke;
# only systemctl is a stand-in (systemctl_stub.sh) that records whether the
# unit was started. That the process then runs is not checked here: no systemd.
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

# The same package one version on, for the upgrade.
next=${PME_VERSION%.*}.$((${PME_VERSION##*.} + 1))
repack() {
	mkdir "$top/next" && dpkg-deb -R "${debs[0]}" "$top/next/tree" || return 1
	sed -i "s/^Version: .*/Version: $next/" "$top/next/tree/DEBIAN/control" || return 1
	dpkg-deb --build "$top/next/tree" "$root/tmp/next.deb" >/dev/null
}
repack || { fail "cannot repack the package as version $next"; finish; }

if ! mount -t tmpfs tmpfs "$root/run" || ! mkdir -p "$root/run/systemd/system"; then
	fail "cannot lay a tmpfs over /run"
	finish
fi
# A container's policy-rc.d forbids every start; this copy is to act as a host.
rm -f "$root/usr/sbin/policy-rc.d"
if ! mv "$root/usr/bin/systemctl" "$root/usr/bin/systemctl.real" ||
	! cp "$here/systemctl_stub.sh" "$root/usr/bin/systemctl"; then
	fail "cannot place the systemctl stub"
	finish
fi
service=powermeter_exporter.service
starts() { wc -l <"$root/run/pme-systemctl/$service.starts" 2>/dev/null || echo 0; }
runs() { [ -f "$root/run/pme-systemctl/$service.running" ]; }
restarted() { runs && [ "$(starts)" -gt "$1" ]; }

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
runs || fail "$step: the service was not started"
uid=$(in_root id -u powermeter)
if in_root sh -c 'command -v systemd-analyze' >/dev/null; then
	# Here ExecStart= and the man page are the installed ones.
	out=$(in_root systemd-analyze verify "$unit" 2>&1) || fail "$step: systemd-analyze verify: $out"
	grep -q powermeter_exporter <<<"$out" && fail "$step: systemd-analyze verify warns: $out"
fi
in_root dpkg -l powermeter-exporter | grep -q '^ii' || fail "$step: dpkg does not list it installed"

step="reinstall"
before=$(starts)
in_root dpkg -i "$deb" || fail "$step: dpkg -i failed"
[ "$(in_root id -u powermeter)" = "$uid" ] || fail "$step: the uid changed"
[ "$(in_root getent passwd | grep -c '^powermeter:')" -eq 1 ] || fail "$step: the account is doubled"
restarted "$before" || fail "$step: the service was not restarted"

step="remove"
in_root dpkg -r powermeter-exporter || fail "dpkg -r failed"
[ ! -e "$root/usr/bin/powermeter_exporter" ] || fail "$step: the binary is still there"
[ "$(readlink "$root$mask")" = /dev/null ] || fail "$step: the service is not masked"
runs && fail "$step: the service still runs"
in_root getent passwd powermeter >/dev/null || fail "$step: the account was deleted"

# dpkg now hands postinst the version that was removed, as after an upgrade.
step="install again"
in_root dpkg -i "$deb" || fail "$step: dpkg -i failed"
[ ! -L "$root$mask" ] || fail "$step: the service is still masked"
[ "$(readlink "$root$wants")" = "$unit" ] || fail "$step: the service is not enabled"
runs || fail "$step: the service was not started"
[ "$(in_root id -u powermeter)" = "$uid" ] || fail "$step: the uid changed"

step="upgrade"
before=$(starts)
in_root dpkg -i /tmp/next.deb || fail "$step: dpkg -i failed"
[ "$(in_root dpkg-query -W -f "\${Version}" powermeter-exporter)" = "$next" ] ||
	fail "$step: version $next is not installed"
restarted "$before" || fail "$step: the service was not restarted"
[ "$(readlink "$root$wants")" = "$unit" ] || fail "$step: the service is no longer enabled"

# What the administrator turned off stays off through an upgrade.
step="upgrade of a disabled service"
rm -f "$root$wants" "$root/run/pme-systemctl/$service.running"
in_root dpkg -i /tmp/next.deb || fail "$step: dpkg -i failed"
runs && fail "$step: the disabled service was started"
[ ! -L "$root$wants" ] || fail "$step: the service was enabled again"

step="purge"
in_root dpkg -P powermeter-exporter || fail "dpkg -P failed"
[ ! -L "$root$mask" ] || fail "$step: the mask is left behind"
[ ! -L "$root$wants" ] || fail "$step: the enablement link is left behind"
[ -z "$(find "$root/var/lib/systemd/deb-systemd-helper-enabled" -name "*powermeter*" 2>/dev/null)" ] ||
	fail "$step: deb-systemd-helper still keeps the service's state"
runs && fail "$step: the service still runs"
in_root getent passwd powermeter >/dev/null || fail "$step: the account was deleted"

# A source install (cmake --install, prefix /usr/local) and the package side by side: neither
# takes the other's unit, the package says what to do, and its purge leaves the source's alone.
step="source install"
local_unit=/usr/local/lib/systemd/system/powermeter_exporter.service
in_root cmake --install "$PME_BUILD_DIR" >/dev/null || fail "$step: cmake --install failed"
[ -f "$root$local_unit" ] || fail "$step: no unit at $local_unit"
[ ! -e "$root$unit" ] || fail "$step: the unit took the package's path $unit"
cp "$root$local_unit" "$top/local.service"

step="package over a source install"
out=$(in_root dpkg -i "$deb" 2>&1) || fail "$step: dpkg -i failed: $out"
for said in "files of a source install" "$local_unit" /usr/local/bin/powermeter_exporter \
	install_manifest.txt "Moving between a source install and the package"; do
	grep -qF -- "$said" <<<"$out" || fail "$step: dpkg's output does not say '$said': $out"
done
cmp -s "$root$local_unit" "$top/local.service" || fail "$step: the source install's unit was changed"
[ "$(unit_value "$root$unit" ExecStart)" = /usr/bin/powermeter_exporter ] ||
	fail "$step: the package's unit is not its own"

step="purge beside a source install"
in_root dpkg -P powermeter-exporter >/dev/null || fail "$step: dpkg -P failed"
cmp -s "$root$local_unit" "$top/local.service" || fail "$step: the source install's unit is gone"
[ -x "$root/usr/local/bin/powermeter_exporter" ] || fail "$step: the source install's binary is gone"

# The README's way from the source install to the package.
step="source install removed, then the package"
in_root sh -c "xargs rm -f < '$PME_BUILD_DIR/install_manifest.txt'" || fail "$step: removing the files failed"
[ ! -e "$root$local_unit" ] || fail "$step: the manifest does not list $local_unit"
out=$(in_root dpkg -i "$deb" 2>&1) || fail "$step: dpkg -i failed: $out"
grep -qF "files of a source install" <<<"$out" && fail "$step: the package still sees a source install: $out"
runs || fail "$step: the service was not started"
finish
