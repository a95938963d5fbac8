#!/usr/bin/python3
"""python3's own http.server (HTTP/1.0, no ranges) serving a directory on 127.0.0.1.
Usage: plain_http_server.py DIRECTORY. Prints "ready <port>" once listening."""
import functools
import http.server
import sys


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


handler = functools.partial(Quiet, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print("ready %d" % server.server_address[1], flush=True)
server.serve_forever()
