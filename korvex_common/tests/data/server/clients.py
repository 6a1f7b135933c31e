"""Raw-socket peers of the local server tests (stdlib only).

  clients.py hold PORT...            listen on 127.0.0.1 ports, print "ready", wait for stdin EOF
  clients.py lock PATH               flock PATH, print "locked", wait for stdin EOF, unlock
  clients.py exchange PORT           stdin: {"requests": [...], "expect_close": bool, "extra_answers": n,
                                     "http10": bool (answers read as an HTTP/1.0 client reads them)};
                                     stdout: JSON answers
  clients.py busy PORT COUNT         COUNT requests to /block at once; after stdin EOF one to /ping
                                     that must wait; then every answer
  clients.py queued PORT COUNT       as busy; then report whether the server closes the waiting one
  clients.py idle PORT               one answered request, then report when the server closes
  clients.py abuse PORT COUNT        silent, half-sent and garbage connections, all closed again
  clients.py silent PORT COUNT       COUNT connections that send nothing; then /ping on a new one,
                                     which must be answered while the server still holds them all
  clients.py crowd PORT COUNT        COUNT keep-alive clients at once, two requests each
  clients.py slowloris PORT COUNT    COUNT heads dripped a byte a second that never end; once every
                                     one has begun, /ping as with silent
  clients.py drip PORT               one head dripped a byte every 0.2 s that never ends; reports
                                     whether the server closes it
  clients.py bigpost PORT PATH MIB [COUNT]
                                     COUNT (1) POSTs of MIB MiB each to PATH at once, each sent
                                     while its answer is read; one line per post, in order
  clients.py posted PORT PATH COUNT FILE HEADER
                                     COUNT POSTs of FILE's bytes to PATH with HEADER at once; prints
                                     "sent" once the server's side has taken every byte, then for each
                                     its status line, or "closed" when it ended without an answer
  clients.py announce PORT PATH MIB  a POST head announcing MIB MiB, without the body; the answer
  clients.py ask PORT PATH HEADER    a GET with HEADER that waits as long as the server's interim
                                     answers say the job moves on (each read within the patience);
                                     prints the final status line, then the body
  clients.py read PORT PATH [HEADER] a GET through http.client, as an HTTP/1.1 client reads it;
                                     prints "whole STATUS LENGTH" for an answer read to its end,
                                     "broken STATUS ERROR" for one that broke off
  clients.py readpaused PORT PATH HEADER
                                     as read, but prints "started STATUS" once the head and 64 KiB
                                     of the body are in, and reads the rest after a line on stdin
  clients.py withheld PORT COUNT HEADER [METHOD]
                                     COUNT requests (POST, or METHOD) to /ping announcing 1000 bytes
                                     and sending 5, none
                                     sent further; prints the answers' status lines with counts and
                                     how many the server closed; then, all still open, /ping with
                                     HEADER (a request header line) on a new connection
  clients.py paced PORT PATH PIECE PAUSE TOTAL [HEADER]
                                     a POST of TOTAL bytes to PATH sent PIECE bytes every PAUSE s;
                                     prints the answer and whether it came before the body was
                                     whole, and whether the server closed the connection (one it
                                     keeps answers a next request)
  clients.py tlsidle PORT CA COUNT   COUNT TLS keep-alive clients trusting CA, one request each, then
                                     idle; prints "ready", then how many the server closed
  clients.py park PORT COUNT         COUNT connections, each sending one long poll; stdin: a JSON line
                                     {"requests": [...] (connection i sends number i modulo their
                                     count), "after": request sent on each answered connection or
                                     null, "then": "answers", "leave" or "closed"}; prints "parked
                                     COUNT", then: "answers" JSON counts of each status line and
                                     body (and of the after answers); "leave" waits for stdin EOF,
                                     closes every connection and prints "left"; "closed" counts the
                                     connections the server closes without an answer
"""
import fcntl
import http.client
import json
import os
import resource
import select
import socket
import struct
import sys
import termios
import threading
import time

HOST = "127.0.0.1"
# Bound on every wait for the server, so that a broken server fails a test instead of hanging it;
# a run under a slow checker (scripts/memcheck) widens it.
PATIENCE = float(os.environ.get("KORVEX_TEST_PATIENCE", "20"))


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


def read_to_end(sock, buffered):
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return buffered
        buffered += chunk


