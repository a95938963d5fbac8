// Pipe-creation rounds with fake pipes on the test clock: retries, scores, limits, the CDN
// pass, the idle flag and the pipe counts when pipes leave the lists.
#include <gtest/gtest.h>

#include "asyn_frame/device.h"
#include "cm_fixture.h"
#include "data_manager/data_buffer.h"
#include "http_data_pipe/http_data_pipe.h"

namespace cmtest {
namespace {

using RoundTest = CmTest;

// Rounds until the resource gets no further pipe; every pipe fails with the code.
int tries_until_given_up(CmTest& t, connect_manager& cm, resource* res, u32 code) {
  for (int round = 0; round < 40; ++round) {
    cm_create_pipes(&cm);
    t.fail_all_pipes(code);
    ob_test_clock_advance(30'000);  // past any retry wait
  }
  return fakes().pipes_made[res];
}

TEST_F(RoundTest, FailedResourcesAreTriedTheirNumberOfTimes) {
  struct {
    bool origin;
    u32 code;
    int tries;
  } const cases[] = {{false, RES_ERR_HTTP_SERVER_BUSY, 9},
                     {false, DEVICE_ERR_PEER_CLOSED, 3},
                     {true, RES_ERR_HTTP_SERVER_BUSY, 10},
                     {true, 404, 10}};
  for (const auto& c : cases) {
    restart(OB_NET_TYPE_WIFI);
    resource* res = nullptr;
    if (c.origin) {
      res = add_origin("http://origin.test/f.zip");
    } else {
      add_server("http://busy.test/f.zip");
      res = front(&cm._idle_server_res_list);
    }
    fakes().pipes_made.clear();
    EXPECT_EQ(tries_until_given_up(*this, cm, res, c.code), c.tries)
        << "origin " << c.origin << " code " << c.code;
    EXPECT_EQ(cm._pipe_num, 0u);
  }
}

// Each try of the resource connects, lasts `lasted_ms` and fails; with `delivers` the data side
// took a new unit from it during the try. The tries it gets before it is given up (it is then
// on `discard`).
int connected_tries(CmTest& t, connect_manager& cm, resource* res, list* discard, u32 lasted_ms,
                    bool delivers) {
  for (int round = 0; round < 40; ++round) {
    cm_create_pipes(&cm);
    if (t.holds(discard, res)) break;
    for (data_pipe* pipe : pipes_of(res)) {
      u32 now = 0;
      ob_time_ms(&now);
      pipe->_pipe_state = PIPE_DOWNLOADING;  // connected: the next round moves it to working
      pipe->_start_time = now;
    }
    cm_create_pipes(&cm);
    ob_test_clock_advance(lasted_ms);
    if (delivers) ++res->_new_units;
    t.fail_all_pipes(DEVICE_ERR_PEER_CLOSED);
  }
  return fakes().pipes_made[res];
}

// A connection that is up when a round looks at it is no progress: only new units start the
// tries afresh, and a server's long try counts a failure for every retry interval (2 s) it
// took. A peer's connection may last minutes by right (queued, choked): its failure is one try
// of its three, so one long connection that fails does not lose the peer for good.
TEST_F(RoundTest, OnlyDeliveredUnitsStartTheTriesAfreshAndLongServerTriesCountMore) {
  struct {
    bool peer;  // else the origin server
    u32 lasted_ms;
    bool delivers;
    int tries;  // 0: never given up
  } const cases[] = {{false, 500, false, 10},   {false, 1'999, false, 10},
                     {false, 6'000, false, 4},  {false, 22'000, false, 1},
                     {false, 22'000, true, 0},  {false, 500, true, 0},
                     {true, 180'000, false, 3}, {true, 6'000, false, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.peer ? "peer, " : "origin, ") + std::to_string(c.lasted_ms) +
                 " ms, delivers " + std::to_string(c.delivers));
    restart(OB_NET_TYPE_WIFI);
    resource* res = nullptr;
    if (c.peer) {
      add_peer(0x0D000001, 0, 1, "PPPPPPPPPPPPPPPP");
      res = front(&cm._idle_peer_res_list);
    } else {
      res = add_origin("http://origin.test/f.zip");
    }
    ASSERT_NE(res, nullptr);
    list* discard = c.peer ? &cm._discard_peer_res_list : &cm._discard_server_res_list;
    fakes().pipes_made.clear();
    const int tries = connected_tries(*this, cm, res, discard, c.lasted_ms, c.delivers);
    if (c.tries == 0) {
      EXPECT_GE(tries, 20);
      EXPECT_FALSE(holds(discard, res));
      EXPECT_EQ(cm_is_all_res_failed(&cm), 0u);
    } else {
      EXPECT_EQ(tries, c.tries);
      EXPECT_TRUE(holds(discard, res));
      EXPECT_EQ(cm_is_all_res_failed(&cm), 1u);  // nothing else to try
    }
  }
}

// The manager has nothing left only once every resource has failed for good: not while one
// waits for its retry, is idle, or a new one arrives.
TEST_F(RoundTest, NothingLeftOnlyWhenEveryResourceFailedForGood) {
  EXPECT_EQ(cm_is_all_res_failed(&cm), 0u);  // nothing ever failed: sources may still come
  resource* origin = add_origin("http://origin.test/f.zip");
  cm_create_pipes(&cm);
  fail_all_pipes(404);
  cm_update_connect_status(&cm);
  ASSERT_TRUE(holds(&cm._retry_server_res_list, origin));
  EXPECT_EQ(cm_is_all_res_failed(&cm), 0u);
  EXPECT_EQ(tries_until_given_up(*this, cm, origin, 404), 10);
  cm_update_connect_status(&cm);
  EXPECT_EQ(cm_is_all_res_failed(&cm), 1u);
  add_server("http://mirror.test/f.zip");
  resource* mirror = front(&cm._idle_server_res_list);
  EXPECT_EQ(cm_is_all_res_failed(&cm), 0u);
  EXPECT_EQ(tries_until_given_up(*this, cm, mirror, DEVICE_ERR_PEER_CLOSED), 3);
  cm_update_connect_status(&cm);  // the mirror leaves for good; the origin stays on its list
  EXPECT_EQ(cm_is_all_res_failed(&cm), 1u);
}

TEST_F(RoundTest, BusyPeerIsNeverGivenUpAndFailingPeersWaitLonger) {
  add_peer(0x0D000001, 0, 1, "PPPPPPPPPPPPPPPP");
  resource* peer = front(&cm._idle_peer_res_list);
  cm_create_pipes(&cm);
  for (int i = 0; i < 12; ++i) {
    fail_all_pipes(RES_ERR_P2P_BUSY);
    cm_update_connect_status(&cm);
    EXPECT_EQ(peer->_retry_wait, 2u);
    EXPECT_EQ(peer->_max_retry_time, 0xFFFFFFFFu);
    ASSERT_TRUE(holds(&cm._retry_peer_res_list, peer));
    ob_test_clock_advance(1'999);
    cm_create_active_peer_pipes(&cm);  // still waiting
    EXPECT_TRUE(pipes_of(peer).empty());
    ob_test_clock_advance(1);
    cm_create_active_peer_pipes(&cm);
    ASSERT_EQ(pipes_of(peer).size(), 1u);
  }
  restart(OB_NET_TYPE_WIFI);
  add_peer(0x0D000002, 0, 1, "QQQQQQQQQQQQQQQQ");
  peer = front(&cm._idle_peer_res_list);
  cm_create_pipes(&cm);
  for (const u32 wait : {2u, 4u, 6u}) {
    fail_all_pipes(11000);
    cm_update_connect_status(&cm);
    EXPECT_EQ(peer->_retry_wait, wait);
    ob_test_clock_advance(wait * 1000);
    cm_create_active_peer_pipes(&cm);
  }
  EXPECT_TRUE(holds(&cm._discard_peer_res_list, peer));
}

TEST_F(RoundTest, RetryScoreFavoursResourcesThatWereFast) {
  add_server("http://slow.test/f.zip");
  add_server("http://fast.test/f.zip");
  resource* slow = front(&cm._idle_server_res_list);
  resource* fast = static_cast<resource*>(list_end(&cm._idle_server_res_list)->_prev->_data);
  cm_create_pipes(&cm);
  for (data_pipe* pipe : pipes_of(fast)) pipe->_max_speed = 1 << 20;
  fail_all_pipes(DEVICE_ERR_PEER_CLOSED);
  cm_update_connect_status(&cm);
  ASSERT_EQ(list_size(&cm._retry_server_res_list), 2u);
  EXPECT_EQ(slow->_retry_score, 2000u);
  EXPECT_EQ(fast->_retry_score, 2001u - 512u);
  EXPECT_EQ(front(&cm._retry_server_res_list), fast);

  // Alone on an empty list, a resource that ran at 1 MB/s scores 1488.
  list empty;
  list_init(&empty);
  EXPECT_EQ(cm_calc_res_retry_score(&empty, fast), 1488u);
}

TEST_F(RoundTest, ExtraPipesGoOnBusyServersOnlyWhenIdleOnesRunOut) {
  struct {
    int idle;
    u32 busy_pipes;
  } const cases[] = {{0, 2}, {3, 2}, {7, 1}};
  for (const auto& c : cases) {
    restart(OB_NET_TYPE_WIFI);
    add_server("http://busy.test/f.zip");
    resource* busy = front(&cm._idle_server_res_list);
    cm_create_pipes(&cm);
    for (data_pipe* pipe : pipes_of(busy)) {
      pipe->_pipe_state = PIPE_DOWNLOADING;
      pipe->_speed = 50'000;
    }
    for (int i = 0; i < c.idle; ++i) add_server("http://idle" + std::to_string(i) + ".test/f");
    cm_create_pipes(&cm);
    EXPECT_EQ(busy->_pipe_num, c.busy_pipes) << c.idle << " idle servers";
    EXPECT_LE(cm._pipe_num, 6u);
  }
}

TEST_F(RoundTest, ARangeServerGrowsByOnePipeARoundToFive) {
  resource* origin = add_origin("http://origin.test/f.zip");
  for (u32 round = 1; round <= 8; ++round) {
    cm_create_pipes(&cm);
    for (data_pipe* pipe : pipes_of(origin)) {
      pipe->_pipe_state = PIPE_DOWNLOADING;
      pipe->_speed = 100'000;
    }
    EXPECT_EQ(origin->_pipe_num, std::min(round, 5u)) << "round " << round;
  }
  // Without range support the server keeps a single pipe.
  restart(OB_NET_TYPE_WIFI);
  origin = add_origin("http://norange.test/f.zip");
  reinterpret_cast<http_resource*>(origin)->_is_support_range = 0;
  for (int round = 0; round < 4; ++round) {
    cm_create_pipes(&cm);
    for (data_pipe* pipe : pipes_of(origin)) pipe->_pipe_state = PIPE_DOWNLOADING;
  }
  EXPECT_EQ(origin->_pipe_num, 1u);
}

// A try of 20 s that brought nothing uses up the origin's tries: the pipe still running on it
// gets no company, and its own failure gives the origin up. Had the try delivered a unit, the
// origin would be given a new pipe.
TEST_F(RoundTest, AServerWithItsTriesUsedUpGetsNoFurtherPipe) {
  for (const bool delivers : {false, true}) {
    restart(OB_NET_TYPE_WIFI);
    resource* origin = add_origin("http://origin.test/f.zip");
    for (int round = 0; round < 2; ++round) {
      cm_create_pipes(&cm);
      for (data_pipe* pipe : pipes_of(origin)) {
        u32 now = 0;
        ob_time_ms(&now);
        if (pipe->_pipe_state != PIPE_DOWNLOADING) pipe->_start_time = now;
        pipe->_pipe_state = PIPE_DOWNLOADING;
        pipe->_speed = 1;  // a trickle, never quite nothing
      }
    }
    ASSERT_EQ(origin->_pipe_num, 2u);
    ob_test_clock_advance(20'000);
    data_pipe* first = pipes_of(origin).front();
    first->_pipe_state = PIPE_FAILURE;
    origin->_err_code = DEVICE_ERR_PEER_CLOSED;
    if (delivers) origin->_new_units = 1;
    cm_create_pipes(&cm);
    EXPECT_EQ(origin->_pipe_num, delivers ? 2u : 1u) << "delivers " << delivers;
    if (delivers) continue;
    fail_all_pipes(DEVICE_ERR_PEER_CLOSED);
    cm_create_pipes(&cm);
    EXPECT_TRUE(holds(&cm._discard_server_res_list, origin));
    EXPECT_EQ(cm._pipe_num, 0u);
  }
}

// While the side runs well below its best speed, every eleventh round takes discarded sources
// back. With nothing else left, one taken back that again brings nothing stays discarded from
// then on, and one that delivers during the try it was given starts its tries afresh; beside a
// source still running, discarded ones are taken back at every clearing.
TEST_F(RoundTest, ADiscardedSourceTakenBackThatBringsNothingStaysDiscarded) {
  const struct {
    const char* what;
    bool other_alive;
    bool delivers;
    int pipes;  // 0: more than 11
  } cases[] = {
      // Ten tries and one at a clearing; with the unit delivered on that one, ten tries counted
      // afresh (that one the first) and one at the next clearing.
      {"alone, never delivers", false, false, 11},
      {"alone, delivers when taken back", false, true, 21},
      {"beside a running source", true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart(OB_NET_TYPE_WIFI);
    fakes().pipes_made.clear();
    resource* origin = add_origin("http://origin.test/f.zip");
    if (c.other_alive) {
      add_server("http://other.test/f.zip");
    }
    cm_create_pipes(&cm);
    for (data_pipe* pipe : fakes().pipes) {
      pipe->_pipe_state = PIPE_DOWNLOADING;
      pipe->_speed = 4;  // a trickle: the side's best speed
    }
    cm_create_pipes(&cm);
    for (data_pipe* pipe : fakes().pipes) pipe->_speed = 0;
    for (int round = 0; round < 60; ++round) {
      for (data_pipe* pipe : pipes_of(origin)) {
        pipe->_pipe_state = PIPE_FAILURE;
        origin->_err_code = DEVICE_ERR_PEER_CLOSED;
        if (c.delivers && fakes().pipes_made[origin] == 11) origin->_new_units = 1;
      }
      cm_create_pipes(&cm);
    }
    if (c.pipes != 0) {
      EXPECT_EQ(fakes().pipes_made[origin], c.pipes);
      EXPECT_TRUE(holds(&cm._discard_server_res_list, origin));
    } else {
      EXPECT_GT(fakes().pipes_made[origin], 12);
    }
  }
}

TEST_F(RoundTest, CdnHttpResourceReachesFourPipes) {
  const std::string url = "http://cdn.test/f";
  cm_add_cdn_server_resource(&cm, -1, url.c_str(), static_cast<u32>(url.size()), nullptr, 0);
  resource* res = front(&cm._cdn_res_list);
  ASSERT_EQ(res->_pipe_num, 0u);
  for (u32 pass = 1; pass <= 6; ++pass) {
    cm_create_pipes(&cm);
    EXPECT_EQ(res->_pipe_num, std::min(pass, 4u));
  }
  EXPECT_EQ(list_size(&cm._cdn_pipe_list), 4u);
  EXPECT_EQ(cm._pipe_num, 0u);  // CDN pipes are not counted
}

TEST_F(RoundTest, IdleFlagAfterMoreThanTheIdleTicksUnlessCdnEverRan) {
  for (int i = 0; i < 150; ++i) cm_create_pipes(&cm);
  EXPECT_EQ(cm_is_idle_status(&cm, -1), 0u);
  cm_create_pipes(&cm);
  EXPECT_EQ(cm_is_idle_status(&cm, -1), 1u);
  cm_set_not_idle_status(&cm, -1);
  EXPECT_EQ(cm_is_idle_status(&cm, -1), 0u);

  restart(OB_NET_TYPE_WIFI);
  add_peer(0x0E000001, 0, 3);  // partner CDN peer with a pipe
  data_pipe* pipe = static_cast<data_pipe*>(list_begin(&cm._cdn_pipe_list)->_data);
  pipe->_pipe_state = PIPE_DOWNLOADING;
  pipe->_speed = 10;
  EXPECT_EQ(cm_get_cdn_speed(&cm), 10u);
  pipe->_speed = 0;
  for (int i = 0; i < 300; ++i) cm_create_pipes(&cm);
  EXPECT_EQ(cm_is_idle_status(&cm, -1), 0u);
}

TEST_F(RoundTest, TransferringCdnPipeOffWifiClosesServerAndPeerPipes) {
  restart(OB_NET_TYPE_UNKNOWN);
  add_server("http://server.test/f.zip");
  add_peer(0x0F000001, 0, 1);
  cm_create_pipes(&cm);
  ASSERT_EQ(cm._pipe_num, 2u);
  add_peer(0x0F000002, 0, 3);  // CDN peer, pipe at once
  data_pipe* cdn_pipe = static_cast<data_pipe*>(list_begin(&cm._cdn_pipe_list)->_data);
  cdn_pipe->_pipe_state = PIPE_DOWNLOADING;
  for (int round = 0; round < 3; ++round) {
    cm_create_pipes(&cm);
    EXPECT_EQ(cm._pipe_num, 0u);
    EXPECT_EQ(cm._is_cdn_only, 1u);
    EXPECT_EQ(fakes().pipes.size(), 1u);
  }
  // Once the CDN pipe is gone, the sources come back.
  cdn_pipe->_p_resource->_err_code = RES_ERR_P2P_REFUSED;
  cdn_pipe->_pipe_state = PIPE_FAILURE;
  cm_create_pipes(&cm);
  EXPECT_EQ(cm._is_cdn_only, 0u);
  EXPECT_EQ(cm._pipe_num, 2u);
}

TEST_F(RoundTest, CountsFallWheneverAPipeLeavesTheLists) {
  add_server("http://s.test/f.zip");
  resource* res = front(&cm._idle_server_res_list);
  cm_create_pipes(&cm);
  fakes().close_result =
      HTTP_PIPE_ERR_OPEN_CLOSE_STATE;  // the close reports an error, yet the pipe is gone
  fail_all_pipes(DEVICE_ERR_PEER_CLOSED);
  cm_update_connect_status(&cm);
  EXPECT_EQ(fakes().pipes.size(), 0u);
  EXPECT_EQ(res->_pipe_num, 0u);
  EXPECT_EQ(res->_connecting_pipe_num, 0);
  EXPECT_EQ(cm._pipe_num, 0u);
  for (int i = 0; i < 2; ++i) {  // the manager still makes pipes
    cm_create_server_pipes(&cm);
    EXPECT_EQ(cm._pipe_num, 1u);
    fail_all_pipes(DEVICE_ERR_PEER_CLOSED);
    cm_update_connect_status(&cm);
  }

  // A CDN pipe closed by the CDN pass lowers its resource's count exactly once.
  fakes().close_result = 0;
  add_peer(0x0A0A0A0A, 0x10, 7);
  resource* cdn = front(&cm._cdn_res_list);
  ASSERT_EQ(cdn->_pipe_num, 1u);
  cdn->_err_code = RES_ERR_P2P_REFUSED;  // no new pipe for it
  fail_all_pipes(RES_ERR_P2P_REFUSED);
  cm_update_cdn_pipes(&cm);
  EXPECT_EQ(cdn->_pipe_num, 0u);
  EXPECT_EQ(cdn->_retry_time, 1u);
  EXPECT_EQ(cm._report_para[CM_REPORT_CDN_PIPES_FAILED], 1u);
}

TEST_F(RoundTest, OpenFailureDiscardsTheResource) {
  add_server("http://down.test/f.zip");
  resource* res = front(&cm._idle_server_res_list);
  fakes().open_result = 2250;
  cm_create_pipes(&cm);
  EXPECT_TRUE(holds(&cm._discard_server_res_list, res));
  EXPECT_EQ(cm._pipe_num, 0u);
  EXPECT_EQ(res->_pipe_num, 0u);
  cm_create_pipes(&cm);
  EXPECT_EQ(cm._res_num, 0u);
  EXPECT_EQ(g_abandoned, 1);
}

TEST_F(RoundTest, PipeLimitsHoldAcrossRounds) {
  for (int i = 0; i < 10; ++i) add_server("http://s" + std::to_string(i) + ".test/f.zip");
  for (u32 i = 0; i < 10; ++i) add_peer(0x10000000u + i, 0, 1);
  cm_create_pipes(&cm);
  EXPECT_EQ(cm._pipe_num, 6u);
  EXPECT_EQ(cm_get_new_server_pipe_num(&cm), 0u);
  // Connected pipes leave room for nothing more: the total is the limit.
  for (data_pipe* pipe : fakes().pipes) pipe->_pipe_state = PIPE_DOWNLOADING;
  cm_create_pipes(&cm);
  EXPECT_EQ(cm._pipe_num, 6u);
  EXPECT_EQ(list_size(&cm._working_server_pipe_list) + list_size(&cm._working_peer_pipe_list),
            6u);
  EXPECT_EQ(cm_get_working_server_pipe_num(&cm), list_size(&cm._working_server_pipe_list));
}

TEST_F(RoundTest, SpeedQueryMarksAStalledManager) {
  add_server("http://s.test/f.zip");
  cm_create_pipes(&cm);
  data_pipe* pipe = *fakes().pipes.begin();
  pipe->_pipe_state = PIPE_DOWNLOADING;
  pipe->_speed = 700;
  cm_create_pipes(&cm);
  EXPECT_EQ(cm_get_current_task_speed(&cm), 700u);
  EXPECT_EQ(cm._is_stalled, 0u);
  pipe_set_err_get_buffer(pipe, DATA_BUFFER_ALLOC_FULL);
  cm_get_current_task_speed(&cm);
  EXPECT_EQ(cm._is_stalled, 1u);
  EXPECT_EQ(cm_get_current_task_server_speed(&cm), 700u);
}

TEST_F(RoundTest, DestroyedSourcesMayComeBackAfterElevenSlowRounds) {
  add_server("http://fast.test/f.zip");
  resource* fast = front(&cm._idle_server_res_list);
  cm_create_pipes(&cm);
  data_pipe* pipe = pipes_of(fast)[0];
  pipe->_pipe_state = PIPE_DOWNLOADING;
  pipe->_speed = 80'000;
  cm_create_pipes(&cm);  // the side's best speed is now 80000
  pipe->_speed = 0;
  for (data_pipe* p : fakes().pipes) p->_pipe_state = PIPE_DOWNLOADING;

  fakes().open_result = 2250;
  ASSERT_EQ(add_server("http://gone.test/f.zip"), 0);
  cm_create_pipes(&cm);  // no pipe: discarded
  cm_create_pipes(&cm);  // destroyed
  EXPECT_EQ(add_server("http://gone.test/f.zip"), CM_ERR_SERVER_KNOWN);
  for (int i = 0; i < 8; ++i) cm_create_pipes(&cm);
  EXPECT_EQ(add_server("http://gone.test/f.zip"), CM_ERR_SERVER_KNOWN);
  cm_create_pipes(&cm);  // the 11th slow round clears the map
  EXPECT_EQ(cm._server_low_ticks, 0u);
  EXPECT_EQ(add_server("http://gone.test/f.zip"), 0);
}

TEST_F(RoundTest, PassivePeerEqualToAChokedPipeIsRefused) {
  add_peer(0x13000001, 0, 1, "SAMEPEERSAMEPEER");
  resource* held = front(&cm._idle_peer_res_list);
  cm_create_pipes(&cm);
  pipes_of(held)[0]->_pipe_state = PIPE_CHOKED;
  held->_retry_wait = 1000;

  const cm_kind_ops* p2p = cm_kind_ops_at(CM_KIND_P2P);
  resource* newcomer = nullptr;
  static const u8 gcid[20] = {1};
  ASSERT_EQ(p2p->p2p_res_create(&newcomer, "samepeersamepeer", gcid, 1 << 20, 0, 0x13000001, 8000,
                                8001, 5, 4),
            0);
  data_pipe* accepted = nullptr;
  ASSERT_EQ(p2p->pipe_create(&dummy_dm, newcomer, &accepted), 0);
  EXPECT_EQ(cm_add_passive_peer(&cm, -1, newcomer, accepted), CM_ERR_PASSIVE_CONNECTED);
  EXPECT_LT(held->_retry_wait, 9u);

  // Without a pipe on the old resource the newcomer takes its place.
  pipes_of(held)[0]->_pipe_state = PIPE_FAILURE;
  cm_update_connect_status(&cm);
  ASSERT_TRUE(holds(&cm._retry_peer_res_list, held));
  ASSERT_EQ(cm_add_passive_peer(&cm, -1, newcomer, accepted), 0);
  EXPECT_EQ(fakes().resources.count(held), 0u);
  EXPECT_TRUE(holds(&cm._using_peer_res_list, newcomer));
  EXPECT_TRUE(holds(&cm._working_peer_pipe_list, accepted));
  EXPECT_EQ(accepted->_p_pipe_interface, &cm._pipe_interface);
  EXPECT_EQ(cm._pipe_num, 1u);
  EXPECT_EQ(newcomer->_pipe_num, 1u);
}

TEST_F(RoundTest, APausedManagerRunsNoRoundsUntilResumed) {
  add_server("http://s.test/f.zip");
  add_peer(0x14000001, 0, 1);
  cm_create_pipes(&cm);
  ASSERT_EQ(cm._pipe_num, 2u);
  cm_pause_pipes(&cm);
  EXPECT_EQ(cm_is_pause_pipes(&cm), 1u);
  EXPECT_EQ(cm._pipe_num, 0u);
  EXPECT_EQ(list_size(&cm._candidate_server_res_list), 1u);
  EXPECT_EQ(list_size(&cm._candidate_peer_res_list), 1u);
  cm_create_pipes(&cm);
  EXPECT_EQ(cm._pipe_num, 0u);
  cm_resume_pipes(&cm);
  EXPECT_EQ(cm._pipe_num, 2u);
  EXPECT_EQ(list_size(&cm._using_server_res_list), 1u);
}

TEST_F(RoundTest, SilentCdnPipeIsClosedAfterTheTestTime) {
  add_peer(0x15000001, 0x10, 7);  // cloud-acceleration peer, pipe at once
  resource* res = front(&cm._cdn_res_list);
  data_pipe* pipe = pipes_of(res)[0];
  pipe->_pipe_state = PIPE_DOWNLOADING;
  u32 now = 0;
  ob_time_ms(&now);
  pipe->_last_data_time = static_cast<s32>(now);
  ob_test_clock_advance(20'000);  // the Wi-Fi test time, not beyond it
  cm_update_cdn_pipes(&cm);
  EXPECT_EQ(pipes_of(res).size(), 1u);
  EXPECT_EQ(cm._report_para[CM_REPORT_SERVERS + CM_REPORT_CONNECTED], 0u);  // CDN peers count in the peer counters
  ob_test_clock_advance(1);
  cm_update_cdn_pipes(&cm);  // closed; the peer gets a new one in the same pass
  EXPECT_EQ(cm._report_para[CM_REPORT_CDN_PIPES_FAILED], 1u);
  EXPECT_EQ(res->_retry_time, 1u);
  EXPECT_EQ(res->_pipe_num, 1u);
  EXPECT_NE(pipes_of(res)[0], pipe);
}

TEST_F(RoundTest, ExcellentFileNameComesFromAServerInUseOrTheOrigin) {
  char name[64] = {};
  EXPECT_EQ(cm_get_excellent_filename(&cm, name, sizeof(name)), 0);
  add_origin("http://origin.test/dir/from-origin.zip");
  EXPECT_EQ(cm_get_excellent_filename(&cm, name, sizeof(name)), 1);
  EXPECT_STREQ(name, "from-origin.zip");
  add_server("http://mirror.test/from-mirror.zip");
  cm_create_pipes(&cm);
  EXPECT_EQ(cm_get_excellent_filename(&cm, name, sizeof(name)), 1);
  EXPECT_STREQ(name, "from-origin.zip");  // the origin is first on the using list
}

TEST_F(RoundTest, ChokeScoreDecaysWithTime) {
  data_pipe pipe{};
  init_pipe_info(&pipe, HTTP_PIPE, nullptr, nullptr);
  pipe._max_speed = 25'000;
  pipe._start_time = 1'000;
  EXPECT_EQ(cm_get_choke_pipe_score(&pipe, 1'000), 20'480u);
  EXPECT_EQ(cm_get_choke_pipe_score(&pipe, 21'000), 10'240u);
  EXPECT_EQ(cm_get_choke_pipe_score(&pipe, 41'000), 0u);
  EXPECT_EQ(cm_get_choke_pipe_score(&pipe, 500), 20'480u);  // a start in the future counts as now
  uninit_pipe_info(&pipe);
}

}  // namespace
}  // namespace cmtest
