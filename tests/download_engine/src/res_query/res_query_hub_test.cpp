// The hub queries against the fake hub: every command's layout as the fake decodes it and every
// reply as the engine reads it (one table), then the devices: one connection for queued
// commands, the retries, the time-out, a cancelled caller and the limits of a reply.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/ob_local_ip.h"
#include "common/ob_peer_capability.h"
#include "common/ob_peerid.h"
#include "common/ob_version.h"
#include "hub_fixture.h"
#include "p2p_data_pipe/p2p_data_pipe.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"
#include "res_query/res_query_impl.h"
#include "res_query/res_query_test.h"

namespace {

using namespace hubtest;

// Drives the engine's query calls on the loop thread and judges them by two growing logs: the
// lines the recorder wrote for callers and the requests the fake hub decoded. A test scripts the
// fake first, sends inside loop->run, waits for a device state or a logged request, and then
// compares. The table test notes both log sizes before a case, because its cases share one
// fixture. The device tests also look at the queue, the socket and the retry timer, and move the
// test clock instead of sleeping.
const std::string kCid(20, '\x11');
const std::string kGcid(20, '\x22');
// Points into the constant's own storage, so the address stays good for queries that outlive the
// calling lambda. Being a plain function, it can also be used in lambdas that capture nothing.
const u8* cid() { return reinterpret_cast<const u8*>(kCid.data()); }
const u8* gcid() { return reinterpret_cast<const u8*>(kGcid.data()); }
// Must stay below kCid and kGcid: these constants are initialised at run time in the order they
// stand in this file.
const std::string CID = hex_of(kCid);
const std::string GCID = hex_of(kGcid);

std::string peer_id() {
  // 16 characters and the terminator. The zeroed buffer makes the result an empty string if
  // nothing is written into it.
  char id[17] = {};
  get_peerid(id, sizeof id);
  return id;
}
std::string partner_hex() {
  char id[9] = {};
  get_partner_id(id, sizeof id);
  // Converts exactly 8 bytes and leaves the terminator out, so the length matches the fixed-width
  // field that the fake reports in hex.
  return hex(reinterpret_cast<const u8*>(id), 8);
}
std::string local_ip() {
  in_addr a{};
  // s_addr is in network byte order and the engine's value goes in unconverted. inet_ntoa returns
  // a shared static buffer, which the return type copies into a string before another call can
  // overwrite it.
  a.s_addr = ob_get_local_ip();
  return inet_ntoa(a);
}

std::vector<Request> since(const FakeHub& hub, size_t from) {
  std::vector<Request> all = hub.requests();
  // With five requests logged and from = 4 this gives the last one. The min keeps the start
  // iterator inside the vector when from is beyond the end, which gives an empty result.
  return std::vector<Request>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
}

class HubQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hub.up());
    // The loop is seeded with the fake's port, so the fake has to be up first. A failed assertion
    // here skips the test body, but TearDown still runs and then resets a pointer that may be
    // null.
    loop = std::make_unique<HubLoop>(hub);
    ASSERT_TRUE(loop->up());
  }
  // Stops the engine while the fake still runs, so that shutting down does not depend on a hub
  // that has gone.
  void TearDown() override { loop.reset(); }
  bool idle(u32 kind) {
    bool yes = false;
    loop->run([&] { yes = res_query_test_device_idle(kind) != 0; });
    return yes;
  }
  FakeHub hub;
  std::unique_ptr<HubLoop> loop;
};

