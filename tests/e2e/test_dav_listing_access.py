"""A Depth 1 listing against its members' own requests, over a generated table:
every folder rule (none, Files, FilesMatch, a login, a whole folder denied, a
blocklist entry, another access file name) crossed with every kind of member
name (plain, device names, hidden names, access files, names a path check
refuses, names the href escapes, folders, links). The oracle of each row is
the member's own request by the same client: a GET of a file, a PROPFIND
Depth 0 of a folder. A member is listed exactly when that request is not
refused (one behind a login the client lacks is listed: its request asks for
the login), under the href the server's escaping gives it, and with the
entity tag and date its GET answers."""

import base64
import html
import os
import re

import pytest

from tq_site import Site, request

USERS = {"bob": "builder"}
CLIENTS = {"anonymous": None, "bob": "bob:builder"}

# folder: its access file (None: no file of its own).
FOLDER_RULES = {
    "open": None,
    "files": "<Files b.txt>\nRequire all denied\n</Files>\n",
    "files-wild": "<Files \"*.key\">\nRequire all denied\n</Files>\n",
    "files-match": "<FilesMatch \"^f1[0-9]*\\.txt$\">\nRequire all denied\n</FilesMatch>\n",
    "login": "Require user bob\n",
    "denied": "Require all denied\n",
    "renamed": "AccessFilename rules.txt\n",
    "blocked-member": None,
}

# Members made in every folder: files, then folders (ending in "/"), then
# links (name -> target relative to the folder).
FILES = ["a.txt", "a-b.txt", "b.txt", "c.key", "f12.txt", "f123.txt", "f1234.txt", "con.txt", "nul",
         "com1.txt", "lpt9", "aux.x.txt", ".hidden.txt", ".htaccess", "rules.txt", "x-y_z.txt",
         "blank name.txt", "caf\u00e9.txt", "pct%41.txt", "amp&lt.txt", "end.", "trail ",
         "plus+eq=.txt", "noext", "f9.tar.gz", "blocked.txt"]
FOLDERS = ["sub/", ".dot/", "blockedsub/"]
LINKS = {"link.txt": "a.txt", "dirlink": "sub"}


def href_of(url_path):
    """The server's escaping: letters, digits, ".", "~" and "/" as they are,
    every other byte as "%" and two lower-case hexadecimal digits."""
    out = []
    for b in url_path.encode():
        c = chr(b)
        out.append(c if c.isascii() and (c.isalnum() or c in ".~/") else "%%%02x" % b)
    return "".join(out)


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("listing"))
    s = Site(root, directives="AuthType Basic\nAuthName tree\nAuthUserFile /users\n"
             "FileETag All\nRequire all granted\n",
             mime_types="text/plain txt\napplication/x-key key\n"
             "application/gzip gz\n")
    s.put("users/.htaccess", "Require all denied\n")
    for user, password in USERS.items():
        s.put("users/%s/profile.txt" % user, '"password","%s"\r\n' % password)
    blocked = []
    for folder, rules in FOLDER_RULES.items():
        for name in FILES:
            s.put("%s/%s" % (folder, name), "the content of %s/%s" % (folder, name))
        for name in FOLDERS:
            s.put("%s/%s/inner.txt" % (folder, name.rstrip("/")), "inner")
        for name, target in LINKS.items():
            os.symlink(target, os.path.join(s.pub, folder, name))
        if rules is not None:
            s.put("%s/.htaccess" % folder, rules)
        if folder == "blocked-member":
            blocked += [os.path.join(s.pub, folder, "blocked.txt"),
                        os.path.join(s.pub, folder, "blockedsub")]
    s.write_data("blocklist.txt", "\n".join(blocked) + "\n")
    s.start()
    try:
        yield s
    finally:
        s.stop()


def auth(client, headers):
    h = dict(headers)
    if CLIENTS[client]:
        h["Authorization"] = "Basic " + base64.b64encode(CLIENTS[client].encode()).decode()
    return h


def responses(body):
    """href -> (etag, last-modified) of each d:response of a multistatus."""
    out = {}
    for part in re.findall(r"<d:response>(.*?)</d:response>", body, re.S):
        href = re.search(r"<d:href>(.*?)</d:href>", part).group(1)
        tag = re.search(r"<d:getetag>(.*?)</d:getetag>", part)
        date = re.search(r"<d:getlastmodified[^>]*>(.*?)</d:getlastmodified>", part)
        out[html.unescape(href)] = (html.unescape(tag.group(1)) if tag else None,
                                    date.group(1) if date else None)
    return out


@pytest.mark.parametrize("client", sorted(CLIENTS))
@pytest.mark.parametrize("folder", sorted(FOLDER_RULES))
def test_a_listing_names_exactly_the_members_their_own_requests_allow(site, folder, client):
    status, _, body = request(site, "PROPFIND", "/%s/" % folder,
                              auth(client, {"Depth": "1"}))
    if status != 207:
        # The folder itself is refused or asks for a login: so must its GET.
        own = request(site, "PROPFIND", "/%s/" % folder, auth(client, {"Depth": "0"}))[0]
        assert (status, own) in ((403, 403), (401, 401)), (status, own)
        return
    listed = responses(body.decode())
    local = os.path.join(site.pub, folder)
    failures = []
    expected = {href_of("/%s/" % folder)}
    for name in sorted(os.listdir(local)):
        is_dir = os.path.isdir(os.path.join(local, name))
        url = "/%s/%s%s" % (folder, name, "/" if is_dir else "")
        href = href_of(url)
        if is_dir:
            own, headers, _ = request(site, "PROPFIND", href, auth(client, {"Depth": "0"}))
        else:
            own, headers, _ = request(site, "GET", href, auth(client, {}))
        if own < 400 or own == 401:
            expected.add(href)
        if href in listed and not is_dir and own == 200:
            tag, date = listed[href]
            if (tag, date) != (headers.get("etag"), headers.get("last-modified")):
                failures.append((name, "tag and date", listed[href], headers.get("etag"),
                                 headers.get("last-modified")))
        if (href in listed) != (href in expected):
            failures.append((name, own, href in listed))
    # Nothing else is named, and nothing under another spelling.
    failures += [("unexpected href", h) for h in sorted(set(listed) - expected)]
    assert not failures, "\n".join(map(repr, failures))
