#!/usr/bin/env python3
"""A fake eD2k server for the server connection's tests, written from the protocol alone.

It listens on TCP (HOST, port chosen by the system) and on UDP at that port + 4, and prints
"ready PORT". Each connection is plain when its first byte is 0xE3, else obfuscated: the
client's handshake is answered (pow() key agreement, RC4 with its drop, MD5 keys, from
obfuscation_peer.py) and the client's reply checked. Every event is a line of --log:

  connect N plain|obfuscated        a connection (N counts from 1)
  reply SYNC METHOD D               the client's obfuscation reply (sync value in hex)
  tcp PROTOCOL OPCODE PAYLOAD       a TCP packet from the client (hex)
  udp OPCODE PAYLOAD                a datagram from the client (hex, after its 0xE3 byte)
  closed N                          the client closed connection N

Behaviour (options):
  --client-id HEX    payload of the client-id packet sent after the login (default 0x01000000)
  --found N          answer a get-sources with N sources (client id 0x0A000001 + i, port 4662 + i)
  --form F           plain (0x42), obfuscated (0x44, every second source with a user hash),
                     packed (0x42 compressed behind 0xD4), damaged (0xD4 that does not inflate),
                     cut (0x42 announcing one source more than it holds)
  --close-after-login  close each connection after the client-id packet
  --too-long         after the login send a header announcing 819,201 bytes
  --wrong-sync       the obfuscation answer carries another sync value
  --padding N        padding bytes of the obfuscation answer (default 5)
  --udp-found N      answer a UDP get-sources with N sources (0x9B)
  --found-at IP:PORT answer a get-sources with this one source (in the --form given)
"""
import argparse
import hashlib
import os
import socket
import struct
import sys
import threading
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'emule_transfer_layer'))
import obfuscation_peer  # noqa: E402

SECRET = 0x7A5B3C1D2E4F60718293A4B5C6D7E8F9
SYNC = obfuscation_peer.SYNC

args = None
log_lock = threading.Lock()
connections = [0]


def log(line):
    with log_lock:
        with open(args.log, 'a') as f:
            f.write(line + '\n')


def recv_exact(sock, n, decrypt=None):
    data = b''
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return decrypt.crypt(data) if decrypt else data


def packet(opcode, payload, protocol=0xE3):
    return struct.pack('<BIB', protocol, len(payload) + 1, opcode) + payload


def found_sources(file_hash):
    n, form = args.found, args.form
    entries = b''
    if args.found_at:
        ip, port = args.found_at.rsplit(':', 1)
        n = 1
        entries = socket.inet_aton(ip) + struct.pack('<H', int(port))
        if form == 'obfuscated':
            entries += bytes([0x01])
    for i in range(0 if args.found_at else n):
        entries += struct.pack('<IH', 0x0A000001 + i, 4662 + i)
        if form == 'obfuscated':
            entries += bytes([0x80]) + bytes([i]) * 16 if i % 2 else bytes([0x01])
    count = n + 1 if form == 'cut' else n
    body = file_hash + bytes([count]) + entries
    if form == 'obfuscated':
        return packet(0x44, body)
    if form == 'packed':
        return packet(0x42, zlib.compress(body), protocol=0xD4)
    if form == 'damaged':
        return packet(0x42, b'\x78\x9c' + bytes(range(40)), protocol=0xD4)
    return packet(0x42, body)


def obfuscate(sock, first):
    """The server side of the handshake; the RC4 states both ways."""
    rest = recv_exact(sock, 97)
    handshake = first + rest
    recv_exact(sock, handshake[97])  # the client's padding
    a_value = int.from_bytes(handshake[1:97], 'big')
    k = pow(a_value, SECRET, obfuscation_peer.P).to_bytes(96, 'big')
    from_client = obfuscation_peer.RC4(hashlib.md5(k + b'\x22').digest())
    to_client = obfuscation_peer.RC4(hashlib.md5(k + b'\xcb').digest())
    sync = SYNC ^ 1 if args.wrong_sync else SYNC
    mine = pow(2, SECRET, obfuscation_peer.P).to_bytes(96, 'big')
    header = struct.pack('<IBBB', sync, 0, 0, args.padding) + bytes(range(args.padding))
    sock.sendall(mine + to_client.crypt(header))
    reply = recv_exact(sock, 6, from_client)
    value, method, d = struct.unpack('<IBB', reply)
    recv_exact(sock, d, from_client)
    log('reply %08x %d %d' % (value, method, d))
    return from_client, to_client


def serve(sock, number):
    first = recv_exact(sock, 1)
    inbound = outbound = None
    if first[0] == 0xE3:
        log('connect %d plain' % number)
    else:
        log('connect %d obfuscated' % number)
        inbound, outbound = obfuscate(sock, first)
        first = recv_exact(sock, 1, inbound)

    def send(data):
        sock.sendall(outbound.crypt(data) if outbound else data)

    while True:
        header = first + recv_exact(sock, 4, inbound)
        first = None
        length = struct.unpack_from('<I', header, 1)[0]
        body = recv_exact(sock, length, inbound)
        log('tcp %02x %02x %s' % (header[0], body[0], body[1:].hex()))
        opcode = body[0]
        if opcode == 0x01:
            send(packet(0x40, bytes.fromhex(args.client_id)))
            if args.too_long:
                send(struct.pack('<BI', 0xE3, 819201) + bytes(64))
            if args.close_after_login:
                return
        elif opcode in (0x19, 0x23) and (args.found or args.found_at):
            send(found_sources(body[1:17]))
        first = recv_exact(sock, 1, inbound)


def tcp_client(sock):
    connections[0] += 1
    number = connections[0]
    try:
        serve(sock, number)
    except (EOFError, ConnectionError):
        log('closed %d' % number)
    finally:
        sock.close()


def udp_loop(udp):
    while True:
        data, peer = udp.recvfrom(2048)
        if len(data) < 2 or data[0] != 0xE3:
            continue
        log('udp %02x %s' % (data[1], data[2:].hex()))
        if data[1] in (0x94, 0x9A) and args.udp_found:
            entries = b''.join(struct.pack('<IH', 0x0B000001 + i, 5662 + i) for i in range(args.udp_found))
            udp.sendto(bytes([0xE3, 0x9B]) + data[2:18] + bytes([args.udp_found]) + entries, peer)


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument('--host', default='127.0.0.1')
    p.add_argument('--log', required=True)
    p.add_argument('--client-id', default='00000001')
    p.add_argument('--found', type=int, default=0)
    p.add_argument('--form', default='plain')
    p.add_argument('--close-after-login', action='store_true')
    p.add_argument('--too-long', action='store_true')
    p.add_argument('--wrong-sync', action='store_true')
    p.add_argument('--padding', type=int, default=5)
    p.add_argument('--udp-found', type=int, default=0)
    p.add_argument('--found-at', default='')
    args = p.parse_args()
    open(args.log, 'w').close()
    for _ in range(100):
        tcp = socket.socket()
        tcp.bind((args.host, 0))
        port = tcp.getsockname()[1]
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            udp.bind((args.host, port + 4))
            break
        except OSError:
            tcp.close()
            udp.close()
    else:
        sys.exit('no port pair')
    tcp.listen(16)
    threading.Thread(target=udp_loop, args=(udp,), daemon=True).start()
    print('ready %d' % port, flush=True)
    while True:
        client, _ = tcp.accept()
        threading.Thread(target=tcp_client, args=(client,), daemon=True).start()


if __name__ == '__main__':
    main()
