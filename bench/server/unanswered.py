"""Opens COUNT keep-alive connections to 127.0.0.1:PORT at once, sends GET /ping on each
and prints how many got no answer within SECONDS (the answered ones stay open and idle,
as a browser keeps them).
  unanswered.py PORT COUNT [SECONDS [HEADER]]"""
import select
import socket
import sys
import time

port, count = int(sys.argv[1]), int(sys.argv[2])
patience = float(sys.argv[3]) if len(sys.argv) > 3 else 5.0
header = sys.argv[4] + "\r\n" if len(sys.argv) > 4 else ""
request = ("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % header).encode()
waiting = {}
for _ in range(count):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(request)
    waiting[sock.fileno()] = (sock, b"")
held = []
poller = select.poll()
for fd in waiting:
    poller.register(fd, select.POLLIN)
end = time.monotonic() + patience
while waiting and time.monotonic() < end:
    for fd, _ in poller.poll(max(0, int((end - time.monotonic()) * 1000))):
        sock, data = waiting[fd]
        chunk = sock.recv(65536)
        data += chunk
        if not chunk or b"\r\n\r\n" in data:
            poller.unregister(fd)
            del waiting[fd]
            if chunk:
                held.append(sock)
        else:
            waiting[fd] = (sock, data)
print(len(waiting))
