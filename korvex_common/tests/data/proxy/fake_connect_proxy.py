# A fake HTTP proxy: answers each connection's request head with the next canned answer
# (files given on the command line, in order) and closes. Every request head received is
# appended to the log. The port goes to the port file once listening.
import os, socket, sys

port_file, log_file = sys.argv[1], sys.argv[2]
answers = [open(path, 'rb').read() for path in sys.argv[3:]]
server = socket.socket()
server.bind(('127.0.0.1', 0))
server.listen(5)
with open(port_file + '.tmp', 'w') as f:
    f.write(str(server.getsockname()[1]))
os.rename(port_file + '.tmp', port_file)
for answer in answers:
    conn, _ = server.accept()
    data = b''
    while b'\r\n\r\n' not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    with open(log_file, 'ab') as log:
        log.write(data + b'--\n')
    conn.sendall(answer)
    conn.close()
