#!/usr/bin/env bash
# Request time of real applications with the PHP host loaded against without it: the scripted
# DokuWiki, WordPress and Adminer sessions of php/tests/apps (nginx, php-fpm with Debian's php.ini
# and opcache, a private MariaDB server) run ROUNDS times on each of four php-fpm instances: "a" and
# "b" without the extension (b against a is the A/A control, the noise floor), and the extension
# with the rule set's first and second database generation. Every run starts from fresh sites and
# databases; the order of the instances turns from round to round. A step's time is the client's
# wall time of its request (redirects included); per application the figure is the median over the
# steps of (median time of the step on the instance) / (median time of the step on a).
#
#   bench/app_overhead.sh BUILD_DIR [ROUNDS] > section.md
#
# BUILD_DIR is a build with VREX_BUILD_PHP=ON (the bench preset's build-bench); ROUNDS defaults
# to 7. Writes a Markdown section for bench/RESULTS.md; a short one when the applications are not
# installed (the test group of tools/debian_packages.sh). The rule set is VREX_APP_RULES, by
# default the recommended set, at its default level.
set -euo pipefail
build=$(cd "$1" && pwd)
rounds=${2:-7}
root=$(cd "$(dirname "$0")/.." && pwd)
rules=${VREX_APP_RULES:-$root/examples/rules/recommended.yaml}
extension="$build/php/vrex_host.so"
[ -f "$extension" ] || { echo "app_overhead.sh: no $extension (configure with -DVREX_BUILD_PHP=ON)" >&2; exit 1; }
python=/usr/bin/python3
[ -x "$python" ] || python=python3
json=$(mktemp)
trap 'rm -f "$json"' EXIT

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
status=0
"$python" "$root/php/tests/apps/app_sessions.py" bench --extension "$extension" \
  --data-dir "$build/php/data/" --compile "$build/vrex_rules_compile" --rules "$rules" \
  --rounds "$rounds" --json "$json" >&2 || status=$?
if [ "$status" = 77 ]; then
  printf '\n## Real applications under php-fpm\n\nNot measured in this run: the applications or their servers are not installed.\n'
  exit 0
fi
[ "$status" = 0 ] || exit "$status"

"$python" - "$json" "${rules#"$root"/}" "$load_start" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
rules, load_start, load_end = sys.argv[2:5]
names = {"b": "A/A control (b/a)", "first": "first generation", "second": "second generation"}
others = [c for c in ("b", "first", "second") if c in next(iter(r["apps"].values()))["ratio"]]
print("\n## Real applications under php-fpm\n")
print("`bench/app_overhead.sh`: the scripted sessions of the application test (DokuWiki, WordPress, "
      "Adminer behind nginx and php-fpm with Debian's php.ini and opcache, a private MariaDB server), "
      "%d rounds on each of four php-fpm instances: a and b without the extension, and the extension with "
      "the first and the second database generation of `%s`, every run from fresh sites and databases. "
      "A ratio is the median over an application's steps of the step's median request time on that "
      "instance over its median time on a; b/a is the noise floor of the same figure. Load average "
      "%s at the start, %s at the end.\n" % (r["rounds"], rules, load_start, load_end))
print("| application | steps | median step on a (ms) | session on a (ms) | %s |" % " | ".join(
    names[c] + " ratio" for c in others))
print("|---|---|---|---|" + "---|" * len(others))
for app, e in r["apps"].items():
    print("| %s | %d | %.1f | %.0f | %s |" % (app, e["steps"], e["median_step_ms"]["a"], e["session_ms"]["a"],
                                          " | ".join("%.3f" % e["ratio"][c] for c in others)))
PY
