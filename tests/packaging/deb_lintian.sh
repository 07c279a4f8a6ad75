#!/usr/bin/env bash
# lintian accepts the package: no error, no warning. Its informational tags are shown, not
# failed on.
set -euo pipefail
command -v lintian >/dev/null 2>&1 ||
	{ echo "SKIP: lintian not installed (bash scripts/install-deps.sh test installs it)"; exit 77; }
debs=("$PME_DEB_DIR"/powermeter-exporter_"$PME_VERSION"_*.deb)
[ -f "${debs[0]}" ] || { echo "FAIL: no package powermeter-exporter_${PME_VERSION}_*.deb in $PME_DEB_DIR" >&2; exit 1; }
lintian --version
lintian --display-info --fail-on error,warning "${debs[0]}"
echo "lintian: no error, no warning"
