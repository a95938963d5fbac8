// The DHT against real programs on 127.0.0.1: a libtorrent session is the only node and holds
// the announce of an aria2 seeder; a get_peers search started with an empty boot list and that
// node alone finds the seeder.
#include <arpa/inet.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bt_download/torrent_parser/torrent_parser.h"
#include "tests/download_engine/src/res_query/dk_res_query/dk_fixture.h"

namespace {

using dktest::DkCore;
using dktest::kLoopback;

std::mutex g_mu;
std::vector<std::pair<u32, u16>> g_found;

void record_peer(void*, u32 ip, u16 port) {
  std::lock_guard<std::mutex> hold(g_mu);
  g_found.push_back({ip, port});
}

bool found(u32 ip, u16 port) {
  std::lock_guard<std::mutex> hold(g_mu);
  for (const auto& p : g_found) {
    if (p.first == ip && p.second == port) return true;
  }
  return false;
}

std::vector<u8> from_hex(const std::string& hex) {
  std::vector<u8> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<u8>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST_F(DkCore, AGetPeersSearchFindsAnAria2SeederThroughALibtorrentNode) {
  {
    std::lock_guard<std::mutex> hold(g_mu);
    g_found.clear();
  }
  nbtest::HelperProcess swarm(
      {"/usr/bin/python3",
       nbtest::source_dir() + "/tests/download_engine/src/res_query/dk_res_query/dht_swarm.py",
       dir_.path()});
  ASSERT_TRUE(swarm.wait_ready(70000)) << swarm.ready_words();
  std::istringstream words(swarm.ready_words());
  std::string hash_hex;
  int node_port = 0, seeder_port = 0;
  words >> node_port >> hash_hex >> seeder_port;
  ASSERT_EQ(hash_hex.size(), 40u);
  const std::vector<u8> hash = from_hex(hash_hex);

  ASSERT_EQ(start(), 0);
  int ret = -1;
  run([&] {
    dht_register_res_handler(record_peer);
    ret = dk_register_qeury(hash.data(), static_cast<u32>(hash.size()), &requester_a_, 300000, DK_TYPE_DHT);
    if (ret != 0) return;
    tp_dht_node entry{kLoopback, static_cast<u16>(node_port), {}};
    list nodes;
    list_init(&nodes);
    list_push(&nodes, &entry);
    ret = dht_add_routing_nodes(&requester_a_, &nodes);
    list_clear(&nodes);
  });
  ASSERT_EQ(ret, 0);
  // A tick is one step of the search; the node's answer is handled on the loop when it comes.
  bool seen = false;
  for (int i = 0; i < 10 && !seen; ++i) {
    tick(DK_TYPE_DHT, 1);
    seen = engine_.wait_until([&] { return found(kLoopback, static_cast<u16>(seeder_port)); }, 3000);
  }
  EXPECT_TRUE(seen) << "the seeder at 127.0.0.1:" << seeder_port << " was not found";
}

}  // namespace
