// The obfuscation of the eD2k server connection. See emule_server_encryptor.h.
#include "emule/emule_transfer_layer/emule_server_encryptor.h"

#include <cstring>
#include <random>

#include "common/md5.h"
#include "interface/ob_nn.h"
#include "interface/ob_random.h"

// Carries out the client's half of the key agreement with an eD2k server and then ciphers the
// stream in place. Each call leaves in the encryptor what the next one needs: the handshake its
// secret exponent, the answer the two RC4 states, which the reply and all later data then advance.
// The functions record their step in _state but do not test it, so the caller keeps the order:
// init, handshake, answer, reply, data. Each byte must pass its RC4 state once and in stream
// order, since a skipped or repeated one garbles what follows.
const u8 dh768_p[EMULE_DH_BYTES] = {
    0xF2, 0xBF, 0x52, 0xC5, 0x5F, 0x58, 0x7A, 0xDD, 0x53, 0x71, 0xA9, 0x36, 0xE8, 0x86, 0xEB, 0x3C,
    0x62, 0x17, 0xA3, 0x3E, 0xC3, 0x4C, 0xB4, 0x0D, 0xC7, 0x3A, 0x41, 0xA6, 0x43, 0xAF, 0xFC, 0xE7,
    0x21, 0xFC, 0x28, 0x63, 0x66, 0x53, 0x5B, 0xDB, 0xCE, 0x25, 0x9F, 0x22, 0x86, 0xDA, 0x4A, 0x91,
    0xB2, 0x07, 0xCB, 0xAA, 0x52, 0x55, 0xD4, 0xF6, 0x1C, 0xCE, 0xAE, 0xD4, 0x5A, 0xD5, 0xE0, 0x74,
    0x7D, 0xF7, 0x78, 0x18, 0x28, 0x10, 0x5F, 0x34, 0x0F, 0x76, 0x23, 0x87, 0xF8, 0x8B, 0x28, 0x91,
    0x42, 0xFB, 0x42, 0x68, 0x8F, 0x05, 0x15, 0x0F, 0x54, 0x8B, 0x5F, 0x43, 0x6A, 0xF7, 0x0D, 0xF3};

namespace {

constexpr u32 kDigits = EMULE_DH_BYTES / 4;
constexpr u32 kSecretDigits = EMULE_DH_SECRET_BYTES / 4;
// Bounds the redraws in marker(), so a test's draw that keeps giving a protocol byte cannot hang
// it.
constexpr u32 kMarkerDraws = 128;
constexpr u8 kSendKeyByte = 0x22;
constexpr u8 kRecvKeyByte = 0xCB;

// Each member is tested by itself, so a test may replace one source and keep the other real.
emule_encryptor_random g_seam{};

u32 draw() {
  if (g_seam.draw != nullptr) return g_seam.draw();
  // Seeded once from the system's generator; its own state, so no other generator moves.
  static std::minstd_rand markers(ob_random_u32() | 1u);
  // The values run from 1 to 2^31 - 2, so the top bit is never set; callers take only the low byte
  // or the low four bits.
  return static_cast<u32>(markers());
}

bool is_protocol_byte(u8 b) { return b == 0x00 || b == 0xC5 || b == 0xD4 || b == 0xE3; }

u8 marker() {
  u8 b = 0x01;
  for (u32 i = 0; i < kMarkerDraws; ++i) {
    b = static_cast<u8>(draw());
    if (!is_protocol_byte(b)) return b;
  }
  return 0x01;
}

int secret(u8 out[EMULE_DH_SECRET_BYTES]) {
  if (g_seam.secret != nullptr) {
    g_seam.secret(out);
    return SUCCESS;
  }
  R_RANDOM_STRUCT random;
  R_RandomCreate(&random);
  const int ret = R_GenerateBytes(out, EMULE_DH_SECRET_BYTES, &random);
  // Runs after a failed generation too; ret keeps the error for the caller.
  R_RandomFinal(&random);
  return ret;
}

// base^secret mod p, as 96 big-endian bytes.
void power(const u8 base[EMULE_DH_BYTES], const u8 exponent[EMULE_DH_SECRET_BYTES], u8 out[EMULE_DH_BYTES]) {
  // At four bytes a digit, the base, modulus and result take 24 digits and the exponent 4.
  NN_DIGIT b[kDigits], e[kSecretDigits], m[kDigits], r[kDigits];
  NN_Decode(b, kDigits, base, EMULE_DH_BYTES);
  NN_Decode(e, kSecretDigits, exponent, EMULE_DH_SECRET_BYTES);
  NN_Decode(m, kDigits, dh768_p, EMULE_DH_BYTES);
  NN_ModExp(r, b, e, kSecretDigits, m, kDigits);
  // All 96 bytes count, leading zeros included: key_state hashes K at its full width, and a
  // shortened K would give other keys than the server's.
  NN_Encode(out, EMULE_DH_BYTES, r, kDigits);
}

void key_state(rc4_state* state, const u8 k[EMULE_DH_BYTES], u8 last) {
  u8 material[EMULE_DH_BYTES + 1];
  std::memcpy(material, k, EMULE_DH_BYTES);
  material[EMULE_DH_BYTES] = last;
  md5_context ctx;
  md5_initialize(&ctx);
  md5_update(&ctx, material, sizeof material);
  u8 key[MD5_DIGEST_SIZE];
  md5_finish(&ctx, key);
  rc4_init_key(state, key, sizeof key);
}

}  // namespace

