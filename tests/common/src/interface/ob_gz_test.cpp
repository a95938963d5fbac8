/*
 * Checks the gzip and zlib calls against the system gzip tool and against zlib itself. The usual
 * path is sample for the data, encode for a gzip member, a file in a TempDir, then ob_unzip_file,
 * which replaces the file at that path with its decoded bytes. A refused file must keep its bytes,
 * and no .tmp companion may remain after either outcome. with_fields and zero_bomb build members
 * of shapes that encode does not give. The last tests cover the in-memory calls ob_zip_data and
 * ob_zlib_uncompress; the latter hands back a buffer that goes to ob_free.
 */
#include "interface/ob_gz.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

#include "common/mempool.h"
#include "interface/ob_customed_interface.h"
#include "interface/ob_fs.h"
#include "interface/ob_zlib.h"
#include "nb_test_support.h"

namespace {

using nbtest::read_file;
using nbtest::run_command;
using nbtest::TempDir;
using nbtest::write_file;

// Text that compresses, with enough variety to span many 4096-byte pieces.
std::string sample(size_t size) {
  std::string s;
  // The constant seed makes equal sizes give equal text, so a failure repeats on the next run.
  u32 x = 12345;
  while (s.size() < size) {
    x = x * 1103515245u + 12345u;
    s += "line " + std::to_string(x % 1000) + " of the sample text\n";
    // The top byte of x can take values outside plain text, so the data is not purely ASCII.
    if (x % 7 == 0) s.push_back(static_cast<char>(x >> 24));
  }
  // The loop ends at or past size and this cut makes the length exact. Size 0 skips the loop and
  // gives an empty string.
  s.resize(size);
  return s;
}

// Short or incompressible input needs room beyond length + 18 for the deflate blocks.
std::string encode(const std::string& data) {
  // Empty input gets 64 bytes of room, and 4096 bytes get 4096 + 512 + 64 = 4672.
  std::vector<char> out(data.size() + data.size() / 8 + 64);
  u32 size = 0;
  EXPECT_EQ(0, ob_gz_encode_buffer(data.data(), static_cast<u32>(data.size()), out.data(),
                                   static_cast<u32>(out.size()), &size));
  // The encoder reports how much it wrote through size; the rest of out is spare room and is
  // dropped.
  return std::string(out.data(), size);
}

TEST(ObGz, EncodedMembersDecodeWithSystemGzipByteForByte) {
  TempDir dir;
  // The sizes cover empty input, a single byte, one full 4096-byte piece and an input of many
  // pieces.
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{300000}}) {
    std::string data = sample(size);
    std::string member = encode(data);
    // Even an empty member has 10 header bytes and 8 trailer bytes, the CRC-32 and the length.
    ASSERT_GE(member.size(), 18u);
    // The header has no flags and a zero time, so equal input does not give output that varies
    // with the clock. The explicit length 10 is needed because the literal contains zero bytes, at
    // which a plain C string would end.
    EXPECT_EQ(std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03", 10), member.substr(0, 10));
    ASSERT_TRUE(write_file(dir.file("m.gz"), member));
    int status = -1;
    std::string decoded = run_command("gzip -dc '" + dir.file("m.gz") + "'", &status);
    EXPECT_EQ(0, status) << size;
    EXPECT_EQ(data, decoded) << size;
  }
}

// Pins the smallest capacity accepted for 100 bytes: 100 + 10 for the header + 8 for the trailer =
// 118. One byte less answers -1, while a null output buffer is an argument error with its own
// code.
TEST(ObGz, EncodeNeedsRoomForHeaderAndTrailer) {
  std::string data = sample(100);
  std::vector<char> out(200);
  u32 size = 0;
  EXPECT_EQ(-1, ob_gz_encode_buffer(data.data(), 100, out.data(), 117, &size));
  EXPECT_EQ(0, ob_gz_encode_buffer(data.data(), 100, out.data(), 118, &size));
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ob_gz_encode_buffer(data.data(), 100, nullptr, 118, &size));
}

