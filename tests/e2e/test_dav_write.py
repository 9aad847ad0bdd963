"""End-to-end tests of the writing WebDAV methods (PUT, DELETE, MKCOL, COPY,
MOVE, LOCK, UNLOCK) against the real binary: litmus suites, cadaver, interrupted
uploads and a server killed during an upload, and the refusals that keep data
and the directive files safe. Every wait is bounded."""

import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

from tq_site import HOST, Site, request

DIRECTIVES = """Require all granted
DirectoryIndex index.html
FileETag All
"""

LOGIN = ("davuser", "dav-secret")

# litmus tests that fail today, by suite and "number. name", each with why.
# Any other failure breaks the build; a listed test that passes is reported.
KNOWN_LITMUS_FAILURES = {
    "locks": {
        "11. owner_modify": "PROPPATCH of a dead property: only the Windows times and attributes "
                            "are stored, anything else is refused (403; 501 before PROPPATCH)",
        "23. lock_shared": "only exclusive write locks exist; a shared request gets an exclusive lock",
        "33. owner_modify": "PROPPATCH of a dead property: only the Windows times and attributes "
                            "are stored, anything else is refused (403; 501 before PROPPATCH)",
    },
}


def litmus_bin():
    path = shutil.which("litmus")
    if not path:
        pytest.fail("litmus is not installed (scripts/install-deps installs it)")
    return path


@pytest.fixture()
def site():
    with tempfile.TemporaryDirectory() as root:
        s = Site(root, directives=DIRECTIVES)
        s.put("dav/keep.txt", "keep")
        s.put("denied/.htaccess", "Require all denied\n")
        s.put("secret/.htaccess", "Require all denied\n")
        s.put("secret/users.txt", '"%s","%s"\r\n' % LOGIN)
        s.start()
        try:
            yield s
        finally:
            s.stop()


def local(site, rel):
    return os.path.join(site.pub, rel)


def read(site, rel):
    with open(local(site, rel), "rb") as f:
        return f.read()


def url(site, rel):
    return "http://%s:%d/%s" % (HOST, site.port, rel)


def lock(site, rel, headers=None, depth="0"):
    body = ('<?xml version="1.0" encoding="utf-8"?><D:lockinfo xmlns:D="DAV:">'
            '<D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>'
            '<D:owner><D:href>tester</D:href></D:owner></D:lockinfo>')
    h = {"Depth": depth, "Content-Type": "application/xml"}
    h.update(headers or {})
    return request(site, "LOCK", "/" + rel, h, body)


def head(site, method, path, header):
    return ("%s %s HTTP/1.1\r\nHost: %s:%d\r\n%s\r\n\r\n"
            % (method, path, HOST, site.port, header)).encode()


def temp_leftovers(folder):
    return [n for n in os.listdir(folder) if n.startswith(".tq-")]


@pytest.mark.parametrize("suite", ["basic", "copymove", "locks", "http"])
def test_litmus(suite, site):
    # litmus works behind a Digest login, as a DAV client of the tree would.
    site.put("litmus/.htaccess", "AuthType Digest\nAuthName DAV\n"
             "AuthUserFile /secret/users.txt\nRequire valid-user\n")
    assert request(site, "PUT", "/litmus/x.txt", body=b"x")[0] == 401
    r = subprocess.run([litmus_bin(), "-k", url(site, "litmus/"), *LOGIN], capture_output=True,
                       text=True, timeout=600, env=dict(os.environ, TESTS=suite), cwd=site.root)
    out = r.stdout
    results = {}
    for m in re.finditer(r"^\s*(\d+)\. (\w+)\.*\s*(pass|FAIL|SKIPPED)", out, re.M):
        results["%s. %s" % (m.group(1), m.group(2))] = m.group(3)
    assert results, out[-3000:]
    failed = {k for k, v in results.items() if v == "FAIL"}
    known = KNOWN_LITMUS_FAILURES.get(suite, {})
    unexpected = failed - set(known)
    assert not unexpected, "new litmus failures %s:\n%s" % (sorted(unexpected), out[-6000:])
    now_passing = sorted(k for k in known if results.get(k) == "pass")
    # The list stays exact: a test that passes now leaves it.
    assert not now_passing, "litmus %s: listed failures that pass now: %s" % (suite, now_passing)
    assert re.search(r"summary for `%s'" % suite, out), out[-3000:]


