// The BitTorrent create command from a mktorrent seed and from magnet links, decoded by the fake
// command server: the info hash, the title, the torrent block (sent whole, or as length 0 when it
// does not fit the room less the padding), the chosen indexes (files above 5,120 bytes that are
// not padding files; 0 to 1,499 or a quarter of the room for a magnet link); the builder's errors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/ob_utility.h"
#include "kom/em_common/kom_define.h"
#include "kom/em_torrent_parser/em_torrent_parser.h"
#include "kom/nubisk/nb_protocal_bin.h"
#include "kom/nubisk/nb_task_map.h"
#include "nb_fake_servers.h"
#include "nb_test_support.h"

namespace {

// The fake logs these bytes as the hex text 0102030405, which the body checks look for.
const u8 kJumpkey[] = {1, 2, 3, 4, 5};
const char kHash[] = "0123456789ABCDEF0123456789ABCDEF01234567";

// Holds one parsed torrent of three files, of which only b_big.bin passes the builder's own
// choice. The two tests compare packets against its info hash, byte size and file index, all read
// back from the torrent that mktorrent wrote.
class NbBtCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(em_init_tp_module(), 0);
    // The builder refuses an info hash that is already in the task map, so an entry left by
    // another test would turn a create into KOM_ERR_TASK_EXIST.
    nb_clear_task_map();
    nb_set_cache_logged_in(1);
    const std::string files = dir.file("files");
    ASSERT_EQ(::mkdir(files.c_str(), 0755), 0);
    ASSERT_TRUE(nbtest::write_file(files + "/a_small.bin", std::string(4000, 'a')));
    ASSERT_TRUE(nbtest::write_file(files + "/b_big.bin", std::string(1000000, 'b')));
    // As large as b_big.bin, so only its name can keep it out of the chosen indexes; a_small.bin
    // is kept out by its 4,000 bytes.
    ASSERT_TRUE(nbtest::write_file(files + "/_____padding_file_1", std::string(1000000, '\0')));
    int status = -1;
    // -l 18 makes pieces of 2^18 bytes: the 2,004,000 bytes of content take 8 pieces, so the
    // torrent stays small enough to be sent whole in a room of 16,384.
    nbtest::run_command("mktorrent -l 18 -a http://127.0.0.1/ann -o " + dir.file("t.torrent") + " " + files + " 2>&1", &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(em_tp_get_seed_info(dir.file("t.torrent").c_str(), 2, &seed), 0);
    ASSERT_EQ(seed->_file_num, 3u);
    for (u32 i = 0; i < seed->_file_num; ++i) {
      // Taken from the parsed torrent by name, so the tests do not depend on the order in which
      // mktorrent lists the files.
      if (std::strcmp(seed->_files[i]._file_name, "b_big.bin") == 0) big_index = seed->_files[i]._file_index;
    }
    // 40 digits and one zero byte that ends the string.
    char hex[41] = {};
    str2hex(seed->_info_hash, 20, hex, 40);
    seed_hash = hex;
    seed_size = nbtest::read_file(dir.file("t.torrent")).size();
  }
  void TearDown() override {
    em_tp_release_seed_info(seed);
    em_uninit_tp_module();
    nb_clear_task_map();
    nb_set_cache_logged_in(0);
  }
  // The plain bytes before the torrent block for a title of n bytes.
  static u32 before(u32 title) { return 20 + 4 + sizeof kJumpkey + 8 + 1 + 1 + 44 + 4 + title + 4; }
  // Builds into a buffer of exactly room bytes and cuts it to the length the builder reports. On
  // an error packet keeps its old value.
  s32 build(const t_enb_create_bt_task_req& req, u32 room, std::string* packet) {
    const nb_cmd_session s{7, 42, 2, kJumpkey, sizeof kJumpkey};
    std::string out(room, '\0');
    u32 n = 0;
    const s32 ret = nb_build_bt_req_commit_task(&s, &req, out.data(), room, &n);
    if (ret == 0) *packet = out.substr(0, n);
    return ret;
  }
  nbtest::TempDir dir;
  t_kom_seed_info* seed = nullptr;
  u32 big_index = 99;
  std::string seed_hash;
  size_t seed_size = 0;
};

