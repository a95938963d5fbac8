// The eMule module and task: the start's nine steps (a failure at each, the stop's order), the
// user hash and the hello tags, the numbers (user-id types, KAD addresses, the source key, the
// designated server), and tasks through the engine API and on the engine loop: the creation's
// answers, a complete file, the link's sources at start, the hub searches, the failure without
// sources, stop and the deferred delete, a peer-hub answer that takes the task's GCID, and a
// task's pipe to a scripted peer speaking as the local peer and taking its UDP answer; the
// engine's stop with a name look-up of the module still running.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/dns_reactor.h"
#include "build/engine_api.h"
#include "common/base_codec.h"
#include "common/ob_peerid.h"
#include "common/ob_settings.h"
#include "connect_manager/cm_kind_table.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/resource.h"
#include "data_manager/data_buffer.h"
#include "emule/emule_pipe/emule_pipe.h"
#include "emule/emule_server/emule_server.h"
#include "emule/emule_task.h"
#include "emule/emule_transfer_layer/emule_udp_device.h"
#include "emule/emule_utility/emule_local_peer.h"
#include "emule/emule_utility/emule_memory_slab.h"
#include "emule/emule_utility/emule_setting.h"
#include "interface/ob_os.h"
#include "nb_engine.h"
#include "nb_test_support.h"
#include "res_query/res_query_test.h"
#include "socket_proxy/socket_proxy_interface.h"
#include "task_manager/task_manager.h"

namespace {

constexpr char kHash[] = "0123456789ABCDEF0123456789ABCDEF";
// A second valid hash, for a task that must not count as a twin of the first.
constexpr char kOtherHash[] = "FEDCBA9876543210FEDCBA9876543210";

std::string link_of(const std::string& name, u64 size, const char* hash = kHash, const std::string& tail = "") {
  return "ed2k://|file|" + name + "|" + std::to_string(size) + "|" + hash + "|" + tail + "/";
}

// ---- the module on a bare loop ----

class EmuleModule : public ::testing::Test {
 protected:
  // No task manager or engine API here: the tests call the module's init and uninit directly on
  // the loop.
  EmuleModule()
      : engine_({nbtest::base_modules(), nbtest::device_module(), nbtest::loop({nbtest::socket_proxy()})}) {}
  void SetUp() override {
    ASSERT_EQ(engine_.up(), 0);
    emule_server_set_list_path(dir_.file("server.met").c_str());
    engine_.run([] {
      // These are set before any start because the module takes them up there: a free UDP port, a
      // NAT server on loopback so that nothing leaves the machine, and the name that the hello
      // tags carry.
      settings_set_int_item("emule.udp_socket_port", 0);
      settings_set_str_item("emule.nat_server", "127.0.0.1");
      settings_set_str_item("emule.nickname", "nick");
    });
  }
  // Runs after tests that have already stopped the module too. The injected failure is cleared so
  // that it cannot reach the next test.
  void TearDown() override {
    engine_.run([] {
      emule_uninit_modular();
      emule_test_fail_start_step(0, 0);
    });
    emule_server_set_list_path(nullptr);
  }
  int start() {
    int ret = -1;
    engine_.run([&] { ret = emule_init_modular(); });
    return ret;
  }
  // The UDP socket closes some time after the uninit call returns; waiting for it lets a test
  // start the module again at once.
  void stop() {
    engine_.run([] { emule_uninit_modular(); });
    EXPECT_TRUE(engine_.wait_until([] { return emule_udp_device_is_open() == 0; }));
  }
  // The text is copied on the loop thread, so the caller holds no pointer into the module.
  std::string log() {
    std::string s;
    engine_.run([&] { s = emule_test_step_log(); });
    return s;
  }
  std::vector<u8> user_hash() {
    std::vector<u8> h(16);
    engine_.run([&] { std::memcpy(h.data(), emule_get_local_peer()->_user_hash, 16); });
    return h;
  }
  std::string stored_userid() {
    char text[SETTINGS_ITEM_SIZE] = "";
    engine_.run([&] { settings_get_str_item("emule.userid", text); });
    return text;
  }

