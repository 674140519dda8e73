#!/usr/bin/env bash
# Request latency of php-fpm with the PHP host loaded against php-fpm without it. Three php-fpm
# masters of identical pools (pm=static, one worker, opcache on): "vrex" loads the extension with
# the sample rule set installed, "a" and "b" do not (b against a is the A/A control, the noise
# floor). Each master serves a page of 0, 1, 2, 15 and 2000 hooked calls (bench/php-fpm/page.php), the
# requests interleaved over masters and pages; the time is php-fpm's own request time (the access
# log's %{micro}d), so the FastCGI client's start-up is not in it. The pages of 1 and 2 calls part
# the first hooked call of a request (page 1 - page 0) from a later one (page 2 - page 1); the same
# differences on the masters without the extension are the bare calls. A further page
# (bench/php-fpm/timing.php) times inside the request, with hrtime, the request's first hooked call
# and the mean of 200 later ones.
#
#   bench/php_fpm_latency.sh BUILD_DIR [REQUESTS] [GENERATIONS] > results.json
#
# BUILD_DIR is a build with VREX_BUILD_PHP=ON (the bench preset's build-bench); REQUESTS per
# master and page (default 1500); GENERATIONS "v1", "v2" or "v1 v2" (default), the database
# generation installed. Writes JSON: per generation, master and page the median, the 10th and
# 90th percentiles, the mean of the middle 80% in microseconds and the number of requests; per
# generation and master the medians of the first and of a later hooked call in nanoseconds ("timing").
set -euo pipefail
build=$(cd "$1" && pwd)
requests=${2:-1500}
generations=${3:-v1 v2}
root=$(cd "$(dirname "$0")/.." && pwd)
fpm=$(command -v php-fpm8.2 || command -v php-fpm)
client=$(command -v cgi-fcgi)
extension="$build/php/vrex_host.so"
data="$build/php/data/"
compile="$build/vrex_rules_compile"
[ -f "$extension" ] || { echo "php_fpm_latency.sh: no $extension (configure with -DVREX_BUILD_PHP=ON)" >&2; exit 1; }
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
cp "$root/bench/php-fpm/page.php" "$root/bench/php-fpm/timing.php" "$work/"
root_flag=()
[ "$(id -u)" = 0 ] && root_flag=(-R)

start_master() {  # name, with extension (1/0)
  local name=$1 dir="$work/$1"
  mkdir -p "$dir"
  {
    echo "zend_extension=opcache.so"
    echo "opcache.enable=1"
    echo "opcache.file_update_protection=0"  # the page is new: cache it at once
    [ "$2" = 1 ] && echo "extension=$extension"
    echo "display_errors=0"
  } >"$dir/php.ini"
  cat >"$dir/fpm.conf" <<CONF
[global]
pid = $dir/fpm.pid
error_log = $dir/fpm.log
daemonize = no
[pool]
listen = $dir/sock
pm = static
pm.max_children = 1
access.log = $dir/access.log
access.format = "%{micro}d %{REQUEST_URI}e"
CONF
  "$fpm" -n -c "$dir/php.ini" -y "$dir/fpm.conf" -F "${root_flag[@]}" >"$dir/out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -S "$dir/sock" ] && return 0; sleep 0.05; done
  echo "php_fpm_latency.sh: php-fpm $name did not start: $(cat "$dir/out" "$dir/fpm.log")" >&2
  exit 1
}

request() {  # master, calls
  SCRIPT_FILENAME="$work/page.php" SCRIPT_NAME=/page.php REQUEST_METHOD=GET QUERY_STRING="n=$2" \
    REQUEST_URI="/page.php?n=$2" "$client" -bind -connect "$work/$1/sock" >/dev/null
}

pages="0 1 2 15 2000"
timing() {  # master: appends "first_ns later_ns" to the master's timing file
  SCRIPT_FILENAME="$work/timing.php" SCRIPT_NAME=/timing.php REQUEST_METHOD=GET QUERY_STRING= \
    REQUEST_URI="/timing.php" "$client" -bind -connect "$work/$1/sock" | tail -n 1 >>"$work/$1/timing"
}

echo "{"
first=1
for gen in $generations; do
  rm -rf "$data"
  mkdir -p "$data"
  "$compile" -q -o "$data" --write "$gen,whitelist,script-rules,exclude" "$root/examples/rules/sample.json"
  masters=(vrex a b)
  start_master vrex 1
  start_master a 0
  start_master b 0
  # Warm-up: opcache compiles the page, the workers settle.
  for m in "${masters[@]}"; do for c in $pages; do for _ in 1 2 3 4 5; do request "$m" "$c"; done; done; done
  for m in "${masters[@]}"; do timing "$m"; : >"$work/$m/access.log"; : >"$work/$m/timing"; done
  for _ in $(seq "$requests"); do
    # Each round takes the pages in an order of its own: in a fixed order each page would always
    # follow the same one, and what a page leaves in the caches would show as another's cost.
    for c in $(shuf -e $pages); do
      for m in "${masters[@]}"; do request "$m" "$c"; done
    done
    for m in "${masters[@]}"; do timing "$m"; done
  done
  for pid in "${pids[@]}"; do kill "$pid"; wait "$pid" 2>/dev/null || true; done
  pids=()
  [ $first = 1 ] || echo ","
  first=0
  python3 - "$gen" "$work" <<'PY'
import json, statistics, sys
gen, work = sys.argv[1:3]
out = {}
for master in ("vrex", "a", "b"):
    by_page = {}
    for line in open("%s/%s/access.log" % (work, master)):
        micros, uri = line.split()
        if "n=" in uri:
            by_page.setdefault(uri.split("n=")[1], []).append(int(micros))
    pairs = [line.split() for line in open("%s/%s/timing" % (work, master)) if len(line.split()) == 2]
    out.setdefault(master, {})["timing"] = {
        "first_ns": statistics.median(int(p[0]) for p in pairs),
        "later_ns": statistics.median(int(p[1]) for p in pairs), "requests": len(pairs)}
    for calls, times in by_page.items():
        times.sort()
        q = statistics.quantiles(times, n=10)
        # The access log has whole microseconds: the mean of the middle 80% resolves less than one.
        middle = times[len(times) // 10:len(times) - len(times) // 10]
        out.setdefault(master, {})[calls] = {"median_us": statistics.median(times), "p10_us": q[0],
                                            "p90_us": q[-1], "trimmed_mean_us": statistics.fmean(middle),
                                            "requests": len(times)}
print('"%s": %s' % (gen, json.dumps(out, sort_keys=True)))
PY
done
echo "}"
