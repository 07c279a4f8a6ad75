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
if grep -q 'hardening-' <<<"$out"; then
	echo "FAIL: lintian names missing hardening (built with -DPME_HARDENING=OFF or a Debug build?)" >&2
	exit 1
fi
echo "lintian: no error, no warning, no hardening tag"
