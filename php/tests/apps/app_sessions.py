#!/usr/bin/env python3
"""Runs the scripted sessions of DokuWiki, WordPress and Adminer behind nginx and php-fpm, with and
without the extension, against a private MariaDB server; every server is started here and stopped
by its pid, also on failure, and the folder under --root is removed afterwards.

  app_sessions.py check ...   without the extension, then with each database generation: the audit
                              log must stay empty (but for the control page) and every response must
                              equal the one without the extension, after normalisation
  app_sessions.py bench ...   the same sessions ROUNDS times on two php-fpm instances without the
                              extension (a, b) and with each generation; writes per-step times as JSON
"""
import argparse
import difflib
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import servers  # noqa: E402
try:
    import sessions  # noqa: E402
except ImportError as e:  # python3-requests
    print("skipped: %s (the test group of tools/debian_packages.sh)" % e)
    sys.exit(77)

GENERATIONS = {"first": "v1", "second": "v2"}
REQUIRED = ["/usr/share/dokuwiki/doku.php", "/usr/share/wordpress/wp-settings.php", "/usr/share/adminer/adminer.php",
            "/usr/bin/mariadb-install-db", "/usr/sbin/mariadbd", "/usr/sbin/nginx", "/usr/sbin/php-fpm8.2"]


class Stopped(Exception):
    pass


def on_signal(number, _frame):
    raise Stopped("signal %d" % number)


class Bed:
    """The servers and sites shared by every run of one invocation."""

    def __init__(self, args):
        self.args = args
        os.makedirs(args.root, exist_ok=True)
        self.root = os.path.join(args.root, "run-%d" % os.getpid())
        if os.path.exists(self.root):
            shutil.rmtree(self.root)
        os.makedirs(self.root)
        self.sites = os.path.join(self.root, "sites")
        self.socket = os.path.join(self.root, "php-fpm.sock")
        self.db = self.nginx = self.fpm = None

    def start(self):
        self.db = servers.MariaDB(self.root)
        self.nginx = servers.Nginx(self.root, self.sites, self.socket)

    def install_rules(self, generation):
        data = self.args.data_dir
        shutil.rmtree(data, ignore_errors=True)
        os.makedirs(data)
        out = os.path.join(self.root, "compile.out")
        with open(out, "wb") as f:
            status = subprocess.call([self.args.compile, "-q", "-o", data, "--write",
                                      GENERATIONS[generation] + ",whitelist,script-rules,exclude", self.args.rules],
                                     stdout=f, stderr=subprocess.STDOUT)
        if status != 0:
            raise RuntimeError("compiling %s failed:\n%s" % (self.args.rules, servers.tail(out)))

    def run(self, name, generation, apps):
        """One run: fresh databases and sites, php-fpm of this configuration, the sessions, then the
        control page. Returns (steps, the audit log's path or None)."""
        servers.reset_databases(self.db)
        servers.make_sites(self.sites, self.db.socket)
        ini_dir = audit = None
        if generation:
            self.install_rules(generation)
            ini_dir = os.path.join(self.root, "ini-" + name)
            audit = os.path.join(self.root, "audit-%s.log" % name)
            if os.path.exists(audit):
                os.unlink(audit)
            servers.write(ini_dir + "/90-vrex.ini", "extension=%s\nvrex.audit_log=%s\n%s" % (
                self.args.extension, audit,
                "" if self.args.min_level is None else "vrex.min_level=%d\n" % self.args.min_level))
        fpm_dir = os.path.join(self.root, "fpm-" + name)
        if os.path.exists(fpm_dir):
            shutil.rmtree(fpm_dir)
        self.fpm = servers.Fpm(self.root, self.socket, name, ini_dir)
        try:
            steps = []
            for app in apps:
                steps += sessions.APPS[app](self.nginx.base, self.db.socket)
            control = sessions.Session("control", self.nginx.base + "/control/")
            control.get("control page", "control.php")
            steps.append(control.steps[-1])
        except Exception:
            print("php-fpm log of run %s:\n%s\nPHP errors:\n%s" % (name, self.fpm.log(), servers.tail(self.fpm.errors)))
            raise
        finally:
            status = self.fpm.stop()
            self.fpm = None
        if status != 0:
            raise RuntimeError("php-fpm of run %s exited with %s" % (name, status))
        return steps, audit

    def stop(self):
        for server in (self.fpm, self.nginx, self.db):
            if server is not None:
                server.stop()
        if not self.args.keep:
            # The shared parent stays: removing it races with another checkout's run making its folder.
            shutil.rmtree(self.root, ignore_errors=True)


def compare(reference, steps, name):
    """The failures of one run against the run without the extension."""
    failures = []
    if [(s["app"], s["step"]) for s in reference] != [(s["app"], s["step"]) for s in steps]:
        return ["run %s took other steps than the run without the extension" % name]
    for a, b in zip(reference, steps):
        where = "%s / %s / %s" % (name, a["app"], a["step"])
        if a["statuses"] != b["statuses"]:
            failures.append("%s: status %s, without the extension %s" % (where, b["statuses"], a["statuses"]))
        x, y = sessions.normalise(a["body"]), sessions.normalise(b["body"])
        if x != y:
            diff = difflib.unified_diff(x.splitlines(), y.splitlines(), "without", name, lineterm="", n=1)
            failures.append("%s: body differs:\n%s" % (where, "\n".join(list(diff)[:40])))
    return failures