  nbtest::TempDir dir_;
  nbtest::EngineHarness engine_;
};

TEST_F(EmuleModule, AFailureAtEachStartStepIsReturnedAndWhatCameUpGoesDownInTheStopsOrder) {
  // Indexed by the failing step, so the first entry is unused. A failure at step 4 must log "1 2 3
  // 4 udp peer pools".
  const char* undo[] = {"",
                        "",
                        " pools",
                        " udp pools",
                        " udp peer pools",
                        " udp peer pools",
                        " udp peer pools",
                        " server udp peer pools",
                        " server udp peer pools",
                        " server udp peer pools"};
  for (u32 step = 1; step <= 9; ++step) {
    // The code differs for each step, so the value returned by start() also proves which step
    // failed.
    engine_.run([&] { emule_test_fail_start_step(step, 7000 + static_cast<s32>(step)); });
    EXPECT_EQ(start(), 7000 + static_cast<s32>(step)) << step;
    std::string expected;
    // The failing step is logged as well: for step 3 this gives "1 2 3".
    for (u32 s = 1; s <= step; ++s) expected += (s > 1 ? " " : "") + std::to_string(s);
    EXPECT_EQ(log(), expected + undo[step]) << step;
    // After a failed start no task list may remain.
    engine_.run([] { EXPECT_EQ(emule_get_task_list(), nullptr); });
    EXPECT_TRUE(engine_.wait_until([] { return emule_udp_device_is_open() == 0; })) << step;
  }
  // Nothing clears the last injected failure by hand, so this start relies on its having been used
  // up by the start that it failed.
  ASSERT_EQ(start(), 0);
  engine_.run([] {
    EXPECT_EQ(emule_udp_device_is_open(), 1);
    // The setting asked for port 0; the local peer must hold the port that the system really gave.
    EXPECT_NE(emule_get_local_peer()->_udp_port, 0);
    EXPECT_EQ(emule_get_local_peer()->_udp_port, emule_udp_local_port());
  });
  stop();
  EXPECT_EQ(log(), "1 2 3 4 5 6 7 8 9 server udp peer pools");
}

TEST_F(EmuleModule, TheUserHashIsMadeOnceStoredAsBase64AndADamagedOneIsReplaced) {
  ASSERT_EQ(start(), 0);
  const std::vector<u8> made = user_hash();
  // Bytes 5 and 14 carry the marks 14 and 111 in a hash made here; emule_get_user_id_type, tested
  // below, answers 0 for this pair.
  EXPECT_EQ(made[5], 14);
  EXPECT_EQ(made[14], 111);
  char text[32];
  ob_base64_encode(made.data(), 16, text);
  EXPECT_EQ(stored_userid(), text);
  stop();
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(user_hash(), made) << "read back by the next start";
  stop();

  // Bytes 5 and 14 are 4 and 5, not the marks, so a kept hash cannot be mistaken for a new one. It
  // also shows that a stored hash need not have the marks.
  const u8 given[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4};
  char given_text[32];
  ob_base64_encode(given, 16, given_text);
  char fifteen[32];
  // Valid Base64, but one byte short of a hash.
  ob_base64_encode(given, 15, fifteen);
  struct Case {
    std::string stored;
    bool kept;
  };
  // One stored hash is good. The others fail in different ways: text too short, a clean decode to
  // 15 bytes, and the full 24 characters with one that is not in the Base64 alphabet.
  for (const Case& c : {Case{given_text, true}, Case{"abc", false}, Case{fifteen, false},
                        Case{std::string(given_text).substr(0, 22) + "!=", false}}) {
    // Set while the module is down, so that the next start is the one that reads it.
    engine_.run([&] { settings_set_str_item("emule.userid", c.stored.c_str()); });
    ASSERT_EQ(start(), 0);
    const std::vector<u8> now = user_hash();
    if (c.kept) {
      EXPECT_EQ(now, std::vector<u8>(given, given + 16)) << c.stored;
    } else {
      EXPECT_EQ(now[5], 14) << c.stored;
      EXPECT_EQ(now[14], 111) << c.stored;
      char again[32];
      ob_base64_encode(now.data(), 16, again);
      // The replacement is stored over the damaged text; otherwise each start would make another
      // hash.
      EXPECT_EQ(stored_userid(), again) << c.stored;
    }
    stop();
  }
}

std::string hex_of(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a signed char a byte from 0x80 up would shift to a negative
  // index.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A tag on the wire: type, u16 name length 1, the name, the value.
void put_u32_tag(std::string* out, u8 name, u32 value) {
  *out += std::string("\x03\x01\x00", 3) + static_cast<char>(name);
  // Lowest byte first: 60 under the name 0x11 becomes 03 01 00 11 3c 00 00 00.
  for (int i = 0; i < 4; ++i) *out += static_cast<char>(value >> (8 * i));
}
// The length 3 given to std::string keeps the zero byte, at which a plain literal would end. The
// text has a u16 length in front and no terminator: "nick" under the name 1 is 02 01 00 01 04 00
// 6e 69 63 6b.
void put_str_tag(std::string* out, u8 name, const std::string& text) {
  *out += std::string("\x02\x01\x00", 3) + static_cast<char>(name);
  *out += static_cast<char>(text.size());
  *out += static_cast<char>(text.size() >> 8);
  *out += text;
}

// Builds the expected bytes by hand, with the names ascending, so the optional tag 0xD2 falls
// between 0x55 and 0xF9. The module is started anew for each value of the switch.
TEST_F(EmuleModule, TheHelloTagsMatchTheirBytesInNameOrder) {
  for (const bool brevand : {false, true}) {
    engine_.run([&] { settings_set_bool_item("emule.enable_brevand_tag", brevand ? 1 : 0); });
    ASSERT_EQ(start(), 0);
    std::string got;
    u16 port = 0;
    engine_.run([&] {
      port = emule_get_local_peer()->_udp_port;
      char buffer[512];
      char* cursor = buffer;
      s32 room = sizeof buffer;
      // The call moves the cursor past what it wrote, so the text is what lies between buffer and
      // cursor. If it fails, the ASSERT leaves only the lambda, got stays empty and the comparison
      // below fails too.
      ASSERT_EQ(emule_tag_list_to_buffer(&emule_get_local_peer()->_hello_tags, &cursor, &room), 0);
      got.assign(buffer, cursor);
    });
    std::string want;
    // The list opens with its tag count as a u32, one byte here and the three zeros after it.
    want += static_cast<char>(brevand ? 8 : 7);
    want += std::string(3, '\0');
    put_str_tag(&want, 0x01, "nick");
    put_u32_tag(&want, 0x11, 60);
    put_str_tag(&want, 0x55, "VeryCD 090304");
    if (brevand) {
      // One byte more than the sixteen of the id and filled with zeros, so it is a terminated
      // string when it becomes the tag's text.
      char peer_id[17] = {};
      get_peerid(peer_id, sizeof peer_id);
      put_str_tag(&want, 0xD2, peer_id);
    }
    // The port is 16 bits but the tag holds a u32, so its two upper bytes are zero.
    put_u32_tag(&want, 0xF9, port);
    put_u32_tag(&want, 0xFA, 0x24024201);
    put_u32_tag(&want, 0xFB, 0xC000);
    put_u32_tag(&want, 0xFE, 0x10);
    // Compared as hex so that a mismatch prints readably.
    EXPECT_EQ(hex_of(got), hex_of(want)) << brevand;
    stop();
  }
}

TEST(EmuleNumbers, UserIdTypesKadAddressesTheSourceKeyAndTheDesignatedServer) {
  struct IdCase {
    u8 b5, b14;
    s32 type;
  };
  // The two bytes count only as a pair: 14 with 110 has the first mark of one type and the second
  // of another, and gets 54, the same as two zeros.
  for (const IdCase& c : {IdCase{14, 111, 0}, IdCase{13, 110, 52}, IdCase{77, 76, 10}, IdCase{14, 110, 54}, IdCase{0, 0, 54}}) {
    u8 hash[16] = {};
    hash[5] = c.b5;
    hash[14] = c.b14;
    EXPECT_EQ(emule_get_user_id_type(hash), c.type) << int(c.b5) << " " << int(c.b14);
  }
  struct KadCase {
    u32 value, address;
  };
  // Values up to 0x00FFFFFF come back unchanged. From 0x01000000 on the value is an address with
  // its first part in the highest byte and is turned into network order: 0x0A000001 becomes
  // 10.0.0.1.
  for (const KadCase& c : {KadCase{0x00FFFFFF, 0x00FFFFFF}, KadCase{12345, 12345},
                           KadCase{10u * 16777216u + 1, inet_addr("10.0.0.1")}, KadCase{0x01000000, inet_addr("1.0.0.0")}}) {
    EXPECT_EQ(emule_kad_source_address(c.value), c.address) << c.value;
  }
  // Starts at 1 so that the zero below is known to have been written.
  u32 key = 1;
  EXPECT_EQ(emule_get_peer_hash_value(0, 0, &key), 0u);
  EXPECT_EQ(key, 0u);

  nbtest::EngineHarness engine({nbtest::base_modules()});
  ASSERT_EQ(engine.up(), 0);
  struct ServerCase {
    const char* ip;
    s32 port;
    s32 designated;
  };
  // Both settings must hold. The address has to be dotted numbers with at most three digits in
  // each part, so "010" passes while "0010" and a host name do not. The port has to be from 1 to
  // 65535.
  for (const ServerCase& c : {ServerCase{"10.1.2.3", 4661, 1}, ServerCase{"", 4661, 0}, ServerCase{"10.1.2.3", 0, 0},
                              ServerCase{"010.001.002.003", 4661, 1}, ServerCase{"0010.001.002.003", 4661, 0},
                              ServerCase{"server.example", 4661, 0}, ServerCase{"10.1.2.3", 70000, 0}}) {
    settings_set_str_item("emule.server_ip", c.ip);
    settings_set_int_item("emule.server_port", c.port);
    u32 ip = 0;
    u16 port = 0;
    EXPECT_EQ(emule_designate_server(&ip, &port), c.designated) << c.ip << " " << c.port;
    if (c.designated == 1) {
      EXPECT_EQ(port, c.port);
    }
  }
}

// ---- tasks on a running engine ----

// A fake eMule source kind: real resource records, counted.
struct FakeEmuleResource {
  // Has to stay the first member: fake_emule_destroy casts the resource pointer straight back to
  // this type.
  resource base;
};
std::vector<std::pair<u32, u16>> g_emule_sources;  // loop thread
// Makes a record that the connect manager can really hold, and notes the id and port in the order
// of the calls.
int fake_emule_create(resource** out, u32 user_id, u16 port, u32, u16) {
  auto* r = new FakeEmuleResource{};
  init_resource_info(&r->base, EMULE_RESOURCE_TYPE);
  g_emule_sources.emplace_back(user_id, port);
  *out = &r->base;
  return 0;
}
// Undoes fake_emule_create in reverse and clears the caller's pointer. The delete needs the full
// type that new was given.
int fake_emule_destroy(resource** res) {
  uninit_resource_info(*res);
  delete reinterpret_cast<FakeEmuleResource*>(*res);
  *res = nullptr;
  return 0;
}
// Uses the real key, so that a repeated source is recognised just as with the real kind.
u32 fake_emule_hash(u32 user_id, u16 port, u32* out) { return emule_get_peer_hash_value(user_id, port, out); }

// A fake P2P kind that records what a peer was made with and makes nothing.
struct PeerSeen {
  std::string gcid;
  u64 size = 0;
  int count = 0;
};
PeerSeen g_peer;  // loop thread
// Answers with a failure and a null resource, so no peer joins and no connection is tried; the
// tests look only at the arguments. It reads 20 bytes from gcid, so the caller must have one.
int fake_p2p_create(resource** out, const char*, const u8* gcid, u64 size, u8, u32, u16, u16, u8, u8) {
  g_peer.gcid.assign(reinterpret_cast<const char*>(gcid), 20);
  g_peer.size = size;
  ++g_peer.count;
  *out = nullptr;
  return -1;
}

// Runs tasks on the whole engine with the hubs offline and the network on loopback. The API calls
// are made from the test thread; whatever touches a task's own fields goes through engine_->run.
class EmuleTask : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the engine comes up, so that even the first start of the eMule server client
    // finds the test's path.
    emule_server_set_list_path(dir_.file("server.met").c_str());
    engine_ = std::make_unique<nbtest::EngineHarness>(std::vector<nbtest::EngineStep>{
        nbtest::platform(logs_.file("log.conf")), nbtest::loopback_network(), nbtest::hub_offline(),
        seed(), nbtest::engine_api()});
    ASSERT_EQ(engine_->up(), 0);
    engine_->run([] {
      // Held queries stay on record, unanswered, until a test fails them or a task's stop cancels
      // them.
      res_query_test_hold(1);
      g_emule_sources.clear();
      g_peer = PeerSeen{};
    });
  }
  void TearDown() override {
    // Takes out the fake kinds that a test may have put in, so that they do not reach the next
    // one.
    engine_->run([] { cm_kind_table_reset(); });
    // The engine goes down here, while the log and download directories still exist.
    engine_.reset();
    emule_server_set_list_path(nullptr);
  }
  // The eMule hub is off for these tasks unless a test turns it on (it has no test seam here).
  static nbtest::EngineStep seed() {
    return {"emule settings",
            [] {
              int ret = settings_set_bool_item("emule.enable_p2sp", 0);
              if (ret == 0) ret = settings_set_str_item("emule.nat_server", "127.0.0.1");
              return ret;
            },
            [] {}};
  }
  // An empty dir means the test's own directory, and an empty name leaves the one in the link, on
  // which the test with done.bin relies.
  int create(const std::string& link, u32* id, const std::string& name = "", std::string dir = "") {
    if (dir.empty()) dir = dir_.path();
    return ko_create_emule_task(link.c_str(), static_cast<u32>(link.size()), dir.c_str(), static_cast<u32>(dir.size()),
                                name.c_str(), static_cast<u32>(name.size()), id);
  }
  // The module stopped (its UDP socket closed once its cancelled operations are back) and
  // started again with the download switch as given.
  void restart_with_switch(s32 on) {
    engine_->run([] { emule_uninit_modular(); });
    ASSERT_TRUE(engine_->wait_until([] { return emule_udp_device_is_open() == 0; }));
    engine_->run([on] {
      settings_set_bool_item("emule.enable_emule_download", on);
      ASSERT_EQ(emule_init_modular(), 0);
    });
  }
  t_ko_task_info info(u32 id) {
    t_ko_task_info i{};
    EXPECT_EQ(ko_get_task_info(id, &i), 0);
    return i;
  }
  // The running task of kHash, on the loop thread.
  static emule_task* running(const char* hash = kHash) {
    u8 bytes[16];
    // The task list is searched by the 16 raw bytes, not by the 32 digits of the link.
    ob_decode_base16(hash, 32, bytes, sizeof bytes);
    return emule_find_task(bytes);
  }
  // Gives the kinds in the order in which they were asked. Queries that were failed or cancelled
  // are no longer in it.
  std::vector<u32> recorded_kinds() {
    std::vector<u32> kinds;
    engine_->run([&] {
      for (u32 i = 0; i < res_query_test_count(); ++i) kinds.push_back(res_query_test_get(i)->_kind);
    });
    return kinds;
  }

