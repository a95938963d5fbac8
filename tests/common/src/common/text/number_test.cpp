// Number conversions, hex and ids, addresses and file types.
#include <gtest/gtest.h>

#include <string>

#include "common/ob_utility.h"

namespace {

// Checks number, address, hex, id, hash and file type helpers against exact results. The two text
// helpers fill a buffer with '#' before the call, so a test can tell bytes that were written from
// bytes left alone. Tables pair an input with its return code and value, and outputs are preset to
// a marker such as 99 or 7 to show that a refused input leaves them untouched.
std::string u64a(u64 value, u32 size, u32 radix = 10, int expected_ret = 0) {
  char buffer[80];
  memset(buffer, '#', sizeof buffer);
  // Ends the string even when the call is refused and writes nothing, so building the result stops
  // inside the array.
  buffer[79] = '\0';
  EXPECT_EQ(ob_u64toa(value, buffer, size, radix), expected_ret);
  return buffer;
}

// Returns exactly size bytes, terminators included, so a test can see a zeroed buffer and not just
// an empty string. The size is capped at the 80 bytes of the buffer.
std::string i64a(s64 value, u32 size) {
  char buffer[80];
  memset(buffer, '#', sizeof buffer);
  buffer[79] = '\0';
  EXPECT_EQ(ob_i64toa(value, buffer, size, 10), 0);
  return std::string(buffer, size < 80 ? size : 80);
}

TEST(Number, ToText) {
  // Four bytes hold three digits and the terminator, and the lowest digits are the ones kept:
  // 123456 gives 456.
  EXPECT_EQ(u64a(123456, 4), "456");
  EXPECT_EQ(u64a(123456, 7), "123456");
  EXPECT_EQ(u64a(0, 5), "0");
  EXPECT_EQ(u64a(255, 10, 16), "FF");
  EXPECT_EQ(u64a(5, 10, 2), "101");
  EXPECT_EQ(u64a(~0ULL, 30, 16), "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(u64a(77, 1), "");
  EXPECT_EQ(u64a(77, 10, 17, OB_ERR_INVALID_ARGUMENT).substr(0, 3), "###");
  EXPECT_EQ(u64a(77, 10, 1, OB_ERR_INVALID_ARGUMENT).substr(0, 3), "###");  // no unary radix
  EXPECT_EQ(u64a(77, 10, 0, OB_ERR_INVALID_ARGUMENT).substr(0, 3), "###");
  // Two bytes leave one character beside the terminator, too few for a sign and a digit, so both
  // bytes become zero.
  EXPECT_EQ(i64a(-42, 2), std::string(2, '\0'));
  EXPECT_EQ(i64a(-42, 4), std::string("-42\0", 4));
  // The sign keeps its place and the lowest digit fills the rest: -42 in three bytes reads -2.
  EXPECT_EQ(i64a(-42, 3), std::string("-2\0", 3));
  EXPECT_EQ(i64a(INT64_MIN, 21), std::string("-9223372036854775808\0", 21));
  char small[4];
  EXPECT_EQ(ob_i32toa(-7, small, sizeof small, 10), 0);
  EXPECT_STREQ(small, "-7");
  EXPECT_EQ(ob_u32_to_str(4000000000u, small, sizeof small), 0);
  EXPECT_STREQ(small, "000");
  char wide[24];
  EXPECT_EQ(ob_u64_to_str(12345678901234ULL, wide, sizeof wide), 0);
  EXPECT_STREQ(wide, "12345678901234");
}

TEST(Number, FromText) {
  struct Case {
    const char* text;
    u32 n;
    int ret;
    u64 value;
  } cases[] = {
      {"12345", 5, 0, 12345},
      {"12345", 3, 0, 123},
      {"12a45", 5, OB_ERR_INVALID_ARGUMENT, 0},
      {"12", 3, OB_ERR_INVALID_ARGUMENT, 0},  // the terminator is not a digit
      {"18446744073709551615", 20, 0, ~0ULL},
      {"18446744073709551616", 20, OB_ERR_INVALID_ARGUMENT, 0},    // 2^64 does not fit
      {"18446744073710768263", 20, OB_ERR_INVALID_ARGUMENT, 0},    // 2^64 and a little more
      {"99999999999999999999", 20, OB_ERR_INVALID_ARGUMENT, 0},
      {"000000000000000000000042", 24, 0, 42},  // leading zeros are not an overflow
  };
  for (const Case& c : cases) {
    u64 value = 99;
    // The count n decides how much is read, not the terminator: "12345" with n = 3 gives 123.
    EXPECT_EQ(ob_str_to_u64(c.text, c.n, &value), c.ret) << c.text;
    EXPECT_EQ(value, c.ret == 0 ? c.value : 99u) << c.text;  // a refused text writes nothing
  }
  // ob_atoi stops at the edges of its range instead of wrapping past them.
  EXPECT_EQ(ob_atoi("2147483647"), INT32_MAX);
  // This is 2^32 + 1, which would come out as 1 if it wrapped in 32 bits.
  EXPECT_EQ(ob_atoi("4294967297"), INT32_MAX);
  EXPECT_EQ(ob_atoi("-99999999999"), INT32_MIN);
  EXPECT_EQ(ob_atoi(" 42x"), 42);
  u64 value;
  EXPECT_EQ(ob_str_to_u64(nullptr, 1, &value), OB_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ob_digit_bit_count(0), 1u);
  EXPECT_EQ(ob_digit_bit_count(9), 1u);
  EXPECT_EQ(ob_digit_bit_count(10), 2u);
  EXPECT_EQ(ob_digit_bit_count(~0ULL), 20u);
}

TEST(Number, Addresses) {
  u32 address = 7;
  EXPECT_EQ(ob_inet_aton("192.168.1.20", &address), 0);
  // The result is in network order: the bytes in memory are C0 A8 01 14, that is 192, 168, 1, 20.
  EXPECT_EQ(address, ob_htonl(0xC0A80114));
  char text[16];
  EXPECT_EQ(ob_inet_ntoa(address, text, sizeof text), 0);
  EXPECT_STREQ(text, "192.168.1.20");
  // The text has 12 characters and needs 13 bytes with its terminator, so 12 is one short.
  EXPECT_EQ(ob_inet_ntoa(address, text, 12), OB_ERR_BUFFER_TOO_SMALL);
  for (const char* bad : {"255.255.255.255", "1.2.3", "host.example", "", "1.2.3.256"}) {
    address = 7;
    EXPECT_EQ(ob_inet_aton(bad, &address), OB_ERR_INVALID_IP_ADDRESS) << bad;
    EXPECT_EQ(address, 7u);
  }
  EXPECT_EQ(ob_inet_addr("10.0.0.1"), ob_htonl(0x0A000001));
  EXPECT_EQ(ob_ntohs(ob_htons(0x1234)), 0x1234);
  // Holds on a little-endian host only, where the conversion swaps the two bytes.
  EXPECT_EQ(ob_htons(0x1234), 0x3412);
}

TEST(Hex, BytesAndIds) {
  char two[3];
  EXPECT_EQ(char2hex(0xA5, two, 3), 0);
  EXPECT_STREQ(two, "A5");
  EXPECT_EQ(char2hex(0xA5, two, 2), -1);
  const u8 bytes[] = {0x01, 0xAB, 0xFF};
  char out[8];
  memset(out, '#', sizeof out);
  EXPECT_EQ(str2hex(bytes, 3, out, 4), 0);  // room for two bytes only
  // The '#' right after 01AB shows that str2hex adds no terminator, unlike char2hex above.
  EXPECT_EQ(std::string(out, 8), "01AB####");
  EXPECT_EQ(str2hex(bytes, 3, out, 5), -1);
  EXPECT_EQ(ob_hex_2_int('f'), 15);
  EXPECT_EQ(ob_hex_2_int('C'), 12);
  EXPECT_EQ(ob_hex_2_int('g'), 0);

  u8 cid[20];
  EXPECT_EQ(ob_string_to_cid("00112233445566778899aabbccddeeffAABBCCDD", cid), 0);
  EXPECT_EQ(cid[0], 0x00);
  EXPECT_EQ(cid[9], 0x99);
  EXPECT_EQ(cid[10], 0xAA);
  EXPECT_EQ(cid[19], 0xDD);
  EXPECT_EQ(ob_is_cid_valid(cid), 1);
  u8 copy[20];
  memcpy(copy, cid, 20);
  EXPECT_EQ(ob_is_cid_equal(cid, copy), 1);
  copy[19] ^= 1;
  EXPECT_EQ(ob_is_cid_equal(cid, copy), 0);
  EXPECT_EQ(ob_is_cid_equal(cid, nullptr), 0);
  // Forty zeros are readable hex but make an all-zero id: the answer is 1, neither success nor the
  // -1 of malformed text, and the id does not count as valid.
  EXPECT_EQ(ob_string_to_cid(std::string(40, '0').c_str(), cid), 1);
  EXPECT_EQ(ob_is_cid_valid(cid), 0);
  EXPECT_EQ(ob_string_to_cid("0011", cid), -1);
  EXPECT_EQ(ob_string_to_cid("x0112233445566778899aabbccddeeffAABBCCDD", cid), -1);
  EXPECT_EQ(ob_string_to_cid(nullptr, cid), -1);
  EXPECT_EQ(ob_is_bcid_equal(bytes, 3, bytes, 3), 1);
  EXPECT_EQ(ob_is_bcid_equal(bytes, 3, bytes, 2), 0);
  // Equal data answers 1 here, the reverse of memcmp, which gives 0.
  EXPECT_EQ(ob_data_cmp(bytes, bytes, 3), 1);
}

TEST(Hex, Fingerprint) {
  const u8 digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // High word: the ELF hash from 0xFFFFFFFF; low word: the CRC-16/X-25 and the length.
  EXPECT_EQ(ob_generate_hash_from_size_crc_hashvalue(digits, 9), 0x0678BEE9906E0009ull);
  const u8 high_bytes[] = {0xFF, 0x80};  // read as unsigned
  // The high word, step by step: 0xFFFFFFFF shifted left by 4 plus 0xFF wraps to 0xEF, then 0xEF0
  // + 0x80 gives 0xF70.
  EXPECT_EQ(ob_generate_hash_from_size_crc_hashvalue(high_bytes, 2), 0x00000F70748F0002ull);
  EXPECT_EQ(ob_generate_hash_from_size_crc_hashvalue(nullptr, 4), 0u);
  EXPECT_EQ(ob_generate_hash_from_size_crc_hashvalue(digits, 0), 0u);
}

TEST(FileType, FromName) {
  struct Case {
    const char* name;
    s32 type;
  } cases[] = {
      {"", -1},           {"movie.MKV", 4},    {"backup.tar.gz", 9}, {"name.", 0},
      {"README", 0},      {"clip.asf", 3},     {"notes.txt", 1},     {"help.chm", 1},
      {"a.docx", 6},      {"a.pdf", 7},        {"a.xlsx", 8},        {"a.pptx", 10},
      {"a.jpeg", 2},      {"a.ogg", 3},        {"a.dat", 4},         {"a.apk", 5},
      {"a.7z", 9},        {"a.ra", 9},         {"a.rmvb", 4},        {"a.mkvx", 0},
      {"dir.d/file", 0},
  };
  // Case does not matter, so MKV gives 4, and the extension must match whole: mkvx gives 0. An
  // unknown or absent extension is 0, while an empty or null name is -1.
  for (const Case& c : cases) EXPECT_EQ(ob_get_file_type_from_name(c.name), c.type) << c.name;
  EXPECT_EQ(ob_get_file_type_from_name(nullptr), -1);
}

}  // namespace
