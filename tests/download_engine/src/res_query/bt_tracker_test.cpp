// The BitTorrent tracker client against a Python fake tracker and against opentracker, both on
// 127.0.0.1: the announce's text, compact and list replies, failures, one announce at a time,
// URL limits and cancellation. The 1000 ms tick runs on the test clock.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bt_download/bt_utility/bt_utility.h"
#include "bt_download/torrent_parser/bencode.h"
#include "data_manager/data_buffer.h"
#include "http_data_pipe/http_data_pipe.h"
#include "hub_fixture.h"
#include "nb_opentracker.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"
#include "res_query/res_query_bt_tracker.h"
#include "nb_hex.h"

namespace {

using nbtest::to_hex;

using namespace std::string_literals;
using hubtest::FakeServer;
using hubtest::HubLoop;

// Only the addresses matter: they identify the two owners to the tracker client, and the values
// are not read.
int g_owner_a, g_owner_b;

// The callbacks are plain functions with no access to the fixture, so they reach its vector
// through this pointer. They do not check it, so it must be set for as long as a callback can run.
std::vector<std::string>* g_events = nullptr;  // loop thread only

// An unknown owner shows as "?", which makes the comparison of events fail with readable text
// instead of passing for a or b.
const char* who(void* owner) { return owner == &g_owner_a ? "a" : owner == &g_owner_b ? "b" : "?"; }

int on_result(void* owner, s32 result) {
  g_events->push_back(std::string("done ") + who(owner) + " " + std::to_string(result));
  return 0;
}

// The address arrives in network byte order, as inet_ntop expects, while the port is already in
// host order and is printed as it is.
int on_peer(void* owner, u32 ip, u16 port) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &ip, text, sizeof text);
  g_events->push_back(std::string("peer ") + who(owner) + " " + text + ":" + std::to_string(port));
  return 0;
}

// The peer handler is registered once for the whole module, not per announce, so it tells queries
// apart by their owner. It is registered only if the module's start succeeded.
int init_queries() {
  int ret = init_res_query_module();
  if (ret == 0) ret = res_query_register_add_bt_res_handler(on_peer);
  return ret;
}
// The slabs come first, and the data buffers are not started if they fail. uninit_buffers takes
// the two down in the opposite order.
int init_buffers() {
  int ret = init_bc_slabs();
  return ret != 0 ? ret : dm_data_buffer_init();
}
int uninit_buffers() {
  dm_data_buffer_unint();
  return uninit_bc_slabs();
}

// One tick per step: the timer wheel may round a due time up by its slot.
constexpr u32 kTick = BT_TRACKER_TICK_MS + 50;

const std::string kHashA(20, 'A');
// Eight awkward bytes plus twelve times b make 20. Control bytes, a space, %, &, ? and 0xff would
// break the query string if the client did not escape them.
const std::string kHashB = "\x01\x02 b%&?\xff" + std::string(12, 'b');