TEST(ObGz, FilesOfSystemGzipDecodeInPlace) {
  TempDir dir;
  std::string data = sample(200000);
  ASSERT_TRUE(write_file(dir.file("orig.txt"), data));
  // -c keeps the file name in the header; -n leaves it out; the levels vary the blocks.
  const char* commands[] = {"gzip -c", "gzip -n -c", "gzip -9 -c", "gzip -1 -n -c"};
  for (const char* cmd : commands) {
    std::string gz = dir.file("packed");
    int status = -1;
    // The redirection writes the packed file anew in each round, since the round before left
    // decoded text at that path.
    run_command(std::string(cmd) + " '" + dir.file("orig.txt") + "' > '" + gz + "'", &status);
    ASSERT_EQ(0, status) << cmd;
    ASSERT_EQ(0, ob_unzip_file(gz.c_str())) << cmd;
    EXPECT_EQ(data, read_file(gz)) << cmd;
    // ob_file_exist answers 0 for a path with no file, so this asserts that the companion is gone.
    EXPECT_EQ(0, ob_file_exist((gz + ".tmp").c_str())) << cmd;
  }
}

// The member with its header rebuilt to carry the optional fields given.
std::string with_fields(const std::string& member, const std::string& extra,
                        const std::string& name, const std::string& comment, bool header_crc) {
  // The first 10 bytes are taken as the whole header, so member must carry no optional fields yet,
  // as is the case for the output of encode.
  std::string header = member.substr(0, 10);
  // Each flag bit is set exactly when its field is appended below. With extra and name given and
  // no comment or CRC, the byte is 0x04 | 0x08 = 0x0C.
  header[3] = static_cast<char>((header_crc ? 0x02 : 0) | (extra.empty() ? 0 : 0x04) |
                                (name.empty() ? 0 : 0x08) | (comment.empty() ? 0 : 0x10));
  if (!extra.empty()) {
    // The extra field starts with its length in two bytes, low byte first: 4 gives 04 00 and
    // 65535, the largest that fits, gives FF FF.
    header += static_cast<char>(extra.size() & 0xFF);
    header += static_cast<char>(extra.size() >> 8);
    header += extra;
  }
  // Adding the character '\0' appends a real zero byte, which ends the field; adding the string
  // "\0" would append nothing. The order extra, name, comment, CRC is set by the gzip format.
  if (!name.empty()) header += name + '\0';
  if (!comment.empty()) header += comment + '\0';
  if (header_crc) {  // the low 16 bits of the header's CRC-32, which gzip checks
    // The checksum covers all header bytes so far, so it has to be computed after the other fields
    // are appended.
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(header.data()),
                            static_cast<uInt>(header.size()));
    header += static_cast<char>(crc & 0xFF);
    header += static_cast<char>((crc >> 8) & 0xFF);
  }
  // The deflate data and trailer are reused unchanged, because the trailer's CRC-32 covers the
  // decoded data and not the header.
  return header + member.substr(10);
}

TEST(ObGz, OptionalHeaderFieldsOfAnyLengthAreSkipped) {
  TempDir dir;
  const std::string data = sample(5000);
  const std::string member = encode(data);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"every field, short", with_fields(member, "abcd", "name.txt", "a comment", true)},
      // Fields that do not fit in the first 4096 bytes read.
      {"a name of 5000 characters", with_fields(member, "", std::string(5000, 'n'), "", false)},
      {"an extra field of 65535 bytes", with_fields(member, std::string(65535, 'x'), "", "", true)},
      {"a long comment", with_fields(member, "ab", "f.txt", std::string(9000, 'c'), false)},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file(dir.file("f.gz"), c.bytes));
    // The path is decoded in place, which is why the packed bytes are written again before gzip
    // reads them.
    ASSERT_EQ(0, ob_unzip_file(dir.file("f.gz").c_str())) << c.what;
    EXPECT_EQ(data, read_file(dir.file("f.gz"))) << c.what;
    // gzip agrees on what the file holds.
    ASSERT_TRUE(write_file(dir.file("f.gz"), c.bytes));
    EXPECT_EQ(data, run_command("gzip -dc '" + dir.file("f.gz") + "'")) << c.what;
  }
}

