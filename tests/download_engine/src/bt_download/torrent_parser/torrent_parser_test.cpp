// The torrent parser: hand-built torrents for the edge cases and the refused paths, and torrents
// made by mktorrent and transmission-create compared with an independent reader.
#include "bt_download/torrent_parser/torrent_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../../engine_test_env.h"
#include "../torrent_builder.h"
#include "common/mempool.h"
#include "nb_hex.h"
#include "nb_test_support.h"

namespace {

using namespace torrenttest;

// Adapts the parser's own comparison to the signature set_init is given here. The arguments are
// the index values that want() casts to pointers, not addresses of integers, so they must not be
// dereferenced as such.
s32 u32_compare(void* a, void* b) { return file_info_map_compare_fun(a, b); }

// Gives each test an initialised module, a temporary directory and one parser handle. load_path()
// fills tp_, and the helpers below it read back from that handle, so they are only meaningful
// after a load that returned 0.
class TorrentParserTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(init_tp_module(), 0);
  }
  void TearDown() override {
    // The parser goes first, while the set it was created with and the module are still up. tp_ is
    // null here in a test that never created a parser.
    tp_destroy(tp_);
    // Without want() the set was only zero-filled and never went through set_init, so there is
    // nothing to clear.
    if (wanted_initialised_) set_clear(&wanted_);
    uninit_tp_module();
    EngineTest::TearDown();
  }

  std::string write(const std::string& bytes) {
    // The counter gives t0.torrent, t1.torrent and so on, so a later write in the same test does
    // not replace a file whose path is still in use.
    const std::string path = dir_.file("t" + std::to_string(files_++) + ".torrent");
    EXPECT_TRUE(nbtest::write_file(path, bytes));
    return path;
  }

  // Call this before load(), and once per test: load_path() passes the set to tp_create, and
  // set_init here starts the same set afresh. Each index is stored as the pointer value itself, so
  // nothing has to be allocated or freed per node.
  void want(const std::vector<u32>& indexes) {
    set_init(&wanted_, u32_compare);
    wanted_initialised_ = true;
    for (u32 i : indexes) set_insert_node(&wanted_, reinterpret_cast<void*>(uintptr_t{i}));
  }

  // The task's way: the pre-pass, then the full pass into tp_.
  int load_path(const std::string& path, u32 mode) {
    // Entries and lists fetched from the previous parser must not be used after this. Clearing tp_
    // matters because the pre-pass can return early, and TearDown would otherwise destroy the same
    // parser twice.
    tp_destroy(tp_);
    tp_ = nullptr;
    char title[TP_TITLE_ROOM];
    // Goes in as the room of the buffer and comes back as the title's length without its NUL,
    // which is the form the title setter below is given.
    u32 title_len = sizeof(title);
    u32 encoding = 0;
    u32 count = 0;
    int ret = tp_pre_parser_seed(path.c_str(), mode, &encoding, &count, title, &title_len);
    if (ret != 0) return ret;
    // A null set means that no selection applies and every file keeps its name and path.
    ret = tp_create(&tp_, mode, wanted_initialised_ ? &wanted_ : nullptr);
    if (ret != 0) return ret;
    // The title and encoding found by the pre-pass go in before the full pass, since multi-file
    // paths begin with the title, as in "album/cd1/", and names are converted from the seed's
    // encoding.
    tp_set_exist_seed_title_name(tp_, title, title_len);
    tp_force_set_seed_encoding(tp_, encoding);
    return tp_task_parse_seed(tp_, path.c_str());
  }
  int load(const std::string& bytes, u32 mode = 0) { return load_path(write(bytes), mode); }

  std::string title() {
    char* t = nullptr;
    EXPECT_EQ(tp_get_seed_title_name(tp_, &t), 0);
    // Uses the stored length instead of stopping at a NUL, so a length that disagrees with the
    // text shows up in the comparison.
    return std::string(t, tp_->_title_name_len);
  }
  // Returns null after recording a failure if the lookup gives nothing, so callers check the
  // pointer before reading through it. The pointer is good only until the next load.
  torrent_file_info* entry(u32 index) {
    torrent_file_info* e = nullptr;
    EXPECT_EQ(tp_get_file_info(tp_, index, &e), 0);
    return e;
  }
  std::vector<std::string> trackers() {
    list* urls = nullptr;
    EXPECT_EQ(tp_get_tracker_url(tp_, &urls), 0);
    std::vector<std::string> out;
    // list_end is the node past the last one and carries no URL. The strings are copied out, so
    // the result stays valid after the parser is destroyed.
    for (list_node* n = list_begin(urls); n != list_end(urls); n = n->_next) {
      out.push_back(static_cast<const char*>(n->_data));
    }
    return out;
  }

  nbtest::TempDir dir_;
  int files_ = 0;
  torrent_parser* tp_ = nullptr;
  set wanted_{};
  // Set by want(). It decides whether load_path() passes the set or null, and whether TearDown has
  // a set to clear.
  bool wanted_initialised_ = false;
};

