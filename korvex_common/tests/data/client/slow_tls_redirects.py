"""A TLS server that holds every handshake and sends each request on to the next hop.

Usage: slow_tls_redirects.py PORT_FILE LOG_FILE CERTIFICATE KEY HOLD_MS HOPS

Listens on 127.0.0.1 port 0 and writes the port to PORT_FILE (through a rename). Each
connection waits HOLD_MS before it answers the client's hello, and appends "connection" to
LOG_FILE when it is accepted. A request for /hop/N is answered 302 with Location
https://127.0.0.1:PORT/hop/N+1 while N < HOPS, then 200 with the body "ok"; every answer
closes its connection, so that each hop connects and shakes hands anew.
"""

import os
import socket
import ssl
import sys
import threading
import time

port_file, log_file, certificate, key = sys.argv[1:5]
hold_seconds = int(sys.argv[5]) / 1000.0
hops = int(sys.argv[6])
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(certificate, key)
log_lock = threading.Lock()


def serve(conn, port):
    try:
        time.sleep(hold_seconds)
        conn = tls.wrap_socket(conn, server_side=True)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                return
            head += chunk
        path = head.split(b"\r\n")[0].split(b" ")[1].decode("latin-1")
        number = int(path[len("/hop/"):]) if path.startswith("/hop/") else hops
        if number < hops:
            answer = ("HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:%d/hop/%d\r\n"
                      "Content-Length: 0\r\nConnection: close\r\n\r\n" % (port, number + 1))
        else:
            answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
        conn.sendall(answer.encode("latin-1"))
    except (OSError, ValueError):
        pass
    finally:
        conn.close()


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    port = server.getsockname()[1]
    with open(port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(port_file + ".tmp", port_file)
    while True:
        conn, _ = server.accept()
        with log_lock:
            with open(log_file, "a") as f:
                f.write("connection\n")
        threading.Thread(target=serve, args=(conn, port), daemon=True).start()


main()
