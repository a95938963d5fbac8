// The bencode codec: parses from memory and through a file window, the info hash against an
// independent reader of torrents made by mktorrent, file-entry handlers, the limits on outside
// input, and writing built values.
#include "bt_download/torrent_parser/bencode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../engine_test_env.h"
#include "common/mempool.h"
#include "interface/ob_customed_interface.h"
#include "nb_hex.h"
#include "nb_test_support.h"

namespace {

// The encoding of a value, written into a buffer of its exact room.
std::string encode(bc_obj* value) {
  // 1 MiB is ample for the values written here. The result is cut to n, the length reported, so
  // zero bytes inside strings are kept.
  std::vector<char> out(1 << 20);
  u32 n = 0;
  EXPECT_EQ(bc_obj_to_str(value, out.data(), static_cast<u32>(out.size()), &n), 0);
  return std::string(out.data(), n);
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Holds what a parse needs around it: the slabs that values are made from, a directory for input
// files and the window the parser works in. The parser uses window_ directly, so only one parser
// may be alive at a time.
class BencodeTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(init_bc_slabs(), 0);
  }
  void TearDown() override {
    // Restores the real file read even when a test stopped at a failed assertion before doing so
    // itself. Otherwise the next test would read through the replacement.
    ci_set(CI_FS_READ, nullptr);
    uninit_bc_slabs();
    EngineTest::TearDown();
  }

  // Parses text held in a window of its own size (at least the smallest window); *out owned.
  int parse_memory(const std::string& text, bc_obj** out) {
    window_.assign(text.begin(), text.end());
    // The added bytes are zeros and are not input: the parser is told text.size() as the length of
    // the data. So "i12" still ends after three bytes and fails for want of its "e".
    if (window_.size() < BC_MIN_WINDOW) window_.resize(BC_MIN_WINDOW);
    bc_parser* parser = nullptr;
    int ret = bc_parser_create(window_.data(), static_cast<u32>(window_.size()),
                               static_cast<u32>(text.size()), &parser);
    if (ret == 0) ret = bc_parser_str(parser, out);
    // The parser may be null here if its creation failed. The parsed value outlives the parser,
    // and the caller frees it with bc_obj_uninit.
    bc_parser_destory(parser);
    return ret;
  }

  // A file parser over the bytes through a window of `capacity` bytes.
  bc_parser* file_parser(const std::string& bytes, u32 capacity) {
    // Numbered names give each input its own file, so several can be made in one test.
    const std::string path = dir_.file("t" + std::to_string(files_++));
    EXPECT_TRUE(nbtest::write_file(path, bytes));
    return path_parser(path, capacity);
  }
  // Uses EXPECT because ASSERT can't return from a function that has a result. The parser starts
  // with 0 bytes in its window, since the data is to come from the file. The caller destroys it.
  bc_parser* path_parser(const std::string& path, u32 capacity) {
    window_.assign(capacity, 0);
    bc_parser* parser = nullptr;
    EXPECT_EQ(bc_parser_create(window_.data(), capacity, 0, &parser), 0);
    EXPECT_EQ(bc_parser_init_file_para(parser, path.c_str()), 0);
    return parser;
  }

  nbtest::TempDir dir_;
  std::vector<char> window_;
  int files_ = 0;
};

struct ParseCase {
  const char* name;
  std::string input;
  int result;
  std::string written;  // the encoding written back (empty: the input itself)
};

