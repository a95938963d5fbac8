"""A fake account server for the account client's tests, written from the layouts.

It listens on COUNT ports of 127.0.0.1 ("ready p0 p1 ..."), reads any number of HTTP requests per
connection, logs every one (the listener's index as "port", the decoded command fields, or the
GET's path and query) and answers from the script. Script keys, each a list of answers used in
turn (the last again and again), looked up as "<key>@<port index>" first, then "<key>":
  login, user_info, server_list, vip_server_list, logout   POSTed commands
  cache                                                    the membership GET
  avatar                                                   any other GET
Answer fields: "result" and the reply's fields (account_packet.py); for server lists
"servers": [[address, port]] where a port given as "@N" is listener N's; for "cache" "text";
for "avatar" "body_hex"; {"status": 404}; {"close": true} (no reply); {"silent": true} (the
connection stays open, unanswered).
Usage: fake_account_server.py SCRIPT LOG COUNT
"""
import json
import os
import socket
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "../../../../support"))
sys.path.insert(0, here)
import account_packet  # noqa: E402
import fake_http  # noqa: E402

COMMANDS = {1: "login", 3: "user_info", 9: "logout"}


def main():
    fake = fake_http.Fake(sys.argv[1], sys.argv[2])
    count = int(sys.argv[3])
    listeners = []
    for _ in range(count):
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind(("127.0.0.1", 0))
        srv.listen(64)
        listeners.append(srv)
    ports = [s.getsockname()[1] for s in listeners]
    open(sys.argv[2], "a").close()

    def answer_for(key, index):
        try:
            with open(sys.argv[1]) as f:
                keys = json.load(f)
        except (OSError, ValueError):
            keys = {}
        own = "%s@%d" % (key, index)
        return fake.next_answer(own if own in keys else key)

    def reply_bytes(key, a):
        if key == "server_list" or key == "vip_server_list":
            servers = []
            for address, port in a.get("servers", []):
                if isinstance(port, str) and port.startswith("@"):
                    port = ports[int(port[1:])]
                servers.append((address, port))
            return account_packet.server_list_reply(dict(a, servers=servers))
        if key == "cache":
            return a.get("text", "").encode("utf-8")
        if key == "avatar":
            return bytes.fromhex(a.get("body_hex", ""))
        return account_packet.REPLIES[key](a)

    def serve(conn, index):
        buf = b""
        while True:
            got = fake_http.read_request(conn, buf)
            if got is None:
                break
            head, body, buf = got
            line = head.split("\r\n")[0]
            method, target = (line.split(" ") + ["", ""])[:2]
            entry = {"port": index, "n": fake.number(), "method": method}
            if method == "POST":
                try:
                    fields = account_packet.decode_command(body)
                except (ValueError, account_packet.Short) as e:
                    entry["error"] = str(e)
                    fake.log(entry)
                    break
                key = COMMANDS.get(fields["cmd"], "server_list")
                if fields["cmd"] == 23 and fields.get("list_kind") == 4:
                    key = "vip_server_list"
                entry["kind"] = key
                entry["fields"] = fields
            else:
                path, _, query = target.partition("?")
                key = "cache" if path == "/cache" else "avatar"
                entry.update(kind=key, path=path, query=query)
            fake.log(entry)
            a = answer_for(key, index)
            if a.get("close"):
                break
            if a.get("silent"):
                while conn.recv(65536):
                    pass
                break
            if "status" in a:
                conn.sendall(b"HTTP/1.1 %d X\r\nContent-Length: 0\r\n\r\n" % a["status"])
                continue
            data = reply_bytes(key, a)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(data) + data)
        conn.close()

    def accept_loop(srv, index):
        while True:
            conn, _ = srv.accept()
            threading.Thread(target=serve, args=(conn, index), daemon=True).start()

    for i, srv in enumerate(listeners):
        threading.Thread(target=accept_loop, args=(srv, i), daemon=True).start()
    print("ready " + " ".join(str(p) for p in ports), flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
