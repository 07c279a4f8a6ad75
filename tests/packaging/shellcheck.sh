#!/usr/bin/env bash
# Every shell script of the tree is shellcheck-clean: those named *.sh and any
# other file that starts with a sh or bash #! line (the maintainer scripts,
# .ci/run). Sourced files are followed from the directory of their script.
set -euo pipefail
command -v shellcheck >/dev/null 2>&1 || { echo "SKIP: shellcheck not installed"; exit 77; }
cd "$PME_SOURCE_DIR"

# The tree's files: what git tracks, or everything outside build trees in an export.
tree_files() {
	if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
		git ls-files -z --cached --others --exclude-standard
	else
		find . -type d \( -name .git -o -name 'build*' -o -name corpus \) -prune -o -type f -print0
	fi
}

scripts=()
while IFS= read -r -d '' f; do
	[ -f "$f" ] || continue
	case $f in
	*.sh) scripts+=("$f") ;;
	*) head -n 1 "$f" 2>/dev/null | grep -qE '^#!.*[/ ](ba)?sh( |$)' && scripts+=("$f") ;;
	esac
done < <(tree_files)
[ "${#scripts[@]}" -gt 0 ] || { echo "FAIL: no shell scripts found under $PME_SOURCE_DIR" >&2; exit 1; }
shellcheck -x --source-path=SCRIPTDIR "${scripts[@]}"
echo "shellcheck clean: ${#scripts[@]} scripts"
