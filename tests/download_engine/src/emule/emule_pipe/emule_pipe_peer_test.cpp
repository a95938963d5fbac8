// The eMule pipe against the scripted peer (fake_emule_peer.py) over TCP on 127.0.0.1. Downloads
// from a complete source and past a misplaced sending part; the queue with its UDP reasks and the
// reconnect on the test clock; peers that fall silent, connected to again; source exchange by
// version; "file not found"; uploads cut into blocks, only from verified parts, and held by the
// shared send throttle.
#include "emule_pipe_peer_fixture.h"

namespace {

TEST_F(EmulePipePeer, AFileStatusOfNoPartsMakesTheWholeFileDownloadable) {
  const u64 size = 3 * kUnit + 1000;  // a partial last unit
  start_peer(size, {});
  open_pipe();
  ASSERT_TRUE(wait_complete());
  engine_.run([] { EXPECT_TRUE(g->intact()); });
  EXPECT_EQ(state(), static_cast<u32>(PIPE_DOWNLOADING));
  // Hello, then the file's name and id; no hash set is held, so it is asked for; then one request
  // of every unit (a window of 10 allows them all).
  EXPECT_EQ(lines("hello").size(), 1u);
  EXPECT_EQ(lines("file-name-request").size(), 1u);
  EXPECT_EQ(lines("hash-set-request").size(), 1u);
  EXPECT_EQ(lines("start-upload").size(), 1u);
  const std::vector<std::string> requests = lines("request");
  ASSERT_EQ(requests.size(), 1u) << nbtest::read_file(dir_.file("log"));
  EXPECT_EQ(requests[0], "request 0x47 0 " + std::to_string(size));
}

TEST_F(EmulePipePeer, ASendingPartOffItsPositionIsReadAndDroppedWithoutBreakingTheStream) {
  const u64 size = 2 * kPart / 950;  // a little over 20,000 bytes: two units
  start_peer(size, {"--misplaced"});
  open_pipe();
  ASSERT_TRUE(wait_complete());
  engine_.run([] { EXPECT_TRUE(g->intact()); });
  EXPECT_EQ(lines("misplaced").size(), 1u);
  EXPECT_EQ(state(), static_cast<u32>(PIPE_DOWNLOADING));
}

TEST_F(EmulePipePeer, AQueuedPipeReasksByUdpAndReconnectsWhenTheRankIsOld) {
  use_test_clock();
  start_peer(kUnit, {"--queue", "7"});
  open_pipe();
  ASSERT_TRUE(wait_lines("closed 1", 1)) << nbtest::read_file(dir_.file("log"));
  // The peer's close does not fail a queued pipe: it waits without a connection.
  ASSERT_TRUE(engine_.wait_until([] { return emule_socket_device_count() == 0; }));
  EXPECT_EQ(state(), static_cast<u32>(PIPE_CHOKED));
  engine_.run([] {
    EXPECT_EQ(emule_pipe_queue_rank(g->pipe), 7u);
    EXPECT_EQ(emule_download_queue_size(), 1u);
  });
  // Every 30 s a reask; the acknowledgement's rank is taken.
  ob_test_clock_advance(30000);
  ASSERT_TRUE(wait_lines("reask", 1));
  EXPECT_TRUE(engine_.wait_until([] { return emule_pipe_queue_rank(g->pipe) == 6; }));
  for (int tick = 2; tick <= 9; ++tick) {
    ob_test_clock_advance(30000);
    ASSERT_TRUE(wait_lines("reask", static_cast<size_t>(tick)));
  }
  EXPECT_TRUE(lines("connection 2").empty());
  // 300 s after the rank the pipe connects again, and this time the peer lets it download.
  ob_test_clock_advance(30000);
  ASSERT_TRUE(wait_complete());
  EXPECT_EQ(lines("reask").size(), 9u);
  EXPECT_EQ(lines("connection 2").size(), 1u);
  engine_.run([] { EXPECT_EQ(emule_download_queue_size(), 0u); });
  EXPECT_EQ(state(), static_cast<u32>(PIPE_DOWNLOADING));
}

// A peer that takes the upload request, or the file requests, and then says nothing (seen from
// amuled under load: that connection stays silent, and amuled refuses the client's new
// connections until it drops the old one, about 40 s after its last packet; a later connection
// is served): when the whole-receive timeout (20 s, test clock) fires, the pipe closes the
// connection without failing and connects again 30 s later; the third silent connection in a row
// fails it with the timeout's -1.
TEST_F(EmulePipePeer, APeerSilentAfterARequestIsConnectedToAgainAndAtLastGivenUp) {
  const struct {
    const char* option;
    const char* silent;
    bool completes;
  } cases[] = {{"--silent", "1", true}, {"--silent", "3", false}, {"--silent-files", "1", true}};
  use_test_clock();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.silent);
    start_peer(kUnit, {c.option, c.silent});
    open_pipe();
    const int silent = std::atoi(c.silent);
    for (int n = 1; n <= silent; ++n) {
      ASSERT_TRUE(wait_lines("unanswered " + std::to_string(n), 1)) << nbtest::read_file(dir_.file("log"));
      if (n == silent && !c.completes) break;  // this timeout fails the pipe (below)
      ASSERT_TRUE(time_out_receive("closed " + std::to_string(n))) << nbtest::read_file(dir_.file("log"));
      ASSERT_TRUE(engine_.wait_until([] { return emule_pipe_reasking(g->pipe) == 1; }));
      EXPECT_EQ(state(), static_cast<u32>(PIPE_CONNECTING));
      EXPECT_TRUE(lines("connection " + std::to_string(n + 1)).empty());
      ob_test_clock_advance(30000);
    }
    if (c.completes) {
      ASSERT_TRUE(wait_complete());
      engine_.run([] { EXPECT_TRUE(g->intact()); });
      EXPECT_EQ(lines("connection").size(), 2u);
    } else {
      // The connect manager closes a failed pipe; the connection stays up until then.
      for (int step = 0; step < 2 && state() != PIPE_FAILURE; ++step) {
        ob_test_clock_advance(20000);
        engine_.wait_until([] { return g->pipe->_pipe_state == PIPE_FAILURE; });
      }
      ASSERT_EQ(state(), static_cast<u32>(PIPE_FAILURE));
      engine_.run([] { EXPECT_EQ(static_cast<s32>(g->res->_err_code), -1); });
      EXPECT_EQ(lines("connection").size(), 3u);
    }
    engine_.run([] {
      emule_pipe_close(g->pipe);
      g->pipe = nullptr;
      emule_resource_destroy(&g->res);
      g->units.clear();
    });
    ASSERT_TRUE(engine_.wait_until([] { return emule_pipe_records_in_use() == 0; }));
    std::remove(dir_.file("log").c_str());
  }
}

