"""Request bodies that arrive slowly: while nothing comes they wait on the
event loop, not on a thread of their own, and a body that falls behind the
configured minimum rate once its grace period is over is answered 408 and
traced; a body that keeps up is stored whole, and the server still stops at
once with such clients present. A body that drips after a fast start waits on
no thread either, nor one that drips after 100 Continue, and the server's own
waits (behind a busy page, with the client's input held full) are never
charged to a client's body. A client refused before its body gets no 100
Continue."""

import base64
import hashlib
import re
import http.client
import os
import selectors
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import pytest

from test_auth import USERS, challenge_params, digest_header, htaccess
from tq_site import HOST, Site

GRACE = 3  # seconds
RATE = 1  # bytes a second: a byte every DRIP seconds falls behind after a few
DRIP = 2
CLIENTS = 1000


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count for %d" % pid)


def drip_rest(site, socks, body, first, idle):
    """One more byte a second, three times, on every connection while the server's
    threads are counted (no more than a few above idle: nobody waits on a
    thread for them), then the rest of the body at once."""
    most = idle
    for k in range(first, first + 3):
        time.sleep(1)
        for c in socks:
            c.sendall(body[k:k + 1])
        most = max(most, threads_of(site.proc.pid))
    assert most <= idle + 10, (idle, most)
    for c in socks:
        c.sendall(body[first + 3:])


def make_site(root, param=None):
    s = Site(root, param=param)
    os.chmod(s.pub, 0o777)
    s.start()
    return s


def open_drippers(site, n, extra=b""):
    """n PUTs announcing a megabyte, each with the first byte of its body."""
    socks = []
    for i in range(n):
        c = socket.create_connection((HOST, site.port), timeout=10)
        c.sendall(b"PUT /d%d.bin HTTP/1.1\r\nHost: %s:%d\r\nContent-Length: 1000000\r\n%s\r\nx"
                  % (i, HOST.encode(), site.port, extra))
        c.setblocking(False)
        socks.append(c)
    return socks


def drip(socks):
    for c in socks:
        try:
            c.send(b"x")
        except OSError:
            pass


def normal_put(site, body, out):
    c = http.client.HTTPConnection(HOST, site.port, timeout=30)
    try:
        c.request("PUT", "/whole.bin", body=body)
        r = c.getresponse()
        r.read()
        out.append(r.status)
    finally:
        c.close()


def test_dripping_bodies_cost_no_thread_and_end_by_the_rate_rule(tmp_path):
    site = make_site(str(tmp_path), {"request_body_grace": GRACE, "request_body_min_rate": RATE})
    socks = []
    try:
        time.sleep(0.5)
        idle = threads_of(site.proc.pid)
        start = time.monotonic()
        socks = open_drippers(site, CLIENTS)
        body = os.urandom(3 * 1024 * 1024)
        status = []
        putter = threading.Thread(target=normal_put, args=(site, body, status))
        putter.start()
        # Dripping and watching until every client has its answer.
        answers = {}
        sel = selectors.DefaultSelector()
        for c in socks:
            sel.register(c, selectors.EVENT_READ)
        most = idle
        next_drip = time.monotonic() + DRIP
        end = time.monotonic() + GRACE + 30
        while len(answers) < CLIENTS and time.monotonic() < end:
            # Sampled while the clients are still within their grace: every
            # one of them is open and waiting for its body then.
            if time.monotonic() - start < GRACE:
                most = max(most, threads_of(site.proc.pid))
            if time.monotonic() >= next_drip:
                next_drip += DRIP
                drip([c for c in socks if c not in answers])
            for key, _ in sel.select(timeout=0.2):
                try:
                    got = key.fileobj.recv(4096)
                except OSError:
                    got = b""
                answers[key.fileobj] = got
                sel.unregister(key.fileobj)
        putter.join(timeout=30)
        assert most <= idle + 10, (idle, most)
        assert len(answers) == CLIENTS, "%d of %d answered" % (len(answers), CLIENTS)
        late = [a for a in answers.values() if not a.startswith(b"HTTP/1.1 408 ")]
        assert not late, late[:3]
        # Ended by the rule, not by the gap between pieces (far longer).
        assert time.monotonic() - start < GRACE + 20
        assert status == [201]
        with open(os.path.join(site.pub, "whole.bin"), "rb") as f:
            assert hashlib.md5(f.read()).digest() == hashlib.md5(body).digest()
        # The trace is written behind the answers, and whole once the server
        # has stopped.
        assert site.stop() == 0
        trace = site.trace()
        assert "body too slow" in trace
        # One line each, unless the trace's ring gave way under the load (it
        # then says so and drops the oldest lines whole).
        if "buffer overflow" not in trace:
            assert trace.count("body too slow") == CLIENTS
        assert not os.path.exists(os.path.join(site.pub, "d7.bin"))
    finally:
        for c in socks:
            c.close()
        site.stop()


