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
import sys
import xml.etree.ElementTree as ET

sys.dont_write_bytecode = True  # no cache files beside the sources
from fake_cloud_http import Fake  # noqa: E402

FAKE = Fake(sys.argv)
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


def handle(body):
    entry = {}
    reply = b""
    try:
        text = gzip.decompress(body).decode("utf-8")
        cmd, user, below = check(text)
        entry.update(command=cmd, user=user, elements=below)
        text = FAKE.next_reply(cmd)
        if text is not None:
            reply = gzip.compress(text.encode("utf-8"))
    except (OSError, EOFError, ValueError, UnicodeDecodeError, ET.ParseError, AttributeError) as e:
        entry["error"] = str(e)
    return entry, reply


FAKE.serve(handle)
