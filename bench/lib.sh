# Shared by the benchmark scripts; sourced, not run.
# shellcheck shell=bash

# Every process a benchmark starts joins `started` by its PID and leaves with the script: on any
# way out each is stopped and waited for. The scratch directory in `tmp` goes too, unless the
# script sets keep_tmp=1 to leave its raw output there.
started=()
keep_tmp=0
stop_started() {
  trap - EXIT INT TERM
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$keep_tmp" != 1 ] && [ -n "${tmp:-}" ]; then rm -rf "$tmp"; fi
}
trap stop_started EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
