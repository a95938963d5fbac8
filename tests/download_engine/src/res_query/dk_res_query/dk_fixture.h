// The Kademlia engine on a running loop for the tests: the module with its table files in the
// test's directory, a tick the test drives itself (the timer is set far out), and plain UDP
// sockets of the test on 127.0.0.1 as the other nodes.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "bt_download/torrent_parser/bencode.h"
#include "common/mempool.h"
#include "emule/emule_utility/emule_memory_slab.h"
#include "common/ob_settings.h"
#include "res_query/dk_res_query/dk_manager.h"
#include "res_query/dk_res_query/dk_res_query.h"
#include "res_query/dk_res_query/dk_setting.h"
#include "res_query/dk_res_query/dk_socket_handler.h"
#include "res_query/dk_res_query/routing_table.h"
#include "tests/support/nb_engine.h"
#include "tests/support/nb_test_support.h"

namespace dktest {

inline const u32 kLoopback = inet_addr("127.0.0.1");

// A UDP socket of the test on 127.0.0.1.
class Peer {
 public:
  Peer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = kLoopback;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() { close(fd_); }
  u16 port() const { return port_; }
  void send_to(u16 port, const std::string& bytes) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = kLoopback;
    a.sin_port = htons(port);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram, or false after timeout_ms.
  bool receive(std::string* out, int timeout_ms = 10000) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    char buffer[2048];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return false;
    out->assign(buffer, static_cast<size_t>(n));
    return true;
  }

 private:
  int fd_ = -1;
  u16 port_ = 0;
};

// The eMule record pools (KAD packets carry eD2k tags).
inline nbtest::EngineStep emule_slabs() {
  return {"emule slabs", [] { return emule_init_memory_slab(); }, [] { emule_uninit_memory_slab(); }};
}

inline nbtest::EngineStep bencode_slabs() {
  return {"bencode slabs", [] { return init_bc_slabs(); }, [] { uninit_bc_slabs(); }};
}

class DkCore : public ::testing::Test {
 protected:
  DkCore()
      : engine_({nbtest::base_modules(), nbtest::loopback_network(), nbtest::device_module(),
                 nbtest::loop({nbtest::socket_proxy(), bencode_slabs(), emule_slabs()})}) {}
  ~DkCore() override {
    if (started_) run([] { dk_uninit_module(); });
  }

  // The module, with the table files in the test's directory and a timer that never comes
  // during a test (the test ticks).
  int start(const std::string& boot_list = "") {
    settings_set_int_item("dk_setting._time_out_interval", 1000000000);
    settings_set_str_item("dk_setting._dht_boot_list", boot_list.c_str());
    settings_set_str_item("dk_setting._dht_cfg_path", dir_.file("dht.cfg").c_str());
    settings_set_str_item("dk_setting._kad_cfg_path", dir_.file("kad.cfg").c_str());
    int ret = -1;
    run([&] { ret = dk_init_module(); });
    started_ = ret == 0;
    return ret;
  }
  void run(std::function<void()> f) { engine_.run(std::move(f)); }
  void tick(u32 kind, u32 times) {
    run([=] {
      for (u32 i = 0; i < times && dk_manager_ptr(kind) != nullptr; ++i) {
        msg_info info{};
        info.user_data = kind;
        dk_manager_time_out(&info, -1, -1, 0, 0);
      }
    });
  }
  int register_query(u32 kind, u8 key_byte, void* requester) {
    int ret = -1;
    run([&] {
      std::vector<u8> key(kind == DK_TYPE_DHT ? 20 : 16, key_byte);
      ret = dk_register_qeury(key.data(), static_cast<u32>(key.size()), requester, 1000, kind);
    });
    return ret;
  }
  u32 task_status(u32 kind) {
    u32 status = 99;
    run([&] {
      dk_manager* m = dk_manager_ptr(kind);
      if (m != nullptr && !m->_tasks.empty()) status = m->_tasks[0]->_status;
    });
    return status;
  }
  bool has_manager(u32 kind) {
    bool has = false;
    run([&] { has = dk_manager_ptr(kind) != nullptr; });
    return has;
  }
  u16 engine_port(u32 kind) {
    u16 port = 0;
    run([&] { port = sh_get_udp_port(sh_ptr(kind)); });
    return port;
  }
  std::string local_id(u32 kind) {
    std::string id;
    run([&] {
      const k_distance* d = rt_get_local_id(rt_ptr(kind));
      id.assign(reinterpret_cast<const char*>(k_distance_bytes(d)), k_distance_bit_count(d) / 8);
    });
    return id;
  }
  // Adds a node whose distance to the local id is the single bit `bit`.
  int add_node_at_bit(u32 kind, u32 bit, u32 ip, u16 port, u8 version = 0) {
    int ret = -1;
    run([&] {
      dk_routing_table* table = rt_ptr(kind);
      std::string id(reinterpret_cast<const char*>(k_distance_bytes(rt_get_local_id(table))),
                     kind == DK_TYPE_DHT ? 20 : 16);
      id[bit / 8] = static_cast<char>(id[bit / 8] ^ (0x80 >> (bit % 8)));
      k_node* node = nullptr;
      ret = k_node_create(kind, reinterpret_cast<const u8*>(id.data()),
                          static_cast<u32>(id.size()), ip, port, &node);
      if (ret != 0) return;
      node->_version = version;
      ret = rt_add_rout_node(table, node);
      if (ret != 0) k_node_destory(node);
    });
    return ret;
  }
  u32 waiting_pings(u32 kind) {
    u32 n = 0;
    run([&] { n = ph_waiting(&rt_ptr(kind)->_ping); });
    return n;
  }

  nbtest::TempDir dir_;
  nbtest::EngineHarness engine_;
  bool started_ = false;
  int requester_a_ = 0, requester_b_ = 0;
};

}  // namespace dktest
