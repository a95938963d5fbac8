"""What both fake cloud servers share: the JSON script with its replies used in order (the last
one again when they run out), the log of one JSON line per request, the pictures served under
/pics/ and the HTTP server on 127.0.0.1 at a free port, announced as "ready <port>".

Usage from a fake: fake = Fake(sys.argv); fake.serve(handle) where handle(body) answers the
POST body with (log entry, reply bytes).

The script's "transport" list (used in order like the replies, one entry per POST) shapes how
each reply travels: {} as it is, {"status": N} with that HTTP status, {"pieces": N} written in N
small pieces with a short pause between them, {"silent": true} read and never answered.
"""
import json
import socketserver
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer


class Fake:
    def __init__(self, argv):
        with open(argv[1]) as f:
            self.script = json.load(f)
        self.log_path = argv[2]
        self.lock = threading.Lock()
        self.used = {}

    def next_reply(self, key):
        """The script's next reply under key, or None when it has none."""
        with self.lock:
            replies = self.script.get(key, [])
            if not replies:
                return None
            i = self.used.get(key, 0)
            self.used[key] = i + 1
            return replies[min(i, len(replies) - 1)]

    def log(self, entry):
        with self.lock, open(self.log_path, "a") as log:
            log.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def serve(self, handle, content_type=None):
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, code, data, pieces=1):
                self.send_response(code)
                self.send_header("Content-Length", str(len(data)))
                if content_type:
                    self.send_header("Content-Type", content_type)
                self.send_header("Connection", "close")
                self.end_headers()
                step = max(1, -(-len(data) // max(1, pieces)))
                for at in range(0, len(data), step):
                    self.wfile.write(data[at:at + step])
                    self.wfile.flush()
                    if pieces > 1:
                        time.sleep(0.002)
                self.close_connection = True

            def do_GET(self):
                name = self.path[len("/pics/"):] if self.path.startswith("/pics/") else None
                pics = fake.script.get("pictures", {})
                if name in pics:
                    self.answer(200, bytes.fromhex(pics[name]))
                else:
                    self.answer(404, b"")

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                entry, reply = handle(body)
                fake.log({"path": self.path, **entry})
                how = fake.next_reply("transport") or {}
                if how.get("silent"):
                    while self.rfile.read(1):
                        pass
                    self.close_connection = True
                    return
                self.answer(how.get("status", 200), reply, how.get("pieces", 1))

        class Server(socketserver.ThreadingMixIn, HTTPServer):
            daemon_threads = True

        server = Server(("127.0.0.1", 0), Handler)
        print("ready %d" % server.server_address[1], flush=True)
        server.serve_forever()