def audit_failures(audit, steps, name):
    """Matches outside the control page, and a control page that was not reported."""
    lines = []
    if os.path.exists(audit):
        with open(audit) as f:
            lines = [json.loads(line) for line in f if line.strip()]
    # Only matches count here: the log also tells what the loads did (event "generation", ...),
    # which shows the generation each worker took and any file a load refused.
    loads = [e for e in lines if e.get("event") in ("generation", "refused")]
    lines = [e for e in lines if e.get("event") == "match"]
    control = [e for e in lines if "control.php" in json.dumps(e)]
    others = [e for e in lines if e not in control]
    failures = ["%s: match on legitimate behaviour: %s" % (name, json.dumps(e)) for e in others]
    wanted = {"first": 1, "second": 2}[name]
    if not loads or any(e.get("event") != "generation" or e.get("generation") != wanted for e in loads):
        failures.append("%s: the workers did not all load generation %d alone: %s" % (name, wanted, loads))
    if not control:
        failures.append("%s: the control page's eval of decoded code is not in the audit log: is the extension "
                        "loaded with the rules?" % name)
    if "control-ok" not in steps[-1]["body"] or steps[-1]["body"].endswith("extensions: \n"):
        failures.append("%s: the control page did not run with the extension: %s" % (name, steps[-1]["body"][:500]))
    return failures, len(others)


def check(args, bed):
    """Returns the failures of each run, keyed by the run's name."""
    reference, _ = bed.run("without", None, args.apps)
    results = {"without": []}
    if not reference[-1]["body"].endswith("extensions: \n"):
        results["without"].append("without: the extension is loaded all the same: " + reference[-1]["body"])
    reference = reference[:-1]
    counts = {app: sum(1 for s in reference if s["app"] == app) for app in args.apps}
    print("without the extension: %s steps" % ", ".join("%s %d" % kv for kv in counts.items()))
    for generation in args.generations:
        steps, audit = bed.run(generation, generation, args.apps)
        differ = compare(reference, steps[:-1], generation)
        audit_fail, matches = audit_failures(audit, steps, generation)
        results[generation] = differ + audit_fail
        print("%s generation: %d matches outside the control page, %d responses differ" % (
            generation, matches, len(differ)))
    return results


def bench(args, bed):
    configs = [("a", None), ("b", None)] + [(g, g) for g in args.generations]
    times = {name: [] for name, _ in configs}  # per config: one list of step times per round
    names = None
    for round_ in range(args.rounds):
        order = configs[round_ % len(configs):] + configs[:round_ % len(configs)]
        for name, generation in order:
            steps, _ = bed.run(name, generation, args.apps)
            steps = steps[:-1]
            names = [(s["app"], s["step"]) for s in steps]
            times[name].append([s["seconds"] for s in steps])
        print("round %d of %d done" % (round_ + 1, args.rounds), file=sys.stderr)
    result = {"rounds": args.rounds, "steps": [list(n) for n in names], "apps": {}}
    for app in args.apps:
        index = [i for i, n in enumerate(names) if n[0] == app]
        med = {c: [statistics.median(r[i] for r in times[c]) for i in index] for c, _ in configs}
        entry = {"steps": len(index), "median_step_ms": {c: 1000 * statistics.median(v) for c, v in med.items()},
                 "session_ms": {c: 1000 * sum(v) for c, v in med.items()}}
        entry["ratio"] = {c: statistics.median(x / y for x, y in zip(med[c], med["a"])) for c, _ in configs if c != "a"}
        result["apps"][app] = entry
    with open(args.json, "w") as f:
        json.dump(result, f, indent=1)
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("mode", choices=["check", "bench"])
    p.add_argument("--extension", required=True)
    p.add_argument("--data-dir", required=True, help="the data directory the extension's engine reads")
    p.add_argument("--compile", required=True, help="vrex_rules_compile")
    p.add_argument("--rules", required=True, help="the rule set's source")
    # Outside /tmp: the rule sets treat code included from temporary folders as suspect.
    p.add_argument("--root", default=os.environ.get("VREX_APP_TEST_ROOT", "/srv/vrex-app-tests"),
                   help="where the sites and servers' folders go (default $VREX_APP_TEST_ROOT or /srv/vrex-app-tests)")
    p.add_argument("--apps", default="dokuwiki,wordpress,adminer")
    p.add_argument("--generations", default="first,second")
    p.add_argument("--min-level", type=int, help="vrex.min_level (default: the setting's default)")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--json", help="bench: where the figures go")
    p.add_argument("--keep", action="store_true", help="keep the folder of the run")
    args = p.parse_args()
    args.apps = args.apps.split(",")
    args.generations = args.generations.split(",")
    if args.root.startswith("/tmp/"):
        p.error("the sites must live outside /tmp")
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    missing = [path for path in REQUIRED if not os.path.exists(path)]
    if missing:
        print("skipped: not installed: %s (the test group of tools/debian_packages.sh)" % " ".join(missing))
        return 77
    bed = Bed(args)
    try:
        bed.start()
        if args.mode == "bench":
            return bench(args, bed)
        results = check(args, bed)
    finally:
        bed.stop()
    for failure in (f for run in results.values() for f in run):
        print("FAILED: " + failure)
    failed = sum(1 for run in results.values() if run)
    print("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
