# A fake of the maker's plug-in server on 127.0.0.1.
#   POST .../exec/NAME runs plug-in NAME "on the server": NAME "TextOnly" gets a text/plain
#   answer, "Missing" 404; every other name gets {"from":"server","plugin":NAME} as
#   application/json.
#   POST .../check-list and GET .../get?plugin=NAME answer from the scenario file (read
#   anew for every request, so a test may change it between calls):
#     {"check-list": {"status": 200, "body": "TEXT"},
#      "get": {"NAME": {"status": 200, "package": "PATH OF THE BYTES TO SEND"} or
#                      {"status": 200, "body": "TEXT"}}}
#   A missing entry answers 404. An entry with "rate" sends its bytes at that many bytes a
#   second (a slow download).
# Each request goes to the log as one JSON line (method, path, query values, content type,
# body) before the answer. The port goes to the port file once listening.
# With a certificate and its key it serves HTTPS.
# Usage: fake_plugin_server.py PORT_FILE LOG_FILE [SCENARIO_FILE [CERT_FILE KEY_FILE]]
import http.server, json, os, ssl, sys, time, urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'proxy'))
from peer_support import publish_port

port_file, log_file = sys.argv[1], sys.argv[2]
scenario_file = sys.argv[3] if len(sys.argv) > 3 else None
cert_file, key_file = (sys.argv[4], sys.argv[5]) if len(sys.argv) > 5 else (None, None)


def scenario():
    if not scenario_file or not os.path.exists(scenario_file):
        return {}
    with open(scenario_file) as f:
        return json.load(f)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_request_line(self, body):
        target = urllib.parse.urlsplit(self.path)
        with open(log_file, 'a') as log:
            log.write(json.dumps({'method': self.command, 'path': target.path,
                                  'query': dict(urllib.parse.parse_qsl(target.query, keep_blank_values=True)),
                                  'content_type': self.headers.get('Content-Type', ''), 'body': body}) + '\n')
        return target

    def answer(self, status, content_type, data, rate=None):
        self.send_response(status)
        self.send_header('Content-Type', content_type)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        if not rate:
            self.wfile.write(data)
            return
        piece = max(1, rate // 10)
        try:
            for start in range(0, len(data), piece):
                self.wfile.write(data[start:start + piece])
                self.wfile.flush()
                time.sleep(0.1)
        except OSError:
            pass  # the client gave up

    def answer_entry(self, entry):
        if entry is None:
            self.answer(404, 'text/plain', b'')
            return
        if 'package' in entry:
            with open(entry['package'], 'rb') as f:
                data = f.read()
            content_type = 'application/zip'
        else:
            data = entry.get('body', '').encode('utf-8')
            content_type = 'application/json'
        self.answer(entry.get('status', 200), content_type, data, entry.get('rate'))

    def do_GET(self):
        target = self.log_request_line('')
        query = dict(urllib.parse.parse_qsl(target.query, keep_blank_values=True))
        if target.path.endswith('/get'):
            self.answer_entry(scenario().get('get', {}).get(query.get('plugin', '')))
        else:
            self.answer(404, 'text/plain', b'')

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0'))).decode('utf-8')
        target = self.log_request_line(body)
        if target.path.endswith('/check-list'):
            self.answer_entry(scenario().get('check-list'))
            return
        name = urllib.parse.unquote(target.path.rsplit('/exec/', 1)[-1])
        status, content_type = 200, 'application/json'
        answer = json.dumps({'from': 'server', 'plugin': name})
        if name == 'TextOnly':
            content_type, answer = 'text/plain', 'not json'
        elif name == 'Missing':
            status, answer = 404, ''
        self.answer(status, content_type, answer.encode('utf-8'))

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
if cert_file:
    # The handshake runs as a connection is accepted; one that fails drops that connection only.
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    server.socket = context.wrap_socket(server.socket, server_side=True)
publish_port(port_file, server.server_address[1])
server.serve_forever()
