"""End-to-end tests of requests that wait for the busy engine of a page with
global state: they wait in the page's line on no thread of their own, a
client that leaves is dropped from it and its connection closed at once, the
line is bounded (503 with Retry-After beyond), and a server stop is not held
up by them, with and without a run-time limit. Requests with bodies, chunked
or not, wait there read already; a freed engine takes the next in line at
once, requests that wait on threads of their own get every other turn and
are given up when their clients leave."""

import os
import re
import socket
import time

import pytest

from tq_site import HOST, Site, request

DIRECTIVES = """Require all granted
DirectoryIndex index.html
AddHandler java-script .jss
"""

# Global state: one engine serves the page, one request after another.
PAGE = r"""
var x = 0;
function main() {
    x++;
    if (webserver.environment_var("QUERY_STRING") == "spin") while (true) {}
    webserver.write_response("x=" + x);
}
"""

QUEUED = 1000
# The most requests that wait for one page.
LINE_LIMIT = 1024


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count for %d" % pid)


def sockets(pid):
    n = 0
    fd_dir = "/proc/%d/fd" % pid
    for name in os.listdir(fd_dir):
        try:
            if os.readlink(os.path.join(fd_dir, name)).startswith("socket:"):
                n += 1
        except FileNotFoundError:
            pass
    return n


