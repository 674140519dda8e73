#!/usr/bin/env bash
# Builds the tools with a data directory inside the build tree, compiles the sample rules into it,
# runs their case file and checks a matching and a non-matching flow with vrex_flow_check. Needs no root and leaves /usr/share
# alone. Usage: tools/demo.sh [BUILD_DIR]   (default: build-demo in the source tree)
# Installs the Debian packages it needs first, when they are missing (see tools/debian_packages.sh).
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
source "$src/tools/debian_packages.sh"
vrex_install_packages build tools
build="${1:-$src/build-demo}"
build="$(mkdir -p "$build" && cd "$build" && pwd)"

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVREX_BUILD_TESTS=OFF -DVREX_BUILD_BENCH=OFF -DVREX_DATA_DIR="$build/data/" >/dev/null
cmake --build "$build" --target vrex_flow_check vrex_rules_compile vrex_rules_test >/dev/null

# Both generations into a directory of their own, tried with the sample's case file.
"$build/vrex_rules_compile" -q -o "$build/data-both" "$src/examples/rules/sample.json"
echo '$ vrex_rules_test -q data-both examples/rules/sample.cases.json    # both generations'
"$build/vrex_rules_test" -q "$build/data-both" "$src/examples/rules/sample.cases.json"

# vrex_flow_check walks the first generation's chains of the installed data directory (a host
# uses them when no second-generation database is installed): install that generation there.
"$build/vrex_rules_compile" -w v1,whitelist,script-rules,exclude "$src/examples/rules/sample.json"
echo
echo '$ vrex_flow_check eval "e|b|"    # eval right after base64_decode (first generation)'
"$build/vrex_flow_check" eval "e|b|"
echo
echo '$ vrex_flow_check eval "e|o|"    # eval after fopen'
"$build/vrex_flow_check" eval "e|o|"
