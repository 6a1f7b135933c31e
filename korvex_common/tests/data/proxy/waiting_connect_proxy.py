# A fake HTTP proxy that waits on a server that is down behind it: to a CONNECT for the
# target given it says nothing (as a proxy does while its own connect to that server hangs);
# to a CONNECT for any other target it answers 200 and keeps the tunnel open, saying nothing
# more. Every request line goes to the log. The port goes to the port file once listening.
#   python3 waiting_connect_proxy.py PORT_FILE LOG_FILE SILENT_TARGET
import sys, threading

from peer_support import listen, publish_port, read_head

port_file, log_file, silent_target = sys.argv[1], sys.argv[2], sys.argv[3].encode()
server = listen(16)
publish_port(port_file, server.getsockname()[1])
lock = threading.Lock()


def serve(conn):
    head = read_head(conn)
    line = head.split(b'\r\n', 1)[0]
    with lock, open(log_file, 'ab') as log:
        log.write(line + b'\n')
    if line.split(b' ')[1:2] != [silent_target]:
        conn.sendall(b'HTTP/1.1 200 Connection established\r\n\r\n')
    # Held until the client goes.
    while conn.recv(4096):
        pass
    conn.close()


while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
