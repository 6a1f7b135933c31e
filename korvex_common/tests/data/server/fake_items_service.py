# A fake of the add-on service's item-version checks on 127.0.0.1. Each POST is logged
# first, as one JSON line: the path, the query and the form parts as [name, value] pairs
# in the order sent, and the phase ("details" when a part carries item details, else
# "versions"). The answer comes from the scenario file, read at each request:
#   {"versions": {"status": 200, "body": <JSON value or text>}, "details": {...},
#    "hold": false}
# A phase without an entry answers {"items": []}; a text body goes out as it stands.
# With "hold" true the request gets no answer: the connection stays open until the client
# leaves. The port goes to the port file once listening.
import email.parser, email.policy, json, os, select, sys, urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'proxy'))
from peer_support import QuietHandler, serve_http

port_file, scenario_file, log_file = sys.argv[1], sys.argv[2], sys.argv[3]
HOLD_LIMIT_S = 120


def read_scenario():
    try:
        with open(scenario_file, encoding='utf-8') as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def form_parts(content_type, body):
    if content_type.startswith('multipart/form-data'):
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b'Content-Type: ' + content_type.encode('latin-1') + b'\r\n\r\n' + body)
        return [[part.get_param('name', header='content-disposition'),
                 part.get_payload(decode=True).decode('utf-8')] for part in message.iter_parts()]
    return [list(pair) for pair in urllib.parse.parse_qsl(body.decode('utf-8'), keep_blank_values=True)]


class Handler(QuietHandler):
    def do_POST(self):
        target = urllib.parse.urlsplit(self.path)
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        parts = form_parts(self.headers.get('Content-Type', ''), body)
        phase = 'details' if any(name.endswith('[details]') for name, _ in parts) else 'versions'
        with open(log_file, 'a', encoding='utf-8') as log:
            log.write(json.dumps({'path': target.path, 'phase': phase, 'parts': parts,
                                  'query': urllib.parse.parse_qsl(target.query, keep_blank_values=True)}) + '\n')
        scenario = read_scenario()
        if scenario.get('hold'):
            # Until the client closes its side (or the limit passes).
            readable, _, _ = select.select([self.connection], [], [], HOLD_LIMIT_S)
            self.close_connection = True
            return
        answer = scenario.get(phase, {})
        content = answer.get('body', {'items': []})
        data = (content if isinstance(content, str) else json.dumps(content)).encode('utf-8')
        self.send_body(answer.get('status', 200), 'application/json', data)


serve_http(port_file, Handler)
