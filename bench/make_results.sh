#!/usr/bin/env bash
# Builds vrex_bench with the bench preset, runs it once (pinned to one CPU when taskset is there,
# 9 repetitions, aggregates only) and writes bench/RESULTS.md from that run: every figure is a
# median of the run's JSON output, every ratio is worked out from those medians, and the machine,
# the libraries and the commit are read at run time. The prose lives in the template below.
#
#   bench/make_results.sh [--worktree] [--out FILE] [--repetitions N] [--render-only]
#
# By default the program is built from a clean export of HEAD (in build-bench-head/, made anew each
# time), so the figures belong to that commit; --worktree builds the working tree as it is (in
# build-bench/), and the file then names the uncommitted changes it was built with.
# --render-only writes the file again from the last run's output, after a change of the template.
# VREX_BENCH_CPU chooses the CPU (default: the highest-numbered one this shell may run on).
# The JSON and console output of the last run stay in build-bench/bench-results.json and .txt.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/bench/RESULTS.md"
repetitions=9
from=head
do_run=1
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --repetitions) repetitions=$2; shift 2 ;;
    --worktree) from=worktree; shift ;;
    --render-only) do_run=0; shift ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "make_results.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
case "$repetitions" in ''|*[!0-9]*|0) echo "make_results.sh: --repetitions needs a positive number" >&2; exit 2 ;; esac

results="$root/build-bench"
mkdir -p "$results"
if [ "$do_run" = 1 ]; then
  if [ "$from" = head ]; then
    src="$root/build-bench-head"
    rm -rf "$src"
    mkdir -p "$src"
    commit=$(git -C "$root" rev-parse --short HEAD)
    git -C "$root" archive "$commit" | tar -x -C "$src"
    dirty=""
  else
    src="$root"
    commit=$(git -C "$root" rev-parse --short HEAD)
    # Uncommitted changes in what the program is built from.
    dirty=$(git -C "$root" status --porcelain -- CMakeLists.txt CMakePresets.json cmake include engine db \
        shared-storage context util compiler bench ':(exclude)bench/RESULTS.md' | awk '{print $2}' | tr '\n' ' ')
  fi
  (cd "$src" && cmake --preset bench >/dev/null && cmake --build --preset bench)
  build="$src/build-bench"
fi

json="$results/bench-results.json"
console="$results/bench-results.txt"
meta="$results/bench-results.meta"
fpm_json="$results/php-fpm-latency.json"
if [ "$do_run" = 0 ] && { [ ! -f "$json" ] || [ ! -f "$meta" ]; }; then
  echo "make_results.sh: no earlier run in $results to render" >&2
  exit 1
fi

if [ "$do_run" = 1 ]; then
  bench="$build/bench/vrex_bench"
  pin=()
  cpu=""
  if command -v taskset >/dev/null 2>&1; then
    cpu=${VREX_BENCH_CPU:-$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')}
    pin=(taskset -c "$cpu")
  fi

  {
    echo "commit=$commit"
    echo "dirty=$dirty"
    echo "cpu=$cpu"
    echo "load_start=$(cut -d' ' -f1-3 /proc/loadavg)"
    echo "started=$(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "start_s=$(date +%s)"
  } >"$meta"

  "${pin[@]}" "$bench" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
    --benchmark_color=false --benchmark_out="$json" --benchmark_out_format=json | tee "$console"

  # The PHP host under php-fpm (not pinned: php-fpm, its workers and the FastCGI client are
  # separate processes). Skipped without php-fpm or cgi-fcgi.
  rm -f "$fpm_json"
  if command -v php-fpm8.2 >/dev/null 2>&1 && command -v cgi-fcgi >/dev/null 2>&1; then
    bash "$src/bench/php_fpm_latency.sh" "$build" "${VREX_FPM_REQUESTS:-1500}" >"$fpm_json"
  fi

  {
    echo "load_end=$(cut -d' ' -f1-3 /proc/loadavg)"
    echo "end_s=$(date +%s)"
    echo "repetitions=$repetitions"
    echo "nproc=$(nproc)"
    echo "cpu_model=$(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
    echo "mem_kib=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo)"
    echo "kernel=$(uname -sr)"
    echo "os=$( (. /etc/os-release 2>/dev/null && echo "$PRETTY_NAME") || echo unknown)"
    echo "libc=$(getconf GNU_LIBC_VERSION 2>/dev/null || echo unknown)"
    echo "clocksource=$(cat /sys/devices/system/clocksource/clocksource0/current_clocksource 2>/dev/null || echo unknown)"
    cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
    echo "compiler=$("${cxx:-c++}" --version | head -1)"
    echo "build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")"
    echo "flags=$(sed -n 's/^CMAKE_CXX_FLAGS_RELEASE:[A-Z]*=//p' "$build/CMakeCache.txt")"
    for lib in libpcre libhs libcrypto benchmark; do
      echo "version_$lib=$(pkg-config --modversion "$lib" 2>/dev/null || echo unknown)"
    done
  } >>"$meta"
fi

python3 - "$json" "$meta" "$out" "$fpm_json" <<'PY'
import json, math, os, statistics, string, sys

json_path, meta_path, out_path, fpm_path = sys.argv[1:5]
data = json.load(open(json_path))
meta = {}
for line in open(meta_path):
    key, _, value = line.rstrip("\n").partition("=")
    meta[key] = value

UNIT = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
medians, cvs = {}, {}
for b in data["benchmarks"]:
    name = b["run_name"]
    if b.get("run_type") == "aggregate":
        if b["aggregate_name"] == "median":
            medians[name] = b
        elif b["aggregate_name"] == "cv":
            cvs[name] = b["real_time"] * 100
    else:  # a single run (one repetition)
        medians.setdefault(name, b)

def fig(name):
    if name in medians:
        return medians[name]
    for key in sorted(medians):
        if key.startswith(name + "/"):
            return medians[key]
    raise SystemExit("make_results.sh: no figure for %s in the run" % name)

def ns(name):
    b = fig(name)
    return b["real_time"] * UNIT[b["time_unit"]]

def ctr(name, counter):
    value = fig(name).get(counter)
    if value is None:
        raise SystemExit("make_results.sh: %s has no counter %s" % (name, counter))
    return value

def n0(x):
    return "%.0f" % x

def n1(x):
    return "%.1f" % x

def ratio(a, b):
    return "%.1f" % (a / b) if b > 0 else "-"

v = dict(meta)
v["repetitions_text"] = "one repetition" if meta["repetitions"] == "1" else meta["repetitions"] + " repetitions, medians"
v["commit_note"] = "" if not meta["dirty"].strip() else \
    " with uncommitted changes in " + ", ".join("`%s`" % f for f in meta["dirty"].split())
v["pinning"] = ("The benchmark was pinned to CPU %s with taskset." % meta["cpu"]) if meta["cpu"] else \
    "taskset was not available: the benchmark was not pinned."