def is_interim(head):
    """Whether the head is an interim answer (1xx), 101 left out: it switches the connection
    to another protocol, and no HTTP answer follows it."""
    parts = head.split(" ", 2)
    return len(parts) > 1 and len(parts[1]) == 3 and parts[1].startswith("1") and parts[1] != "101"


def read_response(sock, buffered=b"", head_only=False, http10=False):
    """One answer (status line, lower-case headers, body) and the bytes after it; the
    answer to a HEAD request (head_only) has no body, whatever its headers say. Interim
    answers (1xx) before it are read past, as an HTTP/1.1 client reads past them. An HTTP/1.0
    client (http10) knows neither those nor the chunked coding: the first head is the
    answer, and the body is Content-Length bytes, or, without that field, everything up to
    the connection's end."""
    head, buffered = read_head(sock, buffered)
    while not http10 and is_interim(head):
        head, buffered = read_head(sock, buffered)
    lines = head.split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    body = b""
    if head_only:
        return {"status_line": lines[0], "headers": headers, "body": ""}, buffered
    if http10:
        if "content-length" in headers:
            body, buffered = read_exact(sock, buffered, int(headers["content-length"]))
        else:
            body, buffered = read_to_end(sock, buffered), b""
            headers["x-read-to-end"] = "1"
        return {"status_line": lines[0], "headers": headers, "body": body.decode("utf-8", "replace")}, buffered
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


def stop_outcome(sock):
    """What a stopping server did with a request it had not read: "answered" and the status
    line (the connection closed after it), "closed" without an answer, "reset", or "still
    open" after the patience."""
    sock.settimeout(PATIENCE)
    try:
        answer, _ = read_response(sock)
        return "answered %s" % answer["status_line"] + ("" if closed_by_server(sock) else ", left open")
    except EOFError:
        return "closed"
    except ConnectionResetError:
        return "reset"
    except socket.timeout:
        return "still open"


def exchange(port):
    plan = json.load(sys.stdin)
    sock = socket.create_connection((HOST, port), timeout=PATIENCE)
    answers = []
    buffered = b""
    for request in plan["requests"]:
        sock.sendall(request.encode("latin-1"))
        answer, buffered = read_response(sock, buffered, request.startswith("HEAD "), plan.get("http10", False))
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


def answered_within(sock, seconds):
    ready, _, _ = select.select([sock], [], [], seconds)
    return bool(ready)


def busy(port, count, stop):
    """count requests held by their handler; one more must wait for a worker."""
    held = []
    for _ in range(count):
        sock = socket.create_connection((HOST, port), timeout=PATIENCE)
        sock.sendall(request_text("block"))
        held.append(sock)
    say("sent %d" % count)
    sys.stdin.read()  # the test saw every handler start
    extra = socket.create_connection((HOST, port), timeout=PATIENCE)
    extra.sendall(request_text("ping"))
    say("extra answered early" if answered_within(extra, 0.5) else "extra waits")
    if stop:
        say("extra " + stop_outcome(extra))
        return
    answer, _ = read_response(extra)
    say("extra answered %s" % answer["status_line"])
    statuses = set(read_response(sock)[0]["status_line"] for sock in held)
    say("held answered %s" % ",".join(sorted(statuses)))


def stopping(port):
    """A request held by its handler while the server stops and one more waiting for a
    worker: the waiting one is answered as stopping at once, the held one answered or
    closed."""
    held = socket.create_connection((HOST, port), timeout=PATIENCE)
    held.sendall(request_text("block"))
    say("sent 1")
    sys.stdin.read()  # the test saw the handler start
    extra = socket.create_connection((HOST, port), timeout=PATIENCE)
    extra.sendall(request_text("ping"))
    say("extra answered early" if answered_within(extra, 0.5) else "extra waits")
    say("extra " + stop_outcome(extra))
    try:
        say("held answered %s" % read_response(held)[0]["status_line"])
    except (EOFError, ConnectionResetError):
        say("held closed")


def closed_now(sock):
    """Whether the server has closed (or reset) a connection it never answered, looking
    without waiting."""
    ready, _, _ = select.select([sock], [], [], 0)
    if not ready:
        return False
    try:
        return sock.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


def ping_while_held(port, held):
    """/ping on a new connection must be answered while the server still holds every one of
    the held connections: what they wait for keeps nobody else waiting. (A server that served
    the ping only once their time was up would have closed them first.)"""
    ping = socket.create_connection((HOST, port), timeout=PATIENCE)
    ping.sendall(request_text("ping"))
    try:
        status = read_response(ping)[0]["status_line"]
    except (OSError, EOFError):
        say("ping not answered")
        return
    closed = sum(1 for sock in held if closed_now(sock))
    say("ping %s" % status + (", after the server closed %d of the held connections" % closed if closed else ""))


