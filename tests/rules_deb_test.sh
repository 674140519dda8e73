#!/usr/bin/env bash
# vrex_rules_deb without installing anything: the package's fields and files, and its postinst run
# from the extracted package with a stand-in vrex_rules_install that records its arguments, so the
# baked-in options (a data directory with a space and a quote) reach the installer word for word
# and the installer's failure fails the configuration.
# Usage: tests/rules_deb_test.sh VREX_RULES_DEB VREX_RULES_COMPILE
set -euo pipefail
deb_tool=$1 compile=$2
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

openssl genpkey -algorithm ed25519 -out "$work/k.key" 2>/dev/null
"$compile" -q --sign "$work/k.key" --bundle "$work/r.bundle" "$(dirname "$0")/../examples/rules/sample.json"
data="$work/data dir's"
deb=$("$deb_tool" -o "$work/out" --data-dir "$data" --trusted-keys "$work/keys" "$work/r.bundle" vrex-rules-t 1.2-3)
[[ "$deb" == "$work/out/vrex-rules-t_1.2-3_all.deb" && -f "$deb" ]] || fail "package path: $deb"
field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package) $(field Version) $(field Architecture)" == "vrex-rules-t 1.2-3 all" ]] || fail "fields"
[[ "$(field Depends)" == "vrex-tools (>= "*")" ]] || fail "Depends: $(field Depends)"
dpkg-deb -c "$deb" | grep -Eq '^-rw-r--r-- root/root .* \./usr/share/vrex/bundles/vrex-rules-t\.bundle$' ||
  fail "bundle file: $(dpkg-deb -c "$deb")"
dpkg-deb -x "$deb" "$work/x"
cmp -s "$work/r.bundle" "$work/x/usr/share/vrex/bundles/vrex-rules-t.bundle" || fail "the packaged bundle differs"
dpkg-deb -e "$deb" "$work/control"
[[ -x "$work/control/postinst" ]] || fail "postinst not executable"

# The stand-in installer: records each argument on a line, exits with $STANDIN_STATUS.
mkdir "$work/bin"
cat >"$work/bin/vrex_rules_install" <<'STANDIN'
#!/bin/sh
printf '%s\n' "$@" >"$STANDIN_LOG"
exit "$STANDIN_STATUS"
STANDIN
chmod +x "$work/bin/vrex_rules_install"
expected=$(printf '%s\n' --quiet --output "$data" --trusted-keys "$work/keys" /usr/share/vrex/bundles/vrex-rules-t.bundle)
for status in 0 1; do
  rc=0
  PATH="$work/bin:$PATH" STANDIN_LOG="$work/args" STANDIN_STATUS=$status \
    "$work/control/postinst" configure >"$work/out.log" 2>&1 || rc=$?
  [[ "$(cat "$work/args")" == "$expected" ]] || fail "installer arguments: $(cat "$work/args")"
  if ((status == 0)); then
    ((rc == 0)) || fail "postinst failed although the install succeeded"
  else
    ((rc != 0)) || fail "postinst succeeded although the install failed"
    grep -q "rules in force are kept" "$work/out.log" || fail "no message: $(cat "$work/out.log")"
  fi
  rm -f "$work/args"
done
# Other maintainer-script actions install nothing.
PATH="$work/bin:$PATH" STANDIN_LOG="$work/args" STANDIN_STATUS=1 "$work/control/postinst" abort-upgrade 1.0 ||
  fail "postinst abort-upgrade"
[[ ! -e "$work/args" ]] || fail "postinst abort-upgrade ran the installer"

# Names and versions Debian refuses, and what is not a bundle.
for args in "r.bundle Bad_Name 1.0" "r.bundle vrex-rules-t v1" "k.key vrex-rules-t 1.0" "missing vrex-rules-t 1.0"; do
  # shellcheck disable=SC2086
  if (cd "$work" && "$deb_tool" -o "$work/bad" $args >/dev/null 2>&1); then fail "accepted: $args"; fi
done
[[ ! -e "$work/bad" ]] || [[ -z "$(ls -A "$work/bad")" ]] || fail "a refused call left a package"
echo "vrex_rules_deb: ok"