TEST_F(HubQueries, LayoutsAsTheFakeDecodesThemAndRepliesAsTheEngineReadsThem) {
  const std::string port = std::to_string(hub.port());
  // These values are read from the engine rather than written out, so the table checks where each
  // one lands in the packet, not what it is on this machine.
  const std::string me = peer_id();
  const std::string partner = partner_hex();
  const std::string ip = local_ip();
  const std::string cap = std::to_string(get_peer_capability());
  const std::string p2p_cap = std::to_string(get_p2p_capability());
  const std::string flag = std::to_string(get_product_flag());
  // Two values of 20 bytes, 40 hex digits each.
  const std::string bcids = std::string(40, '3') + std::string(40, '4');
  // The line for a hub that answered but knows nothing: error 0 and none=1. A failed query instead
  // has error -1, none=0 and a dash as suffix, so comparing whole lines keeps the two outcomes
  // apart.
  const std::string nothing_cid =
      "shub a error=0 none=1 size=0 cid=- gcid=- level=0 bcids=- block=0 extra=0 suffix= control=0";
  const std::string failed_shub =
      "shub a error=-1 none=0 size=0 cid=- gcid=- level=0 bcids=- block=0 extra=0 suffix=- control=0";
  auto by_cid = [](const void* url_or_gcid, u32 by_gcid) {
    // Captures by value because the closure outlives by_cid's parameters. Only the pointer is
    // copied, which is enough for a string literal or for kGcid. by_gcid tells the engine how to
    // read the untyped pointer: 20 raw bytes when 1, URL text when 0.
    return [=] {
      EXPECT_EQ(res_query_shub_by_cid(&g_user_a, Recorder::shub, cid(), 123456789, by_gcid,
                                      url_or_gcid, 1, 20, 17, 3, 0),
                0);
    };
  };
  const auto placeholder = by_cid("http://127.0.0.1", 0);

  // lines is the complete expected output in order, while fields may name just some of the decoded
  // fields. An empty fields map still requires that one request arrived.
  struct Case {
    const char* name;
    std::function<void()> send;
    std::string answer;  // the script's entry for the command
    u32 kind;
    Request fields;      // what the fake must have decoded (a subset)
    std::vector<std::string> lines;
  };
  // The cases run in this order on one engine and one fake, so each has to leave its device idle
  // for the next.
  const Case cases[] = {
      {"2001 by CID: the placeholder in all three URL fields, query type 1", placeholder,
       R"({"2001": [{"size": 123456789, "cid": ")" + CID + R"(", "gcid": ")" + GCID +
           R"(", "level": 2, "block_size": 262144, "bcids": ")" + bcids +
           R"(", "servers": [{"url": "http://m.test/f", "ref": "http://r.test/", "type": 106},
           {"url": "http://n.test/g"}], "suffix": ".bin", "control": 9, "extra": 5}]})",
       RQ_KIND_SHUB,
       {{"request_line", "POST http://127.0.0.1:" + port + "/ HTTP/1.1"},
        {"host", "127.0.0.1:" + port}, {"version", "54"}, {"error", ""}, {"f.zero_u32", "0"},
        {"f.zero_u16", "0"}, {"f.cmd", "2001"}, {"f.query_type", "1"},
        {"f.first", "http://127.0.0.1"}, {"f.cid", CID}, {"f.size", "123456789"},
        {"f.second", "http://127.0.0.1"}, {"f.count", "20"}, {"f.bonus", "17"},
        {"f.peer_id", me}, {"f.ip", ip}, {"f.capability", cap}, {"f.query_times", "3"},
        {"f.extra", "0"}, {"f.ref", "http://127.0.0.1"}, {"f.partner_id", partner},
        {"f.product_flag", flag}},
       {"server a http://m.test/f ref=http://r.test/ origin=0 type=106",
        "server a http://n.test/g ref= origin=0 type=0",
        "shub a error=0 none=0 size=123456789 cid=" + CID + " gcid=" + GCID + " level=2 bcids=" +
            bcids + " block=262144 extra=5 suffix=.bin control=9"}},
      {"2001 with the GCID: query type 5 and the GCID as first string", by_cid(gcid(), 1),
       R"({"2001": [{"flag": 0}]})", RQ_KIND_SHUB,
       {{"f.query_type", "5"}, {"f.first", GCID}, {"f.cid", CID}, {"error", ""}},
       {nothing_cid}},
      {"2001 by URL: type 0, no credentials in either URL field",
       [] {
         EXPECT_EQ(res_query_shub_by_url(&g_user_a, Recorder::shub, "http://u:p@127.0.0.1/f",
                                         "http://r.test/", 1, 20, 20, 4),
                   0);
       },
       R"({"2001": [{"flag": 1, "more": 7}]})", RQ_KIND_SHUB,
       {{"f.query_type", "0"}, {"f.first", "http://127.0.0.1/f"},
        {"f.second", "http://127.0.0.1/f"}, {"f.cid", ""}, {"f.size", "0"},
        {"f.ref", "http://r.test/"}, {"f.query_times", "4"}, {"error", ""}},
       {nothing_cid}},
      {"2002 with result 0 and a trailing 2 is nothing found", placeholder,
       R"({"2001": [{"flag": 2}]})", RQ_KIND_SHUB, {}, {nothing_cid}},
      {"2002 with result 0 and a byte more is malformed", placeholder,
       R"({"2001": [{"flag": 2, "trailer": "00"}]})", RQ_KIND_SHUB, {}, {failed_shub}},
      {"2002: a server whose URL holds a NUL is skipped", placeholder,
       R"({"2001": [{"size": 5, "servers": [{"url": "http://x\u0000y/"}, {"url": "http://ok/"}]}]})",
       RQ_KIND_SHUB, {},
       {"server a http://ok/ ref= origin=0 type=0",
        "shub a error=0 none=0 size=5 cid=- gcid=- level=0 bcids=- block=0 extra=0 suffix= "
        "control=0"}},
      {"2002 with the sequence of another command fails", placeholder,
       R"({"2001": [{"size": 5, "seq_delta": 1, "servers": [{"url": "http://no/"}]}]})",
       RQ_KIND_SHUB, {}, {failed_shub}},
      {"59 field by field; long and short peer entries",
       [] {
         // The capability of a long entry is cut to its low byte: 4660 is 0x1234, so the peer line
         // shows 0x34, which is 52. The short entry has no UDP port and no level, and both are
         // handed over as 0.
         EXPECT_EQ(res_query_phub(&g_user_a, Recorder::phub, cid(), gcid(), 5555, 17, 4), 0);
       },
       R"({"59": [{"cid": ")" + CID + R"(", "size": 5555, "gcid": ")" + GCID +
           R"(", "peers": [{"id": "AAAAAAAAAAAAAAAA", "ip": "10.1.2.3", "tcp": 4000, "udp": 4001,
           "level": 3, "cap": 4660}, {"id": "BBBBBBBBBBBBBBBB", "ip": "10.1.2.4", "tcp": 4002,
           "short": true, "cap": 7}]}]})",
       RQ_KIND_PHUB,
       {{"version", "65"}, {"error", ""}, {"f.cmd", "59"}, {"f.peer_id", me}, {"f.cid", CID},
        {"f.size", "5555"}, {"f.gcid", GCID}, {"f.capability", cap}, {"f.ip", ip},
        {"f.zero1", "0"}, {"f.count", "17"}, {"f.net_kind", "4"}, {"f.zero2", "0"},
        {"f.zero3", "0"}, {"f.p2p_capability", p2p_cap}, {"f.zero4", "00000000"},
        {"f.zero5", "0"}, {"f.one", "1"}, {"f.partner_id", partner}, {"f.product_flag", flag}},
       {"peer a AAAAAAAAAAAAAAAA gcid=" + GCID +
            " size=5555 cap=52 ip=10.1.2.3 tcp=4000 udp=4001 level=3 kind=1",
        "peer a BBBBBBBBBBBBBBBB gcid=" + GCID +
            " size=5555 cap=7 ip=10.1.2.4 tcp=4002 udp=0 level=0 kind=1",
        "phub a error=0 result=0 interval=600"}},
      {"60 with a result and nothing after it: no peers",
       [] { EXPECT_EQ(res_query_phub(&g_user_a, Recorder::phub, cid(), gcid(), 1, 20, 4), 0); },
       R"({"59": [{"result": 1}]})", RQ_KIND_PHUB, {}, {"phub a error=0 result=1 interval=600"}},
      {"22 field by field; 0 peers still hand over the cookie",
       [] {
         // Cookie 77 goes out and 99 comes back, so the line shows that the caller gets the
         // reply's cookie and not its own. The two ports in the expected fields are those set on
         // the loop before the cases run.
         EXPECT_EQ(res_query_tracker(&g_user_a, Recorder::tracker, 77, gcid(), 5555, 20, 0, 0, 0),
                   0);
       },
       R"({"22": [{"result": 0, "peers": [], "cookie": 99}]})", RQ_KIND_TRACKER,
       {{"version", "65"}, {"error", ""}, {"f.cmd", "22"}, {"f.cookie", "77"}, {"f.one1", "1"},
        {"f.gcid", GCID}, {"f.size", "5555"}, {"f.peer_id", me}, {"f.ip", ip},
        {"f.tcp_port", "6881"}, {"f.count", "20"}, {"f.zero1", "0"}, {"f.zero2", "0"},
        {"f.zero3", "0"}, {"f.capability", cap}, {"f.zero4", "0"},
        {"f.four_bytes", "00000000"}, {"f.last", "0"}, {"f.p2p_capability", p2p_cap},
        {"f.udp_port", "6882"}, {"f.one2", "1"}, {"f.partner_id", partner},
        {"f.product_flag", flag}},
       {"tracker a error=0 result=0 interval=600 cookie=99"}},
      {"236 peers have no GCID and no size",
       [] {
         // The missing size is handed over as 18446744073709551615, the largest u64, and not as 0.
         // Capability 258 is 0x102 and is again cut to its low byte, 2.
         EXPECT_EQ(res_query_tracker(&g_user_a, Recorder::tracker, 0, gcid(), 5, 20, 0, 0, 0), 0);
       },
       R"({"22": [{"result": 0, "cookie": 5, "peers": [{"id": "CCCCCCCCCCCCCCCC", "ip": "10.9.9.9",
           "tcp": 1, "udp": 2, "level": 4, "cap": 258}]}]})",
       RQ_KIND_TRACKER, {},
       {"peer a CCCCCCCCCCCCCCCC gcid=- size=18446744073709551615 cap=2 ip=10.9.9.9 tcp=1 udp=2 "
        "level=4 kind=0",
        "tracker a error=0 result=0 interval=600 cookie=5"}},
      {"4001 field by field, and its reply",
       [] {
         // The three numbers differ so that a swap would show: 3 must arrive as the file index, 1
         // as the flag and 2 as the query times.
         EXPECT_EQ(res_query_bt_info(&g_user_a, Recorder::bt_info, gcid(), 3, 1, 2), 0);
       },
       R"({"4001": [{"result": 1, "has_info": 1, "size": 777, "cid": ")" + CID +
           R"(", "gcid": ")" + GCID + R"(", "block_size": 262144, "level": 1, "value": 42,
           "bcids": ")" + std::string(40, '5') + R"("}]})",
       RQ_KIND_BT_HUB,
       {{"version", "54"}, {"error", ""}, {"f.cmd", "4001"}, {"f.peer_id", me},
        {"f.info_hash", GCID}, {"f.file_index", "3"}, {"f.query_times", "2"}, {"f.flag", "1"}},
       {"bt a error=0 result=1 info=1 size=777 cid=" + CID + " gcid=" + GCID +
        " level=1 bcids=" + std::string(40, '5') + " block=262144 value=42"}},
      {"4002 cut short cannot be read: 8196",
       [] { EXPECT_EQ(res_query_bt_info(&g_user_a, Recorder::bt_info, gcid(), 0, 1, 0), 0); },
       R"({"4001": [{"result": 1, "has_info": 1, "size": 9, "truncate": 30}]})", RQ_KIND_BT_HUB,
       {}, {"bt a error=8196 result=0 info=0 size=0 cid=- gcid=- level=0 bcids=- block=0 value=0"}},
      {"the CDN manager's GET and one entry, then the finished call",
       [] { EXPECT_EQ(res_query_cdn_manager(0, gcid(), 0, Recorder::cdn, &g_user_a), 0); },
       R"({"cdn": [{"entries": [["10.1.2.3", 80]]}]})", RQ_KIND_CDN_MANAGER,
       {{"request_line", "GET /getCdnresource_common?ver=2000&gcid=" + GCID + " HTTP/1.1"},
        {"host", "127.0.0.1:" + port}},
       {"cdn a error=0 none=0 end=0 host=10.1.2.3 port=80",
        "cdn a error=0 none=0 end=1 host=- port=0"}},
      {"a CDN text that fills the buffer without both markers fails",
       [] { EXPECT_EQ(res_query_cdn_manager(0, gcid(), 0, Recorder::cdn, &g_user_a), 0); },
       R"({"cdn": [{"text": ")" + std::string(1100, 'x') + R"("}]})", RQ_KIND_CDN_MANAGER, {},
       {"cdn a error=8193 none=255 end=1 host=- port=0"}},
  };
  // Set before the first case because the tracker request carries both ports; the expected 6881
  // and 6882 come from here.
  loop->run([] {
    ptl_set_local_tcp_port(6881);
    ptl_set_local_udp_port(6882);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script has to be in place before the query is sent, or the fake could answer with the
    // entry of the case before.
    hub.script(c.answer);
    const size_t logged = hub.requests().size();
    size_t recorded = loop->lines().size();
    loop->run(c.send);
    // Waits for both conditions: the line count alone could be reached while the device is still
    // busy, and idle alone says nothing about the lines. The condition runs on the loop thread, so
    // it may read the recorder directly.
    ASSERT_TRUE(loop->wait_until([&] {
      return res_query_test_device_idle(c.kind) && Recorder::self->lines.size() >= recorded + c.lines.size();
    }));
    const std::vector<std::string> all = loop->lines();
    // Takes everything written since the case began, so a surplus line fails the case as well as a
    // missing or reordered one.
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(recorded), all.end()),
              c.lines);
    const std::vector<Request> got = since(hub, logged);
    // Exactly one request also proves that a reply which arrives whole but cannot be decoded is
    // not retried: the malformed and the cut-short cases report their error after this single
    // attempt. It also has to hold before got[0] is read.
    ASSERT_EQ(got.size(), 1u);
    for (const auto& [key, value] : c.fields) EXPECT_EQ(got[0].at(key), value) << key;
  }
  // Puts both ports back to 0 so that this test does not leave its values set.
  loop->run([] {
    ptl_set_local_tcp_port(0);
    ptl_set_local_udp_port(0);
  });
}

