#!/usr/bin/env python3
"""What the stand-in host keeps per request: for each kind of request, a warm-up, then the
bytes its allocator holds in use (malloc_stats through gdb), ROUNDS requests, and the bytes
in use again. Prints the bytes kept per request; anything that stays above the noise of a few
bytes grows for the life of the process.
   growth.py PID PORT TOKEN HOST_LOG [ROUNDS]"""

import http.client
import os
import re
import socket
import subprocess
import sys
import time
import urllib.parse

PID, PORT, TOKEN, HOST_LOG = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
ROUNDS = int(sys.argv[5]) if len(sys.argv) > 5 else 1000
WARM_UP = max(ROUNDS // 5, 50)
# Seconds the host has to finish what the last requests left (closes, time-outs).
SETTLE = float(os.environ.get("KORVEX_GROWTH_SETTLE", "0.5"))


def in_use_bytes():
    """The allocator's bytes in use, all arenas and mmap'd blocks, once the host settles."""
    time.sleep(SETTLE)
    subprocess.run(["gdb", "-p", str(PID), "-batch", "-ex", "call (void)malloc_stats()"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    for _ in range(100):
        with open(HOST_LOG, errors="replace") as log:
            text = log.read()
        totals = re.findall(r"Total \(incl\. mmap\):\s*\nsystem bytes\s*=\s*\d+\s*\nin use bytes\s*=\s*(\d+)", text)
        if totals:
            return int(totals[-1]), len(totals)
        time.sleep(0.05)
    raise SystemExit("no malloc_stats output in " + HOST_LOG)


class Client:
    """One keep-alive connection (a new one after the host closed it)."""

    def __init__(self, token=TOKEN):
        self.token = token
        self.connection = None

    def request(self, method, path, body=None, headers=None, token=None):
        for attempt in range(2):
            if self.connection is None:
                self.connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
            sent = {"X-Korvex-Access-Token": token or self.token}
            sent.update(headers or {})
            try:
                self.connection.request(method, path, body=body, headers=sent)
                answer = self.connection.getresponse()
                answer.read()
                if answer.getheader("Connection", "").lower() == "close":
                    self.connection.close()
                    self.connection = None
                return answer.status
            except (ConnectionError, http.client.HTTPException, socket.timeout):
                self.connection.close()
                self.connection = None
                if attempt:
                    raise
        return 0


client = Client()
counter = [0]


def cycle(*requests):
    """A kind made of requests taken in turn."""
    def one():
        counter[0] += 1
        method, path, body, headers = requests[counter[0] % len(requests)]
        status = client.request(method, path, body, headers)
        if status >= 500:
            raise SystemExit("%s %s: %d" % (method, path, status))
    return one


def new_connection_ping():
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    connection.request("GET", "/ping", headers={"X-Korvex-Access-Token": TOKEN, "Connection": "close"})
    connection.getresponse().read()
    connection.close()


def refused_token():
    counter[0] += 1
    client.request("GET", "/info", token="%048d" % counter[0])


def malformed_head():
    with socket.create_connection(("127.0.0.1", PORT), timeout=60) as raw:
        raw.sendall(b"GET /ping HTTP/1.1\r\nHost: x\r\nBroken head line\r\n\r\n")
        answer = b""
        while b"\r\n\r\n" not in answer:
            piece = raw.recv(4096)
            if not piece:
                break
            answer += piece


def early_close():
    with socket.create_connection(("127.0.0.1", PORT), timeout=60) as raw:
        raw.sendall(b"POST /properties HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n"
                    b"X-Korvex-Access-Token: " + TOKEN.encode() + b"\r\n\r\n{\"a\":")


def process_file():
    counter[0] += 1
    status = client.request("POST", "/process", b"text %d" % counter[0],
                            {"Content-Disposition": 'attachment; filename="job%d.txt"' % counter[0],
                             "Content-Type": "application/octet-stream"})
    if status // 100 != 2:
        raise SystemExit("process: %d" % status)


def dialog():
    query = urllib.parse.urlencode({"type": "alert", "title": "t", "message": "m%d" % counter[0]})
    counter[0] += 1
    client.request("GET", "/dialog?" + query)


kinds = [
    ("ping (keep-alive)", cycle(("GET", "/ping", None, None))),
    ("ping, a connection each", new_connection_ping),
    ("state reads (info, addon, config, pens, selection, localization)",
     cycle(("GET", "/info", None, None), ("GET", "/addon", None, None), ("GET", "/config", None, None),
           ("GET", "/pens", None, None), ("GET", "/selection", None, None),
           ("GET", "/localization", None, None))),
    ("element and attribute reads", cycle(("GET", "/element/wall", None, None),
                                          ("GET", "/attribute/pen", None, None),
                                          ("GET", "/attribute/story", None, None))),
    ("main-thread pings", cycle(("GET", "/ping/main", None, None))),
    ("selection and properties posts", cycle(("POST", "/selection", b'["N1"]', None),
                                             ("POST", "/properties", b'{"note":"x"}', None))),
    ("unrouted and refused paths", cycle(("GET", "/nothing/here", None, None),
                                         ("GET", "/cef", None, None))),
    ("refused tokens, each new (kept at most 1024)", refused_token),
    ("malformed heads", malformed_head),
    ("bodies cut off by a close", early_close),
    ("message boxes (dialog route)", dialog),
    ("file jobs (process route)", process_file),
]

only = sys.argv[6] if len(sys.argv) > 6 else ""
print("%-62s %12s %12s %10s" % ("requests", "before_B", "after_B", "B/request"))
for name, one in kinds:
    if only and only not in name:
        continue
    for _ in range(WARM_UP):
        one()
    before, _ = in_use_bytes()
    for _ in range(ROUNDS):
        one()
    after, _ = in_use_bytes()
    print("%-62s %12d %12d %10.1f" % (name, before, after, (after - before) / ROUNDS), flush=True)
