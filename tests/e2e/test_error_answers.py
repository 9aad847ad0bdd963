"""The answers the server writes itself: an error page that is a local file
goes only to a client that may GET that file, a failed log-on as another user
is still answered, and errors, challenges and refusals carry the server's own
text types whatever "mime.types" says about ".txt"."""

import base64
import shutil
import tempfile

import pytest

from tq_site import Site, raw, request

# ".txt" is typed oddly on purpose: no answer of the server's own may take it.
MIME_TYPES = "application/x-odd txt\ntext/html html\n"

SECRETS = {
    "users/alice/profile.txt": b'"password","wonder-land"',
    "denied/secret.txt": b"denied-folder-secret",
    "files/hidden.txt": b"files-section-secret",
    "blocked.txt": b"blocklisted-secret",
}

# Folder of the error document's rule, the document, and whether its content
# may be the 404 body for an anonymous client.
ERROR_DOCUMENTS = [
    ("e_profile", "/users/alice/profile.txt", False),
    ("e_denied", "/denied/secret.txt", False),
    ("e_files", "/files/hidden.txt", False),
    ("e_blocked", "/blocked.txt", False),
    ("e_login", "/login/page.html", False),
    ("e_open", "/open/page.html", True),
]


@pytest.fixture(scope="module")
def site():
    root = tempfile.mkdtemp(prefix="tq_error_answers_", dir="/tmp")
    s = Site(root, mime_types=MIME_TYPES)
    for rel, data in SECRETS.items():
        s.put(rel, data)
    s.put("users/.htaccess", "Require all denied\n")
    s.put("denied/.htaccess", "Require all denied\n")
    s.put("files/.htaccess", "<Files hidden.txt>\nRequire all denied\n</Files>\n")
    s.put("login/.htaccess", 'AuthType Basic\nAuthName Our "team" files\nAuthUserFile /users\n'
          "Require valid-user\n")
    s.put("login/page.html", "login-page-secret")
    s.put("open/page.html", "open-page")
    s.put("runas/.htaccess", "User no-such-user-here\nErrorDocument 403 /open/page.html\n")
    s.put("runas/a.html", "runas-page")
    for folder, doc, _ in ERROR_DOCUMENTS:
        s.put(folder + "/.htaccess", "ErrorDocument 404 %s\n" % doc)
    s.write_data("blocklist.txt", "blocked.txt\n")
    try:
        s.start()
        yield s
    finally:
        s.stop()
        shutil.rmtree(root, ignore_errors=True)


@pytest.mark.parametrize("folder,doc,served", ERROR_DOCUMENTS)
def test_an_error_document_goes_only_to_a_client_that_may_get_it(site, folder, doc, served):
    status, headers, body = request(site, "GET", "/%s/missing.html" % folder)
    assert status == 404
    own, _, _ = request(site, "GET", doc)
    assert (own == 200) == served, (doc, own)
    if served:
        assert body == b"open-page"
    else:
        assert all(secret not in body for secret in SECRETS.values()), body
        assert b"login-page-secret" not in body
        assert headers["content-type"] == "text/plain; charset=utf-8"


def test_a_failed_log_on_as_another_user_is_answered(site):
    # The client's wait is bounded by the request's own time-out: a server
    # that never answers fails here instead of hanging the suite.
    status, headers, body = request(site, "GET", "/runas/a.html")
    assert status == 403
    assert b"runas-page" not in body and b"open-page" not in body
    assert headers["content-type"] == "text/plain; charset=utf-8"
    assert "User login failure: no-such-user-here" in site.trace()


ALICE = {"Authorization": "Basic " + base64.b64encode(b"alice:wrong").decode()}


# Method, path, request headers, status: answers written by the server.
OWN_ANSWERS = [
    ("GET", "/no/such.txt", {}, 404),
    ("GET", "/denied/secret.txt", {}, 403),
    ("GET", "/login/page.html", {}, 401),
    ("GET", "/login/page.html", ALICE, 401),
    ("PROPFIND", "/login/", {"Depth": "0"}, 401),
    ("BREW", "/open/page.html", {}, 405),
]


@pytest.mark.parametrize("method,path,headers,status", OWN_ANSWERS)
def test_own_answers_carry_the_servers_text_type(site, method, path, headers, status):
    got, h, body = request(site, method, path, headers)
    assert got == status, (method, path, got, body)
    assert h["content-type"] == "text/plain; charset=utf-8", h
    if status == 401:
        challenge = h["www-authenticate"]
        # The realm reads back whole, and the page is words for a person.
        assert challenge == 'Basic realm="Our \\"team\\" files"', challenge
        assert b"realm" not in body and b"Basic" not in body, body


# Heads the front end itself refuses, and the status it answers.
BAD_HEADS = [
    (b"GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n", b"400"),
    (b"GET / HTTP/2.5\r\nHost: x\r\n\r\n", b"505"),
]


@pytest.mark.parametrize("head,status", BAD_HEADS)
def test_the_front_ends_own_refusals_are_utf8_text(site, head, status):
    answer = raw(site, head)
    assert answer.startswith(b"HTTP/1.1 " + status), answer[:200]
    fields = answer.split(b"\r\n\r\n", 1)[0].lower()
    assert b"\r\ncontent-type: text/html; charset=utf-8\r\n" in fields + b"\r\n", fields
