#!/usr/bin/env bash
# The package holds binary, unit, account, man page and documents, names the
# packages of every shared library the binary links, and carries the
# maintainer scripts, the licence and the changelog.
set -uo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

debs=("$PME_DEB_DIR"/powermeter-exporter_"$PME_VERSION"_*.deb)
[ -f "${debs[0]}" ] || { fail "no package powermeter-exporter_${PME_VERSION}_*.deb in $PME_DEB_DIR"; finish; }
deb=${debs[0]}
echo "== $deb"
dpkg-deb -I "$deb"
dpkg-deb -c "$deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = powermeter-exporter ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$PME_VERSION" ] || fail "Version is '$(field Version)', want $PME_VERSION"
# The architecture the binary is built for, which a cross build does not share with this host.
arch=${PME_DEB_ARCH:-$(dpkg --print-architecture)}
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)', want $arch"

listing=$(dpkg-deb -c "$deb")
contents=$(awk '{print $6}' <<<"$listing" | sed 's#^\./##')
while read -r f; do
	grep -qx "$f" <<<"$contents" || fail "package lacks /$f"
done < <(expected_files)
grep -q '^-rwxr-xr-x root/root .* \./usr/bin/powermeter_exporter$' <<<"$listing" ||
	fail "/usr/bin/powermeter_exporter is not an executable owned by root"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
exec_start=$(unit_value "$work/root$PME_UNITDIR/powermeter_exporter.service" ExecStart)
[ "$exec_start" = /usr/bin/powermeter_exporter ] || fail "packaged ExecStart is '$exec_start'"
for script in postinst prerm postrm; do
	[ -x "$work/control/$script" ] || fail "no executable maintainer script $script"
	cmp -s "$work/control/$script" "$PME_SOURCE_DIR/packaging/debian/$script" || fail "$script differs from packaging/debian/$script"
done

# The licence and the history: the copyright file names the licence of the LICENSE at the
# root, and the changelog's latest entry is this version, so a version bump needs an entry.
doc="$work/root$PME_DOCDIR"
grep -qx 'License: Apache-2.0' "$doc/copyright" || fail "copyright does not name Apache-2.0"
grep -q 'Version 2.0, January 2004' "$PME_SOURCE_DIR/LICENSE" || fail "LICENSE is not the Apache License 2.0"
common=/usr/share/common-licenses/Apache-2.0
[ ! -f "$common" ] || cmp -s "$common" "$PME_SOURCE_DIR/LICENSE" || fail "LICENSE differs from $common"
if command -v dpkg-parsechangelog >/dev/null 2>&1; then
	gzip -dc "$doc/changelog.gz" >"$work/changelog" || fail "changelog.gz is not gzip"
	latest=$(dpkg-parsechangelog -l "$work/changelog" -S Version 2>&1) || fail "changelog: $latest"
	[ "$latest" = "$PME_VERSION" ] || fail "changelog's latest entry is '$latest', want $PME_VERSION"
fi

# Every shared library the binary needs comes from a package that Depends names.
depends=$(field Depends)
echo "Depends: $depends"
# The package names alone, one a line; alternatives count too.
depends_names=$(tr ',|' '\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//')
grep -qxF adduser <<<"$depends_names" || fail "Depends lacks adduser, which postinst uses"
needed=$(objdump -p "$work/root/usr/bin/powermeter_exporter" | awk '$1 == "NEEDED" {print $2}')
[ -n "$needed" ] || fail "the packaged binary needs no shared library at all?"
# Looked up where the dynamic loader of the binary's architecture looks, not by running the
# host's ldd, which cannot load a binary of another architecture.
multiarch=${PME_LIB_ARCH:-$(dpkg-architecture -qDEB_HOST_MULTIARCH)}
while read -r lib; do
	path=""
	for dir in /lib/"$multiarch" /usr/lib/"$multiarch" /lib /usr/lib; do
		[ -e "$dir/$lib" ] && { path=$dir/$lib; break; }
	done
	[ -n "$path" ] || { fail "$lib: not in the library directories of $multiarch"; continue; }
	owner=$(dpkg-query -S "$(readlink -f "$path")" 2>/dev/null | head -n 1 | cut -d: -f1)
	[ -n "$owner" ] || owner=$(dpkg-query -S "$path" 2>/dev/null | head -n 1 | cut -d: -f1)
	[ -n "$owner" ] || { fail "$lib ($path) belongs to no package"; continue; }
	echo "$lib -> $owner"
	grep -qxF "$owner" <<<"$depends_names" || fail "Depends lacks $owner, which ships $lib"
done <<<"$needed"
# The protocol-buffer forms are our own code: libprotobuf's start-up alone would cost about
# 2.6 MiB resident, so neither the binary nor the package may bring it in.
for binary in "$work/root/usr/bin/powermeter_exporter" "$PME_BINARY"; do
	dynamic=$(readelf -d "$binary") || { fail "readelf -d failed on $binary"; continue; }
	grep -q '(NEEDED)' <<<"$dynamic" || fail "readelf -d shows no NEEDED entry in $binary"
	if grep -i 'NEEDED.*protobuf' <<<"$dynamic"; then fail "$binary links libprotobuf"; fi
done
if grep -qi 'protobuf' <<<"$depends_names"; then fail "Depends names libprotobuf: $depends"; fi
# The libraries the exporter is built on, once it links them.
for pair in libz.so:zlib1g libstdc++:libstdc++6; do
	lib=${pair%%:*} pkg=${pair#*:}
	if grep -q "^$lib" <<<"$needed"; then
		grep -q "^$pkg" <<<"$depends_names" || fail "the binary links $lib but Depends lacks $pkg"
	fi
done
finish
