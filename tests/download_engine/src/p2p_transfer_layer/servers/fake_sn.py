#!/usr/bin/env python3
"""A fake SN server for the transfer layer's tests, written from the command layouts alone.

    fake_sn.py LOG [--bind ADDRESS] [--peerid SNID] [--unreachable PEERID]

It binds a UDP socket for the SN protocol and a UDP control socket on ADDRESS (127.0.0.1 by
default) with free ports, prints "ready <sn port> <control port>" and serves until killed.

SN protocol (every integer little-endian, addresses as 4 bytes in network order):
  0  get peer SN   -> 255: found (1) pointing at this SN when the peer has registered, else 0
  1  get my SN     -> 254: result 1, one SN: this one
  2  ping SN       -> 253 with this SN's id (a ping also refreshes the sender's address)
  3  ICALLSOMEONE  -> 4 SOMEONECALLYOU to the callee with the caller's observed address and
                      port, and 252 to the caller (result 0 when the callee is unknown or
                      was named by --unreachable: known, but not to be called)
  130 broker2 request -> 131 to the callee with the caller's observed address
  134 UDP broker request -> 135 to the callee with the caller's observed address and port
Every datagram received and sent is logged to LOG as
  "recv|sent <code> <ip>:<port> <length> <hex>".

Control (one text datagram, answered "ok" or "error ..."):
  mute CODE / unmute CODE     stop or resume answering (or relaying) that command code
  version N                   the version of the datagrams sent (59)
  unknown PEERID              treat the peer as not registered
  ports PEERID P1 P2 P3       the ports told about that peer (default: its observed port)
  logout PEERID               send SN2NN logout (11) to the peer
  send IP PORT HEX            send raw bytes from the SN socket
  forget                      forget every registration
"""
import ipaddress
import select
import socket
import struct
import sys


