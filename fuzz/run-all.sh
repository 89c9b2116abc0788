#!/usr/bin/env bash
# Runs every fuzz target for MINUTES each (fractions allowed: 0.5 is 30 s),
# as many at once as there are cores, and prints one line per target: executions, coverage
# (edges reached), and the inputs that crashed, leaked or timed out.
#
#   fuzz/run-all.sh MINUTES [TARGET...]
#
# Needs the fuzz preset built (cmake --preset fuzz && cmake --build --preset fuzz).
# Each target starts from its committed seeds (fuzz/corpus/<target>) plus what
# earlier runs found (<build>/fuzz-corpus/<target>); new inputs go only to the
# latter. Findings land in <build>/fuzz-findings/<target>/. Exits non-zero
# when any target found something.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${ORVIA_FUZZ_BUILD_DIR:-$here/../build-fuzz}"

if [ $# -lt 1 ] || ! [[ "$1" =~ ^[0-9]+(\.[0-9]+)?$ ]]; then
  echo "usage: $0 MINUTES [TARGET...]" >&2
  exit 2
fi
seconds=$(awk -v m="$1" 'BEGIN { s = int(m * 60); print (s < 1 ? 1 : s) }')
shift

# The dictionary each target uses.
declare -A dictionaries=(
  [manifest_fuzzer]=json.dict
  [settings_fuzzer]=json.dict
  [bridge_fuzzer]=bridge.dict
  [minisign_fuzzer]=minisign.dict
  [base64_fuzzer]=minisign.dict
  [url_fuzzer]=url.dict
  [version_date_fuzzer]=version_date.dict
  [headers_fuzzer]=headers.dict
  [appimage_archive_fuzzer]=archive.dict
)

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for seeds in "$here"/corpus/*/; do targets+=("$(basename "$seeds")"); done
fi

# Leaks are findings too; the UBSan runtime stops at the first report.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Stack traces with function names and lines.
for symbolizer in llvm-symbolizer /usr/lib/llvm-16/bin/llvm-symbolizer; do
  if command -v "$symbolizer" >/dev/null 2>&1; then
    export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v "$symbolizer")}"
    break
  fi
done

# One target per core at a time (ORVIA_FUZZ_JOBS overrides): each target is
# one process, so two cores run two targets in the time of one. Lines are
# printed in the targets' order once all have run.
jobs="${ORVIA_FUZZ_JOBS:-$(nproc)}"
results="$(mktemp -d)"
trap 'rm -rf "$results"' EXIT

fuzz_one() {
  local target="$1" binary="$build/fuzz/$1"
  if [ ! -x "$binary" ]; then
    printf '%-26s %8s %12s %10s %8s %s\n' "$target" - - - - "not built ($binary)" >"$results/$target"
    echo 1 >"$results/$target.failed"
    return
  fi
  local work="$build/fuzz-corpus/$target"
  local findings="$build/fuzz-findings/$target"
  local log="$build/fuzz-logs/$target.log"
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$findings/")
  local dict="${dictionaries[$target]:-}"
  if [ -n "$dict" ] && [ -f "$here/dict/$dict" ]; then args+=(-dict="$here/dict/$dict"); fi
  local before after status=ok
  before=$(find "$findings" -type f | wc -l)
  "$binary" "${args[@]}" "$work" "$here/corpus/$target" >"$log" 2>&1 || status="failed (see $log)"
  after=$(find "$findings" -type f | wc -l)
  local executions coverage crashes=$((after - before))
  # A target that dies early prints neither line.
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1) || true
  coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | sed 's/cov: //') || true
  if [ "$crashes" -gt 0 ] || [ "$status" != ok ]; then echo 1 >"$results/$target.failed"; fi
  printf '%-26s %8s %12s %10s %8s %s\n' "$target" "$seconds" "${executions:-?}" "${coverage:-?}" "$crashes" "$status" \
    >"$results/$target"
}

running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  running=$((running + 1))
done
wait

failed=0
printf '%-26s %8s %12s %10s %8s %s\n' target seconds executions coverage crashes status
for target in "${targets[@]}"; do
  cat "$results/$target"
  if [ -f "$results/$target.failed" ]; then failed=1; fi
done
exit "$failed"