def test_cadaver_session(site):
    cadaver = shutil.which("cadaver")
    if not cadaver:
        pytest.fail("cadaver is not installed (scripts/install-deps installs it)")
    # cadaver opens its session with PROPFIND: a folder that does not
    # answer it is a fault here, never a reason to pass over the session.
    status = request(site, "PROPFIND", "/dav/", {"Depth": "0"})[0]
    assert status == 207, "PROPFIND of the folder answered %d" % status
    home = tempfile.mkdtemp()
    try:
        src = os.path.join(home, "up.txt")
        with open(src, "w") as f:
            f.write("through cadaver\n")
        script = "\n".join([
            "put %s a.txt" % src,
            "get a.txt %s" % os.path.join(home, "back.txt"),
            "mkcol sub",
            "copy a.txt sub/b.txt",
            "move sub/b.txt sub/c.txt",
            "lock a.txt",
            "unlock a.txt",
            "delete a.txt",
            "quit", ""])
        r = subprocess.run([cadaver, url(site, "dav/")], input=script, capture_output=True,
                           text=True, timeout=120, env=dict(os.environ, HOME=home))
        out = r.stdout + r.stderr
        with open(os.path.join(home, "back.txt")) as f:
            assert f.read() == "through cadaver\n", out
        assert read(site, "dav/sub/c.txt") == b"through cadaver\n", out
        assert not os.path.exists(local(site, "dav/sub/b.txt")), out
        assert not os.path.exists(local(site, "dav/a.txt")), out
        assert "Locking `a.txt': succeeded" in out, out
        assert "Unlocking `a.txt': succeeded" in out, out
        assert "failed" not in out.lower(), out
    finally:
        shutil.rmtree(home)


def test_put_statuses_etags_mode_and_xattrs(site):
    s, h, _ = request(site, "PUT", "/dav/new.txt", body=b"one")
    assert s == 201 and read(site, "dav/new.txt") == b"one"
    path = local(site, "dav/new.txt")
    os.chmod(path, 0o640)
    os.setxattr(path, "user.note", b"kept")
    s, h1, _ = request(site, "PUT", "/dav/new.txt", body=b"two")
    assert s in (200, 204) and read(site, "dav/new.txt") == b"two"
    assert oct(os.stat(path).st_mode & 0o777) == oct(0o640)
    assert os.getxattr(path, "user.note") == b"kept"
    # Two writes of the same size within one second still differ.
    s, h2, _ = request(site, "PUT", "/dav/new.txt", body=b"six")
    assert s in (200, 204) and h1["etag"] != h2["etag"]
    # A lost update is refused.
    s, _, _ = request(site, "PUT", "/dav/new.txt", {"If-Match": h1["etag"]}, b"old view")
    assert s == 412 and read(site, "dav/new.txt") == b"six"
    s, _, _ = request(site, "PUT", "/dav/new.txt", {"If-Match": h2["etag"]}, b"current")
    assert s in (200, 204) and read(site, "dav/new.txt") == b"current"
    s, _, _ = request(site, "PUT", "/dav/missing.txt", {"If-Match": '"x"'}, b"x")
    assert s == 412 and not os.path.exists(local(site, "dav/missing.txt"))
    assert request(site, "PUT", "/nofolder/x.txt", body=b"x")[0] == 409
    assert request(site, "PUT", "/dav/", body=b"x")[0] in (403, 405)
    assert request(site, "PUT", "/dav/x.txt", {"Content-Range": "bytes 0-0/1"}, b"x")[0] == 501
    assert temp_leftovers(local(site, "dav")) == []


def test_put_aborted_by_the_client_leaves_the_old_file(site):
    old = os.urandom(200000)
    site.put("dav/big.bin", old)
    with socket.create_connection((HOST, site.port), timeout=10) as c:
        c.sendall(head(site, "PUT", "/dav/big.bin", "Content-Length: 1048576"))
        c.sendall(b"\0" * 300000)
        time.sleep(0.3)
    # The connection is gone mid-body; the server gives up on it.
    for _ in range(200):
        if not temp_leftovers(local(site, "dav")):
            break
        time.sleep(0.05)
    assert read(site, "dav/big.bin") == old
    assert temp_leftovers(local(site, "dav")) == []
    # The server still serves.
    assert request(site, "GET", "/dav/big.bin")[2] == old