TEST(ObGz, EveryMemberIsDecodedAndTrailingBytesAreDamage) {
  TempDir dir;
  const std::string big = sample(70000);
  // Each string is a complete member, so joining them gives a valid multi-member file whose
  // decoded text is the members' texts joined.
  const std::string a = encode("a"), b = encode("b"), empty = encode(""), m = encode(big);
  // The refused cases each begin with a sound member, so output already produced from it must be
  // discarded too. The damaged case overwrites bytes 40 and 41 of the second member and keeps its
  // length.
  struct Case {
    const char* what;
    std::string bytes;
    s32 answer;
    std::string decoded;  // when the answer is 0
  } cases[] = {
      {"two members", a + b, 0, "ab"},
      {"an empty member first", empty + b, 0, "b"},
      {"empty members only", empty + empty, 0, ""},
      {"three members across reads", m + a + m, 0, big + "a" + big},
      {"a member with a long name after another", a + with_fields(b, "", std::string(6000, 'q'), "", false), 0, "ab"},
      {"text after the last member", a + "xyz", -1, ""},
      {"zero bytes after the last member", a + std::string(3, '\0'), -1, ""},
      {"a lone magic byte after the last member", a + "\x1F", -1, ""},
      {"a second member cut short", a + b.substr(0, b.size() - 4), -1, ""},
      {"a damaged second member", a + m.substr(0, 40) + "\xFF\xFF" + m.substr(42), -1, ""},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("multi.gz");
    ASSERT_TRUE(write_file(path, c.bytes));
    EXPECT_EQ(c.answer, ob_unzip_file(path.c_str())) << c.what;
    // After success the file holds the decoded text; after a refusal it must still hold the bytes
    // written above.
    EXPECT_EQ(c.answer == 0 ? c.decoded : c.bytes, read_file(path)) << c.what;
    EXPECT_EQ(0, ob_file_exist((path + ".tmp").c_str())) << c.what;
    // Only accepted files are compared with gzip, which is more lenient about bytes after the last
    // member.
    if (c.answer != 0) continue;
    ASSERT_TRUE(write_file(path, c.bytes));
    EXPECT_EQ(c.decoded, run_command("gzip -dc '" + path + "'")) << c.what;
  }
}

// A member of 1 GiB of zeros in about 1 MB: one 1 MiB piece deflated after a full flush gives
// the same bytes every time, so the piece is repeated 1024 times before the final block.
std::string zero_bomb() {
  // Negative window bits select raw deflate without a zlib header or trailer, since the gzip
  // header and trailer are added by hand below.
  z_stream zs{};
  EXPECT_EQ(Z_OK, deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY));
  std::string zeros(1u << 20, '\0');
  std::vector<unsigned char> out(1u << 20);
  // Feeds one input through the shared stream zs and returns just the bytes this call produced.
  // The output buffer is reused, so the result is copied out before the next call. The check that
  // avail_in is 0 shows the whole input was taken.
  auto run = [&](const std::string& in, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_NE(Z_STREAM_ERROR, deflate(&zs, flush));
    EXPECT_EQ(0u, zs.avail_in);
    return std::string(reinterpret_cast<char*>(out.data()), out.size() - zs.avail_out);
  };
  run(zeros, Z_FULL_FLUSH);  // the first piece may differ from the later ones
  // A full flush ends on a byte boundary and forgets earlier data, so a piece refers to nothing
  // before it and can be repeated. The next line confirms this by comparing two successive pieces.
  const std::string piece = run(zeros, Z_FULL_FLUSH);
  EXPECT_EQ(piece, run(zeros, Z_FULL_FLUSH));
  // Finishing with no input yields the closing block that ends the deflate stream.
  const std::string last = run("", Z_FINISH);
  deflateEnd(&zs);
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
  const uLong piece_crc = crc;
  std::string body = piece;
  // Starts at 1 because body already holds one piece. crc32_combine derives the checksum of the
  // joined data from the two checksums and the second length, so 1 GiB never has to be hashed.
  for (int i = 1; i < 1024; ++i) {
    body += piece;
    crc = crc32_combine(crc, piece_crc, static_cast<z_off_t>(zeros.size()));
  }
  std::string member("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  member += body + last;
  // The trailer stores the CRC-32 with its low byte first.
  for (int i = 0; i < 4; ++i) member += static_cast<char>((crc >> (8 * i)) & 0xFF);
  member += std::string(4, '\0');  // 2^30 modulo 2^32
  return member;
}