def silent(port, count):
    """count connections that never send; a new client must still be answered meanwhile."""
    socks = [socket.create_connection((HOST, port), timeout=PATIENCE) for _ in range(count)]
    say("opened %d" % count)
    ping_while_held(port, socks)
    for sock in socks:
        sock.close()


def crowd(port, count):
    """count keep-alive clients at once, two requests each; counts the answers."""
    socks = [socket.create_connection((HOST, port), timeout=PATIENCE) for _ in range(count)]
    answered = 0
    for _ in range(2):
        for sock in socks:
            sock.sendall(request_text("ping"))
        for sock in socks:
            try:
                answer, _ = read_response(sock)
                answered += answer["body"] == "pong"
            except (OSError, EOFError):
                pass
    say("answered %d of %d" % (answered, 2 * count))


def drip_head(sock, pause, stop, begun=None):
    """Drips a head that never ends, a byte every pause (its last field's value goes on and
    on): True once the server closed the connection, False on the stop or after the patience.
    begun (a semaphore) is released once its first byte is sent."""
    start = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "
    deadline = time.monotonic() + PATIENCE
    sent = 0
    while not stop.is_set() and time.monotonic() < deadline:
        try:
            sock.send(start[sent:sent + 1] if sent < len(start) else b"s")
        except OSError:
            return True
        sent += 1
        if sent == 1 and begun is not None:
            begun.release()
        if stop.wait(pause):
            return False
        if closed_now(sock):
            return True
    return False


def slowloris(port, count):
    socks = [socket.create_connection((HOST, port), timeout=PATIENCE) for _ in range(count)]
    stop = threading.Event()
    begun = threading.Semaphore(0)
    threads = [threading.Thread(target=drip_head, args=(sock, 1.0, stop, begun)) for sock in socks]
    for thread in threads:
        thread.start()
    for _ in threads:
        begun.acquire(timeout=PATIENCE)  # every dripping head has begun
    ping_while_held(port, socks)
    stop.set()
    for thread in threads:
        thread.join()
    for sock in socks:
        sock.close()


def drip(port):
    sock = socket.create_connection((HOST, port), timeout=PATIENCE)
    closed = drip_head(sock, 0.2, threading.Event())
    say("closed before the head was whole" if closed else "head held open")


def withheld(port, count, header, method="POST"):
    """Bodies announced and withheld must not keep anyone else waiting."""
    deadline = time.monotonic() + PATIENCE
    body = b"%s /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\nhello" % method.encode()
    socks = []
    for _ in range(count):
        sock = socket.create_connection((HOST, port), timeout=PATIENCE)
        sock.sendall(body)
        socks.append(sock)
    statuses = {}
    closed = 0
    for sock in socks:
        # One bound for them all, so that a server that holds them fails within it.
        sock.settimeout(max(deadline - time.monotonic(), 0.01))
        try:
            status = read_response(sock)[0]["status_line"]
            closed += sock.recv(1) == b""
        except ConnectionResetError:
            status = "reset"
        except (OSError, EOFError):
            status = "none"
        statuses[status] = statuses.get(status, 0) + 1
    say("%s, %d closed" % (", ".join("%s: %d" % item for item in sorted(statuses.items())), closed))
    ping = socket.create_connection((HOST, port), timeout=PATIENCE)
    ping.sendall(("GET /ping HTTP/1.1\r\nHost: %s\r\n%s\r\n\r\n" % (HOST, header)).encode())
    try:
        say("ping %s" % read_response(ping)[0]["status_line"])
    except (OSError, EOFError):
        say("ping not answered")
    for sock in socks:
        sock.close()


