#!/usr/bin/env bash
# Builds the fuzz targets (the "fuzz" preset: clang 19, every library instrumented for libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs each for a bounded time over a
# scratch copy of its seed corpus in fuzz/corpus/, several at once. Prints per target the
# executions, the coverage libFuzzer reached (cov: edges, ft: features) and the corpus size, and
# exits non-zero when any target finds a crash, a leak, a slow input or a broken invariant; the
# input that did it is kept in the build directory's fuzz-artifacts/ and shown in hexadecimal.
#
#   scripts/fuzz.sh [SECONDS]              runs each target for SECONDS (default 60)
#   scripts/fuzz.sh --minimise [SECONDS]   a long run that then merges (-merge=1) what the
#                                          grown corpus adds into fuzz/corpus/<target>: only
#                                          inputs with new features join, no seed is removed
#
# Environment:
#   PME_FUZZ_TARGETS="accept procfs"   only these targets
#   PME_FUZZ_JOBS=N                    targets run at once (default: one per core, all at most)
#   PME_FUZZ_RUNS=N                    a target stops after N executions even before SECONDS
#   PME_FUZZ_BUILD_JOBS=N              compile jobs (default 6: the machine is shared)
#   PME_FUZZ_BUILD_DIR=DIR             an already configured fuzz build instead of the preset
#   PME_FUZZ_KEEP=DIR                  keeps the grown corpora in DIR/<target> (long runs)
set -euo pipefail
cd "$(dirname "$0")/.."

minimise=0
if [ "${1:-}" = --minimise ]; then minimise=1; shift; fi
seconds=${1:-60}
runs=${PME_FUZZ_RUNS:--1}
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)) || ! [[ $runs =~ ^(-1|[0-9]+)$ ]]; then
  echo "usage: scripts/fuzz.sh [--minimise] [SECONDS]   (PME_FUZZ_RUNS: a number)" >&2
  exit 2
fi
build_jobs=${PME_FUZZ_BUILD_JOBS:-6}

all_targets="modbus_answer accept accept_encoding route_path http_request procfs log_value
  proto_encoder"
targets=${PME_FUZZ_TARGETS:-$all_targets}

# Per target: longest input and dictionary. Inputs stay near what the place can take in one go.
options() {
  case $1 in
    modbus_answer) echo "-max_len=600" ;;
    accept) echo "-max_len=16384 -dict=fuzz/accept.dict" ;;
    accept_encoding) echo "-max_len=1024" ;;
    route_path) echo "-max_len=1024 -dict=fuzz/route_path.dict" ;;
    http_request) echo "-max_len=16384 -dict=fuzz/http_request.dict" ;;
    procfs) echo "-max_len=4096" ;;
    log_value) echo "-max_len=1024" ;;
    proto_encoder) echo "-max_len=4096" ;;
    *) echo "fuzz.sh: unknown target $1" >&2; return 1 ;;
  esac
}
for t in $targets; do options "$t" >/dev/null; done

if ! command -v clang++-19 >/dev/null; then
  echo "fuzz.sh: clang++-19 is missing (Debian packages clang-19 and libclang-rt-19-dev)" >&2
  exit 2
fi

fuzzers=()
for t in $targets; do fuzzers+=("${t}_fuzzer"); done
if [ -n "${PME_FUZZ_BUILD_DIR:-}" ]; then
  build=$PME_FUZZ_BUILD_DIR
  echo "== fuzz: building ${fuzzers[*]} in $build"
  cmake --build "$build" --target "${fuzzers[@]}" -j "$build_jobs" >"$build/fuzz-build.log" 2>&1 ||
    { cat "$build/fuzz-build.log"; exit 1; }
else
  build=build/fuzz
  echo "== fuzz: configuring and building ${fuzzers[*]} (preset fuzz)"
  mkdir -p "$build"
  { cmake --preset fuzz && cmake --build --preset fuzz --target "${fuzzers[@]}" -j "$build_jobs"; } \
    >"$build/fuzz-build.log" 2>&1 || { cat "$build/fuzz-build.log"; exit 1; }
