# A proxy that takes one connection, reads the request head and then sends its answer
# (hex on the command line) one byte at a time, a pause between bytes; it stops when the
# peer goes away. The port goes to the port file once listening.
import sys, time

from peer_support import listen, publish_port, read_head

port_file, pause_ms, answer = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3])
server = listen()
publish_port(port_file, server.getsockname()[1])
conn, _ = server.accept()
read_head(conn)
try:
    for byte in answer:
        conn.sendall(bytes([byte]))
        time.sleep(pause_ms / 1000)
    while conn.recv(4096):
        pass
except OSError:
    pass
