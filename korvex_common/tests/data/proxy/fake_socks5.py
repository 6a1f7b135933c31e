# A fake SOCKS5 proxy for one connection: after each message received it appends the
# bytes (hex, one line) to the log and sends the next reply given in hex on the command
# line; then it waits for the peer to close.
import os, socket, sys

port_file, log_file = sys.argv[1], sys.argv[2]
replies = [bytes.fromhex(text) for text in sys.argv[3:]]
server = socket.socket()
server.bind(('127.0.0.1', 0))
server.listen(1)
with open(port_file + '.tmp', 'w') as f:
    f.write(str(server.getsockname()[1]))
os.rename(port_file + '.tmp', port_file)
conn, _ = server.accept()
for reply in replies:
    data = conn.recv(4096)
    with open(log_file, 'a') as log:
        log.write(data.hex() + '\n')
    if not data:
        break
    conn.sendall(reply)
while conn.recv(4096):
    pass
