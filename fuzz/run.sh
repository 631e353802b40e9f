#!/usr/bin/env bash
# Runs libFuzzer targets of a fuzz build.
#   fuzz/run.sh BUILD_DIR SECONDS PARALLEL [TARGET...]
# With FUZZ_WALL_BUDGET set (seconds), each target mutates for less than
# SECONDS when the targets at PARALLEL at once would take longer than that
# budget, never below FUZZ_MIN_SECONDS (5): the short run of "make test"
# stays about the same length on a small machine as targets are added.
# Each target (all of BUILD_DIR/fuzz/fuzz_* when none is named) first runs
# every input of fuzz/regressions/<name>/ once, then every seed of
# fuzz/corpus/<name>/, then mutates for SECONDS. New inputs go to BUILD_DIR/fuzz-work/<name>/corpus,
# never into the repository; a failing input is kept as
# BUILD_DIR/fuzz-work/<name>/crash-* (or leak-*, timeout-*, oom-*): copy it
# into fuzz/regressions/<name>/ with the fix. PARALLEL targets run at once.
# Exit status 1 when any target failed; its log is printed.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
seconds="$2"
parallel="$3"
shift 3
FUZZ_RSS_LIMIT_MB="${FUZZ_RSS_LIMIT_MB:-2048}"
FUZZ_TIMEOUT="${FUZZ_TIMEOUT:-2}"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for bin in "$build"/fuzz/fuzz_*; do
    [ -x "$bin" ] && targets+=("$(basename "$bin" | sed 's/^fuzz_//')")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $build/fuzz" >&2
  exit 1
fi
if [ -n "${FUZZ_WALL_BUDGET:-}" ]; then
  share=$(( FUZZ_WALL_BUDGET * parallel / ${#targets[@]} ))
  floor="${FUZZ_MIN_SECONDS:-5}"
  [ "$share" -lt "$floor" ] && share="$floor"
  if [ "$share" -lt "$seconds" ]; then
    echo "fuzz: ${#targets[@]} targets, $parallel at once, ${FUZZ_WALL_BUDGET} s budget: $share s of mutation each"
    seconds="$share"
  fi
fi

run_one() {
  local name="$1"
  local work="$build/fuzz-work/$name"
  mkdir -p "$work/corpus"
  rm -f "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*
  local env=(ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:${ASAN_OPTIONS:-}"
             UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}")
  local limits=(-timeout="$FUZZ_TIMEOUT" -rss_limit_mb="$FUZZ_RSS_LIMIT_MB")
  # Regression inputs once each, apart: they may be far longer than the
  # seeds, and would otherwise raise the length of every mutated input.
  local regressions=()
  [ -d "$here/regressions/$name" ] && mapfile -t regressions < <(find "$here/regressions/$name" -type f ! -name '.*' | sort)
  if [ ${#regressions[@]} -gt 0 ]; then
    if ! env "${env[@]}" "$build/fuzz/fuzz_$name" "${limits[@]}" -artifact_prefix="$work/" "${regressions[@]}" \
        >"$work/regressions.log" 2>&1; then
      echo "FAIL $name: a regression input fails again"
      tail -n 60 "$work/regressions.log"
      return 1
    fi
  fi
  local dirs=("$work/corpus")
  [ -d "$here/corpus/$name" ] && dirs+=("$here/corpus/$name")
  local extra=()
  [ -f "$here/$name.dict" ] && extra+=("-dict=$here/$name.dict")
  env "${env[@]}" "$build/fuzz/fuzz_$name" -max_total_time="$seconds" "${limits[@]}" \
      -print_final_stats=1 -artifact_prefix="$work/" "${extra[@]}" "${dirs[@]}" \
      >"$work/log" 2>&1
  local status=$?
  local done_line execs
  done_line="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/log" | tail -1)"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)"
  if [ $status -ne 0 ]; then
    echo "FAIL $name (exit $status)"
    tail -n 60 "$work/log"
    return 1
  fi
  # "cov:" counts the edges reached, "ft:" the features, "corp:" the corpus.
  echo "ok   $name: ${execs:-?} executions, ${done_line#*DONE}"
}
export -f run_one
export here build seconds FUZZ_RSS_LIMIT_MB FUZZ_TIMEOUT

printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {} || exit 1
