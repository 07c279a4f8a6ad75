#!/usr/bin/env bash
# Every path of the tree that ARCHITECTURE.md and CONTRIBUTING.md name exists, so that the map a
# newcomer follows leads to real files. A path is a word with a "/" whose first part is a folder
# of the tree, or a file of the top folder; paths under build/ are made by building, and
# <placeholders> stand for any name.
set -uo pipefail
root=${PME_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root" || exit 1

missing=0
for doc in ARCHITECTURE.md CONTRIBUTING.md; do
	[ -f "$doc" ] || { echo "FAIL: $doc is missing" >&2; missing=$((missing + 1)); continue; }
	named=0
	while IFS= read -r path; do
		path=${path%/}
		first=${path%%/*}
		case $path in build/* | */\<*) continue ;; esac
		# Words such as "and/or" or "8N2/raw" are no paths: the first part must be in the tree.
		[ "$first" = "$path" ] || [ -d "$first" ] || continue
		named=$((named + 1))
		[ -e "$path" ] || { echo "FAIL: $doc names $path, which does not exist" >&2; missing=$((missing + 1)); }
	done < <(grep -oE '[A-Za-z0-9_.<>-]+(/[A-Za-z0-9_.<>-]+)+/?|\b[A-Za-z0-9_-]+\.(md|json|txt)\b' "$doc" | sort -u)
	echo "$doc: $named paths checked"
done
[ "$missing" -eq 0 ] || { echo "$missing path(s) missing" >&2; exit 1; }
