/*
 * Checks MD4, MD5 and SHA-1 against the RFC and FIPS vectors, against themselves when input
 * arrives in pieces, and against command-line tools. The run_digest template drives initialize,
 * update and finish for each algorithm, and the small wrappers hash a whole string with it. SHA-1
 * picks its block function through a process-wide switch, so tests that change the switch set it
 * back to hardware before they end. The last test needs md5sum, sha1sum and openssl on the path.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/md4.h"
#include "common/md5.h"
#include "common/sha1.h"
#include "nb_test_support.h"
#include "nb_hex.h"

namespace {

using nbtest::to_hex;
using nbtest::bytes_of;

// One interface over the three digests so that the same cases run on each.
struct Digest {
  const char* name;
  u32 size;
  std::string (*hash)(const std::vector<std::pair<const u8*, u32>>& pieces);
};

// The three functions are template arguments, so each algorithm gets its own instance, and Size
// must be the number of bytes that its Finish writes. Each pair goes to one Update call in order,
// which lets a caller choose where the message is split.
template <class Ctx, void (*Init)(Ctx*), void (*Update)(Ctx*, const u8*, u32),
          void (*Finish)(Ctx*, u8*), u32 Size>
std::string run_digest(const std::vector<std::pair<const u8*, u32>>& pieces) {
  Ctx ctx;
  Init(&ctx);
  for (auto& [data, length] : pieces) Update(&ctx, data, length);
  u8 digest[Size];
  Finish(&ctx, digest);
  return to_hex(digest, Size);
}

std::string md5_of(const std::string& s) {
  return run_digest<md5_context, md5_initialize, md5_update, md5_finish, 16>(
      {{bytes_of(s), static_cast<u32>(s.size())}});
}
std::string md4_of(const std::string& s) {
  return run_digest<md4_context, md4_initialize, md4_update, md4_finish, 16>(
      {{bytes_of(s), static_cast<u32>(s.size())}});
}
std::string sha1_of(const std::string& s) {
  return run_digest<sha1_context, sha1_initialize, sha1_update, sha1_finish, 20>(
      {{bytes_of(s), static_cast<u32>(s.size())}});
}

// At 80 bytes this message spans two 64-byte blocks.
const std::string kDigits80 =
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
// 62 bytes fit one block, but the padding byte and the 8-byte length bring it to 71 and force a
// second one.
const std::string kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

struct Vector {
  std::string message;
  std::string digest;
};

TEST(Md5, Rfc1321Suite) {
  const Vector cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {kAlnum, "d174ab98d277d9f5a5611c2c9f419d9f"},
      {kDigits80, "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Vector& v : cases) EXPECT_EQ(v.digest, md5_of(v.message)) << v.message;
}

TEST(Md4, Rfc1320Suite) {
  const Vector cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {kAlnum, "043f8582f241db351ce627e153e7f0e4"},
      {kDigits80, "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const Vector& v : cases) EXPECT_EQ(v.digest, md4_of(v.message)) << v.message;
}

// Every SHA-1 case runs on the hardware block function (where the processor has it) and on
// the portable one.
class Sha1Test : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    sha1_use_hardware(GetParam() ? TRUE : FALSE);
    // Asks for the hardware first and then looks whether it took effect; a processor without it
    // skips the case rather than testing the portable code twice.
    if (GetParam() && !sha1_hardware_in_use()) GTEST_SKIP() << "no SHA instructions here";
  }
  // The switch outlives the test, so the default is restored for whatever runs next. It also runs
  // after a skip.
  void TearDown() override { sha1_use_hardware(TRUE); }
};

TEST_P(Sha1Test, Fips180Vectors) {
  EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", sha1_of(""));
  EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", sha1_of("abc"));
  EXPECT_EQ("84983e441c3bd26ebaae4aa1f95129e5e54670f1",
            sha1_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"));
  // A million bytes are exactly 15,625 blocks, so the padding forms a block of its own.
  EXPECT_EQ("34aa973cd4c4daa4f61eeb2bdbad27316534016f", sha1_of(std::string(1000000, 'a')));
}

TEST_P(Sha1Test, PiecewiseUpdatesMatchOneShot) {
  std::mt19937 rng(7);
  std::vector<u8> data(5000);
  for (u8& b : data) b = static_cast<u8>(rng());
  std::string whole = run_digest<sha1_context, sha1_initialize, sha1_update, sha1_finish, 20>(
      {{data.data(), static_cast<u32>(data.size())}});
  // Piece sizes around the block boundary, and a null piece that must be ignored.
  std::vector<std::pair<const u8*, u32>> pieces;
  u32 at = 0;
  // 1 + 63 fills a block exactly, 64 passes straight through, 65 leaves one byte over, 127
  // completes that one, and 3 leaves a partial block for the long remainder. The pieces take 451
  // of the 5000 bytes.
  for (u32 size : {1u, 63u, 64u, 65u, 0u, 127u, 128u, 3u}) {
    pieces.push_back({data.data() + at, size});
    at += size;
  }
  pieces.push_back({nullptr, 0});
  pieces.push_back({data.data() + at, static_cast<u32>(data.size()) - at});
  EXPECT_EQ(whole, (run_digest<sha1_context, sha1_initialize, sha1_update, sha1_finish, 20>(pieces)));
}

// Two messages fed side by side in pieces of unequal sizes (one context holding a partial block
// at times, one piece empty or null) end with the digests that each gets alone.
TEST_P(Sha1Test, PairedUpdatesMatchSeparateOnes) {
  std::mt19937 rng(11);
  std::vector<u8> a(70000), b(90000);
  for (u8& x : a) x = static_cast<u8>(rng());
  for (u8& x : b) x = static_cast<u8>(rng());
  auto alone = [](const std::vector<u8>& m, u32 length) {
    return run_digest<sha1_context, sha1_initialize, sha1_update, sha1_finish, 20>(
        {{m.data(), length}});
  };
  struct Step {
    u32 a, b;
  };
  // The steps mix equal and unequal lengths. The first context holds 3 bytes until the 61 complete
  // its block; the second holds 5, then 6 after the 65, so the 8192-byte step runs with only one
  // side aligned. The totals, 61,089 and 28,971, stay inside the two buffers.
  const std::vector<Step> steps = {{16384, 16384}, {64, 128}, {3, 4096}, {61, 0}, {0, 5},
                                   {16384, 65}, {8192, 8192}, {1, 1}, {20000, 100}};
  sha1_context ca, cb;
  sha1_initialize(&ca);
  sha1_initialize(&cb);
  u32 at_a = 0, at_b = 0;
  for (const Step& s : steps) {
    // An empty piece of the first message is passed as null, one of the second as a valid pointer
    // with length 0; both must add nothing.
    sha1_update_pair(&ca, s.a ? a.data() + at_a : nullptr, s.a, &cb, b.data() + at_b, s.b);
    at_a += s.a;
    at_b += s.b;
  }
  u8 da[20], db[20];
  sha1_finish(&ca, da);
  sha1_finish(&cb, db);
  EXPECT_EQ(alone(a, at_a), to_hex(da, 20));
  EXPECT_EQ(alone(b, at_b), to_hex(db, 20));
}

INSTANTIATE_TEST_SUITE_P(BlockFunctions, Sha1Test, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Hardware" : "Portable"; });

TEST(Digests, FinishLeavesTheContextReadyForANewMessage) {
  const std::string first = "first message, longer than one block of sixty-four bytes in all";
  const std::string second = "abc";
  md5_context m5;
  md5_initialize(&m5);
  md5_update(&m5, bytes_of(first), static_cast<u32>(first.size()));
  u8 digest[20];
  md5_finish(&m5, digest);
  // No second initialize: finish itself has to reset the chaining values, the length and any
  // buffered bytes, or this digest would still depend on the first message.
  md5_update(&m5, bytes_of(second), 3);
  md5_finish(&m5, digest);
  EXPECT_EQ(md5_of(second), to_hex(digest, 16));

  sha1_context s1;
  sha1_initialize(&s1);
  sha1_update(&s1, bytes_of(first), static_cast<u32>(first.size()));
  sha1_finish(&s1, digest);
  sha1_update(&s1, bytes_of(second), 3);
  sha1_finish(&s1, digest);
  EXPECT_EQ(sha1_of(second), to_hex(digest, 20));

  md4_context m4;
  md4_initialize(&m4);
  // A null pointer with a nonzero length and a valid pointer with length 0 are both ignored, so
  // the result is the digest of the empty message.
  md4_update(&m4, nullptr, 10);
  md4_update(&m4, bytes_of(second), 0);
  md4_finish(&m4, digest);
  EXPECT_EQ(md4_of(""), to_hex(digest, 16));
}

// Random buffers of awkward sizes against the system's own tools.
TEST(Digests, RandomBuffersAgreeWithSystemTools) {
  nbtest::TempDir dir;
  std::mt19937 rng(2024);
  // 55 bytes is the longest message whose padding still fits one block (55 + 1 + 8 = 64), and 56
  // is the first that needs another. The large sizes run many blocks and end in a partial one.
  for (size_t size : {0ul, 55ul, 56ul, 64ul, 1000ul, 65537ul, 300001ul}) {
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    const std::string path = dir.file("buf" + std::to_string(size));
    ASSERT_TRUE(nbtest::write_file(path, data));
    auto first_word = [](const std::string& out) { return out.substr(0, out.find(' ')); };
    // The sum tools print the digest first on the line, while openssl prints it last, followed by
    // a newline that has to go before the search for the last space.
    auto last_word = [](std::string out) {
      while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
      return out.substr(out.rfind(' ') + 1);
    };
    int status = 0;
    EXPECT_EQ(first_word(nbtest::run_command("md5sum " + path, &status)), md5_of(data));
    EXPECT_EQ(0, status);
    for (bool hardware : {true, false}) {
      sha1_use_hardware(hardware ? TRUE : FALSE);
      EXPECT_EQ(first_word(nbtest::run_command("sha1sum " + path, &status)), sha1_of(data));
    }
    sha1_use_hardware(TRUE);
    EXPECT_EQ(last_word(nbtest::run_command("openssl dgst -sha1 " + path, &status)), sha1_of(data));
    EXPECT_EQ(last_word(nbtest::run_command("openssl dgst -md5 " + path, &status)), md5_of(data));
    // OpenSSL 3 keeps MD4 in its legacy provider. Naming a provider stops the default one from
    // loading by itself, so both are given.
    EXPECT_EQ(last_word(nbtest::run_command(
                  "openssl dgst -md4 -provider legacy -provider default " + path, &status)),
              md4_of(data));
    EXPECT_EQ(0, status);
  }
}

}  // namespace
