# A fake web server of files on 127.0.0.1 (or HOST) for the add-on's "download" route. Every
# request, whatever its method, goes to the log as one JSON line (method, path, query
# values, content type, body). The path "/missing" and names not in the folder are
# answered 404; any other path ".../NAME" gets the bytes of the folder's file NAME with
# the header "Content-Disposition: attachment; filename=..." when the query has
# "disposition" and "X-Korvex-Operation" when it has "operation"; with "chunked" the bytes
# come in chunks of 64 KiB without a length. With "endless" (any path) zeros come in
# chunks of 64 KiB every 20 ms until the client leaves; with "drip" (any path) the answer
# announces 100,000 bytes and sends 100 of them a second (no read ever waits long enough
# to time out); with "steady" (any path) it announces 10,000,000 bytes and sends 4 KiB of them
# every half second, a pace no bound on a download's progress refuses, until the client
# leaves. A path ending in "/" serves the folder's "index.txt" under that name. With
# "interim" the answer is preceded by "100 Continue" and "103 Early Hints" (with Link
# fields). With "pieces" the file's bytes come in that many chunks, "pause" seconds before
# each. With "hold" the file's first half comes at once and the rest once a file of the
# name "hold" gives appears in the folder (two minutes at most); with "alive" as well, 4 KiB
# of the rest come every half second meanwhile (its last byte kept back), a pace no bound on
# a download's progress refuses. With "location" the answer
# is a 302 to that address. With "cookie" the answer sets that cookie (Set-Cookie). The log
# has the request target as it came ("target") and the Cookie field ("cookie"). The port
# goes to the port file once listening.
#
#   python3 fake_file_server.py PORT_FILE LOG_FILE FOLDER [HOST]
import json, os, sys, time, urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'proxy'))
from peer_support import QuietHandler, serve_http

port_file, log_file, folder = sys.argv[1], sys.argv[2], sys.argv[3]
host = sys.argv[4] if len(sys.argv) > 4 else '127.0.0.1'


def zeros():
    while True:
        time.sleep(0.02)
        yield bytes(65536)


def steady():
    while True:
        time.sleep(0.5)
        yield bytes(4096)


def paced(chunks, pause):
    for chunk in chunks:
        time.sleep(pause)
        yield chunk


class Handler(QuietHandler):
    def answer(self):
        target = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(target.query, keep_blank_values=True))
        body = self.rfile.read(int(self.headers.get('Content-Length', '0'))).decode('utf-8', 'replace')
        with open(log_file, 'a') as log:
            log.write(json.dumps({'method': self.command, 'path': target.path, 'query': query,
                                  'target': self.path, 'cookie': self.headers.get('Cookie', ''),
                                  'content_type': self.headers.get('Content-Type', ''), 'body': body}) + '\n')
        if 'interim' in query:
            self.wfile.write(b'HTTP/1.1 100 Continue\r\n\r\n'
                             b'HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload; as=style\r\n'
                             b'Link: </app.js>; rel=preload; as=script\r\n\r\n')
        if 'location' in query:
            self.send_response(302)
            self.send_header('Location', query['location'])
            if 'cookie' in query:
                self.send_header('Set-Cookie', query['cookie'])
            self.send_header('Content-Length', '5')
            self.end_headers()
            self.wfile.write(b'moved')
            return
        if 'endless' in query:
            self.send_chunks(query, zeros())
            return
        if 'steady' in query:
            self.send_head(query, {'Content-Length': '10000000'})
            try:
                for chunk in steady():
                    self.wfile.write(chunk)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True
            return
        if 'drip' in query:
            self.send_head(query, {'Content-Length': '100000'})
            try:
                for _ in range(1000):
                    self.wfile.write(bytes(100))
                    time.sleep(1)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True
            return
        name = os.path.basename(urllib.parse.unquote(target.path))
        if target.path.endswith('/'):
            name = 'index.txt'
            query.setdefault('disposition', name)
        path = os.path.join(folder, name)
        if target.path == '/missing' or not name or not os.path.isfile(path):
            self.send_body(404, 'text/plain', b'not here')
            return
        with open(path, 'rb') as f:
            data = f.read()
        if 'hold' in query:
            gate = os.path.join(folder, os.path.basename(query['hold']))
            self.send_head(query, {'Content-Length': str(len(data))})
            sent = len(data) // 2
            self.wfile.write(data[:sent])
            self.wfile.flush()
            deadline = time.monotonic() + 120
            while not os.path.exists(gate) and time.monotonic() < deadline:
                if 'alive' in query and sent < len(data) - 1:
                    piece = min(4096, len(data) - 1 - sent)
                    self.wfile.write(data[sent:sent + piece])
                    self.wfile.flush()
                    sent += piece
                    time.sleep(0.5)
                else:
                    time.sleep(0.01)
            self.wfile.write(data[sent:])
            return
        if 'pieces' in query:
            size = -(-len(data) // int(query['pieces']))
            self.send_chunks(query, paced((data[i:i + size] for i in range(0, len(data), size)),
                                          float(query.get('pause', '0'))))
            return
        if 'chunked' in query:
            self.send_chunks(query, (data[i:i + 65536] for i in range(0, len(data), 65536)))
            return
        self.send_head(query, {'Content-Length': str(len(data))})
        self.wfile.write(data)

    def send_head(self, query, fields):
        self.send_response(200)
        self.send_header('Content-Type', 'application/octet-stream')
        for name, value in fields.items():
            self.send_header(name, value)
        if 'disposition' in query:
            self.send_header('Content-Disposition', 'attachment; filename="%s"' % query['disposition'])
        if 'operation' in query:
            self.send_header('X-Korvex-Operation', query['operation'])
        if 'cookie' in query:
            self.send_header('Set-Cookie', query['cookie'])
        self.end_headers()

    def send_chunks(self, query, chunks):
        self.send_head(query, {'Transfer-Encoding': 'chunked'})
        try:
            for chunk in chunks:
                self.wfile.write(b'%x\r\n%s\r\n' % (len(chunk), chunk))
            self.wfile.write(b'0\r\n\r\n')
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = answer


serve_http(port_file, Handler, host)
