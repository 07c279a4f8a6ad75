#!/usr/bin/env bash
# Installs what the chosen stages need when it is missing, builds and runs every test: the
# formatting check, the optimised build with warnings as errors, the same suite under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer, the bounded fuzzers,
# the short soak, and the arm64 and armhf cross builds with their suites, a run of the exporter
# and their packages under qemu-user. Exits non-zero when anything fails.
#
#   PME_STAGES="ci asan" scripts/test.sh   runs only the named stages
#                                          (format ci asan tsan fuzz soak cross-arm64 cross-armhf)
set -euo pipefail
cd "$(dirname "$0")/.."

stages=${PME_STAGES:-format ci asan tsan fuzz soak cross-arm64 cross-armhf}
purposes=()
for stage in $stages; do
  case $stage in
    format | ci | asan | tsan | soak) purposes+=(test) ;;
    fuzz) purposes+=(fuzz) ;;
    cross-arm64 | cross-armhf) purposes+=("$stage") ;;
    *) echo "test.sh: unknown stage $stage" >&2; exit 2 ;;
  esac
done
bash scripts/install-deps.sh "${purposes[@]}"
jobs=$(nproc)

run_suite() {  # preset
  local preset=$1
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$jobs"
}

# On a 32-bit target every call that takes or gives a time or a file offset must reach glibc's
# 64-bit entry point (__clock_gettime64, __fstat64_time64, open64 ...): a program still importing
# the 32-bit name of one breaks in January 2038, or past 2 GiB. Which names have such a twin the
# target's own libc says: __NAME64, __NAME64_r or __NAME_time64 for times, NAME64 for offsets
# (and __NAME64_2, __NAME64_chk for their fortified forms).
check_64bit_time() {  # package, cross triplet
  local deb=$1 triplet=$2 root twins elf narrow failed=0
  twins=$("$triplet-nm" -D --defined-only "/lib/$triplet/libc.so.6" | awk '{print $3}' |
    sed 's/@.*//' | sed -nE 's/^__(.+)_time64$/\1/p; s/^__(.+)64$/\1/p; s/^__(.+)64_r$/\1_r/p
      s/^(__.+)64(_2|_chk)$/\1\2/p; s/^([a-z].+)64(_r|v2)?$/\1\2/p' |
    grep -vxE '(strto|wcsto|strfrom)f' | sort -u)  # strtof64 and kin convert _Float64
  # Debian 12's armhf libstdc++ has 32-bit time itself: its wall clock and file times are no use.
  local wall_clock
  mapfile -t wall_clock < <("$triplet-nm" -D --defined-only "/usr/lib/$triplet/libstdc++.so.6" |
    awk '{print $3}' | sed 's/@.*//' | grep -E 'last_write_time|file_clock')
  wall_clock+=(_ZNSt6chrono3_V212system_clock3nowEv)
  root=$(mktemp -d)
  dpkg-deb -x "$deb" "$root"
  while IFS= read -r elf; do
    narrow=$("$triplet-nm" -D --undefined-only "$elf" | awk '{print $2}' | sed 's/@.*//' |
      grep -Fx -f <(printf '%s\n' "$twins" "${wall_clock[@]}") || true)
    if [ -n "$narrow" ]; then
      echo "${elf#"$root"/}: 32-bit time or offset calls: $(tr '\n' ' ' <<<"$narrow")" >&2
      failed=1
    fi
  done < <(find "$root" -type f -perm -u+x -exec sh -c 'head -c4 "$1" | grep -q ELF' _ {} \; -print)
  rm -rf "$root"
  [ $failed -eq 0 ] || exit 1
  echo "== $(basename "$deb"): every time and offset call is the 64-bit one"
}

# The suite under emulation, the exporter against simulated meters under qemu-user, and the
# package, which lintian must pass without an error or a warning, and, with its experimental
# tags, without the large-file one.
run_cross() {  # Debian architecture
  local arch=$1 preset=cross-$1 cpu triplet
  local dir=build/$preset
  case $arch in
    arm64) cpu=aarch64 triplet=aarch64-linux-gnu ;;
    armhf) cpu=arm triplet=arm-linux-gnueabihf ;;
  esac
  run_suite "$preset"
  echo "== $preset: the exporter under qemu-$cpu-static"
  # -L / as in the toolchain file: the cross toolchain's root deadlocks at the first thread.
  bash scripts/smoke.sh "$dir" "/usr/bin/qemu-$cpu-static" -L /
  echo "== $preset: package"
  rm -rf "$dir/package"
  cpack -G DEB --config "$dir/CPackConfig.cmake" -B "$dir/package" >/dev/null
  local debs=("$dir"/package/powermeter-exporter_*_"$arch".deb)
  [ -f "${debs[0]}" ] || { echo "$preset: no package for $arch in $dir/package" >&2; exit 1; }
  local out
  out=$(lintian -E --display-info --fail-on error,warning "${debs[0]}") || { echo "$out"; exit 1; }
  echo "$out"
  if grep -q 'binary-file-built-without-LFS-support' <<<"$out"; then
    echo "$preset: a binary is built without large-file support" >&2
    exit 1
  fi
  echo "== $preset: ${debs[0]}: lintian reports no error, no warning, no large-file tag"
  # 64-bit targets have nothing else: there NAME64 is only another name of NAME.
  if [ "$arch" = armhf ]; then check_64bit_time "${debs[0]}" "$triplet"; fi
}

for stage in $stages; do
  case $stage in
    format) echo "== format"; bash scripts/format.sh --check ;;
    ci | asan | tsan) run_suite "$stage" ;;
    cross-arm64 | cross-armhf) run_cross "${stage#cross-}" ;;
    fuzz | soak)
      script=scripts/$stage.sh
      if [ ! -f "$script" ]; then echo "== $stage: $script not present, skipped"; continue; fi
      echo "== $stage"
      if [ "$stage" = soak ]; then
        bash "$script" --short
        # the same under the unit's memory, task and descriptor limits, where cgroups can be made
        status=0
        bash "$script" --short --limits || status=$?
        [ $status -eq 77 ] && echo "== soak under the unit's limits skipped"
        [ $status -eq 0 ] || [ $status -eq 77 ] || exit $status
      else
        bash "$script"
      fi
      ;;
  esac
done
echo "== all stages passed: $stages"