// Checks that the bound counts decoded bytes over all members together and that a bound of 0 means
// no limit. With 100000 bytes of data, 100000 passes and 99999 fails; a further one-byte member
// needs 100001.
TEST(ObGz, BoundStopsTheDecodingAndLeavesNothing) {
  TempDir dir;
  const std::string data = sample(100000);
  const std::string path = dir.file("page.gz");
  struct Case {
    const char* what;
    std::string bytes;
    u64 bound;
    s32 answer;
  } cases[] = {
      {"exactly the bound", encode(data), data.size(), 0},
      {"one byte past the bound", encode(data), data.size() - 1, -1},
      {"no bound", encode(data), 0, 0},
      {"the members together past the bound", encode(data) + encode("x"), data.size(), -1},
      {"the members together within the bound", encode(data) + encode("x"), data.size() + 1, 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file(path, c.bytes));
    EXPECT_EQ(c.answer, ob_unzip_file(path.c_str(), c.bound)) << c.what;
    EXPECT_EQ(0, ob_file_exist((path + ".tmp").c_str())) << c.what;
    if (c.answer != 0) {
      EXPECT_EQ(c.bytes, read_file(path)) << c.what;
    }
  }

  // 1 MB that would inflate to 1 GiB stops at the bound with no output left behind.
  const std::string bomb = zero_bomb();
  ASSERT_LT(bomb.size(), 2u << 20);
  ASSERT_TRUE(write_file(path, bomb));
  // The bound is 16 MiB. Here the output path is given separately, so the output file itself must
  // be gone after the failure.
  EXPECT_EQ(-1, ob_gz_decode_file(path.c_str(), dir.file("out").c_str(), 16u << 20));
  EXPECT_EQ(0, ob_file_exist(dir.file("out").c_str()));
  EXPECT_EQ(-1, ob_unzip_file(path.c_str(), 16u << 20));
  EXPECT_EQ(bomb, read_file(path));
  EXPECT_EQ(0, ob_file_exist((path + ".tmp").c_str()));
}

TEST(ObGz, CorruptStreamsAnswerMinusOneAndKeepTheOriginal) {
  TempDir dir;
  const std::string data = sample(60000);
  const std::string good = encode(data);
  // XOR with a nonzero value always changes the byte, so each flipped case really differs from
  // good.
  auto flipped = [&](size_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x5A);
    return s;
  };
  struct corrupt_case {
    const char* what;
    std::string bytes;
  };
  // Counted from the end, the CRC-32 starts at byte 8 and the length at byte 4, so size - 8 hits
  // the first and size - 2 the second. The unending name is longer than one 4096-byte read, and
  // the extra field claims 0x7FFF = 32767 bytes where 3 follow.
  const corrupt_case cases[] = {
      {"empty file", ""},
      {"bad magic", flipped(0)},
      {"bad method", flipped(2)},
      {"damaged deflate data", flipped(20)},
      {"CRC-32 differs", flipped(good.size() - 8)},
      {"length differs", flipped(good.size() - 2)},
      {"trailer cut short", good.substr(0, good.size() - 3)},
      {"no trailer", good.substr(0, good.size() - 8)},
      {"stream cut in the middle", good.substr(0, good.size() / 2)},
      {"header only", good.substr(0, 10)},
      {"name never ends", std::string("\x1F\x8B\x08\x08\0\0\0\0\0\x03", 10) + std::string(5000, 'n')},
      {"extra field longer than the file", std::string("\x1F\x8B\x08\x04\0\0\0\0\0\x03\xFF\x7F", 12) + "abc"},
      {"plain text", "just some text, not compressed at all"},
  };
  for (const corrupt_case& c : cases) {
    std::string path = dir.file("bad.gz");
    ASSERT_TRUE(write_file(path, c.bytes));
    EXPECT_EQ(-1, ob_unzip_file(path.c_str())) << c.what;
    EXPECT_EQ(c.bytes, read_file(path)) << c.what;
    EXPECT_EQ(0, ob_file_exist((path + ".tmp").c_str())) << c.what;
  }
  // A path with no file is an ordinary failure, while an empty path is an argument error.
  EXPECT_EQ(-1, ob_unzip_file(dir.file("missing.gz").c_str()));
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ob_unzip_file(""));
}

