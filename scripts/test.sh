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

# The suite under emulation, the exporter against simulated meters under qemu-user, and the
# package, which lintian must pass without an error or a warning.
run_cross() {  # Debian architecture
  local arch=$1 preset=cross-$1 cpu
  local dir=build/$preset
  case $arch in
    arm64) cpu=aarch64 ;;
    armhf) cpu=arm ;;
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
  lintian --fail-on error,warning "${debs[0]}"
  echo "== $preset: ${debs[0]}: lintian reports no error and no warning"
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
