#!/usr/bin/env bash
# The maintainer scripts are plain POSIX sh and, like these checks, shellcheck-clean.
set -euo pipefail
command -v shellcheck >/dev/null 2>&1 || { echo "SKIP: shellcheck not installed"; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
debian="$PME_SOURCE_DIR/packaging/debian"
shellcheck --shell=sh "$debian/postinst" "$debian/prerm" "$debian/postrm"
cd "$here"
shellcheck -x ./*.sh
echo "shellcheck clean"
