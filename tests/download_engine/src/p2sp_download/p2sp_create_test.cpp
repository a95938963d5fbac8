// Creating P2SP tasks: parameter checks, old files, duplicates and "brevand://" links.
#include <cstring>
#include <fstream>
#include <string>

#include "common/base_codec.h"
#include "data_manager/data_manager.h"
#include "interface/ob_fs.h"
#include "p2sp_fixture.h"

namespace pttest {
namespace {

const u8 kCid[20] = {0xC1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

class CreateTest : public P2spTest {
 protected:
  void touch(const std::string& name) { std::ofstream(tmp_.file(name)) << "x"; }
  bool exists(const std::string& name) { return ob_file_exist(tmp_.file(name).c_str()) != 0; }
  static std::string brevand(const std::string& inner) {
    std::string text(ob_base64_encoded_size(static_cast<u32>(inner.size())), '\0');
    ob_base64_encode(reinterpret_cast<const u8*>(inner.data()), static_cast<u32>(inner.size()),
                     text.data());
    text.resize(std::strlen(text.c_str()));
    return "brevand://" + text;
  }
};

TEST_F(CreateTest, Checks) {
  touch("done.bin");
  other_tasks().insert("http://127.0.0.1/taken.bin");
  struct Case {
    const char* what;
    u32 kind;
    std::string url;
    std::string name;
    int expected;
  } cases[] = {
      {"continued without old files", PT_CONTINUE_BY_URL, "http://127.0.0.1/a.bin", "a.bin",
       PT_ERR_NO_OLD_FILE},
      {"finished file exists", PT_NEW_BY_URL, "http://127.0.0.1/done.bin", "done.bin",
       PT_ERR_FILE_EXISTS},
      {"invalid name", PT_NEW_BY_URL, "http://127.0.0.1/a.bin", "a/b", PT_ERR_INVALID_FILE_NAME},
      {"empty URL", PT_NEW_BY_URL, "", "a.bin", PT_ERR_INVALID_URL},
      {"URL of another task", PT_NEW_BY_URL, "http://127.0.0.1/taken.bin", "t.bin",
       PT_ERR_TASK_EXISTS},
      {"undecodable brevand", PT_NEW_BY_URL, "brevand://%%%%", "b.bin", PT_ERR_INVALID_URL},
      {"brevand of 4 bytes", PT_NEW_BY_URL, brevand("AAZZ"), "b.bin", PT_ERR_INVALID_URL},
  };
  for (const Case& c : cases) {
    download_task* t = nullptr;
    EXPECT_EQ(create_url(c.kind, c.url, c.name, &t), c.expected) << c.what;
    EXPECT_EQ(t, nullptr) << c.what;
  }
}

TEST_F(CreateTest, LongDirectoryWithoutSlash) {
  const std::string d(511, 'd');
  p2sp_create_para p{};
  p._url = "http://127.0.0.1/a.bin";
  p._url_len = 22;
  p._file_path = d.c_str();
  p._file_path_len = 511;
  download_task* t = nullptr;
  EXPECT_EQ(pt_create_new_task_by_url(&p, &t), PT_ERR_INVALID_DIR);
}

TEST_F(CreateTest, LoneOldFileIsDeletedAndTaskStartsAfresh) {
  for (const char* lone : {"a.bin.bv", "a.bin.bv.cfg"}) {
    touch(lone);
    download_task* t = nullptr;
    ASSERT_EQ(create_url(PT_NEW_BY_URL, "http://127.0.0.1/a.bin", "a.bin", &t), 0) << lone;
    EXPECT_FALSE(exists(lone)) << lone;
    EXPECT_EQ(pt(t)->_task_created_type, static_cast<u32>(PT_NEW_BY_URL));
    destroy(t);
  }
}

TEST_F(CreateTest, BrevandLinkDecodesToItsUrl) {
  download_task* t = nullptr;
  ASSERT_EQ(create_url(PT_NEW_BY_URL, brevand("AAhttp://127.0.0.1/b.binZZ"), "b.bin", &t), 0);
  char* origin = nullptr;
  ASSERT_TRUE(dm_get_origin_url(&pt(t)->_data_manager, &origin));
  EXPECT_STREQ(origin, "http://127.0.0.1/b.bin");
  EXPECT_TRUE(pt_is_task_exist_by_url(t, "HTTP://127.0.0.1/B.BIN"));
  destroy(t);
}

TEST_F(CreateTest, ContentIdTasks) {
  download_task* t = nullptr;
  ASSERT_EQ(create_tcid(PT_BY_TCID, kCid, nullptr, 50000, "c.bin", &t), 0);
  EXPECT_EQ(pt(t)->_task_created_type, static_cast<u32>(PT_BY_TCID));
  EXPECT_EQ(pt(t)->_is_cid_ok, 1u);
  EXPECT_EQ(pt(t)->_is_cdn_query, 0u);
  u8 cid[20];
  EXPECT_EQ(pt_get_task_tcid(t, cid), 0);
  EXPECT_EQ(std::memcmp(cid, kCid, 20), 0);
  EXPECT_TRUE(pt_is_task_exist_by_cid(t, kCid));
  destroy(t);

  other_tasks().insert(hex_id(kCid));
  EXPECT_EQ(create_tcid(PT_BY_TCID, kCid, nullptr, 50000, "d.bin", &t), PT_ERR_TASK_EXISTS);
  const u8 zero[20] = {};
  EXPECT_EQ(create_tcid(PT_BY_TCID, zero, nullptr, 50000, "d.bin", &t), PT_ERR_INVALID_TCID);
}

}  // namespace
}  // namespace pttest
