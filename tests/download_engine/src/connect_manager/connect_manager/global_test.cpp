// The module-wide manager: the pause switch and the resource limit of all managers together.
#include <gtest/gtest.h>

#include "cm_fixture.h"

namespace cmtest {
namespace {

using GlobalTest = CmTest;

// Checks what all connect managers share: the pause switch, the total of resources, and the list
// through which pause and resume reach each registered manager. The pipes are fakes whose state
// the test sets by hand, so a further round is needed before a connected one is on a working list.
// Results are read from the managers' resource lists and pipe counts.
TEST_F(GlobalTest, PauseTwiceResumeOnceResumesAndResumeWithoutPauseDoesNothing) {
  add_server("http://s.test/f.zip");
  EXPECT_EQ(resume_global_pipes(), 0);
  EXPECT_EQ(cm._pipe_num, 0u);  // no round ran

  cm_pause_global_pipes();
  cm_pause_global_pipes();
  EXPECT_EQ(is_pause_global_pipes(), 1u);
  cm_create_pipes(&cm);  // paused: no round
  EXPECT_EQ(cm._pipe_num, 0u);
  // One resume ends both pauses, so the switch is a flag and not a counter. It also runs a round
  // itself, hence the pipe below without another cm_create_pipes.
  cm_resume_global_pipes();
  EXPECT_EQ(is_pause_global_pipes(), 0u);
  EXPECT_EQ(cm._pipe_num, 1u);
}

TEST_F(GlobalTest, PauseKeepsPipesToPrivateHostsAndMovesTheRestToCandidates) {
  resource* origin = add_origin("http://10.1.2.3/f.zip");
  add_server("http://192.168.7.8/f.zip");
  add_server("http://public.test/f.zip");
  add_peer(0x11000001, 0, 1);
  connect_manager other{};
  ASSERT_EQ(cm_init_connect_manager(&other, &dummy_dm, count_abandon), 0);
  add_server("http://172.16.0.9/g.zip", &other);
  cm_create_pipes(&cm);
  cm_create_pipes(&other);
  ASSERT_EQ(cm._pipe_num, 4u);
  for (data_pipe* pipe : fakes().pipes) pipe->_pipe_state = PIPE_DOWNLOADING;
  cm_create_pipes(&cm);  // the pipes move to the working lists

  pause_global_pipes();
  u32 kept = 0;
  for (data_pipe* pipe : fakes().pipes) {
    // The cast relies on the pause having closed the peer's pipe.
    url_object* url = http_resource_get_url_object(reinterpret_cast<http_resource*>(pipe->_p_resource));
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(ob_check_if_in_nat_host(url->host), 1) << url->host;
    ++kept;
  }
  EXPECT_EQ(kept, 3u);  // 10.x, 192.168.x and the other manager's 172.16.x
  EXPECT_EQ(cm._pipe_num, 2u);
  EXPECT_EQ(pipes_of(origin).size(), 1u);
  EXPECT_TRUE(holds(&cm._using_server_res_list, origin));
  EXPECT_EQ(list_size(&cm._using_server_res_list), 1u);
  // The public server and the 192.168 one: the latter keeps its pipe, yet only the origin stays on
  // the using list.
  EXPECT_EQ(list_size(&cm._candidate_server_res_list), 2u);
  EXPECT_EQ(list_size(&cm._candidate_peer_res_list), 1u);
  EXPECT_EQ(list_size(&other._candidate_server_res_list), 1u);
  EXPECT_EQ(other._pipe_num, 1u);

  resume_global_pipes();  // the candidates get pipes again
  EXPECT_EQ(list_size(&cm._candidate_server_res_list), 0u);
  EXPECT_EQ(list_size(&cm._candidate_peer_res_list), 0u);
  cm_uninit_connect_manager(&other);
}

TEST_F(GlobalTest, ResourceLimitOfAllManagers) {
  for (int i = 0; i < 20; ++i) ASSERT_EQ(add_server("http://s" + std::to_string(i) + ".test/f"), 0);
  // Raises the shared total without making resources: 20 real ones and 380 make 400.
  for (int i = 0; i < 380; ++i) gcm_add_res_num();
  ASSERT_EQ(gcm_get_res_num(), 400u);
  EXPECT_EQ(cm_is_global_need_more_res(), 0u);

  EXPECT_EQ(add_server("http://twenty-one.test/f"), 0);  // 20 held: still taken
  EXPECT_EQ(cm._res_num, 21u);
  EXPECT_EQ(add_server("http://twenty-two.test/f"), 0);  // 21 held: refused
  EXPECT_EQ(add_peer(0x12000001, 0, 1), 0);
  EXPECT_EQ(cm._res_num, 21u);
  EXPECT_EQ(list_size(&cm._idle_peer_res_list), 0u);

  for (int i = 0; i < 380; ++i) gcm_sub_res_num();
  // The refused peer was not remembered as known, so the same address is accepted once the total
  // has dropped.
  EXPECT_EQ(add_peer(0x12000001, 0, 1), 0);
  EXPECT_EQ(list_size(&cm._idle_peer_res_list), 1u);
}

TEST_F(GlobalTest, ManagersRegisterAndTheDispatchHookDoesNothing) {
  EXPECT_EQ(cm_do_global_connect_dispatch(), 0);
  EXPECT_EQ(gcm_is_global_strategy(), 0u);
  connect_manager second{};
  ASSERT_EQ(cm_init_connect_manager(&second, &dummy_dm, count_abandon), 0);
  add_server("http://second.test/f", &second);
  cm_pause_global_pipes();
  cm_resume_global_pipes();
  EXPECT_EQ(second._pipe_num, 1u);  // resumed through the module's list
  // The manager is a local, so it must leave the module's list before its scope ends.
  cm_uninit_connect_manager(&second);
  cm_pause_global_pipes();
  cm_resume_global_pipes();  // the unregistered manager is not touched
}

}  // namespace
}  // namespace cmtest
