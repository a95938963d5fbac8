// What the service's tests share: waiting for a condition, running a function on the service
// thread, and a service started on a private system directory.
#ifndef TESTS_KOM_KOM_TEST_SUPPORT_H
#define TESTS_KOM_KOM_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <arpa/inet.h>

#include <cstring>

#include "common/ob_local_ip.h"
#include "common/ob_settings.h"
#include "interface/ob_network.h"
#include "kom/build_em/kom_api.h"
#include "kom/em_asyn_frame/em_asyn_frame.h"
#include "nb_test_support.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"

namespace komtest {

using nbtest::eventually;

// Polls every 10 ms for up to a minute of real time, for the tests whose service runs on the
// real clock (downloads from nginx, the road through the kom_ calls).
template <class Pred>
bool within_a_minute(Pred pred) {
  for (int i = 0; i < 6000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Runs f on the service thread and waits for it (and for the service loop to take in what f
// posted); false when it could not be posted or did not finish within 10 s.
inline bool run_on_service(std::function<void()> f) {
  return nbtest::run_posted(em_post_message_from_other_thread_with_drop, std::move(f), 10);
}

// A directory of exactly length characters (components of at most 200), made below base.
inline std::string directory_of(const std::string& base, size_t length) {
  std::string dir = base;
  while (dir.size() < length) {
    dir += "/" + std::string(std::min<size_t>(200, length - dir.size() - 1), 'd');
    ::mkdir(dir.c_str(), 0755);
  }
  return dir;
}

// The service started on a private system directory (with its "tmp" for the urgent log).
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(dir_.file("tmp").c_str(), 0755);
    ASSERT_EQ(kom_init(dir_.path().c_str(), static_cast<u32>(dir_.path().size())), 0);
  }
  void TearDown() override { kom_uninit(); }

  std::string urgent_log() const { return nbtest::read_file(dir_.file("tmp/de_urgent_file.txt")); }

  nbtest::TempDir dir_;
};

// After kom_init: the engine's interface list holds one interface on 127.0.0.1, so that its
// liveness check, its local address and the transfer layer's sockets stay on loopback, and the
// check server's port is 0. False when the setting could not be stored. (The test resets the
// interfaces with ob_test_reset_interfaces.)
inline bool keep_engine_on_loopback() {
  ob_net_interface lo{};
  std::strcpy(lo.name, "eth0");
  lo.ipv4 = inet_addr("127.0.0.1");
  lo.is_up = 1;
  ob_test_set_interfaces(&lo, 1);
  ob_set_local_ip(inet_addr("127.0.0.1"));
  ptl_test_set_bind_address(inet_addr("127.0.0.1"));
  return settings_set_int_item("task_manager.check_server_port", 0) == 0 &&
         settings_set_int_item("emule.udp_socket_port", 0) == 0 &&
         settings_set_str_item("emule.nat_server", "127.0.0.1") == 0;
}

// kom_init on dir, then the engine kept on loopback with free peer ports (both transfer-layer
// ports 0); answers kom_init's code, and a setting that is not stored fails the test. The caller
// still sets its callbacks and starts the network (kom_init_network).
inline int start_service_on_loopback(const std::string& dir) {
  const int ret = kom_init(dir.c_str(), static_cast<u32>(dir.size()));
  if (ret != 0) return ret;
  EXPECT_TRUE(keep_engine_on_loopback());
  EXPECT_EQ(settings_set_int_item("ptl_setting.udp_port", 0), 0);
  EXPECT_EQ(settings_set_int_item("ptl_setting.tcp_port", 0), 0);
  return 0;
}

}  // namespace komtest

#endif
