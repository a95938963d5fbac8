// The DHT protocol and the iterative lookup on a running loop: queries of other nodes answered
// from the table (golden bytes), answers matched to the lookup that asked and to where it
// asked, a get_peers search against a Python DHT node, and the lookup's rounds, filter and
// bounds driven step by step.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bt_download/torrent_parser/torrent_parser.h"
#include "res_query/dk_res_query/dht_task.h"
#include "res_query/dk_res_query/dk_protocal_builder.h"
#include "res_query/dk_res_query/find_node_handler.h"
#include "tests/download_engine/src/res_query/dk_res_query/dk_fixture.h"

namespace {

using dktest::DkCore;
using dktest::kLoopback;
using dktest::Peer;

std::string str(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

const std::string kOtherId(20, 'o');

TEST_F(DkCore, QueriesAreAnsweredFromTheTable) {
  ASSERT_EQ(start(), 0);
  ASSERT_EQ(register_query(DK_TYPE_DHT, 1, &requester_a_), 0);
  const std::string id = local_id(DK_TYPE_DHT);
  for (u32 i = 0; i < 10; ++i) ASSERT_EQ(add_node_at_bit(DK_TYPE_DHT, 8 + i, kLoopback, 5000 + i), 0);
  Peer p;
  const u16 port = engine_port(DK_TYPE_DHT);
  std::string got;
  p.send_to(port, "d1:ad2:id" + str(kOtherId) + "e1:q4:ping1:t2:aa1:y1:qe");
  ASSERT_TRUE(p.receive(&got));
  EXPECT_EQ(got, "d1:rd2:id" + str(id) + "e1:t2:aa1:y1:re");
  const std::string hash(20, 'h');
  const std::string get_peers =
      "d1:ad2:id" + str(kOtherId) + "9:info_hash" + str(hash) + "e1:q9:get_peers1:t2:bb1:y1:qe";
  // Eight nodes of 26 bytes and the first token: the digits of 10000 and five NULs.
  const std::string head = "d1:rd2:id" + str(id) + "5:nodes208:";
  const std::string tail = "5:token10:10000" + std::string(5, '\0') + "e1:t2:bb1:y1:re";
  p.send_to(port, get_peers);
  ASSERT_TRUE(p.receive(&got));
  ASSERT_EQ(got.size(), head.size() + 208 + tail.size());
  EXPECT_EQ(got.substr(0, head.size()), head);
  EXPECT_EQ(got.substr(head.size() + 208), tail);
  // Each entry: a table node's id, its address and its port, big-endian.
  EXPECT_EQ(got.substr(head.size() + 20, 4), std::string("\x7f\0\0\x01", 4));
  // An announce with any token is answered and stores nothing; the next token counts on.
  p.send_to(port, "d1:ad2:id" + str(kOtherId) + "9:info_hash" + str(hash) +
                      "4:porti6881e5:token3:any" + "e1:q13:announce_peer1:t2:cc1:y1:qe");
  ASSERT_TRUE(p.receive(&got));
  EXPECT_EQ(got, "d1:rd2:id" + str(id) + "e1:t2:cc1:y1:re");
  p.send_to(port, get_peers);
  ASSERT_TRUE(p.receive(&got));
  EXPECT_EQ(got.find("6:values"), std::string::npos);
  EXPECT_NE(got.find("5:token10:10001"), std::string::npos);
  // The querier entered the table.
  u32 count = 0;
  run([&] { count = rt_node_count(rt_ptr(DK_TYPE_DHT)); });
  EXPECT_EQ(count, 11u);
  // A query without what it needs, and an unknown one, get no answer.
  p.send_to(port, "d1:ad2:id" + str(kOtherId) + "e1:q9:get_peers1:t2:dd1:y1:qe");
  p.send_to(port, "d1:ad2:id" + str(kOtherId) + "e1:q5:vote!1:t2:ee1:y1:qe");
  p.send_to(port, "d1:ad2:id" + str(kOtherId) + "e1:q4:ping1:t2:ff1:y1:qe");
  ASSERT_TRUE(p.receive(&got));
  EXPECT_NE(got.find("1:t2:ff"), std::string::npos);
}

struct Answer {
  u32 ip;
  u16 port;
};
std::mutex g_mu;
std::vector<Answer> g_answers;

int record_answer(find_node_handler*, u32 ip, u16 port, u32, void*) {
  std::lock_guard<std::mutex> hold(g_mu);
  g_answers.push_back({ip, port});
  return 0;
}

size_t answers() {
  std::lock_guard<std::mutex> hold(g_mu);
  return g_answers.size();
}

TEST_F(DkCore, AnAnswerReachesTheLookupOnlyByItsIdAndFromWhereItAsked) {
  ASSERT_EQ(start(), 0);
  ASSERT_EQ(register_query(DK_TYPE_DHT, 1, &requester_a_), 0);
  g_answers.clear();
  Peer asked, other;
  find_node_handler* lookup = nullptr;
  run([&] {
    ASSERT_EQ(fnh_create(&lookup), 0);
    ASSERT_EQ(fnh_init(DK_TYPE_DHT, lookup, reinterpret_cast<const u8*>(kOtherId.data()), 20, 0), 0);
    find_node_set_response_handler(lookup, record_answer);
    void* bytes = nullptr;
    ob_malloc(1, &bytes);
    ASSERT_EQ(sh_send_packet(sh_ptr(DK_TYPE_DHT), kLoopback, asked.port(),
                             static_cast<char*>(bytes), 1, lookup, 10000005),
              0);
    // Not a dictionary, not bencode at all.
    char list[] = "l1:ae";
    EXPECT_EQ(dht_recv_handle_recv_packet(kLoopback, asked.port(), list, 5), -1);
    char junk[] = "x";
    EXPECT_NE(dht_recv_handle_recv_packet(kLoopback, asked.port(), junk, 1), 0);
  });
  std::string got;
  ASSERT_TRUE(asked.receive(&got));
  const u16 port = engine_port(DK_TYPE_DHT);
  const std::string r = "1:rd2:id" + str(kOtherId) + "e";
  other.send_to(port, "d" + r + "1:t8:100000051:y1:re");   // the right id from elsewhere
  asked.send_to(port, "d" + r + "1:t8:1000000x1:y1:re");   // letters
  // A ping answered shows that the engine has read both.
  asked.send_to(port, "d1:ad2:id" + str(kOtherId) + "e1:q4:ping1:t2:zz1:y1:qe");
  ASSERT_TRUE(asked.receive(&got));
  EXPECT_EQ(answers(), 0u);
  asked.send_to(port, "d" + r + "1:ti10000005e1:y1:re");   // an integer id
  ASSERT_TRUE(engine_.wait_until([] { return answers() == 1; }));
  EXPECT_EQ(g_answers[0].port, asked.port());
  run([&] { fnh_destory(lookup); });
}

std::atomic<int> g_peers{0};
std::vector<std::pair<u32, u16>> g_peer_list;

void record_peer(void*, u32 ip, u16 port) {
  std::lock_guard<std::mutex> hold(g_mu);
  g_peer_list.push_back({ip, port});
  ++g_peers;
}

TEST_F(DkCore, AGetPeersSearchReportsThePeersOfARealNodeAndAnnouncesItself) {
  g_peers = 0;
  g_peer_list.clear();
  Peer next_node;
  const std::string hash_hex(40, '0');  // register_query's key: twenty bytes of 0x00
  const std::string next_id_hex(40, 'a');
  const std::string log = dir_.file("node.log");
  nbtest::HelperProcess node(
      {"python3", nbtest::source_dir() + "/tests/download_engine/src/res_query/dk_res_query/krpc_node.py",
       log, "--peer", hash_hex, "127.0.0.9:6881", "--peer", hash_hex, "127.0.0.10:6882", "--node",
       next_id_hex, "127.0.0.1:" + std::to_string(next_node.port())});
  ASSERT_TRUE(node.wait_ready());
  ASSERT_EQ(start(), 0);
  run([] { dht_register_res_handler(record_peer); });
  ASSERT_EQ(register_query(DK_TYPE_DHT, 0, &requester_a_), 0);
  run([&] {
    tp_dht_node entry{kLoopback, static_cast<u16>(node.ready_port()), {}};
    list nodes;
    list_init(&nodes);
    list_push(&nodes, &entry);
    dht_add_routing_nodes(&requester_a_, &nodes);
    list_clear(&nodes);
  });
  tick(DK_TYPE_DHT, 1);
  ASSERT_TRUE(engine_.wait_until([] { return g_peers.load() == 2; }));
  EXPECT_EQ(g_peer_list[0], std::make_pair(inet_addr("127.0.0.9"), u16{6881}));
  EXPECT_EQ(g_peer_list[1], std::make_pair(inet_addr("127.0.0.10"), u16{6882}));
  // The node heard the ping, the search and this client's announce with its token and port.
  const std::string announce =
      "announce " + hash_hex + " " + std::to_string(engine_port(DK_TYPE_DHT)) + " 1";
  bool announced = false;
  for (int i = 0; i < 2000 && !announced; ++i) {
    for (const std::string& l : nbtest::read_lines(log)) announced |= l == announce;
    if (!announced) poll(nullptr, 0, 10);
  }
  EXPECT_TRUE(announced);
  // The answer's "nodes" came in too: the next round asks that node.
  tick(DK_TYPE_DHT, 1);
  std::string got;
  bool asked = false;
  while (!asked && next_node.receive(&got)) asked = got.find("9:get_peers") != std::string::npos;
  EXPECT_TRUE(asked);
}

// Lookups driven step by step on the loop.
class DkLookup : public DkCore {
 protected:
  void SetUp() override {
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(register_query(DK_TYPE_DHT, 1, &requester_a_), 0);
    run([&] {
      ASSERT_EQ(fnh_create(&lookup_), 0);
      ASSERT_EQ(fnh_init(DK_TYPE_DHT, lookup_, target_, 20, 0), 0);
    });
  }
  void TearDown() override {
    run([&] { fnh_destory(lookup_); });
  }
  u32 candidates() {
    u32 n = 0;
    run([&] { n = fnh_candidate_count(lookup_); });
    return n;
  }
  // A node at the given distance from the target (in its eleventh byte).
  void name_node(u8 distance, u8 tag) {
    run([&] {
      u8 id[20];
      std::memcpy(id, target_, 20);
      id[10] ^= distance;
      id[19] ^= tag;  // keeps every id apart, below the distance that matters
      fnh_handler_new_peer(lookup_, kLoopback, 7000, 0, id, 20);
    });
  }
  bc_obj* parse(const std::string& text) {
    std::vector<char> window(text.begin(), text.end());
    window.resize(text.size() < 16 ? 16 : text.size());
    bc_parser* parser = nullptr;
    bc_parser_create(window.data(), static_cast<u32>(window.size()),
                     static_cast<u32>(text.size()), &parser);
    bc_obj* value = nullptr;
    bc_parser_str(parser, &value);
    bc_parser_destory(parser);
    return value;
  }

  u8 target_[20] = {0x40, 1, 2, 3};
  find_node_handler* lookup_ = nullptr;
};

TEST_F(DkLookup, SilentCandidatesAreAskedFourTimesThenTheLookupEndsAfter13IdleSteps) {
  Peer silent[3];
  run([&] {
    for (Peer& p : silent) fnh_add_node(lookup_, kLoopback, p.port(), 0, nullptr, 0);
  });
  auto step = [&](int n) {
    run([&] {
      for (int i = 0; i < n; ++i) fnh_update(lookup_);
    });
  };
  step(4);
  for (Peer& p : silent) {
    std::string got;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(p.receive(&got)) << i;
      EXPECT_NE(got.find("1:q9:find_node"), std::string::npos);
    }
    EXPECT_FALSE(p.receive(&got, 100));
  }
  EXPECT_EQ(candidates(), 0u);
  step(12);
  u32 status = 0;
  run([&] { status = fnh_get_status(lookup_); });
  EXPECT_NE(status, static_cast<u32>(FNH_ENDED));
  step(1);
  run([&] { status = fnh_get_status(lookup_); });
  EXPECT_EQ(status, static_cast<u32>(FNH_ENDED));
}

TEST_F(DkLookup, AFindNodeAnswerWithBrokenNodesIsIgnored) {
  Peer sender;
  run([&] { fnh_add_node(lookup_, kLoopback, sender.port(), 0, nullptr, 0); });
  std::string node26 = std::string(20, 'n') + std::string("\x7f\0\0\x01\x1b\x58", 6);
  for (const auto& [nodes, expect] :
       std::vector<std::pair<std::string, u32>>{{node26 + "x", 1}, {node26, 1}}) {
    bc_obj* r = parse("d2:id" + str(kOtherId) + "5:nodes" + str(nodes) + "e");
    ASSERT_NE(r, nullptr);
    run([&] { dht_find_node_response_handler(lookup_, kLoopback, sender.port(), 0, bc_as_dict(r)); });
    bc_obj_uninit(r);
    // 27 bytes: nothing taken and the sender stays; 26: the node is in and the sender gone.
    EXPECT_EQ(candidates(), expect) << nodes.size();
  }
  u32 answered = 0;
  run([&] { answered = lookup_->_answered; });
  EXPECT_EQ(answered, 1u);
}

TEST_F(DkLookup, AtMost600VisitedNodes) {
  for (u32 i = 0; i < 602; ++i) {
    run([&] {
      u8 id[20] = {};
      std::memcpy(id + 10, &i, 4);
      fnh_handler_new_peer(lookup_, kLoopback, static_cast<u16>(1000 + i), 0, id, 20);
    });
  }
  EXPECT_EQ(candidates(), 601u);
}

TEST_F(DkLookup, TheBarFiltersOnlyAfterTheFirstAnswers) {
  name_node(0x10, 1);  // the first node sets the bar
  name_node(0x20, 2);  // farther, taken while few have answered
  EXPECT_EQ(candidates(), 2u);
  // Seventeen answers.
  run([&] {
    for (int i = 0; i < 17; ++i) fnh_add_node(lookup_, kLoopback, 9, 0, nullptr, 0);
    find_node_remove_node_info(lookup_, kLoopback, 9);
  });
  name_node(0x30, 3);  // farther: refused now
  EXPECT_EQ(candidates(), 2u);
  name_node(0x01, 4);  // nearer: taken
  EXPECT_EQ(candidates(), 3u);
}

}  // namespace