minutes = (int(meta["end_s"]) - int(meta["start_s"])) / 60
v["duration"] = "%.0f minutes" % minutes
ctx = data["context"]
v["mhz"] = str(ctx.get("mhz_per_cpu", "?"))
caches = {}
for c in ctx.get("caches", []):
    label = "L%d%s" % (c["level"], {"Data": "d", "Instruction": "i"}.get(c["type"], ""))
    size = c["size"] // 1024
    caches[label] = ("%d MiB" % (size // 1024)) if size >= 1024 else ("%d KiB" % size)
    caches[label] += " shared" if c.get("num_sharing", 1) > 1 else " per CPU"
v["caches"] = ", ".join("%s %s" % (k, caches[k]) for k in ("L1d", "L2", "L3") if k in caches)
v["mem_gib"] = "%.1f" % (int(meta["mem_kib"]) / 1048576)
v["gbench_build"] = ctx.get("library_build_type", "unknown")
v["gbench_note"] = (", which prints \"Library was built as DEBUG\": that concerns the benchmark library's own"
                    " bookkeeping, not the measured code") if v["gbench_build"] == "debug" else ""

timed = {k: c for k, c in cvs.items() if not k.startswith("pss/") and not math.isnan(c)}
if timed:
    worst = sorted(timed.items(), key=lambda kv: -kv[1])
    v["cv_median"] = "%.1f" % statistics.median(timed.values())
    v["cv_over10"] = str(sum(1 for c in timed.values() if c > 10))
    v["cv_worst"] = "; ".join("`%s` %.0f %%" % kv for kv in worst[:3])
    v["cv_note"] = ("Coefficients of variation of the timed figures over the %s repetitions: median %s %%, %s of"
                    " %d above 10 %%, the highest %s. Read differences within about twice a figure's"
                    " variation as noise." % (meta["repetitions"], v["cv_median"], v["cv_over10"], len(timed),
                                              v["cv_worst"]))
else:
    v["cv_note"] = "A single repetition: no variation was measured."

# Checks.
rows, regex_rows = [], []
for n in ("100", "1000", "10000"):
    a, b = ns("gen1_check/nomatch/" + n), ns("gen2_check/nomatch/" + n)
    c, d = ns("gen1_check/match/" + n), ns("gen2_check/match/" + n)
    rows.append("| %-5s | %8s | %7s | %5s | %8s | %7s | %5s |" % (n, n0(a), n0(b), ratio(a, b), n0(c), n0(d), ratio(c, d)))
    regex_rows.append("| %-5s | %s | %s | %s | %s | %s | %s |" % (
        n, n0(ctr("gen1_check/nomatch/" + n, "regex_per_check")), n0(ctr("gen1_check/nomatch/" + n, "regex_expected")),
        n0(ctr("gen1_check/nomatch/" + n, "regex_expected_regex_first")),
        n0(ctr("gen1_check/match/" + n, "regex_per_check")), n0(ctr("gen2_check/nomatch/" + n, "regex_per_check")),
        n0(ctr("gen2_check/match/" + n, "regex_per_check"))))
    v["bitset_" + n] = n0(ctr("gen2_check/nomatch/" + n, "bitset_words"))
    v["passing_" + n] = n0(100 * ctr("gen1_check/nomatch/" + n, "rules_passing_flow") / (int(n) - 1))
    for gen in ("gen1", "gen2"):
        for kind in ("nomatch", "match"):
            v["%s_%s_%s" % (gen, kind, n)] = n0(ns("%s_check/%s/%s" % (gen, kind, n)))
v["check_rows"] = "\n".join(rows)
v["regex_rows"] = "\n".join(regex_rows)
check_names = [k for k in medians if k.startswith(("gen1_check/", "gen2_check/"))]
allocs = [medians[k].get("allocs_per_check") for k in check_names]
if all(a is not None for a in allocs):
    most = ("0 per check in every check benchmark" if max(allocs) == 0 else
            "at most %s per check in the check benchmarks" % ("%.2f" % max(allocs)))
    v["allocs_note"] = ("Heap allocations: %s (counted over 200 checks after a first one); the first check after"
                        " a load made %s." % (most, " or ".join(
                            sorted({n0(medians[k]["allocs_first_check"]) for k in check_names}, key=float))))
else:
    v["allocs_note"] = "Heap allocations were not counted in this build."
scale_rows = []
for n in ("1000", "10000"):
    for kind in ("nomatch", "match"):
        at = lambda bench: ns("%s/%s/%s" % (bench, kind, n))
        counted = lambda bench: ns("%s/%s_counting/%s" % (bench, kind, n))
        g1, g2, walk, floor = at("gen1_check"), at("gen2_check"), at("gen1_plain_walk"), at("gen2_floor")
        scale_rows.append("| %-5s | %-8s | %8s | %8s | %5s | %5s | %7s | %7s | %5s | %5s | %5s |" % (
            n, "no match" if kind == "nomatch" else "match", n0(g1), n0(walk), ratio(walk, g1), ratio(g1, g2),
            n0(g2), n0(floor), ratio(g2, floor), ratio(counted("gen1_check"), g1), ratio(counted("gen2_check"), g2)))
v["scale_rows"] = "\n".join(scale_rows)
sample_ratios = [(ns("gen1_check/%s/%s" % (k, n)) / ns("gen2_check/%s/%s" % (k, n)), n, k)
                 for n in ("1000", "10000") for k in ("nomatch", "match")]
worst_sample = max(sample_ratios)
v["sample_gen1_goal"] = "First generation within 2 times the second on the sample shape: %s; worst %s rules, %s, at %.2f." % (
    "met at every size" if worst_sample[0] <= 2 else "not met",
    worst_sample[1], "no match" if worst_sample[2] == "nomatch" else "match", worst_sample[0])
v["count_gen1"] = n0(ns("gen1_check/nomatch_counting/1000"))
v["count_gen2"] = n0(ns("gen2_check/nomatch_counting/1000"))

# Per call.
per_call = [("`vrex_queue_buffer_add`", "queue_buffer_add"),
            ("`vrex_add_func_param_new`, 48-byte text", "add_func_param_new/48"),
            ("`vrex_add_func_param_new`, 1500-byte text (cut)", "add_func_param_new/1500"),
            ("`map_get_` on the stored function map (26 keys), hit", "map_get_stored/hit"),
            ("`map_get_` on the stored function map, miss", "map_get_stored/miss"),
            ("`vrex_rev_ordered_find_partial` on the stored target set (200 endings)", "rev_set_find_partial"),
            ("`vrex_counter_saver_savetimer` + `vrex_counter_saver_add_rule`, counting on", "counter_pair/on"),
            ("the same pair, counting off", "counter_pair/off")]
v["per_call_rows"] = "\n".join("| %s | %s |" % (label, n1(ns(name))) for label, name in per_call)

# Shared metrics on the check path (bench/metrics_bench.cpp): each check beside itself without them.
metrics_rows = []
for gen, label in (("gen1", "first"), ("gen2", "second")):
    for kind, kind_label in (("nomatch", "no match"), ("match", "match")):
        for n in ("100", "1000"):
            off = ns("metrics_check/%s_%s_off/%s" % (gen, kind, n))
            on = ns("metrics_check/%s_%s_on/%s" % (gen, kind, n))
            metrics_rows.append("| %s | %s | %s | %s | %s | %.3f |" % (n, label, kind_label, n0(off), n0(on), on / off))
v["metrics_rows"] = "\n".join(metrics_rows)
v["metrics_calls"] = n1(ns("metrics_count_calls"))

# Loading.
def ms(name):
    return ns(name) / 1e6
def ms_text(x):
    return "%.3f" % x if x < 1 else "%.1f" % x
load_allocs = lambda name: n0(fig(name)["allocs_per_load"]) if "allocs_per_load" in fig(name) else ""
v["load_rules"] = n0(ctr("load/mapped_dump", "rules"))
v["region_mb"] = "%.2f" % ctr("load/mapped_dump", "region_MB")
v["load_mapped"], v["load_touched"], v["load_file"] = (ms_text(ms(n)) for n in ("load/mapped_dump", "load/mapped_dump_touched", "load/dump_file"))
v["restore_mapped"], v["restore_file"] = ms_text(ms("restore/mapped_dump")), ms_text(ms("restore/dump_file"))
v["load_allocs_mapped"], v["load_allocs_file"] = load_allocs("load/mapped_dump"), load_allocs("load/dump_file")
v["load_ratio"] = ratio(ms("load/dump_file"), ms("load/mapped_dump"))
v["load_over_restore"] = n0(ms("load/mapped_dump") / ms("restore/mapped_dump"))
verify_rows = []
for label, gen in (("first generation (\".rulesdump\" mapped)", "gen1"), ("second generation (\".rules.v2\")", "gen2")):
    plain, checked = "load_verified/%s_unverified" % gen, "load_verified/%s_verified" % gen
    verify_rows.append("| %s | %.1f | %s | %s | %s |" % (label, ctr(checked, "database_file_MB"), ms_text(ms(plain)),
                                                     ms_text(ms(checked)), "%.2f" % (ms(checked) / ms(plain))))
v["verify_rows"] = "\n".join(verify_rows)

# Memory.
mem_rows, kind_rows = [], []
memory = [("\".rulesdump\" mapped, nothing else (`brp_restore_mmap_dump`)", "pss/mapped_dump_raw", ("8",)),
          ("\".rulesdump\" mapped + the loader's byte-order pass", "pss/mapped_dump_converted", ("8",)),
          ("\".rulesdump\" through `vrex_make_global_copy`", "pss/mapped_dump_loaded", ("8", "32")),
          ("\".rules\" through `vrex_make_global_copy` (private copies)", "pss/dump_file_loaded", ("8", "32")),
          ("\".rules.v2\" through `vrex_make_global_copy`", "pss/v2_loaded", ("8", "32")),
          ("\".rules.v2\" read into private heap copies", "pss/v2_private_copies", ("8",)),
          ("\".rulesdump\" loaded by the master before it forks", "pss/mapped_dump_preloaded", ("8", "32")),
          ("\".rules.v2\" loaded by the master before it forks", "pss/v2_preloaded", ("8", "32"))]
for label, name, counts in memory:
    for n in counts:
        f = name + "/" + n
        mem_rows.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            label, n, n0(ctr(f, "db_pss_KiB")), "%.2f" % ctr(f, "copies"), n0(ctr(f, "private_dirty_KiB_each")),
            n0(ctr(f, "copied_db_KiB_each")), n0(ctr(f, "heap_dirty_KiB_each")), n0(ctr(f, "other_dirty_KiB_each")),
            n0(ctr(f, "heap_added_KiB_each"))))
        kind_rows.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %.2f | %.2f |" % (
            label, n, n0(ctr(f, "copy_KiB")), n0(ctr(f, "db_pss_KiB")), n0(ctr(f, "install_pss_KiB")),
            n0(ctr(f, "heap_pss_KiB")), n0(ctr(f, "library_shared_pss_KiB")), n0(ctr(f, "library_private_pss_KiB")),
            n0(ctr(f, "other_pss_KiB")), ctr(f, "copies"), ctr(f, "copies_without_libraries")))
        key = name.split("/")[1] + ("" if n == "8" else "_" + n)
        v[key + "_pss"] = n0(ctr(f, "db_pss_KiB"))
        v[key + "_nolib"] = "%.2f" % ctr(f, "copies_without_libraries")
        v[key + "_libshared"] = n0(ctr(f, "library_shared_pss_KiB"))
        v[key + "_dirty"] = n0(ctr(f, "db_private_dirty_KiB"))
        v[key + "_copies"] = "%.2f" % ctr(f, "copies")
        v[key + "_each"] = n0(ctr(f, "private_dirty_KiB_each"))
        v[key + "_heap"] = n0(ctr(f, "heap_added_KiB_each"))
        v[key + "_copied"] = n0(ctr(f, "copied_db_KiB_each"))
