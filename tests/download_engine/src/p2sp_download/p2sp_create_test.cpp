// Creating P2SP tasks: parameter checks, old files, duplicates and "brevand://" links.
#include <cstring>
#include <fstream>
#include <string>

#include "common/base_codec.h"
#include "data_manager/data_manager.h"
#include "data_manager/resume_file.h"
#include "interface/ob_fs.h"
#include "p2sp_fixture.h"

namespace pttest {
namespace {

// The two ids differ in their first byte only, so a comparison still fails if a GCID is stored or
// looked up where the content id belongs.
const u8 kCid[20] = {0xC1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const u8 kGcid[20] = {0x61, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

class CreateTest : public P2spTest {
 protected:
  // The stream is a temporary, so the one-byte file is flushed and closed by the end of the
  // statement, before the test creates its task.
  void touch(const std::string& name) { std::ofstream(tmp_.file(name)) << "x"; }
  bool exists(const std::string& name) { return ob_file_exist(tmp_.file(name).c_str()) != 0; }
  // An earlier download of name: its temporary file and a resume file with that origin.
  void old_download(const std::string& name, const std::string& origin, bool with_cid) {
    // 65536 bytes are four units of 16384, and the temporary file written below has exactly that
    // length, so the resume record and the data agree. A failed ASSERT in here leaves this helper
    // only; the calling test goes on.
    resume_file_fields f;
    f._unit_size = 16384;
    f._file_size = 65536;
    f._bv_flag = 1;
    f._name = name + ".bv";
    f._origin_url = origin;
    f._ref_url = "http://127.0.0.1/ref";
    f._block_size = 262144;
    f._cid_valid = with_cid ? 1 : 0;
    if (with_cid) std::memcpy(f._cid, kCid, 20);
    std::vector<char> image;
    ASSERT_EQ(resume_file_build_image(&f, &image), 0);
    ASSERT_TRUE(nbtest::write_file(tmp_.file(name + ".bv.cfg"),
                                   std::string(image.begin(), image.end())));
    ASSERT_TRUE(nbtest::write_file(tmp_.file(name + ".bv"), std::string(65536, 'z')));
  }
  // A failed lookup or a null origin comes back as an empty string, so it shows as a plain
  // mismatch in the caller's EXPECT_EQ.
  std::string origin_of(download_task* t) {
    char* origin = nullptr;
    return dm_get_origin_url(&pt(t)->_data_manager, &origin) && origin ? origin : "";
  }
  // The length is passed with the bytes, so inner may contain a NUL. The buffer starts zeroed and
  // Base64 text holds no NUL, so strlen finds the end of the text and drops spare room in the
  // encoded size.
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
      {"brevand holding a NUL", PT_NEW_BY_URL,
       brevand(std::string("AAhttp://127.0.0.1/\0b.binZZ", 27)), "b.bin", PT_ERR_INVALID_URL},
  };
  for (const Case& c : cases) {
    download_task* t = nullptr;
    EXPECT_EQ(create_url(c.kind, c.url, c.name, &t), c.expected) << c.what;
    // A refused creation must leave the caller's pointer null, so there is no half-made task to
    // delete.
    EXPECT_EQ(t, nullptr) << c.what;
  }
}

// The record is filled by hand because create_url passes the fixture's own directory. The URL is
// valid and its 22 characters are counted right, which leaves the 511-character directory as the
// reason for the refusal.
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

// A temporary file without its resume file, or the reverse, is not enough to continue from.
// Creation removes the leftover and the task keeps the type of a new one.
TEST_F(CreateTest, LoneOldFileIsDeletedAndTaskStartsAfresh) {
  for (const char* lone : {"a.bin.bv", "a.bin.bv.cfg"}) {
    touch(lone);
    download_task* t = nullptr;
    ASSERT_EQ(create_url(PT_NEW_BY_URL, "http://127.0.0.1/a.bin", "a.bin", &t), 0) << lone;
    // Nothing has pumped the fake file manager yet, so the deletion must happen inside the create
    // call itself.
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
  // The lookup ignores case in the whole URL, path included: B.BIN finds b.bin.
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

  // Added only now, because has_id consults this set and would have refused the first creation as
  // well.
  other_tasks().insert(hex_id(kCid));
  EXPECT_EQ(create_tcid(PT_BY_TCID, kCid, nullptr, 50000, "d.bin", &t), PT_ERR_TASK_EXISTS);
  // Twenty zero bytes count as no content id. This id is not in other_tasks, so the refusal cannot
  // come from the duplicate check.
  const u8 zero[20] = {};
  EXPECT_EQ(create_tcid(PT_BY_TCID, zero, nullptr, 50000, "d.bin", &t), PT_ERR_INVALID_TCID);
}

// The path carries content id, GCID, size and file name, so a creation by URL with no name given
// ends up as a content-id task. Unlike the task made directly from an id in ContentIdTasks, it has
// _is_cdn_query set.
TEST_F(CreateTest, PomoroVideoUrlBecomesContentIdTask) {
  const std::string url = "http://127.0.0.1/" + hex_id(kCid) + "/" + hex_id(kGcid) +
                          "/40000/movie.mp4";
  download_task* t = nullptr;
  ASSERT_EQ(create_url(PT_NEW_BY_URL, url, "", &t), 0);
  EXPECT_EQ(pt(t)->_task_created_type, static_cast<u32>(PT_BY_TCID));
  EXPECT_EQ(pt(t)->_is_cdn_query, 1u);
  EXPECT_EQ(pt(t)->_is_cid_ok, 1u);
  EXPECT_EQ(pt(t)->_is_gcid_ok, 1u);
  // The size in the path is hexadecimal: "40000" gives 262144 bytes, not forty thousand.
  EXPECT_EQ(dm_get_file_size(&pt(t)->_data_manager), 0x40000u);
  EXPECT_TRUE(pt_is_task_exist_by_gcid(t, kGcid));
  destroy(t);
  // Another task has the GCID.
  other_tasks().insert(hex_id(kGcid));
  // The content id is free here, so the refusal comes from the GCID alone.
  EXPECT_EQ(create_tcid(PT_BY_TCID_SIZE_GCID, kCid, kGcid, 0x40000, "g.bin", &t),
            PT_ERR_TASK_EXISTS);
}

// The caller does not ask to continue. Finding both old files, with the same content id and the
// same size of 65536, turns the creation into PT_CONTINUE_BY_TCID.
TEST_F(CreateTest, KindFourWithOldFilesContinues) {
  old_download("k.bin", PT_PLACEHOLDER_URL, true);
  download_task* t = nullptr;
  ASSERT_EQ(create_tcid(PT_BY_TCID_SIZE_GCID, kCid, kGcid, 65536, "k.bin", &t), 0);
  EXPECT_EQ(pt(t)->_task_created_type, static_cast<u32>(PT_CONTINUE_BY_TCID));
  EXPECT_EQ(pt(t)->_is_cid_ok, 1u);
  EXPECT_EQ(pt(t)->_is_gcid_ok, 1u);
  EXPECT_EQ(dm_get_file_size(&pt(t)->_data_manager), 65536u);
  destroy(t);
}

TEST_F(CreateTest, ContinuedUrlTaskTakesTheStoredOrigin) {
  struct Case {
    const char* what;
    std::string stored;
    std::string given;
    std::string expected;
  } cases[] = {
      {"stored origin wins", "http://127.0.0.1/old.bin", "http://127.0.0.1/new.bin",
       "http://127.0.0.1/old.bin"},
      {"other LAN address replaces it", "http://127.0.0.1/old.bin", "http://192.168.7.9/new.bin",
       "http://192.168.7.9/new.bin"},
  };
  for (const Case& c : cases) {
    // Both old files are written again in each round, so every case starts from its own stored
    // origin and not from what the previous task left.
    old_download("u.bin", c.stored, false);
    download_task* t = nullptr;
    ASSERT_EQ(create_url(PT_CONTINUE_BY_URL, c.given, "u.bin", &t), 0) << c.what;
    EXPECT_EQ(origin_of(t), c.expected) << c.what;
    EXPECT_EQ(pt(t)->_task_created_type, static_cast<u32>(PT_CONTINUE_BY_URL));
    EXPECT_NE(t->_connect_manager._origin_res, nullptr);
    destroy(t);
  }
  // The stored origin belongs to another task.
  old_download("u.bin", "http://127.0.0.1/taken.bin", false);
  // The URL given below, x.bin, is free. The refusal therefore shows that the origin read from the
  // resume file is checked for duplicates too.
  other_tasks().insert("http://127.0.0.1/taken.bin");
  download_task* t = nullptr;
  EXPECT_EQ(create_url(PT_CONTINUE_BY_URL, "http://127.0.0.1/x.bin", "u.bin", &t),
            PT_ERR_TASK_EXISTS);
  // Here a task may be handed back beside the error, so the file work still waiting in io_ is run
  // before the fixture goes down.
  if (t != nullptr) io_.pump();
}

TEST_F(CreateTest, FileNameIntoTheCallersBuffer) {
  download_task* t = nullptr;
  ASSERT_EQ(create_url(PT_NEW_BY_URL, "http://127.0.0.1/n.bin", "name.bin", &t), 0);
  char buf[16];
  // len goes in as the capacity of buf and, when that is too small, comes back as the size needed:
  // "name.bin" has 8 characters, so 9 with the terminator.
  u32 len = sizeof(buf);
  // No final name until the data manager has decided it.
  EXPECT_EQ(pt_get_task_file_name(t, buf, &len), PT_ERR_INVALID_FILE_NAME);
  char* decided = nullptr;
  ASSERT_TRUE(dm_decide_and_get_file_name(&pt(t)->_data_manager, &decided));
  EXPECT_EQ(pt_get_task_file_name(t, buf, &len), 0);
  EXPECT_STREQ(buf, "name.bin");
  len = 8;  // no room for the terminator
  EXPECT_EQ(pt_get_task_file_name(t, buf, &len), PT_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 9u);
  destroy(t);
}

}  // namespace
}  // namespace pttest