// Spaced like the fake's log, since the result is searched for as text: from 0 with n 3 gives [0,
// 1, 2]. The closing bracket makes a longer list fail to match.
std::string json_indexes(u32 from, u32 n) {
  std::string out = "[";
  for (u32 i = 0; i < n; ++i) out += (i != 0 ? ", " : "") + std::to_string(from + i);
  return out + "]";
}

TEST_F(NbBtCreate, BodiesReachTheFake) {
  nbfake::Server fake("fake_cloud_cmd_server.py", "{}");
  ASSERT_GT(fake.port, 0);
  const std::string seed_path = dir.file("t.torrent");
  const std::string magnet = std::string("magnet:?xt=urn:btih:") + kHash + "&dn=My%20Film";
  // The smallest room that still takes the torrent: 92 + 16 + 8 + 12 bytes besides the torrent
  // itself. The last 12 allow an index for each of the three files, although only one is sent. One
  // byte less and the torrent goes as length 0 with the same index.
  const u32 fits = before(1) + 16 + static_cast<u32>(seed_size) + 8 + 4 * 3;
  // At most one of these can be the big file, so the list shows that the size and padding rules
  // are not applied to given indexes.
  const u32 two[] = {0, 2};
  // A null title makes the builder take the torrent's own name or the link's decoded dn. In the
  // last case 400 bytes are left for indexes of 4 bytes each, hence 0 to 99.
  struct Case {
    const char* what;
    const char* title;
    const char* seed;
    const char* magnet;
    u32 index_num;
    const u32* indexes;
    u32 room;
    std::string want;  // fields of the fake's log line
  } const cases[] = {
      {"a seed chooses the 1 MB file", nullptr, seed_path.c_str(), nullptr, 0, nullptr, 16384,
       "\"info_hash\": \"" + seed_hash + "\", \"title\": \"files\", \"zero\": 0, \"torrent_len\": " + std::to_string(seed_size) +
           ", \"indexes\": [" + std::to_string(big_index) + "]"},
      {"a seed that just fits", "t", seed_path.c_str(), nullptr, 0, nullptr, fits,
       "\"torrent_len\": " + std::to_string(seed_size) + ", \"indexes\": [" + std::to_string(big_index) + "]"},
      {"a seed one byte too large", "t", seed_path.c_str(), nullptr, 0, nullptr, fits - 1,
       "\"title\": \"t\", \"zero\": 0, \"torrent_len\": 0, \"indexes\": [" + std::to_string(big_index) + "]"},
      {"given indexes go as they are", "t", seed_path.c_str(), nullptr, 2, two, 16384, "\"indexes\": [0, 2]"},
      {"a magnet link sends 0 to 1,499", nullptr, nullptr, magnet.c_str(), 0, nullptr, 16384,
       std::string("\"info_hash\": \"") + kHash + "\", \"title\": \"My Film\", \"zero\": 0, \"torrent_len\": 0, \"indexes\": " +
           json_indexes(0, 1500)},
      {"a magnet link with little room sends a quarter of it", "t", nullptr, magnet.c_str(), 0, nullptr,
       before(1) + 16 + 4 + 36 + 400, "\"torrent_len\": 0, \"indexes\": " + json_indexes(0, 100)},
  };
  for (const Case& c : cases) {
    t_enb_create_bt_task_req req{c.title, c.seed, c.magnet, c.index_num, c.indexes, 1, nullptr, nullptr};
    std::string packet;
    ASSERT_EQ(build(req, c.room, &packet), 0) << c.what;
    EXPECT_LE(packet.size(), c.room) << c.what;
    nbfake::post(fake.port, packet);
    const std::vector<std::string> log = fake.log();
    ASSERT_FALSE(log.empty()) << c.what;
    // Checked first, so that a packet the fake could not decode is reported as such and not as a
    // wrong field.
    EXPECT_EQ(log.back().find("\"error\""), std::string::npos) << c.what << ": " << log.back();
    EXPECT_NE(log.back().find("\"cmd\": 13, \"jumpkey\": \"0102030405\", \"user_id\": 42, \"vip_level\": 2, \"flag\": 1"),
              std::string::npos)
        << c.what << ": " << log.back();
    // The message is cut to 400 characters because a magnet link's line lists 1,500 indexes.
    EXPECT_NE(log.back().find(c.want), std::string::npos) << c.what << ": " << log.back().substr(0, 400);
  }
}

