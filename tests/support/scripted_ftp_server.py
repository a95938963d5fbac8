#!/usr/bin/env python3
"""A scripted FTP server on 127.0.0.1 for the FTP pipe tests.

Usage: scripted_ftp_server.py SCENARIO LOGFILE SIZE

Serves one file of SIZE bytes (byte i is (i * 2654435761 >> 13) & 0xFF) under any name, and
plays SCENARIO on every control connection:

  plain          a well-behaved server: FEAT lists REST, passive data, REST, RETR, ABOR
  late_welcome   the 220 comes only after USER, as a multi-line reply
  no_rest        FEAT without REST, 502 to REST
  size_small     SIZE answers half of the file
  size_large     SIZE answers twice the file
  size_21        SIZE answers a number of 21 digits
  other_host     the 227 names 127.0.0.2 (the data listener is on 127.0.0.1 only)
  login          only user "alice" with password "s3cret" logs in (530 otherwise)
  cwd_colon      550 to CWD of any directory but /real, naming
                 "/real/f.bin: No such file or directory"
  endless_line   the reply to USER is a line that never ends
  multi_feat     a multi-line FEAT answer whose last line never comes
  stall          the data connection sends 1000 bytes and then nothing
  early_close    the data connection closes at the file's middle

Prints "ready <port>" once listening. Every command is logged to LOGFILE as
"<connection> <command line>"."""
import socket
import sys
import threading
import time

SCENARIO = sys.argv[1]
LOG = open(sys.argv[2], "a", buffering=1)
SIZE = int(sys.argv[3])
DATA = bytes(((i * 2654435761) >> 13) & 0xFF for i in range(SIZE))
LOCK = threading.Lock()


def log(conn_id, line):
    with LOCK:
        LOG.write("%d %s\n" % (conn_id, line))


class Session:
    def __init__(self, sock, conn_id):
        self.sock = sock
        self.conn_id = conn_id
        self.user = ""
        self.rest = 0
        self.data_listener = None

    def send(self, text):
        self.sock.sendall(text.encode())

    def reply(self, code, text):
        self.send("%d %s\r\n" % (code, text))

    def lines(self):
        buf = b""
        while True:
            chunk = self.sock.recv(4096)
            if not chunk:
                return
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                yield line.rstrip(b"\r").decode("latin-1")

    def run(self):
        try:
            if SCENARIO != "late_welcome":
                self.reply(220, "scripted server ready")
            for line in self.lines():
                log(self.conn_id, line)
                verb, _, arg = line.partition(" ")
                if not self.handle(verb.upper(), arg):
                    return
        except OSError:
            pass
        finally:
            self.sock.close()

    def handle(self, verb, arg):
        s = SCENARIO
        if verb == "USER":
            self.user = arg
            if s == "late_welcome":
                self.send("220-scripted server\r\n220 ready, late\r\n")
            if s == "endless_line":
                self.send("331 " + "x" * 100)
                time.sleep(90)
                return False
            self.reply(331, "Please specify the password.")
        elif verb == "PASS":
            if s == "login" and (self.user != "alice" or arg != "s3cret"):
                self.reply(530, "Login incorrect.")
            else:
                self.reply(230, "Login successful.")
        elif verb == "FEAT":
            self.send("211-Features:\r\n MDTM\r\n PASV\r\n")
            if s == "multi_feat":
                time.sleep(90)
                return False
            if s != "no_rest":
                self.send(" REST STREAM\r\n")
            self.send(" SIZE\r\n211 End\r\n")
        elif verb == "CWD":
            if s == "cwd_colon" and arg.strip("/") != "real":
                self.reply(550, "/real/f.bin: No such file or directory")
            else:
                self.reply(250, "Directory successfully changed.")
        elif verb == "TYPE":
            self.reply(200, "Switching to Binary mode.")
        elif verb == "MDTM":
            self.reply(213, "20240101000000")
        elif verb == "SIZE":
            sizes = {"size_small": str(SIZE // 2), "size_large": str(SIZE * 2), "size_21": "1" * 21}
            self.reply(213, sizes.get(s, str(SIZE)))
        elif verb == "PASV":
            if self.data_listener is not None:
                self.data_listener.close()
            self.data_listener = socket.socket()
            self.data_listener.bind(("127.0.0.1", 0))
            self.data_listener.listen(1)
            port = self.data_listener.getsockname()[1]
            host = "127,0,0,2" if s == "other_host" else "127,0,0,1"
            self.reply(227, "Entering Passive Mode (%s,%d,%d)." % (host, port >> 8, port & 255))
        elif verb == "REST":
            if s == "no_rest":
                self.reply(502, "REST not implemented.")
            else:
                self.rest = int(arg)
                self.reply(350, "Restart position accepted (%d)." % self.rest)
        elif verb == "RETR":
            self.retr()
        elif verb == "ABOR":
            self.reply(225, "No transfer to ABOR.")
        elif verb == "QUIT":
            self.reply(221, "Goodbye.")
            return False
        else:
            self.reply(502, "Command not implemented.")
        return True

    def retr(self):
        if self.data_listener is None:
            self.reply(425, "Use PASV first.")
            return
        listener, self.data_listener = self.data_listener, None
        listener.settimeout(10)
        try:
            data, _ = listener.accept()
        except OSError:
            self.reply(425, "Failed to establish connection.")
            return
        finally:
            listener.close()
        start, self.rest = self.rest, 0
        self.reply(150, "Opening BINARY mode data connection for f.bin (%d bytes)." % SIZE)
        body = DATA[start:]
        try:
            if SCENARIO == "stall":
                data.sendall(DATA[start : start + 1000])
                time.sleep(90)
            elif SCENARIO == "early_close":
                data.sendall(DATA[start : max(start, SIZE // 2)])
            else:
                data.sendall(body)
        except OSError:
            data.close()
            self.reply(426, "Failure writing network stream.")
            return
        data.close()
        self.reply(226, "Transfer complete.")


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(64)
print("ready %d" % listener.getsockname()[1], flush=True)
count = 0
while True:
    conn, _ = listener.accept()
    count += 1
    threading.Thread(target=Session(conn, count).run, daemon=True).start()
