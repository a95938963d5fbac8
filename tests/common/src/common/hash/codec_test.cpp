/*
 * Checks the CRC-16 and the Base64, Base32 and Base16 codecs against known texts, including the
 * places where the decoders depart from the RFC. Many cases are tables run through one loop;
 * Base64 decoding mostly goes through decode64, which also watches for writes past the given room.
 * The small-buffer cases rest on one rule: a decoder that lacks room answers -1, and where the
 * buffer is inspected it must be untouched.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/base_codec.h"
#include "common/crc16.h"
#include "nb_hex.h"

namespace {

using nbtest::to_hex;
using nbtest::bytes_of;

TEST(Crc16, X25CheckValueAndRunningForm) {
  const std::string check = "123456789";
  EXPECT_EQ(0x906E, ob_get_crc16(bytes_of(check), 9));
  EXPECT_EQ(0x0000, ob_get_crc16(bytes_of(check), 0));
  // The running form starts at 0xFFFF and takes the data in pieces, here 4 and 5 bytes;
  // ob_inv_crc16 then gives the final value. With no data, the inverted start value is the 0x0000
  // expected above.
  u16 running = ob_add_crc16(0xFFFF, bytes_of(check), 4);
  running = ob_add_crc16(running, bytes_of(check) + 4, 5);
  EXPECT_EQ(0x906E, ob_inv_crc16(running));
}

// RFC 4648 section 10.
const std::pair<std::string, std::string> kBase64Vectors[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

// Decodes into a buffer one byte longer than the room it reports, so the 0xEE at the end reveals
// an overrun. Answers an empty string on failure, so callers must look at ret to tell that from
// empty text.
std::string decode64(const std::string& text, s32* ret, u32 room = 64, u32* count = nullptr) {
  std::vector<u8> out(room + 1, 0xEE);
  u32 n = 0;
  *ret = ob_base64_decode(text.c_str(), out.data(), room, &n);
  if (count != nullptr) *count = n;
  EXPECT_EQ(0xEE, out[room]) << "wrote past the room it was given";
  // The count the decoder reports is one more than the bytes decoded: "Zm9v" gives 4 for "foo",
  // and empty text gives 1. Hence n - 1, which needs a count of at least 1 on success.
  return *ret == 0 ? std::string(out.begin(), out.begin() + (n - 1)) : std::string();
}

TEST(Base64, Rfc4648EncodeAndDecode) {
  for (const auto& [plain, text] : kBase64Vectors) {
    char encoded[32];
    ASSERT_EQ(0, ob_base64_encode(bytes_of(plain), static_cast<u32>(plain.size()), encoded));
    EXPECT_EQ(text, encoded);
    // The encoded size includes the terminating zero: "Zm8=" needs 5.
    EXPECT_EQ(text.size() + 1, ob_base64_encoded_size(static_cast<u32>(plain.size())));
    // Decoding matches the RFC except after "==" (below).
    if (text.size() >= 2 && text.substr(text.size() - 2) == "==") continue;
    s32 ret = -2;
    u32 count = 0;
    EXPECT_EQ(plain, decode64(text, &ret, 64, &count)) << text;
    EXPECT_EQ(0, ret);
    EXPECT_EQ(plain.size() + 1, count);
  }
  EXPECT_EQ(-1, ob_base64_encode(nullptr, 0, nullptr));
}

TEST(Base64, DeparturesFromTheRfcAreKept) {
  s32 ret = -2;
  // A group ending in "==" gives its data byte and the zero left from the padding bits.
  EXPECT_EQ(std::string("f\0", 2), decode64("Zg==", &ret));
  EXPECT_EQ(0, ret);
  EXPECT_EQ(std::string("foob\0", 5), decode64("Zm9vYg==", &ret));
  // A trailing '/' is dropped.
  EXPECT_EQ("foobar", decode64("Zm9vYmFy/", &ret));
  EXPECT_EQ(0, ret);
  // Missing padding is supplied.
  EXPECT_EQ("fo", decode64("Zm8", &ret));
  EXPECT_EQ(0, ret);
  u32 count = 7;
  EXPECT_EQ("", decode64("", &ret, 64, &count));
  EXPECT_EQ(1u, count);
  // The out count is optional.
  u8 out[8];
  EXPECT_EQ(0, ob_base64_decode("Zm9v", out, sizeof(out), nullptr));
}

TEST(Base64, BadTextAndSmallRoomAreRefusedBeforeWriting) {
  s32 ret = 0;
  // Characters outside the alphabet, including a space and a newline, and padding that is
  // misplaced, too long or followed by more text.
  for (const char* bad : {"Zm9*", "Zm 9v", "Zm9v\n", "Z===", "Zm=v", "Zg==Zm9v", "Zm9vY==="}) {
    decode64(bad, &ret);
    EXPECT_EQ(-1, ret) << bad;
  }
  decode64("Zm9vYmFy", &ret, 5);  // six bytes into five
  EXPECT_EQ(-1, ret);
  decode64("Zm9vYmFy", &ret, 6);
  EXPECT_EQ(0, ret);
  decode64("Zm9vYg==", &ret, 4);  // "foob" plus the padding zero is five
  EXPECT_EQ(-1, ret);

  std::string longest(OB_BASE64_MAX_TEXT, 'A');
  longest.back() = '/';  // 1,023 characters, the last dropped: 1,022 -> 1,024 with padding
  // A text of 1,024 characters is 256 groups of at most 3 bytes, 768 in all, so only the text
  // limit can make these calls fail, not the room.
  u8 big[1024];
  EXPECT_EQ(0, ob_base64_decode(longest.c_str(), big, sizeof(big), nullptr));
  std::string too_long(OB_BASE64_MAX_TEXT + 1, 'A');
  EXPECT_EQ(-1, ob_base64_decode(too_long.c_str(), big, sizeof(big), nullptr));
  EXPECT_EQ(-1, ob_base64_decode(nullptr, big, sizeof(big), nullptr));
}

struct Base32Case {
  const char* text;
  std::string bytes;  // empty with ok false: the call fails
  bool ok;
};

TEST(Base32, Rfc4648TextsWithoutPadding) {
  const Base32Case cases[] = {
      {"MY", "f", true},           {"MZXQ", "fo", true},          {"MZXW6", "foo", true},
      {"MZXW6YQ", "foob", true},   {"MZXW6YTB", "fooba", true},   {"MZXW6YTBOI", "foobar", true},
      {"mzxw6ytboi", "foobar", true},  // either case
      {"", "", true},
      {"MZXW6YQ=", "", false},  // no '=' padding
      {"MZXW1", "", false},     {"MZXW8", "", false},  {"MZ W6", "", false},
      // Lengths that no whole number of bytes gives: 1, 3 or 6 after the groups of 8.
      {"M", "", false},         {"MZX", "", false},    {"MZXW6Y", "", false},
      {"MZXW6YTBM", "", false}, {"MZXW6YTBMZX", "", false},
  };
  for (const Base32Case& c : cases) {
    u8 out[16];
    std::memset(out, 0, sizeof(out));
    u32 length = static_cast<u32>(std::strlen(c.text));
    s32 ret = ob_decode_base32(c.text, length, out, sizeof(out));
    EXPECT_EQ(c.ok ? 0 : -1, ret) << c.text;
    if (c.ok) {
      // Five bits per character, rounded down to whole bytes: "MZXW6" has 25 bits and gives 3
      // bytes.
      EXPECT_EQ(c.bytes, std::string(reinterpret_cast<char*>(out), length * 5 / 8)) << c.text;
    }
  }
}

TEST(Base32, SmallBufferFailsBeforeWriting) {
  u8 out[5];
  std::memset(out, 0xEE, sizeof(out));
  EXPECT_EQ(-1, ob_decode_base32("MZXW6YTB", 8, out, 4));
  for (u8 b : out) EXPECT_EQ(0xEE, b);
  EXPECT_EQ(0, ob_decode_base32("MZXW6YTB", 8, out, 5));
  EXPECT_EQ("fooba", std::string(reinterpret_cast<char*>(out), 5));
  // 32 characters fill a 20-byte field, 34 do not fit it.
  u8 field[20];
  // 32 characters carry 160 bits, exactly 20 bytes; 34 carry 170, which makes 21.
  EXPECT_EQ(0, ob_decode_base32(std::string(32, 'A').c_str(), 32, field, sizeof(field)));
  EXPECT_EQ(-1, ob_decode_base32(std::string(34, 'A').c_str(), 34, field, sizeof(field)));
}

TEST(Base16, HexTextIncludingTheDepartures) {
  struct Case {
    const char* text;
    std::string hex;  // expected bytes as hex; "-" for failure
  };
  const Case cases[] = {
      {"666F6F626172", "666f6f626172"},  // RFC 4648 "foobar"
      {"666f6f626172", "666f6f626172"},  // lower case
      {"ABC", "abc0"},                   // odd length: the last digit is a high nibble
      {"3:", "39"},                      // ':' to '@' count as 9
      {"@;", "99"},
      {"0G", "-"},
      {"/0", "-"},
      {"0 ", "-"},
  };
  for (const Case& c : cases) {
    u8 out[8] = {};
    u32 length = static_cast<u32>(std::strlen(c.text));
    s32 ret = ob_decode_base16(c.text, length, out, sizeof(out));
    if (std::string(c.hex) == "-") {
      EXPECT_EQ(-1, ret) << c.text;
    } else {
      EXPECT_EQ(0, ret) << c.text;
      // An odd length rounds up, so "ABC" is compared as two bytes, ab and c0.
      EXPECT_EQ(c.hex, to_hex(out, (length + 1) / 2)) << c.text;
    }
  }
}

TEST(Base16, OddLengthNeedsRoomForItsLastNibble) {
  u8 out[2] = {0xEE, 0xEE};
  // Three digits need two bytes, so a room of one is refused before even the first full byte is
  // written.
  EXPECT_EQ(-1, ob_decode_base16("ABC", 3, out, 1));
  EXPECT_EQ(0xEE, out[0]);
  EXPECT_EQ(0, ob_decode_base16("ABC", 3, out, 2));
  EXPECT_EQ(-1, ob_decode_base16("ABCD", 4, out, 1));
}

}  // namespace