# Bodies gathered before their requests are handed on, and after 100 Continue.
@pytest.mark.parametrize("extra", [b"", b"Expect: 100-continue\r\n"])
def test_stop_with_dripping_clients_present(tmp_path, extra):
    site = make_site(str(tmp_path))
    socks = []
    try:
        socks = open_drippers(site, CLIENTS, extra)
        time.sleep(1)
        drip(socks)
        began = time.monotonic()
        assert site.stop() == 0
        assert time.monotonic() - began < 30
    finally:
        for c in socks:
            c.close()
        site.stop()


def put_in_steps(site, length, steps):
    """A PUT of length bytes sent as steps of (bytes, pause after); the rest
    follows at once. Returns the answer's status line."""
    body = b"b" * length
    with socket.create_connection((HOST, site.port), timeout=30) as c:
        c.sendall(b"PUT /steps.bin HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n"
                  % (HOST.encode(), length))
        sent = 0
        for n, pause in steps:
            c.sendall(body[sent:sent + n])
            sent += n
            time.sleep(pause)
        try:
            c.sendall(body[sent:])
        except OSError:
            pass  # cut off already: its answer is waiting
        got = b""
        while b"\r\n" not in got:
            piece = c.recv(4096)
            if not piece:
                break
            got += piece
        return got.split(b"\r\n", 1)[0]


# (grace s, minimum rate B/s, steps, status): the rate rule's reading of its
# settings and of the bytes that come.
RATE_RULE = [
    # 0 is no rate at all: a body may pause past its grace.
    (1, 0, [(10, 2.5)], b"201"),
    # The grace is in seconds: a pause within it is no fault.
    (3, 1000000, [(10, 1)], b"201"),
    # A body that keeps above the rate after its grace goes on: every byte
    # that comes buys time.
    (1, 2000, [(1000, 0.2)] * 15, b"201"),
    # One that falls behind is 408.
    (1, 2000, [(100, 3)], b"408"),
]


@pytest.mark.parametrize("grace,rate,steps,status", RATE_RULE)
def test_the_rate_rule(tmp_path, grace, rate, steps, status):
    site = make_site(str(tmp_path), {"request_body_grace": grace, "request_body_min_rate": rate})
    try:
        line = put_in_steps(site, 20000, steps)
        assert line.startswith(b"HTTP/1.1 " + status + b" "), line
        assert site.proc.poll() is None
    finally:
        site.stop()


def test_bodies_that_drip_after_a_fast_start_cost_no_thread(tmp_path):
    site = make_site(str(tmp_path))
    socks = []
    n, length, first = 100, 1000000, 200000
    body = bytes(i % 251 for i in range(length))
    try:
        time.sleep(0.5)
        idle = threads_of(site.proc.pid)
        for i in range(n):
            c = socket.create_connection((HOST, site.port), timeout=30)
            c.sendall(b"PUT /f%d.bin HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n"
                      % (i, HOST.encode(), length) + body[:first])
            socks.append(c)
        drip_rest(site, socks, body, first, idle)
        for c in socks:
            got = b""
            while b"\r\n" not in got:
                piece = c.recv(4096)
                assert piece, got
                got += piece
            assert got.startswith(b"HTTP/1.1 201 "), got[:200]
        for i in (0, n - 1):
            with open(os.path.join(site.pub, "f%d.bin" % i), "rb") as f:
                assert f.read() == body
    finally:
        for c in socks:
            c.close()
        site.stop()


# A page with global state: while one request sleeps in it, the next waits.
LINE_PAGE = r"""
var x = 0;
function main() {
    x++;
    if (webserver.environment_var("QUERY_STRING") == "busy") { webserver.sleep(3000); return; }
    var total = 0, piece;
    while ((piece = webserver.read_body(1000)) != "") total += piece.length;
    webserver.write_response("got " + total);
}
"""