  nbtest::TempDir logs_;
  nbtest::TempDir dir_;
  std::unique_ptr<nbtest::EngineHarness> engine_;
};

TEST_F(EmuleTask, CreationAnswersForDirectoryLinkNameAndARunningTwin) {
  u32 id = 0;
  EXPECT_EQ(create(link_of("a.bin", 1000), &id, "", dir_.file("missing")), DT_ERR_INVALID_DIR);
  // The hash has 4 digits where 32 are needed.
  EXPECT_EQ(create("ed2k://|file|a.bin|1000|0123|/", &id), EMULE_ERR_LINK);
  // None of these names a file inside the directory: one holds a separator, the others are the
  // directory itself and its parent.
  for (const char* name : {"a/b", "..", "."}) EXPECT_EQ(create(link_of("a.bin", 1000), &id, name), EMULE_ERR_LINK) << name;
  ASSERT_EQ(create(link_of("a.bin", 1000), &id), 0);
  u32 twin = 0;
  EXPECT_EQ(create(link_of("b.bin", 1000), &twin), 0) << "a twin is refused only while the first runs";
  ASSERT_EQ(ko_start_task(id), 0);
  u32 third = 0;
  // The file name differs; the same hash in a running task is enough for the refusal.
  EXPECT_EQ(create(link_of("c.bin", 1000), &third), DT_ERR_TASK_EXISTS);
  EXPECT_EQ(create(link_of("c.bin", 1000, kOtherHash), &third), 0);
  EXPECT_EQ(ko_stop_task(id), 0);
  // Covers the task that was started and stopped as well as the two that never ran.
  for (u32 t : {id, twin, third}) EXPECT_EQ(ko_delete_task(t), 0);

  restart_with_switch(0);
  EXPECT_EQ(create(link_of("a.bin", 1000), &id), EMULE_ERR_DISABLED);
  // Leaves the module up with downloads on, as the test found it.
  restart_with_switch(1);
}

