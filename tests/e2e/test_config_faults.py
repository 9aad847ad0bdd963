"""Access files the server cannot read or understand: for each bad input the
folder's protected target is refused to every client, and the trace names the
file once. The server runs as "nobody", so that a file only root may read is
really unreadable to it."""

import base64
import os
import pwd
import grp
import shutil
import tempfile
import time

import pytest

from tq_site import BINARY, HOST, Site, curl, request

SECRET = "protected-content"
LOGIN = {"Authorization": "Basic " + base64.b64encode(b"alice:wonder-land").decode()}


def overlong(site):
    """A folder whose access file's path is longer than 260 characters while
    the target's is not."""
    rel = ""
    while len(os.path.join(site.pub, rel, "d")) <= 252:
        rel = os.path.join(rel, "d")
    return rel


# name: (files to write {rel: text}, target, access file that must be named,
# lines naming it, the mend: {rel: text} or a mode for the named file). A
# folder is made for a rel ending in "/"; a size pads the text with a hole;
# "->" makes a link to a file outside the tree.
ROWS = {
    "unreadable": ({"unread/.htaccess": "Require all granted\n"}, "unread/a.txt",
                   "unread/.htaccess", 1, 0o644),
    "a folder by the name": ({"dir/.htaccess/": None}, "dir/a.txt", "dir/.htaccess", 1, None),
    "a link out of the tree": ({"link/.htaccess": "->Require all denied\n"}, "link/a.txt",
                               "link/.htaccess", 1, None),
    "oversized": ({"big/.htaccess": "Require all denied\n",
                   "big/in/.htaccess": ("Require all granted\n", 2 * 1024 * 1024)},
                  "big/in/a.txt", "big/in/.htaccess", 1,
                  {"big/in/.htaccess": "Require all granted\n"}),
    "over-long path": ({"LONG/.htaccess": "Require all denied\n"}, "LONG/a.txt",
                       "LONG/.htaccess", 0, None),
    "misspelt access directive": (
        {"miss/.htaccess": "AuthType Basic\nAuthName area\nAuthUserFile /users\n"
                           "Requre valid-user\n"}, "miss/a.txt", "miss/.htaccess", 1,
        {"miss/.htaccess": "DefaultType text/plain\n"}),
    "expression that gives up": (
        {"re/.htaccess": '<FilesMatch "(a+)+b">\nRequire all denied\n</FilesMatch>\n'},
        "re/aaaaaaaaaaaaaaaaaaaac_ab.txt", "re/.htaccess", 1,
        {"re/.htaccess": '<FilesMatch "(a+)+b">\nDefaultType text/plain\n</FilesMatch>\n'}),
    "open section at end of file": (
        {"open/.htaccess": "<Files other.txt>\nDefaultType text/plain\n",
         "open/in/.htaccess": "Require all denied\n"}, "open/in/a.txt", "open/.htaccess", 1,
        None),
    "continuation at end of file": (
        {"cont/.htaccess": "DefaultType text/plain \\\n",
         "cont/in/.htaccess": "Require all denied\n"}, "cont/in/a.txt", "cont/.htaccess", 1,
        None),
    "access file under its former name": (
        {"names/.htaccess": "AccessFilename .acl\n"}, "names/.htaccess", "names/.htaccess", 0,
        None),
}


