#!/usr/bin/env python3
"""Runs Debian's amuled for a test: it shares the files of one directory and nothing else.

Usage: run_amuled.py DIR SHARE PASSWORD [TCP_PORT UDP_PORT EC_PORT] [--kad ADDRESS]

The configuration goes into DIR/conf: eD2k and KAD off, no automatic connection, no server list,
version or GeoIP updates, client obfuscation supported but not required, no upload or download
limit, SHARE as the shared (and incoming) directory, external connections on 127.0.0.1 with
PASSWORD. The daemon is started, and once amulecmd lists every file of SHARE with its hash the
lines "HASH NAME" are written to DIR/shared.txt and "ready TCP_PORT" is printed. SIGTERM (or the
end of standard input's owner) stops the daemon. Meant to run inside a network namespace of the
test's own, so the fixed default ports (4662, 4672, 4712) are free there and nothing leaves it.

With --kad the daemon is a KAD node as well: KAD on (started at once), ADDRESS the address it
names, and "ready" waits for the log (DIR/amuled.log, line-buffered) to say that KAD has started.
"""
import hashlib
import os
import signal
import subprocess
import sys
import time


def write_config(conf, share, temp, password, tcp, udp, ec, kad=None):
    os.makedirs(conf, exist_ok=True)
    os.makedirs(temp, exist_ok=True)
    settings = {
        "eMule": {
            "Nick": "nbtest", "MaxUpload": "20000", "MaxDownload": "0", "SlotAllocation": "2000", "UploadCapacity": "20000", "DownloadCapacity": "20000",
            "Port": str(tcp), "UDPPort": str(udp), "UDPEnable": "1", "Address": "",
            "Autoconnect": "0", "Reconnect": "0", "Serverlist": "0", "AddServersFromServer": "0",
            "AddServersFromClient": "0", "AutoConnectStaticOnly": "0", "UPnPEnabled": "0",
            "ConnectToKad": "0", "ConnectToED2K": "0", "TempDir": temp, "IncomingDir": share,
            "ShareHiddenFiles": "0", "NewVersionCheck": "0", "GeoIPEnabled": "0",
            "IsCryptLayerEnabled": "1", "IsClientCryptLayerSupported": "1",
            "IsClientCryptLayerRequested": "0", "IsClientCryptLayerRequired": "0",
            "QueueSizePref": "50", "MaxConnections": "500",
        },
        "ExternalConnect": {
            "AcceptExternalConnections": "1", "ECAddress": "127.0.0.1", "ECPort": str(ec),
            "ECPassword": hashlib.md5(password.encode()).hexdigest(), "UPnPECEnabled": "0",
        },
        "WebServer": {"Enabled": "0"},
    }
    if kad is not None:
        settings["eMule"].update({"ConnectToKad": "1", "Autoconnect": "1", "Address": kad})
    with open(os.path.join(conf, "amule.conf"), "w") as f:
        for section, values in settings.items():
            f.write("[%s]\n" % section)
            for key, value in values.items():
                f.write("%s=%s\n" % (key, value))
    with open(os.path.join(conf, "shareddir.dat"), "w") as f:
        f.write(share + "\n")


def shared_files(ec, password):
    out = subprocess.run(["amulecmd", "-h", "127.0.0.1", "-p", str(ec), "-P", password, "-c", "show shared"],
                         capture_output=True, text=True, timeout=20).stdout
    files = []
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("> "):
            parts = line[2:].split(" ", 1)
            if len(parts) == 2 and len(parts[0]) == 32:
                files.append((parts[0].lower(), os.path.basename(parts[1])))
    return files


def main():
    args = sys.argv[1:]
    kad = None
    if "--kad" in args and args.index("--kad") + 1 < len(args):
        at = args.index("--kad")
        kad = args[at + 1]
        del args[at:at + 2]
    if len(args) < 3:
        print("usage: run_amuled.py DIR SHARE PASSWORD [TCP UDP EC] [--kad ADDRESS]", file=sys.stderr)
        return 2
    base, share, password = args[0:3]
    tcp, udp, ec = (int(x) for x in args[3:6]) if len(args) >= 6 else (4662, 4672, 4712)
    conf = os.path.join(base, "conf")
    write_config(conf, share, os.path.join(base, "temp"), password, tcp, udp, ec, kad)
    log_path = os.path.join(base, "amuled.log")
    with open(log_path, "w") as log:
        daemon = subprocess.Popen(["stdbuf", "-oL", "amuled", "-c", conf, "-o"], stdout=log,
                                  stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def stop(*_):
        daemon.terminate()
        try:
            daemon.wait(5)
        except subprocess.TimeoutExpired:
            daemon.kill()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    wanted = sorted(n for n in os.listdir(share) if os.path.isfile(os.path.join(share, n)))
    deadline = time.time() + 120
    files = []
    while time.time() < deadline:
        if daemon.poll() is not None:
            print("amuled ended with %d (see %s)" % (daemon.returncode, os.path.join(base, "amuled.log")),
                  file=sys.stderr)
            return 1
        try:
            files = shared_files(ec, password)
        except (subprocess.TimeoutExpired, OSError):
            files = []
        if sorted(n for _, n in files) == wanted and (
                kad is None or "Kad started" in open(log_path, errors="replace").read()):
            break
        time.sleep(0.2)
    else:
        print("amuled did not list the shared files%s in time" % (" or start KAD" if kad else ""),
              file=sys.stderr)
        stop()
    with open(os.path.join(base, "shared.txt"), "w") as f:
        for h, n in files:
            f.write("%s %s\n" % (h, n))
    print("ready %d" % tcp, flush=True)
    while True:
        if daemon.poll() is not None:
            return 1
        time.sleep(0.5)


if __name__ == "__main__":
    sys.exit(main())