v["memory_rows"] = "\n".join(mem_rows)
v["memory_kind_rows"] = "\n".join(kind_rows)
v["rules_kib"] = n0(ctr("pss/dump_file_loaded/8", "file_KiB"))
v["dump_kib"] = n0(ctr("pss/mapped_dump_raw/8", "file_KiB"))
v["v2_kib"] = n0(ctr("pss/v2_loaded/8", "file_KiB"))
v["scratch_kib"] = n1(ctr("pss/v2_loaded/8", "scratch_KiB"))
v["gen1_scratch_kib"] = n1(ctr("gen1_check/nomatch/10000", "prefilter_scratch_KiB"))
v["gen1_index_kib"] = n1(ctr("gen1_check/nomatch/10000", "index_KiB"))
v["v2_over_region"] = "%.2f" % (ctr("pss/v2_loaded/8", "file_KiB") / ctr("pss/dump_file_loaded/8", "copy_KiB"))
def verdict(name, goal):
    judged, all_pages = ctr(name, "copies_without_libraries"), ctr(name, "copies")
    return ("%.2f copies, %s the goal of %s (%.2f with the libraries' shared pages)" %
            (judged, "within" if judged <= float(goal) else "above", goal, all_pages))
for gen, name in (("gen1", "pss/mapped_dump_loaded"), ("gen2", "pss/v2_loaded")):
    v[gen + "_goal_8"] = verdict(name + "/8", "1.1")
    v[gen + "_goal_32"] = verdict(name + "/32", "1.25")

# Compile time and file sizes.
compile_rows, size_rows = [], []
for n in ("100", "1000", "10000"):
    a, b, c = (ms("compile/%s/%s" % (g, n)) for g in ("first_generation", "second_generation", "both"))
    compile_rows.append("| %-5s | %s | %s | %s |" % (n, ms_text(a), ms_text(b), ms_text(c)))
    v2, region = ctr("compile/both/" + n, "v2_KiB"), ctr("compile/both/" + n, "region_KiB")
    size_rows.append("| %-5s | %s | %s | %.2f |" % (n, n0(region), n0(v2), v2 / region))
size_rows.append("| %s | %s | %s | %s |" % (n0(ctr("pss/v2_loaded/8", "rules")), n0(ctr("pss/dump_file_loaded/8", "copy_KiB")),
                                           v["v2_kib"], v["v2_over_region"]))
v["compile_rows"] = "\n".join(compile_rows)
v["size_rows"] = "\n".join(size_rows)

# Rule-set shapes: the second generation at any shape (bench/rule_shapes.h), beside the sample shape.
shapes = ["sample", "spread", "every", "narrow", "literal"]
def met(ok):
    return "met" if ok else "not met"
size_rows, load_rows, check_rows, mem_rows_s, gen1_rows = [], [], [], [], []
worst = {}
def keep_worst(goal, shape, value):
    if goal not in worst or value > worst[goal][1]:
        worst[goal] = (shape, value)