// Runs the client on a loop with a test clock. Announces are queued by announce, moved on by
// finish_current, and what the callbacks recorded is fetched by events.
class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events = &events_;
    // The announce must carry this port, which is checked later as f.port.
    ptl_set_local_tcp_port(6881);
    loop_ = std::make_unique<HubLoop>(
        std::vector<std::pair<std::string, std::string>>{},
        std::vector<hubtest::Module>{{init_queries, uninit_res_query_module},
                                     {init_http_pipe_module, uninit_http_pipe_module},
                                     {init_buffers, uninit_buffers}});
    ASSERT_TRUE(loop_->up());
  }
  void TearDown() override {
    // Tests may leave queries running or queued. They are cancelled on the loop thread before the
    // loop goes, and g_events is cleared last because a callback would write through it.
    loop_->run([] {
      bt_tracker_cancel_query(&g_owner_a);
      bt_tracker_cancel_query(&g_owner_b);
    });
    loop_->settle();
    loop_.reset();
    g_events = nullptr;
  }

  std::string url(const FakeServer& tracker, const std::string& path = "/announce") const {
    return "http://127.0.0.1:" + std::to_string(tracker.port()) + path;
  }
  // The URL and the hash are borrowed only for the call. Tests pass temporaries that are gone
  // before the first tick, so they rely on the query keeping its own copies.
  int announce(void* owner, const std::string& u, const std::string& hash) {
    // A value the client is not expected to return, so a lambda that never ran cannot look like a
    // 0 or a -1.
    int ret = -99;
    loop_->run([&] {
      ret = res_query_bt_tracker(owner, on_result, u.c_str(), reinterpret_cast<const u8*>(hash.data()));
    });
    return ret;
  }
  // Ticks until the queue's head has started, then until it has ended and been called back.
  // Extra ticks of the test clock do no harm: the socket time-outs are ten times longer.
  void finish_current() {
    // State -1 means that no announce is current, 0 that one is in progress, and other values that
    // it has ended but its owner has not been called back.
    for (int i = 0; i < 5 && state() == -1; ++i) loop_->advance(kTick);
    ASSERT_NE(state(), -1);
    // The exchange with the tracker takes real time, so this part waits for it instead of moving
    // the test clock.
    ASSERT_TRUE(loop_->wait_until([] { return bt_tracker_current_state() != 0; }));
    // The callbacks come from a tick after the end. This works only for the last announce in the
    // queue, since a waiting one would start in the same tick and keep the state from returning to
    // -1.
    for (int i = 0; i < 5 && state() != -1; ++i) loop_->advance(kTick);
    ASSERT_EQ(state(), -1);
  }
  int state() {
    // Differs from -1, so a lambda that never ran is not taken for an empty queue.
    int s = -2;
    loop_->run([&] { s = bt_tracker_current_state(); });
    return s;
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    // Copying and clearing happen together on the loop thread, so no event is lost between them
    // and each call returns only what is new.
    loop_->run([&] { out = events_; events_.clear(); });
    return out;
  }

  std::vector<std::string> events_;
  std::unique_ptr<HubLoop> loop_;
};

TEST_F(TrackerTest, AnnounceTextAndCompactPeers) {
  FakeServer tracker{"tests/download_engine/src/res_query/fake_tracker.py"};
  ASSERT_TRUE(tracker.up());
  // "peers" of 12 bytes: two peers, ports in network order.
  tracker.script(R"({"announce": [{"body_hex": ")" +
                 to_hex("d8:intervali1800e5:peers12:\x0a\x01\x02\x03\x1a\xe1\x7f\x00\x00\x01\x00\x50"
                     "e"s) +
                 R"("}]})");
  ASSERT_EQ(announce(&g_owner_a, url(tracker), kHashB), 0);
  finish_current();
  EXPECT_EQ(events(), (std::vector<std::string>{"peer a 10.1.2.3:6881", "peer a 127.0.0.1:80",
                                                "done a 0"}));
  auto log = tracker.requests();
  ASSERT_EQ(log.size(), 1u);
  auto& r = log[0];
  char id[20];
  // The id is 20 raw bytes without a terminator, so the string made from it below needs the
  // explicit length.
  ASSERT_EQ(bt_get_local_peerid(id, sizeof id), 0);
  EXPECT_EQ(r["path"], "/announce");
  EXPECT_EQ(r["f.info_hash"], to_hex(kHashB));
  EXPECT_EQ(r["f.peer_id"], to_hex(std::string(id, 20)));
  EXPECT_EQ(r["f.ip"], "127.0.0.1");
  EXPECT_EQ(r["f.port"], "6881");
  EXPECT_EQ(r["f.uploaded"], "0");
  EXPECT_EQ(r["f.downloaded"], "0");
  // The announce call takes no sizes, so this is a fixed figure and says nothing about a real
  // download.
  EXPECT_EQ(r["f.left"], "289742100");
  EXPECT_EQ(r["f.numwant"], "200");
  // Only required to be present; its value is not pinned down.
  EXPECT_FALSE(r["f.key"].empty());
  EXPECT_EQ(r["f.compact"], "1");
  EXPECT_EQ(r["f.event"], "started");
  // " HTTP/1.0" is nine characters long, counting the space.
  EXPECT_EQ(r["request_line"].substr(r["request_line"].size() - 9), " HTTP/1.0");
  EXPECT_EQ(r["host"], "127.0.0.1");
  EXPECT_EQ(r["user-agent"], "Bittorrent");
  EXPECT_EQ(r["accept"], "*/*");
  EXPECT_EQ(r["accept-encoding"], "gzip");
  EXPECT_EQ(r["connection"], "closed");
  EXPECT_EQ(bt_tracker_current_state(), -1);
}