// The table fixes which odd inputs are accepted. An integer's digits don't fail the parse:
// 18446744073709551615 is kept, while one more, a minus sign or no digits read 0. A bad length
// prefix is refused instead, as it decides where the next value starts. Lists and dictionaries may
// nest 256 deep; a key or an integer inside the innermost one adds no level.
TEST_F(BencodeTest, MemoryParsesAndWritesBack) {
  const ParseCase cases[] = {
      {"integer", "i42e", 0, ""},
      {"largest integer", "i18446744073709551615e", 0, ""},
      {"integer past 64 bits reads 0", "i18446744073709551616e", 0, "i0e"},
      {"minus sign reads 0", "i-3e", 0, "i0e"},
      {"no digits read 0", "ie", 0, "i0e"},
      {"string", "4:spam", 0, ""},
      {"empty string", "0:", 0, ""},
      {"binary string", std::string("3:a\0b", 5), 0, ""},
      {"empty list", "le", 0, ""},
      {"empty dictionary", "de", 0, ""},
      {"nested", "d3:cow3:moo4:spaml1:a1:bee", 0, ""},
      {"keys sorted on writing", "d1:bi1e1:ai2ee", 0, "d1:ai2e1:bi1ee"},
      {"repeated key keeps the first", "d1:ai1e1:bi3e1:ai2ee", 0, "d1:ai1e1:bi3ee"},
      {"trailing bytes are left", "i1eXYZ", 0, "i1e"},
      {"empty input", "", BT_ERR_BAD_BENCODE, ""},
      {"unexpected first byte", "x", BT_ERR_BAD_BENCODE, ""},
      {"integer without e", "i12", BT_ERR_BAD_BENCODE, ""},
      {"string without colon", "4spam", BT_ERR_BAD_BENCODE, ""},
      {"string past the data", "5:spam", BT_ERR_BAD_BENCODE, ""},
      {"length prefix not digits", "1a:xy", OB_ERR_INVALID_ARGUMENT, ""},
      {"length prefix past 64 bits", "99999999999999999999:x", OB_ERR_INVALID_ARGUMENT, ""},
      {"string of 4 GiB", "4294967296:abc", BT_ERR_BAD_BENCODE, ""},
      {"length prefix beyond the bytes", "4000000000:" + std::string(20, 'x'),
       BT_ERR_BAD_BENCODE, ""},
      {"non-string key", "di1e1:ae", BT_ERR_BAD_BENCODE, ""},
      {"list key", "dle1:ae", BT_ERR_BAD_BENCODE, ""},
      {"unterminated list", "l1:a", BT_ERR_BAD_BENCODE, ""},
      {"dictionary without the value", "d1:a", BT_ERR_BAD_BENCODE, ""},
      {"unterminated dictionary", "d1:ai1e", BT_ERR_BAD_BENCODE, ""},
      {"bad member", "l1:ax1:be", BT_ERR_BAD_BENCODE, ""},
      {"256 nested lists", repeat("l", 256) + repeat("e", 256), 0, ""},
      {"257 nested lists", repeat("l", 257) + repeat("e", 257), BT_ERR_BAD_BENCODE, ""},
      {"256 nested dictionaries", repeat("d1:a", 256) + "i1e" + repeat("e", 256), 0, ""},
      {"257 nested dictionaries", repeat("d1:a", 257) + "i1e" + repeat("e", 257),
       BT_ERR_BAD_BENCODE, ""},
      {"10,000 nested lists", repeat("l", 10000), BT_ERR_BAD_BENCODE, ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a non-null dummy, so that the null expected after a failure must have been written
    // by the parser.
    bc_obj* value = reinterpret_cast<bc_obj*>(0x1);
    ASSERT_EQ(parse_memory(c.input, &value), c.result);
    if (c.result != 0) {
      EXPECT_EQ(value, nullptr);
      continue;
    }
    ASSERT_NE(value, nullptr);
    // With no written text given, the input itself must come back byte for byte.
    EXPECT_EQ(encode(value), c.written.empty() ? c.input.substr(0, c.input.find("XYZ"))
                                               : c.written);
    bc_obj_uninit(value);
  }
}

// _encoded_length counts the bytes of the text as it stood, not those of the value: "i007e" reads
// as 7 and counts 5, and "i-3e" reads as 0 and counts 4.
TEST_F(BencodeTest, ParsedFieldsHoldTheText) {
  const struct {
    std::string input;
    u64 value;
    u32 encoded_length;
  } ints[] = {{"i-3e", 0, 4}, {"ie", 0, 2}, {"i007e", 7, 5}, {"i1234567890e", 1234567890, 12}};
  for (const auto& c : ints) {
    SCOPED_TRACE(c.input);
    bc_obj* value = nullptr;
    ASSERT_EQ(parse_memory(c.input, &value), 0);
    bc_int* number = bc_as_int(value);
    ASSERT_NE(number, nullptr);
    EXPECT_EQ(number->_value, c.value);
    EXPECT_EQ(number->_encoded_length, c.encoded_length);
    bc_obj_uninit(value);
  }

  bc_obj* value = nullptr;
  ASSERT_EQ(parse_memory("d4:name5:hello6:lengthi9e5:peersl2:p12:p2ee", &value), 0);
  bc_dict* dict = bc_as_dict(value);
  ASSERT_NE(dict, nullptr);
  // Set because the dictionary has a "length" key of its own.
  EXPECT_EQ(dict->_has_length, 1u);
  bc_obj* found = nullptr;
  ASSERT_EQ(bc_dict_get_value(dict, "name", &found), 0);
  bc_str* name = bc_as_str(found);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name->_value, "hello");
  EXPECT_EQ(name->_length, 5u);
  // "5:hello" is two bytes of prefix and five of text.
  EXPECT_EQ(name->_encoded_length, 7u);
  ASSERT_EQ(bc_dict_get_value(dict, "peers", &found), 0);
  bc_list* peers = bc_as_list(found);
  ASSERT_NE(peers, nullptr);
  EXPECT_EQ(list_size(&peers->_list), 2u);
  // A missing key is no error: the call answers 0 and sets found to null, so a caller must test
  // found and not just the result.
  ASSERT_EQ(bc_dict_get_value(dict, "missing", &found), 0);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(bc_dict_get_value(nullptr, "name", &found), OB_ERR_INVALID_ARGUMENT);
  // dict is the same object as value, so this one call releases the parse and value must not be
  // freed again.
  EXPECT_EQ(bc_dict_uninit(dict), 0);
}

