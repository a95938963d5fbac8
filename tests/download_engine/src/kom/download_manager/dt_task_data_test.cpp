// The pure parts of the local task records: the keys, the user-data container, the scheme's
// case, the torrent file selection and the clash correction of file names.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/crc16.h"
#include "common/url.h"
#include "kom/download_manager/dt_task_data.h"
#include "kom/em_common/kom_define.h"

namespace {

TEST(TaskData, KeysOfUrlsAndFileNames) {
  const std::string url = "http://127.0.0.1/a.bin";
  u8 key[DT_EIGENVALUE_SIZE];
  ASSERT_EQ(dt_get_url_eigenvalue(url.c_str(), static_cast<u32>(url.size()), key), 0);
  u32 hash = 0;
  s32 sum = 0;
  ASSERT_EQ(ob_get_url_hash_value(url.c_str(), static_cast<u32>(url.size()), &hash), 0);
  ASSERT_EQ(ob_get_url_sum(url.c_str(), static_cast<u32>(url.size()), &sum), 0);
  // The key starts with three 32-bit words: length, hash and sum. The URL has 22 bytes, so the
  // first word is 22 and byte 0 is 0x16. Bytes 12 to 19 stay zero.
  const u32 words[3] = {static_cast<u32>(url.size()), hash, static_cast<u32>(sum)};
  EXPECT_EQ(std::memcmp(key, words, 12), 0);  // little-endian, as this machine
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key) + 12, 8), std::string(8, '\0'));
  EXPECT_EQ(dt_get_url_eigenvalue(url.c_str(), 0, key), KOM_ERR_NO_EIGENVALUE);

  const u32 k = dt_generate_file_name_eigenvalue("/d/", 3, "a.mp4", 5);
  const u16 crc = ob_inv_crc16(ob_add_crc16(0xFFFF, reinterpret_cast<const u8*>("/d/a.mp4"), 8));
  ASSERT_EQ(ob_get_url_hash_value("a.mp4", 5, &hash), 0);
  // The low 16 bits of the name's hash form the upper half, and the CRC over directory plus name,
  // here the 8 bytes of "/d/a.mp4", forms the lower half. Moving the file to "/e/" therefore
  // changes only the lower half.
  EXPECT_EQ(k, (hash & 0xFFFFu) << 16 | crc);
  EXPECT_EQ(k, dt_generate_file_name_eigenvalue("/d/", 3, "a.mp4", 5)) << "one directory and name, one key";
  EXPECT_NE(k, dt_generate_file_name_eigenvalue("/e/", 3, "a.mp4", 5));
  u8 file_key[DT_EIGENVALUE_SIZE];
  dt_get_file_eigenvalue("/d/", 3, "a.mp4", 5, file_key);
  EXPECT_EQ(std::memcmp(file_key, &k, 4), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(file_key) + 4, 16), std::string(16, '\0'));
}

TEST(TaskData, UserDataContainer) {
  const std::string container = dt_make_user_data_container("abc", 3);
  // Six fixed bytes come first, then the item count 1, the item type 0 and the length 3, each in
  // two bytes, then the data: 12 + 3 = 15 bytes. The explicit length is needed because the literal
  // holds zero bytes.
  EXPECT_EQ(container, std::string("\0\0\xff\xff\0\0\1\0\0\0\3\0abc", 15));
  const char* data = nullptr;
  u32 len = 0;
  ASSERT_EQ(dt_get_user_data_from_container(container.data(), static_cast<u32>(container.size()), &data, &len), 0);
  EXPECT_EQ(std::string(data, len), "abc");
  // A server resource item before the caller's data is skipped.
  const std::string two = std::string("\0\0\xff\xff\0\0\2\0\1\0\2\0rs\0\0\1\0z", 19);
  ASSERT_EQ(dt_get_user_data_from_container(two.data(), static_cast<u32>(two.size()), &data, &len), 0);
  EXPECT_EQ(std::string(data, len), "z");
  // The first case holds a whole item of type 0 whose length is 0, and it counts as no data. The
  // last one claims 9 bytes where 3 are left.
  const struct {
    const char* what;
    std::string bytes;
  } none[] = {
      {"12 bytes", std::string("\0\0\xff\xff\0\0\1\0\0\0\0\0", 12)},
      {"another header", std::string("\1\0\xff\xff\0\0\1\0\0\0\3\0abc", 15)},
      {"no item of type 0", std::string("\0\0\xff\xff\0\0\1\0\1\0\3\0abc", 15)},
      {"an item past the end", std::string("\0\0\xff\xff\0\0\1\0\0\0\x09\0abc", 15)},
  };
  for (const auto& c : none) {
    EXPECT_EQ(dt_get_user_data_from_container(c.bytes.data(), static_cast<u32>(c.bytes.size()), &data, &len),
              KOM_ERR_NO_USER_DATA)
        << c.what;
  }
  EXPECT_TRUE(dt_make_user_data_container("", 0).empty());
}

