// The Kademlia core on a running loop: registrations, the manager's life, the task's re-query,
// the socket handler, the table's states, the boot pings and the table files. The tests drive
// the manager's tick themselves (its timer is set far out) and talk to the engine through
// plain UDP sockets on 127.0.0.1.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "tests/download_engine/src/res_query/dk_res_query/dk_fixture.h"
#include "nb_hex.h"

namespace {

using nbtest::to_hex;

using dktest::DkCore;
using dktest::kLoopback;
using dktest::Peer;

TEST_F(DkCore, OneSearchPerRequesterAndPerKey) {
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(register_query(DK_TYPE_DHT, 1, &requester_a_), 0);
  EXPECT_EQ(register_query(DK_TYPE_DHT, 1, &requester_b_), DK_ERR_QUERY_EXIST);  // same key
  EXPECT_EQ(register_query(DK_TYPE_DHT, 2, &requester_a_), DK_ERR_QUERY_EXIST);  // same requester
  EXPECT_EQ(register_query(DK_TYPE_DHT, 2, &requester_b_), 0);
  EXPECT_EQ(register_query(7, 3, &requester_b_), -1);
  // KAD has its own manager; a KAD node is pinged once its table exists.
  int ret = 0;
  run([&] { ret = kad_add_routing_node(kLoopback, 4672, 8); });
  EXPECT_EQ(ret, DK_ERR_NO_ROUTING_TABLE);
  EXPECT_EQ(register_query(DK_TYPE_KAD, 1, &requester_a_), 0);
  run([&] { ret = kad_add_routing_node(kLoopback, 4672, 8); });
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(waiting_pings(DK_TYPE_KAD), 1u);
  run([&] { dk_unregister_qeury(&requester_a_, DK_TYPE_DHT); });
  EXPECT_EQ(register_query(DK_TYPE_DHT, 1, &requester_a_), 0);
}

TEST_F(DkCore, AnIdleManagerGoesAfter61TicksAndWritesItsTable) {
  ASSERT_EQ(start(), 0);
  ASSERT_EQ(register_query(DK_TYPE_DHT, 1, &requester_a_), 0);
  const std::string id = local_id(DK_TYPE_DHT);
  run([&] { dk_unregister_qeury(&requester_a_, DK_TYPE_DHT); });
  tick(DK_TYPE_DHT, 60);
  EXPECT_TRUE(has_manager(DK_TYPE_DHT));
  EXPECT_FALSE(nbtest::read_file(dir_.file("dht.cfg")).size() == 24);
  tick(DK_TYPE_DHT, 1);
  EXPECT_FALSE(has_manager(DK_TYPE_DHT));
  EXPECT_EQ(nbtest::read_file(dir_.file("dht.cfg")), id + std::string(4, '\0'));
  // The next registration makes it again, with the same id from the file.
  ASSERT_EQ(register_query(DK_TYPE_DHT, 1, &requester_a_), 0);
  EXPECT_EQ(local_id(DK_TYPE_DHT), id);
}

TEST_F(DkCore, AFinishedSearchStartsAgainAfter361Ticks) {
  ASSERT_EQ(start(), 0);
  ASSERT_EQ(register_query(DK_TYPE_DHT, 1, &requester_a_), 0);
  EXPECT_EQ(task_status(DK_TYPE_DHT), 1u);
  // Nobody to ask: the lookup ends after more than 12 idle steps.
  tick(DK_TYPE_DHT, 12);
  EXPECT_EQ(task_status(DK_TYPE_DHT), 1u);
  tick(DK_TYPE_DHT, 1);
  EXPECT_EQ(task_status(DK_TYPE_DHT), 2u);
  tick(DK_TYPE_DHT, 360);
  EXPECT_EQ(task_status(DK_TYPE_DHT), 2u);
  tick(DK_TYPE_DHT, 1);
  EXPECT_EQ(task_status(DK_TYPE_DHT), 1u);
}

TEST_F(DkCore, AManagerThatCannotStartAnswersItsError) {
  dk_test_set_bind_address(inet_addr("192.0.2.1"));  // not an address of this machine
  ASSERT_EQ(start(), 0);
  const int ret = register_query(DK_TYPE_DHT, 1, &requester_a_);
  dk_test_set_bind_address(kLoopback);
  EXPECT_NE(ret, 0);
  EXPECT_FALSE(has_manager(DK_TYPE_DHT));
}

std::atomic<int> g_datagrams{0};
std::atomic<u32> g_last_length{0};
std::atomic<u16> g_last_port{0};

int count_datagram(u32, u16 port, char*, u32 length) {
  ++g_datagrams;
  g_last_length = length;
  g_last_port = port;
  return 0;
}

TEST_F(DkCore, TheSocketReceivesOnAfterAnEmptyDatagram) {
  ASSERT_EQ(start(), 0);
  ASSERT_EQ(register_query(DK_TYPE_DHT, 1, &requester_a_), 0);
  g_datagrams = 0;
  run([] { sh_ptr(DK_TYPE_DHT)->_recv = count_datagram; });
  Peer peer;
  peer.send_to(engine_port(DK_TYPE_DHT), "");
  peer.send_to(engine_port(DK_TYPE_DHT), "ping");
  EXPECT_TRUE(engine_.wait_until([] { return g_datagrams.load() == 1; }));
  EXPECT_EQ(g_last_length.load(), 4u);
  EXPECT_EQ(g_last_port.load(), peer.port());
}

char* packet(const std::string& text) {
  void* p = nullptr;
  ob_malloc(static_cast<u32>(text.size()), &p);
  std::memcpy(p, text.data(), text.size());
  return static_cast<char*>(p);
}

TEST_F(DkCore, TheSendQueueHoldsFiftyOneRecordsAndSendsThemInOrder) {
  ASSERT_EQ(start(), 0);
  ASSERT_EQ(register_query(DK_TYPE_DHT, 1, &requester_a_), 0);
  Peer peer;
  run([&] {
    dk_socket_handler* h = sh_ptr(DK_TYPE_DHT);
    for (int i = 0; i < 51; ++i) {
      EXPECT_EQ(sh_send_packet(h, kLoopback, peer.port(), packet(std::to_string(i)), 
                               static_cast<u32>(std::to_string(i).size()), nullptr, 0), 0);
    }
    char* kept = packet("x");
    EXPECT_EQ(sh_send_packet(h, kLoopback, peer.port(), kept, 1, nullptr, 0), -1);
    ob_free(kept);  // a refused packet stays the caller's
  });
  for (int i = 0; i < 51; ++i) {
    std::string got;
    ASSERT_TRUE(peer.receive(&got)) << i;
    EXPECT_EQ(got, std::to_string(i));
  }
}

TEST_F(DkCore, ARequestIdBelongsToOneLookup) {
  ASSERT_EQ(start(), 0);
  ASSERT_EQ(register_query(DK_TYPE_DHT, 1, &requester_a_), 0);
  Peer peer;
  int lookup_a = 0, lookup_b = 0;
  run([&] {
    dk_socket_handler* h = sh_ptr(DK_TYPE_DHT);
    EXPECT_EQ(sh_send_packet(h, kLoopback, peer.port(), packet("a"), 1, &lookup_a, 7), 0);
    EXPECT_EQ(sh_send_packet(h, kLoopback, peer.port(), packet("a"), 1, &lookup_a, 7), 0);
    // Refused, and its bytes freed by the handler.
    EXPECT_EQ(sh_send_packet(h, kLoopback, peer.port(), packet("b"), 1, &lookup_b, 7),
              DK_ERR_REQUEST_ID_USED);
    void* found = nullptr;
    EXPECT_EQ(sh_get_resp_handler(h, 7, &found), 0);
    EXPECT_EQ(found, &lookup_a);
    sh_clear_resp_handler(h, &lookup_a);
    EXPECT_EQ(sh_get_resp_handler(h, 7, &found), -1);
  });
}

TEST_F(DkCore, TheTableMovesFromStartingToSearchingToReady) {
  ASSERT_EQ(start(), 0);
  ASSERT_EQ(register_query(DK_TYPE_DHT, 1, &requester_a_), 0);
  auto state = [&] {
    u32 s = 9;
    run([&] { s = rt_ptr(DK_TYPE_DHT)->_state; });
    return s;
  };
  // Nodes at distinct single-bit distances land in distinct buckets (none shares an id from the
  // second byte on).
  u32 bit = 8;
  auto add_nodes = [&](u32 n) {
    for (u32 i = 0; i < n; ++i, ++bit) ASSERT_EQ(add_node_at_bit(DK_TYPE_DHT, bit, kLoopback, 1), 0);
  };
  add_nodes(2);
  tick(DK_TYPE_DHT, 1);
  EXPECT_EQ(state(), 0u);
  add_nodes(1);
  tick(DK_TYPE_DHT, 1);
  EXPECT_EQ(state(), 1u);
  add_nodes(124);
  tick(DK_TYPE_DHT, 1);
  EXPECT_EQ(state(), 1u);
  add_nodes(1);
  tick(DK_TYPE_DHT, 1);
  EXPECT_EQ(state(), 2u);
}

// A bencoded DHT ping as the engine must send it.
std::string dht_ping(const std::string& id, u32 t) {
  const std::string ts = std::to_string(t);
  return "d1:ad2:id20:" + id + "e1:q4:ping1:t" + std::to_string(ts.size()) + ":" + ts +
         "1:y1:qe";
}

TEST_F(DkCore, TheBootListGetsOnePingPerEntryUntilABadPort) {
  Peer first, second, third;
  const std::string list = "127.0.0.1:" + std::to_string(first.port()) + ";127.0.0.1:" +
                           std::to_string(second.port()) + ";";
  ASSERT_EQ(start(list), 0);
  ASSERT_EQ(register_query(DK_TYPE_DHT, 1, &requester_a_), 0);
  const std::string id = local_id(DK_TYPE_DHT);
  std::string got;
  ASSERT_TRUE(first.receive(&got));
  EXPECT_EQ(got, dht_ping(id, 10000001));
  ASSERT_TRUE(second.receive(&got));
  EXPECT_EQ(got, dht_ping(id, 10000002));
  // A port with a letter ends the walk there.
  const std::string bad = "127.0.0.1:" + std::to_string(first.port()) + ";127.0.0.1:12a4;" +
                          "127.0.0.1:" + std::to_string(third.port()) + ";";
  int ret = 0;
  run([&] {
    std::strncpy(g_dk_setting._dht_boot_list, bad.c_str(), sizeof g_dk_setting._dht_boot_list - 1);
    ret = ph_ping_dht_boot_host();
  });
  EXPECT_EQ(ret, OB_ERR_INVALID_ARGUMENT);
  ASSERT_TRUE(first.receive(&got));
  EXPECT_EQ(got, dht_ping(id, 10000003));
  EXPECT_FALSE(third.receive(&got, 200));
}

std::string writer_output(const nbtest::TempDir& dir, const std::string& args) {
  const std::string out = dir.file("expected.cfg");
  int status = -1;
  nbtest::run_command("python3 " + nbtest::source_dir() +
                          "/tests/download_engine/src/res_query/dk_res_query/dk_table_writer.py " +
                          out + " " + args,
                      &status);
  EXPECT_EQ(status, 0);
  return nbtest::read_file(out);
}

TEST_F(DkCore, TableFilesHoldTheNearestNodesAndReadBackAsPings) {
  ASSERT_EQ(start(), 0);
  struct Kind {
    u32 kind;
    const char* name;
    const char* file;
    u32 entry;
  };
  for (const Kind k : {Kind{DK_TYPE_DHT, "dht", "dht.cfg", 6}, Kind{DK_TYPE_KAD, "kad", "kad.cfg", 7}}) {
    ASSERT_EQ(register_query(k.kind, 1, &requester_a_), 0);
    const std::string id = local_id(k.kind);
    for (u32 i = 0; i < 3; ++i) {
      ASSERT_EQ(add_node_at_bit(k.kind, 8 + i, inet_addr(("127.0.0." + std::to_string(i + 1)).c_str()),
                                static_cast<u16>(4000 + i), static_cast<u8>(i + 6)),
                0);
    }
    run([&] { dk_manager_destroy(k.kind); });
    std::string args = std::string(k.name) + " " + to_hex(id);
    for (u32 i = 0; i < 3; ++i) {
      args += " 127.0.0." + std::to_string(i + 1) + ":" + std::to_string(4000 + i) + ":" +
              std::to_string(i + 6);
    }
    const std::string saved = nbtest::read_file(dir_.file(k.file));
    EXPECT_EQ(to_hex(saved), to_hex(writer_output(dir_, args))) << k.name;
    // Read back: three pings wait, and the id is the file's.
    ASSERT_EQ(register_query(k.kind, 1, &requester_a_), 0);
    EXPECT_EQ(waiting_pings(k.kind), 3u) << k.name;
    EXPECT_EQ(local_id(k.kind), id);
    // A cut file gives what it holds: one whole entry and half of the next.
    run([&] { dk_manager_destroy(k.kind); });
    ASSERT_TRUE(nbtest::write_file(dir_.file(k.file),
                                   saved.substr(0, id.size() + 4 + k.entry + k.entry / 2)));
    ASSERT_EQ(register_query(k.kind, 1, &requester_a_), 0);
    EXPECT_EQ(waiting_pings(k.kind), 1u) << k.name;
    run([&] { dk_manager_destroy(k.kind); });
  }
}

}  // namespace
