"""Times PROPFIND Depth 1 (allprop) of one folder on one or more servers,
each over its own keep-alive connection. The servers take turns: every round
sends one request to each, starting with a different one each round, so that
a slow spell of the machine falls on all of them alike. Every answer must be
a 207 listing the expected number of resources; anything else prints the
failure and exits non-zero, never a time. Prints, per port in the order
given: median milliseconds, requests per second and the answer's bytes."""

import http.client
import re
import statistics
import sys
import time

BODY = b'<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>'
RESPONSE = re.compile(rb"<(?:[A-Za-z][\w.-]*:)?response[\s>]")
WARM_UP = 2


def one(c, port, path, expected):
    start = time.perf_counter()
    c.request("PROPFIND", path, body=BODY,
              headers={"Depth": "1", "Content-Type": "application/xml"})
    r = c.getresponse()
    data = r.read()
    elapsed = time.perf_counter() - start
    if r.status != 207:
        print("FAILED: port %d: status %d: %r" % (port, r.status, data[:300]))
        sys.exit(1)
    n = len(RESPONSE.findall(data))
    if n != expected:
        print("FAILED: port %d: %d responses, expected %d" % (port, n, expected))
        sys.exit(1)
    return elapsed, len(data)


def main():
    ports = [int(p) for p in sys.argv[1].split(",")]
    path, expected, rounds = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    conns = [http.client.HTTPConnection("127.0.0.1", p, timeout=120) for p in ports]
    times = [[] for _ in ports]
    sizes = [0] * len(ports)
    for i in range(rounds + WARM_UP):
        for k in range(len(ports)):
            j = (i + k) % len(ports)
            elapsed, sizes[j] = one(conns[j], ports[j], path, expected)
            if i >= WARM_UP:
                times[j].append(elapsed)
    for j in range(len(ports)):
        med = statistics.median(times[j])
        print("%.1f %.2f %d" % (med * 1000, 1 / med, sizes[j]))


main()
