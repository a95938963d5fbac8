/*
 * Turns a plain hub packet into its enciphered form and back inside the caller's buffer, and
 * writes the HTTP header it is sent under. Both directions derive the key afresh from the first 8
 * bytes, which stay readable, so no key is passed along or stored. The 12-byte header is never
 * enciphered, so a body of whole 16-byte blocks gives a total length of 12 modulo 16, and
 * decryption recognises enciphered packets by that remainder.
 */
#include "res_query/res_query_packet.h"

#include <cstring>

#include "common/aes.h"
#include "common/md5.h"
#include "common/ob_string.h"
#include "res_query/res_query_setting.h"

namespace {

// The per-packet key: the MD5 digest of the version and sequence fields as sent.
void packet_key(const char* packet, aes_context* ctx) {
  md5_context md5;
  md5_initialize(&md5);
  md5_update(&md5, reinterpret_cast<const u8*>(packet), 8);
  u8 key[MD5_DIGEST_SIZE];
  md5_finish(&md5, key);
  aes_init(ctx, 16, key);
}

// Every 16-byte block of the body through the cipher's one direction, in place.
template <typename Block>
void each_block(u8* body, u32 len, Block block) {
  // len must be a multiple of 16, or the last block would run past the body; encryption rounds up
  // to one and decryption tests the length first.
  for (u32 at = 0; at < len; at += AES_BLOCK_SIZE) {
    u8 out[AES_BLOCK_SIZE];
    block(body + at, out);
    std::memcpy(body + at, out, AES_BLOCK_SIZE);
  }
}

void set_u32_lt(char* at, u32 v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

int aes_encrypt(char* packet, u32* length) {
  if (packet == nullptr || length == nullptr || *length < HUB_PACKET_HEADER_LEN) {
    return OB_ERR_INVALID_ARGUMENT;
  }
  const u32 plain = *length - HUB_PACKET_HEADER_LEN;
  const u32 body = hub_encrypted_body_len(plain);
  u8* p = reinterpret_cast<u8*>(packet) + HUB_PACKET_HEADER_LEN;
  // The padding is 1 to 16 bytes: a plain body of 20 grows to 32 with twelve bytes of value 12,
  // and one of 32 grows to 48 with a full block of 16s.
  const u8 pad = static_cast<u8>(body - plain);
  std::memset(p + plain, pad, pad);
  aes_context ctx;
  packet_key(packet, &ctx);
  each_block(p, body, [&](const u8* in, u8* out) { aes_cipher(&ctx, in, out); });
  // Offset 8 lies outside the 8 bytes hashed for the key, so this rewrite does not change the key
  // the receiver derives.
  set_u32_lt(packet + 8, body);
  *length = HUB_PACKET_HEADER_LEN + body;
  return SUCCESS;
}

int res_query_aes_encrypt(char* packet, u32* length) { return aes_encrypt(packet, length); }

int aes_decrypt(char* packet, u32* length) {
  if (packet == nullptr || length == nullptr) return OB_ERR_INVALID_ARGUMENT;
  const u32 n = *length;
  if (n % AES_BLOCK_SIZE != HUB_PACKET_HEADER_LEN) return SUCCESS;  // sent plain
  if (n == HUB_PACKET_HEADER_LEN) return -1;
  u8* p = reinterpret_cast<u8*>(packet) + HUB_PACKET_HEADER_LEN;
  const u32 body = n - HUB_PACKET_HEADER_LEN;
  aes_context ctx;
  packet_key(packet, &ctx);
  each_block(p, body, [&](const u8* in, u8* out) { aes_invcipher(&ctx, in, out); });
  const u8 pad = p[body - 1];
  if (pad < 1 || pad > 16) return -1;
  *length = n - pad;
  return SUCCESS;
}

int build_http_header(char* buffer, u32* size, u32 content_length, u32 hub_kind) {
  if (buffer == nullptr || size == nullptr) return OB_ERR_INVALID_ARGUMENT;
  const res_query_host* h = res_query_setting_host(hub_kind);
  if (h == nullptr) return -1;
  char text[512];
  const int n = ob_snprintf(text, sizeof text,
                            "POST http://%s:%u/ HTTP/1.1\r\n"
                            "Host: %s:%u\r\n"
                            "Content-Length: %u\r\n"
                            "Content-Type: application/octet-stream\r\n"
                            "Connection: Close\r\n"
                            "User-Agent: Mozilla/4.0\r\n"
                            "Accept: */*\r\n\r\n",
                            h->host, h->port, h->host, h->port, content_length);
  if (n < 0 || static_cast<u32>(n) > *size) return OB_ERR_BUFFER_SHORT;
  // No terminating zero is copied: the header may fill the buffer exactly, and *size alone marks
  // its end.
  std::memcpy(buffer, text, static_cast<u32>(n));
  *size = static_cast<u32>(n);
  return SUCCESS;
}