TEST(ObGz, StaleCompanionFileIsReplacedWhole) {
  TempDir dir;
  std::string path = dir.file("page");
  ASSERT_TRUE(write_file(path, encode("short")));
  // The stale file is far longer than the 5 decoded bytes, so writing over it without truncation
  // would leave a tail of z in the result.
  ASSERT_TRUE(write_file(path + ".tmp", std::string(10000, 'z')));
  ASSERT_EQ(0, ob_unzip_file(path.c_str()));
  EXPECT_EQ("short", read_file(path));
  EXPECT_EQ(0, ob_file_exist((path + ".tmp").c_str()));
}

TEST(ObZlib, ZipDataOnlyWhenShorter) {
  char out[64];
  u32 capacity = sizeof(out);
  // A gzip member takes at least 18 bytes, more than the 10 given.
  EXPECT_EQ(-1, ob_zip_data("0123456789", 10, out, &capacity));  // gzip cannot shrink 10 bytes
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ob_zip_data(nullptr, 10, out, &capacity));
  u32 zero = 0;
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ob_zip_data("0123456789", 10, out, &zero));

  TempDir dir;
  std::string data = sample(20000);
  std::vector<char> big(data.size());
  capacity = static_cast<u32>(big.size());
  // capacity goes in as the room in big and comes back as the encoded size, which the lines below
  // rely on.
  ASSERT_EQ(0, ob_zip_data(data.data(), static_cast<u32>(data.size()), big.data(), &capacity));
  EXPECT_LT(capacity, data.size());
  ASSERT_TRUE(write_file(dir.file("z.gz"), std::string(big.data(), capacity)));
  EXPECT_EQ(data, run_command("gzip -dc '" + dir.file("z.gz") + "'"));
  u32 small = 10;  // the encoding does not fit the capacity
  EXPECT_EQ(-1, ob_zip_data(data.data(), static_cast<u32>(data.size()), big.data(), &small));
}

s32 fake_uncompress(const char*, u32 length, char** out, u32* out_length) {
  *out = nullptr;
  *out_length = length * 2;
  return 0;
}

std::string zlib_of(const std::string& plain) {
  // compressBound gives the worst-case size; compress2 then replaces size with the real one, to
  // which the string is cut.
  uLongf size = compressBound(plain.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(plain.data()), plain.size(), 9);
  out.resize(size);
  return out;
}