// A reply counts as a success when it holds a usable peers entry, even if no peer comes out of it.
// A failure reason wins over peers in the same reply, so none of them are reported.
TEST_F(TrackerTest, RepliesDecideTheResultAndThePeers) {
  FakeServer tracker{"tests/download_engine/src/res_query/fake_tracker.py"};
  ASSERT_TRUE(tracker.up());
  struct Case {
    std::string name;
    std::string answer;  // a script entry
    // The exact events in order, so an extra peer fails a case just as a missing one does.
    std::vector<std::string> events;
  };
  auto body = [](const std::string& bytes) { return R"({"body_hex": ")" + to_hex(bytes) + R"("})"; };
  // In the list case only the first and last elements count: the others have a bad address, are a
  // plain string or lack a port. The port 70000 is cut to 16 bits, 70000 - 65536 = 4464.
  const Case cases[] = {
      {"13 bytes of compact peers: none, still read",
       body("d5:peers13:" + std::string(13, '\x01') + "e"), {"done a 0"}},
      {"failure reason", body("d14:failure reason6:banned5:peers6:\x01\x02\x03\x04\x00\x01"
            "e"s),
       {"done a -1"}},
      {"no peers", body("d8:intervali1800ee"), {"done a -1"}},
      {"list-form peers; elements of other forms skipped",
       body("d5:peersld2:ip8:10.1.2.34:porti6881eed2:ip3:bad4:porti1ee1:xd2:ip8:10.0.0.9e"
            "d2:ip8:10.0.0.84:porti70000eeee"),
       {"peer a 10.1.2.3:6881", "peer a 10.0.0.8:4464", "done a 0"}},
      {"not bencode", body("<html>"), {"done a -1"}},
      {"a status of 404", R"({"status": 404})", {"done a -1"}},
  };
  // All cases share one tracker. That works because finish_current leaves the queue empty and
  // events clears the record before the next script is set.
  for (const Case& c : cases) {
    tracker.script(R"({"announce": [)" + c.answer + "]}");
    ASSERT_EQ(announce(&g_owner_a, url(tracker), kHashA), 0) << c.name;
    finish_current();
    EXPECT_EQ(events(), c.events) << c.name;
  }
}

TEST_F(TrackerTest, AnnouncesRunOneAfterAnotherAndUrlsAreCheckedAndKeptAsWritten) {
  FakeServer tracker{"tests/download_engine/src/res_query/fake_tracker.py"};
  ASSERT_TRUE(tracker.up());
  const std::string peers = to_hex("d5:peers6:\x7f\x00\x00\x01\x1a\xe1"
                                "e"s);
  tracker.script(R"({"announce": [{"hold": true, "body_hex": ")" + peers + R"("}, {"body_hex": ")" +
                 peers + R"("}]})");
  ASSERT_EQ(announce(&g_owner_a, url(tracker), kHashA), 0);
  ASSERT_EQ(announce(&g_owner_b, url(tracker, "/a?passkey=k%20y"), kHashB), 0);
  loop_->run([] {
    // No tick has passed, so nothing has started yet; a queued query already counts as existing.
    EXPECT_EQ(res_query_bt_tracker_exist(&g_owner_a), 1);
    EXPECT_EQ(res_query_bt_tracker_exist(&g_owner_b), 1);
  });
  loop_->advance(kTick);
  ASSERT_TRUE(loop_->wait_until([&] { return tracker.requests().size() == 1; }));
  // Further ticks must not start b while a is still in progress, so the log stays at one request.
  for (int i = 0; i < 3; ++i) loop_->advance(kTick);  // a's reply is held
  EXPECT_EQ(tracker.requests().size(), 1u);
  EXPECT_TRUE(events().empty());
  // Creating this file tells the fake to send the held reply.
  ASSERT_TRUE(nbtest::write_file(tracker.path("script.json") + ".release", ""));
  // State 1 means that a's reply has been read but its callbacks are still to come, which takes
  // another tick.
  ASSERT_TRUE(loop_->wait_until([] { return bt_tracker_current_state() == 1; }));
  loop_->advance(kTick);  // a ends, b starts at once
  ASSERT_TRUE(loop_->wait_until([] { return bt_tracker_current_state() == 1; }));
  loop_->advance(kTick);
  EXPECT_EQ(events(), (std::vector<std::string>{"peer a 127.0.0.1:6881", "done a 0",
                                                "peer b 127.0.0.1:6881", "done b 0"}));
  auto log = tracker.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["f.info_hash"], to_hex(kHashA));
  EXPECT_EQ(log[1]["path"], "/a");
  // Comparing rfind at position 0 with 0 asks whether the line starts with this text. The %20
  // arrives as written and is not escaped a second time.
  EXPECT_EQ(log[1]["request_line"].rfind("GET /a?passkey=k%20y?info_hash=", 0), 0u)
      << log[1]["request_line"];

  // The URL field holds 1023 characters.
  std::string base = url(tracker, "/");
  // Padding up to 1024 characters is one too many for the field, while the next line's 1023 fit
  // exactly. The query accepted there is never run; TearDown cancels it.
  EXPECT_EQ(announce(&g_owner_a, base + std::string(1024 - base.size(), 'x'), kHashA), -1);
  EXPECT_EQ(announce(&g_owner_a, base + std::string(1023 - base.size(), 'x'), kHashA), 0);
  loop_->run([] { EXPECT_EQ(res_query_bt_tracker(&g_owner_a, nullptr, "http://127.0.0.1/", nullptr), -1); });
}

