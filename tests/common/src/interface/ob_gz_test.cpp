#include "interface/ob_gz.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  u32 x = 12345;
  while (s.size() < size) {
    x = x * 1103515245u + 12345u;
    s += "line " + std::to_string(x % 1000) + " of the sample text\n";
    if (x % 7 == 0) s.push_back(static_cast<char>(x >> 24));
  }
  s.resize(size);
  return s;
}

// Short or incompressible input needs room beyond length + 18 for the deflate blocks.
std::string encode(const std::string& data) {
  std::vector<char> out(data.size() + data.size() / 8 + 64);
  u32 size = 0;
  EXPECT_EQ(0, ob_gz_encode_buffer(data.data(), static_cast<u32>(data.size()), out.data(),
                                   static_cast<u32>(out.size()), &size));
  return std::string(out.data(), size);
}

TEST(ObGz, EncodedMembersDecodeWithSystemGzipByteForByte) {
  TempDir dir;
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{300000}}) {
    std::string data = sample(size);
    std::string member = encode(data);
    ASSERT_GE(member.size(), 18u);
    EXPECT_EQ(std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03", 10), member.substr(0, 10));
    ASSERT_TRUE(write_file(dir.file("m.gz"), member));
    int status = -1;
    std::string decoded = run_command("gzip -dc '" + dir.file("m.gz") + "'", &status);
    EXPECT_EQ(0, status) << size;
    EXPECT_EQ(data, decoded) << size;
  }
}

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
    run_command(std::string(cmd) + " '" + dir.file("orig.txt") + "' > '" + gz + "'", &status);
    ASSERT_EQ(0, status) << cmd;
    ASSERT_EQ(0, ob_unzip_file(gz.c_str())) << cmd;
    EXPECT_EQ(data, read_file(gz)) << cmd;
    EXPECT_EQ(0, ob_file_exist((gz + ".tmp").c_str())) << cmd;
  }
}

TEST(ObGz, OptionalHeaderFieldsAreSkipped) {
  TempDir dir;
  std::string data = sample(5000);
  std::string member = encode(data);
  // Rebuild the header with an extra field, a name, a comment and a header CRC.
  std::string header = member.substr(0, 10);
  header[3] = 0x02 | 0x04 | 0x08 | 0x10;
  std::string extra("\x04\x00" "abcd", 6);
  std::string with_fields = header + extra + "name.txt" + '\0' + "a comment" + '\0' + "\x12\x34" +
                            member.substr(10);
  ASSERT_TRUE(write_file(dir.file("f.gz"), with_fields));
  ASSERT_EQ(0, ob_unzip_file(dir.file("f.gz").c_str()));
  EXPECT_EQ(data, read_file(dir.file("f.gz")));
}

TEST(ObGz, CorruptStreamsAnswerMinusOneAndKeepTheOriginal) {
  TempDir dir;
  const std::string data = sample(60000);
  const std::string good = encode(data);
  auto flipped = [&](size_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x5A);
    return s;
  };
  struct corrupt_case {
    const char* what;
    std::string bytes;
  };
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
      {"plain text", "just some text, not compressed at all"},
  };
  for (const corrupt_case& c : cases) {
    std::string path = dir.file("bad.gz");
    ASSERT_TRUE(write_file(path, c.bytes));
    EXPECT_EQ(-1, ob_unzip_file(path.c_str())) << c.what;
    EXPECT_EQ(c.bytes, read_file(path)) << c.what;
    EXPECT_EQ(0, ob_file_exist((path + ".tmp").c_str())) << c.what;
  }
  EXPECT_EQ(-1, ob_unzip_file(dir.file("missing.gz").c_str()));
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ob_unzip_file(""));
}

TEST(ObGz, StaleCompanionFileIsReplacedWhole) {
  TempDir dir;
  std::string path = dir.file("page");
  ASSERT_TRUE(write_file(path, encode("short")));
  ASSERT_TRUE(write_file(path + ".tmp", std::string(10000, 'z')));
  ASSERT_EQ(0, ob_unzip_file(path.c_str()));
  EXPECT_EQ("short", read_file(path));
  EXPECT_EQ(0, ob_file_exist((path + ".tmp").c_str()));
}

TEST(ObZlib, ZipDataOnlyWhenShorter) {
  char out[64];
  u32 capacity = sizeof(out);
  EXPECT_EQ(-1, ob_zip_data("0123456789", 10, out, &capacity));  // gzip cannot shrink 10 bytes
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ob_zip_data(nullptr, 10, out, &capacity));
  u32 zero = 0;
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ob_zip_data("0123456789", 10, out, &zero));

  TempDir dir;
  std::string data = sample(20000);
  std::vector<char> big(data.size());
  capacity = static_cast<u32>(big.size());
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

TEST(ObZlib, UncompressHasNoDefaultButAnOverride) {
  char* out = nullptr;
  u32 len = 0;
  EXPECT_EQ(OB_ERR_UNCOMPRESS_UNAVAILABLE, ob_zlib_uncompress("abc", 3, &out, &len));
  ASSERT_EQ(0, ci_set(CI_ZLIB_UNCOMPRESS, reinterpret_cast<void*>(fake_uncompress)));
  EXPECT_EQ(0, ob_zlib_uncompress("abc", 3, &out, &len));
  EXPECT_EQ(6u, len);
  ci_set(CI_ZLIB_UNCOMPRESS, nullptr);
}

}  // namespace
