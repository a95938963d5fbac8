// A running engine for the API's tests, on the one engine harness: the platform layer up with its
// urgent log in a private directory, the local interface on 127.0.0.1 (so the engine's liveness
// probe stays on loopback), the engine started through ko_init and stopped through ko_uninit.
#ifndef TESTS_BUILD_ENGINE_API_FIXTURE_H
#define TESTS_BUILD_ENGINE_API_FIXTURE_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "build/engine_api.h"
#include "common/ob_local_ip.h"
#include "common/ob_settings.h"
#include "interface/ob_network.h"
#include "interface/ob_os.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"
#include "nb_engine.h"
#include "nb_test_support.h"
#include "res_query/res_query_test.h"

namespace apitest {

// The liveness server on an ephemeral port, the probe on 127.0.0.1; the transfer layer's
// sockets on free ports of 127.0.0.1 (for a test that starts the engine itself).
inline void use_loopback_interface() { nbtest::loopback_network().up(); }

class RunningEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<nbtest::EngineHarness>(std::vector<nbtest::EngineStep>{
        nbtest::platform(logs_.file("log.conf")), nbtest::loopback_network(),
        nbtest::hub_offline(), nbtest::engine_api()});
    ASSERT_EQ(engine_->up(), 0);
  }
  void TearDown() override { engine_.reset(); }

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
  std::unique_ptr<nbtest::EngineHarness> engine_;
};

}  // namespace apitest

#endif
