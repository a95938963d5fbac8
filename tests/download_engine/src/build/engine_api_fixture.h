// A running engine for the API's tests: the platform layer up with its urgent log in a private
// directory, the local interface on 127.0.0.1 (so the engine's liveness probe stays on loopback),
// the engine started through ko_init and stopped through ko_uninit.
#ifndef TESTS_BUILD_ENGINE_API_FIXTURE_H
#define TESTS_BUILD_ENGINE_API_FIXTURE_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "build/engine_api.h"
#include "common/ob_local_ip.h"
#include "common/ob_settings.h"
#include "interface/ob_network.h"
#include "interface/ob_os.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"
#include "nb_test_support.h"
#include "res_query/res_query_test.h"

namespace apitest {

// The liveness server on an ephemeral port, the probe on 127.0.0.1; the transfer layer's
// sockets on free ports of 127.0.0.1.
inline void use_loopback_interface() {
  ptl_test_set_bind_address(inet_addr("127.0.0.1"));
  ob_net_interface lo{};
  std::strcpy(lo.name, "eth0");
  lo.ipv4 = inet_addr("127.0.0.1");
  lo.is_up = 1;
  ob_test_set_interfaces(&lo, 1);
  ob_set_local_ip(inet_addr("127.0.0.1"));
}

class RunningEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ko_os_init(logs_.file("log.conf").c_str()), 0);
    use_loopback_interface();
    ASSERT_EQ(settings_set_int_item("task_manager.check_server_port", 0), 0);
    res_query_test_seam(1);  // no hub here: queries fail at once
    ASSERT_EQ(ko_init(nullptr), 0);
  }
  void TearDown() override {
    EXPECT_EQ(ko_uninit(), 0);
    res_query_test_reset();
    ko_os_uninit();
    ob_test_reset_interfaces();
  }

  std::string urgent_log() const { return nbtest::read_file(logs_.file("de_urgent_file.txt")); }

  // A directory of exactly length characters below the test's directory, made of components
  // that the file system accepts; with_slash makes its last character a '/'.
  std::string directory_of(size_t length, bool with_slash) {
    std::string dir = dir_.path();
    const size_t body = with_slash ? length - 1 : length;
    while (dir.size() < body) {
      dir += "/" + std::string(std::min<size_t>(200, body - dir.size() - 1), 'd');
      ::mkdir(dir.c_str(), 0755);
    }
    if (with_slash) dir += "/";
    return dir;
  }

  // Creates a new URL task (not started) and answers its id.
  u32 create_task(const std::string& url = "http://127.0.0.1:1/file.bin") {
    u32 id = 0;
    const std::string dir = dir_.path();
    EXPECT_EQ(ko_create_new_task_by_url(url.c_str(), static_cast<u32>(url.size()), nullptr, 0,
                                        nullptr, 0, dir.c_str(), static_cast<u32>(dir.size()), "",
                                        0, &id),
              0);
    return id;
  }

  nbtest::TempDir logs_;
  nbtest::TempDir dir_;
};

}  // namespace apitest

#endif