TEST_F(BencodeTest, WindowAndFileLimits) {
  char window[64];
  bc_parser* parser = reinterpret_cast<bc_parser*>(0x1);
  // 15 is one below the smallest window. The second refusal is for 17 bytes of data said to lie in
  // a window of 16.
  EXPECT_EQ(bc_parser_create(window, 15, 0, &parser), BT_ERR_WINDOW_TOO_SMALL);
  EXPECT_EQ(parser, nullptr);
  EXPECT_EQ(bc_parser_create(window, 16, 17, &parser), OB_ERR_INVALID_ARGUMENT);

  ASSERT_EQ(bc_parser_create(window, sizeof(window), 0, &parser), 0);
  // A parser whose file could not be opened stays usable: the same one is given the empty file
  // next, and that is refused already at this call, before any parse.
  EXPECT_EQ(bc_parser_init_file_para(parser, dir_.file("absent").c_str()), BT_ERR_NO_SEED_FILE);
  ASSERT_TRUE(nbtest::write_file(dir_.file("empty"), ""));
  EXPECT_EQ(bc_parser_init_file_para(parser, dir_.file("empty").c_str()), BT_ERR_BAD_BENCODE);
  EXPECT_EQ(bc_parser_destory(parser), 0);  // closes the empty file it opened
  EXPECT_EQ(bc_parser_destory(nullptr), 0);

  // A token a full window cannot hold, and one cut short by the end of the file.
  bc_obj* value = nullptr;
  // The integer takes 42 bytes and the window holds 16, so a refill can't complete it and the
  // answer is the refill error. The unfinished list after it does fit, so there the input is to
  // blame and the answer is bad bencode.
  parser = file_parser("i" + std::string(40, '7') + "e", 16);
  EXPECT_EQ(bc_parser_str(parser, &value), BT_ERR_WINDOW_REFILL);
  bc_parser_destory(parser);
  parser = file_parser("l4:spam", 16);
  EXPECT_EQ(bc_parser_str(parser, &value), BT_ERR_BAD_BENCODE);
  bc_parser_destory(parser);
  // A length prefix beyond what the file holds is refused before the bytes are allocated.
  mpool_test_fail_allocations(2);  // the string record and nothing more
  parser = nullptr;
  ASSERT_EQ(bc_parser_create(window, sizeof(window), 0, &parser), 0);
  ASSERT_TRUE(nbtest::write_file(dir_.file("long"), "4000000000:" + std::string(20, 'x')));
  ASSERT_EQ(bc_parser_init_file_para(parser, dir_.file("long").c_str()), 0);
  // With allocations this limited, a try to get 4000000000 bytes would fail for lack of memory.
  // The bad bencode answer shows that the length was checked first.
  EXPECT_EQ(bc_parser_str(parser, &value), BT_ERR_BAD_BENCODE);
  // Lifts the limit, which would otherwise reach into the tests that follow.
  mpool_test_fail_allocations(-1);
  EXPECT_EQ(value, nullptr);
  bc_parser_destory(parser);
}

// The file read that serves the first refill, then fails.
struct FailingReads {
  std::string bytes;
  u32 offset = 0;
  int reads = 0;
};
// Global because the read hook is a plain function with no argument through which a test could
// pass its state.
FailingReads g_reads;