TEST_F(HubQueries, TwoQueriesToAnIdleDeviceShareOneConnection) {
  hub.script(R"({"2001": [{"flag": 0}]})");
  // Both queries are made in one callback, so the loop cannot finish the first before the second
  // is queued; that is why the count of 2 below is exact. They differ in user data and query
  // times, which identifies them later.
  loop->run([] {
    EXPECT_EQ(res_query_shub_by_cid(&g_user_a, Recorder::shub, cid(), 1, 0, "http://127.0.0.1", 1,
                                    20, 20, 0, 0),
              0);
    EXPECT_EQ(res_query_shub_by_cid(&g_user_b, Recorder::shub, cid(), 1, 0, "http://127.0.0.1", 1,
                                    20, 20, 1, 0),
              0);
    EXPECT_EQ(res_query_test_device_commands(RQ_KIND_SHUB), 2u);
  });
  ASSERT_TRUE(loop->wait_until([&] { return res_query_test_device_idle(RQ_KIND_SHUB) != 0; }));
  const std::vector<std::string> lines = loop->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 7), "shub a ");
  EXPECT_EQ(lines[1].substr(0, 7), "shub b ");
  const std::vector<Request> got = hub.requests();
  ASSERT_EQ(got.size(), 2u);
  // One connection number for both requests shows that the second went out on the socket of the
  // first. The sequence numbers must still differ, since a reply is matched to its command by
  // them.
  EXPECT_EQ(got[0].at("conn"), got[1].at("conn"));
  EXPECT_EQ(got[0].at("f.query_times"), "0");
  EXPECT_EQ(got[1].at("f.query_times"), "1");
  EXPECT_NE(got[0].at("seq"), got[1].at("seq"));
}

