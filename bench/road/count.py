"""Counts the source files and folders one request passes: a static GET, a
PROPFIND of a folder and a GET through the forwarding proxy, each sent twice
with only the second recorded. Needs a build made by bench/road/run.sh."""

import http.client
import http.server
import os
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
sys.path.insert(0, os.path.join(REPO, "tests/e2e"))
from tq_site import HOST, Site, free_port  # noqa: E402


class Upstream(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        body = b"x" * 1024
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


BASE = ("core", "platform/win32")


def folder(path):
    """A subsystem folder with its sub-folders; each platform layer apart."""
    parts = path.split("/")[:-1]
    return "/".join(parts[:2] if parts[0] == "platform" else parts[:1])


def first_party(loc):
    path = os.path.normpath(loc.rsplit(":", 1)[0])
    if not path.startswith(REPO + "/") or "/build/" in path:
        return None
    return path[len(REPO) + 1:]


def calls_made(binary, pid, out):
    """(caller file, callee file) of each first-party call, in order."""
    with open("/proc/%d/maps" % pid) as f:
        base = min(int(line.split("-")[0], 16) for line in f
                   if line.rstrip().endswith(os.path.realpath(binary)))
    with open(out) as f:
        pairs = [tuple(int(a, 16) - base for a in line.split()) for line in f]
    addrs = list(dict.fromkeys(a for p in pairs for a in p))
    res = subprocess.run(["addr2line", "-e", binary] + ["%x" % (a if a >= 0 else 0) for a in addrs],
                         capture_output=True, text=True, check=True).stdout.splitlines()
    where = {a: first_party(loc) for a, loc in zip(addrs, res)}
    return [(where[site], where[fn]) for fn, site in pairs if where[fn]]


def report(name, calls):
    files = list(dict.fromkeys(f for _, f in calls))
    folders = list(dict.fromkeys(folder(f) for f in files))
    crossings = list(dict.fromkeys((folder(a), folder(b)) for a, b in calls
                                   if a and folder(a) != folder(b)))
    road = [f for f in folders if f not in BASE]
    print("%s: %d files (%d .cpp) in %d folders, %d above the base layers (%s)" % (
        name, len(files), sum(f.endswith(".cpp") for f in files), len(folders), len(road),
        ", ".join(road)))
    print("  %d kinds of call from one folder into another (%d into the base layers):" % (
        len(crossings), sum(b in BASE for _, b in crossings)))
    print("    " + ", ".join("%s>%s" % c for c in crossings if c[1] not in BASE))
    for f in files:
        print("    " + f)


def main():
    build = os.environ["TQ_BUILD_DIR"]
    global REPO
    REPO = os.path.realpath(os.environ.get("ROAD_REPO", REPO))
    work = tempfile.mkdtemp(prefix="road-")
    switch, out = os.path.join(work, "on"), os.path.join(work, "out")
    up = http.server.ThreadingHTTPServer((HOST, 0), Upstream)
    threading.Thread(target=up.serve_forever, daemon=True).start()
    proxy_port = free_port()
    site = Site(os.path.join(work, "site"), param={"proxy_port": proxy_port},
                binary=os.path.join(build, "shell", "teskqvel"))
    site.put("index.html", "<p>hello</p>\n")
    for i in range(5):
        site.put("folder/f%d.txt" % i, "member %d\n" % i)
    site.env.update(ROAD_SWITCH=switch, ROAD_OUT=out)
    site.start()
    roads = [
        ("static GET", site.port, "GET", "/index.html", {}),
        ("PROPFIND Depth 1", site.port, "PROPFIND", "/folder/", {"Depth": "1"}),
        ("proxied GET", proxy_port, "GET", "http://%s:%d/file" % (HOST, up.server_port), {}),
    ]
    try:
        for name, port, method, target, headers in roads:
            for recorded in (False, True):
                if recorded:
                    open(switch, "w").close()
                    time.sleep(0.1)
                c = http.client.HTTPConnection(HOST, port, timeout=20)
                c.request(method, target, headers=headers)
                r = c.getresponse()
                r.read()
                c.close()
                if r.status >= 300:
                    raise SystemExit("%s: answered %d" % (name, r.status))
                if recorded:
                    time.sleep(0.2)
                    os.unlink(switch)
                    for _ in range(200):
                        if os.path.exists(out):
                            break
                        time.sleep(0.05)
                    time.sleep(0.2)
                    report(name, calls_made(site.binary, site.proc.pid, out))
                    os.unlink(out)
    finally:
        site.stop()
        up.shutdown()


main()