s32 read_then_fail(s32 /*file*/, char* buffer, u32 size, u32* count) {
  // The failing call is counted too, so a parse that gives up at once leaves reads at 2.
  if (++g_reads.reads > 1) return -1;
  const u32 left = static_cast<u32>(g_reads.bytes.size()) - g_reads.offset;
  *count = size < left ? size : left;
  std::memcpy(buffer, g_reads.bytes.data() + g_reads.offset, *count);
  g_reads.offset += *count;
  return 0;
}

TEST_F(BencodeTest, ReadFailureWhileRefillingIsReported) {
  g_reads = FailingReads{};
  // The text is 242 bytes and the window 32, so one read can't bring it all and the parse must ask
  // for a second.
  g_reads.bytes = "l" + repeat("4:abcd", 40) + "e";
  bc_parser* parser = file_parser(g_reads.bytes, 32);
  // Set only after the file is open. From here the bytes come from memory and the open file is
  // ignored.
  ci_set(CI_FS_READ, reinterpret_cast<void*>(read_then_fail));
  bc_obj* value = nullptr;
  EXPECT_EQ(bc_parser_str(parser, &value), BT_ERR_WINDOW_REFILL);
  // The strings parsed before the failure are not handed out as a partial list.
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(g_reads.reads, 2);
  ci_set(CI_FS_READ, nullptr);
  bc_parser_destory(parser);
}

TEST_F(BencodeTest, FileStringsStreamThroughTheWindowAndAreHashed) {
  std::string body(5000, '\0');
  // 131 is odd, so every 256 bytes in a row hold each byte value once. The body thus contains
  // zeros, digits and bencode's own letters, and it parses only if strings are taken by their
  // length.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  const std::string info = "d6:lengthi5000e4:name1:f6:pieces5000:" + body + "e";
  const std::string torrent = "d7:comment" + std::to_string(body.size()) + ":" + body +
                              "4:info" + info + "e";
  // First with the piece hashes kept, then without. Dropping them may change neither the info hash
  // nor the recorded length; only the pointer to the bytes becomes null.
  for (u32 keep : {1u, 0u}) {
    SCOPED_TRACE(keep);
    bc_parser* parser = file_parser(torrent, 1024);
    // Must come before the parse, because the hash is taken while the bytes pass through the
    // window and they are gone afterwards.
    ASSERT_EQ(bc_parser_init_sha1_para(parser), 0);
    ASSERT_EQ(bc_parser_piece_hash_set(parser, keep), 0);
    bc_obj* root = nullptr;
    ASSERT_EQ(bc_parser_str(parser, &root), 0);
    u32 used = 0;
    ASSERT_EQ(bc_parser_get_used_str_len(parser, &used), 0);
    // Counts the bytes consumed from the whole file, not the position in the 1024-byte window.
    EXPECT_EQ(used, torrent.size());
    u8 hash[20];
    ASSERT_EQ(bc_parser_get_info_hash(parser, hash), 0);
    EXPECT_EQ(nbtest::to_hex(hash, 20), nbtest::sha1_hex(info));

    bc_obj* found = nullptr;
    bc_dict_get_value(bc_as_dict(root), "comment", &found);
    ASSERT_NE(bc_as_str(found), nullptr);
    // Compared by length, as a C string would end at the first zero byte in the body.
    EXPECT_EQ(std::string(bc_as_str(found)->_value, bc_as_str(found)->_length), body);
    bc_dict_get_value(bc_as_dict(root), "info", &found);
    bc_dict_get_value(bc_as_dict(found), "pieces", &found);
    bc_str* pieces = bc_as_str(found);
    ASSERT_NE(pieces, nullptr);
    EXPECT_EQ(pieces->_length, 5000u);
    if (keep) {
      EXPECT_EQ(std::string(pieces->_value, pieces->_length), body);
    } else {
      EXPECT_EQ(pieces->_value, nullptr);
    }
    bc_obj_uninit(root);
    bc_parser_destory(parser);
  }
}

