#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time on a fresh copy of its seeds.
#
#   fuzz/run_all.sh BUILD_DIR SECONDS
#
# BUILD_DIR is a build configured with the "fuzz" preset and built (targets *_fuzz and
# vrex_make_seeds). The seeds are made anew into BUILD_DIR/fuzz-seeds/<target>/; each target first
# replays the saved regression inputs of tests/regressions/<target>/, then fuzzes a temporary copy
# of its seeds for SECONDS with leak detection. Logs go to BUILD_DIR/fuzz-logs/<target>.log and
# crashing inputs to BUILD_DIR/fuzz-artifacts/<target>/. Exits non-zero when any target crashed,
# leaked, hung, ran out of memory or printed a sanitizer report.
set -uo pipefail

if (($# != 2)) || ! [[ $2 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
build=$(cd "$1" && pwd) || exit 2
seconds=$2
source_dir=$(cd "$(dirname "$0")/.." && pwd)
regressions="$source_dir/tests/regressions"

seeds="$build/fuzz-seeds"
logs="$build/fuzz-logs"
artifacts="$build/fuzz-artifacts"
work=$(mktemp -d "${TMPDIR:-/tmp}/vrex-fuzz-run.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
# The targets' own work folders go here too, so that a target that crashed leaves nothing behind.
mkdir -p "$work/tmp"
export TMPDIR="$work/tmp"

rm -rf "$seeds" "$logs" "$artifacts"
mkdir -p "$logs" "$artifacts"
if ! "$build/fuzz/vrex_make_seeds" "$seeds"; then
  echo "fuzz: the seed maker failed" >&2
  exit 1
fi

mapfile -t targets < <(find "$build/fuzz" -maxdepth 1 -type f -name '*_fuzz' -perm -u+x -printf '%f\n' | sort)
if ((${#targets[@]} == 0)); then
  echo "fuzz: no targets in $build/fuzz" >&2
  exit 1
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:allocator_may_return_null=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# Markers of a finding in a log, whatever the exit status says.
findings='ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|ERROR: libFuzzer|SUMMARY: UndefinedBehaviorSanitizer|==[0-9]+== ?ERROR'

run_target() {
  local t=$1
  local exe="$build/fuzz/$t" log="$logs/$t.log" art="$artifacts/$t/" corpus="$work/$t"
  mkdir -p "$art" "$corpus"
  : >"$log"
  if [[ -d "$regressions/$t" ]] && [[ -n $(ls -A "$regressions/$t") ]]; then
    echo "== replay of $regressions/$t" >>"$log"
    if ! "$exe" -artifact_prefix="$art" "$regressions/$t"/* >>"$log" 2>&1; then
      echo "FAILED" >"$work/$t.status"
      return
    fi
  fi
  [[ -d "$seeds/$t" ]] && cp -R "$seeds/$t/." "$corpus/"
  echo "== fuzzing for $seconds s" >>"$log"
  "$exe" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -malloc_limit_mb=2048 -detect_leaks=1 \
    -print_final_stats=1 -artifact_prefix="$art" "$corpus" >>"$log" 2>&1
  local rc=$?
  if ((rc != 0)) || grep -Eq "$findings" "$log" || [[ -n $(ls -A "$art") ]]; then
    echo "FAILED" >"$work/$t.status"
  else
    echo "ok" >"$work/$t.status"
  fi
}

# As many targets at once as there are processors.
slots=$(nproc 2>/dev/null || echo 2)
running=0
for t in "${targets[@]}"; do
  run_target "$t" &
  running=$((running + 1))
  if ((running >= slots)); then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=()
for t in "${targets[@]}"; do
  status=$(cat "$work/$t.status" 2>/dev/null || echo FAILED)
  runs=$(grep -Eo 'stat::number_of_executed_units: [0-9]+' "$logs/$t.log" | tail -1 | grep -Eo '[0-9]+$')
  printf 'fuzz %-28s %-6s %s executions\n' "$t" "$status" "${runs:-?}"
  if [[ $status != ok ]]; then
    failed+=("$t")
    echo "---- last lines of $logs/$t.log" >&2
    tail -n 40 "$logs/$t.log" >&2
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${seconds} s each without findings"
