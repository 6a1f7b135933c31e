# A plug-in server that never finishes an answer: it takes every connection on 127.0.0.1,
# reads what its client sends and stays silent, or with "drip" answers the first bytes of
# a request with a status line and then one byte of a header every 100 ms, so that no read
# of the client ever waits long enough to time out. Each event goes to the log as one
# line: "open N" for the N-th connection, "closed N" once its client has closed it. The
# port goes to the port file once listening.
#   python3 silent_server.py PORT_FILE LOG_FILE [drip]
import os, selectors, sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'proxy'))
from peer_support import listen, publish_port

port_file, log_file = sys.argv[1], sys.argv[2]
drip = len(sys.argv) > 3 and sys.argv[3] == 'drip'
server = listen(backlog=16)
selector = selectors.DefaultSelector()
selector.register(server, selectors.EVENT_READ)
publish_port(port_file, server.getsockname()[1])
count = 0
dripping = set()


def note(line):
    with open(log_file, 'a') as log:
        log.write(line + '\n')


def close(conn, number):
    selector.unregister(conn)
    dripping.discard(conn)
    conn.close()
    note('closed %d' % number)


while True:
    for key, _ in selector.select(0.1 if dripping else None):
        if key.fileobj is server:
            conn, _ = server.accept()
            count += 1
            selector.register(conn, selectors.EVENT_READ, count)
            note('open %d' % count)
            continue
        try:
            data = key.fileobj.recv(65536)
        except OSError:
            data = b''
        if not data:
            close(key.fileobj, key.data)
        elif drip and key.fileobj not in dripping:
            key.fileobj.sendall(b'HTTP/1.1 200 OK\r\nX-Wait: ')
            dripping.add(key.fileobj)
    for conn in list(dripping):
        try:
            conn.sendall(b'a')
        except OSError:
            pass
