// eMule sources through KAD: what a KAD source entry must hold to join the task (its address
// tag 0xFE and port tag 0xFD), a running eMule task whose KAD search reaches the scripted KAD
// node on 127.0.0.1 (plain and packed answers) and takes the sources it names, and a task with
// no server and no link source that finds amuled through that node and downloads the file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "build/engine_api.h"
#include "common/base_codec.h"
#include "common/ob_settings.h"
#include "connect_manager/cm_kind_table.h"
#include "connect_manager/resource.h"
#include "emule/emule_pipe/emule_pipe.h"
#include "emule/emule_server/emule_server.h"
#include "emule/emule_task.h"
#include "emule/emule_utility/emule_tag.h"
#include "nb_engine.h"
#include "nb_netns.h"
#include "nb_test_support.h"
#include "res_query/dk_res_query/dk_manager.h"
#include "res_query/dk_res_query/dk_res_query.h"
#include "res_query/dk_res_query/dk_socket_handler.h"
#include "res_query/dk_res_query/find_source_handler.h"
#include "res_query/dk_res_query/kad_task.h"
#include "res_query/dk_res_query/routing_table.h"
#include "res_query/res_query_interface.h"
#include "res_query/res_query_test.h"

namespace {

constexpr char kHash[] = "0123456789ABCDEF0123456789ABCDEF";
constexpr u64 kSize = 5000000;

std::string link_of(u64 size) {
  return "ed2k://|file|k.bin|" + std::to_string(size) + "|" + std::string(kHash) + "|/";
}

// A fake eMule source kind: real resource records, the sources it was asked for recorded.
std::vector<std::pair<u32, u16>> g_sources;  // loop thread
int fake_create(resource** out, u32 user_id, u16 port, u32, u16) {
  auto* r = new resource{};
  init_resource_info(r, EMULE_RESOURCE_TYPE);
  g_sources.emplace_back(user_id, port);
  *out = r;
  return 0;
}
int fake_destroy(resource** res) {
  uninit_resource_info(*res);
  delete *res;
  *res = nullptr;
  return 0;
}
u32 fake_hash(u32 user_id, u16 port, u32* out) { return emule_get_peer_hash_value(user_id, port, out); }

class EmuleKad : public ::testing::Test {
 protected:
  void SetUp() override {
    emule_server_set_list_path(dir_.file("server.met").c_str());
    engine_ = std::make_unique<nbtest::EngineHarness>(std::vector<nbtest::EngineStep>{
        nbtest::platform(dir_.file("log.conf")), nbtest::loopback_network(), nbtest::hub_offline(),
        seed(), nbtest::engine_api()});
    ASSERT_EQ(engine_->up(), 0);
    engine_->run([] {
      res_query_test_hold(1);
      g_sources.clear();
      cm_kind_ops fake = *cm_kind_registered_at(CM_KIND_EMULE);
      fake.emule_res_create = fake_create;
      fake.res_destroy = fake_destroy;
      fake.emule_peer_hash = fake_hash;
      fake.pipe_create = nullptr;
      cm_kind_table_set(CM_KIND_EMULE, &fake);
    });
    const std::string link = link_of(kSize);
    const std::string dir = dir_.path();
    ASSERT_EQ(ko_create_emule_task(link.c_str(), static_cast<u32>(link.size()), dir.c_str(),
                                   static_cast<u32>(dir.size()), "", 0, &id_),
              0);
    ASSERT_EQ(ko_start_task(id_), 0);
    engine_->run([] { EXPECT_EQ(task()->_kad_running, 1u); });
  }
  void TearDown() override {
    if (id_ != 0) {
      EXPECT_EQ(ko_stop_task(id_), 0);
      EXPECT_EQ(ko_delete_task(id_), 0);
    }
    engine_->run([] { cm_kind_table_reset(); });
    engine_.reset();
    emule_server_set_list_path(nullptr);
  }
  // No hub queries, and a KAD timer that never comes during a test (the test ticks).
  static nbtest::EngineStep seed() {
    return {"emule and KAD settings",
            [] {
              int ret = settings_set_bool_item("emule.enable_p2sp", 0);
              if (ret == 0) ret = settings_set_bool_item("emule.enable_kad", 1);
              if (ret == 0) ret = settings_set_int_item("dk_setting._time_out_interval", 1000000000);
              return ret;
            },
            [] {}};
  }
  static emule_task* task() {
    u8 bytes[16];
    ob_decode_base16(kHash, 32, bytes, sizeof bytes);
    return emule_find_task(bytes);
  }
  void tick() {
    engine_->run([] {
      msg_info info{};
      info.user_data = DK_TYPE_KAD;
      if (dk_manager_ptr(DK_TYPE_KAD) != nullptr) dk_manager_time_out(&info, -1, -1, 0, 0);
    });
  }

