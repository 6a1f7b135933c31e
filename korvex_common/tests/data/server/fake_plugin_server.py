# A fake of the maker's plug-in server on 127.0.0.1: POST .../exec/NAME runs plug-in NAME
# "on the server". NAME "TextOnly" gets a text/plain answer, "Missing" 404; every other
# name gets {"from":"server","plugin":NAME} as application/json. Each request goes to the
# log as one JSON line (path, query values, content type, body) before the answer. The
# port goes to the port file once listening.
import http.server, json, os, sys, urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'proxy'))
from peer_support import publish_port

port_file, log_file = sys.argv[1], sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def do_POST(self):
        target = urllib.parse.urlsplit(self.path)
        body = self.rfile.read(int(self.headers.get('Content-Length', '0'))).decode('utf-8')
        with open(log_file, 'a') as log:
            log.write(json.dumps({'path': target.path, 'query': dict(urllib.parse.parse_qsl(target.query, keep_blank_values=True)),
                                  'content_type': self.headers.get('Content-Type', ''), 'body': body}) + '\n')
        name = urllib.parse.unquote(target.path.rsplit('/exec/', 1)[-1])
        status, content_type = 200, 'application/json'
        answer = json.dumps({'from': 'server', 'plugin': name})
        if name == 'TextOnly':
            content_type, answer = 'text/plain', 'not json'
        elif name == 'Missing':
            status, answer = 404, ''
        data = answer.encode('utf-8')
        self.send_response(status)
        self.send_header('Content-Type', content_type)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
publish_port(port_file, server.server_address[1])
server.serve_forever()
