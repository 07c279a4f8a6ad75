#!/usr/bin/env bash
# lintian accepts the package: no error, no warning, and, where the build carries Debian's
# hardening flags (every optimised build; not Debug, as the sanitizer builds are), none of its
# hardening tags. Its other informational tags are shown, not failed on.
set -euo pipefail
command -v lintian >/dev/null 2>&1 ||
	{ echo "SKIP: lintian not installed (bash scripts/install-deps.sh test installs it)"; exit 77; }
debs=("$PME_DEB_DIR"/powermeter-exporter_"$PME_VERSION"_*.deb)
[ -f "${debs[0]}" ] || { echo "FAIL: no package powermeter-exporter_${PME_VERSION}_*.deb in $PME_DEB_DIR" >&2; exit 1; }
lintian --version
out=$(lintian -E --display-info --fail-on error,warning "${debs[0]}") || { echo "$out"; exit 1; }
echo "$out"
# experimental, and only ever named on 32-bit targets; the cross stages check those packages alike
if grep -q 'binary-file-built-without-LFS-support' <<<"$out"; then
	echo "FAIL: lintian names a binary built without large-file support" >&2
	exit 1
fi
if [ "${PME_HARDENED:-ON}" != ON ]; then
	echo "lintian: no error, no warning; hardening tags not checked (this build has no hardening flags)"
	exit 0
fi
# "no fortify functions" is lintian's guess from the symbols: a binary whose every fortifiable
# call has a size only known at run time (the check's reads and copies) imports none of the _chk
# functions although it was built with fortify. The build's own compile commands tell.
unfortified=$(grep -o 'hardening-no-fortify-functions \[[^]]*\]' <<<"$out" || true)
if [ -n "$unfortified" ]; then
	commands="$PME_BUILD_DIR/compile_commands.json"
	[ -f "$commands" ] || { echo "FAIL: lintian: $unfortified, and no $commands to tell" >&2; exit 1; }
	without=$(grep '"command":' "$commands" | grep -- "-c $PME_SOURCE_DIR/src/" | grep -vc -- '-D_FORTIFY_SOURCE=' || true)
	if [ "$without" -ne 0 ]; then
		echo "FAIL: lintian: $unfortified; $without sources of src/ built without -D_FORTIFY_SOURCE" >&2
		exit 1
	fi
	echo "lintian: $unfortified, but every source of src/ was built with -D_FORTIFY_SOURCE"
fi
if grep -v 'hardening-no-fortify-functions' <<<"$out" | grep -q 'hardening-'; then
	echo "FAIL: lintian names missing hardening (built with -DPME_HARDENING=OFF or a Debug build?)" >&2
	exit 1
fi
echo "lintian: no error, no warning, no hardening tag"
