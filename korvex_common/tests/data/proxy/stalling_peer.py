# A peer that takes one connection and never finishes its answer: once the client's first
# bytes have arrived it notes how many in the log file (written whole, through a rename),
# then stays silent, or with a prefix (hex) sends it and after it one zero byte per pause,
# so that no read of the client ever waits long enough to time out. It stops when the
# client goes away. The port goes to the port file once listening.
#
#   python3 stalling_peer.py PORT_FILE LOG_FILE PAUSE_MS [PREFIX_HEX]
import sys, time

from peer_support import listen, publish_port

port_file, log_file, pause_ms = sys.argv[1], sys.argv[2], int(sys.argv[3])
prefix = bytes.fromhex(sys.argv[4]) if len(sys.argv) > 4 else None
server = listen()
publish_port(port_file, server.getsockname()[1])
conn, _ = server.accept()
try:
    first = conn.recv(65536)
    publish_port(log_file, 'took %d bytes' % len(first))
    if prefix is None:
        while conn.recv(65536):
            pass
    else:
        conn.sendall(prefix)
        while True:
            time.sleep(pause_ms / 1000)
            conn.sendall(b'\0')
except OSError:
    pass