TEST(TaskData, SchemeCaseAndFileSelection) {
  const struct {
    const char* in;
    const char* out;
  } urls[] = {{"HTTP://A/B", "http://A/B"}, {"HTTPS://A/B", "https://A/B"}, {"BREVAND://QQ", "brevand://QQ"},
              {"ED2K://|file|", "ed2k://|file|"}, {"FTP://A/B", "FTP://A/B"}, {"Http://a", "Http://a"}};
  // A scheme is lowered only when it is one of the known ones and wholly in capitals, so "Http"
  // and "FTP" stay. The change is made in place, hence the writable copy.
  for (const auto& u : urls) {
    char text[32];
    std::strcpy(text, u.in);
    em_url_down_case(text);
    EXPECT_STREQ(text, u.out);
  }
  std::vector<u16> picked;
  const u32 wanted[] = {5, 2, 5, 9};
  // Of 5, 2, 5, 9 in a torrent of 8 files, 9 lies outside 0 to 7 and the second 5 is a duplicate,
  // which leaves 2 and 5 in ascending order.
  ASSERT_EQ(dt_check_and_sort_bt_file_index(wanted, 4, 8, &picked), 0);
  EXPECT_EQ(picked, (std::vector<u16>{2, 5}));
  EXPECT_EQ(dt_check_and_sort_bt_file_index(wanted, 0, 8, &picked), KOM_ERR_BAD_FILE_SELECTION);
  EXPECT_EQ(dt_check_and_sort_bt_file_index(wanted, 4, 0, &picked), KOM_ERR_BAD_FILE_SELECTION);
  // Index 2 would fit a torrent of 3 files, yet the call is refused: four indexes are asked for,
  // more than there are files.
  EXPECT_EQ(dt_check_and_sort_bt_file_index(wanted, 4, 3, &picked), KOM_ERR_BAD_FILE_SELECTION);
  const u32 beyond[] = {8, 9};
  EXPECT_EQ(dt_check_and_sort_bt_file_index(beyond, 2, 8, &picked), KOM_ERR_BAD_FILE_SELECTION);
}

// With an extension the digit is replaced on each try: a0.mp4, then a1.mp4. Without one the next
// digit is appended to the last try, so "a0" becomes "a01". An overlong extension counts as none.
// In the last case a8.mp4 is free, but the digits end at 7 and the call fails.
TEST(TaskData, ClashingNamesGetADigitBeforeTheirExtension) {
  const struct {
    std::string name;
    std::set<std::string> taken;
    s32 ret;
    std::string result;
  } cases[] = {
      {"a.mp4", {}, 0, "a.mp4"},
      {"a.mp4", {"a.mp4"}, 0, "a0.mp4"},
      {"a.mp4", {"a.mp4", "a0.mp4"}, 0, "a1.mp4"},
      {"a", {"a"}, 0, "a0"},
      {"a", {"a", "a0"}, 0, "a01"},
      {"a.verylongextension", {"a.verylongextension"}, 0, "a.verylongextension0"},
      {"a.mp4", {"a.mp4", "a0.mp4", "a1.mp4", "a2.mp4", "a3.mp4", "a4.mp4", "a5.mp4", "a6.mp4", "a7.mp4"},
       KOM_ERR_FILE_NAME_CLASH, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = c.name;
    EXPECT_EQ(dt_correct_file_name(&name, [&](const std::string& n) { return c.taken.count(n) > 0; }), c.ret);
    // After a failure the content of name is not checked, so callers should not rely on it.
    if (c.ret == 0) {
      EXPECT_EQ(name, c.result);
    }
  }
}

}  // namespace
