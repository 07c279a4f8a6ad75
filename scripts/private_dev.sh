#!/usr/bin/env bash
# Runs a command with its own view of /dev: the host's entries, plus whatever DEVDIR holds
# (ttyUSB0 and ttyUSB1 links to simulated meters). The host's /dev is never changed.
#
#   private_dev.sh [--net] DEVDIR COMMAND [ARG...]
#
# --net also gives the command a network namespace of its own with only loopback, so its fixed
# port cannot clash with anything on the host. Exits 77 when no namespace can be made.
set -euo pipefail

if [ "${1:-}" = --inside ]; then
  shift
  net=$1 devdir=$2
  shift 2
  old=$(mktemp -d /tmp/private_dev.XXXXXX)
  mount --rbind /dev "$old"
  mount -t tmpfs -o mode=755,size=64k private_dev /dev
  # DEVDIR's entries are reached through links, so the caller can re-point them at any time
  # (a meter unplugged and plugged in again) and leaves nothing behind in DEVDIR.
  for entry in "$devdir"/*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    ln -s "$entry" "/dev/${entry##*/}"
  done
  for entry in "$old"/* "$old"/.[!.]*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    target=/dev/${entry##*/}
    if [ -e "$target" ] || [ -L "$target" ]; then continue; fi
    if [ -L "$entry" ]; then
      cp -P "$entry" "$target"
    elif [ -d "$entry" ]; then
      mkdir "$target" && mount --rbind "$entry" "$target"
    else
      touch "$target" && mount --bind "$entry" "$target"
    fi
  done
  umount -l "$old" && rmdir "$old"
  [ "$net" = 1 ] && ip link set lo up
  exec "$@"
fi

net=0
if [ "${1:-}" = --net ]; then net=1; shift; fi
[ $# -ge 2 ] || { echo "usage: $0 [--net] DEVDIR COMMAND [ARG...]" >&2; exit 2; }
devdir=$(cd "$1" && pwd)
shift

flags=(--mount --propagation private)
[ $net = 1 ] && flags+=(--net)
if [ "$(id -u)" -ne 0 ]; then
  if ! unshare --user --map-root-user true 2>/dev/null; then
    echo "private_dev: cannot make a private /dev: needs root or unprivileged user namespaces" \
         "(sysctl kernel.unprivileged_userns_clone=1)" >&2
    exit 77
  fi
  flags=(--user --map-root-user "${flags[@]}")
fi
if ! unshare "${flags[@]}" true 2>/dev/null; then
  echo "private_dev: cannot make a private /dev: unshare ${flags[*]} is not permitted here" >&2
  exit 77
fi
exec unshare "${flags[@]}" "$0" --inside "$net" "$devdir" "$@"
