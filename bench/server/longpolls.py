"""Long polls held open against the stand-in host: COUNT connections, half waiting on
POST /event {"selection":0} and half on GET /selection?listen=1. Prints "parked COUNT" once
every poll is sent, waits until the file GO exists, then selects another element of the
host's model (POST /selection: the host refuses ids it does not have, and a refused change
wakes no poll) and prints how long until every poll had its answer, and how many answers
were not 200.
  longpolls.py PORT COUNT HEADER GO"""
import http.client
import json
import os
import resource
import select
import socket
import sys
import time

port, count, header, go = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if soft != resource.RLIM_INFINITY and soft < count + 64:
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def request(method, target, body=b""):
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\nContent-Length: %d\r\n\r\n" % (
        method, target, header, len(body))
    return head.encode() + body


def fetch_json(target):
    """The JSON body of a GET on a connection of its own."""
    name, value = header.split(":", 1)
    connection = http.client.HTTPConnection("127.0.0.1", port)
    connection.request("GET", target, headers={name.strip(): value.strip()})
    answer = connection.getresponse()
    body = answer.read()
    connection.close()
    if answer.status != 200:
        sys.exit("GET %s answered %d" % (target, answer.status))
    return json.loads(body)


def exchange(data):
    """One request on a new connection; the whole answer."""
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(data)
    answer = b""
    while b"\r\n\r\n" not in answer:
        answer += sock.recv(65536)
    sock.close()
    return answer


# An element the model has that is not the whole selection now: selecting it is a change.
selected = fetch_json("/selection")  # cached too: a listen poll waits for its change
walls = list(fetch_json("/element/wall")["elements"])
chosen = next((wall for wall in walls if [wall] != selected), None)
if chosen is None:
    sys.exit("the model has no wall to select")
polls = {}
for index in range(count):
    sock = socket.create_connection(("127.0.0.1", port))
    if index % 2 == 0:
        sock.sendall(request("POST", "/event", b'{"selection":0}'))
    else:
        sock.sendall(request("GET", "/selection?listen=1"))
    polls[sock.fileno()] = (sock, b"")
print("parked %d" % count, flush=True)
while not os.path.exists(go):
    time.sleep(0.05)

poller = select.poll()
for fd in polls:
    poller.register(fd, select.POLLIN)
started = time.monotonic()
changed = exchange(request("POST", "/selection", json.dumps([chosen]).encode()))
if not changed.startswith(b"HTTP/1.1 200 "):
    sys.exit("the selection was refused: %s" % changed.split(b"\r\n", 1)[0].decode())
failed = 0
while polls and time.monotonic() - started < 30:
    for fd, _ in poller.poll(1000):
        sock, data = polls[fd]
        chunk = sock.recv(65536)
        data += chunk
        if not chunk or b"\r\n\r\n" in data:
            poller.unregister(fd)
            del polls[fd]
            failed += not data.startswith(b"HTTP/1.1 200 ")
        else:
            polls[fd] = (sock, data)
print("answered %d of %d in %.1f ms, %d not 200" % (count - len(polls), count,
                                                    (time.monotonic() - started) * 1000, failed + len(polls)))
