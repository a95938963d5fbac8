// The kind and sink tables: the kinds' and sinks' modules register their entries when they start
// and take them out when they stop; a test's entry outlives a module's registration.
#include <gtest/gtest.h>

#include "bt_download/bt_task.h"
#include "connect_manager/cm_kind_table.h"
#include "connect_manager/pipe_function_tables.h"
#include "data_manager/data_manager.h"
#include "emule/emule_task.h"
#include "ftp_data_pipe/ftp_data_pipe.h"
#include "http_data_pipe/http_data_pipe.h"
#include "p2p_data_pipe/p2p_data_pipe.h"
#include "../../engine_test_env.h"

namespace {

// Checks how the kind, sink and pipe function tables are filled when modules start and emptied
// when they stop, and how a test can lay its own entry over a kind's registered one.
// cm_kind_ops_at gives the test's entry while one is set and the registered one otherwise, whereas
// cm_kind_registered_at looks past the test's entry. The tables are shared by the whole process,
// so each test has to leave them empty for the next.
struct module {
  const char* name;
  int (*init)();
  int (*uninit)();
};

// The emule tables have one switch instead of an init and uninit pair, so lambdas without
// captures, which convert to plain function pointers, wrap it and answer 0.
constexpr module kModules[] = {
    {"p2p", init_p2p_module, uninit_p2p_module},
    {"http", init_http_pipe_module, uninit_http_pipe_module},
    {"ftp", init_ftp_pipe_module, uninit_ftp_pipe_module},
    {"bt", init_bt_download_module, uninit_bt_download_module},
    {"emule", [] { emule_install_tables(1); return 0; }, [] { emule_install_tables(0); return 0; }},
    {"data_manager", init_data_manager_module, uninit_data_manager_module},
};

bool every_kind_known() {
  for (s32 i = 0; i < CM_KIND_COUNT; ++i) {
    if (cm_kind_ops_at(i)->pipe_create == nullptr || cm_kind_ops_at(i)->res_destroy == nullptr) return false;
  }
  return true;
}
// Not the opposite of every_kind_known: with only some kinds registered, both answer false.
bool no_kind_known() {
  for (s32 i = 0; i < CM_KIND_COUNT; ++i) {
    if (cm_kind_ops_at(i)->pipe_create != nullptr) return false;
  }
  return true;
}

using KindTableTest = enginetest::EngineTest;

TEST_F(KindTableTest, TheModulesRegisterEveryKindSinkAndTableAndTakeThemOutAgain) {
  // Entries left over from an earlier test would make the checks below meaningless, so the test
  // stops here if it finds any.
  ASSERT_TRUE(no_kind_known());
  for (const module& m : kModules) ASSERT_EQ(m.init(), 0) << m.name;
  EXPECT_TRUE(every_kind_known());
  EXPECT_NE(cm_sink_ops_at(CM_SINK_P2SP)->get_task, nullptr);
  EXPECT_NE(cm_sink_ops_at(CM_SINK_P2SP)->pool_get_buffer, nullptr);
  EXPECT_NE(cm_sink_ops_at(CM_SINK_BT)->get_range_switch, nullptr);
  EXPECT_NE(cm_sink_ops_at(CM_SINK_EMULE)->get_task, nullptr);
  for (pipe_function_table* t : {pft_get_common_pipe_function_table(), pft_get_speedup_pipe_function_table(),
                                 pft_get_bt_pipe_function_table()}) {
    EXPECT_NE(t->_put_data, nullptr);
  }
  // The kinds' own questions reach their modules.
  EXPECT_NE(cm_kind_ops_at(CM_KIND_P2P)->peer_get_from, nullptr);
  EXPECT_NE(cm_kind_ops_at(CM_KIND_HTTP)->server_is_task_cdn, nullptr);
  EXPECT_NE(cm_kind_ops_at(CM_KIND_BT)->pipe_notify_have_piece, nullptr);
  EXPECT_NE(cm_kind_ops_at(CM_KIND_EMULE)->emule_peer_hash, nullptr);

  // EXPECT rather than ASSERT, so that one failing module does not keep the others from being
  // stopped.
  for (const module& m : kModules) EXPECT_EQ(m.uninit(), 0) << m.name;
  EXPECT_TRUE(no_kind_known());
  EXPECT_EQ(cm_sink_ops_at(CM_SINK_P2SP)->pool_get_buffer, nullptr);
  EXPECT_EQ(cm_sink_ops_at(CM_SINK_BT)->get_task, nullptr);
  EXPECT_EQ(cm_sink_ops_at(CM_SINK_EMULE)->get_task, nullptr);
  EXPECT_EQ(pft_get_common_pipe_function_table()->_put_data, nullptr);
  EXPECT_EQ(pft_get_bt_pipe_function_table()->_put_data, nullptr);
}

// The tests compare only its address and never call it.
int fake_create(void*, resource*, data_pipe**) { return -7; }

TEST_F(KindTableTest, ATestsEntryStaysWhileTheModuleComesAndGoesAndResetGivesTheRegisteredOne) {
  cm_kind_ops fake{};
  fake.pipe_create = fake_create;
  cm_kind_table_set(CM_KIND_HTTP, &fake);
  // The module registers beneath the test's entry, which stays the one in force.
  ASSERT_EQ(init_http_pipe_module(), 0);
  EXPECT_EQ(cm_kind_ops_at(CM_KIND_HTTP)->pipe_create, &fake_create);
  EXPECT_EQ(cm_kind_registered_at(CM_KIND_HTTP)->pipe_create, http_kind_ops.pipe_create);
  cm_kind_table_reset();
  EXPECT_EQ(cm_kind_ops_at(CM_KIND_HTTP)->pipe_create, http_kind_ops.pipe_create);
  cm_kind_table_set(CM_KIND_HTTP, &fake);
  cm_kind_table_set(CM_KIND_HTTP, nullptr);  // the registered entry again
  EXPECT_EQ(cm_kind_ops_at(CM_KIND_HTTP)->pipe_create, http_kind_ops.pipe_create);
  cm_kind_table_set(CM_KIND_HTTP, &fake);
  // The registered entry goes while the test's entry hides it; the reset below then uncovers an
  // empty one.
  ASSERT_EQ(uninit_http_pipe_module(), 0);
  EXPECT_EQ(cm_kind_ops_at(CM_KIND_HTTP)->pipe_create, &fake_create);
  cm_kind_table_reset();
  EXPECT_EQ(cm_kind_ops_at(CM_KIND_HTTP)->pipe_create, nullptr);
  // Indexes out of range change nothing and answer null.
  cm_kind_register(CM_KIND_COUNT, &fake);
  cm_kind_table_set(-1, &fake);
  // One past the last kind gives a null pointer, unlike a valid kind without a module, which gives
  // an entry with null members.
  EXPECT_EQ(cm_kind_ops_at(CM_KIND_COUNT), nullptr);
  EXPECT_EQ(cm_sink_ops_at(CM_SINK_COUNT), nullptr);
}

}  // namespace