TEST_F(EmuleTask, AFileAlreadyCompleteSucceedsAtStartWithoutSearches) {
  // The length is the link's 3000 but the content is mere filler, so the start judges the file by
  // name and length and not by its hash.
  std::ofstream(dir_.file("done.bin"), std::ios::binary) << std::string(3000, 'x');
  u32 id = 0;
  ASSERT_EQ(create(link_of("done.bin", 3000), &id), 0);
  ASSERT_EQ(ko_start_task(id), 0);
  // Asked right after the start and without waiting: the success is already settled inside
  // ko_start_task.
  EXPECT_EQ(info(id)._task_status, static_cast<u32>(TASK_S_SUCCESS));
  EXPECT_TRUE(recorded_kinds().empty());
  engine_->run([] { EXPECT_EQ(running()->_kad_running, 0u); });
  EXPECT_EQ(ko_stop_task(id), 0);
  EXPECT_EQ(ko_delete_task(id), 0);
}

TEST_F(EmuleTask, TheLinksSourcesJoinAtStartAndARepeatedOneIsSkipped) {
  engine_->run([] {
    // Starts from the registered operations, so that everything not replaced below stays real.
    cm_kind_ops fake = *cm_kind_registered_at(CM_KIND_EMULE);
    fake.emule_res_create = fake_emule_create;
    fake.res_destroy = fake_emule_destroy;
    fake.emule_peer_hash = fake_emule_hash;
    // Without a way to make pipes the task does not try to connect to the addresses in the link.
    fake.pipe_create = nullptr;
    cm_kind_table_set(CM_KIND_EMULE, &fake);
  });
  u32 id = 0;
  ASSERT_EQ(create(link_of("s.bin", 5000, kHash, "|sources,1.2.3.4:4662,1.2.3.4:4662,5.6.7.8:4663|"), &id), 0);
  // Creation only reads the link; the sources join with the start.
  engine_->run([] { EXPECT_TRUE(g_emule_sources.empty()); });
  ASSERT_EQ(ko_start_task(id), 0);
  engine_->run([] {
    // Three are listed and two join, in the order of the link. The ids are the addresses in
    // network order.
    EXPECT_EQ(g_emule_sources, (std::vector<std::pair<u32, u16>>{{inet_addr("1.2.3.4"), 4662}, {inet_addr("5.6.7.8"), 4663}}));
  });
  EXPECT_EQ(info(id)._task_status, static_cast<u32>(TASK_S_RUNNING));
  EXPECT_EQ(ko_stop_task(id), 0);
  EXPECT_EQ(ko_delete_task(id), 0);
}

