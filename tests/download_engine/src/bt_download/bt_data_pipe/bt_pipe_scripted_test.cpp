// The peer-wire pipe against the scripted peer over TCP on 127.0.0.1: the test plays the connect
// manager, the dispatcher (a pipe that finished its ranges gets the next run of missing units)
// and the data manager (info hash, pieces, verified pieces and upload reads through the pipe's
// data-manager table; buffers and units through a pipe function table whose units are 16 KiB
// of the torrent's stream). The test clock drives the pipe's timers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "bt_download/bt_data_pipe/bt_cmd.h"
#include "bt_download/bt_data_pipe/bt_data_pipe.h"
#include "bt_download/bt_data_pipe/bt_pipe_internal.h"
#include "bt_download/bt_utility/bt_utility.h"
#include "common/bitmap.h"
#include "common/range.h"
#include "connect_manager/cm_kind_table.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/pipe_function_table.h"
#include "nb_hex.h"
#include "nb_pipe_sink.h"
#include "connect_manager/pipe_interface.h"
#include "connect_manager/resource.h"
#include "data_manager/data_buffer.h"
#include "interface/ob_os.h"
#include "nb_engine.h"
#include "nb_test_support.h"

namespace {

constexpr u32 kUnit = 16384;

u8 byte_at(u64 i) { return static_cast<u8>((i * 2654435761ull) >> 13); }

// The data manager and the dispatcher (loop thread only).
struct Sink : nbtest::PipeSink {
  u32 puts = 0;  // the pipe's puts (a put may carry several units)
  u8 hash[20];
  u32 piece_size = 32768;
  bitmap verified{};
  bool hold_reads = false;
  std::vector<std::function<void()>> held;  // upload reads not yet completed
  data_pipe* pipe = nullptr;