for sh in shapes:
    for n in ("1000", "10000"):
        c1, c2 = "shape_compile/%s/first_generation/%s" % (sh, n), "shape_compile/%s/second_generation/%s" % (sh, n)
        c1i = "shape_compile/%s/first_generation_installed/%s" % (sh, n)
        region, v2 = ctr(c2, "region_KiB"), ctr(c2, "v2_KiB")
        size_rows.append("| %s | %s | %s | %s | %.2f | %s | %s | %s |" % (sh, n, n0(region), n0(v2), v2 / region,
                                                                      ms_text(ms(c1)), ms_text(ms(c1i)), ms_text(ms(c2))))
        if sh != "sample":
            keep_worst("size", sh + "/" + n, v2 / region)
            if n == "10000":
                keep_worst("compile", sh, max(ms(c1), ms(c1i), ms(c2)))
        for call in ("nomatch", "match"):
            ch, fl = "shape_check/%s/%s/%s" % (sh, call, n), "shape_floor/%s/%s/%s" % (sh, call, n)
            if sh == "sample":
                continue
            check_rows.append("| %s | %s | %s | %s | %s | %.2f | %s | %s |" % (
                sh, n, call, n0(ns(ch)), n0(ns(fl)), ns(ch) / ns(fl), n0(ctr(ch, "bitset_words")), n0(ctr(ch, "regex_per_check"))))
            keep_worst("check", "%s/%s/%s" % (sh, call, n), ns(ch) / ns(fl))
            g1, g2 = "shape_check/%s_gen1_%s/%s" % (sh, call, n), "shape_check/%s_gen2_%s/%s" % (sh, call, n)
            gen1_rows.append("| %s | %s | %s | %s | %s | %.2f |" % (sh, n, call, n0(ns(g1)), n0(ns(g2)), ns(g1) / ns(g2)))
            keep_worst("gen1", "%s/%s/%s" % (sh, call, n), ns(g1) / ns(g2))
    lv, lb = "shape_load/%s/verified" % sh, "shape_load/%s/bare_read" % sh
    l1v, l1b = "shape_load/%s/first_generation/verified" % sh, "shape_load/%s/first_generation/bare_read" % sh
    load_rows.append("| %s | %.1f | %s | %s | %.1f | %.1f | %s | %s | %.1f |" % (
        sh, ctr(lv, "file_MB"), ms_text(ms(lb)), ms_text(ms(lv)), ms(lv) / ms(lb),
        ctr(l1v, "file_MB"), ms_text(ms(l1b)), ms_text(ms(l1v)), ms(l1v) / ms(l1b)))
    if sh != "sample":
        keep_worst("load", sh + " (second generation)", ms(lv) / ms(lb))
        keep_worst("load", sh + " (first generation)", ms(l1v) / ms(l1b))
    for gen, suffix in (("second", ""), ("first", "_gen1")):
        for n in ("8", "32"):
            f = "shape_pss/%s%s/%s" % (sh, suffix, n)
            mem_rows_s.append("| %s | %s | %s | %s | %s | %.2f | %.2f | %s | %s | %s |" % (
                sh, gen, n, n0(ctr(f, "copy_KiB")), n0(ctr(f, "db_pss_KiB")), ctr(f, "copies_without_libraries"),
                ctr(f, "copies"), n0(ctr(f, "library_shared_pss_KiB")), n0(ctr(f, "private_dirty_KiB_each")),
                n0(ctr(f, "heap_added_KiB_each"))))
            if sh != "sample":
                keep_worst("memory" + n, sh + " (" + gen + " generation)", ctr(f, "copies_without_libraries"))
v["shape_size_rows"] = "\n".join(size_rows)
v["shape_load_rows"] = "\n".join(load_rows)
v["shape_check_rows"] = "\n".join(check_rows)
v["shape_gen1_rows"] = "\n".join(gen1_rows)
v["shape_memory_rows"] = "\n".join(mem_rows_s)
sample_size = ctr("shape_compile/sample/second_generation/10000", "v2_KiB") / ctr("shape_compile/sample/second_generation/10000", "region_KiB")
sample_compile = max(ms("shape_compile/sample/first_generation/10000"), ms("shape_compile/sample/first_generation_installed/10000"),
                     ms("shape_compile/sample/second_generation/10000"))
sample_load = max(ms("shape_load/sample/verified") / ms("shape_load/sample/bare_read"),
                  ms("shape_load/sample/first_generation/verified") / ms("shape_load/sample/first_generation/bare_read"))
goal_lines = [
    "- File at most 1.5 times the first-generation region: worst shape %s at %.2f (%s); sample shape %.2f (%s)." % (
        worst["size"][0], worst["size"][1], met(worst["size"][1] <= 1.5), sample_size, met(sample_size <= 1.5)),
    "- Compile of 10000 rules within 5 s, both generations (the first with its install, where its chain index and prefilters are made): worst shape %s at %s ms (%s); sample shape %s ms (%s)." % (
        worst["compile"][0], ms_text(worst["compile"][1]), met(worst["compile"][1] <= 5000), ms_text(sample_compile),
        met(sample_compile <= 5000)),
    "- Load with the manifest checked within 3 times a bare read of the file, both generations: worst shape %s at %.1f times (%s); sample shape %.1f times (%s)." % (
        worst["load"][0], worst["load"][1], met(worst["load"][1] <= 3), sample_load, met(sample_load <= 3)),
    "- Check within 1.3 times its floor: worst %s at %.2f (%s)." % (worst["check"][0], worst["check"][1], met(worst["check"][1] <= 1.3)),
    "- First generation within 2 times the second: worst %s at %.2f (%s); sample shape in the check tables above." % (
        worst["gen1"][0], worst["gen1"][1], met(worst["gen1"][1] <= 2)),
    "- Workers' Pss over one copy of the install's mapped files, without the libraries' shared pages: worst shape %s at %.2f copies at 8 workers (goal 1.1, %s) and %s at %.2f at 32 (goal 1.25, %s); sample shape %.2f and %.2f (second generation), %.2f and %.2f (first)." % (
        worst["memory8"][0], worst["memory8"][1], met(worst["memory8"][1] <= 1.1), worst["memory32"][0], worst["memory32"][1],
        met(worst["memory32"][1] <= 1.25), ctr("shape_pss/sample/8", "copies_without_libraries"),
        ctr("shape_pss/sample/32", "copies_without_libraries"), ctr("shape_pss/sample_gen1/8", "copies_without_libraries"),
        ctr("shape_pss/sample_gen1/32", "copies_without_libraries")),
]
v["shape_goals"] = "\n".join(goal_lines)
v["spread_words"] = n0(ctr("shape_check/spread/nomatch/10000", "bitset_words"))
v["spread_heap"] = n0(ctr("shape_pss/spread/8", "heap_added_KiB_each"))
v["spread_v2"] = n0(ctr("shape_compile/spread/second_generation/10000", "v2_KiB"))
v["spread_rule_kib"] = n0(10000 * (32 + 8 * ctr("shape_check/spread/nomatch/10000", "bitset_words")) / 1024)

# Hot spots.
v["order_regex"], v["order_letter"] = n0(ns("regex_then_prefix_reject/flow_regex")), n0(ns("regex_then_prefix_reject/flow_letter"))
for n in ("1000", "10000"):
    v["as_run_" + n] = n0(ns("sample_start_optimised/as_run/" + n))
    v["start_opt_" + n] = n0(ns("sample_start_optimised/start_optimised/" + n))
    v["start_ratio_" + n] = ratio(ns("sample_start_optimised/as_run/" + n), ns("sample_start_optimised/start_optimised/" + n))
for key, name in (("pe_flow", "flow_as_run"), ("pe_param", "param_as_run"), ("pe_param_jit", "param_as_run_jit_present"),
                  ("pe_opt", "param_start_optimised"), ("pe_opt_jit", "param_start_optimised_jit")):
    v[key] = n0(ns("pattern_exec/" + name)) if ns("pattern_exec/" + name) >= 100 else n1(ns("pattern_exec/" + name))
v["pe_bytes"] = n0(ctr("pattern_exec/param_as_run", "subject_bytes"))
v["regex_nomatch_1000"] = n0(ctr("gen1_check/nomatch/1000", "regex_per_check"))
v["regex_first_1000"] = n0(ctr("gen1_check/nomatch/1000", "regex_expected_regex_first"))
v["regex_nomatch_10000"] = n0(ctr("gen1_check/nomatch/10000", "regex_per_check"))
v["regex_first_10000"] = n0(ctr("gen1_check/nomatch/10000", "regex_expected_regex_first"))

