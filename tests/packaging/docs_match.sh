#!/usr/bin/env bash
# The docs match the package: every file the man pages name, and every file of the package the
# README names, is where the staged install puts it; every journal command they give prints the
# lines as written (--output=cat, as the lines carry colour codes that journald's usual output
# hides as "[136B blob data]") and is one that journalctl and systemctl accept.
set -uo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
readme="$PME_SOURCE_DIR/README.md"
pages=("$PME_SOURCE_DIR"/packaging/*.1)
command -v groff >/dev/null 2>&1 || skip "groff not installed: the man pages cannot be read as text"

# The man pages as plain text, the README as it stands.
text=$(mktemp -d)
empty=$(mktemp -d)
trap 'rm -rf "$text" "$empty"' EXIT
for page in "${pages[@]}"; do
	groff -man -Tascii -P-cbou "$page" 2>/dev/null >"$text/$(basename "$page").txt" ||
		fail "groff cannot render $page"
done

# Absolute paths; trailing punctuation is the sentence's.
paths_in() {
	grep -oE '(^|[[:space:](`])/[A-Za-z0-9_.+-]+(/[A-Za-z0-9_.+-]*)*' "$1" |
		sed -E 's/^[[:space:](`]//; s/[.,]+$//' | sort -u
}

checked=0
check_path() {
	checked=$((checked + 1))
	[ -e "$PME_STAGE$1" ] || fail "$2 names $1, which the package does not install"
}
for txt in "$text"/*.txt; do
	while read -r path; do
		case $path in
		# The host's, not the package's: devices, the kernel's view, the time zone.
		/dev/* | /sys/* | /etc/localtime) continue ;;
		esac
		check_path "$path" "$(basename "$txt" .txt)"
	done < <(paths_in "$txt")
done
# The README also names other trees (a source install's); the package's own are these.
while read -r path; do
	case $path in
	/usr/bin/* | /usr/share/doc/* | /lib/systemd/system/*) check_path "$path" README.md ;;
	esac
done < <(paths_in "$readme")
[ "$checked" -ge 5 ] || fail "only $checked paths found in the docs: is the extraction broken?"
echo "$checked documented paths are where the package puts them"

# The journal commands: in the README's code and the man pages' text, from the command's name
# to the end of its code span or line, without a trailing comment or pipe.
commands=$( {
	grep -ohE '(journalctl|systemctl status) [^`#|]*' "$readme"
	cat "$text"/*.txt | tr '\n' ' ' | grep -oE 'journalctl -u [a-z_]+ [^ ,()]+( -f)?'
} | sed -E 's/[[:space:]]+$//' | sort -u)
[ -n "$commands" ] || fail "no journal command found in the docs"
first=$(grep -ohE 'journalctl [^`#|]*' "$readme" | head -n 1)
grep -q -- '--output=cat' <<<"$first" || fail "the README's first journal command hides the lines: $first"
while read -r cmd; do
	[ -n "$cmd" ] || continue
	grep -qE -- '--output=cat|-o cat' <<<"$cmd" || fail "'$cmd' shows no line that carries colour codes"
	read -ra words <<<"$cmd"
	# Only the options are tried: against an empty journal, with nothing to follow.
	case ${words[0]} in
	journalctl) err=$(timeout 5 journalctl --directory="$empty" --no-pager "${words[@]:1}" 2>&1 >/dev/null) ;;
	systemctl) err=$(timeout 5 systemctl "${words[@]:1}" 2>&1 >/dev/null) ;;
	esac
	if grep -qiE 'unrecognized option|invalid option|unknown output|failed to parse|requires an argument' <<<"$err"; then
		fail "'$cmd' is refused: $err"
	fi
	echo "ok: $cmd"
done <<<"$commands"
finish
