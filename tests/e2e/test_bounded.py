"""Bodies that would cost far more than their size: refused, or answered
within the server's bounds on attributes, nesting, instances, answer size and
time, and the server still stops when asked while such requests run."""

import base64
import http.client
import os
import re
import subprocess
import threading
import time
import xml.etree.ElementTree as ET
from urllib.parse import unquote

import pytest

from split_relay import SplitRelay
from tq_site import HOST, request
from test_caldav_client import CAL, auth_headers, dav, make_site, make_stores

CARD = "/private/alice/carddav_personal/"


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    s = make_site(str(tmp_path_factory.mktemp("bounded")))
    s.start()
    make_stores(s)
    yield s
    s.stop()


def slow_dav(site, method, path, body, depth):
    """A request whose answer is tens of megabytes: more time than dav() gives."""
    c = http.client.HTTPConnection(HOST, site.port, timeout=300)
    try:
        c.request(method, path, body=body, headers=auth_headers(extra={"Depth": depth}))
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def propfind_with_attributes(n):
    attrs = "".join(' a%d="v"' % i for i in range(n))
    return '<D:propfind xmlns:D="DAV:"><D:prop%s><D:getetag/></D:prop></D:propfind>' % attrs


def nested(depth, name="VEVENT", head="BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"):
    inner = "".join("BEGIN:%s\r\nUID:n%d\r\n" % (name, i) for i in range(depth))
    return head + inner + "END:%s\r\n" % name * depth + "END:VCALENDAR\r\n"


def secondly(uid):
    return ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:%s\r\n"
            "DTSTART:20000101T000000Z\r\nDURATION:PT1S\r\nRRULE:FREQ=SECONDLY\r\n"
            "SUMMARY:tick\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n" % uid)


EXPAND_QUERY = ('<C:calendar-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">'
                '<D:prop><D:getetag/><C:calendar-data><C:expand start="20000101T000000Z" '
                'end="99990101T000000Z"/></C:calendar-data></D:prop><C:filter>'
                '<C:comp-filter name="VCALENDAR"/></C:filter></C:calendar-query>')


def statuses(body):
    """(href, status) of each response of a multistatus."""
    root = ET.fromstring(body)
    out = []
    for r in root.findall("{DAV:}response"):
        status = r.find("{DAV:}status")
        if status is None:
            status = r.find("{DAV:}propstat/{DAV:}status")
        out.append((unquote(r.find("{DAV:}href").text), int(status.text.split()[1])))
    return out


def test_many_attributes_on_one_element_are_refused(site):
    assert dav(site, "PROPFIND", CAL, propfind_with_attributes(200), "0")[0] == 207
    for n in (300, 50000):
        assert dav(site, "PROPFIND", CAL, propfind_with_attributes(n), "0")[0] == 400, n
    xmlns = "".join(' xmlns:p%d="urn:x%d"' % (i, i) for i in range(20000))
    body = '<D:propfind xmlns:D="DAV:"%s><D:allprop/></D:propfind>' % xmlns
    assert dav(site, "PROPFIND", CAL, body, "0")[0] == 400


def test_deeply_nested_objects_are_refused_with_a_precondition(site):
    status, _, body = dav(site, "PUT", CAL + "deep.ics", nested(40))
    assert status == 403
    assert re.search(rb"<d:error [^>]*><c:valid-calendar-data/></d:error>", body), body
    assert b"caldav" in body
    status, _, body = dav(site, "PUT", CARD + "deep.vcf", nested(20, "VCARD", ""))
    assert status == 403 and b"<c:valid-address-data/>" in body and b"carddav" in body
    # Nothing was stored; a real nesting is kept.
    assert dav(site, "GET", CAL + "deep.ics")[0] == 404
    assert dav(site, "PUT", CAL + "ok.ics", nested(3))[0] == 201
    assert dav(site, "DELETE", CAL + "ok.ics")[0] in (200, 204)


