#!/usr/bin/env bash
# scripts/install-deps.sh against stand-ins for dpkg-query, dpkg, apt-get, id and sudo: each purpose
# asks for its own packages only, says what it installs before it does, installs nothing and
# touches no network when all is there, never reads standard input, and holds services back
# while it installs. Runs in a private mount namespace whose /usr/sbin is empty, so the
# service guard it lays there never reaches the host.
set -uo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

script=$PME_SOURCE_DIR/scripts/install-deps.sh

if [ "${1:-}" != --inside ]; then
	[ "$(id -u)" -eq 0 ] || skip "needs root for a private mount namespace"
	unshare --mount --propagation private true 2>/dev/null || skip "unshare --mount is not permitted here"
	exec unshare --mount --propagation private bash "$0" --inside
fi
mount -t tmpfs -o size=1m,mode=755 install_deps_sbin /usr/sbin

stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT
# The installed packages are listed in $STUBS/installed (* for all); every stand-in logs its call.
cat >"$stubs/dpkg-query" <<'STUB'
#!/bin/sh
for p; do :; done
grep -qx -e "$p" -e '\*' "$STUBS/installed" || exit 1
echo 'install ok installed'
STUB
cat >"$stubs/apt-get" <<'STUB'
#!/bin/sh
guard=absent
[ -x /usr/sbin/policy-rc.d ] && guard="exit $(/usr/sbin/policy-rc.d; echo $?)"
echo "apt-get $* stdin=$(readlink /proc/self/fd/0) guard=$guard" >>"$STUBS/log"
echo "apt-get $1 called"
STUB
# dpkg knows the foreign architectures listed in $STUBS/foreign.
cat >"$stubs/dpkg" <<'STUB'
#!/bin/sh
case $1 in
--print-foreign-architectures) cat "$STUBS/foreign" ;;
--add-architecture) echo "dpkg $* stdin=$(readlink /proc/self/fd/0)" >>"$STUBS/log" && echo "$2" >>"$STUBS/foreign" ;;
*) echo "dpkg $* not expected" >>"$STUBS/log" && exit 2 ;;
esac
STUB
cat >"$stubs/id" <<'STUB'
#!/bin/sh
echo "$STUB_UID"
STUB
cat >"$stubs/sudo" <<'STUB'
#!/bin/sh
echo "sudo $*" >>"$STUBS/log"
exit 1
STUB
chmod +x "$stubs"/*

# run UID INSTALLED ARG...: the script's output in $out, its status in $status, the stand-ins'
# calls in $log. dpkg knows the architectures in $foreign.
foreign=""
run() {
	local uid=$1 installed=$2
	shift 2
	tr ' ' '\n' <<<"$installed" >"$stubs/installed"
	tr ' ' '\n' <<<"$foreign" | sed '/^$/d' >"$stubs/foreign"
	: >"$stubs/log"
	# A terminal would be read by a prompting apt-get; a file stands in for it.
	out=$(STUBS=$stubs STUB_UID=$uid PATH="$stubs:$PATH" bash "$script" "$@" <"$stubs/installed" 2>&1)
	status=$?
	log=$(cat "$stubs/log")
}
has() { grep -qw -- "$2" <<<"$1"; }

# Everything present: nothing to do, and no apt-get at all, so no network.
for purposes in build test "test fuzz" bench cross-arm64 all; do
	# shellcheck disable=SC2086 # the purposes are words
	run 0 '*' $purposes
	[ "$status" -eq 0 ] || fail "$purposes, all present: exit $status: $out"
	[ -z "$log" ] || fail "$purposes, all present: called $log"
done

# Refused before anything is installed: no purpose, an unknown one, and a missing package
# without root (sudo is asked never to prompt).
while IFS='|' read -r uid purposes want_status; do
	# shellcheck disable=SC2086 # the purposes are words
	run "$uid" "" $purposes
	[ "$status" -eq "$want_status" ] || fail "'$purposes' as uid $uid: exit $status, want $want_status: $out"
	grep -q '^apt-get' <<<"$log" && fail "'$purposes' as uid $uid: apt-get called: $log"
done <<'CASES'
0||2
0|bogus|2
0|build bogus|2
1000|build|1
CASES
grep -q '^sudo -n ' <<<"$log" || fail "a missing package without root: sudo not asked non-interactively: $log"

# Only what is missing is installed.
run 0 "cmake g++" build
install=$(grep '^apt-get install' <<<"$log")
has "$install" cmake && fail "build with cmake present: installs cmake again: $install"
has "$install" libboost-dev || fail "build without Boost: does not install libboost-dev: $install"

# As root with nothing present: the packages of exactly the purposes asked for, named before
# apt-get runs, installed without standard input and with services held back.
while IFS='|' read -r purposes want refuse; do
	# shellcheck disable=SC2086 # the purposes are words
	run 0 "" $purposes
	[ "$status" -eq 0 ] || { fail "$purposes: exit $status: $out"; continue; }
	install=$(grep '^apt-get install' <<<"$log")
	[ -n "$install" ] || { fail "$purposes: apt-get install not called: $log"; continue; }
	grep -q '^apt-get update' <<<"$log" || fail "$purposes: no apt-get update before installing"
	for p in $want; do has "$install" "$p" || fail "$purposes: does not install $p"; done
	for p in $refuse; do has "$install" "$p" && fail "$purposes: installs $p, which it does not need"; done
	announced=$(sed -n '/installing:/p; /apt-get .* called/q' <<<"$out")
	for p in $want; do has "$announced" "$p" || fail "$purposes: does not name $p before installing"; done
	grep -v 'stdin=/dev/null' <<<"$log" | grep -q . && fail "$purposes: apt-get may read standard input: $log"
	grep -q 'guard=exit 101' <<<"$install" || fail "$purposes: services not held back while installing: $install"
	[ -e /usr/sbin/policy-rc.d ] && fail "$purposes: the service guard is left behind"
done <<'CASES'
build|cmake g++ libboost-dev zlib1g-dev|libprotobuf-dev protobuf-compiler libgtest-dev lintian prometheus clang-19 clang-format-19 wrk nginx-light
test|cmake libgtest-dev libprotobuf-dev protobuf-compiler lintian prometheus mbpoll clang-format-19|clang-19 wrk nginx-light valgrind
fuzz|cmake clang-19 libclang-rt-19-dev libprotobuf-dev protobuf-compiler|lintian prometheus wrk
bench|cmake libgtest-dev libprotobuf-dev wrk nginx-light valgrind|clang-19 lintian clang-format-19
test fuzz|cmake lintian clang-format-19 clang-19|wrk nginx-light
cross-arm64|cmake lintian crossbuild-essential-arm64 qemu-user-static libprotobuf-dev:arm64 libgtest-dev:arm64 protobuf-compiler|crossbuild-essential-armhf libprotobuf-dev:armhf clang-19 wrk
cross-armhf|cmake lintian crossbuild-essential-armhf qemu-user-static zlib1g-dev:armhf libboost-dev:armhf|crossbuild-essential-arm64 libboost-dev:arm64 clang-19
all|cmake lintian clang-19 wrk nginx-light crossbuild-essential-arm64 crossbuild-essential-armhf|
CASES

# A foreign architecture is added once, before the package lists are fetched, and only when
# dpkg does not know it yet; the host's own packages need none.
while IFS='|' read -r purposes known want_added; do
	foreign=$known
	# shellcheck disable=SC2086 # the purposes are words
	run 0 "" $purposes
	[ "$status" -eq 0 ] || { fail "$purposes knowing '$known': exit $status: $out"; continue; }
	added=$(sed -n 's/^dpkg --add-architecture \([^ ]*\).*/\1/p' <<<"$log" | sort | tr '\n' ' ')
	[ "$added" = "$want_added" ] || fail "$purposes knowing '$known': added '$added', want '$want_added'"
	if [ -n "$want_added" ]; then
		first_add=$(grep -n '^dpkg --add-architecture' <<<"$log" | head -n 1 | cut -d: -f1)
		update=$(grep -n '^apt-get update' <<<"$log" | head -n 1 | cut -d: -f1)
		[ "$first_add" -lt "$update" ] || fail "$purposes: the architecture is added after apt-get update"
	fi
done <<'CASES'
test||
cross-arm64||arm64 
cross-arm64|arm64|
cross-arm64 cross-armhf|armhf|arm64 
all||arm64 armhf 
CASES
foreign=""

finish
