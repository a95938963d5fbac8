// A connect-manager module started on the test clock with fake pipes and resources, and one
// manager of a P2SP task (its data manager is a dummy; the abandon callback counts calls).
#ifndef TESTS_CM_FIXTURE_H
#define TESTS_CM_FIXTURE_H

#include <string>

#include "cm_fakes.h"
#include "connect_manager/connect_manager_imp.h"
#include "connect_manager/connect_manager_interface.h"
#include "connect_manager/connect_manager_setting.h"
#include "connect_manager/global_connect_manager.h"
#include "../../engine_test_env.h"
#include "interface/ob_network.h"
#include "interface/ob_os.h"

namespace cmtest {

inline int g_abandoned = 0;
inline s32 count_abandon(void*, resource*) {
  ++g_abandoned;
  return 1;
}

class CmTest : public enginetest::EngineTest {
 public:
  void SetUp() override {
    EngineTest::SetUp();
    ob_test_clock_enable(10'000'000);
    install_fakes();
    g_abandoned = 0;
    start(OB_NET_TYPE_WIFI);
  }
  void TearDown() override {
    stop();
    EXPECT_TRUE(fakes().pipes.empty()) << "pipes left alive";
    EXPECT_TRUE(fakes().resources.empty()) << "resources left alive";
    cm_kind_table_reset();
    ob_test_set_net_type(OB_NET_TYPE_UNKNOWN);
    ob_test_clock_disable();
    EngineTest::TearDown();
  }

  // (Re)starts the module on a network type, with a fresh manager.
  void start(u32 net_type) {
    ob_test_set_net_type(net_type);
    ASSERT_EQ(init_connect_manager_module(), 0);
    ASSERT_EQ(cm_init_connect_manager(&cm, &dummy_dm, count_abandon), 0);
    running = true;
  }
  void stop() {
    if (!running) return;
    cm_uninit_connect_manager(&cm);
    uninit_connect_manager_module();
    running = false;
  }
  void restart(u32 net_type) {
    stop();
    start(net_type);
  }

  int add_server(const std::string& url, connect_manager* m = nullptr) {
    return cm_add_server_resource(m ? m : &cm, -1, url.c_str(), static_cast<u32>(url.size()),
                                  nullptr, 0, 0);
  }
  resource* add_origin(const std::string& url) {
    resource* res = nullptr;
    EXPECT_EQ(cm_add_origin_server_resource(&cm, -1, url.c_str(), static_cast<u32>(url.size()),
                                            nullptr, 0, &res),
              0);
    return res;
  }
  int add_peer(u32 ip, u8 capability, u8 kind, const char* peer_id = "ABCDEFGHIJKLMNOP") {
    static const u8 gcid[20] = {1};
    return cm_add_active_peer_resource(&cm, -1, peer_id, gcid, 1 << 20, capability, ip, 8000,
                                       8001, 5, kind);
  }

  static resource* front(list* l) {
    return list_size(l) > 0 ? static_cast<resource*>(list_begin(l)->_data) : nullptr;
  }
  static bool holds(list* l, void* data) {
    for (list_node* n = list_begin(l); n != list_end(l); n = n->_next) {
      if (n->_data == data) return true;
    }
    return false;
  }
  // Every pipe of the manager's server and peer lists fails with the code.
  void fail_all_pipes(u32 code) {
    for (data_pipe* pipe : fakes().pipes) {
      pipe->_pipe_state = PIPE_FAILURE;
      if (pipe->_p_resource != nullptr) pipe->_p_resource->_err_code = code;
    }
  }

  connect_manager cm{};
  int dummy_dm = 0;
  bool running = false;
};

}  // namespace cmtest

#endif
