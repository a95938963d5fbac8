// The service's bencode reader and torrent seed parser: the reader's cases (integers, duplicate
// and non-string keys, values cut short or too long or too deep, the file checks), seeds written
// here for each text-encoding mode and failure, and torrents made by mktorrent and libtorrent
// (one file, many, hybrid v1 and v2) against Python's info hash and libtorrent's file list.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bt_download/torrent_parser/bencode.h"
#include "bt_download/torrent_parser/torrent_parser.h"
#include "kom/build_em/kom_api.h"
#include "kom/em_torrent_parser/em_bencode.h"
#include "kom/em_torrent_parser/em_torrent_parser.h"
#include "nb_hex.h"
#include "nb_test_support.h"

namespace {

// ---- the reader ----

struct Read {
  // Callers start with Read r{0}, so ret has a value and value is null until a read fills it.
  s32 ret;
  em_bc_value* value = nullptr;
  // Frees the value even when an ASSERT leaves the test early. It runs as the test body ends,
  // before TearDown calls em_uninit_bc_slabs().
  ~Read() { em_bc_value_free(value); }
};

// Each test runs between em_init_bc_slabs() and em_uninit_bc_slabs(), so parsers and values have
// to be gone by the end of the test body.
class Reader : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(em_init_bc_slabs(), 0); }
  void TearDown() override { em_uninit_bc_slabs(); }
  // Reads one value from the bytes in memory.
  s32 read(const std::string& bytes, em_bc_value** out) {
    buffer_.assign(bytes.begin(), bytes.end());
    // The parser refuses a buffer below EM_BC_MIN_BUFFER, so short inputs are padded with zeros.
    // The real byte count goes in separately: for "x" the buffer has the minimum size but one byte
    // counts as input.
    buffer_.resize(std::max<size_t>(bytes.size(), EM_BC_MIN_BUFFER));
    em_bc_parser* p = nullptr;
    s32 ret = em_bc_parser_create(buffer_.data(), static_cast<u32>(buffer_.size()),
                                  static_cast<u32>(bytes.size()), &p);
    if (ret == 0) ret = em_bc_parser_str(p, out);
    // The value in out outlives the parser: the tests inspect it after this call and free it
    // themselves.
    em_bc_parser_destory(p);
    return ret;
  }
  std::vector<char> buffer_;
};