TEMPLATE = r"""# Benchmark results

Figures from one run of `vrex_bench` (${repetitions_text}), built from commit ${commit}${commit_note},
started ${started}. This file is written by `bench/make_results.sh`: change the template there, not
the figures here.

## How to reproduce

```sh
bench/make_results.sh
```

The script exports commit HEAD into `build-bench-head/` (anew each time, so the figures belong to
that commit), builds `vrex_bench` there with the bench preset (`cmake --preset bench && cmake --build
--preset bench`: Release, no sanitizers), runs it once as

```sh
taskset -c CPU build-bench-head/build-bench/bench/vrex_bench --benchmark_repetitions=9 \
    --benchmark_report_aggregates_only=true --benchmark_color=false \
    --benchmark_out=build-bench/bench-results.json --benchmark_out_format=json
```

and fills every table below from the medians of that run; ratios are worked out from the medians.
The console output and the JSON stay in `build-bench/bench-results.txt` and `.json`. CPU is the
highest-numbered CPU the shell may run on, or `VREX_BENCH_CPU`. `--worktree` builds the working
tree as it is (in `build-bench/`; the file then names the uncommitted changes), `--out FILE` writes
another file, `--repetitions N` makes a shorter trial and `--render-only` rewrites the file from the
last run. The program's own summary, printed after Google Benchmark's table, puts the compared
figures side by side; run by hand, `--benchmark_filter=<regex>` selects benchmarks. This run took
${duration}.

## Machine

- ${nproc} CPUs, `/proc/cpuinfo` model name "${cpu_model}", ${mhz} MHz; ${caches}; ${mem_gib} GiB of
  memory; clock source ${clocksource}.
- ${kernel}, ${os} (${libc}), ${compiler}, CMake ${build_type} (`${flags}`), no sanitizers.
- PCRE ${version_libpcre}, Hyperscan ${version_libhs}, OpenSSL ${version_libcrypto}, Google Benchmark
  ${version_benchmark} (built as ${gbench_build}${gbench_note}).
- ${pinning} Load average ${load_start} when the run started, ${load_end} when it ended (other
  work may share the machine). ${cv_note}

## Sample sets

`bench/sample_rules.cpp` writes each rule set as a rules source (JSON, fixed seed) in the format of
`vrex_rules_compile` (man/vrex_rules_compile.1), and the rules compiler (`compile_source` of
`compiler/compile_rules.h`, the core of `vrex_rules_compile`) compiles it; `install_compiled`
writes the data directories: ".rules" with ".rulesdump", ".rules" alone, or ".rules.v2", each with the
rules whitelist, the per-script rules and the exclude list. A source the compiler refuses stops the
program with its diagnostics. Every rule set of this file is compiled that way: the check, load,
memory and per-call benchmarks and the hot-spot experiments (whose two order databases of 1000 rules
are compiled sources too).

- 26 hooked functions (letters 'a' to 'z'), the checked one `file_put_contents` ('f', chain key 6).
  Flow tests: 50 % letter, 30 % prefix, 20 % regular expression (pools of 200 prefixes and 300
  patterns shared by the rules). Of the rules, ${passing_100}, ${passing_1000} and ${passing_10000} % pass the flow test of the
  checked call in the sets of 100, 1000 and 10000; every one of those but the danger-file rules
  carries one or two parameter tests that reject it (prefix, regular expression, suffix, parameter
  set, first-parameter prefix), and 30 % of the others carry one too.
  Also: script-name tests, function lists, false-positive sets, marks, danger-file and mail rules,
  levels, types, identifiers in the 80000 to 119999 band, chains of the other functions, a whitelist
  of 102 entries, 2 per-script rules (neither passes the call's flow), 200 domains, a target set of
  200 path endings, 3 exclude patterns, 20 parameter patterns.
- Every rule is on the walk of the checked call (a chain for every function, then the function's
  chain), so the plain walk evaluates all N rules, and the per-script rules after them; the chain
  check evaluates only the rules its index gives for the flow's first byte. The non-matching and
  the matching call have the same flow; the matching call's parameters satisfy only the last rule of
  the walk. Before timing, each benchmark checks that the non-matching call gives no match and the
  matching call reports that last rule, in both generations.
- Second generation, as the compiler makes it from the same rules: one record per hooked function
  holding every rule that applies to it (the chain key is decided at check time), the conditions as
  bits of Hyperscan databases over the flow, the parameters, the first parameter and the script
  name, every scanner hit confirmed by its regular expression. Parameter sets, rule flags, marks and
  false-positive sets belong to the first generation and are left out of the second, so a rule with
  a parameter set always carries another test that rejects the call. Bitset of ${bitset_100},
  ${bitset_1000} and ${bitset_10000} words for 100, 1000 and 10000 rules.
- Load and memory figures use a set of ${load_rules} rules, whose first-generation region is
  ${region_mb} MB (".rules" ${rules_kib} KiB, ".rulesdump" ${dump_kib} KiB, ".rules.v2" ${v2_kib} KiB: 27
  function records, each listing the rules that apply to it, whose records it shares). The per-call figures use the 1000-rule
  set's installed model.

## Checks (ns per check)

| rules | first gen., no match | second gen., no match | ratio | first gen., match | second gen., match | ratio |
|------:|---------:|-------:|-----:|---------:|-------:|-----:|
${check_rows}

Regular-expression runs per check (PCRE calls: first-generation tests, second-generation
confirmations), measured, and for the first-generation non-match worked out from the rules as
generated: in the matcher's test order, and in an order that ran a rule's expressions before its
cheap tests.

| rules | first gen., no match | worked out | expressions first | first gen., match | second gen., no match | second gen., match |
|------:|----:|----:|----:|----:|----:|----:|
${regex_rows}

- ${allocs_note} Allocations are counted by the program's own `malloc` family, which covers the
  engine, PCRE, Hyperscan and the C++ runtime. The first check after a load looks up the per-script
  rules and keeps what it found in the cache; later checks of the same script do not.
- With the rule counters on (1000 rules, no match): first generation ${count_gen1} ns (off:
  ${gen1_nomatch_1000}): one clock reading per evaluated rule, none for the rules the index skips;
  second generation ${count_gen2} ns (off: ${gen2_nomatch_1000}, one counter per check). Every size
  and call is in the table of the next section.

## Checks against their floors

Every check figure beside its floor from the same run. First generation: the chain check (walking
the index of the candidates of the flow's first byte, with the per-check expression memo) against
the plain walk of every rule (`gen1_plain_walk`, a reference kept in `bench/scale_bench.cpp`).
Second generation: the check against the bare Hyperscan scans of the same inputs with the
confirmations their hits need (`gen2_floor`). Counting on: the same checks with the rule counters
on. Goals: first generation within 2 times the second, second generation within 1.3 times its
floor, counting on within 1.25 times counting off.

| rules | call | first gen. | plain walk | walk / indexed | first / second | second gen. | floor | second / floor | first on / off | second on / off |
|------:|------|---------:|---------:|-----:|-----:|-------:|-------:|-----:|-----:|-----:|
${scale_rows}

${sample_gen1_goal} The first generation's chain check runs two Hyperscan prefilters (of the flow
expressions and of the filters' parameter expressions, stored in the install's chain index), so an
expression they do not find is not run by PCRE. What is left at 10000 rules, by a perf profile of
the no-match check (taken apart from this run): PCRE 2 % of the time (4 runs per check, 88 before
the prefilters), the prefilters' scans 9 %, the walk itself 80 %: about 2275 candidates of the
flow's first byte visited per check, nearly three in four of them letter rules that pass the flow
test and are then rejected by their filter's facts. Closing it takes candidates skipped by a fact
they need (a further stored structure per bucket), not done.

## Per call

| operation | ns |
|---|---:|
${per_call_rows}

## Shared metrics on the check path (ns per check)

The check as the PHP host makes it with `vrex.metrics_dir` set (two monotonic clock readings, the
check-time count and, on a match, the match count into the shared area) beside the same check
without metrics; goal: within the noise of the check. The two counting calls alone take
${metrics_calls} ns.

| rules | generation | call | without | with | with / without |
|------:|------|------|------:|------:|-----:|
${metrics_rows}

## Loading a ${region_mb} MB region (ms)

| | ms | allocations |
|---|---:|---:|
| `vrex_make_global_copy` from ".rulesdump" (mapping) | ${load_mapped} | ${load_allocs_mapped} |
| the same, then every page of the region read | ${load_touched} | ${load_allocs_mapped} |
| `vrex_make_global_copy` from ".rules" (read, unscramble, checksum, relocate) | ${load_file} | ${load_allocs_file} |
| `brp_restore_mmap_dump` alone | ${restore_mapped} | |
| `brp_restore_dump` alone | ${restore_file} | |

The mapped load is ${load_ratio} times faster than the dump-file load, and takes ${load_over_restore} times as long as
the mapping alone: after the mapping the loader's byte-order pass reads every stored pattern, which
brings in the pages that hold them, and the whitelist and the per-script rules index are read.

## Load with the install manifest checked (ms)

The ${load_rules}-rule set installed by the compiler, loaded with `vrex_make_global_copy` once
without its manifest and once with it: every file the load opens (the database file, the
whitelist, the per-script rules index) is then checked by the compiler's XXH3-128 digest (bound to
the manifest's SHA-256) before use, and a file so vouched for is not walked again. Without the
manifest nothing vouches for the files: every record is walked and the index file is tied to the
database by the SHA-256 of the whole mapping, which is why that load is the slower one. A host
whose master process loads once and forks its workers pays this once.

| | database file (MB) | without manifest | with manifest | ratio |
|---|---:|---:|---:|---:|
${verify_rows}

## Memory of N worker processes holding one database (KiB)

As a PHP master forks its workers, a small process (`vrex_bench --memory-master`, started afresh so
that its heap holds nothing of the benchmark's sets) forks N workers; each loads the installed
${load_rules}-rule database with `vrex_make_global_copy(NULL)`, runs the set's two calls and reads every page of the database. The workers'
Pss and private dirty memory (`/proc/PID/smaps_rollup`) are summed while all of them hold it, and
the sums for N workers that load nothing are taken off. One copy is the install's files that a
worker maps (the database, its stored index, the per-script rules index; for ".rules" the region it
is restored into and the mapped files besides). For one worker the private dirty memory is split by
what holds it (`/proc/PID/smaps`, net of an idle worker): pages of the database files' own mappings
that the worker copied, the heap and anonymous mappings (the library's zero-initialised data among
them), the rest; "heap added" is the heap in use that the load and the calls added in the worker
(`mallinfo2`).

| | N | Pss, together | copies | private dirty per worker | database pages copied | heap | other | heap added |
|---|--:|---:|---:|---:|---:|---:|---:|---:|
${memory_rows}

The same Pss together split by mapping (`/proc/PID/smaps` of every worker, net of idle workers): the
install's files; the heap and anonymous mappings; the program's and shared libraries' files (the
engine, libhs, libpcre, libstdc++, libcrypto, libc: text and data), as the pages that other
processes map too and the pages a worker holds alone (data it wrote); the rest (stack, kernel
pages). The libraries' shared pages are the ones the loading workers touch and idle workers do not:
the code the load and the checks run. They are a fixed part, shared with every process of the
machine that maps those libraries (a PHP master and its pools with the host loaded), which does
not grow with N; the goals are judged on the copies without them, both shown.

| | N | one copy | Pss, together | install's files | heap and anonymous | libraries, shared | libraries, own | other | copies | copies without the libraries' shared pages |
|---|--:|---:|---:|---:|---:|---:|---:|---:|---:|---:|
${memory_kind_rows}

- Goals, Pss together over one copy: first generation (".rulesdump") ${gen1_goal_8} at 8 workers and
  ${gen1_goal_32} at 32; second generation ${gen2_goal_8} at 8 and ${gen2_goal_32} at 32.
- The mapped database itself stays shared: the checks write nothing into it, and a first-generation
  worker copies ${mapped_dump_loaded_copied} KiB of its mapping, the page of the root's whitelist slot that the loader
  fills for the process (none when there is no whitelist); no second-generation page is copied. What
  a worker holds beyond that: the heap in use that the load and the calls leave (${mapped_dump_loaded_heap} KiB first
  generation, ${v2_loaded_heap} KiB second generation: the whitelist's map of script names, the checks' memos
  over the index's expressions, in the second generation the Hyperscan scratch space of
  ${scratch_kib} KiB, in the first the scratch space of the chain index's prefilters, ${gen1_scratch_kib} KiB
  of the index's ${gen1_index_kib} KiB of heap at 10000 sample rules); the pages of the library's zero-initialised data that the load and the checks
  write (the checks' pattern memo, the whitelist read into its buffer, the load's paths and report);
  stack pages. The indexes themselves are the install's mapped files.
- A load without a manifest binds the stored index files to their database by its size and XXH3-128:
  a SHA-256 there set up OpenSSL's library state in every worker (about 100 KiB of heap, and its code
  pages among the libraries' shared pages).
- The ".rules" copies are private by design: ${dump_file_loaded_copies} copies at 8 workers, ${dump_file_loaded_32_copies} at 32.
- The last rows load the database once in the master, before it forks (as a PHP master that loads
  at module start): the workers share the master's heap too until they write to it, and the master's
  memory counts in these rows' sums. Copies: first generation ${mapped_dump_preloaded_copies} at 8 workers and
  ${mapped_dump_preloaded_32_copies} at 32, second generation ${v2_preloaded_copies} and ${v2_preloaded_32_copies}; each worker then keeps
  ${mapped_dump_preloaded_each} KiB (first generation) and ${v2_preloaded_each} KiB (second) private.

## Compile time and file size

`compile_source` (the core of `vrex_rules_compile`) over each sample set's source, in a fresh
process each time as the tool runs, building the first generation only, the second only, and both
(ms):

| rules | first generation | second generation | both |
|------:|---:|---:|---:|
${compile_rows}

The second-generation file against the first-generation region of the same rules (KiB; the goal is
at most 1.5 times). The second-generation writer stores every identical rule record, Hyperscan
database and string once: a rule checked for every function is one record, referenced from each
function's rule list, whose offsets the format keeps per function.

| rules | first-generation region | ".rules.v2" | ratio |
|------:|---:|---:|---:|
${size_rows}

## Rule-set shapes

`bench/rule_shapes.cpp` generates rule sets of other shapes with a fixed seed (`vrex_bench
--shape-source SHAPE N` prints one): 27 hooked functions, the call to file_put_contents; "spread":
20 % of the rules for every function, the others limited to one to three functions, flow tests 30 %
letters, 30 % prefixes, 40 % patterns of up to four letters with gaps of up to six calls, nearly
all distinct, a third with parameter tests; "every": 80 % for every function, patterns and
parameter tests drawn from pools of 400 and 300; "narrow": every rule limited to one function,
patterns only, 70 % with parameter tests, nothing shared; "literal": letters and prefixes, few
patterns, parameter tests from a pool of 100. Every rule the call's flow passes carries a test that
rejects the call; the matching call is matched by the last rule. The sample shape is the sample set
of the sections above. Goals:

${shape_goals}

Compile (ms, `compile_source` in a fresh process, 3 repetitions; "and install": then
`install_compiled` of its first-generation files into a fresh data directory, where the chain index
and its Hyperscan prefilters are made) and file size: the ".rules.v2" file against the
first-generation region of the same rules (KiB; the mapped ".rulesdump" is the region and a 32-byte
header).

| shape | rules | first-generation region | ".rules.v2" | ratio | compile, first generation | compile and install, first generation | compile, second generation |
|---|---:|---:|---:|---:|---:|---:|---:|
${shape_size_rows}

Load of the install of 10000 rules with its manifest checked (`vrex_make_global_copy`: every file
checked by the compiler's XXH3-128 digests, bound to the manifest's, through the mapping the load
reads; the database mapped, its index file taken and the scratch allocated) against a bare `read()`
of the database file's bytes from the page cache (ms), second generation (".rules.v2") and first
(the mapped ".rulesdump"):

| shape | ".rules.v2" (MB) | bare read | verified load | ratio | ".rulesdump" (MB) | bare read | verified load | ratio |
|---|---:|---:|---:|---:|---:|---:|---:|---:|
${shape_load_rows}

Checks (ns) beside their floor (the bare scans of the function's databases with the confirmations of
the hits of bits its rules test), with the bitset's words and the confirmations a check runs:

| shape | rules | call | second gen. | floor | ratio | W | confirmations |
|---|---:|---|---:|---:|---:|---:|---:|
${shape_check_rows}

The first generation's check (the chain check with its index and per-rule filters) against the
second generation's over the same installs, both as the host runs them (ns; goal: at most 2 times):

| shape | rules | call | first gen. | second gen. | first / second |
|---|---:|---|---:|---:|---:|
${shape_gen1_rows}

Memory (KiB) of N workers each loading the install of 10000 rules (as a reload does), in either
generation, measured as in the section on worker memory (one copy: the install's files a worker
maps; the goals are judged without the libraries' shared pages, shown beside):

| shape | generation | N | one copy | Pss, together | copies | copies with the libraries' shared pages | libraries' shared pages | private dirty per worker | heap added per worker |
|---|---|--:|---:|---:|---:|---:|---:|---:|---:|
${shape_memory_rows}

What is left, by its profile:
- File size: the stored format gives every rule record W words of required bits. With one scan
  database per field shared by the functions (the layout the compiler takes for "spread"), W counts
  every distinct condition of the set: ${spread_words} words for "spread", so its rule records alone
  take about ${spread_rule_kib} KiB of its ${spread_v2} KiB. Databases per function keep W small
  but store the conditions of the rules for every function once per function, which is larger for
  every shape with such rules; the compiler estimates both and writes the smaller.
- Worker memory: the indexes are the install's mapped files; what each worker holds of its own is
  the heap in use the load leaves (${spread_heap} KiB per worker for "spread", nearly all of it the
  Hyperscan scratch space, which Hyperscan sizes for the databases and writes whole), the pages of
  the library's zero-initialised data the load writes, the whitelist's copy and its map of script
  names (read into each worker, not mapped), the pages of the checks' memos that its checks wrote,
  and stack pages.
- Load: under trusted keys the files stay checked by SHA-256 (about ten bare reads of them by
  itself) and walked. Of an unsigned verified load, Hyperscan's scratch allocation, which works out
  the checksum of every image it is given, is the largest part left in the second generation; the
  byte-order pass over every stored pattern in the first.

## PHP host under php-fpm (µs per request)

`bench/php_fpm_latency.sh`: three php-fpm masters of identical pools (`pm = static`, one worker,
opcache on) serve `bench/php-fpm/page.php` with 0, 1, 2, 15 and 2000 hooked calls that match no rule
(base64_decode and str_rot13 of the sample set): one with the PHP host loaded and the sample rule set
installed in the given generation, two without it (a and b: their ratio is the A/A control, the
noise of the method). Medians of php-fpm's own request time (the access log's `%{micro}d`, which
leaves out the FastCGI client) over ${fpm_requests} requests per master and page, interleaved over
masters and pages. The ratio is with the host over without (a).

${fpm_table}

The request start and the hooked calls apart (µs, from the means of the middle 80% of the same
requests, as the log's whole microseconds leave the medians too coarse): the request start is page
0 with the host less page 0 without (a); the first hooked call of a request is page 1 less page 0
(base64_decode), a later one page 2 less page 1 (str_rot13); without the host the same differences
are the bare calls (a), and b's show their noise. The rows timed in the request are the medians of
`bench/php-fpm/timing.php` (hrtime around the request's first base64_decode and the mean of 200
later ones), one such request per round. The host's own cost is with the host less bare (a); the
ratio is with the host over bare (a), left out when the bare call is under 0.05 µs.

${fpm_split}

${fpm_goals} What is left, by earlier profiles of the host (callgrind and in-process timing, not
this run): a request start runs about 500 instructions of the host (the request-start check about
240 of them) and no system call, and a hooked call's own cost is the engine's check plus the
recording of its arguments; what the figures show beyond that is cache and TLB misses of a worker
whose caches the other masters' interleaved requests have emptied (the first hooked call of a
request pays most of them), of the same order as the A/A control's spread on this shared machine.

## Hot spots

1. A load that copied what it could map (fixed in 9d5153f). The loader's byte-order pass called
   `pcre_pattern_to_host_byte_order` on every stored pattern, and that function writes into a
   pattern even when it is already in host byte order, so the pass turned nearly every page of the
   private mapping of ".rulesdump" into a private copy (in the last run before the fix, 8 processes
   used 71.9 MB after the pass against 9.9 MB for the mapping alone, and the mapped load took 12.9
   ms). Patterns whose stored magic number is already the host's are now left alone: in this run
   the mapping with the pass takes ${mapped_dump_converted_pss} KiB together (${mapped_dump_converted_dirty} KiB private dirty) against
   ${mapped_dump_raw_pss} KiB for the mapping alone, and the mapped load ${load_mapped} ms.
2. Regular expressions before the cheap tests (fixed in 4968475). The matcher ran
   a rule's flow expression, its script expression and its parameter expression before the prefix,
   suffix and parameter-set tests that reject the rule anyway. It now takes a rule's comparisons,
   searches and prefix tests first. The non-matching check made ${regex_nomatch_1000} expression runs at 1000
   rules and ${regex_nomatch_10000} at 10000, where the expressions-first order makes ${regex_first_1000} and ${regex_first_10000} (worked out from the
   same rules; that order's model matched the old matcher's measured runs). 1000 rules rejected by
   a parameter prefix test cost ${order_regex} ns with a flow expression and ${order_letter} ns with a letter flow
   test.
3. Start optimisation switched off for unanchored patterns (open). Parameter (and script-name and
   exclude-list) patterns run with `PCRE_NO_START_OPTIMIZE` alone, so PCRE tries a match at every
   position of the subject instead of skipping to where one can start. One parameter pattern over a
   ${pe_bytes}-byte parameter: ${pe_param} ns, against ${pe_opt} ns without that option (flow pattern, anchored: ${pe_flow}
   ns). The sample sets with every unanchored run made without it (the benchmark program's
   `pcre_exec` takes the option off; the calls give the same results): ${start_opt_1000} against ${as_run_1000} ns at
   1000 rules (${start_ratio_1000} times), ${start_opt_10000} against ${as_run_10000} ns at 10000 (${start_ratio_10000} times). The option changes results only for
   patterns that use (*COMMIT), (*MARK) or callouts (pcreapi(3)). JIT code does not help as the
   patterns are run: PCRE runs it only for a few execution options, neither `PCRE_ANCHORED` nor
   `PCRE_NO_START_OPTIMIZE` among them (pcrejit(3)); ${pe_param_jit} ns with JIT code present, and ${pe_opt_jit} ns with
   JIT code and start optimisation.
"""

