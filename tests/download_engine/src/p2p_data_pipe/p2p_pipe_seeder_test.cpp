// The P2P pipe against the fake seeder over TCP on 127.0.0.1: the test plays the connect manager
// and the data sink (a pipe interface whose table lends buffers, takes units and, when the pipe
// says it is finished, hands it the next run of missing units as a dispatcher would).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../p2p_transfer_layer/ptl_harness.h"
#include "interface/ob_network.h"
#include "nb_nginx.h"
#include "nb_pipe_sink.h"
#include "asyn_frame/device.h"
#include "common/ob_settings.h"
#include "common/list.h"
#include "connect_manager/connect_manager_imp.h"
#include "connect_manager/connect_manager_interface.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/pipe_function_table.h"
#include "connect_manager/pipe_interface.h"
#include "connect_manager/resource.h"
#include "p2p_data_pipe/p2p_cmd_define.h"
#include "p2p_data_pipe/p2p_data_pipe.h"
#include "p2p_data_pipe/p2p_pipe_internal.h"

namespace {

using ptltest::Loop;

// Unit index times this gives the byte offset in the file; a request line in the seeder's log
// carries that offset and this length.
constexpr u32 kUnit = 16384;

// Bits 13 to 20 of the product: byte_at(0) is 0 and byte_at(1) is 187 (0xBB). expect_intact
// compares against this, so the seeders must generate file bytes by the same formula.
u8 byte_at(u64 i) { return static_cast<u8>((i * 2654435761ull) >> 13); }

// The data sink and dispatcher the pipe talks to (loop thread only).
struct Sink : nbtest::PipeSink {
  u32 finished_calls = 0;
  // Set by open_pipe and nulled on closing; TearDown closes whatever is still here, so a test may
  // end with its pipe open.
  data_pipe* pipe = nullptr;
};
// The finish handler receives only the pipe, so it reaches the fixture's sink through this
// pointer. It must be set before a pipe opens and stay set until the pipes are gone.
Sink* g_sink = nullptr;

// Keeps a download going across several runs: each time the pipe finishes its ranges it gets the
// next gap. When missing() returns an empty run the pipe is left as it is, which is why it still
// reads as downloading after the last unit.
s32 sink_finished(data_pipe* pipe) {
  ++g_sink->finished_calls;
  const range next = g_sink->missing();
  if (next._num != 0) p2p_pipe_change_ranges(pipe, &next, 0);
  return 0;
}

// One pipe to one fake seeder, started on the loop with the transfer layer.
class PipeFixture : public ::testing::Test {
 protected:
  // The transfer layer comes up first, because the P2P module is initialised on its loop thread.
  // The handlers and both sink pointers are in place before a test can open a pipe.
  void SetUp() override {
    ASSERT_EQ(loop_.start_layer(), 0);
    loop_.run([] {
      init_p2p_module();
      // Makes every GCID count as a running task, so handshakes are accepted; tests that need a
      // missing task install a hook returning 0.
      p2p_test_set_task_exists([](const u8*) -> s32 { return 1; });
    });
    pft_register_get_file_size_handler(&table_, nbtest::pipe_sink_file_size);
    pft_register_get_data_buffer_handler(&table_, nbtest::pipe_sink_get_buffer);
    pft_register_free_data_buffer_handler(&table_, nbtest::pipe_sink_free_buffer);
    pft_register_put_data_handler(&table_, nbtest::pipe_sink_put_data);
    pft_register_notify_dispatch_data_finish_handler(&table_, sink_finished);
    pi_init_pipe_interface(&iface_, COMMON_PIPE_INTERFACE, -1, nullptr, &table_);
    g_sink = &sink_;
    nbtest::current_pipe_sink() = &sink_;
  }
  // The order matters: close the pipe, wait until its record is released, shut the module down on
  // the loop, stop the loop, and only then clear the sink pointers the callbacks use.
  void TearDown() override {
    loop_.run([&] {
      if (sink_.pipe != nullptr) p2p_pipe_close(sink_.pipe);
      sink_.pipe = nullptr;
    });
    // Closing does not release the record at once, and uninit_p2p_module must not run while one is
    // still in use.
    EXPECT_TRUE(loop_.wait_until([] { return p2p_pipe_records_in_use() == 0; }));
    loop_.run([&] {
      // Every buffer lent to a pipe has come back, including those of a pipe closed in the middle
      // of a unit.
      EXPECT_EQ(sink_.buffers_out, 0u);
      // The encapsulation test leaves this at 2, which would make the pipes of later tests speak
      // HTTP.
      settings_set_int_item("p2p.http_encap_state", 0);
      p2p_test_set_task_exists(nullptr);
      uninit_p2p_module();
    });
    loop_.stop_layer();
    g_sink = nullptr;
    nbtest::current_pipe_sink() = nullptr;
  }