TEST_F(BencodeTest, InfoHashCoversOnlyTheFirstTopInfo) {
  // An "info" key inside the info value, and a second one after it, leave the hash alone.
  const std::string info = "d4:infoi1e4:name1:xe";
  const std::string torrent = "d4:info" + info + "4:infoi2ee";
  // The info value is 20 bytes long and the window 16, so the hashed range also crosses a refill.
  bc_parser* parser = file_parser(torrent, 16);
  ASSERT_EQ(bc_parser_init_sha1_para(parser), 0);
  bc_obj* root = nullptr;
  ASSERT_EQ(bc_parser_str(parser, &root), 0);
  u8 hash[20];
  ASSERT_EQ(bc_parser_get_info_hash(parser, hash), 0);
  EXPECT_EQ(nbtest::to_hex(hash, 20), nbtest::sha1_hex(info));
  bc_obj_uninit(root);
  bc_parser_destory(parser);
}

TEST_F(BencodeTest, IntegersAndPrefixesStraddlingTheWindowParse) {
  std::string text = "l";
  // Each round adds a 22-byte integer and a 23-byte string. The string needn't fit the smallest
  // window, because only its prefix has to be held whole and its bytes can arrive over several
  // refills.
  for (int i = 0; i < 30; ++i) text += "i18446744073709551615e20:abcdefghijklmnopqrst";
  text += "e";
  // Changing the size one byte at a time moves the refills to different places within the tokens.
  for (u32 capacity = 22; capacity <= 64; ++capacity) {  // the longest token is 22 bytes
    SCOPED_TRACE(capacity);
    bc_parser* parser = file_parser(text, capacity);
    bc_obj* value = nullptr;
    ASSERT_EQ(bc_parser_str(parser, &value), 0);
    EXPECT_EQ(encode(value), text);
    bc_obj_uninit(value);
    bc_parser_destory(parser);
  }
}

// A length prefix (leading zeros are read as digits) that ends exactly where the window ends:
// the string's bytes all come from the next refill.
TEST_F(BencodeTest, StringBytesStartingAtTheWindowsEndAreRefilled) {
  for (u32 capacity = BC_MIN_WINDOW; capacity <= 40; ++capacity) {
    SCOPED_TRACE(capacity);
    // The zeros and "5:" fill the window exactly: for 16 bytes that is 14 zeros and two more
    // characters, so "hello" starts with the first byte of the next refill.
    const std::string text = std::string(capacity - 2, '0') + "5:hello";
    bc_parser* parser = file_parser(text, capacity);
    bc_obj* value = nullptr;
    ASSERT_EQ(bc_parser_str(parser, &value), 0);
    ASSERT_NE(bc_as_str(value), nullptr);
    EXPECT_EQ(std::string(bc_as_str(value)->_value, bc_as_str(value)->_length), "hello");
    bc_obj_uninit(value);
    bc_parser_destory(parser);
  }
}

// Records what the handler was given and holds the answer it is to return.
struct Seen {
  std::vector<u64> lengths;
  int answer = 0;
  void* argument = nullptr;
};

// Stands in for a real file-entry handler. It neither keeps nor frees the entry, and its answer
// decides whether the parse goes on: any error code it returns becomes the parser's result.
int note_entry(void* user_data, void* argument, bc_dict* entry) {
  Seen* seen = static_cast<Seen*>(user_data);
  seen->argument = argument;
  bc_obj* length = nullptr;
  bc_dict_get_value(entry, "length", &length);
  // An entry whose length is missing or not an integer is noted as 0.
  seen->lengths.push_back(bc_as_int(length) != nullptr ? bc_as_int(length)->_value : 0);
  return seen->answer;
}