TEST_F(EmuleTask, HubSearchesFollowTheHubsAnswerAndTheSwitchAndTheServerHubIsAskedThreeTimesAtMost) {
  u32 id = 0;
  ASSERT_EQ(create(link_of("h.bin", 20000), &id), 0);
  ASSERT_EQ(ko_start_task(id), 0);
  // The eMule hub off: nothing at start, nothing from the timer.
  EXPECT_TRUE(recorded_kinds().empty());
  // The tick is called by hand, so the test does not depend on the timer's period.
  engine_->run([] { emule_task_list_tick(); });
  EXPECT_TRUE(recorded_kinds().empty());

  // The hub's answer (as it comes when the eMule hub knows the file) starts the other hubs.
  const u8 cid[20] = {1, 2, 3};
  const u8 gcid[20] = {4, 5, 6};
  engine_->run([&] {
    // The switch has to be on before the hub's answer is passed in, because the searches depend on
    // both.
    settings_set_bool_item("emule.enable_p2sp", 1);
    emule_notify_get_cid_info(&running()->_task, cid, gcid);
  });
  EXPECT_EQ(recorded_kinds(), (std::vector<u32>{RQ_KIND_SHUB, RQ_KIND_PHUB, RQ_KIND_TRACKER, RQ_KIND_CDN_MANAGER}));
  engine_->run([&] {
    // The first query on record is the server hub's. It goes by the GCID just learned and takes
    // the size from the link.
    const res_query_test_query* shub = res_query_test_get(0);
    EXPECT_EQ(shub->_by_gcid, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(shub->_gcid), 20), std::string(reinterpret_cast<const char*>(gcid), 20));
    EXPECT_EQ(shub->_file_size, 20000u);
  });
  // The query above was the first of the three. Rounds 0 and 1 each fail it and ask again, which
  // makes three; round 2 fails the third, and after that it is not asked any more.
  u32 shub_asked = 1;
  for (int round = 0; round < 4; ++round) {
    engine_->run([] {
      res_query_test_fail_all();
      emule_task_list_tick();
    });
    for (u32 kind : recorded_kinds()) shub_asked += kind == RQ_KIND_SHUB ? 1 : 0;
  }
  EXPECT_EQ(shub_asked, 3u);
  engine_->run([] {
    const res_query_report_para& r = running()->_task._res_query_report_para;
    // The server hub has three failures because round 3 found no query of it left to fail. The
    // peer hub is asked again each time and fails in all four rounds.
    EXPECT_EQ(r._stat[RQ_STAT_SHUB]._fail_num, 3u);
    EXPECT_EQ(r._stat[RQ_STAT_PHUB]._fail_num, 4u);
    settings_set_bool_item("emule.enable_p2sp", 0);
  });
  EXPECT_EQ(ko_stop_task(id), 0);
  EXPECT_TRUE(recorded_kinds().empty()) << "the stop cancels what still runs";
  EXPECT_EQ(ko_delete_task(id), 0);
}

