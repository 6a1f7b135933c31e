"""A small HTTP/1.1 server for the client tests.

Usage: http_fixture.py PORT_FILE LOG_FILE [HOST [CERTIFICATE KEY]]

Listens on HOST (default 127.0.0.1) port 0 and writes the port to PORT_FILE (through a
rename). With a certificate and key it speaks TLS. Every request is appended to LOG_FILE as one JSON line before it is answered:
{"conn": connection number, "method", "target", "head": raw head text, "body",
 "complete": whether the body arrived whole (a chunked one with its last chunk),
 "sni": the server name the TLS client sent (null without one or without TLS)}.
A request whose body the client leaves unfinished is logged and not answered.

The answer is built from the query of the request target (repeated names allowed):
  status=N           status code (default 200)
  location=URL       Location field
  cookie*=TEXT       one Set-Cookie field for each parameter whose name starts with
                     "cookie", in the order of the names
  keepalive=N        "Keep-Alive: timeout=N"
  close=1            "Connection: close", and the connection is closed after the answer
  http10=1           answer with the protocol HTTP/1.0 and no Connection field
  cd=TEXT            Content-Disposition field
  ctype=TEXT         Content-Type field
  size=N             body of N bytes "x" (default: the text "ok")
  lazy=N             body of N bytes "x" made as they go out (never held whole), with
                     its length or, with chunked=1, in chunks of 1 MiB
  body=TEXT          the body
  chunked=1          body sent in chunked coding (several chunks)
  hang=1             never answer (until the peer closes)
  echo=1             the body is the request head followed by the request body
  raw=HEX            the answer is exactly these bytes (any framing, interim answers)
  nolength=1         the body goes without a length: it ends where the connection closes
  notify=1           over TLS: an answer that closes (close=1) ends with the TLS close
                     alert (close_notify); without it the TCP connection under TLS is cut
  drip=1             an answer announcing 1,000,000 bytes, of which one comes every
                     100 ms until the peer closes
Paths /loop/N answer 302 with Location /loop/N+1.
A CONNECT request is answered 200 and the fixture then serves the tunnelled requests
itself, as if it were the target (so it also stands in for an HTTP proxy).
"""

import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse

port_file, log_file = sys.argv[1], sys.argv[2]
host = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"
tls = None
if len(sys.argv) > 5:
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(sys.argv[4], sys.argv[5])

    def remember_sni(connection, name, context):
        connection.korvex_sni = name

    tls.sni_callback = remember_sni
log_lock = threading.Lock()
counter = [0]


def read_head(conn, buffer):
    while b"\r\n\r\n" not in buffer:
        data = conn.recv(65536)
        if not data:
            return None, buffer
        buffer += data
    end = buffer.index(b"\r\n\r\n") + 4
    return buffer[:end], buffer[end:]


