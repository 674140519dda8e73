#!/usr/bin/env bash
# Rules shipped as Debian packages, with the installed tools (vrex-tools, as tests/package_check.sh
# installs it): a key pair, two signed bundles of the installed sample rule sets packaged with
# vrex_rules_deb, dpkg -i of the first, an upgrade to the second, each time the install's digest
# checked against the same source compiled here; then a third version with a damaged bundle must
# fail its configuration and leave the second's install. The package is purged and the data
# directory removed at the end, also on failure. Needs root (or sudo); takes the lock of
# tests/package_check.sh unless run from it (which holds it on descriptor 9).
# Usage: tests/rules_package_check.sh
set -euo pipefail
as_root() { if ((EUID == 0)); then "$@"; else sudo "$@"; fi; }
fail() { echo "FAIL: rules package: $*" >&2; exit 1; }

lock=/tmp/vrex-package-check.lock
if [[ "$(readlink /proc/$$/fd/9 2>/dev/null)" != "$lock" ]]; then
  exec 9>"$lock"
fi
flock 9

for tool in vrex_rules_compile vrex_rules_install vrex_rules_inspect vrex_rules_deb openssl dpkg-deb; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (install the vrex-tools package first)"
done
package=vrex-rules-package-check
dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q "installed" &&
  fail "$package is already installed; remove it first (dpkg --purge $package)"

work="$(mktemp -d)"
data="$(mktemp -d /tmp/vrex-rules-package-data.XXXXXX)"
cleanup() {
  as_root dpkg --purge "$package" >"$work/purge.log" 2>&1 || cat "$work/purge.log" >&2
  as_root rm -rf "$data"
  rm -rf "$work"
}
trap cleanup EXIT
chmod 0755 "$work"

# The key pair, as the documentation makes it.
openssl genpkey -algorithm ed25519 -out "$work/fleet.key" 2>/dev/null
chmod 600 "$work/fleet.key"
mkdir "$work/trusted"
openssl pkey -in "$work/fleet.key" -pubout -out "$work/trusted/fleet.pem"

rules=/usr/share/vrex/examples/rules
sources=("$rules/sample.json" "$rules/hosting.yaml")
digests=()
for i in 0 1; do
  n=$((i + 1))
  vrex_rules_compile -q --sign "$work/fleet.key" --bundle "$work/rules-$n.bundle" "${sources[$i]}"
  vrex_rules_compile -q --sign "$work/fleet.key" -o "$work/expected-$n" "${sources[$i]}"
  digests+=("$(vrex_rules_inspect --digest "$work/expected-$n")")
  vrex_rules_deb -o "$work" --data-dir "$data" --trusted-keys "$work/trusted" \
    "$work/rules-$n.bundle" "$package" "$n.0" >/dev/null
done
[[ "${digests[0]}" != "${digests[1]}" ]] || fail "the two rule sets have one digest"
# The third version: the second bundle with one byte of its last file changed.
cp "$work/rules-2.bundle" "$work/rules-3.bundle"
size=$(stat -c %s "$work/rules-3.bundle")
byte=$(dd if="$work/rules-3.bundle" bs=1 skip=$((size - 20)) count=1 status=none | od -An -tx1 | tr -d ' \n')
[[ "$byte" == 58 ]] && byte=Y || byte=X  # 58: X
printf '%s' "$byte" | dd of="$work/rules-3.bundle" bs=1 seek=$((size - 20)) conv=notrunc status=none
if vrex_rules_install -q -n --trusted-keys "$work/trusted" "$work/rules-3.bundle" 2>/dev/null; then
  fail "the damaged bundle passes vrex_rules_install --check"
fi
vrex_rules_deb -o "$work" --data-dir "$data" --trusted-keys "$work/trusted" \
  "$work/rules-3.bundle" "$package" 3.0 >/dev/null

deb() { echo "$work/${package}_$1_all.deb"; }
[[ "$(dpkg-deb -f "$(deb 1.0)" Architecture)" == all ]] || fail "Architecture is not all"
dpkg-deb -f "$(deb 1.0)" Depends | grep -q '^vrex-tools (>= ' || fail "no dependency on vrex-tools"
[[ "$(dpkg-deb -f "$(deb 1.0)" Conflicts)" == vrex-rules ]] || fail "does not conflict with other rules packages"
dpkg-deb -c "$(deb 1.0)" | grep -q " root/root .*usr/share/vrex/bundles/$package.bundle$" ||
  fail "the bundle is not in the package, owned by root"

dpkg_i() {
  local attempt
  for attempt in 1 2 3 4 5 6; do
    if as_root dpkg -i "$1" >"$work/dpkg.log" 2>&1; then return 0; fi
    grep -q "lock" "$work/dpkg.log" && ((attempt < 6)) || return 1
    sleep 10
  done
}
status() { dpkg-query -W -f='${Status} ${Version}' "$package"; }

dpkg_i "$(deb 1.0)" || { cat "$work/dpkg.log"; fail "dpkg -i of version 1.0"; }
[[ "$(vrex_rules_inspect --digest "$data")" == "${digests[0]}" ]] || fail "version 1.0: not the first set's install"
vrex_rules_compile -q --verify "$data" || fail "version 1.0: the install is not intact"

dpkg_i "$(deb 2.0)" || { cat "$work/dpkg.log"; fail "upgrade to version 2.0"; }
[[ "$(vrex_rules_inspect --digest "$data")" == "${digests[1]}" ]] || fail "version 2.0: not the second set's install"
[[ "$(status)" == "install ok installed 2.0" ]] || fail "version 2.0: $(status)"

if dpkg_i "$(deb 3.0)"; then fail "the damaged version 3.0 was configured"; fi
grep -q "does not match the manifest" "$work/dpkg.log" || { cat "$work/dpkg.log"; fail "3.0: the installer's reason"; }
grep -q "the rules in force are kept" "$work/dpkg.log" || { cat "$work/dpkg.log"; fail "3.0: the package's message"; }
[[ "$(status)" == "install ok half-configured 3.0" ]] || fail "3.0: $(status)"
[[ "$(vrex_rules_inspect --digest "$data")" == "${digests[1]}" ]] || fail "3.0 replaced the second set's install"
vrex_rules_compile -q --verify "$data" || fail "after 3.0: the install is not intact"

as_root dpkg --purge "$package" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "purge"; }
dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q "installed" && fail "still installed after the purge"
echo "rules packages: install, upgrade, refused upgrade, purge: ok"