  // Starts the seeder for a file of that size with its options.
  void start_seeder(u64 file_size, const std::vector<std::string>& options) {
    // The sink works out its missing units from the same size the seeder serves, so the two must
    // agree.
    sink_.file_size = file_size;
    std::vector<std::string> argv{"/usr/bin/python3",
                                  nbtest::source_dir() + "/tests/download_engine/src/p2p_data_pipe/fake_seeder.py",
                                  log_, std::to_string(file_size)};
    argv.insert(argv.end(), options.begin(), options.end());
    // A second call replaces the earlier seeder process but passes the same log path, so counts
    // taken from the log span both seeders.
    seeder_ = std::make_unique<nbtest::HelperProcess>(argv);
    // A failed ASSERT returns from this helper only; the test itself carries on and then fails at
    // its own waits.
    ASSERT_TRUE(seeder_->wait_ready());
    port_ = static_cast<u16>(seeder_->ready_port());
  }
  // The C++ seeder (a whole engine) for a file of that size; the pipe's peer then names its
  // UDP port and peer id, and a TCP port where nothing listens.
  void start_udt_seeder(u64 file_size) {
    sink_.file_size = file_size;
    udt_seeder_ = std::make_unique<nbtest::HelperProcess>(std::vector<std::string>{
        ptltest::peer_tool(), "--dir", dir_.path(), "--mac", "020000000031", "--serve", std::to_string(file_size),
        "--out", dir_.file("udt_seeder.out")});
    ASSERT_TRUE(udt_seeder_->wait_ready(20000));
    std::istringstream words(udt_seeder_->ready_words());
    int udp = 0, tcp = 0;
    // The ready line holds the UDP port, the TCP port and the peer id, in that order. The TCP port
    // is read just to reach the id, since the pipe must not be given a port that works.
    words >> udp >> tcp >> peer_id_;
    udp_port_ = static_cast<u16>(udp);
    const int closed = nbtest::free_port();
    ASSERT_GT(closed, 0);
    port_ = static_cast<u16>(closed);
  }
  // A new pipe to the seeder, opened (the previous one must be closed).
  void open_pipe() {
    // The pipe keeps a pointer to peer_, so clearing and refilling it is valid only once the
    // previous pipe is gone; close_pipe waits for that.
    loop_.run([&] {
      // Wipes the error code left by the previous pipe. It has to come before init_resource_info,
      // whose work it would otherwise erase.
      std::memset(&peer_, 0, sizeof peer_);
      init_resource_info(&peer_._base, P2P_RESOURCE);
      // Copies a fixed length, so peer_id_ must hold at least P2P_PEER_ID_LEN characters.
      std::memcpy(peer_._peer_id, peer_id_.data(), P2P_PEER_ID_LEN);
      std::memset(peer_._gcid, 0x5A, P2P_GCID_LEN);
      peer_._file_size = sink_.file_size;
      peer_._peer_capability = 0;  // public, old UDT: plain TCP
      peer_._ip = ptltest::loopback();
      peer_._tcp_port = port_;
      peer_._udp_port = udp_port_;
      ASSERT_EQ(p2p_pipe_create(nullptr, &peer_._base, &sink_.pipe, nullptr), 0);
      // Done between create and open, so the pipe has its buffer and data handlers before any
      // network event can call for them.
      dp_set_pipe_interface(sink_.pipe, &iface_);
      ASSERT_EQ(p2p_pipe_open(sink_.pipe), 0);
    });
  }
  // Waits for the record to be released as well, so that open_pipe may reuse peer_ straight
  // afterwards.
  void close_pipe() {
    loop_.run([&] {
      p2p_pipe_close(sink_.pipe);
      sink_.pipe = nullptr;
    });
    EXPECT_TRUE(loop_.wait_until([] { return p2p_pipe_records_in_use() == 0; }));
  }
  void open(u64 file_size, const std::vector<std::string>& options) {
    start_seeder(file_size, options);
    open_pipe();
  }

