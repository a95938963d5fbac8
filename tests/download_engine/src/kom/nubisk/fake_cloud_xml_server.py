#!/usr/bin/env python3
"""The cloud XML server, written from the command layout alone.

Usage: fake_cloud_xml_server.py SCRIPT LOGFILE

Listens on 127.0.0.1 at a free port and prints "ready <port>". Each POST body is a
gzip-compressed XML command: the declaration line, then "<NubiskProtocol Version="1.0">", one
"<Command id=...>" with a "<user .../>" element and the command's own elements; every line ends
in CR LF. The command is gunzipped, checked (the declaration, CR LF line ends, the root, the
user element's attributes in their order) and logged as one JSON line: the command id, the user
attributes and the attributes of every element below the Command in document order ("error"
when a check fails).

SCRIPT is JSON: {"<command id>": [reply text, ...], "pictures": {"<name>": "<hex>"}}. The reply
texts are used in order (the last one again when they run out) and sent gzip-compressed.
GET /pics/NAME answers the bytes of NAME from "pictures", else 404.
"""
import gzip
import json
import socketserver
import sys
import threading
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, HTTPServer

SCRIPT = json.load(open(sys.argv[1]))
LOG = sys.argv[2]
LOCK = threading.Lock()
USED = {}
USER_ATTRIBUTES = ["id", "name", "newno", "vip_level", "net", "ip", "key", "from"]
DECLARATION = '<?xml version="1.0" encoding="utf-8"?>\r\n'


def check(text):
    if not text.startswith(DECLARATION):
        raise ValueError("no declaration line")
    lines = text.split("\r\n")
    if lines[-1] != "" or any("\n" in l for l in lines):
        raise ValueError("a line that does not end in CR LF")
    for l in lines[2:-1]:
        if not l.startswith("\t\t") and not l.startswith("<Gcid  g=") and l != "</Gcidlist>":
            raise ValueError("a line without its two TABs: %r" % l)
    root = ET.fromstring(text[len(DECLARATION):].encode("utf-8"))
    if root.tag != "NubiskProtocol" or root.get("Version") != "1.0":
        raise ValueError("root %s" % root.tag)
    command = root.find("Command")
    user = command.find("user")
    if user is None or list(user.attrib) != USER_ATTRIBUTES:
        raise ValueError("user element %r" % (user.attrib if user is not None else None))
    below = [{"element": e.tag, **e.attrib} for e in command.iter() if e is not command and e is not user]
    return command.get("id"), dict(user.attrib), below


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, data):
        self.send_response(code)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def do_GET(self):
        name = self.path[len("/pics/"):] if self.path.startswith("/pics/") else None
        pics = SCRIPT.get("pictures", {})
        if name in pics:
            self.answer(200, bytes.fromhex(pics[name]))
        else:
            self.answer(404, b"")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        entry = {"path": self.path}
        reply = b""
        try:
            text = gzip.decompress(body).decode("utf-8")
            cmd, user, below = check(text)
            entry.update(command=cmd, user=user, elements=below)
            with LOCK:
                replies = SCRIPT.get(cmd, [])
                i = USED.get(cmd, 0)
                USED[cmd] = i + 1
            if replies:
                reply = gzip.compress(replies[min(i, len(replies) - 1)].encode("utf-8"))
        except (OSError, EOFError, ValueError, UnicodeDecodeError, ET.ParseError, AttributeError) as e:
            entry["error"] = str(e)
        with LOCK, open(LOG, "a") as log:
            log.write(json.dumps(entry, ensure_ascii=False) + "\n")
        self.answer(200, reply)


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
print("ready %d" % server.server_address[1], flush=True)
server.serve_forever()
