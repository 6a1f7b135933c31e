# A fake SOCKS5 proxy for one connection: after each message received it appends the
# bytes (hex, one line) to the log and sends the next reply given in hex on the command
# line; then it waits for the peer to close.
import sys

from peer_support import listen, publish_port

port_file, log_file = sys.argv[1], sys.argv[2]
replies = [bytes.fromhex(text) for text in sys.argv[3:]]
server = listen()
publish_port(port_file, server.getsockname()[1])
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
