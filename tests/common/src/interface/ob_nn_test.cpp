// The big-number kit against Python's pow(): modular powers with the obfuscation's 768-bit prime
// and with random moduli, results with leading zero bytes encoded to their full width, and the
// byte encodings at their edges.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "interface/ob_nn.h"
#include "nb_test_support.h"

namespace {

// Turns each pair of hex digits into one byte, keeping leading zeros; an odd last digit is
// ignored.
std::vector<u8> unhex(const std::string& hex) {
  std::vector<u8> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<u8>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Lines "base exponent modulus result", each a fixed-width big-endian hex string (96 bytes but
// the exponent, 16 bytes), from a seeded Python run.
const char* kVectors = R"PY(
import random
p = int('F2BF52C55F587ADD5371A936E886EB3C6217A33EC34CB40DC73A41A643AFFCE721FC286366535BDBCE259F2286DA4A91B207CBAA5255D4F61CCEAED45AD5E0747DF7781828105F340F762387F88B289142FB42688F05150F548B5F436AF70DF3', 16)
rng = random.Random(20261227)
rows = []
def row(b, e, m):
    rows.append('%0192x %032x %0192x %0192x' % (b, e, m, pow(b, e, m)))
row(2, 1, p)
row(2, 0, p)
row(2, (1 << 128) - 1, p)
for _ in range(6):
    row(2, rng.getrandbits(128), p)
    row(rng.randrange(p), rng.getrandbits(128), p)
for _ in range(4):
    m = rng.getrandbits(768) | 1
    row(rng.randrange(m), rng.getrandbits(128), m)
# Results whose first bytes are zero.
found = 0
while found < 2:
    e = rng.getrandbits(128)
    if pow(2, e, p) < (1 << 760):
        row(2, e, p)
        found += 1
print('\n'.join(rows))
)PY";

// Runs the script with python3, which must be installed, and compares each row with NN_ModExp.
// Digits are 32 bits wide, so 96 bytes fill 24 digits and the 16-byte exponent fills 4.
TEST(ObNn, ModExpMatchesPythonPow) {
  nbtest::TempDir dir;
  const std::string script = dir.path() + "/vectors.py";
  ASSERT_TRUE(nbtest::write_file(script, kVectors));
  int status = -1;
  const std::string out = nbtest::run_command("python3 '" + script + "'", &status);
  ASSERT_EQ(status, 0) << out;
  std::istringstream lines(out);
  std::string b_hex, e_hex, m_hex, r_hex;
  int rows = 0, leading_zero = 0;
  while (lines >> b_hex >> e_hex >> m_hex >> r_hex) {
    const std::vector<u8> b = unhex(b_hex), e = unhex(e_hex), m = unhex(m_hex), want = unhex(r_hex);
    ASSERT_EQ(b.size(), 96u);
    NN_DIGIT nb[MAX_NN_DIGITS], ne[MAX_NN_DIGITS], nm[MAX_NN_DIGITS], nr[MAX_NN_DIGITS];
    NN_Decode(nb, 24, b.data(), 96);
    NN_Decode(ne, 4, e.data(), 16);
    NN_Decode(nm, 24, m.data(), 96);
    NN_ModExp(nr, nb, ne, 4, nm, 24);
    // Encoding to the full 96 bytes makes a small result compare equal only if its leading zero
    // bytes are written.
    std::vector<u8> got(96);
    NN_Encode(got.data(), 96, nr, 24);
    EXPECT_EQ(got, want) << "row " << rows;
    if (want[0] == 0) ++leading_zero;
    ++rows;
  }
  // The script prints 3 + 6 * 2 + 4 + 2 = 21 rows. Without this count, empty or truncated output
  // would pass, as the loop would simply end early.
  EXPECT_EQ(rows, 21);
  // The last two rows are chosen with results below 2^760, so the top byte of their 768 bits is
  // zero.
  EXPECT_GE(leading_zero, 2);
}

TEST(ObNn, EncodingsPadAndCutAtTheFront) {
  const u8 bytes[5] = {0x01, 0x02, 0x03, 0x04, 0x05};
  // The digits start as 7 so that the zero expected in n[2] proves that decoding clears the unused
  // ones.
  NN_DIGIT n[3] = {7, 7, 7};
  NN_Decode(n, 3, bytes, 5);
  // Digits are stored least significant first while bytes come most significant first: the last
  // four bytes form n[0], and the remaining 0x01 forms n[1].
  EXPECT_EQ(n[0], 0x02030405u);
  EXPECT_EQ(n[1], 0x01u);
  EXPECT_EQ(n[2], 0u);
  // Counts digits up to the highest nonzero one, so the zero in n[2] is left out.
  EXPECT_EQ(NN_Digits(n, 3), 2u);
  u8 wide[8];
  NN_Encode(wide, 8, n, 3);
  EXPECT_EQ(std::vector<u8>(wide, wide + 8), (std::vector<u8>{0, 0, 0, 1, 2, 3, 4, 5}));
  u8 narrow[3];
  NN_Encode(narrow, 3, n, 3);
  EXPECT_EQ(std::vector<u8>(narrow, narrow + 3), (std::vector<u8>{3, 4, 5})) << "the low bytes";
  NN_DIGIT one[1];
  NN_Decode(one, 1, bytes, 5);
  EXPECT_EQ(one[0], 0x02030405u) << "bytes beyond the digits are dropped";
}

TEST(ObNn, RandomBytesNeedACreatedStructure) {
  // The zeroed structure has not been through R_RandomCreate, so the first request must be
  // refused.
  R_RANDOM_STRUCT r{};
  u8 block[16] = {};
  EXPECT_EQ(R_GenerateBytes(block, 16, &r), OB_ERR_INVALID_ARGUMENT);
  ASSERT_EQ(R_RandomCreate(&r), 0);
  u8 other[16] = {};
  ASSERT_EQ(R_GenerateBytes(block, 16, &r), 0);
  ASSERT_EQ(R_GenerateBytes(other, 16, &r), 0);
  // Two successive 16-byte blocks must differ; a match by chance has odds of about 1 in 2^128.
  EXPECT_NE(std::vector<u8>(block, block + 16), std::vector<u8>(other, other + 16));
  R_RandomFinal(&r);
  // After R_RandomFinal the structure is refused just as before its creation.
  EXPECT_EQ(R_GenerateBytes(block, 16, &r), OB_ERR_INVALID_ARGUMENT);
}

}  // namespace
