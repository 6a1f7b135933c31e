# Pieces shared by the peer scripts of this folder (each is run as "python3 <script>", so
# this module is found beside it).
import http.server, os, socket


def listen(backlog=1, kind=socket.SOCK_STREAM):
    """A socket bound to 127.0.0.1 on a free port; stream sockets also listen."""
    server = socket.socket(socket.AF_INET, kind)
    server.bind(('127.0.0.1', 0))
    if kind == socket.SOCK_STREAM:
        server.listen(backlog)
    return server


def publish_port(port_file, port):
    """Writes the port whole (through a rename), so a test never reads half of it."""
    with open(port_file + '.tmp', 'w') as f:
        f.write(str(port))
    os.rename(port_file + '.tmp', port_file)


def read_head(conn):
    """The bytes received up to the end of a request head (or until the peer stops)."""
    data = b''
    while b'\r\n\r\n' not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


class QuietHandler(http.server.BaseHTTPRequestHandler):
    """An HTTP/1.1 request handler that logs nothing to the console."""
    protocol_version = 'HTTP/1.1'

    def send_body(self, status, content_type, body):
        """The whole answer: status, type, length and the bytes."""
        self.send_response(status)
        self.send_header('Content-Type', content_type)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class ThreadingHTTPServer6(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6


def serve_http(port_file, handler_class, host='127.0.0.1'):
    """Serves the handler on host (127.0.0.1 or ::1), a free port published to the port file."""
    server_class = ThreadingHTTPServer6 if ':' in host else http.server.ThreadingHTTPServer
    server = server_class((host, 0), handler_class)
    publish_port(port_file, server.server_address[1])
    server.serve_forever()
