#!/usr/bin/env bash
# The developer documents lead to what exists, so that the map a newcomer follows stays true.
#
# Paths: every path of the tree that ARCHITECTURE.md and CONTRIBUTING.md name exists. A path is
# a word with a "/" whose first part is a folder of the tree, or a file of the top folder; paths
# under build/ are made by building, and <placeholders> stand for any name.
#
# Names: every name in backticks that ARCHITECTURE.md lists after a file is declared in that
# file (or, after a folder, in a file below it). A name belongs to the path named last before it
# in the same table row, list item or paragraph; a name followed by " in " or " of " and a path
# belongs to that path. Declared means defined or declared there, outside comments: a class,
# struct, enum, alias, function, constant or CMake target of that name; for A::B, B as a member
# defined as A::B, or B declared in a file that declares A. Names of the standard library
# (std::...) are not checked.
set -uo pipefail
root=${PME_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root" || exit 1

missing=0
fail() {
	echo "FAIL: $*" >&2
	missing=$((missing + 1))
}

for doc in ARCHITECTURE.md CONTRIBUTING.md; do
	[ -f "$doc" ] || { fail "$doc is missing"; continue; }
	named=0
	while IFS= read -r path; do
		path=${path%/}
		first=${path%%/*}
		case $path in build/* | */\<*) continue ;; esac
		# Words such as "and/or" or "8N2/raw" are no paths: the first part must be in the tree.
		[ "$first" = "$path" ] || [ -d "$first" ] || continue
		named=$((named + 1))
		[ -e "$path" ] || fail "$doc names $path, which does not exist"
	done < <(grep -oE '[A-Za-z0-9_.<>-]+(/[A-Za-z0-9_.<>-]+)+/?|\b[A-Za-z0-9_-]+\.(md|json|txt)\b' "$doc" | sort -u)
	echo "$doc: $named paths checked"
done

# "path<TAB>name" for each name the map lists after a path.
listed_names() {
	awk '
		function flush() { unit = ""; }
		function is_path(s) { return s ~ /\// && s !~ /^\// && s !~ /</; }
		function is_name(s) {
			return s ~ /^[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*(<[^`]*>)?(\(\))?$/ && s !~ /^std::/;
		}
		function scan(text,    rest, span, at, current, pending, gap) {
			gsub(/[ \t]+/, " ", text);
			current = ""; pending = ""; rest = text;
			while ((at = index(rest, "`")) > 0) {
				gap = substr(rest, 1, at - 1);
				rest = substr(rest, at + 1);
				at = index(rest, "`");
				if (at == 0) break;
				span = substr(rest, 1, at - 1);
				rest = substr(rest, at + 1);
				if (is_path(span)) {
					sub(/\/$/, "", span);
					if (pending != "" && (gap == " in " || gap == " of ")) print span "\t" pending;
					else if (pending != "" && current != "") print current "\t" pending;
					pending = ""; current = span;
				} else {
					if (pending != "" && current != "") print current "\t" pending;
					pending = is_name(span) ? span : "";
				}
			}
			if (pending != "" && current != "") print current "\t" pending;
		}
		/^[ \t]*$/ || /^#/ || /^\|/ || /^[0-9]+\. / || /^- / { scan(unit); flush(); }
		/^[ \t]*$/ || /^#/ { next; }
		{ unit = unit " " $0; }
		END { scan(unit); }
	' ARCHITECTURE.md
}

# The code of a file, or of every file below a folder, without its // comments.
code_of() {
	if [ -d "$1" ]; then
		find "$1" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name 'CMakeLists.txt' \) -print0 |
			sort -z | xargs -0 cat
	else
		cat "$1"
	fi | sed -e 's#//.*##'
}

# Whether the code on standard input declares the unqualified name $1, members of $2:: included.
declares() {
	local name=$1 owner=${2:-} code
	code=$(grep -vE '^[[:space:]]*(return|else|case|throw|delete|new)\b')
	local qualifier='([A-Za-z_][A-Za-z0-9_]*(<[^>]*>)?::)*'
	# A function: a type before the name, nothing called or assigned before it on the line (the
	# lines that return, throw and the like were left out above).
	grep -qE "^[^(=]*[A-Za-z0-9_>&*][[:space:]]+[&*]*${qualifier}~?${name}[[:space:]]*\(" <<<"$code" && return 0
	# A type, an alias, a constant, a CMake target.
	grep -qE "\b(class|struct|enum|enum class|using|namespace)[[:space:]]+${name}\b" <<<"$code" && return 0
	grep -qE "^[^(=]*[A-Za-z0-9_>&*][[:space:]]+${name}[[:space:]]*(=|\{|\[|;)" <<<"$code" && return 0
	grep -qE "add_(library|executable)\(${name}\b" <<<"$code" && return 0
	# A class whose members are defined here, out of its body.
	[ -z "$owner" ] && grep -qE "^[^(=]*\b${name}(<[^>]*>)?::~?[A-Za-z_][A-Za-z0-9_]*[[:space:]]*\(" <<<"$code" && return 0
	return 1
}

checked=0
while IFS=$'\t' read -r path name; do
	[ -e "$path" ] || continue # reported above
	checked=$((checked + 1))
	bare=${name%%<*}
	bare=${bare%()}
	owner=${bare%::*}
	member=${bare##*::}
	code=$(code_of "$path")
	if [ "$owner" = "$bare" ]; then
		declares "$bare" <<<"$code" && continue
	else
		grep -qE "\b${owner}(<[^>]*>)?::${member}[[:space:]]*\(" <<<"$code" && continue
		declares "${owner##*::}" <<<"$code" && declares "$member" "$owner" <<<"$code" && continue
	fi
	fail "ARCHITECTURE.md lists \`$name\` under $path, which does not declare it"
done < <(listed_names)
echo "ARCHITECTURE.md: $checked names checked"
[ "$missing" -eq 0 ] || { echo "$missing finding(s)" >&2; exit 1; }