// A peer that stops sending the requested data (also seen from amuled under load) is connected
// to again when the whole-receive timeout fires; the new connection asks for the units still out
// (from the first one not received whole) and the file arrives whole.
TEST_F(EmulePipePeer, APeerThatStopsSendingMidDownloadIsConnectedToAgainForTheUnitsStillOut) {
  use_test_clock();
  const u64 size = 6 * kUnit;
  start_peer(size, {"--stall-after", std::to_string(2 * kUnit)});  // 4 parts of 10,240 bytes
  open_pipe();
  ASSERT_TRUE(wait_lines("stalled", 1));
  // Units 0 and 1 are in before the clock moves (the receive that times out is the one after them).
  ASSERT_TRUE(engine_.wait_until([] { return g->units.size() == 2; }));
  ASSERT_TRUE(time_out_receive("closed 1")) << nbtest::read_file(dir_.file("log"));
  ASSERT_TRUE(engine_.wait_until([] { return emule_pipe_reasking(g->pipe) == 1; }));
  EXPECT_EQ(state(), static_cast<u32>(PIPE_CONNECTING));
  ob_test_clock_advance(30000);
  ASSERT_TRUE(wait_complete());
  engine_.run([] { EXPECT_TRUE(g->intact()); });
  EXPECT_EQ(lines("connection").size(), 2u);
  EXPECT_EQ(lines("request"), (std::vector<std::string>{"request 0x47 0 " + std::to_string(size),
                                                        "request 0x47 " + std::to_string(2 * kUnit) + " " +
                                                            std::to_string(size)}))
      << nbtest::read_file(dir_.file("log"));
}