  u32 piece_count() const { return static_cast<u32>((file_size + piece_size - 1) / piece_size); }
};
Sink* g_sink = nullptr;

const u8* dm_hash(void*) { return g_sink->hash; }
u32 dm_count(void*) { return g_sink->piece_count(); }
u32 dm_piece(void*) { return g_sink->piece_size; }
u64 dm_total(void*) { return g_sink->file_size; }
bitmap* dm_verified(void*) { return &g_sink->verified; }
s32 dm_ok(void*, u32 piece) { return bitmap_at(&g_sink->verified, piece); }
int dm_read(void*, bt_range* r, char* buffer, u32 length, bt_pipe_read_callback cb, void* pipe) {
  auto done = [=] {
    for (u32 i = 0; i < length; ++i) buffer[i] = static_cast<char>(byte_at(r->_pos + i));
    cb(pipe, r, buffer, 0, length);
  };
  if (g_sink->hold_reads) {
    g_sink->held.push_back(done);
  } else {
    done();
  }
  return 0;
}
int dm_clear(void*, void*) {
  g_sink->held.clear();
  return 0;
}
s32 dm_one_file(void*, const range*) { return 1; }  // the torrent is one file
constexpr bt_pipe_dm_ops kFakeDm = {dm_hash, dm_count, dm_piece,  dm_total,   dm_verified,
                                    dm_ok,   dm_read,  dm_clear, dm_one_file};

// Units are 16 KiB of the stream.
s32 to_bt(data_pipe*, const void* in, void* out) {
  const auto* r = static_cast<const range*>(in);
  const u64 pos = static_cast<u64>(r->_index) * kUnit;
  const u64 end = std::min<u64>(static_cast<u64>(r->_index + r->_num) * kUnit, g_sink->file_size);
  *static_cast<bt_range*>(out) = pos < end ? bt_range{pos, end - pos} : bt_range{0, 0};
  return 0;
}
s32 to_units(data_pipe*, const void* in, void* out) {
  const auto* r = static_cast<const bt_range*>(in);
  const u64 end = r->_pos + r->_length;
  const u32 first = static_cast<u32>((r->_pos + kUnit - 1) / kUnit);
  const u32 last = end == g_sink->file_size ? g_sink->unit_count() : static_cast<u32>(end / kUnit);
  *static_cast<range*>(out) = last > first ? range{first, last - first} : range{0, 0};
  return 0;
}
s32 finished(data_pipe* pipe) {
  const range next = g_sink->missing();
  if (next._num != 0) bt_pipe_change_ranges(pipe, &next, 0);
  return 0;
}
s32 change_range(data_pipe* pipe, const range* r, s32 reset) { return bt_pipe_change_ranges(pipe, r, reset); }
// A put of several units is kept unit by unit.
s32 put_units(data_pipe* pipe, const range* r, char** buffer, u32 data_length, u32, resource*) {
  ++g_sink->puts;
  for (u32 k = 0; k < r->_num && static_cast<u64>(k) * kUnit < data_length; ++k) {
    const u32 at = k * kUnit;
    g_sink->units[r->_index + k] = std::string(*buffer + at, std::min(kUnit, data_length - at));
  }
  return nbtest::pipe_sink_free_buffer(pipe, buffer, 0);
}
s32 needed(void*, const range*) { return 1; }
constexpr cm_sink_ops kNeedAll{nullptr, nullptr, needed, nullptr, nullptr};

class BtPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    u32 now = 0;
    ob_time_ms(&now);
    ob_test_clock_enable(now);
    engine_ = std::make_unique<nbtest::EngineHarness>(std::vector<nbtest::EngineStep>{
        nbtest::base_modules(), nbtest::device_module(), nbtest::loop({nbtest::socket_proxy()})});
    ASSERT_EQ(engine_->up(), 0);
    for (u8 i = 0; i < 20; ++i) sink_.hash[i] = static_cast<u8>(0xA0 + i);
    g_sink = &sink_;
    nbtest::current_pipe_sink() = &sink_;
    engine_->run([&] {
      ASSERT_EQ(init_bt_data_pipe(), 0);
      bt_pipe_test_set_dm_ops(&kFakeDm);
      cm_sink_register(CM_SINK_BT, &kNeedAll);
    });
    pft_register_change_range_handler(&table_, change_range);
    pft_register_get_dispatcher_range_handler(&table_, to_bt);
    pft_register_set_dispatcher_range_handler(&table_, to_units);
    pft_register_get_data_buffer_handler(&table_, nbtest::pipe_sink_get_buffer);
    pft_register_free_data_buffer_handler(&table_, nbtest::pipe_sink_free_buffer);
    pft_register_put_data_handler(&table_, put_units);
    pft_register_notify_dispatch_data_finish_handler(&table_, finished);
    pi_init_pipe_interface(&iface_, BT_PIPE_INTERFACE, -1, nullptr, &table_);
  }
  void TearDown() override {
    engine_->run([&] {
      if (sink_.pipe != nullptr) bt_pipe_close(sink_.pipe);
      sink_.pipe = nullptr;
    });
    EXPECT_TRUE(engine_->wait_until([] { return bt_pipe_records_in_use() == 0; }));
    engine_->run([&] {
      EXPECT_EQ(sink_.buffers_out, 0u);
      bitmap_uninit(&sink_.verified);
      if (res_ != nullptr) bt_resource_destroy(&res_);
      cm_sink_register(CM_SINK_BT, nullptr);
      bt_pipe_test_set_dm_ops(nullptr);
      uninit_bt_data_pipe();
    });
    peer_.reset();
    engine_->stop();
    ob_test_clock_disable();
    g_sink = nullptr;
    nbtest::current_pipe_sink() = nullptr;
  }

  // The scripted peer for a torrent of that piece size and length, and an open pipe to it.
  void open(u32 piece_size, u64 total, const std::vector<std::string>& steps, u32 verified = 0) {
    sink_.piece_size = piece_size;
    sink_.file_size = total;
    std::vector<std::string> argv{"/usr/bin/python3",
                                  nbtest::source_dir() + "/tests/download_engine/src/bt_download/bt_data_pipe/bt_scripted_peer.py",
                                  log_, nbtest::to_hex(sink_.hash, 20), std::to_string(piece_size), std::to_string(total)};
    argv.insert(argv.end(), steps.begin(), steps.end());
    peer_ = std::make_unique<nbtest::HelperProcess>(argv);
    ASSERT_TRUE(peer_->wait_ready());
    const u16 port = static_cast<u16>(peer_->ready_port());
    engine_->run([&] {
      bitmap_init_with_bit_count(&sink_.verified, sink_.piece_count());
      for (u32 i = 0; i < verified; ++i) bitmap_set(&sink_.verified, i, 1);
      ASSERT_EQ(bt_resource_create(&res_, htonl(INADDR_LOOPBACK), port), 0);
      ASSERT_EQ(bt_pipe_create(nullptr, res_, &sink_.pipe), 0);
      dp_set_pipe_interface(sink_.pipe, &iface_);
      ASSERT_EQ(bt_pipe_open(sink_.pipe), 0);
    });
  }

  u32 state() {
    u32 s = 0;
    engine_->run([&] { s = sink_.pipe->_pipe_state; });
    return s;
  }
  u32 error() {
    u32 e = 0;
    engine_->run([&] { e = res_->_err_code; });
    return e;
  }
  bool wait_failed() {
    return engine_->wait_until([&] { return sink_.pipe->_pipe_state == PIPE_FAILURE; });
  }
  bool wait_complete() {
    return engine_->wait_until([&] { return sink_.complete(); }, 60000);
  }
  // Every unit holds the stream's bytes.
  void expect_intact() {
    engine_->run([&] {
      ASSERT_TRUE(sink_.complete());
      for (const auto& [index, bytes] : sink_.units) {
        const u64 start = static_cast<u64>(index) * kUnit;
        ASSERT_EQ(bytes.size(), std::min<u64>(kUnit, sink_.file_size - start)) << index;
        for (size_t i = 0; i < bytes.size(); ++i)
          ASSERT_EQ(static_cast<u8>(bytes[i]), byte_at(start + i)) << "unit " << index << " byte " << i;
      }
    });
  }
  std::vector<std::string> log_with(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : nbtest::read_lines(log_))
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  bool wait_log(const std::string& prefix, size_t count = 1) {
    return engine_->wait_until([&] { return log_with(prefix).size() >= count; });
  }
  // The can-download units, in order.
  std::vector<std::pair<u32, u32>> can_download() {
    std::vector<std::pair<u32, u32>> out;
    engine_->run([&] {
      range_list* list = &sink_.pipe->_can_download_ranges;
      for (range_list_node* it = list->_head_node; it != nullptr; it = it->_next_node)
        out.emplace_back(it->_range._index, it->_range._num);
    });
    return out;
  }
  bool peer_has(u32 piece) {
    return engine_->wait_until([&] { return bt_pipe_peer_has_piece(sink_.pipe, piece) == 1; });
  }

  nbtest::TempDir dir_;
  std::string log_ = dir_.file("peer.log");
  std::unique_ptr<nbtest::EngineHarness> engine_;
  std::unique_ptr<nbtest::HelperProcess> peer_;
  pipe_function_table table_{};
  pipe_interface iface_{};
  resource* res_ = nullptr;
  Sink sink_;
};

