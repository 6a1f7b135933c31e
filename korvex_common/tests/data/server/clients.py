"""Raw-socket peers of the local server tests (stdlib only).

  clients.py hold PORT...            listen on 127.0.0.1 ports, print "ready", wait for stdin EOF
  clients.py lock PATH               flock PATH, print "locked", wait for stdin EOF, unlock
  clients.py exchange PORT           stdin: {"requests": [...], "expect_close": bool, "extra_answers": n};
                                     stdout: JSON answers
  clients.py pool PORT COUNT         COUNT keep-alive connections, then one more that must wait
  clients.py queued PORT COUNT       as pool; then report whether the server closes the waiting one
  clients.py idle PORT               one answered request, then report when the server closes
  clients.py abuse PORT COUNT        silent, half-sent and garbage connections, all closed again
"""
import fcntl
import json
import select
import socket
import sys
import time

HOST = "127.0.0.1"
# Bound on every wait for the server, so that a broken server fails a test instead of hanging it.
PATIENCE = 20.0


def say(text):
    print(text, flush=True)


def read_head(sock, buffered):
    while b"\r\n\r\n" not in buffered:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError("closed before the head")
        buffered += chunk
    head, rest = buffered.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def read_exact(sock, buffered, count):
    while len(buffered) < count:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError("closed inside the body")
        buffered += chunk
    return buffered[:count], buffered[count:]


def read_line(sock, buffered):
    while b"\r\n" not in buffered:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError("closed inside a chunk")
        buffered += chunk
    line, rest = buffered.split(b"\r\n", 1)
    return line, rest


def read_response(sock, buffered=b""):
    """One answer (status line, lower-case headers, body) and the bytes after it."""
    head, buffered = read_head(sock, buffered)
    lines = head.split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    body = b""
    if headers.get("transfer-encoding") == "chunked":
        while True:
            line, buffered = read_line(sock, buffered)
            size = int(line.split(b";")[0], 16)
            data, buffered = read_exact(sock, buffered, size + 2)
            if size == 0:
                break
            body += data[:-2]
    else:
        body, buffered = read_exact(sock, buffered, int(headers.get("content-length", "0")))
    return {"status_line": lines[0], "headers": headers, "body": body.decode("utf-8", "replace")}, buffered


def closed_by_server(sock):
    """True when the server closes the connection (EOF or reset) within the patience."""
    sock.settimeout(PATIENCE)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def exchange(port):
    plan = json.load(sys.stdin)
    sock = socket.create_connection((HOST, port), timeout=PATIENCE)
    answers = []
    buffered = b""
    for request in plan["requests"]:
        sock.sendall(request.encode("latin-1"))
        answer, buffered = read_response(sock, buffered)
        answers.append(answer)
    # Answers to requests sent along with the last one (pipelined).
    for _ in range(plan.get("extra_answers", 0)):
        answer, buffered = read_response(sock, buffered)
        answers.append(answer)
    result = {"answers": answers}
    if plan.get("expect_close"):
        result["closed"] = closed_by_server(sock)
    sock.close()
    json.dump(result, sys.stdout)


def request_text(path):
    return ("GET /%s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path, HOST)).encode()


def hold_workers(port, count):
    """count kept-alive connections, each served once; then one more that must wait."""
    held = []
    for index in range(count):
        sock = socket.create_connection((HOST, port), timeout=PATIENCE)
        sock.sendall(request_text("ping"))
        held.append(sock)
    for sock in held:
        read_response(sock)
    say("served %d" % count)
    extra = socket.create_connection((HOST, port), timeout=PATIENCE)
    extra.sendall(request_text("ping"))
    ready, _, _ = select.select([extra], [], [], 0.5)
    say("extra answered early" if ready else "extra waits")
    return held, extra


def pool(port, count):
    """count connections served at once; the next one must wait until one of them closes."""
    held, extra = hold_workers(port, count)
    held.pop(0).close()
    answer, _ = read_response(extra)
    say("extra answered %s" % answer["status_line"])
    for sock in held:
        sock.sendall(request_text("ping"))
        read_response(sock)
    say("all still served")


def queued(port, count):
    """As pool, but the server stops meanwhile: the waiting connection must be closed."""
    held, extra = hold_workers(port, count)
    say("extra closed" if closed_by_server(extra) else "extra still open")


def idle(port):
    sock = socket.create_connection((HOST, port), timeout=PATIENCE)
    sock.sendall(request_text("ping"))
    answer, _ = read_response(sock)
    say("answered %s" % answer["status_line"])
    say("closed" if closed_by_server(sock) else "still open")


def abuse(port, count):
    socks = [socket.create_connection((HOST, port), timeout=PATIENCE) for _ in range(count)]
    for index, sock in enumerate(socks):
        if index % 3 == 1:
            sock.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: ")
        elif index % 3 == 2:
            sock.sendall(bytes((index * 37 + k) % 256 for k in range(600)) + b"\r\n\r\n")
    time.sleep(0.2)
    for sock in socks:
        sock.close()
    say("abused %d" % count)


def hold(ports):
    listeners = []
    for port in ports:
        sock = socket.socket()
        sock.bind((HOST, port))
        sock.listen(1)
        listeners.append(sock)
    say("ready")
    sys.stdin.read()


def lock(path):
    with open(path, "a+") as handle:
        fcntl.flock(handle, fcntl.LOCK_EX)
        say("locked")
        sys.stdin.read()
        fcntl.flock(handle, fcntl.LOCK_UN)


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "hold":
        hold([int(port) for port in args])
    elif command == "lock":
        lock(args[0])
    elif command == "exchange":
        exchange(int(args[0]))
    elif command == "pool":
        pool(int(args[0]), int(args[1]))
    elif command == "queued":
        queued(int(args[0]), int(args[1]))
    elif command == "idle":
        idle(int(args[0]))
    elif command == "abuse":
        abuse(int(args[0]), int(args[1]))


main()