TEST_F(TorrentParserTest, SingleAndMultiFileTorrents) {
  ASSERT_EQ(load(single_torrent("movie.mkv", 40000)), 0);
  EXPECT_EQ(tp_get_seed_file_num(tp_), 1u);
  EXPECT_EQ(tp_has_dir(tp_), 0u);
  EXPECT_EQ(title(), "movie.mkv");
  torrent_file_info* e = entry(0);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->_file_name, "movie.mkv");
  // In a single-file torrent the title is the file name and there is no directory part.
  EXPECT_STREQ(e->_file_path, "");
  EXPECT_EQ(e->_file_offset, 0u);
  EXPECT_EQ(e->_file_size, 40000u);
  EXPECT_EQ(tp_get_piece_num(tp_), 3u);
  EXPECT_GT(tp_->_seed_file_size, 0u);

  ASSERT_EQ(load(multi_torrent("album", {{{"cd1", "a.flac"}, 10000},
                                         {{"b.txt"}, 0},
                                         {{"cd2", "x", "c.flac"}, 30001}})),
            0);
  EXPECT_EQ(tp_get_seed_file_num(tp_), 3u);
  EXPECT_EQ(tp_has_dir(tp_), 1u);
  EXPECT_EQ(tp_get_file_total_size(tp_), 40001u);
  EXPECT_EQ(tp_get_piece_size(tp_), 16384u);
  EXPECT_EQ(tp_get_piece_num(tp_), 3u);  // rounded up
  // An offset is the sum of the sizes before it. The empty b.txt adds nothing, so it and c.flac
  // both start at 10000, and the total is 10000 + 0 + 30001 = 40001.
  const struct {
    const char* path;
    const char* name;
    u64 offset, size;
  } expect[] = {{"album/cd1/", "a.flac", 0, 10000},
                {"album/", "b.txt", 10000, 0},
                {"album/cd2/x/", "c.flac", 10000, 30001}};
  for (u32 i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    e = entry(i);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->_file_path, expect[i].path);
    EXPECT_STREQ(e->_file_name, expect[i].name);
    EXPECT_EQ(e->_file_offset, expect[i].offset);
    EXPECT_EQ(e->_file_size, expect[i].size);
  }
  u8* hashes = nullptr;
  u32 hash_len = 0;
  ASSERT_EQ(tp_get_piece_hash(tp_, &hashes, &hash_len), 0);
  // 40001 bytes in pieces of 16384 make 2 full pieces and a partial one, and 3 hashes of 20 bytes
  // are 60.
  EXPECT_EQ(hash_len, 60u);
  // With three files, index 3 is the first one out of range.
  EXPECT_EQ(tp_get_file_info(tp_, 3, &e), BT_ERR_FILE_INDEX);
  u64 size = 0;
  EXPECT_EQ(tp_get_sub_file_size(tp_, 2, &size), 0);
  EXPECT_EQ(size, 30001u);
  EXPECT_EQ(tp_get_sub_file_size(tp_, 3, &size), BT_ERR_FILE_INDEX);
}