TEST_F(EmuleTask, APeerHubAnswerWithoutGcidJoinsWithTheTasksGcidAndSize) {
  engine_->run([] {
    cm_kind_ops fake = *cm_kind_registered_at(CM_KIND_P2P);
    fake.p2p_res_create = fake_p2p_create;
    cm_kind_table_set(CM_KIND_P2P, &fake);
  });
  u32 id = 0;
  ASSERT_EQ(create(link_of("p.bin", 777777), &id), 0);
  ASSERT_EQ(ko_start_task(id), 0);
  const u8 cid[20] = {1};
  const u8 gcid[20] = {0xAB, 0xCD, 0xEF};
  engine_->run([&] {
    emule_task* et = running();
    res_query_add_peer_res_handler add = res_query_test_peer_handler();
    ASSERT_NE(add, nullptr);
    // Calls the handler as the peer hub's answer would, with a null GCID and all ones for the
    // size. Both have to be filled in from the task before the peer can be made.
    add(&et->_hub_handle, "0123456789ABCDEF", nullptr, ~0ull, 0, inet_addr("127.0.0.3"), 3000, 3001, 1, 1);
    EXPECT_EQ(g_peer.count, 0) << "no GCID yet: dropped";
    emule_notify_get_cid_info(&et->_task, cid, gcid);
    add(&et->_hub_handle, "0123456789ABCDEF", nullptr, ~0ull, 0, inet_addr("127.0.0.3"), 3000, 3001, 1, 1);
    EXPECT_EQ(g_peer.count, 1);
    // The comparison covers all 20 bytes, zeros included, because both strings are built with a
    // length.
    EXPECT_EQ(g_peer.gcid, std::string(reinterpret_cast<const char*>(gcid), 20));
    EXPECT_EQ(g_peer.size, 777777u);
    // The GCID now also identifies the task itself.
    EXPECT_EQ(emule_is_task_exist_by_gcid(&et->_task, gcid), 1);
  });
  EXPECT_EQ(ko_stop_task(id), 0);
  EXPECT_EQ(ko_delete_task(id), 0);
}

