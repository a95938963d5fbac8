#!/usr/bin/python3
"""An HTTP server on 127.0.0.1 that serves one file with ranges at about 1 KB/s.

Usage: slow_http_server.py LOGFILE SIZE
Prints "ready <port>" once listening. Logs "get <range>" for every request and "cut" when a
client closes while a body is still being sent. Byte i of the file is
(i * 2654435761 >> 13) & 0xFF."""
import socket
import sys
import threading
import time

LOGFILE, SIZE = sys.argv[1], int(sys.argv[2])
lock = threading.Lock()


def log(line):
    with lock:
        with open(LOGFILE, "a") as f:
            f.write(line + "\n")


def data(start, end):
    return bytes(((i * 2654435761) >> 13) & 0xFF for i in range(start, end))


def serve(conn):
    pending = b""
    try:
        while True:
            while b"\r\n\r\n" not in pending:
                got = conn.recv(4096)
                if not got:
                    return
                pending += got
            head, pending = pending.split(b"\r\n\r\n", 1)
            start, end = 0, SIZE - 1
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"range":
                    a, _, b = value.strip()[6:].partition(b"-")
                    start = int(a)
                    end = min(int(b), SIZE - 1) if b else SIZE - 1
            log("get %d-%d" % (start, end))
            conn.sendall(("HTTP/1.1 206 Partial Content\r\nContent-Length: %d\r\n"
                          "Content-Range: bytes %d-%d/%d\r\n\r\n"
                          % (end - start + 1, start, end, SIZE)).encode())
            pos = start
            while pos <= end:
                step = min(256, end - pos + 1)
                try:
                    conn.sendall(data(pos, pos + step))
                except OSError:
                    log("cut")
                    return
                pos += step
                time.sleep(0.25)
    except OSError:
        log("cut")
    finally:
        conn.close()


def main():
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print("ready %d" % srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