TEST_F(TorrentParserTest, CopiesOutPathsAndNamesWithinTheRoom) {
  ASSERT_EQ(load(multi_torrent("t", {{{"dir", "name.bin"}, 5}})), 0);
  char path[64];
  char name[64];
  u32 path_room = 6;  // "t/dir/" needs 7
  u32 name_room = sizeof(name);
  // One short buffer fails the whole call, yet both sizes come back as the room needed with the
  // NUL: 6 + 1 for the path and 8 + 1 for the name, although the name's buffer was large enough.
  EXPECT_EQ(tp_get_file_path_and_name(tp_, 0, path, &path_room, name, &name_room),
            OB_ERR_BUFFER_SHORT);
  EXPECT_EQ(path_room, 7u);
  EXPECT_EQ(name_room, 9u);
  // The sizes reported by the failed call are passed straight back in as the rooms. On success the
  // same variables hold the text lengths without the NUL, 6 and 8.
  ASSERT_EQ(tp_get_file_path_and_name(tp_, 0, path, &path_room, name, &name_room), 0);
  EXPECT_STREQ(path, "t/dir/");
  EXPECT_STREQ(name, "name.bin");
  EXPECT_EQ(path_room, 6u);
  EXPECT_EQ(name_room, 8u);

  // "name.bin" has 8 characters, so 8 bytes would hold the text but not its NUL.
  u32 room = 8;
  EXPECT_EQ(tp_get_file_name(tp_, 0, name, &room), OB_ERR_BUFFER_SHORT);
  room = 9;
  ASSERT_EQ(tp_get_file_name(tp_, 0, name, &room), 0);
  EXPECT_EQ(room, 8u);
  char joined[32];
  // The joined path and name take 14 characters, so 14 is one byte short and 15 is the exact fit.
  room = 14;
  u64 size = 0;
  EXPECT_EQ(tp_get_file_info_detail(tp_, 0, joined, &room, &size), OB_ERR_BUFFER_SHORT);
  room = 15;
  ASSERT_EQ(tp_get_file_info_detail(tp_, 0, joined, &room, &size), 0);
  EXPECT_STREQ(joined, "t/dir/name.bin");
  EXPECT_EQ(size, 5u);
}

TEST_F(TorrentParserTest, OnlyWantedFilesKeepNamesAndPaths) {
  want({1});
  ASSERT_EQ(load(multi_torrent("w", {{{"a"}, 3}, {{"d", "b"}, 4}})), 0);
  torrent_file_info* e = nullptr;
  // The lookup reports an error and still hands out the entry, so a caller must not take this code
  // to mean that the pointer is unset.
  EXPECT_EQ(tp_get_file_info(tp_, 0, &e), BT_ERR_FILE_NOT_WANTED);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->_file_name, nullptr);
  EXPECT_EQ(e->_file_size, 3u);  // offset and size stay for the range switch
  char buffer[16];
  u32 room = sizeof(buffer);
  EXPECT_EQ(tp_get_file_name(tp_, 0, buffer, &room), BT_ERR_FILE_NOT_WANTED);
  e = entry(1);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->_file_path, "w/d/");
  EXPECT_STREQ(e->_file_name, "b");
  // The unwanted file's 3 bytes still count towards the offset.
  EXPECT_EQ(e->_file_offset, 3u);
}

TEST_F(TorrentParserTest, TrackersAndNodes) {
  const std::string announce_list =
      bl({strs({"http://b.test/2"}), strs({"http://a.test/1", "http://d.test/4"}), bs("x")});
  ASSERT_EQ(load(single_torrent("f", 1,
                                {{"announce", bs("http://a.test/1;http://b.test/2;udp://c.test:3")},
                                 {"announce-list", announce_list},
                                 {"nodes", bl({bl({bs("10.1.2.3"), bi(6881)}),
                                               bl({bs("router.host.test"), bi(6881)}),
                                               bl({bs("127.0.0.1"), bi(65536 + 80)}),
                                               bl({bi(1), bi(2)})})}})),
            0);
  // The pieces of "announce", split at ';', come first in their own order. From "announce-list"
  // only the fourth URL is new, since the other two are already known, and the bare string
  // standing where a list belongs adds nothing.
  EXPECT_EQ(trackers(), (std::vector<std::string>{"http://a.test/1", "http://b.test/2",
                                                    "udp://c.test:3", "http://d.test/4"}));
  list* nodes = nullptr;
  ASSERT_EQ(tp_get_dht_node_list(tp_, &nodes), 0);
  ASSERT_EQ(list_size(nodes), 2u);  // the host name and the malformed pair are skipped
  auto* first = static_cast<tp_dht_node*>(list_begin(nodes)->_data);
  auto* second = static_cast<tp_dht_node*>(list_begin(nodes)->_next->_data);
  // Copying the four bytes in address order gives the expected value on a host of either byte
  // order.
  const u8 ip[4] = {10, 1, 2, 3};
  u32 expected_ip = 0;
  std::memcpy(&expected_ip, ip, 4);  // network byte order
  EXPECT_EQ(first->_ip, expected_ip);
  EXPECT_EQ(first->_port, 6881);
  EXPECT_EQ(second->_port, 80);  // the low 16 bits

  // The split stops at the first empty piece.
  ASSERT_EQ(load(single_torrent("f", 1, {{"announce", bs("http://a.test/1;;http://b.test/2")}})), 0);
  EXPECT_EQ(trackers(), (std::vector<std::string>{"http://a.test/1"}));
}