TEST_F(EmuleTask, ARunningTaskWithoutSourcesFailsWith130AndAStoppedOneAnswers4210) {
  u32 id = 0;
  ASSERT_EQ(create(link_of("n.bin", 4000), &id), 0);
  ASSERT_EQ(ko_start_task(id), 0);
  engine_->run([] {
    emule_task* et = running();
    connect_manager* sub = nullptr;
    // Both the main connect manager and its first sub-manager are marked idle by hand, which is
    // the state of having no sources left, so the test need not wait for it. The sub-manager may
    // be absent, hence the null check.
    cm_get_sub_connect_manager(&et->_task._connect_manager, 0, &sub);
    et->_task._connect_manager._is_idle = 1;
    if (sub != nullptr) sub->_is_idle = 1;
    // The call itself succeeds; the failure is found in the task's status and code.
    EXPECT_EQ(emule_update_task_info(&et->_task), 0);
    EXPECT_EQ(et->_task._task_status, static_cast<u32>(TASK_S_FAILED));
    EXPECT_EQ(et->_task._failed_code, 130u);
  });
  download_task* task = nullptr;
  // Taken while the task runs, for use after the stop. The pointer stays good until the delete.
  engine_->run([&] { task = &running()->_task; });
  EXPECT_EQ(ko_stop_task(id), 0);
  engine_->run([&] {
    EXPECT_EQ(emule_stop_task(task), DT_ERR_NOT_RUNNING);
    EXPECT_EQ(emule_update_task_info(task), DT_ERR_NOT_RUNNING);
  });
  EXPECT_EQ(ko_delete_task(id), 0);
}

int g_delete_signals = 0;  // loop thread
void count_delete_signal() { ++g_delete_signals; }

TEST_F(EmuleTask, ADeleteWhileTheFileClosesIsDeferredAndTheCloseFreesTheTaskAndSignals) {
  const std::string link = link_of("d.bin", 300000);
  const std::string dir = dir_.path();
  download_task* task = nullptr;
  engine_->run([&] {
    g_delete_signals = 0;
    // The task is made below the engine API, so the signal that normally goes to the task manager
    // is counted here instead.
    emule_set_task_manager_ops(count_delete_signal);
    const emule_create_record record{link.c_str(), dir.c_str(), nullptr};
    ASSERT_EQ(emule_create_task(&record, &task), 0);
    ASSERT_EQ(emule_start_task(task), 0);
  });
  ASSERT_NE(task, nullptr);
  // The first unit written opens the file.
  engine_->run([&] {
    u32 length = EMULE_UNIT_SIZE;
    char* buffer = nullptr;
    // The length goes in as the size wanted and is passed on to the write as it comes back.
    ASSERT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), 0);
    std::memset(buffer, 'd', EMULE_UNIT_SIZE);
    const range first{0, 1};
    // The buffer is handed over with the write, and the test does not free it. The range is unit
    // 0, one unit long.
    emule_write_data(reinterpret_cast<emule_task*>(task)->_data_manager, &first, &buffer, EMULE_UNIT_SIZE, length, nullptr);
  });
  ASSERT_TRUE(engine_->wait_until([&] { return task->_file_create_status == 1; }));
  engine_->run([&] {
    // Stop and delete run in one call on the loop, so the file's close cannot complete between
    // them and the delete is certain to find the file open.
    EXPECT_EQ(emule_stop_task(task), 0);
    EXPECT_EQ(emule_delete_task(task), EMULE_DM_CLOSE_DEFERRED) << "the file is still open";
    EXPECT_EQ(g_delete_signals, 0);
  });
  // The file's close frees the task (LeakSanitizer sees it otherwise) and signals once.
  EXPECT_TRUE(engine_->wait_until([] { return g_delete_signals == 1; }));
  // Puts the task manager's own signal back before the engine stops.
  engine_->run([] { emule_set_task_manager_ops(tm_signal_sevent_handle); });
}

// The eMule pipe of a task, null when it has none.
data_pipe* emule_pipe_of(download_task* task) {
  connect_manager* cm = &task->_connect_manager;
  // A pipe may be still connecting or already working, and listed under peers or servers, so all
  // four lists are searched.
  for (list* pipes : {cm_get_connecting_peer_pipe_list(cm), cm_get_working_peer_pipe_list(cm),
                      cm_get_connecting_server_pipe_list(cm), cm_get_working_server_pipe_list(cm)}) {
    for (list_node* n = list_begin(pipes); n != list_end(pipes); n = n->_next) {
      auto* pipe = static_cast<data_pipe*>(n->_data);
      // The lists hold pipes of other kinds as well; the type is checked before the caller may use
      // eMule calls on one.
      if (pipe->_data_pipe_type == EMULE_PIPE) return pipe;
    }
  }
  return nullptr;
}