  nbtest::TempDir dir_;
  std::unique_ptr<nbtest::EngineHarness> engine_;
  u32 id_ = 0;
};

// name 0xFE or 0xFD; kind: 'L' u32, 'S' u16, 'B' u8, 'T' text.
struct TagSpec {
  u8 name;
  char kind;
  u32 value;
};

TEST_F(EmuleKad, ASourceJoinsOnlyWithAnAddressOfFourBytesAndAPort) {
  struct Case {
    const char* what;
    std::vector<TagSpec> tags;
    std::vector<std::pair<u32, u16>> joined;
  };
  const u32 high = 0x7F000001;  // 127.0.0.1 as the value of its address
  const std::vector<Case> cases = {
      {"high id, u16 port", {{0xFE, 'L', high}, {0xFD, 'S', 4662}}, {{inet_addr("127.0.0.1"), 4662}}},
      {"low id stays as it is", {{0xFE, 'L', 0x00FFFFFF}, {0xFD, 'B', 7}}, {{0x00FFFFFF, 7}}},
      {"a port of four bytes gives its low 16 bits", {{0xFE, 'L', high}, {0xFD, 'L', 0x00051234}},
       {{inet_addr("127.0.0.1"), 0x1234}}},
      {"no port", {{0xFE, 'L', high}}, {}},
      {"no address", {{0xFD, 'S', 4662}}, {}},
      {"an address of two bytes", {{0xFE, 'S', 4662}, {0xFD, 'S', 4662}}, {}},
      {"a port that is text", {{0xFE, 'L', high}, {0xFD, 'T', 0}}, {}},
  };
  for (const Case& c : cases) {
    engine_->run([&] {
      g_sources.clear();
      emule_tag_list tags;
      emule_tag_list_init(&tags);
      for (const TagSpec& t : c.tags) {
        const char name[2] = {static_cast<char>(t.name), '\0'};
        emule_tag* tag = nullptr;
        if (t.kind == 'L') emule_create_u32_tag(&tag, name, t.value);
        if (t.kind == 'S') emule_create_u16_tag(&tag, name, static_cast<u16>(t.value));
        if (t.kind == 'B') emule_create_u8_tag(&tag, name, static_cast<u8>(t.value));
        if (t.kind == 'T') emule_create_str_tag(&tag, name, "4662");
        ASSERT_NE(tag, nullptr);
        ASSERT_EQ(emule_tag_list_add(&tags, tag), 0);
      }
      const u8 entry[16] = {1};
      emule_kad_notify_find_sources(task(), entry, &tags);
      emule_tag_list_uninit(&tags, 1);
      EXPECT_EQ(g_sources, c.joined) << c.what;
    });
  }
}

std::string lower_hex(const char* upper) {
  std::string s(upper);
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

bool log_has(const std::string& path, const std::string& line) {
  for (const std::string& l : nbtest::read_lines(path)) {
    if (l == line) return true;
  }
  return false;
}

// The task's search runs through the node: the engine's bootstrap request is answered and the
// node enters the table, the search's find-node round (type 4, the file hash) makes it a source
// node, the source search and the publish follow, and the two sources of its answer (a high id
// and a low id) join the task's connect manager. A second search for the hash is refused.
class EmuleKadNode : public EmuleKad, public ::testing::WithParamInterface<bool> {};

TEST_P(EmuleKadNode, ATasksSearchTakesTheSourcesOfTheNode) {
  const bool packed = GetParam();
  const std::string log = dir_.file("node.log");
  std::vector<std::string> argv = {"/usr/bin/python3", nbtest::source_dir() + "/tests/support/kad_node.py", log,
                                   "--source", kHash, "127.0.0.1:4662", "--source", kHash, "0.0.0.5:4663"};
  if (packed) argv.push_back("--pack");
  nbtest::HelperProcess node(argv);
  ASSERT_TRUE(node.wait_ready()) << node.ready_words();
  u16 engine_port = 0;
  engine_->run([&] {
    engine_port = sh_get_udp_port(sh_ptr(DK_TYPE_KAD));
    EXPECT_EQ(res_query_add_kad_node(inet_addr("127.0.0.1"), static_cast<u16>(node.ready_port()), 8), 0);
  });
  const std::string from = " " + std::to_string(engine_port);
  const std::string hash = lower_hex(kHash);

  tick();
  ASSERT_TRUE(engine_->wait_until([] { return rt_node_count(rt_ptr(DK_TYPE_KAD)) == 1; }));
  EXPECT_TRUE(log_has(log, "01" + from)) << "a bootstrap request while the table is not ready";

  tick();
  ASSERT_TRUE(engine_->wait_until([] {
    dk_manager* m = dk_manager_ptr(DK_TYPE_KAD);
    return m != nullptr && !m->_tasks.empty() &&
           find_source_count(&reinterpret_cast<kad_task*>(m->_tasks[0])->_search) == 1;
  })) << "the node's find-node answer makes it a source node";
  EXPECT_TRUE(log_has(log, "find 4 " + hash));

  tick();
  ASSERT_TRUE(engine_->wait_until([] { return g_sources.size() == 2; }));
  engine_->run([] {
    EXPECT_EQ(g_sources, (std::vector<std::pair<u32, u16>>{{inet_addr("127.0.0.1"), 4662}, {5, 4663}}));
  });
  // The node logs a search before it answers it; the publish goes out after the search, so the
  // node may take it only after its answer has brought the sources.
  EXPECT_TRUE(log_has(log, "search " + hash + " " + std::to_string(kSize)));
  EXPECT_TRUE(engine_->wait_until([&] { return log_has(log, "publish " + hash); }))
      << nbtest::read_file(log);

  int again = 0;
  engine_->run([&] {
    u8 bytes[16];
    ob_decode_base16(kHash, 32, bytes, sizeof bytes);
    again = res_query_kad(&again, bytes, kSize);
  });
  EXPECT_EQ(again, DK_ERR_QUERY_EXIST);
}

INSTANTIATE_TEST_SUITE_P(Answers, EmuleKadNode, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Packed" : "Plain"; });

// ---- end to end: amuled found through the scripted node ----

// The test runs again inside a network namespace of its own (unshare -n, -rn without root):
// amuled's fixed ports are free there and nothing it tries leaves the namespace.
constexpr char kInNamespace[] = "NB_EMULE_KAD_NETNS";

TEST(EmuleKadAmuled, ATaskWithoutServerOrLinkSourceFindsAmuledThroughKadAndCompletes) {
  if (std::system("command -v amuled >/dev/null 2>&1 && command -v amulecmd >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "amuled or amulecmd missing (scripts/install-deps.sh installs amule-daemon, amule-utils)";
  NBTEST_RUN_IN_OWN_NETNS(kInNamespace);

  nbtest::TempDir dir;
  const std::string share = dir.file("share");
  ASSERT_EQ(std::system(("mkdir -p " + share + " " + dir.file("down")).c_str()), 0);
  constexpr u64 kFileSize = 3000000;  // one part: amuled's hash is the file's MD4
  std::string bytes(kFileSize, '\0');
  for (u64 i = 0; i < kFileSize; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  ASSERT_TRUE(nbtest::write_file(share + "/k.bin", bytes));
  nbtest::HelperProcess amuled({"/usr/bin/python3", nbtest::source_dir() + "/tests/support/run_amuled.py",
                                dir.path(), share, "nbtest-ec"});
  ASSERT_TRUE(amuled.wait_ready(150000)) << nbtest::read_file(dir.file("amuled.log"));
  const std::vector<std::string> listed = nbtest::read_lines(dir.file("shared.txt"));
  ASSERT_EQ(listed.size(), 1u);
  const std::string hash = listed[0].substr(0, 32);
  nbtest::HelperProcess node({"/usr/bin/python3", nbtest::source_dir() + "/tests/support/kad_node.py",
                              dir.file("node.log"), "--source", hash,
                              "127.0.0.1:" + std::to_string(amuled.ready_port())});
  ASSERT_TRUE(node.wait_ready());

  emule_server_set_list_path(dir.file("server.met").c_str());
  {
    nbtest::EngineHarness engine({nbtest::platform(dir.file("log.conf")), nbtest::loopback_network(),
                                  nbtest::hub_offline(),
                                  {"no server, no hubs, KAD ticked by the test",
                                   [] {
                                     int ret = settings_set_bool_item("emule.enable_p2sp", 0);
                                     if (ret == 0) ret = settings_set_bool_item("emule.enable_server", 0);
                                     if (ret == 0) ret = settings_set_bool_item("emule.enable_kad", 1);
                                     if (ret == 0) ret = settings_set_int_item("dk_setting._time_out_interval", 1000000000);
                                     return ret;
                                   },
                                   [] {}},
                                  nbtest::engine_api()});
    ASSERT_EQ(engine.up(), 0);
    const std::string link = "ed2k://|file|k.bin|" + std::to_string(kFileSize) + "|" + hash + "|/";
    const std::string down = dir.file("down");
    u32 id = 0;
    ASSERT_EQ(ko_create_emule_task(link.c_str(), static_cast<u32>(link.size()), down.c_str(),
                                   static_cast<u32>(down.size()), "", 0, &id),
              0);
    ASSERT_EQ(ko_start_task(id), 0);
    engine.run([&] { EXPECT_EQ(res_query_add_kad_node(inet_addr("127.0.0.1"), static_cast<u16>(node.ready_port()), 8), 0); });
    // Each tick is one step of the search (bootstrap, find-node, source search); the download
    // runs on its own once the source has joined.
    bool done = false;
    for (int i = 0; i < 120 && !done; ++i) {
      engine.run([] {
        msg_info info{};
        info.user_data = DK_TYPE_KAD;
        if (dk_manager_ptr(DK_TYPE_KAD) != nullptr) dk_manager_time_out(&info, -1, -1, 0, 0);
      });
      done = engine.wait_until([&] {
        t_ko_task_info i{};
        return ko_get_task_info(id, &i) == 0 && i._task_status != static_cast<u32>(TASK_S_RUNNING);
      }, 2000);
    }
    t_ko_task_info info{};
    ASSERT_EQ(ko_get_task_info(id, &info), 0);
    EXPECT_EQ(info._task_status, static_cast<u32>(TASK_S_SUCCESS)) << "failed code " << info._failed_code
        << "\nnode log:\n" << nbtest::read_file(dir.file("node.log"));
    EXPECT_EQ(ko_stop_task(id), 0);
    EXPECT_EQ(ko_delete_task(id), 0);
  }
  emule_server_set_list_path(nullptr);
  EXPECT_TRUE(nbtest::read_file(dir.file("down") + "/k.bin") == bytes) << "the file is not byte-identical";
}

}  // namespace