@pytest.fixture(scope="module")
def site():
    setpriv = shutil.which("setpriv")
    if not setpriv:
        pytest.fail("setpriv (util-linux) is needed to run the server as nobody")
    if not os.path.exists(BINARY):
        pytest.fail("the program binary is not built: %s" % BINARY)
    root = tempfile.mkdtemp(prefix="tq_config_faults_", dir="/tmp")
    os.chmod(root, 0o755)
    s = Site(root, directives="Require all granted\nDirectoryIndex index.html\n",
             mime_types="text/plain txt\n")
    s.put("users/.htaccess", "Require all denied\n")
    s.put("users/alice/profile.txt", '"password","wonder-land"\r\n')
    long_rel = overlong(s)
    for files, target, _, _, _ in ROWS.values():
        for rel, text in files.items():
            path = os.path.join(s.pub, rel.replace("LONG", long_rel))
            if text is None:
                os.makedirs(path, exist_ok=True)
                continue
            if isinstance(text, str) and text.startswith("->"):
                outside = os.path.join(root, rel.replace("/", "_"))
                with open(outside, "w") as f:
                    f.write(text[2:])
                os.makedirs(os.path.dirname(path), exist_ok=True)
                os.symlink(outside, path)
                continue
            size = None
            if isinstance(text, tuple):
                text, size = text
            s.put(path, text)
            if size:
                os.truncate(path, size)
        if not target.endswith(".htaccess"):
            s.put(target.replace("LONG", long_rel), SECRET)
    nobody = pwd.getpwnam("nobody")
    group = grp.getgrgid(nobody.pw_gid)
    for dirpath, dirs, files in os.walk(root):
        for d in dirs:
            os.chmod(os.path.join(dirpath, d), 0o755)
    # The server's own files are its; the tree is readable by everybody,
    # save the one file only root may read.
    for dirpath, dirs, files in os.walk(s.data):
        for n in dirs + files:
            os.lchown(os.path.join(dirpath, n), nobody.pw_uid, group.gr_gid)
    os.chown(s.data, nobody.pw_uid, group.gr_gid)
    unread = os.path.join(s.pub, "unread", ".htaccess")
    os.chown(unread, 0, 0)
    os.chmod(unread, 0o600)
    s.binary = setpriv
    s.long_rel = long_rel
    try:
        s.start("--reuid=%d" % nobody.pw_uid, "--regid=%d" % group.gr_gid, "--clear-groups",
                BINARY)
        yield s
    finally:
        s.stop()
        shutil.rmtree(root, ignore_errors=True)


def clients(site, url):
    """The answers of several clients for one target: status and body."""
    yield "anonymous", request(site, "GET", url)
    yield "with a login", request(site, "GET", url, LOGIN)
    yield "HEAD", request(site, "HEAD", url, LOGIN)
    status, _, body = request(site, "PROPFIND", url, {**LOGIN, "Depth": "0"})
    yield "PROPFIND", (status if status != 207 or b" 200 " in body else 403, {}, body)
    r = curl("-o", "-", "-w", "\n%{http_code}", "http://%s:%d%s" % (HOST, site.port, url))
    out = r.stdout.rsplit(b"\n", 1)
    yield "curl", (int(out[-1]) if out[-1].isdigit() else 0, {}, out[0])


@pytest.mark.parametrize("row", list(ROWS))
def test_a_fault_refuses_the_folder_and_is_said_once(site, row):
    _, target, named, lines, mend = ROWS[row]
    url = "/" + target.replace("LONG", site.long_rel)
    for who, (status, _, body) in clients(site, url):
        assert status in (401, 403), (who, status, body[:200])
        assert SECRET.encode() not in body, who
    # A listing of the folder leaves a refused file out (an access file is
    # named, as one behind a login is, but only a login reads it).
    folder, name = url.rsplit("/", 1)
    _, _, listing = request(site, "PROPFIND", folder + "/", {**LOGIN, "Depth": "1"})
    if name != ".htaccess":
        assert name.encode() not in listing, listing[:400]
    file = os.path.join(site.pub, named.replace("LONG", site.long_rel))
    said = [line for line in site.trace().splitlines() if file in line]
    assert len(said) == lines, said
    if mend is None:
        return
    # Mended, the folder is served again.
    if isinstance(mend, int):
        os.chmod(file, mend)
    else:
        for rel, text in mend.items():
            site.put(rel, text)
            os.chmod(os.path.join(site.pub, rel), 0o644)
    answer = None
    for _ in range(100):
        answer = request(site, "GET", url)
        if answer[0] == 200:
            break
        time.sleep(0.05)
    assert answer[0] == 200 and answer[2] == SECRET.encode(), answer
