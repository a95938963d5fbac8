#!/usr/bin/python3
"""An aria2 seeder on 127.0.0.1 for the BitTorrent download tests: DHT, local peer discovery and
peer exchange off, so that it finds peers only through the torrent's tracker.

usage: aria2_seeder.py TORRENT SEED_DIR [--max-upload-limit=RATE]
SEED_DIR holds the torrent's content. Starts aria2c (seeding regardless of the share ratio),
waits until it has checked the content and listens, prints "ready <listen port>" and runs until
SIGTERM, stopping aria2c with it.
"""
import os
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../support"))
from nb_proc import die_with_parent, free_port  # noqa: E402


def main():
    torrent, seed_dir = sys.argv[1:3]
    extra = sys.argv[3:]
    port = free_port()
    log = os.path.join(seed_dir, "..", "aria2-%d.log" % port)
    seeder = subprocess.Popen(
        ["aria2c", "--no-conf", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
         "--enable-peer-exchange=false", "--seed-ratio=0.0", "--check-integrity=true",
         "--bt-seed-unverified=false", "--listen-port=%d" % port, "--dir=" + seed_dir,
         "--summary-interval=0", "--console-log-level=warn", "--log=" + log, "--log-level=info",
         "--bt-tracker-interval=1", "--file-allocation=none"] + extra + [torrent],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        preexec_fn=die_with_parent)

    def stop(*_):
        seeder.terminate()
        try:
            seeder.wait(timeout=2)
        except subprocess.TimeoutExpired:
            seeder.kill()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    deadline = time.time() + 60
    while time.time() < deadline and seeder.poll() is None:
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            probe.connect(("127.0.0.1", port))
            probe.close()
            break
        except OSError:
            probe.close()
            time.sleep(0.05)
    else:
        print("aria2c did not come up", flush=True)
        stop()
    print("ready %d" % port, flush=True)
    while True:
        time.sleep(0.5)


if __name__ == "__main__":
    main()
