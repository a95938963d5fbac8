// The hub packet: the per-packet key, the enciphered sizes and padding, the deciphering rules
// for a received packet and the POST header.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/aes.h"
#include "common/ob_settings.h"
#include "res_query/res_query_interface.h"
#include "res_query/res_query_packet.h"
#include "res_query/res_query_setting.h"
#include "nb_hex.h"

namespace {

using nbtest::from_hex;

// Builds small hub packets by hand, passes them through the engine's in-place ciphering and checks
// the result with a separate AES pass under digests written out as constants. A packet is a
// 12-byte little-endian header of version, sequence and body length, then the body; the 16 spare
// bytes leave room for the longest padding. The body pattern changes from byte to byte, so a
// shifted or swapped block shows. The header tests need the settings stored before the query
// settings are initialised from them.
std::vector<char> plain_packet(u32 version, u32 seq, u32 body_len) {
  std::vector<char> p(12 + body_len + 16, 0);
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<char>(version >> (8 * i));
    p[4 + i] = static_cast<char>(seq >> (8 * i));
    p[8 + i] = static_cast<char>(body_len >> (8 * i));
  }
  for (u32 i = 0; i < body_len; ++i) p[12 + i] = static_cast<char>(i * 7 + 1);
  return p;
}

u32 u32_at(const char* p) {
  // Copies because the field may be unaligned for a u32. The bytes are taken in host order, which
  // gives the header's value on a little-endian machine.
  u32 v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

// Each block of the body deciphered under the given key.
std::vector<u8> decipher(const char* body, u32 len, const std::vector<u8>& key) {
  aes_context ctx;
  EXPECT_EQ(aes_init(&ctx, 16, key.data()), 0);
  std::vector<u8> out(len);
  // len has to be a multiple of 16, since each pass handles a whole block. The blocks are
  // independent of one another, with no chaining.
  for (u32 at = 0; at < len; at += 16) {
    aes_invcipher(&ctx, reinterpret_cast<const u8*>(body) + at, out.data() + at);
  }
  return out;
}

TEST(HubPacket, EnciphersUnderTheKeyOfItsFirstEightBytesWithWholePadding) {
  // Padding fills up to the next multiple of 16 and is at least one byte: 61 becomes 64, while 64
  // becomes 80 and 0 becomes 16. The content length adds the 12 header bytes, so 64 gives 76.
  struct Case {
    u32 version, body;
    const char* key;  // the digest of version and sequence 0
    u32 encrypted, content_length;
  } const cases[] = {
      {54, 61, "eb2881f1d419102085991c54baaf5479", 64, 76},
      {65, 64, "28c2b5a762bada66a4657fd30272e81e", 80, 92},
      {54, 0, "eb2881f1d419102085991c54baaf5479", 16, 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<char> p = plain_packet(c.version, 0, c.body);
    const std::vector<char> before = p;
    u32 len = 12 + c.body;
    // len goes in as header plus plain body and comes back as the length to send.
    ASSERT_EQ(aes_encrypt(p.data(), &len), 0);
    EXPECT_EQ(len, c.content_length);
    EXPECT_EQ(hub_encrypted_packet_len(c.body), c.content_length);
    EXPECT_EQ(u32_at(p.data() + 8), c.encrypted);
    // The receiver derives the key from these eight bytes, so they have to stay readable.
    EXPECT_EQ(std::memcmp(p.data(), before.data(), 8), 0);  // version and sequence as sent
    // Uses the constant key and not aes_decrypt, because a mistake made alike in both directions
    // would cancel out in a round trip.
    const std::vector<u8> plain = decipher(p.data() + 12, c.encrypted, from_hex(c.key));
    EXPECT_EQ(std::memcmp(plain.data(), before.data() + 12, c.body), 0);
    const u8 pad = static_cast<u8>(c.encrypted - c.body);
    for (u32 i = c.body; i < c.encrypted; ++i) EXPECT_EQ(plain[i], pad) << i;
    // and back
    ASSERT_EQ(aes_decrypt(p.data(), &len), 0);
    EXPECT_EQ(len, 12 + c.body);
    EXPECT_EQ(std::memcmp(p.data() + 12, before.data() + 12, c.body), 0);
  }
}

TEST(HubPacket, DecipheringChecksThePaddingByteAndTakesOddLengthsAsPlain) {
  // 44 bytes are the header and two blocks: padding 4 leaves 40 and padding 16 leaves 28. 0 and 17
  // lie outside 1 to 16 and are refused with the length unchanged.
  struct Case {
    const char* name;
    u32 length;
    u8 last;  // the last plaintext byte (enciphered cases)
    int want;
    u32 want_length;
  } const cases[] = {
      {"padding 4", 44, 4, 0, 40},
      {"padding 16", 44, 16, 0, 28},
      {"padding 0", 44, 0, -1, 44},
      {"padding 17", 44, 17, -1, 44},
      {"45 bytes are plain", 45, 0, 0, 45},
      {"only the header", 12, 0, -1, 12},
  };
  const std::vector<u8> key = from_hex("eb2881f1d419102085991c54baaf5479");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> p = plain_packet(54, 0, c.length - 12);
    // Enciphers just the cases whose body is a whole, non-zero number of blocks.
    if (c.length % 16 == 12 && c.length > 12) {
      // Sets the last byte alone. The padding bytes before it keep the body pattern, so the
      // accepted cases show that only the last one is checked.
      p[c.length - 1] = static_cast<char>(c.last);
      aes_context ctx;
      ASSERT_EQ(aes_init(&ctx, 16, key.data()), 0);
      for (u32 at = 12; at < c.length; at += 16) {
        u8 out[16];
        aes_cipher(&ctx, reinterpret_cast<u8*>(p.data()) + at, out);
        std::memcpy(p.data() + at, out, 16);
      }
    }
    const std::vector<char> sent = p;
    u32 len = c.length;
    EXPECT_EQ(aes_decrypt(p.data(), &len), c.want);
    EXPECT_EQ(len, c.want_length);
    // Unlike enciphering, deciphering reports the new length through len alone and does not
    // rewrite the header.
    EXPECT_EQ(u32_at(p.data() + 8), u32_at(sent.data() + 8));  // the length field as received
    if (c.length == 45) {
      EXPECT_EQ(p, sent);
    }
  }
}

class HubHeader : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(settings_initialize(), 0);
    ASSERT_EQ(settings_set_str_item("res_query_setting.shub_addr", "hub.test"), 0);
    ASSERT_EQ(settings_set_int_item("res_query_setting.shub_port", 8000), 0);
    // Has to come after the items are stored. Only the shub address and port are set, so the other
    // hubs show their defaults.
    ASSERT_EQ(init_res_query_setting(), 0);
  }
  void TearDown() override { settings_uninitialize(); }
};

