#!/usr/bin/env bash
# Builds the Debian packages (cmake --workflow --preset package), installs them on this machine with
# dpkg -i, and checks them as an operator would use them: the demo from the installed tools and
# sample rules, a host built against the installed development files (CMake and pkg-config, no
# rpath: the library is found through ldconfig), the PHP extension in php-cli, and rules shipped
# as Debian packages (tests/rules_package_check.sh). The packages
# and the databases compiled for the demo are purged again at the end, also on failure, so the
# machine is left as it was and the stage can run again. Needs root (or sudo).
# Usage: tests/package_check.sh [BUILD_DIR]   (default: build-package, the package preset's)
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
cd "$src"
work="$(mktemp -d)"
as_root() { if ((EUID == 0)); then "$@"; else sudo "$@"; fi; }
fail() { echo "FAIL: $*" >&2; exit 1; }

# One run at a time per machine: the packages and the data directory are machine-wide.
exec 9>/tmp/vrex-package-check.lock
flock 9

nice cmake --workflow --preset package >"$work/package.log" 2>&1 || { tail -40 "$work/package.log"; fail "package build"; }
packages=(build-package/packages/*.deb)
names=()
for deb in "${packages[@]}"; do names+=("$(dpkg-deb -f "$deb" Package)"); done
echo "packages: ${names[*]}"
data_dir=$(sed -n 's/^VREX_DATA_DIR:STRING=//p' build-package/CMakeCache.txt)

installed_here() { dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q "install ok installed"; }
for name in "${names[@]}"; do
  installed_here "$name" && fail "$name is already installed on this machine; remove it first (dpkg -r $name)"
done
[[ -e "$data_dir" ]] && fail "the data directory $data_dir already exists; the demo would overwrite its databases"

cleanup() {
  # Purged, not only removed: the library package keeps its postrm until a purge.
  as_root dpkg --purge "${names[@]}" >"$work/remove.log" 2>&1 || cat "$work/remove.log" >&2
  as_root rm -rf "$data_dir"
  rm -rf "$work"
}
trap cleanup EXIT
# dpkg refuses while another package manager holds its lock: wait for it a little.
for attempt in 1 2 3 4 5 6; do
  if as_root dpkg -i "${packages[@]}" >"$work/install.log" 2>&1; then break; fi
  grep -q "lock" "$work/install.log" && ((attempt < 6)) || { cat "$work/install.log"; fail "dpkg -i"; }
  sleep 10
done

# The tools package compiled the recommended set into the empty data directory: a complete install
# that passes its case file in both generations.
rules_dir=/usr/share/vrex/examples/rules
grep -q "recommended rule set is installed in $data_dir" "$work/install.log" || { cat "$work/install.log"; fail "postinst message"; }
vrex_rules_compile --verify "$data_dir" >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "recommended install"; }
vrex_rules_test -q "$data_dir" "$rules_dir/recommended.cases.yaml" >"$work/cases.log" 2>&1 ||
  { cat "$work/cases.log"; fail "vrex_rules_test on the recommended set's cases"; }
postinst=/var/lib/dpkg/info/vrex-tools.postinst
# A compile that fails (here: the source is missing) is reported and leaves the package configured.
as_root rm -rf "$data_dir"
as_root mv "$rules_dir/recommended.yaml" "$work/recommended.yaml"
status=0
as_root "$postinst" configure >"$work/postinst.log" 2>&1 || status=$?
as_root mv "$work/recommended.yaml" "$rules_dir/recommended.yaml"
((status == 0)) || { cat "$work/postinst.log"; fail "postinst with a failing compile exits $status"; }
grep -q "WARNING: compiling .* failed" "$work/postinst.log" || { cat "$work/postinst.log"; fail "failed compile not reported"; }
[[ -e "$data_dir/.vrex-current" ]] && fail "a failed compile left an install"

# The demo from the installed packages: the sample rules compiled into the data directory.
as_root vrex_rules_compile --quiet --write v1,whitelist,script-rules,exclude /usr/share/vrex/examples/rules/sample.json
# The operator's install stays as it is when the package is configured again (an upgrade).
manifest=$(readlink "$data_dir/.vrex-current"; sha256sum "$data_dir/.vrex-current/.vrex-manifest")
as_root "$postinst" configure >"$work/postinst.log" 2>&1 || { cat "$work/postinst.log"; fail "postinst configure again"; }
[[ "$(readlink "$data_dir/.vrex-current"; sha256sum "$data_dir/.vrex-current/.vrex-manifest")" == "$manifest" ]] || fail "postinst replaced the operator's install"
out=$(vrex_flow_check eval "e|b|")
grep -qx "RESULT: 1" <<<"$out" || fail "eval after base64_decode: $out"
out=$(vrex_flow_check eval "e|o|")
grep -qx "RESULT: 0" <<<"$out" || fail "eval after fopen: $out"
for page in vrex_flow_check vrex_rules_compile vrex_rules_test vrex_rules_inspect vrex_rules_install vrex_rules_deb; do
  [[ -f /usr/share/man/man1/$page.1 ]] || fail "man page $page"
done
# The installed rules tools over the installed sample set and its case file.
vrex_rules_test -q -g v1 "$data_dir" /usr/share/vrex/examples/rules/sample.cases.json >"$work/cases.log" 2>&1 ||
  { cat "$work/cases.log"; fail "vrex_rules_test on the sample's cases"; }
vrex_rules_inspect -g v1 "$data_dir" | grep -q 'rule 1001 "eval of decoded code"' || fail "vrex_rules_inspect"

# A host against the installed development files, found in the default places; run without an
# rpath, so the library must be in the loader's cache.
version=$(dpkg-deb -f build-package/packages/libvrex1_*.deb Version)
version=${version%-*}
nice cmake -S tests/package-host -B "$work/host-cmake" -G Ninja >"$work/host.log" 2>&1 &&
  nice cmake --build "$work/host-cmake" >>"$work/host.log" 2>&1 || { cat "$work/host.log"; fail "CMake host build"; }
[[ "$("$work/host-cmake/host")" == "vrex $version" ]] || fail "CMake-built host"
# shellcheck disable=SC2046
cc -o "$work/host-pc" tests/package-host/host.c $(pkg-config --cflags --libs vrex)
readelf -d "$work/host-pc" | grep -qE "RPATH|RUNPATH" && fail "pkg-config host carries an rpath"
[[ "$("$work/host-pc")" == "vrex $version" ]] || fail "pkg-config host"

# The PHP extension package: php-cli loads it from its ini snippet and checks through the engine.
php_package=$(printf '%s\n' "${names[@]}" | grep '^php' || true)
[[ -n "$php_package" ]] || fail "no PHP extension package was built"
out=$(php -m 2>&1)
grep -qx "vrex_host" <<<"$out" || fail "php-cli does not load the extension of $php_package: $out"
grep -qi "warning" <<<"$out" && fail "php-cli warns with the extension loaded: $out"
# eval right after base64_decode matches the sample rule 1001 (log mode: a warning); eval after
# fopen does not. Run from an empty directory, so no php.ini of the tree is read.
cd "$work"
out=$(php -d vrex.mode=log -r '$code = base64_decode("ZWNobyAiaGkiOw=="); eval($code);' 2>&1)
grep -q 'vrex: rule 1001 .*matched' <<<"$out" || fail "php-cli: eval after base64_decode not reported: $out"
out=$(php -d vrex.mode=log -r '$f = fopen("/dev/null", "r"); eval("echo 1;");' 2>&1)
[[ "$out" == "1" ]] || fail "php-cli: eval after fopen: $out"
echo "packages installed, demo, hosts and php-cli: ok"

# Rules shipped as Debian packages through the installed tools (its own data directory; the lock
# held here on descriptor 9 is passed on).
bash "$src/tests/rules_package_check.sh" || fail "rules packages"
