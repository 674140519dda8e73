#!/usr/bin/env bash
# Builds the extension with the PHP tool chain (phpize, configure, make) in a scratch folder, the
# engine found through the pkg-config folder given, and checks that php loads the module.
# Usage: phpize_check.sh SOURCE_DIR PKG_CONFIG_DIR PHPIZE PHP
set -euo pipefail
src="$1" pc_dir="$2" phpize="$3" php="$4"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$src/config.m4" "$src"/*.c "$src"/*.h "$work/"
cd "$work"
"$phpize" >phpize.log 2>&1 || { cat phpize.log; exit 1; }
PKG_CONFIG_PATH="$pc_dir" ./configure --enable-vrex-host >configure.log 2>&1 || { cat configure.log; exit 1; }
make >make.log 2>&1 || { cat make.log; exit 1; }
modules="$("$php" -n -d extension="$work/modules/vrex_host.so" -m 2>&1)"
grep -qx vrex_host <<<"$modules" || { echo "php did not load the module:"; echo "$modules"; exit 1; }
echo "phpize build loads"