def send_requests(site, count):
    """Every other request has a body; read whole, it waits as a GET does."""
    conns = []
    for i in range(count):
        c = socket.create_connection((HOST, site.port), timeout=10)
        if i % 2:
            c.sendall(b"POST /count.jss HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Content-Length: 2\r\n\r\nab")
        else:
            c.sendall(b"GET /count.jss HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        conns.append(c)
    return conns


def wait_for(check, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(0.05)
    return check()


def answered(conns):
    """The connections that have an answer (or an end) to read now."""
    got = []
    for c in conns:
        c.setblocking(False)
        try:
            got.append((c, c.recv(65536)))
        except BlockingIOError:
            pass
        finally:
            c.setblocking(True)
    return got


@pytest.mark.parametrize("script_timeout", [0, 120])
def test_requests_waiting_for_a_busy_page_cost_no_thread(tmp_path, script_timeout):
    s = Site(str(tmp_path), directives=DIRECTIVES, param={"script_timeout": script_timeout})
    s.put("count.jss", PAGE)
    s.start()
    conns, spinner = [], None
    try:
        status, _, body = request(s, "GET", "/count.jss")
        assert (status, body) == (200, b"x=1")
        pid = s.proc.pid
        time.sleep(0.5)
        idle_threads, idle_sockets = threads(pid), sockets(pid)

        # The page's one engine spins from now on: nobody else is served.
        spinner = socket.create_connection((HOST, s.port), timeout=10)
        spinner.sendall(b"GET /count.jss?spin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        time.sleep(0.3)
        conns = send_requests(s, QUEUED)
        assert wait_for(lambda: sockets(pid) >= idle_sockets + QUEUED, 10), sockets(pid)
        time.sleep(0.5)
        assert answered(conns) == [], "a request behind the busy engine was answered"
        waiting_threads = threads(pid)
        assert waiting_threads <= idle_threads + 8, (idle_threads, waiting_threads)

        # The clients leave: the server closes their connections soon (a
        # fraction of a second on a quiet machine; the bound leaves room for
        # a loaded one and is still far below any run-time limit, which the
        # waiting requests must not sit out).
        for c in conns:
            c.close()
        conns = []
        assert wait_for(lambda: sockets(pid) <= idle_sockets + 4, 10), (idle_sockets,
                                                                         sockets(pid))
        assert threads(pid) <= idle_threads + 8, (idle_threads, threads(pid))

        # Beyond its bound the line refuses at once, as a busy page does.
        conns = send_requests(s, LINE_LIMIT + 40)
        refused = {}

        def look():
            refused.update(answered([c for c in conns if c not in refused]))
            return len(refused) >= 40

        assert wait_for(look, 10), len(refused)
        time.sleep(0.3)
        look()
        assert len(refused) == 40, len(refused)
        for head in refused.values():
            assert head.startswith(b"HTTP/1.1 503 "), head[:200]
            assert b"\r\nRetry-After: " in head, head[:400]
        assert threads(pid) <= idle_threads + 8, (idle_threads, threads(pid))
        # A stop is not held up by the requests in line nor by the spinning run
        # (the harness fails the test after 30 s).
        assert s.stop() == 0
    finally:
        for c in conns:
            c.close()
        if spinner:
            spinner.close()
        s.stop()


# Busy for a while, then free: requests in line and on threads share it.
TURN_PAGE = r"""
var x = 0;
function main() {
    x++;
    if (webserver.environment_var("QUERY_STRING") == "busy") webserver.sleep(2000);
    if (webserver.environment_var("QUERY_STRING") == "spin") while (true) {}
    webserver.write_response("x=" + x);
}
"""

GET = b"GET /turn.jss HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
# Its body sent after 100 Continue, such a request goes on to the page on a
# pool thread of its own, and waits for the page there.
EXPECTING = (b"POST /turn.jss HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
             b"Content-Length: 2\r\n\r\n")


def on_a_thread(s):
    c = socket.create_connection((HOST, s.port), timeout=30)
    c.sendall(EXPECTING)
    got = b""
    while b"\r\n\r\n" not in got:
        piece = c.recv(4096)
        assert piece, got
        got += piece
    assert got == b"HTTP/1.1 100 Continue\r\n\r\n", got
    c.sendall(b"xy")
    return c


def turn_site(tmp_path, param=None):
    """A server with the page, run once (its count is 1 then)."""
    s = Site(str(tmp_path), directives=DIRECTIVES, param=param)
    s.put("turn.jss", TURN_PAGE)
    s.start()
    try:
        assert request(s, "GET", "/turn.jss")[2] == b"x=1"
    except BaseException:
        s.stop()
        raise
    return s


def occupy(s, query):
    """A client whose run keeps the page's one engine for itself."""
    c = socket.create_connection((HOST, s.port), timeout=30)
    c.sendall(GET.replace(b".jss", b".jss?" + query))
    time.sleep(0.3)
    return c


def turn_of(conn):
    """The page's count in the answer on conn (None when it ends without one)."""
    got = b""
    while not got.endswith(b"\r\n0\r\n\r\n"):
        piece = conn.recv(65536)
        if not piece:
            break
        got += piece
    m = re.search(rb"\nx=(\d+)", got)
    return int(m.group(1)) if m else None


def test_a_freed_worker_serves_the_line_at_once_and_threads_get_their_turns(tmp_path):
    s = turn_site(tmp_path)
    conns, busy, on_thread = [], None, None
    try:
        busy = occupy(s, b"busy")
        for _ in range(200):
            conns.append(socket.create_connection((HOST, s.port), timeout=30))
            conns[-1].sendall(GET)
        time.sleep(0.3)
        on_thread = on_a_thread(s)
        assert turn_of(busy) == 2
        # Every other free moment is the thread's: not after the whole line.
        mine = turn_of(on_thread)
        assert mine <= 4
        # Each release hands the page to the next in line; were the line left
        # to its sweep (a quarter second a request), it would take 50 s.
        end = time.monotonic() + 20
        turns = []
        for c in conns:
            c.settimeout(max(0.1, end - time.monotonic()))
            turns.append(turn_of(c))
        assert sorted(turns) == [t for t in range(3, 204) if t != mine], turns
    finally:
        for c in conns + [busy, on_thread]:
            if c:
                c.close()
        s.stop()


def test_requests_waiting_on_their_own_threads_are_given_up_when_their_clients_leave(tmp_path):
    s = turn_site(tmp_path, {"script_timeout": 0, "thread_cleanup_interval": 500})
    conns, spinner = [], None
    try:
        pid = s.proc.pid
        time.sleep(1)
        idle = threads(pid)
        spinner = occupy(s, b"spin")
        for _ in range(30):
            conns.append(on_a_thread(s))
        assert wait_for(lambda: threads(pid) >= idle + 20, 10), ("waiting", idle, threads(pid))
        for c in conns:
            c.close()
        conns = []
        # Given up, their threads go back to the pool, which lets idle ones go.
        assert wait_for(lambda: threads(pid) <= idle + 8, 10), (idle, threads(pid))
    finally:
        for c in conns:
            c.close()
        if spinner:
            spinner.close()
        s.stop()


def chunked(body):
    return b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n"


# Bodies that come whole at once: each waits in line read already, on no thread.
WAITING_BODIES = [
    b"Content-Length: 65536\r\n\r\n" + b"c" * 65536,
    b"Transfer-Encoding: chunked\r\n\r\n" + chunked(b"c" * 65536),
    b"Content-Length: 200000\r\n\r\n" + b"c" * 200000,
    b"Transfer-Encoding: chunked\r\n\r\n" + chunked(b"c" * 200000),
]


@pytest.mark.parametrize("shape", range(len(WAITING_BODIES)))
def test_bodies_waiting_for_a_busy_page_cost_no_thread(tmp_path, shape):
    s = turn_site(tmp_path, {"script_timeout": 0})
    conns, spinner = [], None
    try:
        pid = s.proc.pid
        time.sleep(0.5)
        idle = threads(pid)
        spinner = occupy(s, b"spin")
        for _ in range(100):
            conns.append(socket.create_connection((HOST, s.port), timeout=10))
            conns[-1].sendall(b"POST /turn.jss HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              WAITING_BODIES[shape])
        time.sleep(1)
        assert answered(conns) == [], "a request behind the busy page was answered"
        assert threads(pid) <= idle + 8, (idle, threads(pid))
    finally:
        for c in conns:
            c.close()
        if spinner:
            spinner.close()
        s.stop()
