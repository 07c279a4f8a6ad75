#!/usr/bin/env bash
# Installs the Debian packages that one or more purposes need, and no others:
#
#   install-deps.sh PURPOSE...
#
#   build   compile and run the exporter (what the demo needs; no libprotobuf)
#   test    build, plus everything the test suites, packaging checks, soak and format check run
#   fuzz    build, plus clang 19 with libFuzzer for the fuzz targets
#   bench   build, plus the benchmark library and the peers the benchmarks compare against
#   cross-arm64, cross-armhf
#           test, plus the cross toolchain, qemu-user and the target's development packages
#           (the foreign architecture is added to dpkg first)
#   all     every purpose above
#
# Says what it is about to install first. Idempotent: when everything is present it changes
# nothing and touches no network. Never reads standard input.
set -euo pipefail

usage() {
  echo "usage: $0 PURPOSE...   (purposes: build test fuzz bench cross-arm64 cross-armhf all)" >&2
  exit 2
}

# Each purpose's own packages; test, fuzz and bench build the exporter too.
packages_of() {
  case $1 in
    build)
      # dpkg-dev for dpkg-buildflags, which gives optimised builds their hardening flags.
      echo cmake ninja-build g++ pkg-config dpkg-dev libboost-dev zlib1g-dev
      ;;
    test)
      # unit suites; namespaces for the end-to-end runs (unshare, nsenter, ip); promtool and the
      # Prometheus server, curl to ask the exporter what Prometheus gets; a third-party Modbus
      # master; building, inspecting and linting the package; the unit and account checks; the
      # man page; the dashboard check; the formatter, pinned to one version so that every machine
      # formats alike. libprotobuf and protoc are the reference the protobuf encoder is checked
      # against.
      echo libgtest-dev libgmock-dev libbenchmark-dev libprotobuf-dev protobuf-compiler \
        util-linux iproute2 prometheus curl mbpoll dpkg-dev file binutils lintian systemd shellcheck \
        groff-base python3 clang-format-19
      ;;
    fuzz)
      # clang 14 cannot compile libstdc++ 12's <expected>; clang 19 can. The protobuf encoder's
      # target compares with libprotobuf.
      echo clang-19 libclang-rt-19-dev libprotobuf-dev protobuf-compiler
      ;;
    bench)
      # The release preset configures the unit suites too.
      echo libgtest-dev libgmock-dev libbenchmark-dev libprotobuf-dev protobuf-compiler \
        wrk nginx-light python3-prometheus-client prometheus-node-exporter valgrind curl iproute2
      ;;
    cross-*)
      # The host's protoc, cmake and test tools (from build and test) with the target's
      # libraries; the target binaries run under qemu-user. Benchmarks stay native.
      local arch=${1#cross-}
      echo "crossbuild-essential-$arch qemu-user-static dpkg-dev" \
        "libboost-dev:$arch libprotobuf-dev:$arch zlib1g-dev:$arch" \
        "libgtest-dev:$arch libgmock-dev:$arch"
      ;;
  esac
}

[ $# -ge 1 ] || usage
purposes=()
for arg in "$@"; do
  case $arg in
    build | test | fuzz | bench) wanted=(build "$arg") ;;
    cross-arm64 | cross-armhf) wanted=(build test "$arg") ;;
    all) wanted=(build test fuzz bench cross-arm64 cross-armhf) ;;
    *) echo "install-deps: unknown purpose '$arg'" >&2; usage ;;
  esac
  for p in "${wanted[@]}"; do
    [[ " ${purposes[*]} " == *" $p "* ]] || purposes+=("$p")
  done
done

packages=()
for p in "${purposes[@]}"; do
  read -ra own <<<"$(packages_of "$p")"
  for pkg in "${own[@]}"; do
    [[ " ${packages[*]} " == *" $pkg "* ]] || packages+=("$pkg")
  done
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything for ${purposes[*]} is present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    exec sudo -n "$0" "$@"
  fi
  echo "install-deps: missing for ${purposes[*]}: ${missing[*]}; run this script as root" >&2
  exit 1
fi

echo "install-deps: for ${purposes[*]}, installing: ${missing[*]}"
# Packages of another architecture are found only once dpkg knows it.
foreign=$(dpkg --print-foreign-architectures </dev/null)
for pkg in "${missing[@]}"; do
  arch=${pkg##*:}
  [ "$arch" != "$pkg" ] || continue
  if ! grep -qx "$arch" <<<"$foreign"; then
    echo "install-deps: adding the architecture $arch"
    dpkg --add-architecture "$arch" </dev/null
    foreign+=$'\n'$arch
  fi
done
export DEBIAN_FRONTEND=noninteractive
# Prometheus and the benchmark peers are servers; installing them must not start system services.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && made_policy=1
fi
trap '[ $made_policy -eq 1 ] && rm -f "$policy"' EXIT
apt-get update -qq </dev/null
apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
