#!/usr/bin/env python3
"""The server side of the eD2k server obfuscation, written from the protocol on its own (pow()
for the key agreement, its own RC4, hashlib's MD5), for checking the client's encryptor.

  obfuscation_peer.py answer HANDSHAKE_HEX [--wrong-key] [--padding N]
      prints the server's answer (hex): its 96-byte value, then, encrypted, the sync value,
      methods, padding length and the padding
  obfuscation_peer.py finish HANDSHAKE_HEX ANSWER_PADDING REPLY_HEX DATA_HEX [--wrong-key]
      replays the agreement from the same server secret, decrypts the client's reply and data,
      prints "sync METHOD D DATA_HEX" and, on a second line, b"from the server" encrypted

The server's secret is fixed (a test tool), so both runs agree on the keys.
"""
import hashlib
import sys

P = int('F2BF52C55F587ADD5371A936E886EB3C6217A33EC34CB40DC73A41A643AFFCE721FC286366535BDBCE259F2286DA4A91'
        'B207CBAA5255D4F61CCEAED45AD5E0747DF7781828105F340F762387F88B289142FB42688F05150F548B5F436AF70DF3', 16)
SERVER_SECRET = 0x1F2E3D4C5B6A79880123456789ABCDEF
SYNC = 0x835E6FC4


class RC4:
    def __init__(self, key):
        s = list(range(256))
        j = 0
        for i in range(256):
            j = (j + s[i] + key[i % len(key)]) & 0xFF
            s[i], s[j] = s[j], s[i]
        self.s, self.i, self.j = s, 0, 0
        self.crypt(bytes(1024))  # the first 1,024 bytes of key stream are dropped

    def crypt(self, data):
        out = bytearray()
        s = self.s
        for b in data:
            self.i = (self.i + 1) & 0xFF
            self.j = (self.j + s[self.i]) & 0xFF
            s[self.i], s[self.j] = s[self.j], s[self.i]
            out.append(b ^ s[(s[self.i] + s[self.j]) & 0xFF])
        return bytes(out)


def agree(handshake, wrong_key):
    a_value = int.from_bytes(handshake[1:97], 'big')
    b = SERVER_SECRET + (1 if wrong_key else 0)
    k = pow(a_value, b, P).to_bytes(96, 'big')
    # The client sends with MD5(K | 0x22) and receives with MD5(K | 0xCB).
    from_client = RC4(hashlib.md5(k + b'\x22').digest())
    to_client = RC4(hashlib.md5(k + b'\xcb').digest())
    return pow(2, SERVER_SECRET, P).to_bytes(96, 'big'), from_client, to_client


def main():
    mode, handshake = sys.argv[1], bytes.fromhex(sys.argv[2])
    wrong = '--wrong-key' in sys.argv
    padding = 5
    if '--padding' in sys.argv:
        padding = int(sys.argv[sys.argv.index('--padding') + 1])
    mine, from_client, to_client = agree(handshake, wrong)
    answer = mine + to_client.crypt(SYNC.to_bytes(4, 'little') + bytes([0, 0, padding]) + bytes(range(padding)))
    if mode == 'answer':
        print(answer.hex())
        return
    reply = from_client.crypt(bytes.fromhex(sys.argv[4]))
    sync, method, d = int.from_bytes(reply[:4], 'little'), reply[4], reply[5]
    data = from_client.crypt(bytes.fromhex(sys.argv[5]))
    print('%08x %d %d %s %d' % (sync, method, d, data.hex(), len(reply)))
    print(to_client.crypt(b'from the server').hex())


if __name__ == '__main__':
    main()