def paced(port, path, piece, pause, total, header=None):
    """A body sent at a pace: answered before it is whole (refused), or after."""
    deadline = time.monotonic() + PATIENCE
    sock = socket.create_connection((HOST, port), timeout=PATIENCE)
    head = "POST /%s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/octet-stream\r\n" % (path, HOST)
    if header:
        head += header + "\r\n"
    sock.sendall((head + "Content-Length: %d\r\n\r\n" % total).encode())
    sent = 0
    while sent < total and time.monotonic() < deadline:
        if answered_within(sock, pause):
            break
        count = min(piece, total - sent)
        try:
            sock.sendall(b"b" * count)
        except OSError:
            break
        sent += count
    when = "after the body was whole" if sent == total else "before the body was whole"
    sock.settimeout(max(deadline - time.monotonic(), 0.01))
    try:
        answer, buffered = read_response(sock)
    except (OSError, EOFError):
        say("not answered")
        return
    sock.settimeout(PATIENCE)
    if answer["headers"].get("connection", "").lower() == "close":
        closed = closed_by_server(sock)
    else:
        # Kept: a next request on it is answered (a server that closes it instead is seen
        # at once, whatever its time for idle connections).
        closed = not answers_next(sock, buffered)
    say("answered %s %s, %s" % (answer["status_line"], when, "closed" if closed else "open"))


def answers_next(sock, buffered):
    """Whether a next request on the connection is answered."""
    try:
        sock.sendall(request_text("nowhere/next"))
        read_response(sock, buffered)
        return True
    except (OSError, EOFError):
        return False


def bigpost(port, path, mib, count=1):
    size = mib * 1024 * 1024
    lines = [None] * count

    def post(index):
        sock = socket.create_connection((HOST, port), timeout=PATIENCE)
        sock.sendall(("POST /%s HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n"
                      % (path, HOST, size)).encode())

        def send_body():
            block = b"b" * 65536
            try:
                for _ in range(size // len(block)):
                    sock.sendall(block)
            except OSError:
                pass  # the server closed after answering

        sender = threading.Thread(target=send_body)
        sender.start()
        answer, _ = read_response(sock)
        lines[index] = "answered %s, connection %s" % (answer["status_line"],
                                                       answer["headers"].get("connection", ""))
        sender.join()
        sock.close()

    posts = [threading.Thread(target=post, args=(index,)) for index in range(count)]
    for thread in posts:
        thread.start()
    for thread in posts:
        thread.join()
    for line in lines:
        say(line if line else "no answer")


def posted(port, path, count, body_file, header):
    with open(body_file, "rb") as source:
        body = source.read()
    request = ("POST /%s HTTP/1.1\r\nHost: %s\r\n%s\r\nContent-Type: application/json\r\n"
               "Content-Length: %d\r\n\r\n" % (path, HOST, header, len(body))).encode() + body
    socks = [socket.create_connection((HOST, port), timeout=PATIENCE) for _ in range(count)]
    senders = [threading.Thread(target=sock.sendall, args=(request,)) for sock in socks]
    for sender in senders:
        sender.start()
    for sender in senders:
        sender.join()
    # Taken by the server's side: nothing left in the send queues.
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline and any(
            struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0] for sock in socks):
        time.sleep(0.01)
    say("sent")
    for sock in socks:
        try:
            say(read_response(sock)[0]["status_line"])
        except (OSError, EOFError):
            say("closed")
        sock.close()


def ask(port, path, header):
    sock = socket.create_connection((HOST, port), timeout=PATIENCE)
    sock.sendall(("GET /%s HTTP/1.1\r\nHost: %s\r\n%s\r\nConnection: close\r\n\r\n"
                  % (path, HOST, header)).encode())
    answer, _ = read_response(sock)
    say(answer["status_line"])
    say(answer["body"])
    sock.close()


def read(port, path, header=None, paused=False):
    connection = http.client.HTTPConnection(HOST, port, timeout=PATIENCE)
    headers = dict([header.split(": ", 1)]) if header else {}
    connection.request("GET", "/" + path, headers=headers)
    answer = connection.getresponse()
    try:
        length = 0
        if paused:
            length = len(answer.read(65536))
            say("started %d" % answer.status)
            sys.stdin.readline()
        say("whole %d %d" % (answer.status, length + len(answer.read())))
    except (http.client.HTTPException, OSError) as e:
        say("broken %d %s" % (answer.status, type(e).__name__))
    connection.close()


def brokenpost(port, path, header, total, sent):
    """A body announced whole and broken off part-way: its client goes."""
    sock = socket.create_connection((HOST, port), timeout=PATIENCE)
    sock.sendall(("POST /%s HTTP/1.1\r\nHost: %s\r\n%s\r\nContent-Length: %d\r\n\r\n"
                  % (path, HOST, header, total)).encode())
    block = b"b" * 65536
    left = sent
    while left > 0:
        count = min(left, len(block))
        sock.sendall(block[:count])
        left -= count
    sock.close()
    say("gone after %d" % sent)


