#!/usr/bin/env python3
"""Debian's amuled logging in to the fake eD2k server, both inside one network namespace.

Run it inside a namespace of its own (`unshare -n`): it brings loopback up with the address
10.1.1.1 (amuled skips servers on 127.0.0.0/8), starts fake_ed2k_server.py there, writes a
server list naming it and an amule.conf (KAD off, LAN addresses allowed, external connections
on 127.0.0.1 as amuled demands, obfuscation off or required), runs amuled until the fake has its
login and amuled reports the connection (or --timeout seconds pass), then stops both.

Leaves in --dir: fake.log (the fake's event lines), amuled.log (amuled's output), cfg/logfile
(its log) and
cfg/server.met (the list amuled wrote at its exit). Exit 0 when amuled logged in, 1 when it did
not, 2 when something needed is missing (its reason on stderr).
"""
import argparse
import os
import shutil
import signal
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ADDRESS = '10.1.1.1'


def conf(mode):
    required = '1' if mode == 'required' else '0'
    supported = '0' if mode == 'plain' else '1'
    return '\n'.join([
        '[eMule]', 'Nick=loopback-check', 'Port=4662', 'UDPPort=4672', 'Autoconnect=1', 'Reconnect=1',
        'Serverlist=0', 'AddServerListFromServer=0', 'AddServerListFromClient=0', 'ConnectToKad=0',
        'ConnectToED2K=1', 'FilterLanIPs=0',
        '[ExternalConnect]', 'AcceptExternalConnections=1', 'ECAddress=127.0.0.1', 'ECPort=4712',
        # amuled refuses to run without a password; this one only guards a port inside the namespace.
        'ECPassword=5f4dcc3b5aa765d61d8327deb882cf99',
        '[Obfuscation]', 'IsClientCryptLayerSupported=' + supported, 'IsCryptLayerRequested=' + supported,
        'IsClientCryptLayerRequired=' + required, ''])


def server_met(port):
    # One server: UDP flags 0x600 (TCP and UDP obfuscation) and its obfuscated TCP port, so that
    # a client that requires obfuscation takes it.
    tags = bytes([3, 1, 0, 0x92]) + struct.pack('<I', 0x600) + bytes([3, 1, 0, 0x97]) + struct.pack('<I', port)
    return bytes([0xE0]) + struct.pack('<I', 1) + bytes(int(x) for x in ADDRESS.split('.')) + \
        struct.pack('<HI', port, 2) + tags


def wait_for(predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def read(path):
    try:
        with open(path, errors='replace') as f:
            return f.read()
    except OSError:
        return ''


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--mode', choices=['plain', 'required'], required=True)
    p.add_argument('--dir', required=True)
    p.add_argument('--timeout', type=float, default=60)
    args = p.parse_args()
    amuled = shutil.which('amuled')
    if amuled is None:
        print('amuled is not installed', file=sys.stderr)
        return 2
    up = subprocess.run(['ip', 'link', 'set', 'lo', 'up'], capture_output=True)
    add = subprocess.run(['ip', 'addr', 'add', ADDRESS + '/24', 'dev', 'lo'], capture_output=True)
    if up.returncode != 0 or add.returncode != 0:
        print('cannot set up loopback: ' + (up.stderr + add.stderr).decode(errors='replace'), file=sys.stderr)
        return 2
    d = args.dir
    cfg = os.path.join(d, 'cfg')
    os.makedirs(cfg, exist_ok=True)
    fake_log = os.path.join(d, 'fake.log')
    fake = subprocess.Popen([sys.executable, os.path.join(HERE, 'fake_ed2k_server.py'), '--host', ADDRESS,
                             '--log', fake_log], stdout=subprocess.PIPE, text=True)
    client = None
    try:
        ready = fake.stdout.readline().split()
        if len(ready) != 2 or ready[0] != 'ready':
            print('the fake server did not start', file=sys.stderr)
            return 1
        port = int(ready[1])
        with open(os.path.join(cfg, 'server.met'), 'wb') as f:
            f.write(server_met(port))
        with open(os.path.join(cfg, 'amule.conf'), 'w') as f:
            f.write(conf(args.mode))
        amuled_log = os.path.join(d, 'amuled.log')
        with open(amuled_log, 'w') as out:
            client = subprocess.Popen([amuled, '-c', cfg, '-o'], stdout=out, stderr=subprocess.STDOUT,
                                      stdin=subprocess.DEVNULL)
        # amuled's own log file is written line by line (its standard output only at the end).
        own_log = os.path.join(cfg, 'logfile')
        logged_in = wait_for(lambda: '\ntcp e3 01 ' in '\n' + read(fake_log) and 'with HighID' in read(own_log),
                             args.timeout)
        return 0 if logged_in else 1
    finally:
        if client is not None:
            client.send_signal(signal.SIGTERM)
            try:
                client.wait(timeout=30)
            except subprocess.TimeoutExpired:
                client.kill()
                client.wait()
        fake.kill()
        fake.wait()


if __name__ == '__main__':
    sys.exit(main())