fi

count=$(wc -w <<<"$targets")
parallel=${PME_FUZZ_JOBS:-$(nproc)}
((parallel > count)) && parallel=$count
((parallel < 1)) && parallel=1

artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"
work=$(mktemp -d "${TMPDIR:-/tmp}/pme-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer

# Runs one target; leaves "rc executions exec/s new-units cov ft corpus" in $work/<target>.result.
run_one() {
  local t=$1 corpus=$work/corpus/$1 log=$work/$1.log rc=0
  mkdir -p "$corpus"
  cp fuzz/corpus/"$t"/* "$corpus"/
  rm -f "$artifacts/$t"-*
  # shellcheck disable=SC2046 # the options are words
  "$build/fuzz/${t}_fuzzer" $(options "$t") -max_total_time="$seconds" -runs="$runs" -timeout=5 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$corpus" \
    </dev/null >"$log" 2>&1 || rc=$?
  local execs rate added
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  [ -n "$execs" ] || execs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  added=$(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -1)
  # The last status line ("#N DONE cov: C ft: F corp: U/SIZE ...") holds the coverage reached.
  local status cov ft corp
  status=$(grep -E '^#[0-9]+.* cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$status")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$status")
  corp=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$status")
  echo "$rc ${execs:-0} ${rate:--} ${added:--} ${cov:--} ${ft:--} ${corp:--}" >"$work/$t.result"
  if [ -n "${PME_FUZZ_KEEP:-}" ]; then
    mkdir -p "$PME_FUZZ_KEEP/$t"
    cp "$corpus"/* "$PME_FUZZ_KEEP/$t"/
  fi
  if ((minimise)) && [ "$rc" = 0 ]; then
    local before
    before=$(find fuzz/corpus/"$t" -type f | wc -l)
    # shellcheck disable=SC2046 # the options are words
    "$build/fuzz/${t}_fuzzer" $(options "$t") -merge=1 -timeout=5 fuzz/corpus/"$t" "$corpus" \
      </dev/null >"$work/$t.merge.log" 2>&1 || { echo "merge failed" >"$work/$t.merged"; return; }
    echo "+$(($(find fuzz/corpus/"$t" -type f | wc -l) - before)) seeds" >"$work/$t.merged"
  fi
}

limit="${seconds}s"
((runs >= 0)) && limit="$limit or $runs executions"
echo "== fuzz: $count targets, $limit each, $parallel at a time"
for t in $targets; do
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  run_one "$t" &
done
wait

failed=0
row='%-16s %12s %8s %9s %7s %7s %7s  %s\n'
# shellcheck disable=SC2059 # the format is ours
printf "$row" target executions exec/s "new units" cov ft corpus result
for t in $targets; do
  read -r rc execs rate added cov ft corp <"$work/$t.result"
  result=ok
  if [ "$rc" != 0 ]; then result="FAILED (exit $rc)"; failed=1; fi
  [ -f "$work/$t.merged" ] && result="$result, corpus $(cat "$work/$t.merged")"
  # shellcheck disable=SC2059
  printf "$row" "$t" "$execs" "$rate" "$added" "$cov" "$ft" "$corp" "$result"
done
for t in $targets; do
  read -r rc _ <"$work/$t.result"
  [ "$rc" = 0 ] && continue
  echo "== fuzz: $t failed; the end of its log:"
  grep -v -e '^#[0-9]' -e '^INFO:' "$work/$t.log" | tail -60
  for a in "$artifacts/$t"-*; do
    [ -f "$a" ] || continue
    echo "-- input $a ($(wc -c <"$a") bytes; the first 512 shown):"
    head -c 512 "$a" | od -A d -t x1z -v
  done
done
exit $failed