def main():
    args = sys.argv[1:]
    if not args:
        print("usage: fake_sn.py LOG [--bind ADDRESS] [--peerid SNID] [--unreachable PEERID]",
              file=sys.stderr)
        return 2
    log_path = args[0]
    bind = "127.0.0.1"
    sn_id = b"FAKESN000000003V"
    unreachable = set()
    i = 1
    while i < len(args):
        if args[i] == "--bind":
            bind = args[i + 1]
            i += 2
        elif args[i] == "--unreachable":
            unreachable.add(args[i + 1].encode())
            i += 2
        elif args[i] == "--peerid":
            sn_id = args[i + 1].encode()[:16].ljust(16, b"0")
            i += 2
        else:
            print("unknown argument " + args[i], file=sys.stderr)
            return 2

    sn = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sn.bind((bind, 0))
    ctl = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ctl.bind((bind, 0))
    log = open(log_path, "a", buffering=1)
    sn_ip = socket.inet_aton(sn.getsockname()[0])
    sn_port = sn.getsockname()[1]

    state = {"version": 59, "muted": set(), "unknown": set(), "ports": {}, "peers": {}}

    def write_log(direction, data, addr):
        code = data[4] if len(data) > 4 else -1
        log.write("%s %d %s:%d %d %s\n" % (direction, code, addr[0], addr[1], len(data), data.hex()))

    def send(data, addr):
        sn.sendto(data, addr)
        write_log("sent", data, addr)

    def head(code):
        return struct.pack("<IB", state["version"], code)

    def pid(value):
        return struct.pack("<I", 16) + value

    def ports_of(peer, addr):
        return state["ports"].get(peer, (addr[1], addr[1], addr[1]))

    def known(peer):
        return peer in state["peers"] and peer not in state["unknown"]

    def read_pid(data, at):
        n = struct.unpack_from("<I", data, at)[0]
        if n != 16:
            raise ValueError("peer id length %d" % n)
        return data[at + 4:at + 20], at + 20

    def handle(data, addr):
        if len(data) < 5:
            return
        code = data[4]
        if code in state["muted"]:
            return
        if code == 0:
            asked, _ = read_pid(data, 5)
            found = known(asked)
            out = head(255) + struct.pack("<BI", 1 if found else 0, 0) + pid(sn_id) + sn_ip
            out += struct.pack("<H", sn_port)
            if state["version"] >= 51:
                out += pid(asked)
            if state["version"] >= 52:
                out += struct.pack("<I", 0)
            send(out, addr)
        elif code == 1:
            own, _ = read_pid(data, 5)
            state["peers"][own] = addr
            out = head(254) + struct.pack("<BHI", 1, 0, 1) + pid(sn_id) + sn_ip
            send(out + struct.pack("<H", sn_port), addr)
        elif code == 2:
            own, _ = read_pid(data, 5)
            state["peers"][own] = addr
            send(head(253) + pid(sn_id), addr)
        elif code == 3:
            caller, at = read_pid(data, 5)
            callee, at = read_pid(data, at)
            udt_port = struct.unpack_from("<H", data, at)[0]
            if not known(callee) or callee in unreachable:
                send(head(252) + pid(caller) + pid(callee) + b"\x00", addr)
                return
            target = state["peers"][callee]
            c1, c2, c3 = ports_of(caller, addr)
            relay = head(4) + pid(caller) + socket.inet_aton(addr[0])
            relay += struct.pack("<HHIHH", c1, udt_port, 0, c2, c3)
            send(relay, target)
            p1, p2, p3 = ports_of(callee, target)
            out = head(252) + pid(caller) + pid(callee) + b"\x01" + socket.inet_aton(target[0])
            out += struct.pack("<HHIH", p1, udt_port, 0, p2)
            if state["version"] >= 59:
                out += struct.pack("<H", p3)
            send(out, addr)
        elif code == 130:
            seq, _ip, tcp_port = struct.unpack_from("<I4sH", data, 5)
            callee, _ = read_pid(data, 15)
            if known(callee):
                relay = head(131) + struct.pack("<I", seq) + socket.inet_aton(addr[0])
                send(relay + struct.pack("<H", tcp_port), state["peers"][callee])
        elif code == 134:
            seq, _ip, _udp_port = struct.unpack_from("<I4sH", data, 5)
            callee, at = read_pid(data, 15)
            caller, _ = read_pid(data, at)
            if known(callee):
                relay = head(135) + struct.pack("<I", seq) + socket.inet_aton(addr[0])
                relay += struct.pack("<H", addr[1]) + pid(caller)
                send(relay, state["peers"][callee])

    def control(text):
        words = text.split()
        if not words:
            return "error empty"
        verb = words[0]
        if verb in ("mute", "unmute"):
            code = int(words[1])
            (state["muted"].add if verb == "mute" else state["muted"].discard)(code)
        elif verb == "version":
            state["version"] = int(words[1])
        elif verb == "unknown":
            state["unknown"].add(words[1].encode())
        elif verb == "ports":
            state["ports"][words[1].encode()] = tuple(int(w) for w in words[2:5])
        elif verb == "logout":
            peer = words[1].encode()
            if peer not in state["peers"]:
                return "error unknown peer"
            send(head(11) + pid(peer), state["peers"][peer])
        elif verb == "send":
            ipaddress.ip_address(words[1])
            send(bytes.fromhex(words[3]), (words[1], int(words[2])))
        elif verb == "forget":
            state["peers"].clear()
        else:
            return "error unknown verb"
        return "ok"

    print("ready %d %d" % (sn_port, ctl.getsockname()[1]), flush=True)
    while True:
        ready, _, _ = select.select([sn, ctl], [], [])
        for s in ready:
            data, addr = s.recvfrom(65536)
            if s is ctl:
                try:
                    answer = control(data.decode())
                except (ValueError, IndexError, KeyError) as e:
                    answer = "error " + str(e)
                ctl.sendto(answer.encode(), addr)
                continue
            write_log("recv", data, addr)
            try:
                handle(data, addr)
            except (ValueError, struct.error):
                pass


if __name__ == "__main__":
    sys.exit(main())
