#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need.
# Idempotent: when everything is present it changes nothing and touches no network.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  libboost-dev libprotobuf-dev protobuf-compiler zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # tests: namespaces for the end-to-end runs, promtool, a third-party Modbus master, packaging checks
  util-linux procps iproute2 socat prometheus mbpoll dpkg-dev file systemd shellcheck groff-base
  # fuzzing (clang 14 cannot compile libstdc++ 12's <expected>; clang 19 can)
  clang-19 libclang-rt-19-dev
  # benchmarks and their peers
  wrk nginx-light python3-prometheus-client prometheus-node-exporter valgrind curl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    exec sudo -n "$0" "$@"
  fi
  echo "install-deps: missing packages: ${missing[*]}; run this script as root" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# The benchmark peers are servers; installing them must not start system services.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && made_policy=1
fi
trap '[ $made_policy -eq 1 ] && rm -f "$policy"' EXIT
apt-get update -qq </dev/null
apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
