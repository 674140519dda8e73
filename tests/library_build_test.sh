#!/usr/bin/env bash
# Builds the library alone, as a packager would, and builds hosts against its installed files:
#   1. each optional component, with its dependency hidden, stops the configure step and names the
#      Debian package to install;
#   2. a library-only build configures without any of them, builds, and installs into a prefix
#      exactly the library, its header, the pkg-config file and the CMake package;
#   3. a tiny C host builds against that prefix with find_package(vrex CONFIG) and with pkg-config,
#      and runs (rpath for one, LD_LIBRARY_PATH for the other).
# Usage: tests/library_build_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
configure() { nice cmake -S "$src" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
# CMake wraps its messages: search the log as one line.
says() { tr -s ' \n' '  ' <"$1" | grep -q "$2"; }

# 1. Missing dependencies, one component at a time: option, hidden package, expected Debian name.
while read -r option hidden package; do
  log="$work/requires-$option-$hidden.log"
  if configure -B "$work/requires-$option-$hidden" -DVREX_BUILD_TESTS=OFF \
               -D"$option"=ON -DCMAKE_DISABLE_FIND_PACKAGE_"$hidden"=ON >"$log" 2>&1; then
    fail "$option configured with $hidden hidden"
  fi
  says "$log" "$option needs .*install the Debian package $package" ||
    { cat "$log"; fail "$option: no message naming $package"; }
done <<'CASES'
VREX_BUILD_TOOLS nlohmann_json nlohmann-json3-dev
VREX_BUILD_TOOLS yaml-cpp libyaml-cpp-dev
VREX_BUILD_TESTS GTest libgtest-dev
VREX_BUILD_BENCH benchmark libbenchmark-dev
CASES
# The fuzzers need clang as the compiler; a configure with gcc says so.
if configure -B "$work/requires-fuzz" -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc -DVREX_BUILD_TESTS=OFF \
             -DVREX_BUILD_FUZZ=ON >"$work/requires-fuzz.log" 2>&1; then
  fail "VREX_BUILD_FUZZ configured with gcc"
fi
says "$work/requires-fuzz.log" "VREX_BUILD_FUZZ needs clang" || { cat "$work/requires-fuzz.log"; fail "fuzz message"; }

# 2. The library alone, with every optional package hidden.
build="$work/library"
prefix="$work/prefix"
configure -B "$build" -DVREX_BUILD_TESTS=OFF -DVREX_BUILD_BENCH=OFF -DVREX_BUILD_TOOLS=OFF -DVREX_BUILD_PHP=OFF \
          -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON \
          -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_DISABLE_FIND_PACKAGE_yaml-cpp=ON \
          -DCMAKE_INSTALL_PREFIX="$prefix" >"$work/library-configure.log" 2>&1
if grep -q '^HS_COMPILER_LIBRARY:' "$build/CMakeCache.txt"; then
  fail "the library-only build looked for the Hyperscan compiler library"
fi
nice cmake --build "$build" -j 4 >"$work/library-build.log"
cmake --install "$build" >"$work/library-install.log"
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
major=${version%%.*}
expected=$(printf '%s\n' "include/vrex/vrex.h" "$libdir/libvrex.so" "$libdir/libvrex.so.$major" \
             "$libdir/libvrex.so.$version" "$libdir/pkgconfig/vrex.pc" "$libdir/cmake/vrex/vrexConfig.cmake" \
             "$libdir/cmake/vrex/vrexConfigVersion.cmake" "$libdir/cmake/vrex/vrexTargets.cmake" \
             "$libdir/cmake/vrex/vrexTargets-release.cmake" | sort)
installed=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
[[ "$installed" == "$expected" ]] || fail "installed files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$installed"))"

# 3. A host against the installed package, both ways.
host_src="$src/tests/package-host"
nice cmake -S "$host_src" -B "$work/host-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$work/host-cmake.log"
nice cmake --build "$work/host-cmake" >>"$work/host-cmake.log"
out=$("$work/host-cmake/host") || fail "CMake-built host: $out"
[[ "$out" == "vrex $version" ]] || fail "CMake-built host printed: $out"

export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
[[ "$(pkg-config --modversion vrex)" == "$version" ]] || fail "pkg-config version $(pkg-config --modversion vrex)"
# shellcheck disable=SC2046
cc -o "$work/host-pc" "$host_src/host.c" $(pkg-config --cflags --libs vrex)
out=$(LD_LIBRARY_PATH="$(pkg-config --variable=libdir vrex)" "$work/host-pc") || fail "pkg-config host: $out"
[[ "$out" == "vrex $version" ]] || fail "pkg-config host printed: $out"
echo "library-only build, install and both hosts: ok ($version)"
