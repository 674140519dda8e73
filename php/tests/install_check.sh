#!/usr/bin/env bash
# Installs the php component of the build into a scratch folder (DESTDIR) and checks what an
# operator gets: the extension in PHP's extension folder under the prefix, the ini snippet in
# mods-available with its conf.d links for the CLI and php-fpm, a snippet whose extension line
# names the installed module and that documents every setting the module registers, and php-cli
# loading the installed module. The library it is loaded with is the folder ENGINE_DIR (the
# uninstrumented copy of libvrex.so.1: the installed one of a sanitizer build cannot go into php).
# Usage: install_check.sh BUILD_DIR PHP PREFIX SYSCONF_PHP_DIR EXTENSION_DEST ENGINE_DIR
set -euo pipefail
build="$1" php="$2" prefix="$3" php_conf="$4" extension_dest="$5" engine_dir="$6"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
DESTDIR="$work" cmake --install "$build" --component php >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install --component php"; }
module="$work$prefix/$extension_dest/vrex_host.so"
ini="$work$php_conf/mods-available/vrex.ini"
[[ -f "$module" ]] || fail "no module at $module"
[[ -f "$ini" ]] || fail "no ini snippet at $ini"
for sapi in cli fpm; do
  link="$work$php_conf/$sapi/conf.d/20-vrex.ini"
  [[ "$(readlink "$link")" == "../../mods-available/vrex.ini" ]] || fail "$link does not name the snippet"
done
grep -qx "extension=$prefix/$extension_dest/vrex_host.so" "$ini" || fail "the snippet's extension line: $(grep '^extension' "$ini")"
# Out of the box every match is recorded where neither error_reporting nor "@" reaches.
[[ "$(grep -E '^vrex\.' "$ini")" == "vrex.audit_log = syslog" ]] ||
  fail "the snippet's active settings are not exactly the syslog audit log: $(grep -E '^vrex\.' "$ini")"

readelf -d "$module" | grep -qE "RPATH|RUNPATH" && fail "the installed module carries a build-tree rpath"
out="$(LD_LIBRARY_PATH="$engine_dir" "$php" -n -d extension="$module" -d vrex.reload_interval=0 -i 2>&1)" ||
  fail "php with the installed module: $out"
grep -q "^vrex host => " <<<"$out" || fail "php did not load the installed module: $out"
registered="$(grep -oE '^vrex\.[a-z_]+' <<<"$out" | sort -u)"
documented="$(grep -oE '^;vrex\.[a-z_]+' "$ini" | cut -c2- | sort -u)"
[[ -n "$registered" && "$registered" == "$documented" ]] ||
  fail "settings registered and documented differ:"$'\n'"$(diff <(echo "$registered") <(echo "$documented"))"
echo "installed extension, snippet and links: ok ($(wc -l <<<"$registered") settings documented)"