// Rows with "a" or an integer check the value too; for the 256 nested lists the return code alone
// is compared. 4294967296 is 2^32, one more than a u32 can hold, so a length kept in 32 bits
// without a check would wrap to 0. The two nesting rows bracket the depth limit: 256 levels pass
// and 10,000 are refused with an error.
TEST_F(Reader, ValuesAndMalformedInputTable) {
  const struct {
    const char* what;
    std::string bytes;
    s32 ret;
    u64 value;  // the integer, or the dictionary's "a"
  } cases[] = {
      {"a minus sign reads 0", "i-5e", 0, 0},
      {"digits 1 and 2 read 12", "i12e", 0, 12},
      {"no digit reads 0", "ie", 0, 0},
      {"a duplicate key keeps its first value", "d1:ai1e1:ai2ee", 0, 1},
      {"an integer key", "di1e1:ae", BT_ERR_BAD_BENCODE, 0},
      {"an integer not ended in the bytes", "i123", BT_ERR_BAD_BENCODE, 0},
      {"a string longer than the bytes left", "4000000000:" + std::string(20, 'x'),
       BT_ERR_BAD_BENCODE, 0},
      {"a length of 4 GiB", "4294967296:x", BT_ERR_BAD_BENCODE, 0},
      {"a length with a non-digit", "1x:a", KOM_ERR_INVALID_ARGUMENT, 0},
      {"a list not closed", "li1e", BT_ERR_BAD_BENCODE, 0},
      {"10,000 nested lists", std::string(10000, 'l') + std::string(10000, 'e'),
       BT_ERR_BAD_BENCODE, 0},
      {"256 nested lists", std::string(256, 'l') + std::string(256, 'e'), 0, 0},
      {"a stray byte", "x", BT_ERR_BAD_BENCODE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop so that each row's value is freed before the next row is read.
    Read r{0};
    r.ret = read(c.bytes, &r.value);
    ASSERT_EQ(r.ret, c.ret);
    if (c.ret != 0) {
      // A failed read must hand out nothing, even when part of a list or dictionary had been
      // built, as with "li1e".
      EXPECT_EQ(r.value, nullptr);
      continue;
    }
    // The em_bc_as_ functions give null for a value of another type, which lets one loop body
    // serve integers, dictionaries and lists.
    if (em_bc_int* i = em_bc_as_int(r.value)) {
      EXPECT_EQ(i->_value, c.value);
    }
    if (em_bc_dict* d = em_bc_as_dict(r.value)) {
      em_bc_value* a = nullptr;
      ASSERT_EQ(em_bc_dict_get_value(d, "a", &a), 0);
      ASSERT_NE(em_bc_as_int(a), nullptr);
      EXPECT_EQ(em_bc_as_int(a)->_value, c.value);
      // One pair shows that the second "a" of d1:ai1e1:ai2ee was dropped, not stored behind the
      // first.
      EXPECT_EQ(d->_pairs.size(), 1u);
    }
  }
  EXPECT_EQ(em_bc_dict_get_value(nullptr, "a", nullptr), KOM_ERR_INVALID_ARGUMENT);
}

TEST_F(Reader, FileChecksAndTheBufferSize) {
  nbtest::TempDir dir;
  char buffer[1024];
  em_bc_parser* p = nullptr;
  // 15 is one byte under the smallest buffer the parser takes.
  EXPECT_EQ(em_bc_parser_create(buffer, 15, 0, &p), BT_ERR_WINDOW_TOO_SMALL);
  ASSERT_EQ(em_bc_parser_create(buffer, sizeof buffer, 0, &p), 0);
  // The same parser is used for both files: a file that can't be opened does not stop the next
  // attempt. The empty file does open, but is already refused here, before any value is asked for.
  EXPECT_EQ(em_bc_parser_init_file_para(p, dir.file("none").c_str()), BT_ERR_NO_SEED_FILE);
  ASSERT_TRUE(nbtest::write_file(dir.file("empty"), ""));
  EXPECT_EQ(em_bc_parser_init_file_para(p, dir.file("empty").c_str()), BT_ERR_BAD_BENCODE);
  em_bc_parser_destory(p);
}

// A file streamed through a 16-byte buffer: long strings cross many refills, the "pieces"
// bytes are not kept, and file entries in a list go to the handler one by one.
TEST_F(Reader, AFileStreamsThroughASmallBuffer) {
  nbtest::TempDir dir;
  const std::string name(300, 'n');
  // The 300-byte name is nearly 19 times the size of the buffer, so it has to be put together from
  // many partial reads. "files" comes first, as the key order asks, and holds two entries with
  // lengths 7 and 9.
  const std::string bytes = "d5:filesld6:lengthi7e4:pathl1:aeed6:lengthi9e4:pathl1:beee4:name300:" +
                            name + "6:pieces40:" + std::string(40, 'p') + "e";
  ASSERT_TRUE(nbtest::write_file(dir.file("t"), bytes));
  char buffer[EM_BC_MIN_BUFFER];
  em_bc_parser* p = nullptr;
  // The count of filled bytes is 0 because the input comes from the file, not from the buffer's
  // first contents.
  ASSERT_EQ(em_bc_parser_create(buffer, sizeof buffer, 0, &p), 0);
  ASSERT_EQ(em_bc_parser_init_file_para(p, dir.file("t").c_str()), 0);
  // With 0 the reader skips over the "pieces" bytes but still records their length, which the
  // checks on _str and _len below rely on.
  ASSERT_EQ(em_bc_parser_piece_hash_set(p, 0), 0);
  std::vector<u64> lengths;
  // Without captures the lambda converts to a plain function pointer, so the vector travels as the
  // first user pointer given at registration; the second one is unused.
  auto handler = [](void* first, void*, em_bc_dict* d) -> s32 {
    em_bc_value* v = nullptr;
    em_bc_dict_get_value(d, "length", &v);
    static_cast<std::vector<u64>*>(first)->push_back(em_bc_as_int(v)->_value);
    return 0;
  };
  ASSERT_EQ(em_bc_parser_set_file_dict_handler(p, handler, &lengths, nullptr), 0);
  Read r{0};
  ASSERT_EQ(em_bc_parser_str(p, &r.value), 0);
  EXPECT_EQ(lengths, (std::vector<u64>{7, 9}));
  em_bc_dict* d = em_bc_as_dict(r.value);
  ASSERT_NE(d, nullptr);
  em_bc_value* v = nullptr;
  em_bc_dict_get_value(d, "name", &v);
  ASSERT_NE(em_bc_as_str(v), nullptr);
  EXPECT_EQ(std::string(em_bc_as_str(v)->_str), name);
  em_bc_dict_get_value(d, "pieces", &v);
  ASSERT_NE(em_bc_as_str(v), nullptr);
  EXPECT_EQ(em_bc_as_str(v)->_str, nullptr);
  EXPECT_EQ(em_bc_as_str(v)->_len, 40u);
  em_bc_dict_get_value(d, "files", &v);
  // Entries given to the handler are not added to the list as well, so a torrent with many files
  // need not be held in memory whole.
  EXPECT_TRUE(em_bc_as_list(v)->_items.empty());
  // Counts the "length" keys met, one for each file entry here. It is read from the parser itself,
  // which is why the parser is destroyed after this check.
  EXPECT_EQ(p->_length_count, 2u);
  em_bc_parser_destory(p);
}

// ---- the seed parser ----

// A bencoded string.
std::string S(const std::string& s) { return std::to_string(s.size()) + ":" + s; }
std::string I(u64 v) { return "i" + std::to_string(v) + "e"; }

// Keys in byte order, as a torrent holds them.
std::string seed(const std::string& top_before_info, const std::string& info_body) {
  // The caller keeps the key order: top_before_info may hold just keys that sort before "info",
  // such as "codepage" or "encoding". For example seed("", S("length") + I(1)) gives
  // d4:infod6:lengthi1eee.
  return "d" + top_before_info + S("info") + "d" + info_body + "ee";
}
// file_entry(1, {"raw"}) gives d6:lengthi1e4:pathl3:rawee. The last path element is the file's
// name and those before it are directories.
std::string file_entry(u64 length, const std::vector<std::string>& path,
                       const std::vector<std::string>& utf8 = {}) {
  std::string e = "d" + S("length") + I(length) + S("path") + "l";
  for (const std::string& p : path) e += S(p);
  e += "e";
  // Left out when empty, so that a seed can lack the key altogether; it sorts after "path" and so
  // comes last.
  if (!utf8.empty()) {
    e += S("path.utf-8") + "l";
    for (const std::string& p : utf8) e += S(p);
    e += "e";
  }
  return e + "e";
}

const std::string kGbk = "\xC4\xE3\xBA\xC3";      // "ni hao" in GBK
const std::string kUtf8 = "\xE4\xBD\xA0\xE5\xA5\xBD";  // the same in UTF-8
const std::string kBig5 = "\xA7\x41\xA6\x6E";     // the same in Big5

class SeedParser : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(em_init_tp_module(), 0); }
  void TearDown() override { em_uninit_tp_module(); }
  // Each call writes a new file (s1.torrent, s2.torrent and so on), so no seed overwrites an
  // earlier one of the same test.
  s32 parse(const std::string& bytes, s32 mode, t_kom_seed_info** out) {
    const std::string path = dir_.file("s" + std::to_string(++n_) + ".torrent");
    // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns s32.
    EXPECT_TRUE(nbtest::write_file(path, bytes));
    return em_tp_get_seed_info(path.c_str(), mode, out);
  }
  nbtest::TempDir dir_;
  int n_ = 0;
};