void emule_encryptor_set_random(const emule_encryptor_random* random) { g_seam = random ? *random : emule_encryptor_random{}; }

void emule_server_encryptor_init(emule_server_encryptor* enc) { std::memset(enc, 0, sizeof *enc); }

int emule_server_encryptor_build_handshake(emule_server_encryptor* enc, u8* out, u32* length) {
  if (enc == nullptr || out == nullptr || length == nullptr) return OB_ERR_INVALID_ARGUMENT;
  const int ret = secret(enc->_secret);
  if (ret != SUCCESS) return ret;
  u8 two[EMULE_DH_BYTES] = {};
  // The generator as a big-endian number: 95 zero bytes, then 2.
  two[EMULE_DH_BYTES - 1] = 2;
  u32 at = 0;
  out[at++] = marker();
  power(two, enc->_secret, out + at);
  at += EMULE_DH_BYTES;
  // A marker of 0x2A gives 10 bytes of padding and a handshake of 1 + 96 + 1 + 10 = 108 bytes; 15
  // gives the maximum, 113.
  const u8 padding = marker() & 0x0F;
  out[at++] = padding;
  for (u8 i = 0; i < padding; ++i) out[at++] = marker();
  *length = at;
  enc->_state = EMULE_ENC_HANDSHAKE_SENT;
  return SUCCESS;
}

int emule_server_encryptor_recv_key(emule_server_encryptor* enc, const u8* data, u32 length, u32* padding) {
  if (enc == nullptr || data == nullptr || padding == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // Bytes beyond the 103 are not looked at.
  if (length < EMULE_HANDSHAKE_ANSWER) return OB_ERR_BUFFER_SHORT;
  u8 k[EMULE_DH_BYTES];
  power(data, enc->_secret, k);
  key_state(&enc->_send, k, kSendKeyByte);
  key_state(&enc->_recv, k, kRecvKeyByte);
  u8 tail[EMULE_HANDSHAKE_ANSWER - EMULE_DH_BYTES];
  // Moves the receive stream on by 7 bytes, to where the padding starts.
  rc4_crypt(data + EMULE_DH_BYTES, tail, sizeof tail, &enc->_recv);
  const u32 sync = static_cast<u32>(tail[0]) | static_cast<u32>(tail[1]) << 8 | static_cast<u32>(tail[2]) << 16 |
                   static_cast<u32>(tail[3]) << 24;
  // tail[4] and tail[5]: the methods the server supports and prefers; only obfuscation exists.
  if (sync != EMULE_SYNC_VALUE) return EMULE_ERR_HANDSHAKE;
  *padding = tail[6];
  enc->_padding_left = tail[6];
  enc->_state = EMULE_ENC_KEY_AGREED;
  return SUCCESS;
}

int emule_server_encryptor_build_handshake_resp(emule_server_encryptor* enc, const u8* padding, u32 padding_length,
                                                u8* out, u32* length) {
  if (enc == nullptr || out == nullptr || length == nullptr || (padding == nullptr && padding_length != 0))
    return OB_ERR_INVALID_ARGUMENT;
  // Only the stream's position matters, so the padding is run through without output. With 5 bytes
  // of it the receive stream stands at 7 + 5 = 12, where the server's data begins.
  rc4_crypt(nullptr, nullptr, padding_length, &enc->_recv);
  (void)padding;
  u32 d = draw() & 0x0F;
  // At least one random byte follows, so the reply is 7 to 21 bytes long.
  if (d == 0) d = 1;
  u32 at = 0;
  // Lowest byte first: C4 6F 5E 83.
  for (int i = 0; i < 4; ++i) out[at++] = static_cast<u8>(EMULE_SYNC_VALUE >> (8 * i));
  out[at++] = 0;  // the method: obfuscation
  out[at++] = static_cast<u8>(d);
  for (u32 i = 0; i < d; ++i) out[at++] = static_cast<u8>(draw());
  // Starts the send stream; encode_data goes on from where this leaves it, so the reply must reach
  // the server ahead of any data.
  rc4_crypt(out, out, at, &enc->_send);
  *length = at;
  enc->_padding_left = 0;
  enc->_state = EMULE_ENC_ESTABLISHED;
  return SUCCESS;
}

void emule_server_encryptor_encode_data(emule_server_encryptor* enc, u8* data, u32 length) {
  rc4_crypt(data, data, length, &enc->_send);
}

void emule_server_encryptor_decode_data(emule_server_encryptor* enc, u8* data, u32 length) {
  rc4_crypt(data, data, length, &enc->_recv);
}
