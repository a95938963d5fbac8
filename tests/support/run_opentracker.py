"""Starts opentracker on 127.0.0.1 for the tracker client test: a free port, a chroot directory
of its own with a whitelist of the info hashes given (hex), "ready <port>" once it accepts
connections; stops it when terminated.
Usage: run_opentracker.py DIR HASH_HEX...
"""
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.parse
import urllib.request


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def accepting(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False


def announce(port, hash_hex, event):
    query = urllib.parse.urlencode({"info_hash": bytes.fromhex(hash_hex),
                                    "peer_id": b"-WL0000-000000000000", "port": 1, "uploaded": 0,
                                    "downloaded": 0, "left": 0, "event": event})
    with urllib.request.urlopen("http://127.0.0.1:%d/announce?%s" % (port, query),
                                timeout=2) as reply:
        return reply.read()


def authorized(port, hash_hex):
    """Whether the whitelist is loaded: a probe peer is let in (and leaves again)."""
    try:
        if b"failure reason" in announce(port, hash_hex, "started"):
            return False
        announce(port, hash_hex, "stopped")
        return True
    except OSError:
        return False


def main():
    root = sys.argv[1]
    with open(os.path.join(root, "whitelist"), "w") as f:
        for h in sys.argv[2:]:
            f.write(h + "\n")
    # The tracker reads its whitelist inside the chroot after dropping to an unprivileged user.
    os.chmod(root, 0o755)
    os.chmod(os.path.join(root, "whitelist"), 0o644)
    for _ in range(5):
        port = free_port()
        child = subprocess.Popen(["opentracker", "-i", "127.0.0.1", "-p", str(port), "-P",
                                  str(port), "-d", root, "-w", "/whitelist"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while child.poll() is None and time.time() < deadline and not accepting(port):
            time.sleep(0.02)
        while (child.poll() is None and time.time() < deadline and len(sys.argv) > 2
               and not authorized(port, sys.argv[2])):
            time.sleep(0.05)
        if child.poll() is None and accepting(port):
            break
        child.kill()
        child.wait()
    else:
        sys.exit(1)
    signal.signal(signal.SIGTERM, lambda *_: (child.terminate(), sys.exit(0)))
    print("ready %d" % port, flush=True)
    child.wait()


if __name__ == "__main__":
    main()
