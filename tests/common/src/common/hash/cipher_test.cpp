/*
 * Checks AES and RC4 against published vectors kept as hex text. The AES tests expand a key into a
 * context, encrypt one block and decrypt it again, also in place, and try key lengths that must be
 * refused. The RC4 tests read the key stream by encrypting zeros at chosen offsets. They also rely
 * on the state moving forward with each call, so two states count as equal only after the same
 * number of bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/aes.h"
#include "common/rc4.h"
#include "nb_hex.h"

namespace {

using nbtest::to_hex;
using nbtest::from_hex;

struct AesVector {
  std::string key;
  std::string plain;
  std::string cipher;
};

// FIPS-197 appendix B and the three appendix C examples.
const AesVector kAesVectors[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
};

TEST(Aes, Fips197VectorsBothWays) {
  for (const AesVector& v : kAesVectors) {
    std::vector<u8> key = from_hex(v.key);
    std::vector<u8> plain = from_hex(v.plain);
    aes_context ctx;
    ASSERT_EQ(0, aes_init(&ctx, static_cast<s32>(key.size()), key.data()));
    // Key words are the key bytes over 4 and rounds are that plus 6: 16 bytes give 4 and 10, 24
    // give 6 and 12, 32 give 8 and 14.
    EXPECT_EQ(static_cast<s32>(key.size() / 4), ctx._key_words);
    EXPECT_EQ(static_cast<s32>(key.size() / 4 + 6), ctx._rounds);
    u8 out[16];
    aes_cipher(&ctx, plain.data(), out);
    EXPECT_EQ(v.cipher, to_hex(out, 16)) << v.key;
    u8 back[16];
    aes_invcipher(&ctx, out, back);
    EXPECT_EQ(v.plain, to_hex(back, 16)) << v.key;
  }
}

// Input and output are the same buffer here, so neither direction may write a result byte before
// it has finished reading the input block.
TEST(Aes, BlockFunctionsWorkInPlace) {
  std::vector<u8> key = from_hex(kAesVectors[1].key);
  std::vector<u8> block = from_hex(kAesVectors[1].plain);
  aes_context ctx;
  ASSERT_EQ(0, aes_init(&ctx, 16, key.data()));
  aes_cipher(&ctx, block.data(), block.data());
  EXPECT_EQ(kAesVectors[1].cipher, to_hex(block.data(), 16));
  aes_invcipher(&ctx, block.data(), block.data());
  EXPECT_EQ(kAesVectors[1].plain, to_hex(block.data(), 16));
}

TEST(Aes, UnsupportedKeyLengthsAreRefused) {
  // The array has 33 bytes so that even the longest length tried stays inside it. The list holds
  // near misses of 16 and 32, and a negative length, which the signed parameter admits.
  u8 key[33] = {};
  aes_context ctx;
  for (s32 length : {0, 8, 15, 17, 20, 31, 33, -16})
    EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, aes_init(&ctx, length, key)) << length;
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, aes_init(&ctx, 16, nullptr));
}

// RFC 6229 key streams. The state after rc4_init_key has already discarded 1,024 bytes, so
// stream position p is the RFC's offset 1024 + p.
struct Rc4Vector {
  std::string key;
  u32 rfc_offset;
  std::string stream;
};

const Rc4Vector kRc4Vectors[] = {
    {"0102030405", 1024, "30abbcc7c20b01609f23ee2d5f6bb7df"},
    {"0102030405", 1520, "3294f744d8f9790507e70f62e5bbceea"},
    {"0102030405", 1536, "d8729db41882259bee4f825325f5a130"},
    {"0102030405", 4080, "068326a2118416d21f9d04b2cd1ca050"},
    {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
    {"0102030405060708090a0b0c0d0e0f10", 1024, "bdf0324e6083dcc6d3cedd3ca8c53c16"},
    {"0102030405060708090a0b0c0d0e0f10", 1520, "b40110c4190b5622a96116b0017ed297"},
    {"0102030405060708090a0b0c0d0e0f10", 1536, "ffa0b514647ec04f6306b892ae661181"},
    {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
};

TEST(Rc4, Rfc6229StreamAfterTheDiscard) {
  for (const Rc4Vector& v : kRc4Vectors) {
    std::vector<u8> key = from_hex(v.key);
    rc4_state state;
    rc4_init_key(&state, key.data(), static_cast<u32>(key.size()));
    // With null buffers the call only advances the state. For offset 1520 it skips 1520 - 1024 =
    // 496 bytes, and for offset 1024 it skips none.
    rc4_crypt(nullptr, nullptr, v.rfc_offset - RC4_DISCARD_BYTES, &state);
    // RC4 XORs the stream into its input, so zeros come out as the bare key stream.
    u8 zeros[16] = {};
    u8 stream[16];
    rc4_crypt(zeros, stream, 16, &state);
    EXPECT_EQ(v.stream, to_hex(stream, 16)) << v.key << " @" << v.rfc_offset;
  }
}

TEST(Rc4, NullInputAdvancesTheStreamAndWritesNothing) {
  const u8 key[] = {1, 2, 3, 4, 5};
  rc4_state skipped, encrypted;
  rc4_init_key(&skipped, key, sizeof(key));
  rc4_init_key(&encrypted, key, sizeof(key));
  u8 out[10];
  // The fill pattern makes any write to the output visible when the input is null.
  std::memset(out, 0xAA, sizeof(out));
  rc4_crypt(nullptr, out, 10, &skipped);
  for (u8 b : out) EXPECT_EQ(0xAA, b);
  u8 data[10] = {};
  rc4_crypt(data, out, 10, &encrypted);
  EXPECT_EQ(0, std::memcmp(&skipped, &encrypted, sizeof(rc4_state)));

  // Encryption in place, then decryption with a fresh state, gives the text back.
  std::string text = "obfuscated handshake";
  std::vector<u8> buf(text.begin(), text.end());
  // Each call moves its state on, so decryption needs a second state that starts from the same
  // key.
  rc4_state a, b;
  rc4_init_key(&a, key, sizeof(key));
  rc4_init_key(&b, key, sizeof(key));
  rc4_crypt(buf.data(), buf.data(), static_cast<u32>(buf.size()), &a);
  EXPECT_NE(text, std::string(buf.begin(), buf.end()));
  rc4_crypt(buf.data(), buf.data(), static_cast<u32>(buf.size()), &b);
  EXPECT_EQ(text, std::string(buf.begin(), buf.end()));
}

}  // namespace