constexpr u64 kTotal = 5ull * 32768 - 1000;  // five pieces of 32 KiB, the last one short

struct DownloadCase {
  const char* name;
  u32 piece_size;
  std::vector<std::string> steps;
};

class PeersThatServe : public BtPipeTest, public ::testing::WithParamInterface<DownloadCase> {};

// Peers that serve the torrent, each with its own detour: every unit arrives intact.
TEST_P(PeersThatServe, TheUnitsArriveIntact) {
  open(GetParam().piece_size, kTotal, GetParam().steps);
  ASSERT_TRUE(wait_complete()) << GetParam().name;
  expect_intact();
  EXPECT_EQ(state(), static_cast<u32>(PIPE_DOWNLOADING));
  engine_->run([&] { EXPECT_EQ(bt_pipe_is_ever_unchoke(sink_.pipe), 1); });
  // Each request waits for its block: a request held back for the peer's delayed acknowledgement
  // of a short message before it (Nagle) costs ~40 ms per piece.
  engine_->run([&] {
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(bt_pipe_socket(sink_.pipe), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_NE(on, 0);
  });
  // This client's handshake: the reserved bytes announce the extension protocol and the Fast
  // extension; its bitfield says it has nothing.
  ASSERT_TRUE(wait_log("bitfield"));
  const std::vector<std::string> hs = log_with("handshake ");
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].substr(10, 16), "6578000000000005");
  EXPECT_EQ(log_with("bitfield ")[0],
            "bitfield " + std::string(2 * ((kTotal / GetParam().piece_size + 1 + 7) / 8), '0'));
  // Requests are 16 KiB but at piece ends and at the torrent's end.
  for (const std::string& r : log_with("request ")) {
    u32 i = 0, b = 0, l = 0;
    ASSERT_EQ(std::sscanf(r.c_str(), "request %u %u %u", &i, &b, &l), 3);
    const u64 at = static_cast<u64>(i) * GetParam().piece_size + b;
    EXPECT_EQ(l, std::min<u64>({kUnit, GetParam().piece_size - b, kTotal - at})) << r;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, PeersThatServe,
    ::testing::Values(
        DownloadCase{"Bitfield", 32768, {"hs", "bitfield=all", "wait=interested", "unchoke", "serve=all"}},
        DownloadCase{"HaveAll", 32768, {"hs", "haveall", "wait=interested", "unchoke", "serve=all"}},
        DownloadCase{"EightKiBPiecesTwoBlocksAUnit", 8192, {"hs", "bitfield=all", "unchoke", "serve=all"}},
        DownloadCase{"LongestMessageIsAccepted", 32768, {"hs", "big=262143", "bitfield=all", "unchoke", "serve=all"}},
        DownloadCase{"UnrequestedBlockIsReadPast", 32768,
                     {"hs", "bitfield=all", "unchoke", "piece=3:0:16384", "piece=1:100:5000", "serve=all"}},
        // Unit 0 is two blocks; after the first the peer chokes (the second request is dropped),
        // then sends that block anyway: it is read past, and unit 0 comes again later.
        DownloadCase{"ChokeMidUnit", 8192,
                     {"hs", "bitfield=all", "unchoke", "wait=request:2", "serve=1", "choke", "stale", "unchoke",
                      "serve=all"}},
        DownloadCase{"RejectAsksTheUnitAgain", 32768, {"hs", "bitfield=all", "unchoke", "reject", "serve=all"}},
        // Units are asked for ahead: the peer answers only once every unit's request is in hand.
        DownloadCase{"UnitsAreAskedAhead", 32768, {"hs", "bitfield=all", "unchoke", "wait=request:10", "serve=all"}},
        DownloadCase{"RejectAfterUnitsAskedAhead", 8192,
                     {"hs", "bitfield=all", "unchoke", "wait=request:10", "serve=3", "reject", "serve=all"}},
        // The pipe reads ahead of the message it frames: messages cut at every kind of place
        // (inside the length, the header fields and the block) and many messages in one read.
        DownloadCase{"MessagesCutAnywhere", 32768, {"chunks=3,9,1,5000,2", "hs", "bitfield=all", "piece=3:0:16384", "unchoke", "serve=all"}},
        DownloadCase{"ManyMessagesInOneRead", 32768,
                     {"hs", "batch", "bitfield=all", "keepalive", "piece=3:0:100", "have=1", "unchoke", "flush",
                      "serve=1", "batch", "piece=1:100:20000", "keepalive", "choke", "unchoke", "flush", "serve=all"}}),
    [](const ::testing::TestParamInfo<DownloadCase>& info) { return std::string(info.param.name); });

