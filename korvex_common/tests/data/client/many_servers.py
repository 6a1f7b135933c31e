"""Many small HTTP/1.1 servers in one process, for the tests of the connection pool.

Usage: many_servers.py PORTS_FILE COUNT

Listens on COUNT ports of 127.0.0.1 (each port 0) and writes them to PORTS_FILE, one a
line (through a rename). Every request is answered 200 with the body "ok", a file name
("Content-Disposition: attachment; filename=f.txt") and "Keep-Alive: timeout=99999999", and
the connection is kept. The path "/open" answers instead with the number of connections
open to all the servers at that moment (this one included): what the client keeps.
"""

import os
import resource
import selectors
import socket
import sys

ports_file, count = sys.argv[1], int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

selector = selectors.DefaultSelector()
ports = []
for _ in range(count):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    server.setblocking(False)
    selector.register(server, selectors.EVENT_READ, None)
    ports.append(server.getsockname()[1])
with open(ports_file + ".tmp", "w") as f:
    f.write("\n".join(str(port) for port in ports) + "\n")
os.rename(ports_file + ".tmp", ports_file)

buffers = {}


def answer(conn, target):
    if target == "/open":
        body = str(len(buffers)).encode()
        fields = b"Content-Type: text/plain\r\n"
    else:
        body = b"ok"
        fields = b"Content-Disposition: attachment; filename=f.txt\r\n"
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nKeep-Alive: timeout=99999999\r\n" % len(body) +
                 fields + b"\r\n" + body)


while True:
    for key, _ in selector.select():
        if key.data is None:
            try:
                conn, _ = key.fileobj.accept()
            except OSError:
                continue
            conn.setblocking(True)
            buffers[conn] = b""
            selector.register(conn, selectors.EVENT_READ, "conn")
            continue
        conn = key.fileobj
        try:
            data = conn.recv(65536)
        except OSError:
            data = b""
        if not data:
            selector.unregister(conn)
            del buffers[conn]
            conn.close()
            continue
        buffers[conn] += data
        while b"\r\n\r\n" in buffers[conn]:
            head, buffers[conn] = buffers[conn].split(b"\r\n\r\n", 1)
            answer(conn, head.split(b"\r\n")[0].split(b" ")[1].decode("latin-1"))