TEST_F(SeedParser, SingleFileAndFolderSeeds) {
  t_kom_seed_info* info = nullptr;
  ASSERT_EQ(parse(seed("", S("length") + I(12345) + S("name") + S("f.iso") + S("piece length") +
                               I(16384)),
                  0, &info),
            0);
  EXPECT_EQ(std::string(info->_title), "f.iso");
  EXPECT_EQ(info->_file_num, 1u);
  EXPECT_EQ(info->_total_size, 12345u);
  EXPECT_EQ(info->_files[0]._file_index, 0u);
  EXPECT_EQ(std::string(info->_files[0]._file_name), "f.iso");
  // A single file sits directly in the download folder, so its path is empty; in a folder seed the
  // title becomes the first directory.
  EXPECT_EQ(std::string(info->_files[0]._file_path), "");
  EXPECT_EQ(info->_files[0]._file_offset, 0u);
  EXPECT_EQ(info->_files[0]._file_size, 12345u);
  EXPECT_EQ(em_tp_release_seed_info(info), 0);

  ASSERT_EQ(parse(seed("", S("files") + "l" + file_entry(100, {"a", "b", "c.txt"}) +
                               file_entry(50, {"d.txt"}) + "e" + S("name") + S("T") +
                               S("piece length") + I(16384)),
                  0, &info),
            0);
  ASSERT_EQ(info->_file_num, 2u);
  EXPECT_EQ(info->_total_size, 150u);
  // Paths end in a slash and leave out the file name: {"a", "b", "c.txt"} under title T gives
  // "T/a/b/" and "c.txt". An offset is the sum of the sizes before it, so the second file starts
  // at 100.
  const struct {
    const char* name;
    const char* path;
    u64 offset;
  } want[] = {{"c.txt", "T/a/b/", 0}, {"d.txt", "T/", 100}};
  for (u32 i = 0; i < 2; ++i) {
    const t_kom_seed_file& f = info->_files[i];
    EXPECT_EQ(f._file_index, i);
    EXPECT_EQ(std::string(f._file_name), want[i].name);
    EXPECT_EQ(f._file_name_len, std::strlen(want[i].name));
    EXPECT_EQ(std::string(f._file_path), want[i].path);
    EXPECT_EQ(f._file_path_len, std::strlen(want[i].path));
    EXPECT_EQ(f._file_offset, want[i].offset);
  }
  em_tp_release_seed_info(info);
}

