# A fake WPAD/PAC web server on 127.0.0.1: "/missing" answers 404, "/empty.pac" 200 with
# an empty body, "/proxy.pac" 200 with the script in the file given, "/chunked.pac" the
# same in chunked coding, without a Content-Length, "/drip.pac" 200 announcing 1,000 bytes
# of which one comes every 200 ms, "/stalled.pac" 200 without a length (the body ends where
# the connection closes) with the first half of the script, after which the connection
# stays open and silent until the client closes it. Each request path is appended to the
# log. The port goes to the port file once listening.
import http.server, sys, time

from peer_support import publish_port

port_file, log_file, script_file = sys.argv[1], sys.argv[2], sys.argv[3]

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def do_GET(self):
        with open(log_file, 'a') as log:
            log.write(self.path + '\n')
        if self.path == '/chunked.pac':
            self.send_response(200)
            self.send_header('Transfer-Encoding', 'chunked')
            self.end_headers()
            body = open(script_file, 'rb').read()
            for i in range(0, len(body), 16):
                piece = body[i:i + 16]
                self.wfile.write(b'%x\r\n' % len(piece) + piece + b'\r\n')
            self.wfile.write(b'0\r\n\r\n')
            return
        if self.path == '/drip.pac':
            self.send_response(200)
            self.send_header('Content-Length', '1000')
            self.end_headers()
            try:
                for _ in range(1000):
                    self.wfile.write(b'/')
                    self.wfile.flush()
                    time.sleep(0.2)
            except OSError:
                pass
            return
        if self.path == '/stalled.pac':
            self.send_response(200)
            self.send_header('Connection', 'close')
            self.end_headers()
            body = open(script_file, 'rb').read()
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            try:
                while self.rfile.read1(4096):
                    pass
            except OSError:
                pass
            self.close_connection = True
            return
        if self.path == '/empty.pac':
            body, status = b'', 200
        elif self.path == '/proxy.pac':
            body, status = open(script_file, 'rb').read(), 200
        else:
            body, status = b'not here', 404
        self.send_response(status)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
publish_port(port_file, server.server_address[1])
server.serve_forever()