// Of the three entries, those with lengths 5 and 7 count as files; the middle one has only "size".
// With a handler or the pre-parser flag, the two leave the list and one entry stays. With neither,
// all three stay. Answering 77 stops the parse after the first entry.
TEST_F(BencodeTest, FileEntriesInListsGoToTheHandler) {
  const std::string text =
      "d5:filesld6:lengthi5e4:pathl1:aeed4:pathl1:ce4:sizei1eed6:lengthi7e4:pathl1:beee"
      "6:lengthi9ee";
  const struct {
    const char* name;
    bool handler;
    u32 pre_parser;
    int answer;
    int result;
    std::vector<u64> handed;
    u32 kept;  // entries left in "files"
  } cases[] = {
      {"handler", true, 0, 0, 0, {5, 7}, 1},
      {"pre-parser without a handler", false, 1, 0, 0, {}, 1},
      {"neither", false, 0, 0, 0, {}, 3},
      {"handler error ends the parse", true, 0, 77, 77, {5}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One file entry takes 24 bytes, so with this window an entry is put together across refills
    // before it is handed over.
    bc_parser* parser = file_parser(text, 16);
    Seen seen;
    seen.answer = c.answer;
    int argument = 0;
    if (c.handler) bc_parser_set_file_dict_handler(parser, note_entry, &seen, &argument);
    bc_parser_set_pre_parser(parser, c.pre_parser);
    bc_obj* root = nullptr;
    ASSERT_EQ(bc_parser_str(parser, &root), c.result);
    EXPECT_EQ(seen.lengths, c.handed);
    if (c.handler) {
      EXPECT_EQ(seen.argument, &argument);
    }
    if (c.result == 0) {
      // The count is the same whether the entries were handed over, dropped or kept.
      EXPECT_EQ(parser->_length_count, 3u);  // the top dictionary's own "length" counts too
      bc_obj* files = nullptr;
      bc_dict_get_value(bc_as_dict(root), "files", &files);
      ASSERT_NE(bc_as_list(files), nullptr);
      EXPECT_EQ(list_size(&bc_as_list(files)->_list), c.kept);
      bc_obj_uninit(root);
    } else {
      EXPECT_EQ(root, nullptr);
    }
    bc_parser_destory(parser);
  }
}

TEST_F(BencodeTest, BuiltDictionaryIsWrittenInKeyByteOrder) {
  bc_dict* dict = nullptr;
  ASSERT_EQ(bc_dict_create(&dict), 0);
  bc_int* number = nullptr;
  ASSERT_EQ(bc_int_create_with_value(6881, &number), 0);
  EXPECT_EQ(number->_encoded_length, 6u);
  // Once set, the value belongs to the dictionary and is freed with it, which is why number and
  // text can be used again below without freeing what they pointed to.
  ASSERT_EQ(bc_dict_set_value(dict, "port", &number->_head), 0);
  bc_str* text = nullptr;
  ASSERT_EQ(bc_str_create_with_value("abc", 3, &text), 0);
  ASSERT_EQ(bc_dict_set_value(dict, "Zeta", &text->_head), 0);
  bc_dict* inner = nullptr;
  ASSERT_EQ(bc_dict_create(&inner), 0);
  ASSERT_EQ(bc_int_create_with_value(0, &number), 0);
  ASSERT_EQ(bc_dict_set_value(inner, "ut_metadata", &number->_head), 0);
  ASSERT_EQ(bc_dict_set_value(dict, "m", &inner->_head), 0);
  // Bytes above 0x7F test the order: compared as signed characters, the key starting with 0xC3
  // would come before "Zeta" instead of last.
  ASSERT_EQ(bc_str_create_with_value("\xff", 1, &text), 0);
  ASSERT_EQ(bc_dict_set_value(dict, "\xc3\xa9t\xc3\xa9", &text->_head), 0);

  // A key already present: the value stays the caller's.
  ASSERT_EQ(bc_int_create_with_value(1, &number), 0);
  EXPECT_EQ(bc_dict_set_value(dict, "port", &number->_head), CONTAINER_ALREADY_EXIST);
  bc_obj_uninit(&number->_head);

  // Key lengths are in bytes, so the last key counts 5 though it shows three characters. The
  // literal is split where a following "1" or "e" would be read as part of the hex escape.
  const std::string expected = "d4:Zeta3:abc1:md11:ut_metadatai0ee4:porti6881e5:\xc3\xa9t\xc3\xa9"
                               "1:\xff" "e";
  EXPECT_EQ(encode(&dict->_head), expected);

  // Every room short of the whole encoding stops with 1424 and writes nothing past it.
  std::vector<char> out(expected.size() + 1);
  for (u32 room = 0; room < expected.size(); ++room) {
    SCOPED_TRACE(room);
    std::fill(out.begin(), out.end(), '#');
    // Starts at a value no short write could leave, so the checks below show that n is set on
    // failure too, to the length of a true beginning of the encoding.
    u32 n = 99;
    EXPECT_EQ(bc_obj_to_str(&dict->_head, out.data(), room, &n), OB_ERR_BUFFER_SHORT);
    EXPECT_LE(n, room);
    EXPECT_EQ(std::string(out.data(), n), expected.substr(0, n));
    // The first byte beyond the allowed room must be untouched.
    EXPECT_EQ(out[room], '#');
  }
  bc_obj_uninit(&dict->_head);
}

// Setting up twice counts as once: a single uninit takes the slabs away, after which no integer
// can be made. A second uninit is harmless and answers 0.
TEST_F(BencodeTest, SlabsComeAndGoOnce) {
  EXPECT_EQ(init_bc_slabs(), 0);  // already there: nothing new
  bc_int* number = nullptr;
  ASSERT_EQ(bc_int_create_with_value(1, &number), 0);
  bc_obj_uninit(&number->_head);
  EXPECT_EQ(uninit_bc_slabs(), 0);
  EXPECT_EQ(bc_int_create_with_value(1, &number), OB_ERR_NO_MEMORY);  // no slab
  EXPECT_EQ(uninit_bc_slabs(), 0);
  mpool_test_fail_allocations(2);  // the third slab cannot be made: none stays
  EXPECT_EQ(init_bc_slabs(), OB_ERR_NO_MEMORY);
  mpool_test_fail_allocations(-1);
  EXPECT_EQ(bc_int_create_with_value(1, &number), OB_ERR_NO_MEMORY);
  // Puts the slabs back, so the fixture's TearDown finds the state it expects.
  ASSERT_EQ(init_bc_slabs(), 0);
}

// Torrents made by mktorrent: the info hash equals the independent reader's, whatever the
// window, with piece hashes kept or not and with file entries handed to a handler.
TEST_F(BencodeTest, InfoHashOfMktorrentTorrentsMatchesAnIndependentReader) {
  const std::string d = dir_.path();
  // "set -e" makes the first failing command give the status checked below. The single file makes
  // 92 pieces of 32768 bytes, so 1840 bytes of hashes, far more than the small windows hold; the
  // other torrent adds many entries and an empty file.
  const std::string make =
      "set -e; cd '" + d + "'; mkdir -p many/sub; "
      "head -c 3000000 /dev/urandom > single.bin; "
      "for i in $(seq 1 40); do head -c $((i * 977)) /dev/urandom > many/f$i; done; "
      "head -c 0 /dev/null > many/sub/empty; head -c 70000 /dev/urandom > many/sub/g; "
      "mktorrent -t 1 -l 15 -a http://127.0.0.1:1/announce -o single.torrent single.bin "
      ">/dev/null; "
      "mktorrent -t 1 -l 16 -p -c 'a comment' -a http://127.0.0.1:1/a,http://127.0.0.1:2/b "
      "-a http://127.0.0.1:3/c -o many.torrent many >/dev/null";
  int status = -1;
  nbtest::run_command(make, &status);
  ASSERT_EQ(status, 0) << "mktorrent (install-deps.sh installs it)";

  for (const char* name : {"single.torrent", "many.torrent"}) {
    SCOPED_TRACE(name);
    const std::string path = d + "/" + name;
    const std::string facts = nbtest::run_command(
        "python3 '" + nbtest::source_dir() + "/tests/support/torrent_reader.py' '" + path + "'",
        &status);
    ASSERT_EQ(status, 0);
    const size_t at = facts.find("info_hash ");
    ASSERT_NE(at, std::string::npos);
    // "info_hash " is 10 characters long and is followed by 40 hex digits for the 20 bytes. They
    // are compared in upper case, as the reader prints them.
    const std::string expected = facts.substr(at + 10, 40);
    // From the smallest window allowed, through 17 to shift the refills by a byte, up to one
    // larger than the whole single-file torrent.
    for (u32 capacity : {16u, 17u, 64u, 1000u, 1024u, 65536u}) {
      for (u32 keep : {1u, 0u}) {
        SCOPED_TRACE(std::to_string(capacity) + " keep " + std::to_string(keep));
        bc_parser* parser = path_parser(path, capacity);
        ASSERT_EQ(bc_parser_init_sha1_para(parser), 0);
        bc_parser_piece_hash_set(parser, keep);
        Seen seen;
        // The handler takes file entries out of the parsed tree, and the hash must still match.
        // That holds only if it is made from the bytes read and not from the tree.
        bc_parser_set_file_dict_handler(parser, note_entry, &seen, nullptr);
        bc_obj* root = nullptr;
        ASSERT_EQ(bc_parser_str(parser, &root), 0);
        u8 hash[20];
        ASSERT_EQ(bc_parser_get_info_hash(parser, hash), 0);
        EXPECT_EQ(nbtest::to_upper_hex(hash, 20), expected);
        bc_obj_uninit(root);
        bc_parser_destory(parser);
      }
    }
  }
}

}  // namespace
