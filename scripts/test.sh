#!/usr/bin/env bash
# Installs what the chosen stages need when it is missing, builds and runs every test: the
# formatting check, the optimised build with warnings as errors, the same suite under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer, the bounded fuzzers
# and the short soak. Exits non-zero when anything fails.
#
#   PME_STAGES="ci asan" scripts/test.sh   runs only the named stages (format ci asan tsan fuzz soak)
set -euo pipefail
cd "$(dirname "$0")/.."

stages=${PME_STAGES:-format ci asan tsan fuzz soak}
purposes=()
for stage in $stages; do
  case $stage in
    format | ci | asan | tsan | soak) purposes+=(test) ;;
    fuzz) purposes+=(fuzz) ;;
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

for stage in $stages; do
  case $stage in
    format) echo "== format"; bash scripts/format.sh --check ;;
    ci | asan | tsan) run_suite "$stage" ;;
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