TEST_F(HubHeader, PostsToTheHubInAbsoluteForm) {
  char buffer[512];
  // size is the capacity going in and the header's length coming out, so it is set again before
  // each call.
  u32 size = sizeof buffer;
  ASSERT_EQ(build_http_header(buffer, &size, 76, RQ_KIND_SHUB), 0);
  EXPECT_EQ(std::string(buffer, size),
            "POST http://hub.test:8000/ HTTP/1.1\r\nHost: hub.test:8000\r\nContent-Length: 76\r\n"
            "Content-Type: application/octet-stream\r\nConnection: Close\r\n"
            "User-Agent: Mozilla/4.0\r\nAccept: */*\r\n\r\n");
  // The defaults: the service's host, and port 80 for the CDN manager.
  size = sizeof buffer;
  ASSERT_EQ(build_http_header(buffer, &size, 92, RQ_KIND_CDN_MANAGER), 0);
  EXPECT_EQ(std::string(buffer, 36), "POST http://localhost:80/ HTTP/1.1\r\n");

  // These kinds have no hub to post to and are refused with -1, whereas a known kind with too
  // small a buffer gets a code of its own.
  for (u32 kind : {6u, 7u, 8u, 10u}) {
    size = sizeof buffer;
    EXPECT_EQ(build_http_header(buffer, &size, 76, kind), -1) << kind;
  }
  size = 40;
  EXPECT_EQ(build_http_header(buffer, &size, 76, RQ_KIND_SHUB), OB_ERR_BUFFER_SHORT);
}

}  // namespace
