// Resource intake: known sources, the CDN list, peers by capability and kind, origin mode,
// sub-managers.
#include <gtest/gtest.h>

#include "cm_fixture.h"

namespace cmtest {
namespace {

using IntakeTest = CmTest;

// Checks how sources enter a connect manager: an add call puts a resource on an idle list or the
// CDN list, or makes none. A result of 0 does not prove that a resource was made, so the tests
// also read lists and counters. Some CDN sources get a pipe inside the add call, while ordinary
// ones wait for a cm_create_pipes round. Index -1 addresses the manager itself, other indexes its
// sub-managers.
TEST_F(IntakeTest, AKnownUrlIsRefusedAlsoAfterItsResourceWasDestroyed) {
  ASSERT_EQ(add_server("HTTP://host.test/a.zip"), 0);
  EXPECT_EQ(add_server("http://host.test/a.zip"), CM_ERR_SERVER_KNOWN);  // scheme case ignored
  EXPECT_EQ(cm._res_num, 1u);
  resource* first = front(&cm._idle_server_res_list);

  // Origin mode on another resource discards it; the next status update destroys it.
  resource* origin = add_origin("http://origin.test/a.zip");
  ASSERT_NE(origin, nullptr);
  cm_set_origin_download_mode(&cm, origin);
  EXPECT_TRUE(holds(&cm._discard_server_res_list, first));
  cm_update_connect_status(&cm);
  EXPECT_EQ(g_abandoned, 1);
  EXPECT_EQ(fakes().resources.count(first), 0u);
  EXPECT_EQ(cm._origin_res, origin);
  // Origin mode is on by now and would answer 0 for a new URL, so this code shows that the check
  // for known addresses comes first.
  EXPECT_EQ(add_server("http://host.test/a.zip"), CM_ERR_SERVER_KNOWN);
  // Only the origin is left in the shared total: destroying the first resource lowered it.
  EXPECT_EQ(gcm_get_res_num(), 1u);
}

TEST_F(IntakeTest, SchemesAndSwitchesDecideWhatIsAdded) {
  EXPECT_EQ(add_server("ftp://host.test/a.zip"), 0);   // no FTP module runs here: nothing made
  EXPECT_EQ(add_server("mms://host.test/a.zip"), 0);
  EXPECT_EQ(list_size(&cm._idle_server_res_list), 0u);
  resource* out = nullptr;
  const std::string mms = "mms://host.test/b";
  // The origin call reports the scheme as an error, where the ordinary add above answers 0 for the
  // same scheme.
  EXPECT_EQ(cm_add_origin_server_resource(&cm, -1, mms.c_str(), static_cast<u32>(mms.size()),
                                          nullptr, 0, &out),
            CM_ERR_ORIGIN_SCHEME);
  cm_set_origin_mode(&cm, 1);
  EXPECT_EQ(add_server("http://other.test/c"), 0);
  EXPECT_EQ(list_size(&cm._idle_server_res_list), 0u);
  EXPECT_NE(add_origin("http://origin.test/c"), nullptr);  // origin mode does not stop it
  // Two are counted although only the origin was made, so this counter does not tell how many
  // resources are held.
  EXPECT_EQ(cm._report_para[CM_REPORT_SERVERS], 2u);
}

TEST_F(IntakeTest, CloudServerGetsACdnPipeAtOnce) {
  const std::string url = "http://cloud.test/f.bin";
  ASSERT_EQ(cm_add_nubisk_server_resource(&cm, -1, url.c_str(), static_cast<u32>(url.size()),
                                          nullptr, 0, "sid=1", 5),
            0);
  EXPECT_EQ(cm_add_nubisk_server_resource(&cm, -1, url.c_str(), static_cast<u32>(url.size()),
                                          nullptr, 0, "sid=1", 5),
            CM_ERR_SERVER_KNOWN);
  ASSERT_EQ(list_size(&cm._cdn_res_list), 1u);
  EXPECT_EQ(cm._res_num, 0u);  // the CDN list is not counted
  resource* res = front(&cm._cdn_res_list);
  EXPECT_EQ(http_resource_is_nubisk(reinterpret_cast<http_resource*>(res)), 1u);
  // No round has run yet: the add call itself opened the pipe, and the refused second add opened
  // none.
  ASSERT_EQ(list_size(&cm._cdn_pipe_list), 1u);
  EXPECT_EQ(res->_pipe_num, 1u);

  data_pipe* pipe = static_cast<data_pipe*>(list_begin(&cm._cdn_pipe_list)->_data);
  pipe->_pipe_state = PIPE_DOWNLOADING;
  pipe->_speed = 300;
  u32 info[3] = {};
  ASSERT_EQ(cm_get_nubisk_info(&cm, -1, info), 0);
  EXPECT_EQ(info[0], 1u);
  EXPECT_EQ(info[1], 1u);
  EXPECT_EQ(info[2], 300u);
  EXPECT_EQ(cm_get_nubisk_info(&cm, 4, info), CM_ERR_NO_MANAGER);
}

TEST_F(IntakeTest, CdnServerPipeWaitsForTheRoundOnWifiWithCdnModeOff) {
  struct {
    u32 net;
    u32 mode;
    // Pipes expected straight after the add, before any round.
    u32 pipes;
  } const cases[] = {{OB_NET_TYPE_WIFI, 0, 0}, {OB_NET_TYPE_WIFI, 1, 1},
                     {OB_NET_TYPE_CELLULAR, 0, 1}};
  for (const auto& c : cases) {
    // Empties the lists and forgets the known addresses, so that the same URL can be added in each
    // case.
    restart(c.net);
    cm._cdn_mode = c.mode;
    const std::string url = "http://cdn.test/f.bin";
    ASSERT_EQ(cm_add_server_resource(&cm, -1, url.c_str(), static_cast<u32>(url.size()), nullptr,
                                     0, CM_CDN_SERVER_RES_TYPE),
              0);
    EXPECT_EQ(list_size(&cm._cdn_res_list), 1u);
    EXPECT_EQ(list_size(&cm._cdn_pipe_list), c.pipes) << c.net << " mode " << c.mode;
    EXPECT_EQ(cm._report_para[CM_REPORT_MOST_CDN], 1u);
  }
}

TEST_F(IntakeTest, CdnListHoldsSixAndRefusesTheSameAddressTwice) {
  for (u32 i = 0; i < 8; ++i) {
    const std::string url = "http://cdn" + std::to_string(i) + ".test/f";
    // The offers with i of 6 and 7 find the list full; the list size below shows that they were
    // not taken.
    cm_add_cdn_server_resource(&cm, -1, url.c_str(), static_cast<u32>(url.size()), nullptr, 0);
  }
  EXPECT_EQ(list_size(&cm._cdn_res_list), 6u);
  EXPECT_EQ(cm_is_need_more_cdn_res(&cm, -1), 0u);

  restart(OB_NET_TYPE_WIFI);
  EXPECT_EQ(add_peer(0x0A000001, 0, 3), 0);  // kind 3: a partner CDN peer, pipe at once
  EXPECT_EQ(add_peer(0x0A000001, 0, 3), CM_ERR_PEER_KNOWN);
  // The refused duplicate opened no second pipe.
  EXPECT_EQ(list_size(&cm._cdn_pipe_list), 1u);
}

TEST_F(IntakeTest, PeersByCapabilityAndKind) {
  EXPECT_EQ(add_peer(0x01020304, 0x10, 0), 0);  // CDN bit: to the CDN list
  EXPECT_EQ(list_size(&cm._cdn_res_list), 1u);
  EXPECT_EQ(list_size(&cm._idle_peer_res_list), 0u);
  EXPECT_EQ(list_size(&cm._cdn_pipe_list), 0u);  // kind 0 waits for the round
  // Dropping the peer is not an error for the caller: the result is 0, and only the unchanged list
  // shows it.
  EXPECT_EQ(add_peer(0x01020305, 0, 6), 0);     // kind 6 is dropped
  EXPECT_EQ(list_size(&cm._idle_peer_res_list), 0u);
  EXPECT_EQ(cm._report_para[CM_REPORT_KIND_0_PEERS], 1u);  // only the CDN peer of kind 0 was offered

  // Kind 2 peers take the anonymous id and the CDN capability.
  EXPECT_EQ(add_peer(0x01020306, 0x10, 2), 0);
  // New CDN resources go to the tail, so the node before the list's end is the peer just added,
  // behind the one of kind 0.
  auto* cdn = reinterpret_cast<p2p_resource*>(static_cast<resource*>(
      list_end(&cm._cdn_res_list)->_prev->_data));
  EXPECT_STREQ(cdn->_peer_id, "0000000000000000");
  // 26 is 0x1A, or 16 + 8 + 2, so it contains the CDN bit 0x10 and replaces the capability that
  // was passed in.
  EXPECT_EQ(cdn->_peer_capability, 26);
  EXPECT_EQ(cdn->_base._level, 255u);

  // Ordinary peers: descending level, newcomers behind their equals.
  const char* ids[] = {"AAAAAAAAAAAAAAAA", "BBBBBBBBBBBBBBBB", "CCCCCCCCCCCCCCCC"};
  // A enters at 3, B at 7 goes ahead of it, and C at 3 goes behind A, which gives B, A, C.
  const u8 levels[] = {3, 7, 3};
  for (int i = 0; i < 3; ++i) {
    static const u8 gcid[20] = {};
    ASSERT_EQ(cm_add_active_peer_resource(&cm, -1, ids[i], gcid, 1, 0, 0x0B000001u + i, 80, 81,
                                          levels[i], 1),
              0);
  }
  // Repeats the id, address, ports and level of the second peer; the null gcid does not keep it
  // from being recognised.
  EXPECT_EQ(cm_add_active_peer_resource(&cm, -1, ids[1], nullptr, 1, 0, 0x0B000002u, 80, 81, 7, 1),
            CM_ERR_PEER_KNOWN);
  std::vector<std::string> order;
  for (list_node* n = list_begin(&cm._idle_peer_res_list); n != list_end(&cm._idle_peer_res_list);
       n = n->_next) {
    order.emplace_back(static_cast<p2p_resource*>(n->_data)->_peer_id);
  }
  EXPECT_EQ(order, (std::vector<std::string>{ids[1], ids[0], ids[2]}));
  // The refused duplicate is not counted.
  EXPECT_EQ(cm._report_para[CM_REPORT_KIND_1_PEERS], 3u);
}

TEST_F(IntakeTest, OriginDownloadModeKeepsExactlyTheGivenResource) {
  resource* origin = add_origin("http://origin.test/f.zip");
  for (int i = 0; i < 3; ++i) add_server("http://s" + std::to_string(i) + ".test/f.zip");
  add_peer(0x0C000001, 0, 1);
  cm_create_pipes(&cm);
  // One pipe each for the origin, the three servers and the peer.
  ASSERT_EQ(cm._pipe_num, 5u);
  // No round follows, so this server is still idle at the switch, which must therefore clear the
  // idle list as well as the using list.
  add_server("http://late.test/f.zip");

  cm_set_origin_download_mode(&cm, origin);
  EXPECT_EQ(cm_get_origin_mode(&cm), 1u);
  EXPECT_EQ(pipes_of(origin).size(), 1u);
  // The other four pipes are closed inside the call, while their resources only move to the
  // discard lists and are destroyed by the next round.
  EXPECT_EQ(fakes().pipes.size(), 1u);
  EXPECT_EQ(cm._pipe_num, 1u);
  EXPECT_TRUE(holds(&cm._using_server_res_list, origin));
  EXPECT_EQ(list_size(&cm._using_server_res_list), 1u);
  EXPECT_EQ(list_size(&cm._idle_server_res_list), 0u);
  // The three servers that had pipes and the late one that had none.
  EXPECT_EQ(list_size(&cm._discard_server_res_list), 4u);
  EXPECT_EQ(list_size(&cm._discard_peer_res_list), 1u);
  EXPECT_EQ(cm_is_need_more_server_res(&cm, -1), 0u);

  cm_create_pipes(&cm);  // the discarded ones go; no new pipe but on the origin
  // Four servers and one peer were handed to the abandon callback.
  EXPECT_EQ(g_abandoned, 5);
  EXPECT_EQ(cm._res_num, 1u);
  for (data_pipe* pipe : fakes().pipes) EXPECT_EQ(pipe->_p_resource, origin);
}

TEST_F(IntakeTest, SubManagersAreAddressedByFileIndex) {
  ASSERT_EQ(cm_create_sub_connect_manager(&cm, 2), 0);
  connect_manager* sub = nullptr;
  ASSERT_EQ(cm_get_sub_connect_manager(&cm, 2, &sub), 0);
  EXPECT_EQ(sub->_pipe_interface._pipe_interface_type, 1u);
  EXPECT_EQ(sub->_pipe_interface._file_index, 2);
  EXPECT_EQ(cm_get_sub_connect_manager(&cm, 3, &sub), CM_ERR_NO_MANAGER);

  const std::string url = "http://sub.test/f";
  EXPECT_EQ(cm_add_server_resource(&cm, 2, url.c_str(), static_cast<u32>(url.size()), nullptr, 0,
                                   0),
            0);
  // No manager has index 3, yet the add answers 0 and the source is simply not taken.
  EXPECT_EQ(cm_add_server_resource(&cm, 3, url.c_str(), static_cast<u32>(url.size()), nullptr, 0,
                                   0),
            0);
  // A missing sub-manager counts as idle, so this answer alone does not prove that one exists.
  EXPECT_EQ(cm_is_idle_status(&cm, 3), 1u);
  EXPECT_EQ(cm_get_report_para(&cm, 3), nullptr);
  cm_create_pipes(&cm);  // the round runs on the sub-manager too
  // The parent was given no source of its own, so its count takes in the pipe of the sub-manager.
  EXPECT_EQ(cm_get_connecting_server_pipe_num(&cm), 1u);

  list managers;
  list_init(&managers);
  cm_get_connect_manager_list(&cm, &managers);
  EXPECT_EQ(list_size(&managers), 2u);
  // The entries are the parent and the sub-manager; they are cleared before the deletion below, so
  // none is left pointing at a deleted manager.
  list_clear(&managers);
  EXPECT_EQ(cm_delete_sub_connect_manager(&cm, 2), 0);
  EXPECT_EQ(cm_delete_sub_connect_manager(&cm, 2), CM_ERR_NO_MANAGER);
  // Deleting the sub-manager also took its resource out of the shared total.
  EXPECT_EQ(gcm_get_res_num(), 0u);
}

}  // namespace
}  // namespace cmtest