  // Read on the loop thread, which is where the pipe changes its state. Needs an open pipe.
  u32 state() {
    u32 s = 0;
    loop_.run([&] { s = sink_.pipe->_pipe_state; });
    return s;
  }
  // The code lives on the resource, not on the pipe, and is unsigned there: -1 reads as 4294967295
  // until it is cast back.
  u32 error() {
    u32 e = 0;
    loop_.run([&] { e = peer_._base._err_code; });
    return e;
  }
  // The match is exact, so wait only for a state the pipe stays in, such as PIPE_FAILURE.
  bool wait_state(u32 want) {
    return loop_.wait_until([&] { return sink_.pipe->_pipe_state == want; });
  }
  bool wait_complete() {
    return loop_.wait_until([&] { return sink_.complete(); }, 60000);
  }
  std::vector<std::string> log_lines() { return ptltest::read_complete_lines(log_); }
  // Matches at the start of a line only. The trailing space in a prefix matters: "handshake " does
  // not pick up "handshake_resp 0".
  std::vector<std::string> log_with(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : log_lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  // Every unit holds the file's bytes.
  void expect_intact() {
    // Holds the loop for the whole comparison, so units cannot change meanwhile. A failed ASSERT
    // leaves only this lambda.
    loop_.run([&] {
      ASSERT_TRUE(sink_.complete());
      for (const auto& [index, bytes] : sink_.units) {
        const u64 start = static_cast<u64>(index) * kUnit;
        // Full units except perhaps the last: for kFileSize, unit 40 starts at 655360 and the file
        // ends at 656360, so 1000 bytes are expected.
        ASSERT_EQ(bytes.size(), std::min<u64>(kUnit, sink_.file_size - start)) << index;
        for (size_t i = 0; i < bytes.size(); ++i)
          ASSERT_EQ(static_cast<u8>(bytes[i]), byte_at(start + i)) << "unit " << index << " byte " << i;
      }
    });
  }

  // Declared before log_, whose initialiser asks it for a path. Members are destroyed in reverse
  // order, so the helper processes end before the loop and the directory go.
  nbtest::TempDir dir_;
  std::string log_ = dir_.file("seeder.log");
  Loop loop_;
  std::unique_ptr<nbtest::HelperProcess> seeder_;
  u16 port_ = 0;
  // Stays 0 with the Python seeder, which is reached over TCP; start_udt_seeder fills it in.
  u16 udp_port_ = 0;
  std::string peer_id_ = "SEEDER0000000001";
  std::unique_ptr<nbtest::HelperProcess> udt_seeder_;
  pipe_function_table table_{};
  pipe_interface iface_{};
  p2p_resource peer_{};
  Sink sink_;
};

// 656360 bytes, which makes 41 units with indexes 0 to 40.
constexpr u64 kFileSize = 40ull * kUnit + 1000;  // ends in a short unit

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores. The options are appended to the seeder's command line.
struct ServingCase {
  const char* name;
  std::vector<std::string> options;
};

class ServingSeeders : public PipeFixture, public ::testing::WithParamInterface<ServingCase> {};

// Seeders that serve the whole file, each in its own way: the units arrive intact.
TEST_P(ServingSeeders, TheFileArrivesIntact) {
  open(kFileSize, GetParam().options);
  ASSERT_TRUE(wait_complete()) << GetParam().name;
  expect_intact();
  // Running out of units is not an end state: the pipe stays ready for another range.
  EXPECT_EQ(state(), static_cast<u32>(PIPE_DOWNLOADING));
  // A single handshake line shows that the whole file came over one connection, without a
  // reconnect.
  EXPECT_EQ(log_with("handshake "), std::vector<std::string>{"handshake " + std::to_string(kFileSize)});
  EXPECT_EQ(log_with("interested").size(), 1u);
  // Holds for the seeder run with --no-unchoke too, because its unit list is taken as the unchoke.
  loop_.run([&] { EXPECT_EQ(p2p_is_ever_unchoke(sink_.pipe), 1); });
}

// With 41 units in the file, a choke after five falls in the middle of the download, so that case
// passes only if the pipe resumes after the unchoke.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ServingSeeders,
    ::testing::Values(
        ServingCase{"Version62", {}},
        ServingCase{"Version57ListCountsAsUnchoke", {"--version", "57", "--no-unchoke"}},
        ServingCase{"Version53WithoutPositions", {"--version", "53"}},
        ServingCase{"AnswerOffThePositionIsNotCounted", {"--off-position"}},
        ServingCase{"ChokeAndUnchokeAfterFiveUnits", {"--choke-after", "5"}}),
    [](const ::testing::TestParamInfo<ServingCase>& info) { return std::string(info.param.name); });

// The error is signed so that the plain -1 of the missing task can stand beside the P2P_ERR codes.
struct FailingCase {
  const char* name;
  std::vector<std::string> options;
  bool task_gone;
  s32 error;
};

class FailingSeeders : public PipeFixture, public ::testing::WithParamInterface<FailingCase> {};

// Refusals and breaches end the pipe (state 5) with their code on the resource.
TEST_P(FailingSeeders, ThePipeEndsWithTheCode) {
  // Swapped before the pipe opens, so the task is already gone when the handshake response
  // arrives. The next SetUp installs the accepting hook again.
  if (GetParam().task_gone) loop_.run([] { p2p_test_set_task_exists([](const u8*) -> s32 { return 0; }); });
  open(kFileSize, GetParam().options);
  ASSERT_TRUE(wait_state(PIPE_FAILURE));
  EXPECT_EQ(static_cast<s32>(error()), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, FailingSeeders,
    ::testing::Values(FailingCase{"HandshakeRefused105", {"--handshake-result", "105"}, false, P2P_ERR_HANDSHAKE_REFUSED},
                      FailingCase{"HandshakeBusy106", {"--handshake-result", "106"}, false, P2P_ERR_HANDSHAKE_BUSY},
                      FailingCase{"ThirdRequestRefused", {"--refuse-request", "3"}, false, P2P_ERR_REQUEST_REFUSED},
                      FailingCase{"Command112", {"--send-112"}, false, P2P_ERR_PEER_CMD_112},
                      FailingCase{"TaskGoneAtTheHandshakeResponse", {}, true, -1}),
    [](const ::testing::TestParamInfo<FailingCase>& info) { return std::string(info.param.name); });

// Positions of the log lines that start with prefix.
std::vector<size_t> positions(const std::vector<std::string>& lines, const std::string& prefix) {
  // The indexes refer to one list of lines, so comparing results for two prefixes tells which
  // event was logged first.
  std::vector<size_t> out;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind(prefix, 0) == 0) out.push_back(i);
  return out;
}

TEST_F(PipeFixture, TwelveRequestsAreInFlightAndTheThirteenthFollowsACompletedUnit) {
  const std::string go = dir_.file("go");
  // The seeder keeps back its answers from the twelfth request on until the go file exists, which
  // freezes the pipe with a full window.
  open(30ull * kUnit, {"--hold", "12", go});
  ASSERT_TRUE(loop_.wait_until([&] { return !log_with("held ").empty(); }));
  // Gives a thirteenth request time to show up, so the counts of 12 below are a real limit and not
  // a snapshot taken too early.
  loop_.settle();
  loop_.run([&] { EXPECT_EQ(p2p_pipe_outstanding_requests(sink_.pipe), 12u); });
  EXPECT_EQ(log_with("request ").size(), 12u);
  ASSERT_TRUE(nbtest::write_file(go, ""));
  ASSERT_TRUE(wait_complete());
  expect_intact();
  const std::vector<std::string> lines = log_lines();
  const std::vector<size_t> requests = positions(lines, "request ");
  const std::vector<size_t> answers = positions(lines, "answer ");
  // One request per unit: nothing was asked for twice.
  ASSERT_EQ(requests.size(), 30u);
  EXPECT_EQ(lines[requests[0]], "request 0 16384");
  // The thirteenth request asks for unit 12, at offset 196608, and the last check places it after
  // the first answer.
  EXPECT_EQ(lines[requests[12]], "request " + std::to_string(12 * kUnit) + " 16384");
  EXPECT_GT(requests[12], answers[0]);
}

TEST_F(PipeFixture, ChangingRangesKeepsANearlyEqualRangeAndCancelsForAShorterOne) {
  const std::string go = dir_.file("go");
  open(30ull * kUnit, {"--hold", "12", go});
  ASSERT_TRUE(loop_.wait_until([&] { return !log_with("held ").empty(); }));
  loop_.settle();
  // The pipe holds units 0 to 29: two units shorter changes nothing.
  loop_.run([&] {
    // A range is a first unit and a count, so this is units 0 to 27, two fewer than the 30 in
    // hand.
    const range keep{0, 28};
    EXPECT_EQ(p2p_pipe_change_ranges(sink_.pipe, &keep, 1), 0);
  });
  loop_.settle();
  EXPECT_TRUE(log_with("cancel").empty());
  loop_.run([&] { EXPECT_EQ(p2p_pipe_outstanding_requests(sink_.pipe), 12u); });
  // Three units shorter replaces the ranges: cancel, and requests again after its answer.
  loop_.run([&] {
    // Units 0 to 26. The outstanding count must fall to 0 inside the call itself, before the
    // seeder has had a chance to answer the cancel.
    const range shorter{0, 27};
    EXPECT_EQ(p2p_pipe_change_ranges(sink_.pipe, &shorter, 1), 0);
    EXPECT_EQ(p2p_pipe_outstanding_requests(sink_.pipe), 0u);
  });
  // Twelve requests from before the cancel and twelve from the refilled window.
  ASSERT_TRUE(loop_.wait_until([&] { return log_with("request ").size() == 24u; }));
  const std::vector<std::string> lines = log_lines();
  const std::vector<size_t> cancels = positions(lines, "cancel");
  ASSERT_EQ(cancels.size(), 1u);
  // The new range is requested from its first unit, not from where the old one had got to.
  EXPECT_EQ(lines[cancels[0] + 1], "request 0 16384");
  ASSERT_TRUE(nbtest::write_file(go, ""));
  // The shorter range leaves out units 27 to 29; they still arrive because sink_finished hands
  // them over as the next missing run.
  ASSERT_TRUE(wait_complete());
  expect_intact();
}

TEST_F(PipeFixture, WithoutAFreeBufferThePipeRetriesEverySecond) {
  // Takes over the time before the pipe opens, so the retry timer moves only when the test
  // advances it.
  ptltest::TestClock clock;
  // The first two buffer requests fail and the third succeeds, which gives one state to check
  // after each step of the clock.
  loop_.run([&] { sink_.refuse_buffers = 2; });
  open(3ull * kUnit, {});
  ASSERT_TRUE(loop_.wait_until([&] { return sink_.buffer_requests == 1; }));
  loop_.settle();
  // One refusal is not yet reported as an error; the second in a row raises the flag, and a later
  // success clears it.
  loop_.run([&] { EXPECT_EQ(pipe_is_err_get_buffer(sink_.pipe), 0u); });
  clock.advance(1000);
  ASSERT_TRUE(loop_.wait_until([&] { return sink_.buffer_requests == 2; }));
  loop_.settle();
  loop_.run([&] {
    EXPECT_EQ(pipe_is_err_get_buffer(sink_.pipe), 1u);
    EXPECT_TRUE(sink_.units.empty());
  });
  clock.advance(1000);
  ASSERT_TRUE(wait_complete());
  expect_intact();
  loop_.run([&] { EXPECT_EQ(pipe_is_err_get_buffer(sink_.pipe), 0u); });
}

TEST_F(PipeFixture, TheEleventhPipeClosedAfterItsHandshakeSwitchesToEncapsulation) {
  loop_.run([] {
    settings_set_int_item("p2p.http_encap_state", 0);
    settings_set_int_item("p2p.http_encap_test_count", 0);
  });
  start_seeder(kFileSize, {"--close-after-handshake"});
  auto setting = [&](const char* key) {
    // Starts at a value none of the checks expects, so a read that left it untouched would fail
    // them.
    u32 v = 99;
    loop_.run([&] { settings_get_int_item(key, &v); });
    return v;
  };
  // Rounds 1 to 10 only raise the count, to 1 up to 10. Round 11 goes past the limit: the state
  // becomes 2 and the count returns to 0, which is checked after the loop.
  for (int i = 1; i <= 11; ++i) {
    open_pipe();
    ASSERT_TRUE(wait_state(PIPE_FAILURE)) << i;
    EXPECT_EQ(error(), static_cast<u32>(DEVICE_ERR_PEER_CLOSED)) << i;
    close_pipe();
    if (i <= 10) {
      EXPECT_EQ(setting("p2p.http_encap_state"), 0u) << i;
      EXPECT_EQ(setting("p2p.http_encap_test_count"), static_cast<u32>(i)) << i;
    }
  }
  EXPECT_EQ(setting("p2p.http_encap_state"), 2u);
  EXPECT_EQ(setting("p2p.http_encap_test_count"), 0u);
  // The next pipe's device encapsulates, and a seeder that speaks HTTP serves it the file.
  start_seeder(kFileSize, {"--http"});
  open_pipe();
  ASSERT_TRUE(wait_complete());
  expect_intact();
  // Eleven handshakes from the closed pipes and one from the HTTP seeder, all in the same log.
  EXPECT_EQ(log_with("handshake ").size(), 12u);
  EXPECT_FALSE(log_with("http POST").empty());
  EXPECT_FALSE(log_with("http GET").empty());
}

// Nothing listens on the peer's TCP port: the pipe turns to UDT on its UDP port, except in the
// carrier's gateway mode, where the TCP failure ends it.
TEST_F(PipeFixture, ARefusedTcpConnectTurnsThePipeToUdt) {
  start_udt_seeder(kFileSize);
  open_pipe();
  // With the TCP port closed, the peer's UDP port is the only way the bytes can arrive.
  ASSERT_TRUE(wait_complete());
  expect_intact();
  EXPECT_EQ(ptltest::lines_from(dir_.file("udt_seeder.out"), "seeding ", 1),
            std::vector<std::string>{"seeding 4 2"});
}

TEST_F(PipeFixture, InGatewayModeARefusedTcpConnectEndsThePipe) {
  start_udt_seeder(kFileSize);
  // Must be in force before the pipe opens, because it decides what happens when the TCP connect
  // fails.
  loop_.run([] { ob_test_set_net_type(OB_NET_TYPE_CELLULAR | OB_NET_TYPE_GATEWAY_BIT); });
  open_pipe();
  ASSERT_TRUE(wait_state(PIPE_FAILURE));
  EXPECT_EQ(error(), static_cast<u32>(PTL_ERR_TCP_CONNECT));
  // The UDT seeder is running and reachable, so its empty output shows that no attempt was made to
  // turn to it.
  EXPECT_TRUE(nbtest::read_lines(dir_.file("udt_seeder.out")).empty());
}

// Another client connects to this one's listener and sends its handshake (the fake seeder as
// a client that answers nothing).
class PassiveFixture : public PipeFixture {
 protected:
  // Reverses the roles: the script dials this process's own listener. It logs to log_ like the
  // seeder and announces kFileSize, which later shows up on the passive peer's resource.
  void connect_client(const std::string& gcid_hex) {
    u16 port = 0;
    loop_.run([&] { port = ptl_get_local_tcp_port(); });
    ASSERT_NE(port, 0);
    client_ = std::make_unique<nbtest::HelperProcess>(std::vector<std::string>{
        "/usr/bin/python3", nbtest::source_dir() + "/tests/download_engine/src/p2p_data_pipe/fake_seeder.py", log_,
        std::to_string(kFileSize), "--connect", std::to_string(port), gcid_hex});
    ASSERT_TRUE(client_->wait_ready());
  }
  std::unique_ptr<nbtest::HelperProcess> client_;
};

// 40 digits for 20 bytes, in lower case because it is compared as text with the output of
// ptltest::hex.
const std::string kGcidHex(40, 'a');  // bytes 0xAA

TEST_F(PassiveFixture, AHandshakeForAnUnknownGcidClosesTheConnectionAndLeavesNoPipe) {
  loop_.run([] { p2p_test_set_task_exists([](const u8*) -> s32 { return 0; }); });
  connect_client(kGcidHex);
  ASSERT_TRUE(loop_.wait_until([&] { return !log_with("closed").empty(); }));
  // The only line is the close: the client was refused without a handshake response.
  EXPECT_EQ(log_lines(), std::vector<std::string>{"closed"});
  loop_.run([] { EXPECT_EQ(p2p_pipe_records_in_use(), 0u); });
}

// The hook is a plain function pointer and cannot capture, so the test passes it the manager and
// collects the GCIDs through these globals.
connect_manager* g_cm = nullptr;
std::vector<std::string> g_asked;  // the GCIDs the pipe looked up, in hex

TEST_F(PassiveFixture, AHandshakeForARunningTaskBecomesAPassivePeerOfItsConnectManager) {
  connect_manager cm{};
  int dummy_dm = 0;
  loop_.run([&] {
    // The module is initialised before the manager that relies on it; the end of the test undoes
    // them in the opposite order.
    ASSERT_EQ(init_connect_manager_module(), 0);
    ASSERT_EQ(cm_init_connect_manager(&cm, &dummy_dm, [](void*, resource*) -> s32 { return 1; }), 0);
    g_cm = &cm;
    g_asked.clear();
    // Returning a manager is what makes the GCID belong to a running task, and the new pipe and
    // peer are then added to that manager's lists.
    p2p_test_set_task_manager_of([](const u8* gcid, s32* file_index) -> connect_manager* {
      g_asked.push_back(ptltest::hex(std::string(reinterpret_cast<const char*>(gcid), 20)));
      *file_index = -1;
      return g_cm;
    });
  });
  connect_client(kGcidHex);
  // The last line the client is expected to log, so once it is there the exact comparison below is
  // stable.
  ASSERT_TRUE(loop_.wait_until([&] { return log_with("interested").size() == 1; }));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"handshake_resp 0", "interested"}));
  loop_.run([&] {
    EXPECT_EQ(g_asked, std::vector<std::string>{kGcidHex});
    ASSERT_EQ(list_size(&cm._using_peer_res_list), 1u);
    auto* res = static_cast<resource*>(list_begin(&cm._using_peer_res_list)->_data);
    EXPECT_EQ(p2p_get_from(res), static_cast<u32>(P2P_FROM_PASSIVE));
    // A peer that connected by itself gets no retries.
    EXPECT_EQ(res->_max_retry_time, 0u);
    // Valid only while the base resource is the first member of p2p_resource.
    const p2p_resource* peer = reinterpret_cast<const p2p_resource*>(res);
    EXPECT_STREQ(peer->_peer_id, "CLIENT0000000001");
    EXPECT_EQ(peer->_file_size, kFileSize);
    ASSERT_EQ(list_size(&cm._working_peer_pipe_list), 1u);
    auto* pipe = static_cast<data_pipe*>(list_begin(&cm._working_peer_pipe_list)->_data);
    EXPECT_EQ(pipe->_data_pipe_type, static_cast<u32>(P2P_PIPE));
    EXPECT_EQ(pipe->_p_resource, res);
    // The client never answers, so no unchoke has come and the pipe waits here after sending its
    // interest.
    EXPECT_EQ(pipe->_pipe_state, static_cast<u32>(PIPE_CHOKED));
  });
  loop_.run([&] {
    // The manager is a local of this test and owns the passive pipe, so it must be taken down
    // before the test returns; sink_.pipe is null and TearDown closes nothing.
    cm_uninit_connect_manager(&cm);
    uninit_connect_manager_module();
    p2p_test_set_task_manager_of(nullptr);
    g_cm = nullptr;
  });
  // The client sees its connection close, which shows that taking down the manager also closed the
  // pipe.
  EXPECT_TRUE(loop_.wait_until([&] { return !log_with("closed").empty(); }));
}

}  // namespace
