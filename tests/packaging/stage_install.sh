#!/usr/bin/env bash
# Installs the build into a staging directory with prefix /usr, as the package does.
set -euo pipefail
rm -rf "$PME_STAGE"
DESTDIR="$PME_STAGE" cmake --install "$PME_BUILD_DIR" --prefix /usr