def announce(port, path, mib):
    sock = socket.create_connection((HOST, port), timeout=PATIENCE)
    sock.sendall(("POST /%s HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n"
                  % (path, HOST, mib * 1024 * 1024)).encode())
    answer, _ = read_response(sock)
    say("answered %s, connection %s" % (answer["status_line"], answer["headers"].get("connection", "")))
    sock.close()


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


def tlsidle(port, ca, count):
    import ssl
    context = ssl.create_default_context(cafile=ca)
    socks = []
    for _ in range(count):
        sock = context.wrap_socket(socket.create_connection((HOST, port), timeout=PATIENCE),
                                   server_hostname="localhost")
        sock.sendall(request_text("ping"))
        read_response(sock)
        socks.append(sock)
    say("ready")
    closed = 0
    for sock in socks:
        try:
            closed += sock.recv(1) == b""
        except (OSError, ssl.SSLError):
            closed += 1
        sock.close()
    say("closed %d" % closed)


def park(port, count):
    plan = json.loads(sys.stdin.readline())
    # One descriptor per connection: as many as the system allows.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    requests = [request.encode("latin-1") for request in plan["requests"]]
    socks = []
    for index in range(count):
        sock = socket.create_connection((HOST, port), timeout=PATIENCE)
        sock.sendall(requests[index % len(requests)])
        socks.append(sock)
    say("parked %d" % count)
    if plan["then"] == "leave":
        sys.stdin.read()
        for sock in socks:
            sock.close()
        say("left")
        return
    if plan["then"] == "closed":
        closed = 0
        for sock in socks:
            try:
                closed += sock.recv(1) == b""
            except TimeoutError:
                pass  # still open after the patience
            except OSError:
                closed += 1
            sock.close()
        say("closed %d" % closed)
        return
    counts = {}
    for sock in socks:
        try:
            answer, _ = read_response(sock)
            key = "%s %s" % (answer["status_line"], answer["body"])
        except (OSError, EOFError) as error:
            key = "failed: %s" % type(error).__name__
        counts[key] = counts.get(key, 0) + 1
        if plan.get("after") and not key.startswith("failed"):
            sock.sendall(plan["after"].encode("latin-1"))
            try:
                answer, _ = read_response(sock)
                key = "after %s %s" % (answer["status_line"], answer["body"])
            except (OSError, EOFError) as error:
                key = "after failed: %s" % type(error).__name__
            counts[key] = counts.get(key, 0) + 1
        sock.close()
    say(json.dumps(counts, sort_keys=True))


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
    elif command == "busy":
        busy(int(args[0]), int(args[1]), False)
    elif command == "queued":
        busy(int(args[0]), int(args[1]), True)
    elif command == "stopping":
        stopping(int(args[0]))
    elif command == "silent":
        silent(int(args[0]), int(args[1]))
    elif command == "crowd":
        crowd(int(args[0]), int(args[1]))
    elif command == "slowloris":
        slowloris(int(args[0]), int(args[1]))
    elif command == "drip":
        drip(int(args[0]))
    elif command == "park":
        park(int(args[0]), int(args[1]))
    elif command == "withheld":
        withheld(int(args[0]), int(args[1]), *args[2:4])
    elif command == "paced":
        paced(int(args[0]), args[1], int(args[2]), float(args[3]), int(args[4]), args[5] if len(args) > 5 else None)
    elif command == "tlsidle":
        tlsidle(int(args[0]), args[1], int(args[2]))
    elif command == "bigpost":
        bigpost(int(args[0]), args[1], int(args[2]), int(args[3]) if len(args) > 3 else 1)
    elif command == "posted":
        posted(int(args[0]), args[1], int(args[2]), args[3], args[4])
    elif command == "ask":
        ask(int(args[0]), args[1], args[2])
    elif command == "read":
        read(int(args[0]), args[1], args[2] if len(args) > 2 else None)
    elif command == "readpaused":
        read(int(args[0]), args[1], args[2], True)
    elif command == "brokenpost":
        brokenpost(int(args[0]), args[1], args[2], int(args[3]), int(args[4]))
    elif command == "announce":
        announce(int(args[0]), args[1], int(args[2]))
    elif command == "idle":
        idle(int(args[0]))
    elif command == "abuse":
        abuse(int(args[0]), int(args[1]))


main()
