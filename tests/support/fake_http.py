"""What the tests' fake servers share: a listener on 127.0.0.1 that says "ready <port>", one
thread per connection reading any number of requests on it, a JSON script of answers read
again for every request, and a log of one line per request (tab-separated key=value pairs,
fields as f.<name>).
"""
import json
import os
import socket
import threading
import time


class Fake:
    def __init__(self, script, log_path):
        self.script = script
        self.log_path = log_path
        self.lock = threading.Lock()
        self.turns = {}
        self.requests = 0

    def next_answer(self, key):
        """The answer for a request of command key: the script's list for it, used in turn, the
        last one again and again; {} when the script has none."""
        try:
            with open(self.script) as f:
                script = json.load(f)
        except (OSError, ValueError):
            script = {}
        answers = script.get(key) or [{}]
        with self.lock:
            n = self.turns.get(key, 0)
            self.turns[key] = n + 1
        return answers[min(n, len(answers) - 1)]

    def number(self):
        with self.lock:
            self.requests += 1
            return self.requests

    def log(self, entry):
        def flat(v):
            return "" if v is None else str(v).replace("\t", " ").replace("\n", " ")

        parts = ["%s=%s" % (k, flat(v)) for k, v in entry.items() if k not in ("fields", "answer")]
        parts += ["f.%s=%s" % (k, flat(v)) for k, v in entry.get("fields", {}).items()]
        with self.lock:
            with open(self.log_path, "a") as f:
                f.write("\t".join(parts) + "\n")

    def run(self, serve):
        """Accepts for ever; serve(conn, conn_id) handles one connection."""
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind(("127.0.0.1", 0))
        srv.listen(64)
        open(self.log_path, "a").close()
        print("ready %d" % srv.getsockname()[1], flush=True)
        conn_id = 0
        while True:
            conn, _ = srv.accept()
            conn_id += 1
            threading.Thread(target=serve, args=(conn, conn_id), daemon=True).start()


def read_request(conn, buf):
    """(head text, body, rest) of the next request; None when the client has closed."""
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    text = head.decode("latin-1")
    length = 0
    for line in text.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        rest += chunk
    return text, rest[:length], rest[length:]


def header_value(head, name):
    for line in head.split("\r\n")[1:]:
        key, _, value = line.partition(":")
        if key.strip().lower() == name.lower():
            return value.strip()
    return None


def wait_for(path):
    while not os.path.exists(path):
        time.sleep(0.005)


def trickle(conn, data, path):
    """Sends data one byte per step of the number that the file at path holds."""
    sent = 0
    while sent < len(data):
        try:
            with open(path) as f:
                steps = int(f.read().strip() or "0")
        except (OSError, ValueError):
            steps = 0
        if steps > sent:
            conn.sendall(data[sent:min(steps, len(data))])
            sent = min(steps, len(data))
        time.sleep(0.005)