// A queued peer owes the client nothing until its slot comes: a connection that stays silent
// after the rank past the whole-receive timeout is closed as when the peer closes it, and the
// pipe reasks and reconnects 300 s after the rank as always.
TEST_F(EmulePipePeer, AQueuedConnectionThatFallsSilentIsClosedAndThePipeWaitsInTheQueue) {
  use_test_clock();
  start_peer(kUnit, {"--queue", "7", "--keep-open"});
  open_pipe();
  ASSERT_TRUE(wait_lines("queued", 1));
  ASSERT_TRUE(engine_.wait_until([] { return emule_pipe_queue_rank(g->pipe) == 7; }));
  ASSERT_TRUE(time_out_receive("closed 1")) << nbtest::read_file(dir_.file("log"));
  ASSERT_TRUE(engine_.wait_until([] { return emule_pipe_reasking(g->pipe) == 1; }));
  EXPECT_EQ(state(), static_cast<u32>(PIPE_CHOKED));
  for (int tick = 1; tick <= 9; ++tick) {
    ob_test_clock_advance(30000);
    ASSERT_TRUE(wait_lines("reask", static_cast<size_t>(tick)));
  }
  EXPECT_TRUE(lines("connection 2").empty());
  ob_test_clock_advance(30000);
  ASSERT_TRUE(wait_complete());
  EXPECT_EQ(lines("connection 2").size(), 1u);
}

TEST_F(EmulePipePeer, SourceExchangeRecordsAreReadByThePeersVersion) {
  // Two sources in 56 bytes: 28-byte records, which a version-3 peer sends and a version-4 peer
  // (29-byte records) cannot have sent.
  const struct {
    const char* version;
    std::vector<std::string> sources;
  } cases[] = {{"3", {"100000a:4662", "200000a:4663"}}, {"4", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    start_peer(kUnit, {"--source-exchange", c.version});
    open_pipe();
    ASSERT_TRUE(wait_complete());
    ASSERT_TRUE(wait_lines("source-request", 1));
    // The answer is read before the data that follows it.
    engine_.run([&] { EXPECT_EQ(g->sources, c.sources); });
    engine_.run([] {
      emule_pipe_close(g->pipe);
      g->pipe = nullptr;
      emule_resource_destroy(&g->res);
      g->units.clear();
      g->sources.clear();
    });
    ASSERT_TRUE(engine_.wait_until([] { return emule_pipe_records_in_use() == 0; }));
    std::remove(dir_.file("log").c_str());
  }
}

TEST_F(EmulePipePeer, FileNotFoundEndsThePipeWithMinusOne) {
  start_peer(kUnit, {"--not-found"});
  open_pipe();
  ASSERT_TRUE(engine_.wait_until([] { return g->pipe->_pipe_state == PIPE_FAILURE; }));
  engine_.run([] { EXPECT_EQ(static_cast<s32>(g->res->_err_code), -1); });
  EXPECT_TRUE(lines("request").empty());
}

TEST_F(EmulePipePeer, UploadsVerifiedRangesInBlocksAndWaitsOnTheThrottle) {
  // Part 0 verified, part 1 not. The peer asks: a whole range of 184,320 bytes in part 0; a range
  // in part 1; a range of 184,321 bytes; then one block twice.
  world_.parts = 3;
  world_.verified = {0x01};
  const std::string asks = "0-184320;9728000-9744384;184320-368641;368640-385024,368640-385024";
  start_peer(2 * kPart + 5000, {"--parts", "3", "--offer-none", "--upload", asks});
  // Three large sends of others are on their way: the upload waits for one of them.
  engine_.run([] {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(emule_throttle_begin_send(2000), 0);
  });
  open_pipe();
  ASSERT_TRUE(wait_lines("ask", 4));
  ASSERT_TRUE(engine_.wait_until([] { return emule_throttle_waiting() == 1; }));
  EXPECT_TRUE(lines("part").empty());
  engine_.run([] { emule_throttle_send_done(2000); });
  ASSERT_TRUE(wait_lines("part", 13));
  std::vector<std::string> want;
  for (u32 s = 0; s < 184320; s += kUnit) want.push_back("part " + std::to_string(s) + " " + std::to_string(std::min(s + kUnit, 184320u)) + " ok");
  want.push_back("part 368640 385024 ok");
  EXPECT_EQ(lines("part"), want);
  EXPECT_EQ(state(), static_cast<u32>(PIPE_CONNECTED));  // nothing offered: no download asked
  engine_.run([] {
    emule_throttle_send_done(2000);
    emule_throttle_send_done(2000);
  });
}

}  // namespace
