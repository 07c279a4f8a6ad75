#!/usr/bin/env bash
# Builds the Debian package from the current build tree into a directory of
# its own (CPack stages there too, away from the build tree's _CPack_Packages).
set -euo pipefail
command -v dpkg-deb >/dev/null 2>&1 || { echo "SKIP: dpkg-deb not installed"; exit 77; }
rm -rf "$PME_DEB_DIR"
cpack -G DEB --config "$PME_BUILD_DIR/CPackConfig.cmake" -B "$PME_DEB_DIR"
ls "$PME_DEB_DIR"/*.deb