TEST_F(EmuleTask, ATasksPipeSaysHelloAsTheLocalPeerAndTheModulesUdpSocketTakesThePeersReaskAnswer) {
  nbtest::TempDir peer_dir;
  // The peer is told the same file size as the link, 20000, and is to answer with queue rank 7.
  nbtest::HelperProcess peer({"/usr/bin/python3",
                              nbtest::source_dir() + "/tests/download_engine/src/emule/emule_pipe/fake_emule_peer.py",
                              peer_dir.file("log"), "20000", "--queue", "7"});
  ASSERT_TRUE(peer.wait_ready());
  const auto wait_line = [&](const std::string& prefix) {
    return engine_->wait_until([&] {
      for (const std::string& l : nbtest::read_lines(peer_dir.file("log")))
        if (l.rfind(prefix, 0) == 0) return true;
      return false;
    });
  };
  u32 id = 0;
  // The port is known only once the helper is ready, so the link is built after that.
  const std::string source = "|sources,127.0.0.1:" + std::to_string(peer.ready_port()) + "|";
  ASSERT_EQ(create(link_of("q.bin", 20000, kHash, source), &id), 0);
  ASSERT_EQ(ko_start_task(id), 0);
  ASSERT_TRUE(wait_line("queued")) << nbtest::read_file(peer_dir.file("log"));
  // The hello carries the module's user hash, not the pipe's stand-in one.
  std::string hash;
  engine_->run([&] {
    for (u8 b : emule_get_local_peer()->_user_hash) hash += "0123456789abcdef"[b >> 4], hash += "0123456789abcdef"[b & 15];
  });
  EXPECT_TRUE(wait_line("hello " + hash)) << nbtest::read_file(peer_dir.file("log"));

  // The queued pipe reasks after 30 s from the module's UDP socket; the peer's answer (rank 6)
  // comes back to that socket and reaches the pipe. The reask timer starts when the peer's close
  // reaches the pipe, which can come well after the rank: the clock moves only once it runs.
  data_pipe* pipe = nullptr;
  ASSERT_TRUE(engine_->wait_until([&] {
    pipe = emule_pipe_of(&running()->_task);
    return pipe != nullptr && emule_pipe_queue_rank(pipe) == 7 && emule_pipe_reasking(pipe) == 1;
  }));
  // Fixing the clock at the present time first means that only the 30000 ms step below is seen,
  // and the test need not wait 30 real seconds.
  ob_test_clock_enable(ob_now_ms());
  ob_test_clock_advance(30000);
  EXPECT_TRUE(wait_line("reask")) << nbtest::read_file(peer_dir.file("log"));
  // The pointer is compared before the rank is read, so a pipe that has gone is not touched. It
  // also shows that the rank fell from 7 to 6 in the same pipe and not in a new one.
  EXPECT_TRUE(engine_->wait_until([&] { return emule_pipe_of(&running()->_task) == pipe && emule_pipe_queue_rank(pipe) == 6; }));
  // Back to real time before the task and the engine are taken down.
  ob_test_clock_disable();
  EXPECT_EQ(ko_stop_task(id), 0);
  EXPECT_EQ(ko_delete_task(id), 0);
}

// ---- the engine's stop with a name look-up still running ----

std::atomic<int> g_held_lookups{0};

// "held.test" answers nothing, and only once the loop has ended its cycles (its stop has
// begun taking the modules down), so the look-up is still with the worker at the stop.
int held_resolver(const char* name, u32* addresses, u32 capacity, u32* count) {
  *count = 0;
  // The one name that resolves, so that uses of localhost in the engine go on working.
  if (std::strcmp(name, "localhost") == 0 && capacity > 0) {
    addresses[0] = htonl(INADDR_LOOPBACK);
    *count = 1;
    return 0;
  }
  if (std::strcmp(name, "held.test") != 0) return -1;
  // Counted before the wait, so the test can see that a worker is inside.
  ++g_held_lookups;
  // The limit ends the wait even if the stop never comes, so a broken run fails and does not hang.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (get_asyn_frame_state() < AF_STATE_STOPPING && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

TEST(EmuleEngineStop, ANatServerLookUpStillRunningAtTheStopLeavesNoRecordBehind) {
  // Declared ahead of the engine, so the resolver is put back only after the engine has gone, also
  // when an ASSERT ends the test early.
  struct Resolver {
    Resolver() { dns_set_resolver(held_resolver); }
    ~Resolver() { dns_set_resolver(nullptr); }
  } resolver;
  nbtest::TempDir logs;
  {
    nbtest::EngineHarness engine({nbtest::platform(logs.file("log.conf")), nbtest::loopback_network(),
                                  nbtest::hub_offline(),
                                  {"held NAT server", [] { return settings_set_str_item("emule.nat_server", "held.test"); },
                                   [] {}},
                                  nbtest::engine_api()});
    ASSERT_EQ(engine.up(), 0);
    // The register's send and the server's address: both look-ups of the name wait.
    ASSERT_TRUE(engine.wait_until([] { return g_held_lookups.load() >= 1 && socket_proxy_lookups_in_use() == 2; }));
  }
  // The engine was destroyed at the end of the block above, so this counts what the stop left:
  // both records must have been given back although the resolver answered only during the stop.
  EXPECT_EQ(socket_proxy_lookups_in_use(), 0u);
}

}  // namespace
