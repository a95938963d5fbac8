// The file-name decision, the temporary and final names on disk, and the name setters' limits.
#include <cstring>

#include "file_info_fixture.h"
#include "interface/ob_fs.h"

namespace fitest {
namespace {

// The owner of the decision: the task's excellent name and the hub's suffix.
struct FakeOwner {
  std::string excellent;
  static s32 get_excellent_name(void* o, char* name) {
    const auto* owner = static_cast<FakeOwner*>(o);
    // FALSE says that there is no such name, and the caller's buffer is then left untouched.
    if (owner->excellent.empty()) return FALSE;
    // The limit of 504 includes the terminator, so at most 503 characters are handed over.
    std::snprintf(name, 504, "%s", owner->excellent.c_str());
    return TRUE;
  }
};

// decide() prepares a new record with a user name, a directory and an origin URL and runs the
// decision once. The remaining inputs, the excellent name and the suffix, reach it through a
// file_name_source. Files made with touch() take part too, because the decision looks at what
// exists in the directory.
class FileNameTest : public FileInfoFixture {
 protected:
  int decide(const std::string& user, const std::string& excellent, const char* suffix, const std::string& url) {
    fresh_record();
    EXPECT_EQ(file_info_set_user_name(&fi_, user.c_str(), dir_.path().c_str()), 0);
    EXPECT_EQ(file_info_set_origin_url(&fi_, url.c_str(), ""), 0);
    owner_of_name_.excellent = excellent;
    const file_name_source source{FakeOwner::get_excellent_name, &owner_of_name_, suffix};
    return dm_decide_filename(&fi_, &source);
  }
  void touch(const std::string& name) { ASSERT_TRUE(nbtest::write_file(dir_.file(name), "x")); }
  FakeOwner owner_of_name_;
};

// The base name comes from the user, else from the task's excellent name, else from the URL. A
// known extension on it is kept; otherwise the excellent name's extension goes before the hub's
// suffix, as clip.xyz with Real.rmvb and mp4 becomes clip.rmvb.
TEST_F(FileNameTest, DecisionTable) {
  struct Case {
    const char* what;
    std::vector<std::string> present;
    std::string user, excellent;
    const char* suffix;
    std::string url;
    int result;
    std::string stored;
  };
  // A name is taken if it exists either plain or with .bv. With movie.avi and movie1.avi.bv
  // present the first free number is therefore 2, and it goes before the extension. A suffix alone
  // does not make a name, as the last case shows.
  const Case cases[] = {
      {"a temporary file of the name exists",
       {"movie.avi.bv"},
       "movie.avi",
       "",
       "",
       "",
       0,
       "movie1.avi.bv"},
      {"numbers count on",
       {"movie.avi", "movie1.avi.bv"},
       "movie.avi",
       "",
       "",
       "",
       0,
       "movie2.avi.bv"},
      {"no extension: the number goes at the end",
       {"README"},
       "README",
       "",
       "",
       "",
       0,
       "README1.bv"},
      {"a known extension stays whatever the suffix",
       {},
       "clip.mkv",
       "",
       "mp4",
       "",
       0,
       "clip.mkv.bv"},
      {"no extension takes the hub's suffix", {}, "clip", "", "mp4", "", 0, "clip.mp4.bv"},
      {"an unknown extension gives way to the suffix",
       {},
       "clip.part",
       "",
       "mp4",
       "",
       0,
       "clip.mp4.bv"},
      {"the task's excellent name lends its extension",
       {},
       "clip.xyz",
       "Real.rmvb",
       "mp4",
       "",
       0,
       "clip.rmvb.bv"},
      {"without a user name the task's name",
       {},
       "",
       "Real Name.rmvb",
       "",
       "",
       0,
       "Real Name.rmvb.bv"},
      {"else the origin URL's name",
       {},
       "",
       "",
       "",
       "http://127.0.0.1/files/song.mp3",
       0,
       "song.mp3.bv"},
      {"the URL's name takes the suffix",
       {},
       "",
       "",
       "zip",
       "http://127.0.0.1/dl/archive",
       0,
       "archive.zip.bv"},
      {"separators from a server never reach the path",
       {},
       "",
       "../../etc/passwd.txt",
       "",
       "",
       0,
       ".._.._etc_passwd.txt.bv"},
      {"nothing to decide", {}, "", "", "mp4", "", FILE_INFO_CANNOT_DECIDE_NAME, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& name : c.present) touch(name);
    EXPECT_EQ(decide(c.user, c.excellent, c.suffix, c.url), c.result);
    if (c.result == 0) {
      EXPECT_EQ(std::string(fi_._file_name), c.stored);
      // The flag records that the stored name carries the temporary .bv ending.
      EXPECT_EQ(fi_._has_postfix, 1u);
    }
    // The directory is shared by all cases, so leftovers would change the numbers chosen in later
    // ones.
    for (const auto& name : c.present) std::remove(dir_.file(name).c_str());
  }
}

// The limit applies to the temporary name: 503 characters fit by themselves, but .bv would make
// 506. The base is shortened, so the extension and .bv both survive.
TEST_F(FileNameTest, LongNamesAreCutSoThatTheTemporaryNameFits) {
  const std::string user = std::string(499, 'a') + ".mp4";  // 503 characters
  ASSERT_EQ(decide(user, "", "", ""), 0);
  const std::string stored = fi_._file_name;
  EXPECT_LE(stored.size(), 503u);
  EXPECT_EQ(stored.substr(stored.size() - 7), ".mp4.bv");
  // A cut never splits a UTF-8 sequence.
  std::string wide;
  // Each character takes two bytes, so the base alone is 504 bytes long and has to be cut.
  for (int i = 0; i < 252; ++i) wide += "\xC3\xA9";
  ASSERT_EQ(decide(wide + ".txt", "", "", ""), 0);
  const std::string cut = fi_._file_name;
  EXPECT_LE(cut.size(), 503u);
  // The 7 bytes removed are .txt.bv. An odd number of bytes left over would mean that the last
  // character had been cut in half.
  const std::string base = cut.substr(0, cut.size() - 7);
  EXPECT_EQ(base.size() % 2, 0u) << "whole characters only";
  // What the decision stores, the file-manager record and the resume loader can hold.
  EXPECT_LT(cut.size(), 504u);
}

TEST_F(FileNameTest, SettersRefuseTooLongTexts) {
  const std::string n512(512, 'n');
  EXPECT_EQ(file_info_set_user_name(&fi_, n512.c_str(), nullptr), FILE_INFO_TOO_LONG);
  // 508 and 507 lie on both sides of the limit. A text that is too long is refused as a whole, not
  // shortened as the name decision does.
  EXPECT_EQ(file_info_set_final_file_name(&fi_, std::string(508, 'f').c_str()), FILE_INFO_TOO_LONG);
  EXPECT_EQ(file_info_set_final_file_name(&fi_, std::string(507, 'f').c_str()), 0);
  EXPECT_EQ(file_info_set_origin_url(&fi_, std::string(1024, 'u').c_str(), nullptr),
            FILE_INFO_TOO_LONG);
  char* out = nullptr;
  // The refused URL has not been stored in part: the getter reports none and leaves the pointer
  // null.
  EXPECT_FALSE(file_info_get_origin_url(&fi_, &out));
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(file_info_set_origin_url(&fi_, "http://127.0.0.1/a.zip", "http://127.0.0.1/"), 0);
  EXPECT_TRUE(file_info_get_origin_ref_url(&fi_, &out));
  EXPECT_STREQ(out, "http://127.0.0.1/");
  EXPECT_TRUE(file_info_get_file_path(&fi_, &out));
  EXPECT_EQ(std::string(out), dir_.path() + "/") << "the directory ends with a separator";
}

// file_info_change_bv_name() renames the file on disk but not the name in the record;
// file_info_decide_finish_filename() then updates the record. The next rename goes by the record's
// state, which is why the same call first removes .bv and later puts it back.
TEST_F(FileNameTest, TemporaryAndFinalNamesOnDisk) {
  ASSERT_EQ(decide("report.pdf", "", "", ""), 0);
  touch("report.pdf.bv");
  touch("report.pdf");  // an older file at the target gives way
  // The rename has to replace the existing report.pdf, since a finished download may meet an older
  // file of that name.
  ASSERT_EQ(file_info_change_bv_name(&fi_), 0);
  EXPECT_EQ(nbtest::read_file(dir_.file("report.pdf")), "x");
  EXPECT_FALSE(ob_file_exist(dir_.file("report.pdf.bv").c_str()));
  file_info_decide_finish_filename(&fi_);
  EXPECT_STREQ(fi_._file_name, "report.pdf");
  EXPECT_EQ(fi_._has_postfix, 0u);
  ASSERT_EQ(file_info_change_bv_name(&fi_), 0) << "and back";
  EXPECT_TRUE(ob_file_exist(dir_.file("report.pdf.bv").c_str()));
  // The second rename left the record at report.pdf. The delete calls work from the stored name,
  // so it is set to the temporary one, and the resume file is that name with .cfg added.
  file_info_set_final_file_name(&fi_, "report.pdf.bv");
  touch("report.pdf.bv.cfg");
  EXPECT_EQ(file_info_delete_cfg_file(&fi_), 0);
  EXPECT_EQ(file_info_delete_tmp_file(&fi_), 0);
  EXPECT_FALSE(ob_file_exist(dir_.file("report.pdf.bv").c_str()));
  EXPECT_FALSE(ob_file_exist(dir_.file("report.pdf.bv.cfg").c_str()));
}

TEST(Extensions, TablesAndSuffixes) {
  // The lookup ignores case and judges by the last extension only: x.gz.part fails although .gz is
  // known.
  EXPECT_TRUE(is_excellent_filename("a.TORRENT"));
  EXPECT_TRUE(is_excellent_filename("x.tar.gz"));
  EXPECT_FALSE(is_excellent_filename("x.gz.part"));
  EXPECT_FALSE(is_excellent_filename("README"));
  EXPECT_STREQ(get_file_suffix("a.b.c"), ".c");
  // A name without a dot gives null, not an empty text, so callers must check before using the
  // result.
  EXPECT_EQ(get_file_suffix("none"), nullptr);
  file_info fi;
  std::memset(static_cast<void*>(&fi), 0, sizeof(fi));
  // The .bv ending is looked through before the extension is judged: m.rmvb.bv counts as rmvb, and
  // m.bv has no extension left.
  const std::pair<const char*, s32> media[] = {{"m.rmvb.bv", TRUE}, {"m.RM", TRUE}, {"m.mp3.bv", FALSE}, {"m.bv", FALSE}};
  for (auto [name, expected] : media) {
    std::snprintf(fi._file_name, sizeof(fi._file_name), "%s", name);
    // The state is set back for each name so that it is judged afresh and not answered from the
    // previous one.
    fi._media_state = FI_MEDIA_UNDECIDED;
    EXPECT_EQ(file_is_media_file(&fi), expected) << name;
  }
}

}  // namespace
}  // namespace fitest