TEST_F(NbBtCreate, BuilderErrors) {
  const std::string seed_path = dir.file("t.torrent");
  const std::string small = dir.file("small");
  ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
  // Exactly 5,120 bytes: the limit itself does not count as above it, so this torrent has no file
  // to choose.
  ASSERT_TRUE(nbtest::write_file(small + "/tiny.txt", std::string(5120, 'x')));
  int status = -1;
  nbtest::run_command("mktorrent -a http://127.0.0.1/ann -o " + dir.file("small.torrent") + " " + small + " 2>&1", &status);
  ASSERT_EQ(status, 0);
  const std::string small_seed = dir.file("small.torrent");
  const std::string magnet = std::string("magnet:?xt=urn:btih:") + kHash;
  const std::string missing = dir.file("none.torrent");
  const u32 four[] = {0, 1, 2, 3};
  // Ten indexes need 40 bytes. A magnet link gives no file count to check them against, so it is
  // the room that refuses them.
  const u32 many[10] = {};
  // An empty link counts as no link and gives the seed path error, while a link that lacks its
  // hash gives KOM_ERR_BAD_URL.
  struct Case {
    const char* what;
    const char* seed;
    const char* magnet;
    u32 index_num;
    const u32* indexes;
    u32 room;
    s32 ret;
  } const cases[] = {
      {"neither seed nor link", nullptr, "", 0, nullptr, 16384, KOM_ERR_BAD_SEED_PATH},
      {"no file above 5,120 bytes", small_seed.c_str(), nullptr, 0, nullptr, 16384, KOM_ERR_BAD_SEED_PATH},
      {"more indexes than files", seed_path.c_str(), nullptr, 4, four, 16384, OB_ERR_INVALID_ARGUMENT},
      {"indexes given as null", seed_path.c_str(), nullptr, 2, nullptr, 16384, OB_ERR_INVALID_ARGUMENT},
      {"indexes that do not fit", nullptr, magnet.c_str(), 10, many, before(40) + 16 + 4 + 43, KOM_ERR_BUFFER_TOO_SMALL},
      {"a link without its hash", nullptr, "magnet:?dn=x", 0, nullptr, 16384, KOM_ERR_BAD_URL},
      {"a missing seed", missing.c_str(), nullptr, 0, nullptr, 16384, -99},
  };
  for (const Case& c : cases) {
    t_enb_create_bt_task_req req{"", c.seed, c.magnet, c.index_num, c.indexes, 0, nullptr, nullptr};
    std::string packet;
    const s32 ret = build(req, c.room, &packet);
    // -99 marks a case where any nonzero result will do.
    if (c.ret == -99) {
      EXPECT_NE(ret, 0) << c.what;
    } else {
      EXPECT_EQ(ret, c.ret) << c.what;
    }
  }

  // A cached BitTorrent task with the same info hash.
  for (const std::string& hash : {seed_hash, std::string(kHash)}) {
    auto e = std::make_unique<nb_task_entry>();
    e->info._task_id = hash == seed_hash ? 1 : 2;
    e->info._res_type = NB_RES_TYPE_BT;
    // A BitTorrent entry carries its info hash in _cid, as bytes converted from the 40 digits.
    ob_string_to_cid(hash.c_str(), e->info._cid);
    ASSERT_EQ(nb_add_task_to_map(std::move(e)), 0);
  }
  std::string packet;
  t_enb_create_bt_task_req by_seed{nullptr, seed_path.c_str(), nullptr, 0, nullptr, 0, nullptr, nullptr};
  EXPECT_EQ(build(by_seed, 16384, &packet), KOM_ERR_TASK_EXIST);
  // The same check has to work from the hash in the link alone, with no torrent to read.
  t_enb_create_bt_task_req by_link{nullptr, nullptr, magnet.c_str(), 0, nullptr, 0, nullptr, nullptr};
  EXPECT_EQ(build(by_link, 16384, &packet), KOM_ERR_TASK_EXIST);
}

}  // namespace
