# A fake of the signing-stamps web service on 127.0.0.1: answers each GET with the next
# body of a JSON list of scripted bodies (the last one again once the list is used up),
# status 200. Each request target is appended to the log before the answer goes out.
# The port goes to the port file once listening.
import http.server, json, os, sys, threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'proxy'))
from peer_support import publish_port

port_file, bodies_file, log_file = sys.argv[1], sys.argv[2], sys.argv[3]
bodies = json.load(open(bodies_file, encoding='utf-8'))
lock = threading.Lock()
served = [0]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def do_GET(self):
        with lock:
            with open(log_file, 'a') as log:
                log.write('GET ' + self.path + '\n')
            body = bodies[min(served[0], len(bodies) - 1)].encode('utf-8')
            served[0] += 1
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
publish_port(port_file, server.server_address[1])
server.serve_forever()