TEST_F(SeedParser, ModesCodePagesAndFailuresTable) {
  const std::string piece = S("piece length") + I(16384);
  const std::string gbk_seed = seed("", S("length") + I(1) + S("name") + S(kGbk) + piece);
  const std::string with_utf8 =
      seed("", S("length") + I(1) + S("name") + S("plain") + S("name.utf-8") + S(kUtf8) + piece);
  const std::string big5_seed =
      seed(S("codepage") + I(950), S("length") + I(1) + S("name") + S(kBig5) + piece);
  const std::string utf8_seed =
      seed(S("encoding") + S("UTF-8"), S("length") + I(1) + S("name") + S(kUtf8) + piece);
  // The directories take 300 + 1 + 210 + 1 = 512 bytes with a slash after each, not counting the
  // title. The parser must report this as an error and not cut the path short.
  const std::string deep_dir = seed("", S("files") + "l" +
                                            file_entry(1, {std::string(300, 'a'),
                                                           std::string(210, 'b'), "f"}) +
                                            "e" + S("name") + S("T") + piece);
  const std::string no_piece_length = seed("", S("length") + I(1) + S("name") + S("x"));
  const std::string utf8_paths =
      seed("", S("files") + "l" + file_entry(1, {"raw"}, {kUtf8}) + "e" + S("name") + S("T") +
                   S("name.utf-8") + S("T") + piece);
  const struct {
    const char* what;
    const std::string* bytes;
    s32 default_mode;  // -1: left as it is
    s32 mode;
    s32 ret;
    std::string title;
    // Reported apart from the conversion: 0 when the seed declares nothing, 1 for an "encoding" of
    // UTF-8, 2 for codepage 950.
    u32 encoding;
  } cases[] = {
      {"mode 0 keeps the bytes", &gbk_seed, -1, 0, 0, kGbk, 0},
      {"mode 2 converts GBK", &gbk_seed, -1, 2, 0, kUtf8, 0},
      {"mode 1 takes name.utf-8 converted", &with_utf8, -1, 1, 0, kGbk, 0},
      {"mode 1 without it takes name", &gbk_seed, -1, 1, 0, kGbk, 0},
      {"codepage 950 is Big5", &big5_seed, -1, 2, 0, kUtf8, 2},
      {"encoding UTF-8", &utf8_seed, -1, 1, 0, kGbk, 1},
      {"mode 3 on GBK", &gbk_seed, -1, 3, BT_ERR_GBK_TO_BIG5, "", 0},
      {"mode 5 is the start's default 1", &with_utf8, -1, 5, 0, kGbk, 0},
      {"mode 5 after a default of 2", &gbk_seed, 2, 5, 0, kUtf8, 0},
      {"mode 6", &gbk_seed, -1, 6, BT_ERR_SWITCH_MODE, "", 0},
      {"mode 4 without name.utf-8", &gbk_seed, -1, 4, BT_ERR_NO_UTF8_NAME, "", 0},
      {"mode 4 with the .utf-8 keys", &utf8_paths, -1, 4, 0, "T", 0},
      {"a 512-byte directory part", &deep_dir, -1, 0, OB_ERR_BUFFER_SHORT, "", 0},
      {"no piece length", &no_piece_length, -1, 0, BT_ERR_BAD_BENCODE, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.default_mode >= 0) {
      ASSERT_EQ(em_tp_set_default_switch_mode(c.default_mode), 0);
    }
    t_kom_seed_info* info = nullptr;
    ASSERT_EQ(parse(*c.bytes, c.mode, &info), c.ret);
    // The default mode is shared by the whole module, so it goes back to the starting 1 before the
    // next row, ahead of the continue below.
    if (c.default_mode >= 0) em_tp_set_default_switch_mode(1);
    if (c.ret != 0) {
      EXPECT_EQ(info, nullptr);
      continue;
    }
    // Built from pointer and length, so a wrong _title_len fails here even if the bytes are right.
    EXPECT_EQ(std::string(info->_title, info->_title_len), c.title);
    EXPECT_EQ(info->_encoding, c.encoding);
    em_tp_release_seed_info(info);
  }
  EXPECT_EQ(em_tp_set_default_switch_mode(6), BT_ERR_SWITCH_MODE);
  // Without the module a good seed is refused too. The module is started again at the end so that
  // TearDown has one to shut down.
  em_uninit_tp_module();
  t_kom_seed_info* info = nullptr;
  EXPECT_EQ(parse(gbk_seed, 0, &info), BT_ERR_WINDOW_TOO_SMALL);
  ASSERT_EQ(em_init_tp_module(), 0);
}

