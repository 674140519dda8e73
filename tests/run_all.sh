#!/usr/bin/env bash
# Builds and passes every test of the project, in three stages:
#   1. the checked build (warnings as errors, ASan + UBSan) and all CTest suites;
#   2. vrex_flow_check under valgrind's memcheck, over a plain build of its own;
#   3. every libFuzzer target (clang) on its seeds and saved regression inputs, for FUZZ_SECONDS each;
#   4. the Debian packages: built, installed with dpkg -i, checked (demo, hosts, php-cli), purged.
# Installs the Debian packages it needs first, when they are missing (see tools/debian_packages.sh).
# Usage: tests/run_all.sh            (FUZZ_SECONDS defaults to 30)
set -uo pipefail
cd "$(dirname "$0")/.."
source tools/debian_packages.sh
vrex_install_packages build tools test || exit 1
fuzz_seconds="${FUZZ_SECONDS:-30}"

passed=0
failed=0
stage() {
  local name=$1
  shift
  echo "=== $name"
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "=== $name FAILED"
    failed=$((failed + 1))
  fi
}

stage "unit tests" cmake --workflow --preset test
stage "memcheck" bash tests/valgrind_flow_check.sh build-memcheck
stage "fuzzing" bash -c "cmake --preset fuzz >/dev/null && cmake --build build-fuzz --target vrex_fuzz && bash fuzz/run_all.sh build-fuzz $fuzz_seconds"
stage "packages" bash tests/package_check.sh

echo "stages: $passed passed, $failed failed"
((failed == 0))