// Waits until the device has failed its current command and waits for its retry timer.
bool waiting_for_retry(HubLoop& loop, u32 kind) {
  return loop.wait_until([&] {
    // The parts together describe the pause between attempts: nothing in flight, the socket
    // closed, the command back in the queue and the timer armed. A command that was given up
    // leaves the queue empty, so the wait then runs out and returns false.
    const hub_device* d = rq_device(kind);
    return d->current == nullptr && d->sock < 0 && !d->queue.empty() && d->retry_timer != 0;
  });
}

TEST_F(HubQueries, AHubThatClosesIsTriedFourTimesFiveSecondsApartThenTheCallerGetsMinusOne) {
  hub.script(R"({"59": [{"close": true}]})");
  loop->run([] { EXPECT_EQ(res_query_phub(&g_user_a, Recorder::phub, cid(), gcid(), 1, 20, 4), 0); });
  // After failure n the log holds n requests, for n from 1 to 3. The fourth request is sent by the
  // last pass of this loop, and its failure starts no further wait.
  for (size_t attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(waiting_for_retry(*loop, RQ_KIND_PHUB));
    EXPECT_EQ(hub.requests().size(), attempt);
    // Stops 10 ms short of the interval, so a timer that fires early is caught; the next 10 ms
    // make it due.
    loop->advance(RQ_RETRY_INTERVAL_MS - 10);
    EXPECT_EQ(hub.requests().size(), attempt);  // not before the 5 s are up
    loop->advance(10);
    // The fake is another process and logs in its own time, so the new request has to be waited
    // for even though the timer has already fired.
    ASSERT_TRUE(loop->wait_until([&] { return hub.requests().size() == attempt + 1; }));
  }
  ASSERT_TRUE(loop->wait_until([&] { return res_query_test_device_idle(RQ_KIND_PHUB) != 0; }));
  // One line for four attempts: the caller hears nothing of the failures in between.
  EXPECT_EQ(loop->lines(), std::vector<std::string>{"phub a error=-1 result=0 interval=0"});
  EXPECT_EQ(hub.requests().size(), 4u);
}

