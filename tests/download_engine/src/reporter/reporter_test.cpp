// The reporter against the fake statistics server: every command's layout as the fake decodes
// it (classic bodies of the layout's size plus their blocks, the embedded packaging), the
// devices (one connection, retries, the reply's limits), the report timer on the test clock and
// the user-action file with an independent reader.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "../res_query/hub_fixture.h"
#include "common/ob_peerid.h"
#include "interface/ob_network.h"
#include "interface/ob_os.h"
#include "reporter/reporter_cmd_builder.h"
#include "reporter/reporter_impl.h"
#include "reporter/reporter_interface.h"
#include "reporter/reporter_mobile.h"
#include "reporter/reporter_setting.h"

namespace {

using hubtest::Request;

// Both ids are passed by pointer with no length, so each must stay exactly 20 bytes. At namespace
// scope they outlive the value structs below, which hold only pointers to them.
const std::string kCid(20, '\x11');
const std::string kGcid(20, '\x22');
// The pointer borrows the string's storage, so it may be used only while that string lives
// unchanged. Callers pass namespace-scope or function-static strings for this reason.
const u8* id(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }

// A device with a hardware address (so there is a peer id) and the network up.
void bring_network_up() {
  hubtest::bring_network_up({0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
}

// The interface table and the peer id are process-wide, so each test has to put them back.
// Otherwise the next test, or the offline one at the end, would start with this test's address and
// id.
void bring_network_down() {
  ob_uninit_network();
  ob_test_reset_interfaces();
  peerid_test_reset();
}

// Every device is pointed at the same fake server, so a test tells reports apart by their command
// number and connection, not by port. Must be called after the fake is up, since it reads the port
// it listens on.
std::vector<std::pair<std::string, std::string>> stat_settings(const hubtest::FakeServer& fake) {
  std::vector<std::pair<std::string, std::string>> s;
  const std::string port = std::to_string(fake.port());
  // These four devices share one key pattern, giving for example reporter_setting.shub_addr and
  // reporter_setting.shub_port. The embedded device uses keys ending in host and port, so it is
  // added separately after the loop.
  for (const char* dev : {"shub", "stat_hub", "bt_hub", "emule_hub"}) {
    s.emplace_back(std::string("reporter_setting.") + dev + "_addr", "127.0.0.1");
    s.emplace_back(std::string("reporter_setting.") + dev + "_port", port);
  }
  s.emplace_back("reporter_setting.emb_hub_report_host", "127.0.0.1");
  s.emplace_back("reporter_setting.emb_hub_report_port", port);
  return s;
}

// Builds one complete set of values that tests then alter field by field. All strings and hashes
// are borrowed pointers to literals or static storage, so the struct can be returned by value. The
// check on the local values is an EXPECT because a gtest ASSERT cannot be used in a function that
// returns a value.
rp_p2sp_values p2sp_values(u32 creation_kind) {
  rp_p2sp_values v{};
  EXPECT_EQ(rp_local_values(&v.local), 0);
  v.creation_kind = creation_kind;
  v.cid = id(kCid);
  v.gcid = v.hub_gcid = id(kGcid);
  v.file_size = 123456;
  v.block_size = 262144;
  // Two block hashes of 20 bytes each make the 40 bytes, matching bcid_count below. It is static
  // because the returned struct keeps a pointer to it.
  static const std::string bcids(40, '\x33');
  v.bcids = id(bcids);
  v.bcid_count = 2;
  v.suffix = ".bin";
  v.final_name = "movie.bin";
  v.origin_url = "http://127.0.0.1/movie.bin";
  v.ref_url = "http://ref.test/";
  // The three sources add up to file_size: 100000 + 20000 + 3456 = 123456. Keep that sum when
  // changing one of them.
  v.server_bytes = 100000;
  v.peer_bytes = 20000;
  v.cdn_bytes = 3456;
  // The duration sent is the difference of these two times, 1010 - 1000 = 10, which a later test
  // reads back as f.duration.
  v.start_time = 1000;
  v.last_running_time = 1010;
  // The counters become 1 to 8, all different and none zero.
  for (u32 i = 0; i < 8; ++i) v.per_run[i] = i + 1;
  v.report_level = 90;
  v.failure_code = 130;
  v.percent = 42;
  return v;
}

// Describes a file inside a torrent, with numbers that fit together. With pieces of 1 << 18 bytes,
// the offset of 1 << 22 is the start of piece 16, and the size of 1 << 20 covers four pieces.
rp_bt_values bt_values() {
  rp_bt_values v{};
  EXPECT_EQ(rp_local_values(&v.local), 0);
  v.info_hash = id(kGcid);
  v.title = "a torrent";
  v.file_num = 3;
  v.total_size = 1 << 30;
  v.piece_size = 1 << 18;
  v.duration = 30;
  v.file_index = 1;
  v.sub_size = 1 << 20;
  v.sub_offset = 1 << 22;
  v.sub_name = "part.bin";
  v.cid = id(kCid);
  v.gcid = id(kGcid);
  v.block_size = 262144;
  // The file of 1 << 20 bytes has four blocks of 262144, and four hashes of 20 bytes make 80.
  // Static for the same lifetime reason as in p2sp_values.
  static const std::string bcids(80, '\x44');
  v.bcids = id(bcids);
  v.bcid_count = 4;
  v.download_time = 9;
  return v;
}

// The eMule counterpart of the two builders above. The AICH and part-hash fields carry an explicit
// length beside the pointer, so the literal and its number must be changed together.
rp_emule_values emule_values() {
  rp_emule_values v{};
  EXPECT_EQ(rp_local_values(&v.local), 0);
  // The file id is 16 bytes here, not 20 like the cid and gcid, and goes out as a bare pointer, so
  // nothing in the struct records its length.
  static const std::string file_id(16, '\x55');
  v.file_id = id(file_id);
  v.file_size = 999999;
  v.file_name = "x.avi";
  v.aich = {"AICHAICH", 8};
  v.part_hashes = {"PPPPPPPPPPPPPPPP", 16};
  v.cid = id(kCid);
  v.gcid = id(kGcid);
  v.block_size = 262144;
  v.duration = 7;
  return v;
}

// Gives each test its own fake server and its own loop running the reporter module. Tests run on
// the main thread while the reporter lives on the loop thread, so every reporter call and every
// look at a device goes through loop->run or the predicate of wait_until.
class Reporter : public ::testing::Test {
 protected:
  // The order matters: the fake has to be up before stat_settings can read its port, and the
  // network and peer id have to exist before the module starts. An ASSERT that fails here keeps
  // the test body from running.
  void SetUp() override {
    ASSERT_TRUE(fake.up());
    bring_network_up();
    loop = std::make_unique<hubtest::HubLoop>(
        stat_settings(fake), std::vector<hubtest::Module>{{init_reporter_module, uninit_reporter_module}});
    ASSERT_TRUE(loop->up());
  }
  // The loop goes first, so the module is shut down while the network it uses is still
  // initialised.
  void TearDown() override {
    loop.reset();
    bring_network_down();
  }
  // Builds with build and commits to device; waits until the fake logged `count` more lines.
  template <typename Build>
  std::vector<Request> send(u32 device, u16 cmd, Build build, size_t count = 1) {
    // The fake's log only grows during a test, so the size before the commit marks where the new
    // lines begin.
    const size_t before = fake.requests().size();
    // A failed ASSERT in this lambda leaves only the lambda, not send. Execution then reaches the
    // wait below, which fails as well, and the caller gets back fewer lines than it asked for.
    loop->run([&] {
      char* request = nullptr;
      u32 len = 0, seq = 0;
      ASSERT_EQ(build(&request, &len, &seq), 0);
      // The sequence number handed out by the builder is passed on with the packet, and the
      // request buffer is not touched here again after a successful commit.
      ASSERT_EQ(reporter_commit_cmd(device, cmd, request, len, nullptr, seq), 0);
    });
    // Returns once the request has been logged, which can be before the device has handled the
    // reply. Callers that need the device to be finished must also wait for device_idle.
    EXPECT_TRUE(loop->wait_until([&] { return fake.requests().size() >= before + count; }));
    std::vector<Request> all = fake.requests();
    // If the wait ran out, this slice may be empty, so callers assert the size before they index
    // it. It can also hold more than count lines, because the wait accepts any larger number.
    return std::vector<Request>(all.begin() + static_cast<long>(before), all.end());
  }
  // The logged requests of one command.
  std::vector<Request> of(u16 cmd) {
    // Counts from this are totals for the whole test, not for the last send, so callers compare
    // with a number taken earlier.
    std::vector<Request> out;
    for (const Request& r : fake.requests())
      if (r.at("cmd") == std::to_string(cmd)) out.push_back(r);
    return out;
  }
  // On the loop thread (inside run or wait_until).
  static bool device_idle(u32 device) {
    // All four conditions are needed. After a network error no command is current, yet the retry
    // timer still runs, and a connection that is still open keeps sock at zero or above.
    const report_device* d = reporter_device(device);
    return d->current == nullptr && d->queue.empty() && d->sock < 0 && d->retry_timer == 0;
  }

  // Declared before loop, so it is destroyed after it, and the server outlives the connections the
  // reporter holds to it.
  hubtest::FakeServer fake{"tests/download_engine/src/reporter/fake_stat_server.py"};
  std::unique_ptr<hubtest::HubLoop> loop;
};

// Runs eight builders through their devices and checks one size rule for all of them. Each case
// gives the size of the body without its variable blocks, while the fake reports how many bytes
// the blocks took.
TEST_F(Reporter, ClassicBodiesAreTheLayoutsSizePlusTheirBlocks) {
  const rp_p2sp_values url_task = p2sp_values(0);
  const rp_bt_values bt = bt_values();
  const rp_emule_values em = emule_values();
  struct Case {
    u16 cmd;
    u32 device;
    // Bytes of the layout apart from its variable blocks. It has to be updated whenever a field is
    // added to the command or removed from it.
    u32 fixed;
    // Hides which of the three value structs a builder takes, so that P2SP, BT and eMule commands
    // fit in one table. The lambdas capture those structs by reference, so the structs must
    // outlive the table.
    std::function<int(char**, u32*, u32*)> build;
  };
  const Case cases[] = {
      {RP_CMD_DW_STAT, REPORTER_DEVICE_STAT_HUB, 278,
       [&](char** o, u32* l, u32* s) { return reporter_build_report_dw_stat_cmd(&url_task, o, l, s); }},
      {RP_CMD_DW_FAIL, REPORTER_DEVICE_STAT_HUB, 93,
       [&](char** o, u32* l, u32* s) { return reporter_build_report_dw_fail_cmd(&url_task, o, l, s); }},
      {RP_CMD_INSERTSRES, REPORTER_DEVICE_SHUB, 82,
       [&](char** o, u32* l, u32* s) { return reporter_build_report_insertsres_cmd(&url_task, o, l, s); }},
      {RP_CMD_BT_INSERT_RES, REPORTER_DEVICE_BT_HUB, 80,
       [&](char** o, u32* l, u32* s) { return reporter_build_report_bt_insert_res_cmd(&bt, o, l, s); }},
      {RP_CMD_BT_DOWNLOAD_STAT, REPORTER_DEVICE_STAT_HUB, 124,
       [&](char** o, u32* l, u32* s) { return reporter_build_report_bt_download_stat_cmd(&bt, o, l, s); }},
      {RP_CMD_BT_TASK_DOWNLOAD_STAT, REPORTER_DEVICE_STAT_HUB, 76,
       [&](char** o, u32* l, u32* s) {
         return reporter_build_report_bt_task_download_stat_cmd(&bt, o, l, s);
       }},
      {RP_CMD_EMULE_INSERTSRES, REPORTER_DEVICE_EMULE_HUB, 72,
       [&](char** o, u32* l, u32* s) { return reporter_build_emule_report_insertsres_cmd(&em, o, l, s); }},
      {RP_CMD_EMULE_DL, REPORTER_DEVICE_STAT_HUB, 125,
       [&](char** o, u32* l, u32* s) { return reporter_build_report_emule_dl_cmd(&em, o, l, s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    const std::vector<Request> got = send(c.device, c.cmd, c.build);
    ASSERT_EQ(got.size(), 1u);
    const Request& r = got[0];
    EXPECT_EQ(r.at("error"), "");
    EXPECT_EQ(r.at("cmd"), std::to_string(c.cmd));
    EXPECT_EQ(r.at("host"), "");  // no Host line
    // For example, if the fake counts 50 bytes of blocks in a download statistic, the body must be
    // 278 + 50 = 328 bytes long.
    EXPECT_EQ(std::stoul(r.at("body_len")), c.fixed + std::stoul(r.at("block_bytes")));
    // The value comes from url_task even for the BT and eMule cases, since all three structs get
    // their local values from the same rp_local_values call.
    EXPECT_EQ(r.at("f.peer_id"), url_task.local.peer_id);
    // Several cases share the statistics device. Waiting until it is idle keeps one case's
    // connection or pending retry from reaching into the next.
    ASSERT_TRUE(loop->wait_until([&] { return device_idle(c.device); }));
  }
}

// Each part changes one input of the standard values and checks the fields that must follow from
// it.
TEST_F(Reporter, FieldsThatDependOnTheTask) {
  // A content-id task: no origin or referrer, kind 2.
  const rp_p2sp_values by_cid = p2sp_values(2);
  std::vector<Request> got = send(REPORTER_DEVICE_STAT_HUB, RP_CMD_DW_STAT, [&](char** o, u32* l, u32* s) {
    return reporter_build_report_dw_stat_cmd(&by_cid, o, l, s);
  });
  ASSERT_EQ(got.size(), 1u);
  // by_cid still carries both URLs, so the zero lengths show that the builder leaves them out
  // because of the creation kind, not because they are missing.
  EXPECT_EQ(got[0].at("f.origin_len"), "0");
  EXPECT_EQ(got[0].at("f.ref_len"), "0");
  EXPECT_EQ(got[0].at("f.kind"), "2");
  EXPECT_EQ(got[0].at("f.size"), "123456");
  // Derived from last_running_time - start_time, here 1010 - 1000.
  EXPECT_EQ(got[0].at("f.duration"), "10");
  // Without a valid CID, 2107's CID block is empty.
  rp_p2sp_values no_cid = p2sp_values(0);
  no_cid.cid = nullptr;
  got = send(REPORTER_DEVICE_EMBED, RP_CMD_EMB_P2SP_FAIL, [&](char** o, u32* l, u32* s) {
    return emb_reporter_build_common_task_download_fail_cmd(&no_cid, o, l, s);
  });
  ASSERT_EQ(got.size(), 1u);
  // An empty error means the fake could still decode the rest of the packet, so the missing CID
  // did not shift the fields after it.
  EXPECT_EQ(got[0].at("error"), "");
  EXPECT_EQ(got[0].at("f.cid_len"), "0");
  EXPECT_EQ(got[0].at("f.failure"), "130");
  EXPECT_EQ(got[0].at("f.ip_text"), "127.0.0.1");
  // The stop report of a P2SP task: seventeen zero words.
  rp_p2sp_values stop = p2sp_values(0);
  const u32 zeros[RP_STOP_WORDS] = {};
  // The struct only points at the array, which must therefore live until the builder has run
  // inside send.
  stop.stop_record = zeros;
  stop.result = 1;
  got = send(REPORTER_DEVICE_EMBED, RP_CMD_EMB_P2SP_STOP, [&](char** o, u32* l, u32* s) {
    return emb_reporter_build_common_stop_task_cmd(&stop, o, l, s);
  });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("error"), "");
  // at() throws on a missing key, so a record with fewer than seventeen words fails the test
  // rather than passing unnoticed.
  for (int i = 0; i < 17; ++i) EXPECT_EQ(got[0].at("f.s" + std::to_string(i)), "0") << i;
  EXPECT_EQ(got[0].at("f.stop_flag"), "0");
  EXPECT_EQ(got[0].at("f.result"), "1");
  EXPECT_EQ(got[0].at("f.server_bytes"), "100000");
}

// The embedded builders may pack a body or leave it plain, and a flag in the packet says which.
// One body that shrinks well and one that does not cover both branches.
TEST_F(Reporter, EmbeddedReportsAreCompressedOnlyWhenThatIsShorter) {
  rp_p2sp_values v = p2sp_values(0);
  // 400 equal characters compress to far fewer bytes. The string must stay alive until send
  // returns, because final_name only points into it.
  const std::string long_name(400, 'a');
  v.final_name = long_name.c_str();
  std::vector<Request> got = send(REPORTER_DEVICE_EMBED, RP_CMD_EMB_P2SP_STAT, [&](char** o, u32* l, u32* s) {
    return emb_reporter_build_common_task_download_stat_cmd(&v, o, l, s);
  });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("flag"), "1");
  EXPECT_EQ(got[0].at("error"), "");  // the fake checked length = compressed + 8
  // The name has to come back whole after the fake has unpacked the body, so this covers the
  // compressed content as well as its length.
  EXPECT_EQ(got[0].at("f.name"), long_name);
  // A network report is short and random enough to stay plain.
  rp_local local{};
  ASSERT_EQ(rp_local_values(&local), 0);
  got = send(REPORTER_DEVICE_EMBED, RP_CMD_MOBILE_NETWORK, [&](char** o, u32* l, u32* s) {
    return reporter_build_mobile_network_cmd(&local, o, l, s);
  });
  ASSERT_EQ(got.size(), 1u);
  // Compression would not have made this body shorter, so it goes out as it is with the flag
  // cleared.
  EXPECT_EQ(got[0].at("flag"), "0");
  EXPECT_EQ(got[0].at("error"), "");
  EXPECT_EQ(got[0].at("f.peer_id"), local.peer_id);
}

// Covers the queue first, then four replies that must each end in the same error, one retry and a
// dropped command.
TEST_F(Reporter, DevicesQueueRetryAndEndBadReplies) {
  const rp_p2sp_values v = p2sp_values(0);
  auto fail_cmd = [&](char** o, u32* l, u32* s) { return reporter_build_report_dw_fail_cmd(&v, o, l, s); };
  // Two reports to an idle device: one after the other on one connection.
  fake.script(R"({"3011": [{}]})");
  // Both commits are made in a single callback on the loop thread. No reply can be handled between
  // them, so the second report has to wait in the queue.
  loop->run([&] {
    for (int i = 0; i < 2; ++i) {
      char* request = nullptr;
      u32 len = 0, seq = 0;
      ASSERT_EQ(fail_cmd(&request, &len, &seq), 0);
      ASSERT_EQ(reporter_commit_cmd(REPORTER_DEVICE_STAT_HUB, RP_CMD_DW_FAIL, request, len, nullptr, seq), 0);
    }
  });
  ASSERT_TRUE(loop->wait_until([&] { return device_idle(REPORTER_DEVICE_STAT_HUB); }));
  std::vector<Request> got = of(RP_CMD_DW_FAIL);
  ASSERT_EQ(got.size(), 2u);
  // The same connection id means that the second report was sent on the connection the first had
  // opened.
  EXPECT_EQ(got[0].at("conn"), got[1].at("conn"));

  // Each answer makes the fake reply in one way the device must refuse. All of them are expected
  // to count as network errors, which is what earns the command its retry.
  struct Case {
    const char* name;
    std::string answer;
    s32 error;
  } const cases[] = {
      {"status 404 with a valid packet", R"({"status": "HTTP/1.1 404 Not Found"})", REPORTER_ERR_BAD_HTTP_REPLY},
      {"HTTP/1.0", R"({"status": "HTTP/1.0 200 OK"})", REPORTER_ERR_BAD_HTTP_REPLY},
      {"more than 2048 bytes announced", R"({"length_field": 2030})", REPORTER_ERR_BAD_HTTP_REPLY},
      {"more than announced", R"({"extra_bytes": 3})", REPORTER_ERR_BAD_HTTP_REPLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script(R"({"3011": [)" + c.answer + "]}");
    // The count is cumulative. In the first case it starts at 2 from the queued pair, is 3 after
    // the send and 4 after the retry; the next case then starts at 4.
    const size_t before = of(RP_CMD_DW_FAIL).size();
    send(REPORTER_DEVICE_STAT_HUB, RP_CMD_DW_FAIL, fail_cmd);
    // A network error: tried once more 5 s later, then dropped.
    ASSERT_TRUE(loop->wait_until([&] {
      const report_device* d = reporter_device(REPORTER_DEVICE_STAT_HUB);
      // This is the state between the two tries: the command is no longer current, and the timer
      // that will send it again is armed.
      return d->retry_timer != 0 && d->current == nullptr;
    }));
    // Must be read now, while the retry is still pending, and on the loop thread that owns the
    // device.
    loop->run([&] { EXPECT_EQ(reporter_device(REPORTER_DEVICE_STAT_HUB)->last_error, c.error); });
    // Stops 10 ms short of the interval to show that the retry does not come early. The last 10 ms
    // are added after the count has been checked.
    loop->advance(REPORTER_RETRY_INTERVAL_MS - 10);
    EXPECT_EQ(of(RP_CMD_DW_FAIL).size(), before + 1);
    loop->advance(10);
    ASSERT_TRUE(loop->wait_until([&] { return of(RP_CMD_DW_FAIL).size() == before + 2; }));
    ASSERT_TRUE(loop->wait_until([&] { return device_idle(REPORTER_DEVICE_STAT_HUB); }));
    // Gives a third attempt the chance to show up before the final count, which would otherwise
    // pass merely by being taken too soon.
    loop->settle();
    EXPECT_EQ(of(RP_CMD_DW_FAIL).size(), before + 2);
  }
}

// The reply gives the interval in seconds and the timer counts in milliseconds, so 300 becomes
// 300000.
TEST_F(Reporter, AnOnlinePeerReplySetsTheReportInterval) {
  fake.script(R"({"9103": [{"interval": 300}]})");
  loop->run([] { EXPECT_EQ(reporter_test_next_interval(), 5000u); });
  loop->advance(5000);  // the first tick: the network report
  ASSERT_TRUE(loop->wait_until([&] { return reporter_test_next_interval() == 300000; }));
  // Exactly one request shows that the first tick sent the network report and nothing else.
  const std::vector<Request> got = fake.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("cmd"), "9103");
  // The second tick is due 300000 ms after the first. At 299000 the tick count must still be 1,
  // and the next 1000 ms bring it to 2.
  loop->advance(299000);
  loop->run([] { EXPECT_EQ(reporter_test_ticks(), 1u); });
  loop->advance(1000);
  ASSERT_TRUE(loop->wait_until([&] { return reporter_test_ticks() == 2; }));
  // The interval from the reply does not stay in force: after the second tick it is 30000 again.
  loop->run([] { EXPECT_EQ(reporter_test_next_interval(), 30000u); });
}

// The user-action file, read back by the independent reader.
class UserActions : public Reporter {
 protected:
  // The directory's length is passed separately from its text. A fatal failure in the base SetUp
  // returns only from that function, so this line runs even then.
  void SetUp() override {
    Reporter::SetUp();
    ASSERT_EQ(reporter_init(dir.path().c_str(), static_cast<u32>(dir.path().size())), 0);
  }
  // Undoes SetUp in reverse, the action file's directory first and the loop and network after it.
  void TearDown() override {
    reporter_init("", 0);
    Reporter::TearDown();
  }
  std::string file() const { return dir.file("uac"); }
  // Runs the reader afresh on the file as it is on disk, so no state of the reporter can colour
  // the result. The first line describes the header and the following ones are records, oldest
  // first.
  std::vector<std::string> read_back(int* status = nullptr) {
    // Stays -1 unless run_command stores a status, so a caller that passes status can tell that
    // none was set.
    int s = -1;
    const std::string out = nbtest::run_command(
        "/usr/bin/python3 " + nbtest::source_dir() +
            "/tests/download_engine/src/reporter/uac_reader.py " + file(),
        &s);
    if (status != nullptr) *status = s;
    std::vector<std::string> lines;
    size_t at = 0;
    // Splits at newlines without adding an empty line for the last one: "a\nb\n" and "a\nb" both
    // give a and b.
    while (at < out.size()) {
      const size_t nl = out.find('\n', at);
      // When no newline is left, nl is npos and nl - at is a huge count, which substr cuts to the
      // end of the text.
      lines.push_back(out.substr(at, nl - at));
      at = nl == std::string::npos ? out.size() : nl + 1;
    }
    return lines;
  }
  // Keeps the text before the first space, so tests need not know the other fields of a record. A
  // line without a space comes back whole, because find then returns npos.
  static std::string action_of(const std::string& line) { return line.substr(0, line.find(' ')); }
  nbtest::TempDir dir;
};

// Follows the file through a first start, a second start and a stop, reading it back after each
// step.
TEST_F(UserActions, InstallLaunchAndExitRecords) {
  loop->run([] { EXPECT_EQ(reporter_new_install(0), 0); });
  std::vector<std::string> lines = read_back();
  ASSERT_EQ(lines.size(), 3u);
  // Records start at byte 16, directly behind the header, and nothing has been uploaded yet to
  // move the start.
  EXPECT_EQ(lines[0], "start=16 end=0");
  EXPECT_EQ(action_of(lines[1]), "action=1");
  EXPECT_EQ(action_of(lines[2]), "action=2");
  // The same call writes only a launch record this time, so the total grows from three lines to
  // four.
  loop->run([] { EXPECT_EQ(reporter_new_install(0), 0); });  // the next start: a launch only
  lines = read_back();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(action_of(lines[3]), "action=2");
  loop.reset();  // the engine stops; the service's stop writes the exit record
  // Called directly on the test's thread, as the loop has just been destroyed.
  EXPECT_EQ(reporter_uninit(), 0);
  lines = read_back();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(action_of(lines[4]), "action=3");
  // Starts the service again, so TearDown finds it as the other tests leave it.
  EXPECT_EQ(reporter_init(dir.path().c_str(), static_cast<u32>(dir.path().size())), 0);
}

// The fake logs one line per record, not per packet. Twelve lines therefore stand for two uploads,
// ten lines saying records=10 and two saying records=2.
TEST_F(UserActions, TwelveRecordsGoOutAsTenThenTwoAndTheFileEmpties) {
  loop->run([] {
    // Writing to the file sends nothing by itself; reporter_from_file starts the upload once all
    // twelve records are there.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(reporter_mobile_user_action_to_file(0, RP_ACTION_LAUNCH, nullptr, 0), 0);
    EXPECT_EQ(reporter_from_file(), 0);
  });
  // Also waits for the device to be idle, because the file is emptied only after the last upload
  // has been acknowledged, which is later than its arrival in the log.
  ASSERT_TRUE(loop->wait_until([&] { return fake.requests().size() == 12 && device_idle(REPORTER_DEVICE_EMBED); }));
  const std::vector<Request> got = fake.requests();
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].at("cmd"), "9101");
    EXPECT_EQ(got[i].at("error"), "");
    EXPECT_EQ(got[i].at("records"), i < 10 ? "10" : "2");
    EXPECT_EQ(got[i].at("f.action"), "2");
    EXPECT_EQ(got[i].at("f.peer_id_len"), "16");
  }
  EXPECT_NE(got[0].at("conn"), "");
  // Only the 16-byte header is left, so sent records are really cut off and not just skipped over.
  EXPECT_EQ(nbtest::read_file(file()).size(), 16u);
  EXPECT_EQ(read_back(), std::vector<std::string>{"start=16 end=0"});
}

TEST_F(UserActions, ATickWhileAnUploadWaitsAddsNone) {
  // The fake holds its answer until a file of this name exists, which lets the test decide when
  // the first upload is acknowledged.
  const std::string release = dir.file("release");
  fake.script(R"({"9101": [{"hold_until": ")" + release + R"("}]})");
  loop->run([] {
    EXPECT_EQ(reporter_mobile_user_action_to_file(0, RP_ACTION_LAUNCH, nullptr, 0), 0);
    EXPECT_EQ(reporter_from_file(), 0);
  });
  // The request is logged although its answer is held, so from here on the upload is in flight.
  ASSERT_TRUE(loop->wait_until([&] { return fake.requests().size() == 1; }));
  loop->run([] {
    EXPECT_EQ(reporter_mobile_user_action_to_file(0, RP_ACTION_EXIT, nullptr, 0), 0);
    // Returns 0 although it starts nothing. The exit record stays in the file until the pending
    // upload is acknowledged.
    EXPECT_EQ(reporter_from_file(), 0);
    const report_device* d = reporter_device(REPORTER_DEVICE_EMBED);
    EXPECT_TRUE(d->queue.empty());
  });
  ASSERT_TRUE(nbtest::write_file(release, ""));
  // The acknowledgement moves the start past the first record; the second goes out then.
  ASSERT_TRUE(loop->wait_until([&] { return fake.requests().size() == 2 && device_idle(REPORTER_DEVICE_EMBED); }));
  // The second upload carries the exit record alone. The launch record is not sent twice, as the
  // total of two lines confirms.
  EXPECT_EQ(fake.requests()[1].at("f.action"), "3");
  EXPECT_EQ(read_back(), std::vector<std::string>{"start=16 end=0"});
}

// Three separate limits: a header that does not fit its file, a file at its maximum size and a
// directory name that is too long.
TEST_F(UserActions, DamageAndLimits) {
  // A start past the end empties the file and sends nothing.
  std::string header(16, '\0');
  // The start offset is stored with its low byte first: 0xE8 + 0x03 * 256 = 232 + 768 = 1000. The
  // file has only 16 + 40 = 56 bytes, so the offset lies beyond its end.
  header[0] = static_cast<char>(0xE8);
  header[1] = 0x03;  // start 1000
  ASSERT_TRUE(nbtest::write_file(file(), header + std::string(40, 'r')));
  // The damaged file is not reported as an error: the call returns 0 and resets the file.
  loop->run([] { EXPECT_EQ(reporter_from_file(), 0); });
  // Without this pause the empty log could just mean that a request had not arrived yet.
  loop->settle();
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(read_back(), std::vector<std::string>{"start=16 end=0"});
  // A full file takes no record.
  std::string full(1024000, '\0');
  // The low byte of the start offset, so the header is valid and size alone is the reason for the
  // refusal.
  full[0] = 16;
  ASSERT_TRUE(nbtest::write_file(file(), full));
  loop->run([] { EXPECT_EQ(reporter_mobile_user_action_to_file(0, RP_ACTION_LAUNCH, nullptr, 0), REPORTER_ERR_UAC_FULL); });
  // The size has not changed, so the refused record was not written even in part.
  EXPECT_EQ(nbtest::read_file(file()).size(), 1024000u);
  // A directory of 493 characters is refused and nothing is written.
  const std::string long_dir(493, 'd');
  EXPECT_EQ(reporter_init(long_dir.c_str(), 493), -1);
}

// Without a peer id the timer ticks every 2 s and sends nothing.
TEST(ReporterOffline, WithoutAPeerIdTheTimerTicksEveryTwoSecondsAndSendsNothing) {
  // This test does without the fixture, whose SetUp sets a hardware address and so would provide a
  // peer id.
  hubtest::FakeServer fake{"tests/download_engine/src/reporter/fake_stat_server.py"};
  ASSERT_TRUE(fake.up());
  // Value initialisation leaves the hardware address zero, so no peer id can be made from it
  // although the interface is up and has an IPv4 address.
  ob_net_interface lo{};
  std::strcpy(lo.name, "eth0");
  lo.ipv4 = inet_addr("127.0.0.1");
  lo.is_up = 1;
  ob_test_set_interfaces(&lo, 1);
  // Drops an id that an earlier test may have left behind, which would let the reports go out.
  peerid_test_reset();
  {
    // The inner scope destroys the loop, and with it the reporter module, before the interfaces
    // are reset below.
    hubtest::HubLoop loop(stat_settings(fake), {{init_reporter_module, uninit_reporter_module}});
    ASSERT_TRUE(loop.up());
    // The first tick comes after the usual 5000 ms. The 2000 ms interval applies from then on, so
    // the loop below reads it at 5000, 7000 and 9000.
    loop.advance(5000);
    for (int i = 0; i < 3; ++i) {
      loop.run([] { EXPECT_EQ(reporter_test_next_interval(), 2000u); });
      loop.advance(2000);
    }
    EXPECT_TRUE(fake.requests().empty());
  }
  ob_test_reset_interfaces();
  peerid_test_reset();
}

}  // namespace
