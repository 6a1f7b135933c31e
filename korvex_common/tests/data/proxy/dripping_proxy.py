# A proxy that takes one connection, reads the request head and then sends its answer
# (hex on the command line) one byte at a time, a pause between bytes; it stops when the
# peer goes away. The port goes to the port file once listening.
import os, socket, sys, time

port_file, pause_ms, answer = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3])
server = socket.socket()
server.bind(('127.0.0.1', 0))
server.listen(1)
with open(port_file + '.tmp', 'w') as f:
    f.write(str(server.getsockname()[1]))
os.rename(port_file + '.tmp', port_file)
conn, _ = server.accept()
data = b''
while b'\r\n\r\n' not in data:
    chunk = conn.recv(4096)
    if not chunk:
        break
    data += chunk
try:
    for byte in answer:
        conn.sendall(bytes([byte]))
        time.sleep(pause_ms / 1000)
    while conn.recv(4096):
        pass
except OSError:
    pass