TEST_F(HubQueries, ACommandCurrentForMoreThanFiftySecondsIsCancelledAndRetriedFromTheEnd) {
  const std::string steps = hub.path("steps");
  // The file has to exist with 0 before the fake starts to follow it, so that no reply byte is
  // sent ahead of the first step.
  ASSERT_TRUE(nbtest::write_file(steps, "0"));
  // Only the first request gets the slow reply. The last entry serves the later requests too, here
  // b's and the second attempt of a's.
  hub.script(R"({"2001": [{"trickle": ")" + steps + R"("}, {"flag": 0}]})");
  loop->run([] {
    EXPECT_EQ(res_query_shub_by_cid(&g_user_a, Recorder::shub, cid(), 1, 0, "http://127.0.0.1", 1,
                                    20, 20, 0, 0),
              0);
    EXPECT_EQ(res_query_shub_by_cid(&g_user_b, Recorder::shub, cid(), 1, 0, "http://127.0.0.1", 1,
                                    20, 20, 0, 0),
              0);
  });
  // The hub sends a byte of its reply now and then, each within the receive's own time-out:
  // only the command's 50 s limit ends it.
  for (u32 step = 1; step <= 6; ++step) {
    ASSERT_TRUE(nbtest::write_file(steps, std::to_string(step)));
    ASSERT_TRUE(loop->wait_until([&] { return rq_device(RQ_KIND_SHUB)->received == step; }));
    loop->advance(9000);
    // Runs the hub update by hand after each advance, so the command's age is looked at with the
    // clock at a known value.
    loop->run([] { res_query_update_hub(); });
  }
  ASSERT_TRUE(waiting_for_retry(*loop, RQ_KIND_SHUB));
  loop->run([] {
    EXPECT_EQ(res_query_test_last_error(RQ_KIND_SHUB), RQ_ERR_TIMEOUT);
    // The timed-out command went behind b's, so b is served first after the pause and a slow query
    // does not hold up the others again.
    EXPECT_EQ(rq_device(RQ_KIND_SHUB)->queue.front()->user_data, &g_user_b);
  });
  // Neither caller has been answered yet: a still has attempts left, and b has to sit out the same
  // retry interval.
  EXPECT_TRUE(loop->lines().empty());
  loop->advance(RQ_RETRY_INTERVAL_MS);
  ASSERT_TRUE(loop->wait_until([&] { return res_query_test_device_idle(RQ_KIND_SHUB) != 0; }));
  const std::vector<std::string> lines = loop->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 20), "shub b error=0 none=");
  EXPECT_EQ(lines[1].substr(0, 20), "shub a error=0 none=");
  // a's timed-out attempt, then b's, then a's second.
  EXPECT_EQ(hub.requests().size(), 3u);
}

