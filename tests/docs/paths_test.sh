#!/usr/bin/env bash
# paths.sh against a small tree of its own: a map that is true passes, and each way a map goes
# wrong is reported with the document, the file and the name.
# The backticks in the single-quoted maps and messages are Markdown's, not the shell's.
# shellcheck disable=SC2016
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

mkdir -p "$tree/src/link/include/link"
cat >"$tree/src/link/link.cpp" <<'CODE'
namespace link {
// Sleep is only named in this comment.
errors::Status Link::Exchange(const Frame& request) {
  return Send(request);
}
}  // namespace link
CODE
cat >"$tree/src/link/include/link/link.hpp" <<'CODE'
class Link {
 public:
  void Reopen() { port_.reset(); }
  errors::Status Exchange(const Frame& request);
};
constexpr int kTimeout = 1;
CODE
echo "# Contributing" >"$tree/CONTRIBUTING.md"

failures=0
check() { # what, map, wanted output (a pattern per line; none for a pass)
	printf '%s\n' "$2" >"$tree/ARCHITECTURE.md"
	local out
	out=$(PME_SOURCE_DIR=$tree bash "$here/paths.sh" 2>&1)
	local rc=$?
	if [ -z "$3" ]; then
		[ "$rc" -eq 0 ] && return
	else
		local ok=1 line
		while IFS= read -r line; do grep -qF -- "$line" <<<"$out" || ok=0; done <<<"$3"
		[ "$rc" -ne 0 ] && [ "$ok" -eq 1 ] && return
	fi
	echo "FAIL: $1 (exit $rc):" >&2
	echo "$out" >&2
	failures=$((failures + 1))
}

check "a true map" \
	'1. `src/link/link.cpp`: `Link::Exchange` sends, and `Link::Reopen` of
   `src/link/include/link/link.hpp` opens again; `kTimeout` and `Link` there.
- `src/link`: `Link`, `kTimeout`; `std::chrono::steady_clock` is not ours.' ''
check "a name under the wrong file" \
	'1. `src/link/link.cpp`: `kTimeout`.' \
	'ARCHITECTURE.md lists `kTimeout` under src/link/link.cpp, which does not declare it'
check "a name only in a comment" \
	'| `src/link/link.cpp` | `Sleep` |' \
	'ARCHITECTURE.md lists `Sleep` under src/link/link.cpp, which does not declare it'
check "a call is no declaration, nor a member of another class" \
	'- `src/link/link.cpp`: `Send`, `Port::Exchange`.' \
	'ARCHITECTURE.md lists `Send` under src/link/link.cpp, which does not declare it
ARCHITECTURE.md lists `Port::Exchange` under src/link/link.cpp, which does not declare it'
check "a path that does not exist" \
	'- `src/link/gone.cpp`: `Gone`.' \
	'ARCHITECTURE.md names src/link/gone.cpp, which does not exist'
check "a list item ends what the path before it covers" \
	'- `src/link/include/link/link.hpp`: `Link`.
- `Reopen` has no file.
- `src/link/link.cpp`: `Reopen`.' \
	'ARCHITECTURE.md lists `Reopen` under src/link/link.cpp, which does not declare it'

[ "$failures" -eq 0 ] || exit 1
echo "paths.sh: every case as wanted"
