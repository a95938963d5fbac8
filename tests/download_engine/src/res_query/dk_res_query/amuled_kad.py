#!/usr/bin/env python3
"""Runs Debian's amuled as a KAD node for a test: KAD on, eD2k off, nothing shared, its control port on 127.0.0.1 with a random password, no server
list, version or GeoIP updates, UPnP off.

usage: amuled_kad.py DIR ADDRESS

The configuration goes into DIR/conf (ADDRESS as the address it names, UDP port 4672, TCP port
4662). Once the daemon's log says KAD has started, "ready 4672" is printed. SIGTERM stops the
daemon. Meant to run in a network namespace of the test's own, so the fixed ports are free there
and nothing leaves it; the daemon's log is DIR/amuled.log (line-buffered, read for the start).
"""
import hashlib
import os
import signal
import subprocess
import sys
import time

UDP_PORT, TCP_PORT = 4672, 4662


def write_config(base, address):
    conf, temp, share = (os.path.join(base, n) for n in ("conf", "temp", "share"))
    for d in (conf, temp, share):
        os.makedirs(d, exist_ok=True)
    settings = {
        "eMule": {
            "Nick": "nbtest", "Port": str(TCP_PORT), "UDPPort": str(UDP_PORT), "UDPEnable": "1",
            "Address": address, "Autoconnect": "1", "Reconnect": "0", "Serverlist": "0",
            "AddServersFromServer": "0", "AddServersFromClient": "0", "UPnPEnabled": "0",
            "ConnectToKad": "1", "ConnectToED2K": "0", "TempDir": temp, "IncomingDir": share,
            "NewVersionCheck": "0", "GeoIPEnabled": "0",
        },
        # The daemon refuses to run without its control port; nothing connects to it.
        "ExternalConnect": {
            "AcceptExternalConnections": "1", "ECAddress": "127.0.0.1", "ECPort": "4712",
            "ECPassword": hashlib.md5(os.urandom(16)).hexdigest(), "UPnPECEnabled": "0",
        },
        "WebServer": {"Enabled": "0"},
    }
    with open(os.path.join(conf, "amule.conf"), "w") as f:
        for section, values in settings.items():
            f.write("[%s]\n" % section)
            for key, value in values.items():
                f.write("%s=%s\n" % (key, value))
    return conf


def main():
    if len(sys.argv) != 3:
        print("usage: amuled_kad.py DIR ADDRESS", file=sys.stderr)
        return 2
    base, address = sys.argv[1:3]
    conf = write_config(base, address)
    log_path = os.path.join(base, "amuled.log")
    with open(log_path, "w") as log:
        daemon = subprocess.Popen(["stdbuf", "-oL", "amuled", "-c", conf, "-o"], stdout=log, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL)

    def stop(*_):
        daemon.terminate()
        try:
            daemon.wait(5)
        except subprocess.TimeoutExpired:
            daemon.kill()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    deadline = time.time() + 60
    while "Kad started" not in open(log_path, errors="replace").read():
        if daemon.poll() is not None:
            print("amuled ended with %d (see %s)" % (daemon.returncode, log_path), file=sys.stderr)
            return 1
        if time.time() > deadline:
            print("amuled did not start KAD in time (see %s)" % log_path, file=sys.stderr)
            stop()
        time.sleep(0.1)
    print("ready %d" % UDP_PORT, flush=True)
    while daemon.poll() is None:
        time.sleep(0.5)
    return 1


if __name__ == "__main__":
    sys.exit(main())