TEST_F(HubQueries, ACallerCancelledInFlightHasItsReplyDroppedAndTheQueueMovesOn) {
  const std::string release = hub.path("release");
  hub.script(R"({"2001": [{"size": 9, "servers": [{"url": "http://dropped/"}], "hold_until": ")" +
             release + R"("}, {"flag": 0}]})");
  loop->run([] {
    EXPECT_EQ(res_query_shub_by_cid(&g_user_a, Recorder::shub, cid(), 1, 0, "http://127.0.0.1", 1,
                                    20, 20, 0, 0),
              0);
  });
  // The request must have reached the fake before the cancel. Otherwise the command might still be
  // waiting in the queue, which is a different path.
  ASSERT_TRUE(loop->wait_until([&] { return hub.requests().size() == 1; }));
  loop->run([] {
    EXPECT_EQ(res_query_cancel(&g_user_a, RQ_KIND_SHUB), 0);
    EXPECT_EQ(res_query_cancel(&g_user_a, RQ_KIND_SHUB), -1);  // nothing of a's is left
    EXPECT_EQ(res_query_shub_by_cid(&g_user_b, Recorder::shub, cid(), 1, 0, "http://127.0.0.1", 1,
                                    20, 20, 0, 0),
              0);
  });
  // Lets the held reply go only now, after the cancel and with b's query already waiting behind
  // it.
  ASSERT_TRUE(nbtest::write_file(release, ""));
  ASSERT_TRUE(loop->wait_until([&] { return res_query_test_device_idle(RQ_KIND_SHUB) != 0; }));
  const std::vector<std::string> lines = loop->lines();
  ASSERT_EQ(lines.size(), 1u);  // neither a's answer nor its server
  EXPECT_EQ(lines[0].substr(0, 7), "shub b ");
  const std::vector<Request> got = hub.requests();
  ASSERT_EQ(got.size(), 2u);
  // The same connection for both shows that a cancel does not close the socket: a's reply is read
  // to its end and dropped, and b's request follows it.
  EXPECT_EQ(got[0].at("conn"), got[1].at("conn"));
}

