#!/usr/bin/env bash
# Formatting of every tracked C++ file, by the one clang-format version the project pins.
#
#   format.sh [--check]   lists the files clang-format would change and the lines over the
#                         column limit; exits 1 when there is any (the default)
#   format.sh --fix       formats the files in place
set -euo pipefail
cd "$(dirname "$0")/.."

formatter=clang-format-19
mode=check
case ${1:-} in
  "" | --check) ;;
  --fix) mode=fix ;;
  *) echo "usage: $0 [--check | --fix]" >&2; exit 2 ;;
esac

if ! command -v "$formatter" >/dev/null 2>&1; then
  echo "format: $formatter is not installed; bash scripts/install-deps.sh test installs it" >&2
  exit 2
fi
if ! files=$(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.cc' 2>/dev/null); then
  echo "format: not a git work tree; the tracked files are what gets checked" >&2
  exit 2
fi
mapfile -t files <<<"$files"
[ -n "${files[0]}" ] || { echo "format: no C++ files tracked"; exit 0; }

if [ "$mode" = fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P 6 "$formatter" -i --style=file
  echo "format: ${#files[@]} files formatted with $formatter"
  exit 0
fi

# A broken style file would make every file look formatted.
"$formatter" --style=file --dump-config >/dev/null
# One short line per unformatted file: lines that short reach the pipe whole.
# shellcheck disable=SC2016 # expanded by the inner shell
check_each='for f; do
  "$0" --dry-run --Werror --ferror-limit=1 --style=file "$f" >/dev/null 2>&1 || echo "$f"
done'
mapfile -t unformatted < <(
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P 6 sh -c "$check_each" "$formatter" | sort)
# Long lines in formatted files are those the formatter cannot break (raw string literals).
# Columns are characters, as the formatter counts them.
limit=$(sed -n 's/^ColumnLimit: *\([0-9]*\).*/\1/p' .clang-format)
limit=${limit:-100}
formatted=()
for f in "${files[@]}"; do
  [[ " ${unformatted[*]} " == *" $f "* ]] || formatted+=("$f")
done
long=$(LC_ALL=C.UTF-8 grep -nE "^.{$((limit + 1))}" "${formatted[@]}" | cut -d: -f1,2 || true)

status=0
if [ ${#unformatted[@]} -gt 0 ]; then
  printf 'format: not formatted: %s\n' "${unformatted[@]}"
  echo "format: ${#unformatted[@]} file(s) need formatting; fix with: bash scripts/format.sh --fix"
  status=1
fi
if [ -n "$long" ]; then
  while read -r at; do echo "format: over the column limit: $at"; done <<<"$long"
  echo "format: lines over $limit columns that the formatter leaves; break them by hand"
  status=1
fi
[ $status -eq 0 ] && echo "format: ${#files[@]} files formatted as $formatter wants"
exit $status