// Other "length" keys than the file entries' (a "file tree") do not count as files.
TEST_F(SeedParser, TheFileCountIsTheRecordsFilled) {
  t_kom_seed_info* info = nullptr;
  // The seed holds two "length" keys, one inside "file tree" and one in "files". One record is
  // filled, so the count must be 1 and not 2.
  ASSERT_EQ(parse(seed("", S("file tree") + "d" + S("x") + "d" + S("") + "d" + S("length") +
                               I(5) + "eee" + S("files") + "l" + file_entry(5, {"x"}) + "e" +
                               S("name") + S("T") + S("piece length") + I(16384)),
                  0, &info),
            0);
  EXPECT_EQ(info->_file_num, 1u);
  EXPECT_EQ(std::string(info->_files[0]._file_name), "x");
  em_tp_release_seed_info(info);
}

TEST_F(SeedParser, RealTorrentsAgreeWithPythonAndLibtorrent) {
  int status = 0;
  // The script prints one "seed" line per torrent (path, info hash, title, number of v1 files),
  // followed by one line per file with a leading word, size, offset and path. Reading by
  // whitespace means that titles and paths must not contain spaces.
  const std::string out = nbtest::run_command(
      "/usr/bin/python3 " + nbtest::source_dir() +
          "/tests/download_engine/src/kom/em_torrent_parser/make_seeds.py " + dir_.path(),
      &status);
  ASSERT_EQ(status, 0) << out;
  std::istringstream lines(out);
  std::string word;
  t_kom_seed_info* info = nullptr;
  u32 next = 0, seeds = 0;
  // Closes the seed in progress: as many file lines must have been compared as it has records. It
  // does nothing before the first seed and is called once more after the loop for the last one.
  auto finish = [&] {
    if (info == nullptr) return;
    EXPECT_EQ(info->_file_num, next);
    em_tp_release_seed_info(info);
    info = nullptr;
  };
  while (lines >> word) {
    if (word == "seed") {
      finish();
      std::string path, hash, title;
      u32 v1_files = 0;
      lines >> path >> hash >> title >> v1_files;
      SCOPED_TRACE(path);
      ASSERT_EQ(em_tp_get_seed_info(path.c_str(), 0, &info), 0);
      EXPECT_EQ(nbtest::to_hex(info->_info_hash, 20), hash);
      EXPECT_EQ(std::string(info->_title), title);
      EXPECT_EQ(info->_file_num, v1_files) << "exactly the v1 files";
      next = 0;
      ++seeds;
    } else {
      u64 size = 0, offset = 0;
      std::string path;
      lines >> size >> offset >> path;
      ASSERT_NE(info, nullptr);
      // Checked before indexing, so a file line too many fails the test instead of reading past
      // the records.
      ASSERT_LT(next, info->_file_num) << path;
      const t_kom_seed_file& f = info->_files[next++];
      EXPECT_EQ(std::string(f._file_path) + f._file_name, path);
      EXPECT_EQ(f._file_size, size) << path;
      EXPECT_EQ(f._file_offset, offset) << path;
    }
  }
  finish();
  // Without this count, a script that printed nothing would pass, since the loop would compare
  // nothing.
  EXPECT_EQ(seeds, 3u);
}

}  // namespace
