#!/usr/bin/python3
"""A small swarm on 127.0.0.1 for the DHT tests, with real programs on both sides: a libtorrent
session as the only DHT node (its local-address limits relaxed; bootstrap nodes, local peer
discovery, UPnP and NAT-PMP off) and an aria2 seeder that joins the DHT through that node and
announces itself there.

usage: dht_swarm.py DIR [SIZE] [--python-node]
With --python-node the only node is the tests' own krpc_node.py (its log in DIR/node.log) in
place of the libtorrent session.
Writes DIR/seed/file.bin (SIZE random bytes, default 300000) and DIR/file.torrent (v1, no
trackers, its "nodes" listing the libtorrent node), starts both, waits until the node holds the
seeder's announce and prints:
  ready <node port> <info hash hex> <seeder port>
Then runs until SIGTERM, and stops the seeder with it.
"""
import hashlib
import os
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../support"))
from nb_proc import die_with_parent, free_port  # noqa: E402


PIECE = 16384


def bencode(v):
    if isinstance(v, int):
        return b"i%de" % v
    if isinstance(v, str):
        v = v.encode()
    if isinstance(v, bytes):
        return b"%d:%s" % (len(v), v)
    if isinstance(v, list):
        return b"l" + b"".join(bencode(x) for x in v) + b"e"
    return b"d" + b"".join(bencode(k) + bencode(v[k]) for k in sorted(v)) + b"e"


def main():
    out = sys.argv[1]
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 300000
    seed_dir = os.path.join(out, "seed")
    os.makedirs(seed_dir, exist_ok=True)
    data = os.urandom(size)
    with open(os.path.join(seed_dir, "file.bin"), "wb") as f:
        f.write(data)

    python_node = "--python-node" in sys.argv[3:]
    node_log = os.path.join(out, "node.log")
    if python_node:
        node = subprocess.Popen(
            [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "krpc_node.py"), node_log],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True, preexec_fn=die_with_parent)
        node_port = int(node.stdout.readline().split()[1])
    else:
        import libtorrent as lt
        node = lt.session({
            "listen_interfaces": "127.0.0.1:0",
            "enable_dht": True, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
            "dht_bootstrap_nodes": "", "dht_restrict_routing_ips": False,
            "dht_restrict_search_ips": False, "dht_ignore_dark_internet": False,
            "dht_prefer_verified_node_ids": False,
            "alert_mask": lt.alert.category_t.dht_notification,
        })
        deadline = time.time() + 10
        while node.listen_port() == 0 and time.time() < deadline:
            time.sleep(0.05)
        node_port = node.listen_port()

    pieces = b"".join(hashlib.sha1(data[i:i + PIECE]).digest() for i in range(0, size, PIECE))
    info = {"length": size, "name": "file.bin", "piece length": PIECE, "pieces": pieces}
    info_hash = hashlib.sha1(bencode(info)).hexdigest()
    torrent = {"info": info, "nodes": [["127.0.0.1", node_port]]}
    torrent_path = os.path.join(out, "file.torrent")
    with open(torrent_path, "wb") as f:
        f.write(bencode(torrent))

    seeder_port = free_port()
    seeder = subprocess.Popen(
        ["aria2c", "--enable-dht=true", "--dht-listen-port=%d" % free_port(),
         "--dht-entry-point=127.0.0.1:%d" % node_port, "--dht-file-path=" + os.path.join(out, "dht.dat"),
         "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--seed-ratio=0.0",
         "--check-integrity=true", "--listen-port=%d" % seeder_port, "--dir=" + seed_dir,
         "--summary-interval=0", "--console-log-level=warn", torrent_path],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        preexec_fn=die_with_parent)

    def stop(*_):
        if python_node:
            node.kill()
        seeder.terminate()
        try:
            seeder.wait(timeout=2)
        except subprocess.TimeoutExpired:
            seeder.kill()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    deadline = time.time() + 60
    announced = False
    while not announced and time.time() < deadline and seeder.poll() is None:
        if python_node:
            with open(node_log) as f:
                announced = any(line.startswith("announce " + info_hash) for line in f)
        else:
            for a in node.pop_alerts():
                if isinstance(a, lt.dht_announce_alert) and str(a.info_hash) == info_hash:
                    announced = True
        time.sleep(0.05)
    if not announced:
        print("no announce from the seeder", flush=True)
        stop()
    print("ready %d %s %d" % (node_port, info_hash, seeder_port), flush=True)
    while True:
        if not python_node:
            node.pop_alerts()
        time.sleep(0.5)


if __name__ == "__main__":
    main()
