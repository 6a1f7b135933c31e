#!/usr/bin/env python3
"""Start time and memory of the add-on's browser against WebKit's own MiniBrowser and
headless Chromium, on the same page, in one run (run it on an X display: the script
run_browser_bench.sh starts one).

For each start the page (page.html, served here on 127.0.0.1) reports its load event, its
first contentful paint and its first frame to this server; the start is the moment the
browser is asked for the page: for the add-on, when the stand-in host, serving, prints its
token and runs its --open-tool; for the others, when their program starts. Once the page
has loaded and settled, the proportional memory (PSS) of the browser's processes is summed:
the add-on's bridge and every process under it (not the host), MiniBrowser and every
process under it, Chromium and every process under it. The runs of the three alternate,
so that each sees the same load; the medians are printed with the ratios.
"""

import argparse
import http.server
import os
import shutil
import signal
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkitgtk-6.0/MiniBrowser"
# How long a start may take before the run counts as failed.
START_LIMIT_S = 60
# After the load event: the page's processes settle before their memory is read.
SETTLE_S = 2.0

PAGE = open(os.path.join(HERE, "page.html"), "rb").read()
reports = {}
reports_changed = threading.Condition()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/page/"):
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(PAGE)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(PAGE)
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("ascii", "replace")
        parts = self.path.strip("/").split("/")
        if len(parts) == 3 and parts[0] == "report":
            with reports_changed:
                reports.setdefault(parts[1], {})[parts[2]] = float(body) / 1000.0
                reports_changed.notify_all()
        self.send_response(204)
        self.end_headers()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def wait_for_report(run, what, limit):
    deadline = time.time() + limit
    with reports_changed:
        while what not in reports.get(run, {}):
            left = deadline - time.time()
            if left <= 0:
                return None
            reports_changed.wait(left)
        return reports[run][what]


def children(pid):
    found = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                found += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return found


def tree(pid):
    pids = [pid]
    i = 0
    while i < len(pids):
        pids += children(pids[i])
        i += 1
    return pids


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def end_group(process):
    try:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except OSError:
            pass
        process.wait()


class Result:
    def __init__(self):
        self.load = []
        self.paint = []
        self.pss = []
        self.failed = 0


def measure(run, start, process, root_pid_of, results):
    load = wait_for_report(run, "load", START_LIMIT_S)
    if load is None:
        results.failed += 1
        return
    paint = wait_for_report(run, "paint", 2.0)
    if paint is None:
        paint = wait_for_report(run, "frame", 2.0)
    time.sleep(SETTLE_S)
    root = root_pid_of(process)
    results.load.append(load - start)
    if paint is not None:
        results.paint.append(paint - start)
    if root:
        results.pss.append(pss_kib(tree(root)))


def run_addon(host, port, run, results, work):
    root = os.path.join(work, "addon-" + run)
    os.makedirs(root)
    url = "http://127.0.0.1:%d/page/%s.html" % (port, run)
    process = subprocess.Popen(
        [host, "--root", root, "--user-data", root + "-user", "--port", "0", "--open-tool", url],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
    start = None
    for line in process.stdout:
        # Printed right before the host opens the tool.
        if line.startswith(b"Access token:"):
            start = time.time()
            break
    if start is None:
        results.failed += 1
        end_group(process)
        return
    threading.Thread(target=lambda: process.stdout.read(), daemon=True).start()

    def bridge(p):
        for child in children(p.pid):
            try:
                with open("/proc/%d/comm" % child) as f:
                    if f.read().startswith("Korvex Tools"):
                        return child
            except OSError:
                pass
        return None

    measure(run, start, process, bridge, results)
    end_group(process)


def run_minibrowser(port, run, results, work):
    # A fresh folder for its website data, as the add-on gets a fresh root; the user's cache
    # (GStreamer's plug-in registry among others) is shared, as the add-on's bridge shares it.
    data = os.path.join(work, "mini-" + run)
    os.makedirs(data)
    env = dict(os.environ, XDG_DATA_HOME=data)
    start = time.time()
    process = subprocess.Popen([MINIBROWSER, "http://127.0.0.1:%d/page/%s.html" % (port, run)], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    measure(run, start, process, lambda p: p.pid, results)
    end_group(process)


def run_chromium(chromium, port, run, results, work):
    profile = os.path.join(work, "chromium-" + run)
    os.makedirs(profile)
    start = time.time()
    process = subprocess.Popen(
        [chromium, "--headless", "--no-sandbox", "--no-first-run", "--disable-gpu", "--user-data-dir=" + profile,
         "http://127.0.0.1:%d/page/%s.html" % (port, run)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    measure(run, start, process, lambda p: p.pid, results)
    end_group(process)


def median(values):
    return statistics.median(values) if values else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True, help="the stand-in host program")
    parser.add_argument("--runs", type=int, default=5)
    arguments = parser.parse_args()

    chromium = shutil.which("chromium")
    server = Server(("127.0.0.1", 0), Handler)
    port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    names = ["add-on", "MiniBrowser"] + (["Chromium"] if chromium else [])
    results = {name: Result() for name in names}
    work = tempfile.mkdtemp(prefix="korvex-browser-bench-")
    try:
        for i in range(arguments.runs):
            run_addon(arguments.host, port, "addon%d" % i, results["add-on"], work)
            if os.path.exists(MINIBROWSER):
                run_minibrowser(port, "mini%d" % i, results["MiniBrowser"], work)
            if chromium:
                run_chromium(chromium, port, "chromium%d" % i, results["Chromium"], work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        server.shutdown()

    load_average = os.getloadavg()
    print("Start to the page's load event, first paint and PSS of the browser's processes "
          "(median of %d runs; load average %.1f %.1f %.1f; %d CPUs)"
          % (arguments.runs, load_average[0], load_average[1], load_average[2], os.cpu_count()))
    print("%-12s %10s %12s %10s %7s" % ("browser", "load (s)", "paint (s)", "PSS (MiB)", "failed"))
    for name in names:
        r = results[name]
        print("%-12s %10.3f %12.3f %10.1f %7d" % (name, median(r.load), median(r.paint), median(r.pss) / 1024,
                                                  r.failed))
    ours = results["add-on"]
    for name in names[1:]:
        theirs = results[name]
        print("add-on / %-11s load %.2fx  paint %.2fx  PSS %.2fx" % (
            name, median(ours.load) / median(theirs.load), median(ours.paint) / median(theirs.paint),
            median(ours.pss) / median(theirs.pss)))
    if not chromium:
        print("Chromium: not installed (./scripts/setup --tools installs Debian's chromium)")
    return 0 if all(results[name].failed == 0 for name in names) else 1


if __name__ == "__main__":
    sys.exit(main())