def test_objects_beyond_the_read_limit_are_refused_and_not_answered(site):
    big = "BEGIN:VCALENDAR\r\nX-PAD:" + "x" * (8 * 1024 * 1024) + "\r\nEND:VCALENDAR\r\n"
    status, _, body = dav(site, "PUT", CAL + "big.ics", big)
    assert status == 403 and b"<c:max-resource-size/>" in body
    # One placed by other means keeps its tag; a report gets 507 for it.
    path = site.put("private/alice/caldav_personal/big.ics", big)
    site.put("private/alice/caldav_personal/small.ics", secondly("small"))
    multiget = ('<C:calendar-multiget xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">'
                '<D:prop><D:getetag/><C:calendar-data/></D:prop><D:href>%sbig.ics</D:href>'
                '<D:href>%ssmall.ics</D:href></C:calendar-multiget>' % (CAL, CAL))
    status, _, body = dav(site, "REPORT", CAL, multiget, "1")
    assert status == 207
    assert statuses(body) == [(CAL + "big.ics", 507), (CAL + "small.ics", 200)]
    os.unlink(path)


def photo_card(i, size):
    """A vCard with a PHOTO of `size` bytes, folded as clients write it."""
    photo = base64.b64encode(os.urandom(size * 3 // 4)).decode()
    line = "PHOTO;ENCODING=b;TYPE=JPEG:" + photo
    folded = "\r\n ".join(line[k:k + 74] for k in range(0, len(line), 74))
    return ("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:p%d\r\nFN:Person %d\r\n%s\r\nEND:VCARD\r\n"
            % (i, i, folded))


def memory_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s in /proc/%d/status" % (field, pid))


def curl_report(port, version, query, answer, head):
    """A REPORT of the address book by curl; the first line of the answer's head."""
    subprocess.run(["curl", "-sS", version, "--max-time", "300", "-u", "alice:wonder-land",
                    "-X", "REPORT", "-H", "Depth: 1", "-H", "Content-Type: application/xml",
                    "--data-binary", "@%s" % query, "-D", str(head), "-o", str(answer),
                    "http://%s:%d%s" % (HOST, port, CARD)], check=True, timeout=320)
    return head.read_text().split("\r\n")[0]


@pytest.fixture(scope="module")
def book_site(tmp_path_factory):
    s = make_site(str(tmp_path_factory.mktemp("book")))
    # The sanitizer keeps freed memory aside (256 MiB by default), which
    # would hide what the server itself holds at once.
    s.env["ASAN_OPTIONS"] = (os.environ.get("ASAN_OPTIONS", "") +
                             ":quarantine_size_mb=4:thread_local_quarantine_size_kb=64")
    s.start()
    make_stores(s)
    yield s
    s.stop()


# A large address book comes back whole, in either HTTP version, and the
# server holds about one card of it at a time, not the answer.
@pytest.mark.parametrize("version", ["--http1.1", "--http1.0"])
def test_a_multiget_of_a_large_address_book_is_answered_whole(book_site, tmp_path, version):
    site = book_site
    cards = {}
    for i in range(40):
        name = "photo%02d.vcf" % i
        if not os.path.exists(os.path.join(site.pub, "private/alice/carddav_personal", name)):
            cards[name] = photo_card(i, 1024 * 1024)
            status = request(site, "PUT", CARD + name,
                             auth_headers(extra={"Content-Type": "text/vcard"}), cards[name])[0]
            assert status == 201, name
        else:
            with open(os.path.join(site.pub, "private/alice/carddav_personal", name),
                      newline="") as f:
                cards[name] = f.read()
    hrefs = "".join("<D:href>%s%s</D:href>" % (CARD, n) for n in sorted(cards))
    query = tmp_path / "multiget.xml"
    query.write_text('<C:addressbook-multiget xmlns:D="DAV:" '
                     'xmlns:C="urn:ietf:params:xml:ns:carddav"><D:prop><D:getetag/>'
                     '<C:address-data/></D:prop>%s</C:addressbook-multiget>' % hrefs)
    answer, head = tmp_path / "answer.xml", tmp_path / "head.txt"

    def fetch():
        return curl_report(site.port, version, query, answer, head)

    # Once to have the cards read (the object cache holds them), then
    # measured: the peak resident size counts from here.
    assert " 207" in fetch()
    pid = site.proc.pid
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")
    before = memory_kib(pid, "VmRSS")
    assert " 207" in fetch()
    grown = memory_kib(pid, "VmHWM") - before
    root = ET.parse(str(answer)).getroot()
    got = {}
    for r in root.findall("{DAV:}response"):
        status = r.find("{DAV:}status")
        if status is None:
            status = r.find("{DAV:}propstat/{DAV:}status")
        data = r.find(".//{urn:ietf:params:xml:ns:carddav}address-data")
        got[unquote(r.find("{DAV:}href").text)] = (
            int(status.text.split()[1]), data.text if data is not None else None)
    assert got == {CARD + n: (200, text) for n, text in cards.items()}
    assert answer.stat().st_size > 40 * 1024 * 1024
    print("%s: answer %d MiB, peak resident size grew by %d MiB" % (
        version, answer.stat().st_size >> 20, grown >> 10))
    assert grown < 16 * 1024, grown


# An answer sent as it is written reads the same through a relay that cuts
# the request and the answer into pieces of a few bytes.
def test_an_answer_sent_as_written_survives_split_reads(book_site, tmp_path):
    site = book_site
    names = ["split%d.vcf" % i for i in range(3)]
    for i, name in enumerate(names):
        status = request(site, "PUT", CARD + name,
                         auth_headers(extra={"Content-Type": "text/vcard"}),
                         photo_card(100 + i, 120 * 1024))[0]
        assert status in (201, 204), name
    query = tmp_path / "multiget.xml"
    query.write_text('<C:addressbook-multiget xmlns:D="DAV:" '
                     'xmlns:C="urn:ietf:params:xml:ns:carddav"><D:prop><D:getetag/>'
                     '<C:address-data/></D:prop>%s</C:addressbook-multiget>' %
                     "".join("<D:href>%s%s</D:href>" % (CARD, n) for n in names))
    relay = SplitRelay(site.port, 65, pause=0)
    try:
        got = {}
        for how, port in (("straight", site.port), ("split", relay.port)):
            answer, head = tmp_path / (how + ".xml"), tmp_path / (how + ".head")
            assert " 207" in curl_report(port, "--http1.1", query, answer, head)
            # More than one piece: the answer went out in chunks.
            assert "transfer-encoding: chunked" in head.read_text().lower()
            got[how] = answer.read_bytes()
        assert got["split"] == got["straight"]
        assert got["straight"].count(b"200 OK") == 3
    finally:
        relay.stop()


def test_expansion_stops_at_its_bounds_and_says_so(site):
    # Six endless rules over 8,000 years: each alone reaches the bound on
    # instances of one object, together the one of an answer (or, on a slow
    # machine, the report's time budget first).
    for i in range(6):
        site.put("private/alice/caldav_personal/tick%d.ics" % i, secondly("tick%d" % i))
    status, body = slow_dav(site, "REPORT", CAL, EXPAND_QUERY, "1")
    assert status == 207
    got = statuses(body)
    assert (CAL, 507) in got, got
    assert b"number-of-matches-within-limits" in body
    # Some objects made it in whole, not all six.
    done = [h for h, s in got if s == 200]
    assert 0 < len(done) < 6
    instances = body.count(b"BEGIN:VEVENT")
    assert 0 < instances <= 100000


def test_text_match_patterns_are_bounded(site):
    def query(pattern):
        return ('<C:addressbook-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:carddav">'
                '<D:prop><D:getetag/></D:prop><C:filter><C:prop-filter name="EMAIL">'
                '<C:text-match>%s</C:text-match></C:prop-filter></C:filter>'
                '</C:addressbook-query>' % pattern)
    assert dav(site, "REPORT", CARD, query("x" * 4096), "1")[0] == 207
    status, _, body = dav(site, "REPORT", CARD, query("x" * 4097), "1")
    assert status == 403 and b"valid-filter" in body


def test_server_stops_while_costly_requests_run(tmp_path):
    s = make_site(str(tmp_path))
    s.start()
    try:
        make_stores(s)
        for i in range(40):
            s.put("private/alice/caldav_personal/tick%d.ics" % i, secondly("tick%d" % i))
        bodies = [("REPORT", EXPAND_QUERY)] * 6 + [("PROPFIND", propfind_with_attributes(50000))] * 6
        started = threading.Barrier(len(bodies) + 1)
        results = []

        def client(method, body):
            started.wait(timeout=30)
            try:
                results.append(dav(s, method, CAL, body, "1")[0])
            except OSError as e:
                results.append(e)

        threads = [threading.Thread(target=client, args=b, daemon=True) for b in bodies]
        for t in threads:
            t.start()
        started.wait(timeout=30)
        # Let the requests reach the server and start their work.
        time.sleep(1)
        assert s.stop() is not None  # fails the test when the server outlives 30 s
    finally:
        s.stop()  # nothing once it has stopped
    for t in threads:
        t.join(timeout=30)