struct FailCase {
  const char* name;
  std::vector<std::string> steps;
  u32 code;
};

class PeersThatFail : public BtPipeTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(PeersThatFail, ThePipeFailsWithTheCode) {
  open(32768, kTotal, GetParam().steps, 5);
  ASSERT_TRUE(wait_failed()) << GetParam().name;
  EXPECT_EQ(error(), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, PeersThatFail,
    ::testing::Values(FailCase{"MessageOf256KiB", {"hs", "big=262144"}, BT_ERR_CMD_TOO_LONG},
                      FailCase{"BlockLongerThanAsked", {"hs", "bitfield=all", "unchoke", "answer=long"}, 0xFFFFFFFFu},
                      FailCase{"BlockShorterThanAsked", {"hs", "bitfield=all", "unchoke", "answer=short"}, 0xFFFFFFFFu},
                      FailCase{"HaveForThePieceCount", {"hs", "have=5"}, 0xFFFFFFFFu},
                      FailCase{"BitfieldOfAWrongLength", {"hs", "bitfield=ff00"}, 0xFFFFFFFFu},
                      FailCase{"RequestPastTheEnd", {"hs", "req=4:31768:1"}, 0xFFFFFFFFu},
                      FailCase{"RequestAcrossAPiece", {"hs", "req=0:30000:4000"}, 0xFFFFFFFFu},
                      FailCase{"RequestOfNothing", {"hs", "req=0:0:0"}, 0xFFFFFFFFu},
                      FailCase{"OtherInfoHash", {"hs=badhash"}, 0xFFFFFFFFu},
                      FailCase{"OwnPeerIdEchoed", {"hs=own"}, 0xFFFFFFFFu}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

struct HaveCase {
  const char* name;
  std::vector<std::string> steps;
  u32 last_piece;  // the piece of the script's last have
  s32 absent;      // a piece the peer lacks once the script is through (-1: none)
  std::vector<std::pair<u32, u32>> units;
};

class PeerPieces : public BtPipeTest, public ::testing::WithParamInterface<HaveCase> {};

// With 8 KiB pieces a unit spans two: a have widens over the peer's neighbouring pieces, so that
// pieces 4 to 6 make unit 2 downloadable while 4 and 6 alone make nothing; Have None empties the
// map and what could be fetched.
TEST_P(PeerPieces, TheDownloadableUnitsFollowThePeersPieces) {
  open(8192, 20 * 8192, GetParam().steps);
  const HaveCase& c = GetParam();
  ASSERT_TRUE(engine_->wait_until([&] {
    return bt_pipe_peer_has_piece(sink_.pipe, c.last_piece) == 1 &&
           (c.absent < 0 || bt_pipe_peer_has_piece(sink_.pipe, static_cast<u32>(c.absent)) == 0);
  }));
  EXPECT_EQ(can_download(), GetParam().units);
  ASSERT_TRUE(wait_log("interested"));
  EXPECT_EQ(state(), static_cast<u32>(PIPE_CONNECTED));
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, PeerPieces,
    ::testing::Values(HaveCase{"MiddlePieceJoinsItsNeighbours", {"hs", "have=4", "have=6", "have=5"}, 5, -1, {{2, 1}}},
                      HaveCase{"NeighboursAloneMakeNoUnit", {"hs", "have=4", "have=6"}, 6, -1, {}},
                      HaveCase{"BitfieldOfAll", {"hs", "bitfield=all"}, 19, -1, {{0, 10}}},
                      HaveCase{"HaveNoneClearsTheBitfield", {"hs", "bitfield=all", "havenone", "have=9"}, 9, 8, {}}),
    [](const ::testing::TestParamInfo<HaveCase>& info) { return std::string(info.param.name); });

struct HaveOutCase {
  const char* name;
  std::vector<std::string> steps;
  u32 known;     // a piece the peer has once the script is through
  s32 absent;    // ... and one it lacks (-1: none)
  size_t haves;  // have messages the peer hears
};

class HavesToPeers : public BtPipeTest, public ::testing::WithParamInterface<HaveOutCase> {};

// A verified piece is announced to a peer that lacks pieces; a seed, by its bitfield, Have All
// or the have that completed it, hears of none. (The pipe timer's unchoke, sent after the have
// would have been, shows that none came.)
TEST_P(HavesToPeers, OnlyPeersThatLackPiecesHearOfOnes) {
  open(32768, kTotal, GetParam().steps);
  const HaveOutCase& c = GetParam();
  ASSERT_TRUE(engine_->wait_until([&] {
    return bt_pipe_peer_has_piece(sink_.pipe, c.known) == 1 &&
           (c.absent < 0 || bt_pipe_peer_has_piece(sink_.pipe, static_cast<u32>(c.absent)) == 0);
  }));
  engine_->run([&] { ASSERT_EQ(bt_pipe_notify_have_piece(sink_.pipe, 2), 0); });
  ob_test_clock_advance(10000);
  ASSERT_TRUE(wait_log("unchoke"));
  EXPECT_EQ(log_with("have ").size(), GetParam().haves);
  if (GetParam().haves != 0) {
    EXPECT_EQ(log_with("have ")[0], "have 2");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, HavesToPeers,
    ::testing::Values(HaveOutCase{"PeerLackingAPiece", {"hs", "bitfield=f0"}, 3, 4, 1},
                      HaveOutCase{"SeedByBitfield", {"hs", "bitfield=all"}, 4, -1, 0},
                      HaveOutCase{"SeedByHaveAll", {"hs", "haveall"}, 4, -1, 0},
                      HaveOutCase{"SeedByItsLastHave", {"hs", "bitfield=f0", "have=4"}, 4, -1, 0},
                      HaveOutCase{"NoLongerASeedAfterHaveNone", {"hs", "haveall", "havenone", "have=0"}, 0, 4, 1}),
    [](const ::testing::TestParamInfo<HaveOutCase>& info) { return std::string(info.param.name); });

// Units asked for in a row share one buffer and go to the data manager in one put.
TEST_F(BtPipeTest, UnitsInARowGoInOneBuffer) {
  open(32768, kTotal, {"hs", "bitfield=all", "unchoke", "wait=request:10", "serve=all"});
  ASSERT_TRUE(wait_complete());
  expect_intact();
  EXPECT_LT(sink_.puts, sink_.unit_count());
  EXPECT_EQ(sink_.buffer_requests, sink_.puts);
}

// A choke while a shared buffer is part full: the whole units in go to the data manager and are
// not asked for again; the rest is.
TEST_F(BtPipeTest, WholeUnitsInAreKeptAtAChoke) {
  open(32768, kTotal, {"hs", "bitfield=all", "unchoke", "wait=request:10", "serve=3", "choke", "unchoke", "serve=all"});
  ASSERT_TRUE(wait_complete());
  expect_intact();
  std::map<std::string, int> asked;
  for (const std::string& r : log_with("request ")) ++asked[r];
  EXPECT_EQ(asked["request 0 0 16384"], 1);
  EXPECT_EQ(asked["request 0 16384 16384"], 1);
  EXPECT_EQ(asked["request 1 0 16384"], 1);
  EXPECT_EQ(asked["request 1 16384 16384"], 2);  // dropped at the choke, asked again
}

// While blocks are asked for, a have waits for the next batch of requests and goes in front of
// them, in one send; with no batch due it goes when the hold timer fires (test clock).
TEST_F(BtPipeTest, HaveGoesWithTheNextRequests) {
  // 48 pieces of 32 KiB, the peer lacks the last: 64 units are asked for at once, 33 served make
  // the refill.
  open(32768, 48 * 32768,
       {"hs", "bitfield=fffffffffffe", "unchoke", "wait=request:64", "sleep=1000", "serve=33", "serve=all"});
  ASSERT_TRUE(engine_->wait_until([&] { return bt_pipe_outstanding_requests(sink_.pipe) == 64; }));
  engine_->run([&] {
    ASSERT_EQ(bt_pipe_notify_have_piece(sink_.pipe, 47), 0);
    EXPECT_EQ(bt_pipe_held_haves(sink_.pipe), 1u);
  });
  ASSERT_TRUE(wait_log("have 47"));
  std::vector<std::string> sent;
  for (const std::string& l : nbtest::read_lines(log_))
    if (l.rfind("request ", 0) == 0 || l.rfind("have ", 0) == 0) sent.push_back(l);
  ASSERT_GT(sent.size(), 65u);
  EXPECT_EQ(sent[64], "have 47");
  engine_->run([&] { EXPECT_EQ(bt_pipe_held_haves(sink_.pipe), 0u); });
  EXPECT_NE(state(), static_cast<u32>(PIPE_FAILURE));
}

TEST_F(BtPipeTest, HeldHaveGoesWhenTheHoldTimerFires) {
  open(32768, 48 * 32768, {"hs", "bitfield=fffffffffffe", "unchoke", "wait=have", "serve=all"});
  ASSERT_TRUE(engine_->wait_until([&] { return bt_pipe_outstanding_requests(sink_.pipe) == 64; }));
  engine_->run([&] {
    ASSERT_EQ(bt_pipe_notify_have_piece(sink_.pipe, 47), 0);
    EXPECT_EQ(bt_pipe_held_haves(sink_.pipe), 1u);
  });
  ob_test_clock_advance(100);
  ASSERT_TRUE(wait_log("have 47"));
  ASSERT_TRUE(wait_log("request ", 65));  // the peer served on, the pipe asks for more
  EXPECT_NE(state(), static_cast<u32>(PIPE_FAILURE));
}

// The pool is dry when a block comes: the block waits for a buffer and is taken in as soon as a
// buffer comes back to the pool, not at the retry timer's second (the test clock stands still).
TEST_F(BtPipeTest, BlockWaitingForABufferGoesOnWhenTheBufferPoolHasRoom) {
  bool own_pool = false;
  engine_->run([&] {
    own_pool = dm_data_buffer_capacity_units() == 0;
    if (own_pool) {
      ASSERT_EQ(initialize_data_buffer_pool(kUnit, 1, 4, 65536, 1 << 20), 0);
    }
    sink_.refuse_buffers = 1;
  });
  open(32768, kTotal, {"hs", "bitfield=all", "unchoke", "serve=all"});
  ASSERT_TRUE(engine_->wait_until([&] { return sink_.buffer_requests >= 1; }));
  engine_->run([&] {
    EXPECT_TRUE(sink_.units.empty());
    u32 len = kUnit;
    char* buffer = nullptr;
    ASSERT_EQ(dm_get_buffer_from_data_buffer(&len, &buffer), 0);
    ASSERT_EQ(dm_free_buffer_to_data_buffer(len, &buffer), 0);
  });
  ASSERT_TRUE(engine_->wait_until([&] { return sink_.complete(); }, 20000));
  expect_intact();
  engine_->run([&] {
    if (own_pool) unintialize_data_buffer_pool();
  });
}

// The ranges are reset while a block waits for a buffer: that block is read past, the units
// asked for again take the blocks of the new requests, and the pipe goes on.
TEST_F(BtPipeTest, BlockOfAUnitDroppedWhileItWaitsForABufferIsReadPast) {
  engine_->run([&] { sink_.refuse_buffers = 1; });
  open(32768, kTotal, {"hs", "bitfield=all", "unchoke", "serve=all"});
  ASSERT_TRUE(engine_->wait_until([&] { return sink_.buffer_requests >= 1; }));
  engine_->run([&] {
    const range all = sink_.missing();
    ASSERT_EQ(bt_pipe_change_ranges(sink_.pipe, &all, 1), 0);
  });
  ob_test_clock_advance(1000);  // the buffer wait's retry
  ASSERT_TRUE(wait_complete());
  expect_intact();
  EXPECT_EQ(state(), static_cast<u32>(PIPE_DOWNLOADING));
  EXPECT_FALSE(log_with("cancel ").empty());
}

// Upload: requests for verified pieces are served in order, one read at a time; while one is
// read, at most 33 wait and a further one is dropped; a request for a piece not verified is
// dropped.
TEST_F(BtPipeTest, UploadQueueHoldsThirtyThreeWaiting) {
  engine_->run([&] { sink_.hold_reads = true; });
  open(32768, kTotal, {"hs", "wait=bitfield", "req=1:0:16384:35", "req=3:0:100", "have=0", "wait=piece:34"}, 2);
  ASSERT_TRUE(peer_has(0));
  engine_->run([&] {
    EXPECT_EQ(bt_pipe_waiting_uploads(sink_.pipe), 33u);
    EXPECT_EQ(sink_.held.size(), 1u);
    while (!sink_.held.empty()) {
      auto next = sink_.held.front();
      sink_.held.erase(sink_.held.begin());
      next();
    }
  });
  ASSERT_TRUE(wait_log("piece ", 34));
  EXPECT_EQ(log_with("piece 1 0 16384 1").size(), 34u);
  EXPECT_EQ(log_with("piece ").size(), 34u);
  EXPECT_NE(state(), static_cast<u32>(PIPE_FAILURE));
}

// A peer that names itself a BitComet client hears A0 and A1, and its A1 gets an A2.
TEST_F(BtPipeTest, BitCometPeerGetsItsVendorMessages) {
  open(32768, kTotal, {"hs=bc", "wait=a1", "a1", "wait=a2"});
  ASSERT_TRUE(wait_log("a2"));
  EXPECT_EQ(log_with("a0").size(), 1u);
  EXPECT_EQ(log_with("a1").size(), 1u);
}

// The pipe timer: the pending unchoke goes out at the first tick; a keep-alive once 50 s passed
// without a send, while the peer keeps talking.
TEST_F(BtPipeTest, KeepAliveAfterFiftySecondsWithoutASend) {
  open(32768, kTotal, {"hs", "wait=bitfield", "ping"});
  ASSERT_TRUE(wait_log("bitfield"));
  for (int tick = 1; tick <= 6; ++tick) {
    ob_test_clock_advance(10000);
    // A keep-alive of the peer came after the clock moved: the pipe's receive is fresh.
    ASSERT_TRUE(engine_->wait_until([&] { return bt_pipe_last_receive_time(sink_.pipe) == ob_now_ms(); }));
    if (tick == 1) {
      EXPECT_TRUE(wait_log("unchoke"));
    }
    if (tick == 5) {
      EXPECT_TRUE(log_with("keepalive").empty()) << "a keep-alive 40 s after the last send";
    }
  }
  EXPECT_TRUE(wait_log("keepalive"));
  EXPECT_NE(state(), static_cast<u32>(PIPE_FAILURE));
}

// A peer quiet for 10 s is kept (a read of whatever comes times out sooner than the whole
// receives of 20 s do, and is posted again); it talks once the pipe's first tick unchoked it.
TEST_F(BtPipeTest, QuietPeerIsKept) {
  open(32768, kTotal, {"hs", "wait=unchoke", "have=0"});
  ASSERT_TRUE(wait_log("bitfield"));
  ob_test_clock_advance(10000);
  ASSERT_TRUE(peer_has(0));
  EXPECT_NE(state(), static_cast<u32>(PIPE_FAILURE));
}

// The peer's message is in when the read of it times out (the loop was busy while the socket
// worker took it, and the clock's jump fires the read's timer before its answer is handled): the
// message is kept, not dropped as if nothing had come.
TEST_F(BtPipeTest, BytesThatCameAsTheReadTimedOutAreKept) {
  open(32768, kTotal, {"hs", "wait=bitfield", "sleep=300", "have=2"});
  ASSERT_TRUE(wait_log("bitfield"));
  engine_->run([] {
    // The loop thread is held here while the have arrives and the worker answers the read.
    ob_sleep(1500);
    ob_test_clock_advance(10500);
  });
  ASSERT_TRUE(peer_has(2));
  EXPECT_NE(state(), static_cast<u32>(PIPE_FAILURE));
}

// A silent peer: the pipe fails with -1 once its receive has waited too long.
TEST_F(BtPipeTest, SilentPeerFails) {
  open(32768, kTotal, {"hs", "wait=bitfield"});
  ASSERT_TRUE(wait_log("bitfield"));
  for (int tick = 1; tick <= 13 && state() != PIPE_FAILURE; ++tick) {
    ob_test_clock_advance(10000);
    engine_->wait_until([&] { return sink_.pipe->_pipe_state == PIPE_FAILURE; }, 300);
  }
  ASSERT_EQ(state(), static_cast<u32>(PIPE_FAILURE));
  EXPECT_EQ(error(), 0xFFFFFFFFu);
}

}  // namespace
