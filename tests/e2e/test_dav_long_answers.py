"""Listings longer than the piece an answer is otherwise sent in go out
from the memory they were written in, held by the connection until sent:
over plain TCP and TLS, read at once or through a small receive window,
asked for twice in one go on one connection and once more after. Every
answer has its announced length, the same bytes as the others (but for the
disk's quota figures) and a response for each member."""

import re
import socket
import ssl

import pytest

from tq_site import HOST, Site

MEMBERS = 5000  # about 4.7 MB of listing: more than the socket keeps, in more than one turn
BODY = b'<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>'


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    s = Site(str(tmp_path_factory.mktemp("longanswers")))
    for n in range(MEMBERS):
        s.put("many/f%d.txt" % n, "x" * (n % 50))
    s.start()
    try:
        yield s
    finally:
        s.stop()


def propfind_request():
    return (b"PROPFIND /many/ HTTP/1.1\r\nHost: %s\r\nDepth: 1\r\n"
            b"Content-Type: application/xml\r\nContent-Length: %d\r\n\r\n" %
            (HOST.encode(), len(BODY))) + BODY


def read_answer(sock, pending, chunk):
    """(status, body) of the next answer; pending holds bytes read ahead."""
    while b"\r\n\r\n" not in pending:
        got = sock.recv(chunk)
        assert got, "connection closed in a head"
        pending += got
    head, _, rest = bytes(pending).partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = int(re.search(rb"(?im)^content-length:\s*(\d+)", head).group(1))
    assert not re.search(rb"(?im)^transfer-encoding:", head), head
    body = bytearray(rest)
    while len(body) < length:
        got = sock.recv(chunk)
        assert got, "connection closed after %d of %d bytes" % (len(body), length)
        body += got
    pending[:] = body[length:]
    return status, bytes(body[:length])


# transport, receive window (0: the system's), bytes asked for per read
CASES = [
    ("plain", 0, 1 << 20),
    ("plain, small window", 4096, 1024),
    ("tls", 0, 1 << 20),
    ("tls, small window", 4096, 1024),
]


@pytest.mark.parametrize("transport, window, chunk", CASES, ids=[c[0] for c in CASES])
def test_long_listings_arrive_whole(site, transport, window, chunk):
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.settimeout(60)
    if window:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, window)
    tls = transport.startswith("tls")
    raw.connect((HOST, site.https_port if tls else site.port))
    sock = raw
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        sock = ctx.wrap_socket(raw, server_hostname=HOST)
    try:
        pending = bytearray()
        # Two at once: the second is answered while the first may still be
        # on its way; then a third once both are in.
        sock.sendall(propfind_request() * 2)
        answers = [read_answer(sock, pending, chunk) for _ in range(2)]
        sock.sendall(propfind_request())
        answers.append(read_answer(sock, pending, chunk))
        assert pending == b""
    finally:
        sock.close()
    # The folder's quota figures follow the disk, which others write meanwhile.
    answers = [(status, re.sub(rb"(quota-[a-z]+-bytes>)\d+", rb"\1", body))
               for status, body in answers]
    first = answers[0][1]
    assert len(first) > 4 * 1024 * 1024
    assert first.endswith(b"</d:multistatus>")
    assert first.count(b"<d:response>") == MEMBERS + 1
    for n, (status, body) in enumerate(answers):
        assert status == 207, (transport, n)
        assert body == first, (transport, n)