def test_server_killed_during_put_leaves_old_or_new_file():
    with tempfile.TemporaryDirectory() as root:
        s = Site(root, directives=DIRECTIVES)
        old = b"o" * 500000
        new = b"n" * 500000
        s.put("dav/f.bin", old)
        s.start()
        try:
            with socket.create_connection((HOST, s.port), timeout=10) as c:
                c.sendall(head(s, "PUT", "/dav/f.bin", "Content-Length: %d" % len(new)))
                c.sendall(new[:250000])
                time.sleep(0.3)
                s.proc.send_signal(signal.SIGKILL)
                s.proc.wait(timeout=30)
        finally:
            s.proc = None
        assert read(s, "dav/f.bin") == old
        # A whole body sent just before the kill: old or new, never a mix.
        s.start()
        try:
            with socket.create_connection((HOST, s.port), timeout=10) as c:
                c.sendall(head(s, "PUT", "/dav/f.bin", "Content-Length: %d" % len(new)) + new)
                s.proc.send_signal(signal.SIGKILL)
                s.proc.wait(timeout=30)
        finally:
            s.proc = None
        assert read(s, "dav/f.bin") in (old, new)
        # What the kills left goes at the next start, at once.
        s.start()
        try:
            wait_for_no_temps(local(s, "dav"))
        finally:
            s.stop()


