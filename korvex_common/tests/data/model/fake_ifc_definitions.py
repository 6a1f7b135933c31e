# A fake of the IFC definitions web service on 127.0.0.1: answers GET requests from a JSON
# file mapping a request target (path and query) or a path alone to {"status", "body"};
# anything else gets 404. Each request target is appended to the log before the answer
# goes out. The port goes to the port file once listening.
import json, os, sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'proxy'))
from peer_support import QuietHandler, serve_http

port_file, answers_file, log_file = sys.argv[1], sys.argv[2], sys.argv[3]
answers = json.load(open(answers_file, encoding='utf-8'))


class Handler(QuietHandler):
    def do_GET(self):
        with open(log_file, 'a') as log:
            log.write('GET ' + self.path + '\n')
        answer = answers.get(self.path) or answers.get(self.path.split('?')[0]) or {'status': 404, 'body': ''}
        self.send_body(answer['status'], 'text/xml', answer['body'].encode('utf-8'))


serve_http(port_file, Handler)