# Reads its input only after a while: meanwhile the server holds the client.
LATE_READER = """#!/bin/sh
sleep 3
printf 'Content-Type: text/plain\\r\\n\\r\\ngot %s' "$(wc -c)"
"""

# (path, busy first, body length): a client that waits for 100 Continue is
# not charged with the server's own waits, before the interim answer or after.
EXPECTING = [
    ("/line.jss", True, 100000),  # asked for its body behind a busy page
    ("/late.cgi", False, 1000000),  # its input held full while the program sleeps
]


@pytest.mark.parametrize("path,busy,length", EXPECTING)
def test_a_client_waiting_for_100_continue_is_not_charged_with_server_waits(path, busy, length):
    # Programs run as "nobody" when the server is root: a tree all can read.
    root = tempfile.mkdtemp(prefix="tq_expect_", dir="/tmp")
    site = Site(root, directives="Require all granted\nAddHandler cgi-script .cgi\n"
                "AddHandler java-script .jss\n",
                param={"request_body_grace": 1, "request_body_min_rate": 1000000})
    site.put("line.jss", LINE_PAGE)
    os.chmod(site.put("late.cgi", LATE_READER), 0o755)
    for dirpath, dirs, _ in os.walk(root):
        os.chmod(dirpath, 0o755)
    body = os.path.join(root, "body.bin")
    with open(body, "wb") as f:
        f.write(b"e" * length)
    busy_client = None
    try:
        site.start()
        url = "http://%s:%d" % (HOST, site.port)
        if busy:
            busy_client = socket.create_connection((HOST, site.port), timeout=10)
            busy_client.sendall(b"GET /line.jss?busy HTTP/1.1\r\nHost: %s\r\n\r\n" % HOST.encode())
            time.sleep(0.3)
        r = subprocess.run(["curl", "-s", "--max-time", "30", "--expect100-timeout", "60",
                            "-H", "Expect: 100-continue", "--data-binary", "@" + body,
                            "-w", "\n%{http_code}", url + path], capture_output=True, timeout=40)
        assert r.stdout == b"got %d\n200" % length, r.stdout[-300:]
    finally:
        if busy_client:
            busy_client.close()
        site.stop()
        shutil.rmtree(root, ignore_errors=True)


COUNTING_CGI = """#!/bin/sh
printf 'Content-Type: text/plain\\r\\n\\r\\ngot %s' "$(wc -c)"
"""

# Without state of its own, a page runs for many clients at once.
COUNTING_PAGE = r"""
function main() {
    var total = 0, piece;
    while ((piece = webserver.read_body(1000)) != "") total += piece.length;
    webserver.write_response("got " + total);
}
"""


def expecting_site(param=None):
    """A site with a program, a page and folders behind Basic and Digest
    logins, in a tree all can read (programs run as "nobody" under root)."""
    root = tempfile.mkdtemp(prefix="tq_expect_", dir="/tmp")
    site = Site(root, directives="Require all granted\nAddHandler cgi-script .cgi\n"
                "AddHandler java-script .jss\n", param=param)
    site.put("count.jss", COUNTING_PAGE)
    site.put("up/keep.txt", "keep")
    site.put("secret/.htaccess", "Require all denied\n")
    site.put("secret/users.txt", USERS)
    site.put("basic/.htaccess", htaccess("Basic", "Basic Area"))
    site.put("digest/.htaccess", htaccess("Digest", "Digest Area"))
    for folder in ("", "basic/", "digest/"):
        os.chmod(site.put(folder + "count.cgi", COUNTING_CGI), 0o755)
    for dirpath, dirs, _ in os.walk(root):
        os.chmod(dirpath, 0o777 if dirpath.startswith(site.pub) else 0o755)
    return site


def next_head(c, got):
    """The next answer's status, its head and what came after it."""
    while b"\r\n\r\n" not in got:
        piece = c.recv(65536)
        assert piece, got
        got += piece
    head, rest = got.split(b"\r\n\r\n", 1)
    return int(head.split()[1]), head, rest


def until_closed(c, got):
    c.settimeout(20)
    while True:
        try:
            piece = c.recv(65536)
        except ConnectionResetError:
            return got
        if not piece:
            return got
        got += piece


def expect_head(method, path, length, extra=b""):
    return (b"%s %s HTTP/1.1\r\nHost: %s\r\nExpect: 100-continue\r\nContent-Length: %d\r\n"
            % (method.encode(), path.encode(), HOST.encode(), length) + extra + b"\r\n")