def tree_files(folder):
    """Every file below a folder, by its path there, with its bytes."""
    out = {}
    for top, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(top, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = f.read()
    return out


def make_tree(folder, count, tag):
    for i in range(count):
        path = os.path.join(folder, "d%02d" % (i % 30), "f%04d.txt" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("%s %d\n" % (tag, i))


def temps_below(folder):
    return [os.path.join(top, n) for top, dirs, files in os.walk(folder)
            for n in dirs + files if n.startswith(".tq-")]


def wait_for_no_temps(folder):
    for _ in range(300):
        if not temps_below(folder):
            return
        time.sleep(0.1)
    pytest.fail("temporaries left after the start: %s" % temps_below(folder)[:5])


# (name, method, source, destination, files of the source, files of an old
# destination); each row is killed at delays spread over its run.
KILLED_TREE_WRITES = [
    ("move-onto-a-tree", "MOVE", "tsrc", "tdst", 300, 3000),
    ("copy-a-tree", "COPY", "tsrc", "tcopy", 1500, 0),
]


@pytest.mark.parametrize("row", KILLED_TREE_WRITES, ids=[r[0] for r in KILLED_TREE_WRITES])
def test_server_killed_during_a_tree_move_or_copy_leaves_each_tree_whole(row):
    _, method, src, dst, count, old_count = row
    with tempfile.TemporaryDirectory() as root:
        s = Site(root, directives=DIRECTIVES)
        seen = set()
        # The first round runs to its end and tells how long one takes; the
        # others are killed at delays spread over that time.
        took = None
        for round_ in range(11):
            for name in (src, dst):
                shutil.rmtree(local(s, "dav/" + name), ignore_errors=True)
            make_tree(local(s, "dav/" + src), count, "new")
            if old_count:
                make_tree(local(s, "dav/" + dst), old_count, "old")
            source, old = tree_files(local(s, "dav/" + src)), tree_files(local(s, "dav/" + dst))
            s.start()
            try:
                with socket.create_connection((HOST, s.port), timeout=10) as c:
                    began = time.monotonic()
                    c.sendall(head(s, method, "/dav/" + src, "Destination: %s\r\nOverwrite: T"
                                   % url(s, "dav/" + dst)))
                    if took is None:
                        c.settimeout(120)
                        assert c.recv(100).startswith(b"HTTP/1.1 20")
                        took = time.monotonic() - began
                    else:
                        time.sleep(took * (round_ - 1) / 9)
                    s.proc.send_signal(signal.SIGKILL)
                    s.proc.wait(timeout=30)
            finally:
                s.proc = None
            s.start()
            try:
                wait_for_no_temps(s.pub)
                now_src = tree_files(local(s, "dav/" + src))
                now_dst = tree_files(local(s, "dav/" + dst))
                # The source whole or gone (a COPY leaves it whole), the
                # destination its old self, the new one or, for a MOVE
                # killed between its two renames, gone while the source stays.
                done = now_dst == source and (method == "COPY" or not os.path.exists(
                    local(s, "dav/" + src)))
                undone = now_src == source and (now_dst == old or (
                    method == "MOVE" and not os.path.exists(local(s, "dav/" + dst))))
                assert done or undone, (round_, len(now_src), len(now_dst))
                seen.add("done" if done else "undone")
                status, _, body = request(s, "PROPFIND", "/dav/", {"Depth": "1"})
                assert status == 207 and b"tq%2d" not in body.lower() and b".tq-" not in body
            finally:
                s.stop()
        print(method, "took %.2f s; outcomes over the rounds:" % took, sorted(seen))


def test_the_start_sweep_removes_each_kind_of_leftover_and_nothing_else():
    with tempfile.TemporaryDirectory() as root, tempfile.TemporaryDirectory() as outside:
        s = Site(root, directives=DIRECTIVES)
        lure = os.path.join(outside, ".tq-00000000000000aa.tmp")
        with open(lure, "w") as f:
            f.write("not the server's")
        os.makedirs(os.path.join(outside, ".tq-00000000000000bb.tmp"))
        leftovers = [s.put("dav/.tq-0123456789abcdef.tmp", "cut short"),
                     s.put("dav/deep/.tq-fedcba9876543210.tmp/sub/member.txt", "copied so far"),
                     local(s, "dav/.tq-00112233445566ff.tmp")]
        leftovers[1] = local(s, "dav/deep/.tq-fedcba9876543210.tmp")
        os.symlink(outside, leftovers[2])
        # An upload with a Last-Modified in the future stamps its content so
        # before the rename: its time says nothing about when it was written.
        leftovers.append(s.put("dav/.tq-00000000000000cc.tmp", "stamped ahead"))
        os.utime(leftovers[-1], (2e9, 2e9))
        # A link out of the tree is never walked, nor are names that only
        # look like a temporary's.
        os.symlink(outside, local(s, "dav/out"))
        users = ["dav/.tq-my-holiday-pics.tmp", "dav/.tq-0123456789ABCDEF.tmp",
                 "dav/.tq-0123456789abcdef.tmp.txt"]
        for rel in users:
            s.put(rel, "a user's own file")
        s.start()
        try:
            for _ in range(300):
                if not any(os.path.lexists(p) for p in leftovers):
                    break
                time.sleep(0.1)
            assert not [p for p in leftovers if os.path.lexists(p)]
            assert sorted(os.listdir(outside)) == [".tq-00000000000000aa.tmp",
                                                   ".tq-00000000000000bb.tmp"]
            for rel in users:
                assert request(s, "GET", "/" + rel)[0] == 200, rel
            lines = [line for line in s.trace().splitlines() if "removed a leftover temporary" in line]
            assert len(lines) == 4, lines
        finally:
            s.stop()


def test_the_start_sweep_never_leaves_the_tree_while_folders_turn_into_links():
    """Folders of the tree are exchanged with links to an outside folder, over
    and over, while the server starts and sweeps: whatever the walk meets,
    nothing outside changes."""
    with tempfile.TemporaryDirectory() as root, tempfile.TemporaryDirectory() as outside:
        s = Site(root, directives=DIRECTIVES)
        lures = [os.path.join(outside, ".tq-%016x.tmp" % i) for i in range(5)]
        for lure in lures:
            with open(lure, "w") as f:
                f.write("not the server's")
        swaps = [local(s, "dav/swap%02d" % i) for i in range(40)]
        for swap in swaps:
            os.makedirs(swap)
            os.symlink(outside, swap + "-link")
        # One exchange is one call: the folder and the link trade names
        # without a moment where the name is missing.
        libc = ctypes.CDLL(None, use_errno=True)
        at_cwd, exchange = -100, 2
        stop = threading.Event()

        def flip(swaps):
            names = [(swap.encode(), (swap + "-link").encode()) for swap in swaps]
            for _ in range(20000000):
                if stop.is_set():
                    return
                for folder, link in names:
                    if libc.renameat2(at_cwd, folder, at_cwd, link, exchange) != 0:
                        raise OSError(ctypes.get_errno(), "renameat2")

        for round_ in range(10):
            markers = []
            for i, swap in enumerate(swaps):
                for rel in ("swap%02d/.tq-%016x.tmp" % (i, 1000 + i),
                            "still%02d/.tq-%016x.tmp" % (i, 2000 + i)):
                    # Written long ago, as a sweep by modification time
                    # would also have them.
                    os.utime(s.put("dav/" + rel, "left"), (1e9, 1e9))
                markers.append(local(s, "dav/still%02d/.tq-%016x.tmp" % (i, 2000 + i)))
            # A few at once: the walk meets more exchanges.
            flippers = [threading.Thread(target=flip, args=(swaps[i::4],)) for i in range(4)]
            for flipper in flippers:
                flipper.start()
            try:
                s.start()
                for _ in range(300):
                    if not any(os.path.exists(m) for m in markers):
                        break
                    time.sleep(0.05)
                assert not [m for m in markers if os.path.exists(m)], round_
            finally:
                s.stop()
                stop.set()
                for flipper in flippers:
                    flipper.join(timeout=30)
                stop.clear()
                for swap in swaps:
                    if os.path.islink(swap):
                        os.rename(swap, swap + "-was-link")
                        os.rename(swap + "-link", swap)
                        os.rename(swap + "-was-link", swap + "-link")
            assert sorted(os.listdir(outside)) == sorted(os.path.basename(p) for p in lures), round_


def test_delete_and_mkcol_statuses(site):
    assert request(site, "DELETE", "/dav/none.txt")[0] == 404
    assert request(site, "MKCOL", "/dav/keep.txt")[0] == 405
    assert request(site, "MKCOL", "/dav")[0] == 405
    assert request(site, "MKCOL", "/dav/no/parent")[0] == 409
    assert request(site, "MKCOL", "/dav/withbody", body=b"<x/>")[0] == 415
    assert not os.path.exists(local(site, "dav/withbody"))
    assert request(site, "MKCOL", "/dav/made")[0] == 201
    assert os.path.isdir(local(site, "dav/made"))
    site.put("dav/made/inner/x.txt", "x")
    assert request(site, "DELETE", "/dav/made")[0] in (200, 204)
    assert not os.path.exists(local(site, "dav/made"))
    assert request(site, "DELETE", "/")[0] == 403


def test_tree_walks_never_follow_links(site):
    outside = tempfile.mkdtemp()
    try:
        with open(os.path.join(outside, "precious.txt"), "w") as f:
            f.write("precious")
        site.put("dav/tree/a.txt", "a")
        os.symlink(outside, local(site, "dav/tree/out"))
        s, _, body = request(site, "COPY", "/dav/tree", {"Destination": url(site, "dav/tree2")})
        # The copy makes no second link out of the tree: it is left out, named.
        assert s == 207 and b"/dav/tree/out" in body
        assert not os.path.lexists(local(site, "dav/tree2/out"))
        assert read(site, "dav/tree2/a.txt") == b"a"
        assert request(site, "DELETE", "/dav/tree2")[0] in (200, 204)
        assert request(site, "DELETE", "/dav/tree")[0] in (200, 204)
        assert os.listdir(outside) == ["precious.txt"]
    finally:
        shutil.rmtree(outside)


def test_copy_and_move_never_lose_data(site):
    site.put("dav/src.txt", "source")
    site.put("dav/dst.txt", "destination")
    site.put("dav/dir/a.txt", "a")
    site.put("dav/dir/sub/b.txt", "b")
    cases = [
        # (method, from, Destination, extra headers, status)
        ("COPY", "/dav/src.txt", url(site, "dav/dst.txt"), {"Overwrite": "F"}, 412),
        ("MOVE", "/dav/src.txt", url(site, "dav/dst.txt"), {"Overwrite": "F"}, 412),
        ("MOVE", "/dav/src.txt", url(site, "dav/dst.txt"), {}, 412),
        ("COPY", "/dav/dir", url(site, "dav/dir/sub/inside"), {}, 403),
        ("MOVE", "/dav/dir", url(site, "dav/dir/sub/inside"), {}, 403),
        ("MOVE", "/dav/dir/sub", url(site, "dav/dir"), {"Overwrite": "T"}, 403),
        ("COPY", "/dav/none.txt", url(site, "dav/x.txt"), {}, 404),
        ("COPY", "/dav/src.txt", "", {}, 400),
        ("COPY", "/dav/src.txt", "ftp://h/dav/x.txt", {}, 400),
        ("COPY", "/dav/src.txt", url(site, "dav/a:b.txt"), {}, 400),
        ("COPY", "/dav/src.txt", url(site, "dav/%zz"), {}, 400),
        ("COPY", "/dav/src.txt", url(site, "%2e%2e/%2e%2e/escape.txt"), {}, 400),
        ("COPY", "/dav/src.txt", url(site, "dav/no/such/x.txt"), {}, 409),
        ("COPY", "/dav/src.txt", url(site, "denied/x.txt"), {}, 403),
        ("COPY", "/dav/src.txt", url(site, "dav/x.txt"), {"Depth": "1"}, 400),
        ("COPY", "/dav/src.txt", url(site, "dav/x.txt"), {"Overwrite": "maybe"}, 400),
    ]
    for method, frm, dest, extra, status in cases:
        h = dict(extra)
        if dest:
            h["Destination"] = dest
        got = request(site, method, frm, h)[0]
        assert got == status, (method, frm, dest, extra, got)
    assert read(site, "dav/src.txt") == b"source"
    assert read(site, "dav/dst.txt") == b"destination"
    assert read(site, "dav/dir/sub/b.txt") == b"b"
    assert not os.path.exists(local(site, "denied/x.txt"))
    assert not os.path.exists(local(site, "escape.txt"))
    # Encoded dots and backslashes are resolved like request paths.
    s, _, _ = request(site, "COPY", "/dav/src.txt",
                      {"Destination": url(site, "dav/dir/%2e%2e/c1.txt")})
    assert s == 201 and read(site, "dav/c1.txt") == b"source"
    s, _, _ = request(site, "COPY", "/dav/src.txt", {"Destination": url(site, "dav%5cc2.txt")})
    assert s == 201 and read(site, "dav/c2.txt") == b"source"
    # Overwrite replaces whole; a folder moves in one piece.
    s, _, _ = request(site, "MOVE", "/dav/src.txt",
                      {"Destination": url(site, "dav/dst.txt"), "Overwrite": "T"})
    assert s in (200, 204) and read(site, "dav/dst.txt") == b"source"
    assert not os.path.exists(local(site, "dav/src.txt"))
    s, _, _ = request(site, "MOVE", "/dav/dir", {"Destination": url(site, "dav/moved")})
    assert s == 201 and read(site, "dav/moved/sub/b.txt") == b"b"
    assert not os.path.exists(local(site, "dav/dir"))
    s, _, _ = request(site, "COPY", "/dav/moved", {"Destination": url(site, "dav/shallow"),
                                                   "Depth": "0"})
    assert s == 201 and os.listdir(local(site, "dav/shallow")) == []
    assert temp_leftovers(local(site, "dav")) == []


def test_destination_outside_the_root_through_a_link_is_refused(site):
    outside = tempfile.mkdtemp()
    try:
        os.symlink(outside, local(site, "dav/away"))
        site.put("dav/src.txt", "s")
        s, _, _ = request(site, "COPY", "/dav/src.txt",
                          {"Destination": url(site, "dav/away/x.txt")})
        assert s == 403
        assert os.listdir(outside) == []
    finally:
        shutil.rmtree(outside)


def test_access_files_cannot_be_changed(site):
    site.put("dav/.htaccess", "Require all granted\n")
    site.put("dav/src.txt", "Require all granted\n")
    for method, path, headers in [
        ("PUT", "/dav/.htaccess", {}),
        ("PUT", "/dav/sub/.HTACCESS", {}),
        ("DELETE", "/dav/.htaccess", {}),
        ("MOVE", "/dav/.htaccess", {"Destination": url(site, "dav/x.txt")}),
        ("COPY", "/dav/src.txt", {"Destination": url(site, "dav/.htaccess"), "Overwrite": "T"}),
        ("COPY", "/dav/src.txt", {"Destination": url(site, "denied/.htaccess"),
                                  "Overwrite": "T"}),
        ("MOVE", "/dav/src.txt", {"Destination": url(site, "dav/.htaccess"), "Overwrite": "T"}),
        ("MKCOL", "/dav/newdir/.htaccess", {}),
    ]:
        assert request(site, method, path, headers, b"Require all denied\n")[0] in (401, 403, 409), \
            (method, path)
    assert read(site, "dav/.htaccess") == b"Require all granted\n"
    assert read(site, "denied/.htaccess") == b"Require all denied\n"
    assert read(site, "dav/src.txt") == b"Require all granted\n"


def test_locks_guard_writes(site):
    site.put("dav/l.txt", "locked")
    site.put("dav/coll/m.txt", "member")
    s, h, body = lock(site, "dav/l.txt", {"Timeout": "Second-99999"})
    assert s == 200
    token = h["lock-token"].strip("<>")
    assert token.startswith("urn:uuid:") and token.encode() in body
    assert b"Second-3600" in body
    # Without the token nothing changes.
    for method, path, headers in [
        ("PUT", "/dav/l.txt", {}),
        ("DELETE", "/dav/l.txt", {}),
        ("MOVE", "/dav/l.txt", {"Destination": url(site, "dav/l2.txt")}),
        ("COPY", "/dav/coll/m.txt", {"Destination": url(site, "dav/l.txt"), "Overwrite": "T"}),
        ("PUT", "/dav/l.txt", {"If": "(<urn:uuid:00000000-0000-4000-8000-000000000000>)"}),
    ]:
        assert request(site, method, path, headers, b"x")[0] in (412, 423), (method, headers)
    assert read(site, "dav/l.txt") == b"locked"
    # Its properties are guarded too: the modification time stays as it was.
    before = os.stat(os.path.join(site.pub, "dav/l.txt")).st_mtime_ns
    patch = (b'<?xml version="1.0"?><d:propertyupdate xmlns:d="DAV:" '
             b'xmlns:Z="urn:schemas-microsoft-com:"><d:set><d:prop>'
             b'<Z:Win32LastModifiedTime>Wed, 01 Jan 2020 00:00:00 GMT</Z:Win32LastModifiedTime>'
             b'</d:prop></d:set></d:propertyupdate>')
    assert request(site, "PROPPATCH", "/dav/l.txt", {"Content-Type": "application/xml"},
                   patch)[0] == 423
    assert os.stat(os.path.join(site.pub, "dav/l.txt")).st_mtime_ns == before
    s, _, body = request(site, "PROPPATCH", "/dav/l.txt",
                         {"Content-Type": "application/xml", "If": "(<%s>)" % token}, patch)
    assert s == 207 and b"200 OK" in body, body
    assert os.stat(os.path.join(site.pub, "dav/l.txt")).st_mtime_ns != before
    # With it, untagged or tagged with the URL, writes go through.
    assert request(site, "PUT", "/dav/l.txt", {"If": "(<%s>)" % token}, b"v2")[0] in (200, 204)
    tagged = "<%s> (<%s>)" % (url(site, "dav/l.txt"), token)
    assert request(site, "PUT", "/dav/l.txt", {"If": tagged}, b"v3")[0] in (200, 204)
    assert read(site, "dav/l.txt") == b"v3"
    # A second lock conflicts; a refresh with the token gets the new timeout.
    assert lock(site, "dav/l.txt")[0] in (207, 423)
    s, _, body = request(site, "LOCK", "/dav/l.txt", {"If": "(<%s>)" % token,
                                                     "Timeout": "Second-60"})
    assert s == 200 and b"Second-60" in body
    assert request(site, "UNLOCK", "/dav/l.txt", {"Lock-Token": "<urn:uuid:wrong>"})[0] == 409
    assert request(site, "UNLOCK", "/dav/l.txt", {"Lock-Token": "<%s>" % token})[0] == 204
    assert request(site, "PUT", "/dav/l.txt", body=b"free")[0] in (200, 204)

    # A folder locked with depth infinity guards what is in it, and new members.
    s, h, _ = lock(site, "dav/coll", depth="infinity")
    assert s == 200
    ctoken = h["lock-token"].strip("<>")
    assert request(site, "MKCOL", "/dav/coll/new")[0] == 423
    assert request(site, "PUT", "/dav/coll/m.txt", body=b"x")[0] == 423
    assert request(site, "DELETE", "/dav/coll")[0] == 423
    assert read(site, "dav/coll/m.txt") == b"member"
    assert request(site, "MKCOL", "/dav/coll/new", {"If": "(<%s>)" % ctoken})[0] == 201
    assert request(site, "UNLOCK", "/dav/coll", {"Lock-Token": "<%s>" % ctoken})[0] == 204

    # A lock on a missing name makes an empty file.
    s, h, _ = lock(site, "dav/fresh.txt")
    assert s in (200, 201) and read(site, "dav/fresh.txt") == b""
    # Bad requests.
    assert lock(site, "dav/other.txt", depth="1")[0] == 400
    assert request(site, "LOCK", "/dav/x.txt", {"Content-Type": "application/xml"},
                   b"<not xml")[0] == 400
    assert request(site, "UNLOCK", "/dav/fresh.txt")[0] == 400


def send_and_answer(site, head, pieces):
    """Sends a head and body pieces until the server stops taking them; the
    status line of its answer."""
    with socket.create_connection((HOST, site.port), timeout=20) as c:
        c.sendall(head)
        try:
            for p in pieces:
                c.sendall(p)
        except (BrokenPipeError, ConnectionResetError):
            pass
        got = b""
        try:
            while b"\r\n" not in got:
                piece = c.recv(65536)
                if not piece:
                    break
                got += piece
        except (ConnectionResetError, socket.timeout):
            pass
        return got.split(b"\r\n", 1)[0]


def test_lock_body_over_the_bound_is_refused(site):
    # Declared too long: refused before the body is read, for a client that
    # waits for the verdict before it sends its body.
    line = send_and_answer(site, head(site, "LOCK", "/dav/big.txt",
                                      "Content-Length: 9437184\r\nExpect: 100-continue"), [])
    assert b" 413 " in line, line
    # Chunked, so only reading tells: cut off at the bound, never truncated.
    chunk = b"%x\r\n%s\r\n" % (65536, b"x" * 65536)
    line = send_and_answer(site, head(site, "LOCK", "/dav/big.txt", "Transfer-Encoding: chunked"),
                           [chunk] * 144 + [b"0\r\n\r\n"])
    assert b" 413 " in line, line
    assert not os.path.exists(local(site, "dav/big.txt"))


def test_a_folder_made_again_is_seen_while_a_file_of_the_old_one_is_held(site):
    """A folder deleted and made again under the same name is another folder:
    a large file of the old one still held open by the file cache must not
    make the server answer for the new one from what it knew of the old."""
    for round_ in range(4):
        assert request(site, "MKCOL", "/dav/again/")[0] == 201
        assert request(site, "PUT", "/dav/again/big.bin", body=b"b" * 16384)[0] == 201
        # Served, so kept open by the file cache.
        assert request(site, "GET", "/dav/again/big.bin")[0] == 200
        assert request(site, "PROPFIND", "/dav/again/big.bin", {"Depth": "0"})[0] == 207
        # A client asks for a name before it makes it.
        assert request(site, "PROPFIND", "/dav/again/new.txt", {"Depth": "0"})[0] == 404
        # By the server on even rounds, by a local user on odd ones.
        if round_ % 2 == 0:
            assert request(site, "DELETE", "/dav/again/")[0] in (200, 204)
            assert request(site, "MKCOL", "/dav/again/")[0] == 201
        else:
            shutil.rmtree(local(site, "dav/again"))
            os.mkdir(local(site, "dav/again"))
        assert request(site, "PROPFIND", "/dav/again/new.txt", {"Depth": "0"})[0] == 404
        assert request(site, "PUT", "/dav/again/new.txt", body=b"new")[0] == 201
        assert request(site, "GET", "/dav/again/new.txt")[0] == 200
        assert request(site, "PROPFIND", "/dav/again/new.txt", {"Depth": "0"})[0] == 207, round_
        assert request(site, "DELETE", "/dav/again/")[0] in (200, 204)
