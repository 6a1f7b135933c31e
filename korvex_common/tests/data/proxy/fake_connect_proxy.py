# A fake HTTP proxy: answers each connection's request head with the next canned answer
# (files given on the command line, in order) and closes. Every request head received is
# appended to the log. The port goes to the port file once listening.
import sys

from peer_support import listen, publish_port, read_head

port_file, log_file = sys.argv[1], sys.argv[2]
answers = [open(path, 'rb').read() for path in sys.argv[3:]]
server = listen(5)
publish_port(port_file, server.getsockname()[1])
for answer in answers:
    conn, _ = server.accept()
    data = read_head(conn)
    with open(log_file, 'ab') as log:
        log.write(data + b'--\n')
    conn.sendall(answer)
    conn.close()