// Names by switch mode and seed encoding. "中" is D6 D0 in GBK, A4 A4 in Big5, E4 B8 AD in UTF-8.
TEST_F(TorrentParserTest, NamesFollowTheSwitchModeAndSeedEncoding) {
  const std::string gbk = "\xD6\xD0", big5 = "\xA4\xA4", utf8 = "\xE4\xB8\xAD";
  // The cases show modes 1, 2 and 3 asking for GBK, UTF-8 and Big5 output, and mode 5 standing for
  // the configured default. A torrent that declares no encoding is read as GBK.
  struct Case {
    const char* what;
    std::string torrent;
    u32 mode;
    int result;
    std::string title;
  } cases[] = {
      {"mode 0 keeps the bytes", single_torrent(gbk + ".txt", 1), 0, 0, gbk + ".txt"},
      {"mode 1 of a GBK torrent copies", single_torrent(gbk, 1), 1, 0, gbk},
      {"mode 2 converts GBK to UTF-8", single_torrent(gbk, 1), 2, 0, utf8},
      {"GBK to Big5 is refused", single_torrent(gbk, 1), 3, BT_ERR_GBK_TO_BIG5, ""},
      {"name.utf-8 is preferred", single_torrent("plain", 1, {}, {{"name.utf-8", bs(utf8)}}), 2,
       0, utf8},
      {"an unconvertible name.utf-8 falls back to name",
       single_torrent("plain", 1, {}, {{"name.utf-8", bs("\xFF\xFE")}}), 1, 0, "plain"},
      {"mode 4 needs name.utf-8", single_torrent("plain", 1), 4, BT_ERR_NO_UTF8_NAME, ""},
      {"mode 4 takes name.utf-8", single_torrent("plain", 1, {}, {{"name.utf-8", bs(utf8)}}), 4, 0,
       utf8},
      {"codepage 950 is Big5", single_torrent(big5, 1, {{"codepage", bi(950)}}), 2, 0, utf8},
      {"Big5 to GBK is refused", single_torrent(big5, 1, {{"codepage", bi(950)}}), 1,
       BT_ERR_BIG5_TO_GBK, ""},
      {"encoding UTF-8 to GBK", single_torrent(utf8, 1, {{"encoding", bs("UTF-8")}}), 1, 0, gbk},
      {"encoding utf8 to Big5", single_torrent(utf8, 1, {{"encoding", bs("utf8")}}), 3, 0, big5},
      {"a bad UTF-8 name to GBK", single_torrent("\xE4\xB8", 1, {{"encoding", bs("UTF-8")}}), 1,
       BT_ERR_UTF8_TO_GBK, ""},
      {"mode 5 is the default (1)", single_torrent(utf8, 1, {{"encoding", bs("UTF8")}}), 5, 0, gbk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(load(c.torrent, c.mode), c.result);
    // After a refusal tp_ may be null, because load_path() can return before creating a parser, so
    // the title is read only on success.
    if (c.result == 0) {
      EXPECT_EQ(title(), c.title);
    }
  }

  // Paths follow the same table: "path.utf-8" first in modes 1 to 3, required in mode 4.
  const std::string utf8_entry =
      bd({{"length", bi(2)}, {"path", strs({"p"})}, {"path.utf-8", strs({utf8, "n"})}});
  const std::string torrent = bd(
      {{"encoding", bs("UTF-8")},
       {"info", bd({{"files", bl({utf8_entry})},
                    {"name", bs("t")},
                    {"name.utf-8", bs("t")},
                    {"piece length", bi(16384)},
                    {"pieces", bs(std::string(20, 'h'))}})}});
  ASSERT_EQ(load(torrent, 1), 0);
  // The directory element is taken from "path.utf-8" and converted from UTF-8 to GBK, while the
  // ASCII name "n" is the same in both.
  EXPECT_STREQ(entry(0)->_file_path, ("t/" + gbk + "/").c_str());
  EXPECT_STREQ(entry(0)->_file_name, "n");
  ASSERT_EQ(load(torrent, 0), 0);
  EXPECT_STREQ(entry(0)->_file_path, "t/");
  EXPECT_STREQ(entry(0)->_file_name, "p");
  // The torrent has "name.utf-8" but its entry has no "path.utf-8", so here the refusal comes from
  // the file entry and not from the title.
  EXPECT_EQ(load(multi_torrent("t", {{{"a"}, 1}}, 16384, {}, {{"name.utf-8", bs("t")}}), 4),
            BT_ERR_NO_UTF8_NAME);

  tp_destroy(tp_);
  // Modes run from 0 to 5, so 6 is the first invalid one. The parser's creation, the pre-pass and
  // the default setter each refuse it.
  EXPECT_EQ(tp_create(&tp_, 6, nullptr), BT_ERR_SWITCH_MODE);
  EXPECT_EQ(tp_pre_parser_seed(write(single_torrent("x", 1)).c_str(), 6, nullptr, nullptr,
                               nullptr, nullptr),
            BT_ERR_SWITCH_MODE);
  EXPECT_EQ(tp_set_default_switch_mode(6), BT_ERR_SWITCH_MODE);
  ASSERT_EQ(tp_set_default_switch_mode(2), 0);
  // The bytes are GBK and mode 5 now resolves to 2, so the title comes out as UTF-8. The new
  // default is also written to the settings, which the read below confirms.
  EXPECT_EQ(load(single_torrent(gbk, 1), 5), 0);
  EXPECT_EQ(title(), utf8);
  u32 stored = 0;
  settings_get_int_item("bt.encoding_switch_mode", &stored);
  EXPECT_EQ(stored, 2u);
}

TEST_F(TorrentParserTest, ConversionTableAndRoom) {
  // The third and fourth arguments are the source and target encodings: 0 is GBK, 1 is UTF-8 and 2
  // is Big5. These numbers differ from the switch modes, where 1 means GBK output and 3 means
  // Big5.
  char out[8];
  u32 n = 0;
  // With no room at all even the NUL cannot be stored, so a plain copy fails too.
  EXPECT_EQ(tp_get_encoding_str("abc", 3, 0, 0, out, 0, &n), BT_ERR_BAD_BENCODE);
  // Equal encodings mean a plain copy, which is cut to fit and still succeeds: 10 characters into
  // 8 bytes leave 7 and the NUL.
  ASSERT_EQ(tp_get_encoding_str("abcdefghij", 10, 1, 1, out, sizeof(out), &n), 0);
  EXPECT_EQ(n, 7u);  // a copy keeps room for the NUL
  EXPECT_STREQ(out, "abcdefg");
  // GBK to Big5 and back are refused even for well-formed characters like these. The three calls
  // after them fail on the input instead: 0xFF is not valid in either source encoding, and 0x81 is
  // a GBK lead byte with no second byte.
  EXPECT_EQ(tp_get_encoding_str("\xD6\xD0", 2, 0, 2, out, sizeof(out), &n), BT_ERR_GBK_TO_BIG5);
  EXPECT_EQ(tp_get_encoding_str("\xA4\xA4", 2, 2, 0, out, sizeof(out), &n), BT_ERR_BIG5_TO_GBK);
  EXPECT_EQ(tp_get_encoding_str("\xFF", 1, 2, 1, out, sizeof(out), &n), BT_ERR_BIG5_TO_UTF8);
  EXPECT_EQ(tp_get_encoding_str("\xFF", 1, 1, 2, out, sizeof(out), &n), BT_ERR_UTF8_TO_BIG5);
  EXPECT_EQ(tp_get_encoding_str("\x81", 1, 0, 1, out, sizeof(out), &n), BT_ERR_GBK_TO_UTF8);
  // A converted text that fills the room fails rather than lose its NUL.
  EXPECT_NE(tp_get_encoding_str("\xD6\xD0\xD6\xD0\xD6\xD0", 6, 0, 1, out, sizeof(out), &n), 0);
}

// Titles and path elements that would lead out of the data directory, and hash lists that do
// not match the pieces.
TEST_F(TorrentParserTest, UnsafeNamesAndShortHashListsAreRefused) {
  const struct {
    const char* what;
    std::string torrent;
    // False for the two cases whose only defect is the hash list. Their 40000 bytes need 3 pieces
    // and so 60 hash bytes, but the list has 59 or 80. The 80 shows that being a multiple of 20 is
    // not enough.
    bool seed_info_too = true;  // piece hashes are not kept for the seed information
  } cases[] = {
      {"element ../x", multi_torrent("t", {{{"../x"}, 1}})},
      {"element a/b", multi_torrent("t", {{{"a/b"}, 1}})},
      {"element ..\\x", multi_torrent("t", {{{"..\\x"}, 1}})},
      {"directory ..", multi_torrent("t", {{{"..", "x"}, 1}})},
      {"element .", multi_torrent("t", {{{"."}, 1}})},
      {"empty element", multi_torrent("t", {{{"d", ""}, 1}})},
      {"NUL in a name", multi_torrent("t", {{{std::string("a\0b", 3)}, 1}})},
      {"empty path list", multi_torrent("t", {{{}, 1}})},
      {"title ..", multi_torrent("..", {{{"x"}, 1}})},
      {"title with /", single_torrent("a/b", 1)},
      {"single title ..", single_torrent("..", 1)},
      {"pieces 20n - 1", multi_torrent("t", {{{"x"}, 40000}}, 16384, {}, {}, -1), false},
      {"pieces 20n + 20", multi_torrent("t", {{{"x"}, 40000}}, 16384, {}, {}, 20), false},
      {"piece length 0", multi_torrent("t", {{{"x"}, 1}}, 0)},
      {"no piece length", bd({{"info", bd({{"length", bi(1)}, {"name", bs("x")}, {"pieces", bs("")}})}})},
      {"no info", bd({{"announce", bs("x")}})},
      {"entry without length", bd({{"info", bd({{"files", bl({bd({{"length", bs("1")}, {"path", strs({"a"})}})})},
                                                {"name", bs("t")}, {"piece length", bi(16384)},
                                                {"pieces", bs("")}})}})},
      {"root not a dictionary", bl({bi(1)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = write(c.torrent);
    tp_destroy(tp_);
    tp_ = nullptr;
    // The parser is created directly, without the pre-pass, so the refusal has to come from the
    // full pass. The title is preset to a harmless "t", which means the bad titles must be caught
    // in the torrent's own data.
    ASSERT_EQ(tp_create(&tp_, 0, nullptr), 0);
    tp_set_exist_seed_title_name(tp_, "t", 1);
    EXPECT_EQ(tp_task_parse_seed(tp_, path.c_str()), BT_ERR_BAD_BENCODE);
    if (!c.seed_info_too) continue;
    tp_seed_info* info = nullptr;
    EXPECT_NE(tp_get_seed_info(path.c_str(), 0, &info), 0);
    // A failed call leaves the output null, so there is nothing to release in these cases.
    EXPECT_EQ(info, nullptr);
  }
  // Without piece hashes kept the hash list is not read at all.
  const std::string path = write(multi_torrent("t", {{{"x"}, 40000}}, 16384, {}, {}, -1));
  tp_seed_info* info = nullptr;
  // The list is one byte short, as in the refused case above, but this call still succeeds.
  ASSERT_EQ(tp_get_seed_info(path.c_str(), 0, &info), 0);
  tp_release_seed_info(info);
}

TEST_F(TorrentParserTest, WindowSettingAndMissingFile) {
  // The pre-pass is the first to open the file, so the error comes from there and no parser is
  // created.
  EXPECT_EQ(load_path(dir_.file("absent.torrent"), 0), BT_ERR_NO_SEED_FILE);
  settings_set_int_item("bt.seed_read_max_len", 15);
  // The module is restarted after each change of the setting, so the load runs in a module
  // initialised with the new value. The restart also leaves it initialised for TearDown to shut
  // down.
  uninit_tp_module();
  ASSERT_EQ(init_tp_module(), 0);
  // 15 is refused and 16 is accepted, so 16 is the lower limit of the window.
  EXPECT_EQ(load(single_torrent("x", 1)), BT_ERR_WINDOW_TOO_SMALL);
  settings_set_int_item("bt.seed_read_max_len", 16);
  uninit_tp_module();
  ASSERT_EQ(init_tp_module(), 0);
  EXPECT_EQ(load(single_torrent("x", 1)), 0);  // the smallest window reads a whole torrent
}

TEST_F(TorrentParserTest, PrePassCountsAndCopiesTheTitle) {
  const std::string path = write(multi_torrent("title", {{{"a"}, 1}, {{"b"}, 2}}, 16384,
                                               {{"encoding", bs("Big5")}}));
  char title[8];
  u32 room = 5;  // "title" needs 6
  // The encoding starts at a value the torrent does not stand for, so the later check shows that
  // the call really wrote it.
  u32 encoding = 9, count = 0;
  EXPECT_EQ(tp_pre_parser_seed(path.c_str(), 0, &encoding, &count, title, &room),
            OB_ERR_BUFFER_SHORT);
  room = 6;
  ASSERT_EQ(tp_pre_parser_seed(path.c_str(), 0, &encoding, &count, title, &room), 0);
  EXPECT_STREQ(title, "title");
  EXPECT_EQ(room, 5u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(encoding, static_cast<u32>(TP_ENCODING_BIG5));
  // No "info": success with nothing but the count.
  room = sizeof(title);
  // A marker that shows whether the title buffer is touched. The count still holds 2 from the call
  // before, so reading 0 afterwards proves that it was written.
  title[0] = 'z';
  ASSERT_EQ(tp_pre_parser_seed(write(bd({{"x", bi(1)}})).c_str(), 0, &encoding, &count, title, &room), 0);
  EXPECT_EQ(title[0], 'z');
  EXPECT_EQ(count, 0u);
}

TEST_F(TorrentParserTest, AllocationFailuresLeaveNothing) {
  const std::string path = write(multi_torrent(
      "t", {{{"d", "a"}, 1}, {{"b"}, 2}}, 16384,
      {{"announce", bs("http://a/;http://b/")}, {"nodes", bl({bl({bs("1.2.3.4"), bi(1)})})}}));
  // Each round lets one more allocation succeed before the failures begin, so the failing point
  // moves step by step through both calls. 200 is only an upper bound on the rounds.
  for (s32 allowed = 0; allowed < 200; ++allowed) {
    SCOPED_TRACE(allowed);
    mpool_test_fail_allocations(allowed);
    tp_seed_info* info = nullptr;
    // The two calls share one budget: what the seed information uses is no longer available to the
    // task's load. The codes are not asserted one by one, since either call may fail in a given
    // round.
    const int seed = tp_get_seed_info(path.c_str(), 0, &info);
    const int task = load_path(path, 0);
    // Failures are switched off before the cleanup and the next round. After a failed call the
    // pointers released below can be null.
    mpool_test_fail_allocations(-1);
    tp_release_seed_info(info);
    tp_destroy(tp_);
    tp_ = nullptr;
    // Once both calls succeed the budget covers every allocation they make, and larger values
    // would only repeat the same run.
    if (seed == 0 && task == 0) break;
  }
  // A normal load must still work after all the aborted ones.
  EXPECT_EQ(load_path(path, 0), 0);
}

// What the independent reader reports about one torrent. Names are kept in hex and the info hash
// in upper-case hex, so the tests encode the parser's values before comparing.
struct ReaderFacts {
  std::string info_hash, name;
  u32 piece_length = 0, pieces_length = 0;
  std::vector<std::pair<u64, std::string>> files;  // length, hex path elements joined by '/'
  std::vector<std::string> trackers;
};

ReaderFacts read_facts(const std::string& path) {
  int status = -1;
  const std::string out = nbtest::run_command(
      "python3 '" + nbtest::source_dir() + "/tests/support/torrent_reader.py' '" + path + "'",
      &status);
  EXPECT_EQ(status, 0) << out;
  ReaderFacts facts;
  std::istringstream lines(out);
  std::string key;
  // Input is read token by token at whitespace. Hex keeps a name in one token even if it contains
  // spaces or bytes that are not text.
  while (lines >> key) {
    if (key == "info_hash") lines >> facts.info_hash;
    if (key == "name") lines >> facts.name;
    if (key == "piece_length") lines >> facts.piece_length;
    if (key == "pieces_length") lines >> facts.pieces_length;
    if (key == "file") {
      u64 length = 0;
      std::string elements;
      lines >> length;
      // Takes the rest of the line, including the blank after the length, which substr(1) drops.
      // An empty rest is handled separately because substr(1) would throw on it.
      std::getline(lines, elements);
      facts.files.emplace_back(length, elements.empty() ? "" : elements.substr(1));
    }
    if (key == "tracker") {
      std::string url;
      lines >> url;
      bool known = false;
      // Repeated URLs are dropped and the first position is kept, as the parser does, so both
      // lists can be compared in order.
      for (const auto& t : facts.trackers) known = known || t == url;
      if (!known) facts.trackers.push_back(url);
    }
  }
  return facts;
}

// The hex path elements of an entry below the title, as the reader prints them.
std::string entry_elements(const torrent_file_info& e, u32 title_len, bool single) {
  // A single file has no path, so there is no title prefix to strip. Without this return the
  // length computed below would wrap around.
  if (single) return nbtest::to_hex(std::string(e._file_name, e._file_name_len));
  // Skips the title and its slash: with a title of length 1, "t/dir/" has 6 bytes and leaves the 4
  // bytes "dir/".
  std::string rest(e._file_path + title_len + 1, e._file_path_len - title_len - 1);
  std::string out;
  size_t at = 0;
  // Relies on the path ending in '/'. Without it find() would return npos, at would wrap to 0 and
  // the loop would not end. For "sub/deeper/" and the name "g" the result is
  // "737562/646565706572/67".
  while (at < rest.size()) {
    const size_t slash = rest.find('/', at);
    out += nbtest::to_hex(rest.substr(at, slash - at)) + "/";
    at = slash + 1;
  }
  return out + nbtest::to_hex(std::string(e._file_name, e._file_name_len));
}

TEST_F(TorrentParserTest, CreatorTorrentsMatchAnIndependentReader) {
  const std::string d = dir_.path();
  // Each tool makes one torrent of a single file and one of a tree with nested directories and an
  // empty file. "set -e" makes a failing step fail the whole command. The file sizes differ and
  // the piece lengths vary, so the last piece is partial: mktorrent's 15 is a power of two, which
  // splits 100000 bytes into 4 pieces of 32768.
  const std::string make =
      "set -e; cd '" + d + "'; mkdir -p tree/sub/deeper; "
      "head -c 100000 /dev/urandom > one.bin; "
      "for i in $(seq 1 12); do head -c $((i * 3001)) /dev/urandom > tree/f$i; done; "
      ": > tree/sub/empty; head -c 65536 /dev/urandom > tree/sub/deeper/g; "
      "mktorrent -t 1 -l 15 -a http://127.0.0.1:1/announce -o m1.torrent one.bin >/dev/null; "
      "mktorrent -t 1 -l 16 -p -a http://127.0.0.1:1/a,http://127.0.0.1:2/b "
      "-a http://127.0.0.1:3/c -o m2.torrent tree >/dev/null; "
      "transmission-create -s 8 -t http://127.0.0.1:4/x -o t1.torrent one.bin >/dev/null; "
      "transmission-create -s 16 -p -c note -t http://127.0.0.1:5/y -t http://127.0.0.1:6/z "
      "-o t2.torrent tree >/dev/null";
  int status = -1;
  const std::string out = nbtest::run_command(make, &status);
  ASSERT_EQ(status, 0) << out << " (install-deps.sh installs mktorrent and transmission-cli)";

  for (const char* name : {"m1.torrent", "m2.torrent", "t1.torrent", "t2.torrent"}) {
    SCOPED_TRACE(name);
    const std::string path = d + "/" + name;
    const ReaderFacts facts = read_facts(path);
    ASSERT_EQ(load_path(path, 0), 0);
    // The file count alone would not do, since a directory torrent may hold just one file and its
    // entry would then have a title to strip.
    const bool single = facts.files.size() == 1 && tp_has_dir(tp_) == 0;
    u8* hash = nullptr;
    ASSERT_EQ(tp_get_file_info_hash(tp_, &hash), 0);
    EXPECT_EQ(nbtest::to_upper_hex(hash, 20), facts.info_hash);
    EXPECT_EQ(nbtest::to_hex(title()), facts.name);
    EXPECT_EQ(tp_get_piece_size(tp_), facts.piece_length);
    EXPECT_EQ(tp_->_piece_hash_len, facts.pieces_length);
    EXPECT_EQ(trackers(), facts.trackers);
    // Must stop the test on a mismatch, because the loop below uses the same index for both lists.
    ASSERT_EQ(tp_get_seed_file_num(tp_), facts.files.size());
    u64 offset = 0;
    for (u32 i = 0; i < facts.files.size(); ++i) {
      const torrent_file_info* e = entry(i);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->_file_size, facts.files[i].first);
      // The expected offset is the running sum of the sizes already seen, so the entries must
      // follow the torrent's order without gaps. After the loop the sum is the expected total
      // size.
      EXPECT_EQ(e->_file_offset, offset);
      EXPECT_EQ(entry_elements(*e, tp_->_title_name_len, single), facts.files[i].second);
      offset += e->_file_size;
    }
    EXPECT_EQ(tp_get_file_total_size(tp_), offset);

    // The seed information says the same without keeping piece hashes.
    tp_seed_info* info = nullptr;
    // Reads the file again through the other entry point and compares it with the same facts, so
    // the two ways of parsing cannot drift apart unnoticed.
    ASSERT_EQ(tp_get_seed_info(path.c_str(), 0, &info), 0);
    EXPECT_EQ(nbtest::to_upper_hex(info->_info_hash, 20), facts.info_hash);
    EXPECT_EQ(nbtest::to_hex(std::string(info->_title_name, info->_title_name_len)), facts.name);
    EXPECT_EQ(info->_file_total_size, offset);
    ASSERT_EQ(info->_file_num, facts.files.size());
    for (u32 i = 0; i < info->_file_num; ++i) {
      const torrent_file_info& e = info->_file_info_array[i];
      // The entries sit in one array, and each one's stored index has to match its position.
      EXPECT_EQ(e._file_index, i);
      EXPECT_EQ(e._file_size, facts.files[i].first);
      EXPECT_EQ(entry_elements(e, info->_title_name_len, single), facts.files[i].second);
    }
    tp_release_seed_info(info);
  }
}

}  // namespace