def read_body(conn, head_text, buffer):
    """The body, the bytes after it, and whether it arrived whole."""
    fields = {}
    for line in head_text.split("\r\n")[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            fields[name.strip().lower()] = value.strip()

    def more():
        data = conn.recv(65536)
        if not data:
            raise EOFError()
        return data

    if fields.get("transfer-encoding", "").lower() == "chunked":
        body = b""
        try:
            while True:
                while b"\r\n" not in buffer:
                    buffer += more()
                line, buffer = buffer.split(b"\r\n", 1)
                size = int(line.split(b";")[0], 16)
                while len(buffer) < size + 2:
                    buffer += more()
                body += buffer[:size]
                buffer = buffer[size + 2:]
                if size == 0:
                    return body, buffer, True
        except EOFError:
            return body, b"", False
    length = int(fields.get("content-length", "0") or "0")
    while len(buffer) < length:
        data = conn.recv(65536)
        if not data:
            return buffer, b"", False
        buffer += data
    return buffer[:length], buffer[length:], True


def end_tls(conn, notify):
    """Over TLS, ends the connection with the close alert, or cuts the TCP connection under
    TLS so that no alert can follow."""
    if tls is None:
        return
    try:
        if notify:
            conn.unwrap()
        else:
            socket.socket(fileno=os.dup(conn.fileno())).shutdown(socket.SHUT_RDWR)
    except (OSError, ValueError):
        pass


def answer(conn, head_text, body, number):
    target = head_text.split("\r\n")[0].split(" ")[1]
    path, _, query = target.partition("?")
    q = urllib.parse.parse_qs(query, keep_blank_values=True)
    one = lambda name, default=None: q.get(name, [default])[0]
    if one("hang") == "1":
        while conn.recv(65536):
            pass
        return False
    if one("raw") is not None:
        conn.sendall(bytes.fromhex(one("raw")))
        if one("close") == "1":
            end_tls(conn, one("notify") == "1")
        return one("close") != "1"
    if one("drip") == "1":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nKeep-Alive: timeout=30\r\n\r\n")
        while True:
            time.sleep(0.1)
            conn.sendall(b"x")
    status = int(one("status", "200"))
    fields = []
    if path.startswith("/loop/"):
        status = 302
        fields.append(("Location", "/loop/%d" % (int(path[6:]) + 1)))
    if one("location") is not None:
        fields.append(("Location", one("location")))
    for name in sorted(n for n in q if n.startswith("cookie")):
        for cookie in q[name]:
            fields.append(("Set-Cookie", cookie))
    if one("keepalive") is not None:
        fields.append(("Keep-Alive", "timeout=%s" % one("keepalive")))
    close = one("close") == "1"
    http10 = one("http10") == "1"
    if close:
        fields.append(("Connection", "close"))
    elif not http10:
        fields.append(("Connection", "keep-alive"))
    if one("cd") is not None:
        fields.append(("Content-Disposition", one("cd")))
    if one("ctype") is not None:
        fields.append(("Content-Type", one("ctype")))
    if one("echo") == "1":
        payload = head_text.encode("latin-1") + body
    elif one("size") is not None:
        payload = b"x" * int(one("size"))
    else:
        payload = one("body", "ok").encode("utf-8")
    lazy = int(one("lazy")) if one("lazy") is not None else None
    chunked = one("chunked") == "1"
    if lazy is not None:
        fields.append(("Transfer-Encoding", "chunked") if chunked else ("Content-Length", str(lazy)))
    elif chunked:
        fields.append(("Transfer-Encoding", "chunked"))
    elif one("nolength") != "1":
        fields.append(("Content-Length", str(len(payload))))
    protocol = "HTTP/1.0" if http10 else "HTTP/1.1"
    reason = {200: "OK", 301: "Moved Permanently", 302: "Found", 307: "Temporary Redirect",
              404: "Not Found"}.get(status, "Status")
    head = "%s %d %s\r\n" % (protocol, status, reason)
    head += "".join("%s: %s\r\n" % field for field in fields) + "\r\n"
    conn.sendall(head.encode("latin-1"))
    if lazy is not None:
        block = b"x" * (1 << 20)
        for i in range(0, lazy, len(block)):
            piece = block[:min(len(block), lazy - i)]
            conn.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n" if chunked else piece)
        if chunked:
            conn.sendall(b"0\r\n\r\n")
        return not (close or http10)
    if one("cut") is not None:
        # The connection drops after this many body bytes, short of the announced length.
        conn.sendall(payload[:int(one("cut"))])
        return False
    if chunked:
        step = max(1, len(payload) // 3)
        for i in range(0, len(payload), step):
            piece = payload[i:i + step]
            conn.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
        conn.sendall(b"0\r\n\r\n")
    else:
        view = memoryview(payload)
        for i in range(0, len(payload), 1 << 20):
            conn.sendall(view[i:i + (1 << 20)])
    if close:
        end_tls(conn, one("notify") == "1")
    return not (close or http10)


def serve(conn, number):
    buffer = b""
    try:
        if tls is not None:
            conn = tls.wrap_socket(conn, server_side=True)
        while True:
            head, buffer = read_head(conn, buffer)
            if head is None:
                return
            head_text = head.decode("latin-1")
            body, buffer, complete = read_body(conn, head_text, buffer)
            first = head_text.split("\r\n")[0].split(" ")
            with log_lock:
                with open(log_file, "a") as f:
                    f.write(json.dumps({"conn": number, "method": first[0], "target": first[1],
                                        "head": head_text, "body": body.decode("latin-1"),
                                        "complete": complete,
                                        "sni": getattr(conn, "korvex_sni", None)}) + "\n")
            if not complete:
                return
            if first[0] == "CONNECT":
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                continue
            if not answer(conn, head_text, body, number):
                return
    except OSError:
        pass
    finally:
        conn.close()


def main():
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((host, 0))
    srv.listen(64)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    while True:
        conn, _ = srv.accept()
        counter[0] += 1
        threading.Thread(target=serve, args=(conn, counter[0]), daemon=True).start()


main()
