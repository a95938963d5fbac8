#!/usr/bin/python3
"""An HTTP server on 127.0.0.1 that answers the way one scenario says, for what no real server
does on demand: chunk-size lines split, too long or with extensions, lengths that cannot be
right, headers that never end, bodies at a byte a second (or only the file's last 32 KiB) or
cut by a close or a reset, close-delimited bodies, bodies that trickle in (100 bytes every 20 ms;
"paced": as far as the number in LOGFILE.steps says, for the test to pace them), headers split across
writes, short or wrong 206 answers, statuses that never change, cookies with attributes,
redirects to another port or to itself, and a server that takes a request and says nothing ("silent").

Usage: scripted_http_server.py SCENARIO LOGFILE SIZE
SCENARIO "by_path" takes each request's scenario from the first part of its path.
Prints "ready <port> <second port>" once listening. Every request is logged to LOGFILE as one
line: conn=<n> port=<p> path=<path> range=<Range> auth=<Authorization> cookie=<Cookie>.
The file served has SIZE bytes: byte i is (i * 2654435761 >> 13) & 0xFF."""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "..",
                                "support"))
import fake_http  # noqa: E402

SCENARIO, LOGFILE, SIZE = sys.argv[1], sys.argv[2], int(sys.argv[3])
DATA = bytes(((i * 2654435761) >> 13) & 0xFF for i in range(SIZE))
lock = threading.Lock()
conn_counter = [0]


def log(line):
    with lock:
        with open(LOGFILE, "a") as f:
            f.write(line + "\n")


def read_request(conn, pending):
    while b"\r\n\r\n" not in pending:
        got = conn.recv(4096)
        if not got:
            return None, b""
        pending += got
    head, rest = pending.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    return (lines[0], headers), rest


def parse_range(value):
    if not value or not value.startswith("bytes="):
        return None
    a, b = value[6:].split("-", 1)
    start = int(a)
    end = int(b) if b else SIZE - 1
    return start, min(end, SIZE - 1)


def send_pieces(conn, pieces):
    for p in pieces:
        conn.sendall(p)
        time.sleep(0.02)


def chunked_body(data, chunk, size_fmt="%x"):
    out = []
    for i in range(0, len(data), chunk):
        part = data[i:i + chunk]
        out.append((size_fmt % len(part)).encode() + b"\r\n" + part + b"\r\n")
    return out


def split_size_lines(pieces):
    """Each chunk's size line leaves in separate writes of one byte."""
    out = []
    for p in pieces:
        line, rest = p.split(b"\r\n", 1)
        for i in range(len(line)):
            out.append(line[i:i + 1])
        out.append(b"\r")
        out.append(b"\n" + rest)
    return out


def send_range(conn, rng, start, end):
    """The file or the asked range, as a well-behaved server sends it."""
    n = end - start + 1
    if rng is None:
        head = "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % SIZE
    else:
        head = ("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n\r\n"
                % (start, end, SIZE, n))
    conn.sendall(head.encode() + DATA[start:end + 1])
    return True