// Checks that inflating stops at a limit made of a minimum room and 16 times the input. Deflate
// shrinks by at most about 1032 to 1, so 4 MiB of one letter becomes roughly 4 KB, and 16 times
// that is far below 4 MiB.
TEST(ObZlib, UncompressInflatesOneStreamWithinItsBound) {
  const std::string text = sample(300000);
  std::string damaged = zlib_of(text);
  damaged[damaged.size() / 2] ^= 0x55;
  const std::string whole = zlib_of(text);
  struct Case {
    const char* what;
    std::string input;
    s32 answer;
    std::string output;
  } cases[] = {
      {"a stream", zlib_of(text), 0, text},
      {"bytes after its end are ignored", zlib_of("abc") + "trailing", 0, "abc"},
      {"the minimum room exactly", zlib_of(std::string(OB_ZLIB_MIN_OUTPUT, 'z')), 0,
       std::string(OB_ZLIB_MIN_OUTPUT, 'z')},
      {"a byte past the minimum room", zlib_of(std::string(OB_ZLIB_MIN_OUTPUT + 1, 'z')),
       OB_ERR_UNCOMPRESS_UNAVAILABLE, ""},
      {"past 16 times the input", zlib_of(std::string(4u << 20, 'z')), OB_ERR_UNCOMPRESS_UNAVAILABLE, ""},
      {"damaged", damaged, OB_ERR_UNCOMPRESS_UNAVAILABLE, ""},
      {"cut short", whole.substr(0, whole.size() - 10), OB_ERR_UNCOMPRESS_UNAVAILABLE, ""},
      {"gzip, not zlib", [&] {
         char buf[64];
         u32 n = 0;
         ob_gz_encode_buffer("abc", 3, buf, sizeof buf, &n);
         return std::string(buf, n);
       }(),
       OB_ERR_UNCOMPRESS_UNAVAILABLE, ""},
  };
  for (const Case& c : cases) {
    // Both outputs start with junk values, so the null and 0 expected on failure must have been
    // written by the call.
    char* out = reinterpret_cast<char*>(1);
    u32 len = 7;
    EXPECT_EQ(c.answer, ob_zlib_uncompress(c.input.data(), static_cast<u32>(c.input.size()), &out, &len)) << c.what;
    if (c.answer == 0) {
      ASSERT_NE(out, nullptr) << c.what;
      EXPECT_EQ(std::string(out, len), c.output) << c.what;
      ob_free(out);
    } else {
      EXPECT_EQ(out, nullptr) << c.what;
      EXPECT_EQ(len, 0u) << c.what;
    }
  }
  char* out = nullptr;
  u32 len = 0;
  // Zero-length input is an argument error and not a damaged stream.
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ob_zlib_uncompress("", 0, &out, &len));
}

TEST(ObZlib, UncompressTakesAnOverride) {
  char* out = nullptr;
  u32 len = 0;
  ASSERT_EQ(0, ci_set(CI_ZLIB_UNCOMPRESS, reinterpret_cast<void*>(fake_uncompress)));
  EXPECT_EQ(0, ob_zlib_uncompress("abc", 3, &out, &len));
  // The fake doubles the length, so 3 bytes in and 6 out prove that the override ran.
  EXPECT_EQ(6u, len);
  // Clears the override, which would otherwise stay in place for later tests in this process.
  ci_set(CI_ZLIB_UNCOMPRESS, nullptr);
}

// The inflated buffer comes from the library's allocator once it has started (its failure seam
// reaches it), and from the heap before; either way ob_free takes it back.
TEST(ObZlib, UncompressTakesItsBufferFromTheLibraryAllocatorOnceStarted) {
  const std::string stream = zlib_of("abc");
  char* out = nullptr;
  u32 len = 0;
  ASSERT_EQ(0, default_mpool_init());
  // From here the library's allocator refuses requests, so the no-memory answer shows that the
  // buffer is requested there.
  mpool_test_fail_allocations(0);
  EXPECT_EQ(OB_ERR_NO_MEMORY, ob_zlib_uncompress(stream.data(), static_cast<u32>(stream.size()), &out, &len));
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(0, default_mpool_uninit());
  // The refusal is still switched on, so success now shows that the buffer came from elsewhere.
  EXPECT_EQ(0, ob_zlib_uncompress(stream.data(), static_cast<u32>(stream.size()), &out, &len));
  mpool_test_fail_allocations(-1);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out, len), "abc");
  ob_free(out);
  // Starts the allocator again so that later tests do not run with it shut down.
  ASSERT_EQ(0, default_mpool_init());
}

}  // namespace
