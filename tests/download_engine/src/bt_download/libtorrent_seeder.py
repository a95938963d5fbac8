#!/usr/bin/python3
"""A libtorrent seeder on 127.0.0.1 for the BitTorrent download tests: DHT, local peer discovery,
UPnP and NAT-PMP off, so that it finds peers only through the torrent's tracker.

usage: libtorrent_seeder.py TORRENT SEED_DIR STATS_FILE [UPLOAD_LIMIT_BYTES_PER_S]
SEED_DIR holds the torrent's content. Checks it, prints "ready <listen port>" once it seeds and
runs until SIGTERM. Every 100 ms STATS_FILE is replaced by one line: "uploaded <payload bytes>"
(every peer, since the start).
"""
import os
import signal
import sys
import time

import libtorrent as lt

from aria2_seeder import die_with_parent


def main():
    torrent, seed_dir, stats = sys.argv[1:4]
    limit = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    die_with_parent()
    session = lt.session({
        "listen_interfaces": "127.0.0.1:0",
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "allow_multiple_connections_per_ip": True,
        "announce_to_all_trackers": True,
        # A peer on loopback is "local": without this the rate limit would not apply to it.
        "ignore_limits_on_local_network": False,
        "alert_mask": 0,
    })
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(torrent)
    params.save_path = seed_dir
    handle = session.add_torrent(params)
    if limit > 0:
        handle.set_upload_limit(limit)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    deadline = time.time() + 60
    while handle.status().state != lt.torrent_status.seeding:
        if time.time() > deadline:
            print("the content did not check", flush=True)
            return
        time.sleep(0.05)
    handle.force_reannounce()
    print("ready %d" % session.listen_port(), flush=True)
    while True:
        tmp = stats + ".tmp"
        with open(tmp, "w") as f:
            f.write("uploaded %d\n" % handle.status().total_payload_upload)
        os.replace(tmp, stats)
        time.sleep(0.1)


if __name__ == "__main__":
    main()