def respond(conn, port, request, second_port):
    line, headers = request
    path = line.split(" ")[1] if " " in line else "/"
    rng = parse_range(headers.get("range"))
    start, end = rng if rng else (0, SIZE - 1)
    s = SCENARIO
    if s == "by_path":  # /<scenario>/<name>: one server for many scenarios
        s = path.split("/")[1] if path.count("/") >= 2 else "?"
    keep = True
    if s == "plain":
        return send_range(conn, rng, start, end)
    if s in ("http10", "http10_keepalive"):
        # An HTTP/1.0 answer; the connection is kept only when the answer says keep-alive.
        n = end - start + 1
        keep = s == "http10_keepalive"
        conn.sendall(("HTTP/1.0 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n%s\r\n"
                      % (start, end, SIZE, n, "Connection: keep-alive\r\n" if keep else "")).encode()
                     + DATA[start:end + 1])
        return keep
    if s == "status_404":
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\nnot found")
        return True
    if s == "status_416":
        conn.sendall(("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */%d\r\nContent-Length: 0\r\n\r\n"
                      % SIZE).encode())
        return True
    if s == "status_503":
        conn.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n")
        return True
    if s == "endless_header":
        # A header line every 0.25 s, and never the blank line.
        conn.sendall(b"HTTP/1.1 200 OK\r\n")
        for i in range(100000):
            conn.sendall(("X-Wait-%05d: still thinking, please hold\r\n" % i).encode())
            time.sleep(0.25)
        return False
    if s == "byte_a_second":
        n = end - start + 1
        conn.sendall(("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n\r\n"
                      % (start, end, SIZE, n)).encode())
        for i in range(n):
            conn.sendall(DATA[start + i:start + i + 1])
            time.sleep(1)
        return True
    if s == "slow_tail":
        # The file's last 32 KiB at a byte a second, everything before them at once.
        tail = max(SIZE - 32768, 0)
        fast_end = min(end + 1, tail) if start < tail else start
        if rng is None:
            head = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: %d\r\n\r\n" % SIZE
        else:
            head = ("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n\r\n"
                    % (start, end, SIZE, end - start + 1))
        conn.sendall(head.encode() + DATA[start:fast_end])
        for i in range(fast_end, end + 1):
            conn.sendall(DATA[i:i + 1])
            time.sleep(1)
        return True
    if s == "short206":
        # Every answer brings 1000 bytes, whatever was asked.
        last = min(start + 999, SIZE - 1)
        conn.sendall(("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n\r\n"
                      % (start, last, SIZE, last - start + 1)).encode() + DATA[start:last + 1])
        return True
    if s == "reset_halfway":
        n = end - start + 1
        conn.sendall(("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n\r\n"
                      % (start, end, SIZE, n)).encode() + DATA[start:start + n // 2])
        time.sleep(0.05)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return False
    if s == "cookie_attrs":
        # The file only for the cookie's pair; a cookie that carries its attributes is refused.
        cookie = headers.get("cookie")
        if cookie is None:
            conn.sendall(("HTTP/1.1 302 Found\r\nLocation: %s\r\nSet-Cookie: hostile_hop=1; Path=/; HttpOnly\r\n"
                          "Content-Length: 0\r\n\r\n" % path).encode())
            return True
        if cookie != "hostile_hop=1":
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return True
        return send_range(conn, rng, start, end)
    if s in ("chunked_whole", "chunked_split", "chunk_cut", "chunk_long_line", "chunk_9digit",
             "chunked_small_lines", "chunk_ext", "chunk_ext_split", "chunk_ext_long"):
        head = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: application/octet-stream\r\n\r\n"
        if s in ("chunk_ext", "chunk_ext_split"):
            # Extensions on every size line, a trailer behind the last chunk.
            body = chunked_body(DATA, 5000, "%x;name=value; q=\"a b\"")
            body.append(b"0;last=1\r\nX-Checksum: abc\r\nX-Other: 1\r\n\r\n")
            if s == "chunk_ext_split":
                send_pieces(conn, [head] + split_size_lines(body))
            else:
                conn.sendall(head + b"".join(body))
            return True
        if s == "chunk_ext_long":
            body = [b"1000;" + b"x" * 5000 + b"\r\n" + DATA[:4096] + b"\r\n", b"0\r\n\r\n"]
        elif s == "chunk_long_line":
            body = [b"0000000000001000\r\n" + DATA[:4096] + b"\r\n", b"0\r\n\r\n"]
        elif s == "chunk_9digit":
            body = [b"100000000\r\n" + DATA[:64], b""]
        else:
            body = chunked_body(DATA, 5000 if s != "chunked_small_lines" else 700)
            if s == "chunk_cut":
                body = body[: len(body) // 2]
            else:
                body.append(b"0\r\n\r\n")
        if s == "chunked_split":
            send_pieces(conn, [head] + split_size_lines(body))
        else:
            conn.sendall(head + b"".join(body))
        return s not in ("chunk_cut", "chunk_9digit")
    if s in ("overflow_length", "two_lengths"):
        # 2^64 + the real length, or the real length followed by half of it.
        lengths = ["%d" % (2 ** 64 + SIZE)] if s == "overflow_length" else ["%d" % SIZE, "%d" % (SIZE // 2)]
        head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        head += "".join("Content-Length: %s\r\n" % n for n in lengths) + "\r\n"
        conn.sendall(head.encode() + DATA)
        return False
    if s == "close_body":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")
        send_pieces(conn, [DATA[:9000], DATA[9000:]])
        return False
    if s == "split_header":
        head = ("HTTP/1.1 206 Partial Content\r\nSet-Cookie: a=1\r\nContent-Type: application/octet-stream\r\n"
                "Set-Cookie: b=2\r\nContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n\r\n"
                % (start, end, SIZE, end - start + 1)).encode()
        send_pieces(conn, [head[:20], head[20:70], head[70:]])
        conn.sendall(DATA[start:end + 1])
        return True
    if s == "long206":
        length = SIZE - start + 5000
        conn.sendall(("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n\r\n"
                      % (start, end, SIZE, length)).encode() + DATA[start:end + 1])
        return False
    if s == "wrong_start206":
        wrong = start + 16384 if start + 16384 < SIZE else 0
        n = end - start + 1
        conn.sendall(("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n\r\n"
                      % (wrong, wrong + n - 1, SIZE, n)).encode() + DATA[wrong:wrong + n])
        return True
    if s == "total_star":
        n = end - start + 1
        conn.sendall(("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/*\r\nContent-Length: %d\r\n\r\n"
                      % (start, end, n)).encode() + DATA[start:end + 1])
        return True
    if s == "whole200":
        conn.sendall(("HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: application/octet-stream\r\n\r\n"
                      % SIZE).encode())
        try:
            conn.sendall(DATA)
        except OSError:
            return False
        return True
    if s == "auth_redirect":
        if port != second_port:
            conn.sendall(("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:%d/file.bin\r\nContent-Length: 0\r\n\r\n"
                          % second_port).encode())
            return True
        n = end - start + 1
        conn.sendall(("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n\r\n"
                      % (start, end, SIZE, n)).encode() + DATA[start:end + 1])
        return True
    if s == "echo_post":
        body = headers.get("body", b"")
        log("post ctype=%s body=%s" % (headers.get("content-type", "-"), body.decode("latin-1")))
        conn.sendall(("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)).encode() + body)
        return True
    if s in ("trickle", "paced"):
        conn.sendall(("HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: application/octet-stream\r\n\r\n"
                      % SIZE).encode())
        if s == "paced":
            fake_http.trickle(conn, DATA, LOGFILE + ".steps")
            return True
        for i in range(0, SIZE, 100):
            conn.sendall(DATA[i:i + 100])
            time.sleep(0.02)
        return True
    if s == "redirect_loop":
        where = path if SCENARIO == "by_path" else "/again"
        conn.sendall(("HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n" % where).encode())
        return True
    conn.sendall(b"HTTP/1.1 500 Unknown scenario\r\nContent-Length: 0\r\n\r\n")
    return keep


def serve(conn, port, second_port):
    with lock:
        conn_counter[0] += 1
        n = conn_counter[0]
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    pending = b""
    try:
        while True:
            request, pending = read_request(conn, pending)
            if request is None:
                break
            line, headers = request
            if SCENARIO == "silent":
                # Takes the request's header and answers nothing, reading no body.
                log("conn=%d port=%d path=%s silent" % (n, port, line.split(" ")[1]))
                time.sleep(60)
                break
            if line.startswith("POST"):
                n = int(headers.get("content-length", "0"))
                while len(pending) < n:
                    got = conn.recv(4096)
                    if not got:
                        break
                    pending += got
                headers["body"], pending = pending[:n], pending[n:]
            log("conn=%d port=%d path=%s range=%s auth=%s cookie=%s" % (
                n, port, line.split(" ")[1], headers.get("range", "-"),
                headers.get("authorization", "-"), headers.get("cookie", "-")))
            if not respond(conn, port, request, second_port):
                break
    except OSError:
        pass
    finally:
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        conn.close()


def listen():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    return s


def accept_loop(s, second_port):
    port = s.getsockname()[1]
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn, port, second_port), daemon=True).start()


first, second = listen(), listen()
second_port = second.getsockname()[1]
threading.Thread(target=accept_loop, args=(second, second_port), daemon=True).start()
print("ready %d %d" % (first.getsockname()[1], second_port), flush=True)
accept_loop(first, second_port)