# Paragraphs and list items are filled to 100 columns; headings, tables and code stay as written.
def fill(text, width=100):
    import re, textwrap
    out, block, fenced = [], [], False
    def flush():
        if not block:
            return
        first = block[0]
        m = re.match(r"(\s*(?:[-*]|\d+\.)\s+)", first)
        lead = m.group(1) if m else ""
        words = lead + " ".join(line.strip() for line in block)[len(lead.strip()):].strip()
        out.extend(textwrap.wrap(words, width, subsequent_indent=" " * len(lead), break_long_words=False,
                                 break_on_hyphens=False))
        block.clear()
    for line in text.split("\n"):
        if line.startswith("```"):
            flush()
            fenced = not fenced
            out.append(line)
        elif fenced or line.startswith(("#", "|")) or not line.strip():
            flush()
            out.append(line)
        elif re.match(r"\s*(?:[-*]|\d+\.)\s+", line):
            flush()
            block.append(line)
        else:
            block.append(line)
    flush()
    return "\n".join(out)

# The PHP host under php-fpm.
if os.path.exists(fpm_path) and os.path.getsize(fpm_path) > 0:
    fpm = json.load(open(fpm_path))
    rows, split_rows, goal_lines = [], [], []
    for gen in sorted(fpm):
        m = fpm[gen]
        name = {"v1": "first", "v2": "second"}.get(gen, gen)
        for calls in ("0", "1", "2", "15", "2000"):
            if calls not in m["vrex"]:
                continue  # a run from before the pages of 1 and 2 calls
            e, a, b = (m[k][calls]["median_us"] for k in ("vrex", "a", "b"))
            rows.append("| %s | %s | %s | %s | %s | %s | %.2f | %.2f |" % (
                name, calls, n0(e), n0(a), n0(b), n0(e - a), e / a, b / a))
        if "1" in m["vrex"] and "trimmed_mean_us" in m["vrex"]["1"]:
            t = {k: {c: m[k][c]["trimmed_mean_us"] for c in ("0", "1", "2")} for k in ("vrex", "a", "b")}
            # Request start: page 0 with the host less page 0 without (a); the first call: page 1 less
            # page 0 of the same master; a later call: page 2 less page 1. Without the host these are
            # the bare calls (a) and their noise (b).
            start = (t["vrex"]["0"] - t["a"]["0"], t["b"]["0"] - t["a"]["0"])
            split_rows.append("| %s | request start | %.1f | 0 | %.1f | %.1f | - |" % (name, start[0], start[1], start[0]))
            for label, hi, lo in (("first hooked call", "1", "0"), ("later hooked call", "2", "1")):
                e, a, b = (t[k][hi] - t[k][lo] for k in ("vrex", "a", "b"))
                split_rows.append("| %s | %s | %.1f | %.1f | %.1f | %.1f | %s |" % (
                    name, label, e, a, b, e - a, "%.1f" % (e / a) if a > 0.05 else "-"))
        if "timing" in m["vrex"]:
            # Inside the request (hrtime): the request's first base64_decode and a later one, in µs.
            for label, field in (("first hooked call, timed in the request", "first_ns"),
                                 ("later hooked call, timed in the request", "later_ns")):
                e, a, b = (m[k]["timing"][field] / 1000.0 for k in ("vrex", "a", "b"))
                split_rows.append("| %s | %s | %.2f | %.2f | %.2f | %.2f | %s |" % (
                    name, label, e, a, b, e - a, "%.1f" % (e / a) if a > 0 else "-"))
        v["fpm_requests"] = str(m["vrex"]["0"]["requests"])
        if "15" in m["vrex"]:
            a15 = m["a"]["15"]["median_us"]
            r15 = m["vrex"]["15"]["median_us"] / a15
            aa15 = m["b"]["15"]["median_us"] / a15
            # A difference the A/A control matches or exceeds is not told apart from the method's noise.
            noisy = abs(aa15 - 1) >= abs(r15 - 1)
            goal_lines.append("%s generation: the page of 15 hooked calls at %.2f of the page without the host "
                              "(goal 1.05, %s; A/A control %.2f%s)" % (
                                  name.capitalize(), r15, "met" if r15 <= 1.05 else "not met", aa15,
                                  ", as far from 1 as the ratio: within the method's noise" if noisy else ""))
            if "1" in m["vrex"] and "trimmed_mean_us" in m["vrex"]["0"]:
                st = m["vrex"]["0"]["trimmed_mean_us"] - m["a"]["0"]["trimmed_mean_us"]
                aa_st = m["b"]["0"]["trimmed_mean_us"] - m["a"]["0"]["trimmed_mean_us"]
                goal_lines[-1] += ", the request start %.1f µs (goal 2 µs, %s; A/A control %.1f µs)" % (
                    st, "met" if st <= 2 else "not met", aa_st)
            if "timing" in m["vrex"]:
                # The host's own cost of the page worked out from the calls timed inside the request:
                # one first call and 14 later ones, against the page without the host.
                first = (m["vrex"]["timing"]["first_ns"] - m["a"]["timing"]["first_ns"]) / 1000.0
                later = (m["vrex"]["timing"]["later_ns"] - m["a"]["timing"]["later_ns"]) / 1000.0
                goal_lines[-1] += (", and from the calls timed inside the request the 15 calls add %.1f µs "
                                   "(%.2f of this page of %.0f µs, %.2f of one of 30 µs) before the request start"
                                   % (first + 14 * later, 1 + (first + 14 * later) / a15, a15, 1 + (first + 14 * later) / 30.0))
    v["fpm_table"] = "\n".join(["| generation | hooked calls | with the host | without (a) | without (b) | "
                                "difference | ratio | A/A control (b/a) |", "|---|---|---|---|---|---|---|---|"] + rows)
    v["fpm_split"] = "\n".join(["| generation | part | with the host | bare (a) | bare (b) | the host's own | ratio |",
                                "|---|---|---|---|---|---|---|"] + split_rows) if split_rows else \
        "Not measured in this run: the run had no pages of 1 and 2 calls and no timing page."
    v["fpm_goals"] = "Goals: " + ("; ".join(goal_lines) if goal_lines else "not measured in this run") + "."
else:
    v["fpm_requests"] = "0"
    v["fpm_table"] = "Not measured in this run: php-fpm8.2 or cgi-fcgi was not installed."
    v["fpm_split"] = v["fpm_table"]
    v["fpm_goals"] = v["fpm_table"]

text = fill(string.Template(TEMPLATE).substitute(v))
with open(out_path, "w") as f:
    f.write(text)
print("make_results.sh: wrote %s" % out_path)
PY
if [ "$do_run" = 1 ]; then bash "$src/bench/app_overhead.sh" "$build" >"$results/app-overhead.md"; fi; [ ! -f "$results/app-overhead.md" ] || cat "$results/app-overhead.md" >>"$out"
