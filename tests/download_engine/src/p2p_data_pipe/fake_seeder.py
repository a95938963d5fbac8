#!/usr/bin/env python3
"""A fake seeder of the peer protocol for the P2P pipe's tests, written from the command layouts.

    fake_seeder.py LOG FILE_SIZE [option ...]

Listens on 127.0.0.1 (a free TCP port), prints "ready <port>" and serves every connection (each
on its own thread) until killed. The file's byte at offset i is ((i * 2654435761) >> 13) & 0xff. Every
integer is little-endian. Options:
  --version N            the version of the commands it sends (62)
  --handshake-result R   the handshake response's result (0)
  --refuse-request K     answer the K-th request (1-based) with result 1
  --off-position         answer the first request once with data claimed for the next unit, then
                         properly
  --choke-after K        after answering K requests: choke (forgetting what was asked), then
                         unchoke
  --send-112             send command 112 after the interested response
  --close-after-handshake  close the connection as soon as the handshake has arrived
  --hold N GOFILE        answer nothing until GOFILE exists; "held N" once N requests wait
  --no-unchoke           never send unchoke (a version-57 peer's list counts as one)
  --http                 HTTP-encapsulated: the client's commands come as the bodies of its POST
                         requests; every GET and POST is answered, in order, by one response
                         whose body holds what this side has to say by then (a request waits
                         while there is nothing); logs "http <method>" for each request
  --connect PORT GCIDHEX instead of listening, connect to 127.0.0.1:PORT as a client that
                         found this one: send a handshake for that GCID, then log what comes
                         ("handshake_resp <result>", "interested", ...) and "closed" at the end;
                         it answers nothing
Each command received is logged as a line: "handshake <file size>", "interested", "request <pos>
<len>", "cancel", "keepalive", "other <code>"; each data answer as "answer <pos> <len>", a
hold as "held <n>".
"""
import os
import select
import socket
import struct
import sys
import threading

UNIT = 16384


class Log:
    """One line per write, from any connection's thread."""

    def __init__(self, path):
        self.f = open(path, "a", buffering=1)
        self.lock = threading.Lock()

    def write(self, line):
        with self.lock:
            self.f.write(line)


class RawStream:
    """The connection's bytes as they stand."""

    def __init__(self, conn, log):
        self.conn = conn

    def recv(self):
        return self.conn.recv(65536)

    def sendall(self, data):
        self.conn.sendall(data)


class HttpStream:
    """The stream inside HTTP requests and responses: recv() gives the POST bodies, sendall()
    answers the oldest unanswered request with everything said so far."""

    def __init__(self, conn, log):
        self.conn = conn
        self.log = log
        self.buf = b""
        self.unanswered = 0
        self.out = b""

    def recv(self):
        chunk = self.conn.recv(65536)
        if not chunk:
            return b""
        self.buf += chunk
        stream = b""
        while b"\r\n\r\n" in self.buf:
            head, _, rest = self.buf.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            length = 0
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            if len(rest) < length:
                break
            self.log.write("http %s\n" % lines[0].split(" ")[0])
            stream += rest[:length]
            self.buf = rest[length:]
            self.unanswered += 1
        self.flush()
        # An empty stream with the connection open is not an end: hand on a marker.
        return stream if stream else None

    def sendall(self, data):
        self.out += data
        self.flush()

    def flush(self):
        while self.unanswered and self.out:
            self.conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(self.out) + self.out)
            self.out = b""
            self.unanswered -= 1


def data_at(pos, length):
    return bytes(((i * 2654435761) >> 13) & 0xFF for i in range(pos, pos + length))


