// The KAD protocol on a running loop: the packets it builds (golden bytes), the packets it
// answers, and a source search against a node scripted by the test on 127.0.0.1.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <zlib.h>

#include "common/ob_local_ip.h"
#include "emule/emule_utility/emule_tag.h"
#include "interface/ob_zlib.h"
#include "res_query/dk_res_query/dk_protocal_builder.h"
#include "res_query/dk_res_query/find_source_handler.h"
#include "res_query/dk_res_query/kad_task.h"
#include "tests/download_engine/src/res_query/dk_res_query/dk_fixture.h"

namespace {

using dktest::DkCore;
using dktest::kLoopback;
using dktest::Peer;

std::string bytes_of(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// A 16-byte id as it travels: four groups of four bytes, each reversed.
std::string wire_id(const std::string& id) {
  std::string out(16, '\0');
  kad_write_id(reinterpret_cast<u8*>(out.data()), reinterpret_cast<const u8*>(id.data()));
  return out;
}

std::string packet_of(char* bytes, u32 length) {
  std::string s(bytes, length);
  ob_free(bytes);
  return s;
}

class DkKad : public DkCore {
 protected:
  void SetUp() override {
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(register_query(DK_TYPE_KAD, 1, &requester_a_), 0);
    id_ = local_id(DK_TYPE_KAD);
  }
  int receive_packet(const std::string& packet, u32 ip = kLoopback, u16 port = 4672) {
    int ret = 0;
    run([&] {
      std::string copy = packet;
      ret = kad_recv_handle_recv_packet(ip, port, copy.data(), static_cast<u32>(copy.size()));
    });
    return ret;
  }
  void set_ready(bool ready) {
    run([&] { rt_ptr(DK_TYPE_KAD)->_state = ready ? RT_READY : RT_STARTING; });
  }
  std::string kad2_details() {
    return wire_id(id_) + bytes_of({22, 0, 4, 2, 3, 1, 0, 0xF4, 0, 0, 0, 0, 3, 1, 0, 0xF5, 0, 0, 0, 0});
  }
  // KAD1: id, address 127.0.0.1 as the little-endian u32 of its value, UDP port setting (0 in
  // tests), TCP port field 22, type 0.
  std::string kad1_details() { return wire_id(id_) + bytes_of({1, 0, 0, 127, 0, 0, 22, 0, 0}); }

  std::string id_;
};

TEST_F(DkKad, IdsTravelAsReversedGroups) {
  const std::string id = bytes_of({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  EXPECT_EQ(wire_id(id), bytes_of({3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12}));
  EXPECT_EQ(wire_id(wire_id(id)), id);
}

TEST_F(DkKad, PingsFollowTheNodesVersionAndTheTablesState) {
  struct Case {
    u8 version;
    bool ready;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {2, false, bytes_of({0xE4, 0x01})},
      {2, true, bytes_of({0xE4, 0x11}) + kad2_details()},
      {1, false, bytes_of({0xE4, 0x00}) + kad1_details()},
      {0, true, bytes_of({0xE4, 0x10}) + kad1_details()},
  };
  for (const Case& c : cases) {
    set_ready(c.ready);
    std::string got;
    run([&] {
      node_info node{kLoopback, 4672, 0, nullptr, c.version};
      char* bytes = nullptr;
      u32 length = 0;
      ASSERT_EQ(kad_build_ping_cmd(&node, &bytes, &length), 0);
      got = packet_of(bytes, length);
    });
    EXPECT_EQ(got, c.expected) << int(c.version) << " " << c.ready;
  }
}

TEST_F(DkKad, HellosAreAnsweredWithTheOwnDetails) {
  Peer p;
  const u16 port = engine_port(DK_TYPE_KAD);
  std::string got;
  p.send_to(port, bytes_of({0xE4, 0x10}) + std::string(25, '\0'));
  ASSERT_TRUE(p.receive(&got));
  EXPECT_EQ(got, bytes_of({0xE4, 0x18}) + kad1_details());
  EXPECT_EQ(got.size(), 27u);
  // A KAD2 hello: answered, and its sender enters the table.
  const std::string other(16, 'k');
  p.send_to(port, bytes_of({0xE4, 0x11}) + wire_id(other) + bytes_of({22, 0, 8, 0}));
  ASSERT_TRUE(p.receive(&got));
  EXPECT_EQ(got, bytes_of({0xE4, 0x19}) + kad2_details());
  u32 count = 0;
  run([&] { count = rt_node_count(rt_ptr(DK_TYPE_KAD)); });
  EXPECT_EQ(count, 1u);
}

TEST_F(DkKad, FindNodeRequestsGetAtMostTheAskedContacts) {
  for (u32 i = 0; i < 15; ++i) ASSERT_EQ(add_node_at_bit(DK_TYPE_KAD, 8 + i, kLoopback, 5000 + i, 8), 0);
  Peer p;
  const u16 port = engine_port(DK_TYPE_KAD);
  const std::string target(16, 't');
  std::string got;
  // Another node's receiver id: ignored; the hello after it is the first thing answered.
  p.send_to(port, bytes_of({0xE4, 0x21, 0x0B}) + wire_id(target) + wire_id(std::string(16, 'x')));
  p.send_to(port, bytes_of({0xE4, 0x10}) + std::string(25, '\0'));
  ASSERT_TRUE(p.receive(&got));
  EXPECT_EQ(got[1], '\x18');
  p.send_to(port, bytes_of({0xE4, 0x21, 0x0B}) + wire_id(target) + wire_id(id_));
  ASSERT_TRUE(p.receive(&got));
  ASSERT_EQ(got.size(), 2u + 16 + 1 + 11 * 25);
  EXPECT_EQ(got.substr(0, 18), bytes_of({0xE4, 0x29}) + wire_id(target));
  EXPECT_EQ(static_cast<u8>(got[18]), 11);
  // A contact: id, address (127.0.0.1 as its value, little-endian), UDP and TCP ports, version.
  EXPECT_EQ(got.substr(19 + 16, 9).substr(0, 4), bytes_of({1, 0, 0, 127}));
  EXPECT_EQ(static_cast<u8>(got[19 + 24]), 8);
  // A count of 0 or above k is refused.
  EXPECT_EQ(receive_packet(bytes_of({0xE4, 0x21, 0x00}) + wire_id(target) + wire_id(id_)),
            DK_ERR_KAD_BAD_PACKET);
}

TEST_F(DkKad, PublishTagsCarryTheSizeByItsWidth) {
  struct Case {
    const char* local_ip;
    u64 size;
    std::string tags;
  };
  const std::vector<Case> cases = {
      {"8.8.8.8", 5000000000ull,
       bytes_of({3, 0x0B, 1, 0, 0x02, 0x00, 0xF2, 0x05, 0x2A, 0x01, 0, 0, 0, 0x08, 1, 0, 0xFD, 0, 0,
                 0x09, 1, 0, 0xFF, 4})},
      {"8.8.8.8", 4290048000ull,
       bytes_of({3, 0x03, 1, 0, 0x02, 0x00, 0xF0, 0xB4, 0xFF, 0x08, 1, 0, 0xFD, 0, 0, 0x09, 1, 0,
                 0xFF, 1})},
      {"192.168.1.2", 5000000000ull, bytes_of({0})},
  };
  const std::string target(16, 'f');
  for (const Case& c : cases) {
    std::string got;
    run([&] {
      ob_set_local_ip(inet_addr(c.local_ip));
      emule_tag_list tags;
      emule_tag_list_init(&tags);
      ASSERT_EQ(find_source_fill_announce_tag_list(c.size, &tags), 0);
      char* bytes = nullptr;
      u32 length = 0;
      ASSERT_EQ(kad_build_announce_source_cmd(2, reinterpret_cast<const u8*>(target.data()), &tags,
                                              &bytes, &length),
                0);
      emule_tag_list_uninit(&tags, 1);
      got = packet_of(bytes, length);
      ob_set_local_ip(kLoopback);
    });
    EXPECT_EQ(got, bytes_of({0xE4, 0x44}) + wire_id(target) + wire_id(id_) + c.tags)
        << c.local_ip << " " << c.size;
  }
}

TEST_F(DkKad, PacketsOfOtherProtocolsAreDroppedAndShortOnesRefused) {
  EXPECT_EQ(receive_packet(bytes_of({0xE3, 0x10})), DK_ERR_KAD_BAD_PACKET);
  EXPECT_EQ(receive_packet(bytes_of({0xC5, 0x10})), 0);
  EXPECT_EQ(receive_packet(bytes_of({0xF1, 0x10})), 0);
  EXPECT_EQ(receive_packet(bytes_of({0xE4})), OB_ERR_BUFFER_SHORT);
  EXPECT_EQ(receive_packet(bytes_of({0xE4, 0x29, 1, 2})), OB_ERR_BUFFER_SHORT);
}

std::string deflated(const std::string& plain) {
  uLongf size = compressBound(plain.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(plain.data()),
            plain.size(), 9);
  out.resize(size);
  return out;
}

// A packed packet's body is inflated and handled as the plain one; one that does not inflate
// within its bound (damaged, cut short, or more than 16 times its size) is dropped with 19463 and
// changes nothing.
TEST_F(DkKad, PackedPacketsAreInflatedWithinTheirBound) {
  Peer p;
  const u16 port = engine_port(DK_TYPE_KAD);
  const std::string other(16, 'k');
  const std::string hello_body = wire_id(other) + bytes_of({22, 0, 8, 0});
  std::string got;
  p.send_to(port, bytes_of({0xE5, 0x11}) + deflated(hello_body));
  ASSERT_TRUE(p.receive(&got));
  EXPECT_EQ(got, bytes_of({0xE4, 0x19}) + kad2_details());
  u32 count = 0;
  run([&] { count = rt_node_count(rt_ptr(DK_TYPE_KAD)); });
  EXPECT_EQ(count, 1u);

  const std::string packed = deflated(hello_body);
  const std::string bomb = deflated(std::string(200000, 'z'));  // far past 16 times its size
  struct Case {
    const char* what;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"damaged", std::string(packed.size(), '\x55')},
      {"cut short", packed.substr(0, packed.size() / 2)},
      {"past its bound", bomb},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(receive_packet(bytes_of({0xE5, 0x11}) + c.body), OB_ERR_UNCOMPRESS_UNAVAILABLE) << c.what;
  }
  run([&] { count = rt_node_count(rt_ptr(DK_TYPE_KAD)); });
  EXPECT_EQ(count, 1u);
}

std::mutex g_mu;
std::vector<std::string> g_sources;

void record_source(void*, const u8* id, emule_tag_list* tags) {
  std::lock_guard<std::mutex> hold(g_mu);
  std::string s(reinterpret_cast<const char*>(id), 16);
  emule_tag* tag = emule_tag_list_get(tags, "\xFE");
  s += tag == nullptr ? "-" : std::to_string(tag->_value._u32);
  g_sources.push_back(s);
}

size_t sources() {
  std::lock_guard<std::mutex> hold(g_mu);
  return g_sources.size();
}

TEST_F(DkKad, ASourceSearchFindsTheSourcesOfAScriptedNode) {
  g_sources.clear();
  run([] { kad_register_res_handler(record_source); });
  Peer node;
  const std::string node_id(16, 'N');
  const std::string hash(16, '\x01');  // register_query's key
  const u16 port = engine_port(DK_TYPE_KAD);
  int ret = -1;
  run([&] { ret = kad_add_routing_node(kLoopback, node.port(), 8); });
  ASSERT_EQ(ret, 0);
  tick(DK_TYPE_KAD, 1);
  std::string got;
  // The table is not ready: a KAD2 bootstrap request. The node answers with its hello.
  ASSERT_TRUE(node.receive(&got));
  EXPECT_EQ(got, bytes_of({0xE4, 0x01}));
  node.send_to(port, bytes_of({0xE4, 0x19}) + wire_id(node_id) + bytes_of({22, 0, 8, 0}));
  ASSERT_TRUE(engine_.wait_until([] { return rt_node_count(rt_ptr(DK_TYPE_KAD)) == 1; }));
  // The search takes the node from the table and asks it (type 4, the hash, the node's id).
  tick(DK_TYPE_KAD, 1);
  bool asked = false;
  while (!asked && node.receive(&got)) {
    asked = got == bytes_of({0xE4, 0x21, 4}) + wire_id(hash) + wire_id(node_id);
  }
  ASSERT_TRUE(asked);
  node.send_to(port, bytes_of({0xE4, 0x29}) + wire_id(hash) + bytes_of({0}));
  ASSERT_TRUE(engine_.wait_until([&] {
    dk_manager* m = dk_manager_ptr(DK_TYPE_KAD);
    return m != nullptr && find_source_count(&reinterpret_cast<kad_task*>(m->_tasks[0])->_search) == 1;
  }));
  // The node became a source: a source search request and a publish follow.
  tick(DK_TYPE_KAD, 1);
  bool searched = false, published = false;
  while ((!searched || !published) && node.receive(&got)) {
    searched |= got.substr(0, 18) == bytes_of({0xE4, 0x34}) + wire_id(hash);
    published |= got.substr(0, 18) == bytes_of({0xE4, 0x44}) + wire_id(hash);
  }
  EXPECT_TRUE(searched);
  EXPECT_TRUE(published);
  // One source entry with an address tag.
  const std::string entry(16, 'S');
  node.send_to(port, bytes_of({0xE4, 0x3B}) + wire_id(node_id) + wire_id(hash) + bytes_of({1, 0}) +
                         wire_id(entry) + bytes_of({1, 3, 1, 0, 0xFE, 0x78, 0x56, 0x34, 0x12}));
  ASSERT_TRUE(engine_.wait_until([] { return sources() == 1; }));
  EXPECT_EQ(g_sources[0], entry + std::to_string(0x12345678));
  // A second search for the same hash is refused.
  EXPECT_EQ(register_query(DK_TYPE_KAD, 1, &requester_b_), DK_ERR_QUERY_EXIST);
}

}  // namespace
