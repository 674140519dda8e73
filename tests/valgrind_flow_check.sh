#!/usr/bin/env bash
# Runs vrex_flow_check under valgrind's memcheck over installed databases, intact and damaged (the
# Memcheck cases of installed_memcheck_faults_test). Valgrind cannot run sanitized binaries, so
# this configures a plain optimised build of its own, with its data directory inside it.
#   tests/valgrind_flow_check.sh [BUILD_DIR]      (default: <source>/build-memcheck)
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$src/build-memcheck}"
build="$(mkdir -p "$build" && cd "$build" && pwd)"

if ! command -v valgrind >/dev/null 2>&1; then
  echo "valgrind_flow_check: valgrind is not installed" >&2
  exit 1
fi

# Warnings are enforced by the checked build; an optimised one may add others of no concern here.
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVREX_WERROR=OFF \
      -DVREX_SANITIZE=OFF -DVREX_BUILD_BENCH=OFF -DVREX_BUILD_FUZZ=OFF -DVREX_DATA_DIR="$build/data/"
cmake --build "$build" --target vrex_flow_check installed_memcheck_faults_test

# A skipped case (valgrind missing, a sanitized build) fails here instead.
VREX_REQUIRE_MEMCHECK=1 ctest --test-dir "$build" -R '^Memcheck\.' --output-on-failure --no-tests=error