TEST_F(HubQueries, RepliesBeyondTheirLimitsAreNetworkErrors) {
  // The fields common to the entries, without the outer braces, so that each case can add its own.
  const std::string pad = R"("size": 9, "servers": [{"url": "http://127.0.0.1/pad"}])";
  // The first two cases sit on either side of the limit of 1024 * 1024 bytes. 4294967280 is 2^32 -
  // 16: adding 16 to it in 32 bits gives 0, so a limit tested on such a sum would let it through.
  struct Case {
    const char* name;
    std::string answer;
    s32 error;  // 0: accepted
  } const cases[] = {
      {"exactly 1,048,576 bytes", "{" + pad + R"(, "total": 1048576})", 0},
      {"one byte more", "{" + pad + R"(, "total": 1048577})", RQ_ERR_REPLY_TOO_LARGE},
      {"a length near 2^32", "{" + pad + R"(, "length_field": 4294967280})", RQ_ERR_REPLY_TOO_LARGE},
      {"more bytes than announced", "{" + pad + R"(, "extra_bytes": 5})", RQ_ERR_MALFORMED_REPLY},
      {"a header that fills the buffer without its end",
       R"({"raw": "HTTP/1.1 200 OK\r\nX: )" + std::string(1100, 'h') + R"("})",
       RQ_ERR_MALFORMED_REPLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub.script(R"({"2001": [)" + c.answer + "]}");
    const size_t recorded = loop->lines().size();
    loop->run([] {
      EXPECT_EQ(res_query_shub_by_cid(&g_user_a, Recorder::shub, cid(), 1, 0, "http://127.0.0.1",
                                      1, 20, 20, 0, 0),
                0);
    });
    if (c.error == 0) {
      ASSERT_TRUE(loop->wait_until([&] { return res_query_test_device_idle(RQ_KIND_SHUB) != 0; }));
      const std::vector<std::string> lines = loop->lines();
      // The accepted reply gives two lines, its one server and then the final answer.
      ASSERT_EQ(lines.size(), recorded + 2);
      EXPECT_EQ(lines[recorded], "server a http://127.0.0.1/pad ref= origin=0 type=0");
      EXPECT_EQ(lines[recorded + 1].substr(0, 27), "shub a error=0 none=0 size=");
      continue;
    }
    // These errors belong to the network kind that is retried, so the command returns to the queue
    // instead of failing at once. The test stops at the first pause and does not play the
    // remaining attempts.
    ASSERT_TRUE(waiting_for_retry(*loop, RQ_KIND_SHUB));
    loop->run([&] {
      EXPECT_EQ(res_query_test_last_error(RQ_KIND_SHUB), c.error);
      // The command is only queued now, so cancelling it makes the device idle immediately and
      // without a call to the caller. That leaves a clean start for the next case.
      EXPECT_EQ(res_query_cancel(&g_user_a, RQ_KIND_SHUB), 0);
      EXPECT_NE(res_query_test_device_idle(RQ_KIND_SHUB), 0);
    });
    EXPECT_EQ(loop->lines().size(), recorded);
  }
}

TEST_F(HubQueries, RefusedQueriesLeaveNothingQueued) {
  loop->run([] {
    // 17 characters and 1010 more make 1027, too long for the CID query as well as for the URL
    // query.
    const std::string long_url = "http://127.0.0.1/" + std::string(1010, 'a');
    EXPECT_EQ(res_query_shub_by_cid(&g_user_a, Recorder::shub, cid(), 1, 0, long_url.c_str(), 1,
                                    20, 20, 0, 0),
              -1);
    EXPECT_EQ(res_query_shub_by_url(&g_user_a, Recorder::shub, long_url.c_str(), nullptr, 1, 20,
                                    20, 0),
              -1);
    // A missing callback or hash gives a code of its own, distinct from the -1 of an overlong URL.
    EXPECT_EQ(res_query_shub_by_cid(&g_user_a, nullptr, cid(), 1, 0, "http://127.0.0.1", 1, 20,
                                    20, 0, 0),
              RQ_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(res_query_bt_info(&g_user_a, Recorder::bt_info, nullptr, 0, 1, 0),
              RQ_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(res_query_cdn_manager(0, nullptr, 0, Recorder::cdn, &g_user_a),
              RQ_ERR_INVALID_ARGUMENT);
    char* request = nullptr;
    EXPECT_EQ(res_query_commit_request(RQ_KIND_SHUB, 0, &request, 0, nullptr, &g_user_a), -1);
    EXPECT_EQ(res_query_cancel(&g_user_a, RQ_KIND_BT_TRACKER), -1);
    // Checked in the same callback as the refusals, so a command queued by mistake could not have
    // been sent and finished in between.
    for (u32 kind : {0u, 1u, 2u, 3u, 4u, 5u, 9u}) EXPECT_NE(res_query_test_device_idle(kind), 0);
  });
  EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
