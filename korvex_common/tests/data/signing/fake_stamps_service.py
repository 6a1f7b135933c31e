# A fake of the signing-stamps web service on 127.0.0.1: answers each GET with the next
# body of a JSON list of scripted bodies (the last one again once the list is used up),
# status 200. Each request target is appended to the log before the answer goes out.
# The port goes to the port file once listening.
import json, os, sys, threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'proxy'))
from peer_support import QuietHandler, serve_http

port_file, bodies_file, log_file = sys.argv[1], sys.argv[2], sys.argv[3]
bodies = json.load(open(bodies_file, encoding='utf-8'))
lock = threading.Lock()
served = [0]


class Handler(QuietHandler):
    def do_GET(self):
        with lock:
            with open(log_file, 'a') as log:
                log.write('GET ' + self.path + '\n')
            body = bodies[min(served[0], len(bodies) - 1)].encode('utf-8')
            served[0] += 1
        self.send_body(200, 'application/json', body)


serve_http(port_file, Handler)