// The queue is a, b, a, with the first a already sent and its reply held. Cancelling a must remove
// both of its queries and leave b's place intact.
TEST_F(TrackerTest, CancelledOwnersGetNoCallback) {
  FakeServer tracker{"tests/download_engine/src/res_query/fake_tracker.py"};
  ASSERT_TRUE(tracker.up());
  tracker.script(R"({"announce": [{"hold": true, "body_hex": ")" + to_hex("d5:peers0:e") + R"("}]})");
  ASSERT_EQ(announce(&g_owner_a, url(tracker), kHashA), 0);
  ASSERT_EQ(announce(&g_owner_b, url(tracker), kHashB), 0);
  ASSERT_EQ(announce(&g_owner_a, url(tracker), kHashA), 0);
  loop_->advance(kTick);
  ASSERT_TRUE(loop_->wait_until([&] { return tracker.requests().size() == 1; }));
  loop_->run([] {
    EXPECT_EQ(res_query_cancel(&g_owner_a, RQ_KIND_BT_TRACKER), 0);  // current and queued
    EXPECT_EQ(res_query_bt_tracker_exist(&g_owner_a), 0);
    // A second cancel finds nothing and says so with -1.
    EXPECT_EQ(res_query_cancel(&g_owner_a, RQ_KIND_BT_TRACKER), -1);
    // b does not take over inside the cancel; it starts with a later tick.
    EXPECT_EQ(bt_tracker_current_state(), -1);
  });
  ASSERT_TRUE(nbtest::write_file(tracker.path("script.json") + ".release", ""));
  finish_current();  // b's turn
  // The reply has an empty peers string, which is a success without peers. No event of a may
  // appear, although its reply was released as well.
  EXPECT_EQ(events(), std::vector<std::string>{"done b 0"});
  // The pipe of the announce cancelled midway must have been given back too, not just b's.
  loop_->run([] { EXPECT_EQ(http_pipe_records_in_use(), 0u); });
}

TEST_F(TrackerTest, AnOpentrackerAnswersWithThePeerAnnouncedBefore) {
  nbtest::Opentracker tracker({to_hex(kHashA)});
  NBTEST_REQUIRE_OPENTRACKER(tracker);
  const std::string base = tracker.announce_url();
  bool ok = false;
  // Another peer announces itself on port 51413 first, so that the tracker has somebody to name in
  // its answer. The peer id has the required 20 characters.
  tracker.announce(to_hex(kHashA), "-CU0001-aaaaaaaaaaaa", 51413, "started", &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(announce(&g_owner_a, base, kHashA), 0);
  finish_current();
  auto got = events();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "done a 0");
  // Only the presence of that peer is required, since a real tracker may list others too, such as
  // the client itself.
  EXPECT_NE(std::find(got.begin(), got.end(), "peer a 127.0.0.1:51413"), got.end());
}

}  // namespace