# (method, path, answer): bodies that drip after 100 Continue wait on no
# thread, to a program, a page and a file alike.
EXPECT_DRIPS = [
    ("POST", "/count.cgi", b"got 100000\r\n"),
    ("POST", "/count.jss", b"got 100000\r\n"),
    ("PUT", "/up/e%d.bin", b""),
]


@pytest.mark.parametrize("method,path,answer", EXPECT_DRIPS)
def test_bodies_that_drip_after_100_continue_cost_no_thread(method, path, answer):
    site = expecting_site()
    n, length, first = 30, 100000, 70000
    body = bytes(i % 251 for i in range(length))
    socks = []
    try:
        site.start()
        time.sleep(0.5)
        idle = threads_of(site.proc.pid)
        # One after the other, as a burst of heads would make the server
        # start threads to take them (which then idle in its pool).
        for i in range(n):
            c = socket.create_connection((HOST, site.port), timeout=30)
            socks.append(c)
            target = path % i if "%d" in path else path
            c.sendall(expect_head(method, target, length, b"Connection: close\r\n"))
            status, head, rest = next_head(c, b"")
            assert status == 100 and rest == b"", head
            c.sendall(body[:first])
        drip_rest(site, socks, body, first, idle)
        for c in socks:
            status, head, rest = next_head(c, b"")
            assert status == (201 if method == "PUT" else 200), head
            assert answer in until_closed(c, rest)
        if method == "PUT":
            for i in (0, n - 1):
                with open(os.path.join(site.pub, "up", "e%d.bin" % i), "rb") as f:
                    assert f.read() == body
    finally:
        for c in socks:
            c.close()
        site.stop()
        shutil.rmtree(site.root, ignore_errors=True)


# (method, path, login, length, answers): the verdict on a request comes
# before its client is told to send; a login is verified once, whether its
# body waited or not (a Digest answer counts only once).
EXPECT_VERDICTS = [
    ("PUT", "/basic/v.bin", None, 1000, [401]),
    ("POST", "/basic/count.cgi", None, 1000, [401]),
    ("PUT", "/secret/v.bin", None, 1000, [403]),
    ("POST", "/none.cgi", None, 1000, [404]),
    ("PUT", "/basic/v.bin", "basic", 1000, [100, 201]),
    ("POST", "/basic/count.cgi", "basic", 1000, [100, 200]),
    ("PUT", "/digest/v.bin", "digest", 1000, [100, 201]),
    ("POST", "/digest/count.cgi", "digest", 1000, [100, 200]),
    # More than a body may hold while it waits (64 MiB): refused unsent.
    ("PUT", "/big.bin", None, 64 * 1024 * 1024 + 65537, [413]),
    ("POST", "/count.cgi", None, 64 * 1024 * 1024 + 65537, [413]),
]


@pytest.mark.parametrize("method,path,login,length,answers", EXPECT_VERDICTS)
def test_a_client_waiting_for_100_continue_hears_the_verdict_first(method, path, login, length,
                                                                   answers):
    site = expecting_site()
    try:
        site.start()
        extra = b""
        if login == "basic":
            extra = b"Authorization: Basic %s\r\n" % base64.b64encode(b"alice:secret")
        elif login == "digest":
            with socket.create_connection((HOST, site.port), timeout=20) as c:
                c.sendall(b"GET /digest/ HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                          % HOST.encode())
                asked = until_closed(c, b"")
            ch = challenge_params(re.search(rb"(?i)\r\nWWW-Authenticate: ([^\r]*)",
                                            asked).group(1).decode())
            extra = b"Authorization: %s\r\n" % digest_header(ch, "alice", "secret", method,
                                                               path).encode()
        if answers[-1] < 400:
            extra += b"Connection: close\r\n"
        with socket.create_connection((HOST, site.port), timeout=20) as c:
            c.sendall(expect_head(method, path, length, extra))
            status, head, rest = next_head(c, b"")
            got = [status]
            if status == 100:
                c.sendall(b"v" * length)
                status, head, rest = next_head(c, rest)
                got.append(status)
            assert got == answers, head
            # Refused, the body unsent: the connection cannot go on.
            rest = until_closed(c, rest)
            if status == 200:
                assert b"got %d\r\n" % length in rest, rest[-200:]
    finally:
        site.stop()
        shutil.rmtree(site.root, ignore_errors=True)