def main():
    args = sys.argv[1:]
    log = Log(args[0])
    size = int(args[1])
    opt = {"version": 62, "result": 0, "refuse": 0, "off": False, "choke_after": 0,
           "send112": False, "close_hs": False, "hold": 0, "gofile": None, "unchoke": True,
           "connect": None, "http": False}
    i = 2
    while i < len(args):
        a = args[i]
        if a == "--version":
            opt["version"] = int(args[i + 1]); i += 2
        elif a == "--handshake-result":
            opt["result"] = int(args[i + 1]); i += 2
        elif a == "--refuse-request":
            opt["refuse"] = int(args[i + 1]); i += 2
        elif a == "--off-position":
            opt["off"] = True; i += 1
        elif a == "--choke-after":
            opt["choke_after"] = int(args[i + 1]); i += 2
        elif a == "--send-112":
            opt["send112"] = True; i += 1
        elif a == "--close-after-handshake":
            opt["close_hs"] = True; i += 1
        elif a == "--hold":
            opt["hold"] = int(args[i + 1]); opt["gofile"] = args[i + 2]; i += 3
        elif a == "--connect":
            opt["connect"] = (int(args[i + 1]), bytes.fromhex(args[i + 2])); i += 3
        elif a == "--http":
            opt["http"] = True; i += 1
        elif a == "--no-unchoke":
            opt["unchoke"] = False; i += 1
        else:
            print("unknown option " + a, file=sys.stderr)
            return 2
    ver = opt["version"]

    def cmd(code, body=b""):
        return struct.pack("<IIB", ver, len(body) + 1, code) + body

    def handshake_resp():
        body = bytes([opt["result"]])
        if opt["result"] != 0:
            return cmd(101, body)
        body += struct.pack("<I", 16) + b"SEEDER0000000001" + struct.pack("<IQQ", 7, 0, 0)
        body += b"\x01" + struct.pack("<4I", 0, 0, 0, 0)
        if ver >= 58:
            body += struct.pack("<II", 105, 4)
        if ver >= 60:
            body += b"\x00" + struct.pack("<I", 0)
        return cmd(101, body)

    def interested_resp():
        return cmd(103, b"\x00" + struct.pack("<I", 1) + b"\x88" + struct.pack("<QQ", 0, size))

    def request_resp(pos, length, result=0, claim=None):
        if result != 0:
            return cmd(107, bytes([result]))
        body = b"\x00"
        if ver >= 54:
            body += struct.pack("<QI", pos if claim is None else claim, length)
        body += data_at(pos, length)
        if ver >= 58:
            body += b"\x00" * 25
        return cmd(107, body)

    if opt["connect"] is not None:
        port, gcid = opt["connect"]
        conn = socket.create_connection(("127.0.0.1", port))
        body = struct.pack("<IBI", 0x80000001, 1, 20) + gcid + struct.pack("<QBI", size, 1, 16)
        body += b"CLIENT0000000001" + struct.pack("<I", 9) + b"127.0.0.1" + struct.pack("<IIQQ", 0, 7, 0, 0)
        body += b"\x01" + struct.pack("<4III", 0, 0, 0, 0, 105, 4) + b"\x00" + struct.pack("<I", 0)
        conn.sendall(cmd(100, body))
        print("ready %d" % conn.getsockname()[1], flush=True)
        listen_only(conn, log)
        return 0

    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print("ready %d" % server.getsockname()[1], flush=True)

    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, daemon=True,
                         args=(conn, log, opt, cmd, handshake_resp, interested_resp, request_resp)).start()


def listen_only(conn, log):
    buf = b""
    while True:
        try:
            chunk = conn.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            log.write("closed\n")
            conn.close()
            return
        buf += chunk
        while len(buf) >= 9:
            _v, length, code = struct.unpack_from("<IIB", buf, 0)
            if len(buf) < length + 8:
                break
            body = buf[9:length + 8]
            buf = buf[length + 8:]
            if code == 101:
                log.write("handshake_resp %d\n" % body[0])
            elif code == 102:
                log.write("interested\n")
            else:
                log.write("other %d\n" % code)


def serve(sock, log, opt, cmd, handshake_resp, interested_resp, request_resp):
    conn = (HttpStream if opt["http"] else RawStream)(sock, log)
    buf = b""
    waiting = []      # requests not yet answered, in order
    answered = 0
    off_done = False
    held_logged = False
    try:
        while True:
            holding = opt["hold"] and not os.path.exists(opt["gofile"])
            if holding and len(waiting) >= opt["hold"] and not held_logged:
                log.write("held %d\n" % len(waiting))
                held_logged = True
            if waiting and not holding:
                pos, length = waiting.pop(0)
                answered += 1
                if opt["refuse"] and answered == opt["refuse"]:
                    conn.sendall(request_resp(pos, length, result=1))
                    continue
                if opt["off"] and not off_done:
                    off_done = True
                    conn.sendall(request_resp(pos, length, claim=pos + UNIT))
                log.write("answer %d %d\n" % (pos, length))
                conn.sendall(request_resp(pos, length))
                if opt["choke_after"] and answered == opt["choke_after"]:
                    waiting.clear()
                    conn.sendall(cmd(113))
                    conn.sendall(cmd(114))
                continue
            ready, _, _ = select.select([sock], [], [], 0.02 if holding else 5)
            if not ready:
                continue
            chunk = conn.recv()
            if chunk is None:
                continue
            if not chunk:
                return
            buf += chunk
            while len(buf) >= 9:
                _v, length, code = struct.unpack_from("<IIB", buf, 0)
                whole = length + 8
                if len(buf) < whole:
                    break
                body = buf[9:whole]
                buf = buf[whole:]
                if code == 100:
                    file_size = struct.unpack_from("<Q", body, 29)[0]
                    log.write("handshake %d\n" % file_size)
                    if opt["close_hs"]:
                        return
                    conn.sendall(handshake_resp())
                elif code == 102:
                    log.write("interested\n")
                    conn.sendall(interested_resp())
                    if opt["send112"]:
                        conn.sendall(cmd(112))
                    elif opt["unchoke"]:
                        conn.sendall(cmd(114))
                elif code == 106:
                    pos, length = struct.unpack_from("<QQ", body, 1)
                    log.write("request %d %d\n" % (pos, length))
                    waiting.append((pos, length))
                elif code == 108:
                    log.write("cancel\n")
                    waiting.clear()
                    conn.sendall(cmd(109))
                elif code == 105:
                    log.write("keepalive\n")
                else:
                    log.write("other %d\n" % code)
    except (ConnectionError, OSError):
        return
    finally:
        sock.close()


if __name__ == "__main__":
    sys.exit(main())
