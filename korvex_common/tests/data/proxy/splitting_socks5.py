# A SOCKS5 proxy for one connection that sends each of its replies in pieces, a pause
# between them (as a proxy may when its writes meet a busy network): the greeting answer
# and the connect reply each come as the hex pieces given, separated by ",", and the last
# piece of the connect reply may carry the first bytes of the tunnel behind it. Every
# message received goes to the log (hex, one line); then it waits for the peer to close.
#
#   python3 splitting_socks5.py PORT_FILE LOG_FILE GREETING_PIECES CONNECT_PIECES
import sys, time

from peer_support import listen, publish_port

port_file, log_file = sys.argv[1], sys.argv[2]
replies = [[bytes.fromhex(piece) for piece in argument.split(',')] for argument in sys.argv[3:5]]
server = listen()
publish_port(port_file, server.getsockname()[1])
conn, _ = server.accept()
try:
    for pieces in replies:
        data = conn.recv(4096)
        with open(log_file, 'a') as log:
            log.write(data.hex() + '\n')
        if not data:
            break
        for piece in pieces:
            conn.sendall(piece)
            time.sleep(0.05)
    while conn.recv(4096):
        pass
except OSError:
    pass
