#!/usr/bin/env python3
"""A fake NAT-traversal server for the eMule UDT tests, written from the packet layouts alone.

    fake_nat_server.py LOG [--host H] [--port P] [--reply-port N|none] [--fail]

Listens on UDP (HOST, PORT; port 0: one the system picks) and prints "ready PORT". Packets: u8
0xF1, u32 length of what follows, u8 opcode, payload (little-endian; the sync's peer port in
network order).
  0xE4 register (own hash): recorded with the sender's address; answered with 0xE4 and the u16
       of --reply-port (default: this server's port), or with no payload for "none".
  0xE9 sync (own hash, connection id, peer hash): once both sides have asked for each other,
       each gets 0xE9 with the other's observed IPv4 and port, its hash and its connection id.
       With --fail a sync for a peer that never registered gets 0xE5 (u8 0, the peer hash).
Every packet is logged to LOG as "OPCODE SENDER_PORT HEX".
"""
import argparse
import socket
import struct

args = None


def packet(opcode, payload):
    return struct.pack('<BIB', 0xF1, len(payload) + 1, opcode) + payload


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument('log')
    p.add_argument('--host', default='127.0.0.1')
    p.add_argument('--port', type=int, default=0)
    p.add_argument('--reply-port', default=None)
    p.add_argument('--fail', action='store_true')
    args = p.parse_args()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.host, args.port))
    port = sock.getsockname()[1]
    open(args.log, 'w').close()
    print('ready %d' % port, flush=True)
    registered = {}  # hash -> address
    syncs = {}  # (own hash, peer hash) -> (address, connection id)
    while True:
        data, peer = sock.recvfrom(2048)
        if len(data) < 6 or data[0] != 0xF1:
            continue
        length = struct.unpack_from('<I', data, 1)[0]
        opcode, body = data[5], data[6:5 + length]
        with open(args.log, 'a') as f:
            f.write('%02x %d %s\n' % (opcode, peer[1], body.hex()))
        if opcode == 0xE4 and len(body) >= 16:
            registered[body[:16]] = peer
            if args.reply_port == 'none':
                sock.sendto(packet(0xE4, b''), peer)
            else:
                reply = int(args.reply_port) if args.reply_port else port
                sock.sendto(packet(0xE4, struct.pack('<H', reply)), peer)
        elif opcode == 0xE9 and len(body) >= 36:
            own, conn, other = body[:16], struct.unpack_from('<I', body, 16)[0], body[20:36]
            syncs[(own, other)] = (peer, conn)
            if (other, own) in syncs:
                other_peer, other_conn = syncs[(other, own)]
                for to, about, about_hash, about_conn in ((peer, other_peer, other, other_conn),
                                                          (other_peer, peer, own, conn)):
                    payload = socket.inet_aton(about[0]) + struct.pack('>H', about[1]) + about_hash + \
                        struct.pack('<I', about_conn)
                    sock.sendto(packet(0xE9, payload), to)
            elif args.fail and other not in registered:
                sock.sendto(packet(0xE5, b'\0' + other), peer)


if __name__ == '__main__':
    main()
