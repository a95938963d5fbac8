// The BitTorrent data manager over real sub-files, piece checker and tmp file (the scripted file
// manager below them) and a recording task: storage from both kinds of pipe, check results with
// their blame, have notices, the status codes, the tmp copy and an upload read.
#include "bt_download/bt_data_manager/bt_data_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bt_torrent_fixture.h"
#include "connect_manager/resource.h"
#include "data_manager/data_buffer.h"

namespace {

using namespace bttest;
using fitest::Ranges;
using fitest::ranges_of;

// What the data manager told its task.
struct Task {
  std::vector<u32> haves;
  u32 range_updates = 0;
  u32 closing_events = 0;
  u32 stop_reports = 0;
  std::vector<std::pair<u32, s32>> file_reports;
};

Task* g_task = nullptr;

s32 on_have(download_task*, u32 piece) {
  g_task->haves.push_back(piece);
  return 0;
}
s32 on_update(download_task*) {
  ++g_task->range_updates;
  return 0;
}
s32 on_report(download_task*, u32 file, s32 success) {
  g_task->file_reports.emplace_back(file, success);
  return 0;
}
s32 on_closed(download_task*) {
  ++g_task->closing_events;
  return 0;
}
s32 on_stop_report(download_task*, u32, const u32* record, u32) {
  for (int i = 0; i < BT_REPORT_PARA_COUNT; ++i) EXPECT_EQ(record[i], 0u);
  ++g_task->stop_reports;
  return 0;
}

constexpr bdm_task_hooks kHooks{nullptr, on_have, on_update, nullptr, on_report, nullptr, on_closed, on_stop_report};

class BtDataManagerTest : public BtTorrentFixture {
 protected:
  void SetUp() override {
    BtTorrentFixture::SetUp();
    ASSERT_EQ(bdm_init_module(), 0);
    bdm_set_task_hooks(&kHooks);
    g_task = &task_;
    init_resource_info(&peer_, BT_RESOURCE_TYPE);
    init_resource_info(&other_, BT_RESOURCE_TYPE);
  }
  void TearDown() override {
    if (live_) stop();
    bdm_set_task_hooks(nullptr);
    g_task = nullptr;
    bdm_uninit_module();
    uninit_resource_info(&peer_);
    uninit_resource_info(&other_);
    BtTorrentFixture::TearDown();
  }

  void start(const std::vector<u32>& selected, std::map<std::string, std::string> info = {}) {
    parse_torrent(std::move(info));
    const std::string data = data_path();
    ASSERT_EQ(bdm_init_struct(&bdm_, reinterpret_cast<download_task*>(&task_), tp_, selected.data(),
                              static_cast<u32>(selected.size()), data.c_str(), static_cast<u32>(data.size())),
              0);
    live_ = true;
    EXPECT_EQ(bdm_get_status_code(&bdm_), 101u);
    tick();
  }
  void stop() {
    ASSERT_EQ(bdm_uninit_struct(&bdm_), 0);
    live_ = false;
    EXPECT_EQ(bdm_get_status_code(&bdm_), 99u);
    fm_->run();
  }
  // One second of the task, with the disk and the checker's timer caught up.
  void tick() {
    bdm_on_time(&bdm_);
    settle();
  }
  void settle() {
    for (int i = 0; i < 20 && (fm_->pending() != 0 || bt_checker_is_waiting(&bdm_._piece_checker) != 0); ++i) {
      fm_->run();
      bt_checker_on_timer(&bdm_._piece_checker);
    }
    fm_->run();
  }

  // Padded unit u as a peer-wire pipe hands it over (corrupt: a byte flipped).
  void feed(u32 u, resource* res, bool corrupt = false) {
    u32 file = 0;
    range unit{u, 1}, in_file{};
    ASSERT_EQ(brs_padding_range_to_sub_file_range(&bdm_._range_switch, &unit, &file, &in_file), 0);
    std::string bytes = unit_bytes(file, in_file._index);
    if (corrupt) bytes[bytes.size() / 2] ^= 0x5A;
    u32 length = 0;
    char* buffer = pool_buffer(bytes, &length);
    EXPECT_EQ(bdm_bt_pipe_put_data(&bdm_, &unit, &buffer, static_cast<u32>(bytes.size()), length, res), 0);
    EXPECT_EQ(buffer, nullptr);
  }
  void feed(const std::vector<u32>& units, resource* res) {
    for (u32 u : units) feed(u, res);
  }
  Ranges received() { return ranges_of(&bdm_._range_download_info._recv_range_list); }
  Ranges needed() { return ranges_of(&bdm_._range_download_info._need_download_range_list); }
  Ranges uncomplete(s32* answer = nullptr) {
    range_list out;
    range_list_init(&out);
    const s32 got = bdm_get_uncomplete_range(&bdm_, &out);
    if (answer != nullptr) *answer = got;
    Ranges r = ranges_of(&out);
    range_list_clear(&out);
    return r;
  }
  std::string final_file(const std::string& name) { return nbtest::read_file(dir_.path() + "/t/" + name); }
  bool exists(const std::string& name) { return ::access((dir_.path() + "/t/" + name).c_str(), F_OK) == 0; }
  // Piece 2 (units 4-6 of b) from one resource, unit 5 corrupt.
  void feed_bad_piece_2(resource* res) {
    feed(4, res);
    feed(5, res, true);
    feed(6, res);
    settle();
  }

  Task task_;
  bt_data_manager bdm_{};
  bool live_ = false;
  resource peer_{};
  resource other_{};
};

TEST_F(BtDataManagerTest, UnitsInRandomOrderGiveIdenticalFilesAndEachHaveOnce) {
  start({0, 1});
  EXPECT_EQ(uncomplete(), (Ranges{{0, 12}}));  // a, b and the tmp units of c in piece 4
  std::vector<u32> order(12);
  for (u32 u = 0; u < 12; ++u) order[u] = u;
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  for (u32 u : order) {
    feed(u, &peer_);
    settle();
  }
  for (int i = 0; i < 5; ++i) tick();  // the result pass: CIDs, closes, final names
  std::vector<u32> haves = task_.haves;
  std::sort(haves.begin(), haves.end());
  // Piece 5, of the unselected c, lies in the tmp range of piece 4 and is verified with it.
  EXPECT_EQ(haves, (std::vector<u32>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(fitest::sha1_of(final_file("a")), fitest::sha1_of(file_bytes(0)));
  EXPECT_EQ(fitest::sha1_of(final_file("b")), fitest::sha1_of(file_bytes(1)));
  EXPECT_FALSE(exists("c"));
  EXPECT_FALSE(exists("a.bv"));
  EXPECT_FALSE(exists("b.bv.cfg"));
  EXPECT_EQ(bdm_get_status_code(&bdm_), 100u);
  EXPECT_EQ(bdm_get_file_status(&bdm_, 0), BFM_FINISHED);
  EXPECT_EQ(bdm_get_file_status(&bdm_, 2), BT_ERR_FILE_INDEX);
  EXPECT_EQ(task_.stop_reports, 2u);
}

TEST_F(BtDataManagerTest, DataThatDoesNotFitItsPlaceIsDroppedWithoutError) {
  start({0, 1});
  const u32 half = kUnit / 2;
  struct Case {
    const char* what;
    bool speedup;
    u32 file;      // speed-up pipes: the file; peer wire: unused
    range r;       // padded (peer wire) or file range (speed-up)
    u32 length;    // bytes handed over
    Ranges after;  // the received units afterwards
  } cases[] = {
      {"peer wire over two files", false, 0, {2, 2}, 2 * kUnit, {}},
      {"speed-up half unit in the middle", true, 1, {2, 1}, half, {}},
      {"speed-up part unit at the end", true, 1, {6, 1}, static_cast<u32>(kSizes[1] - 6 * kUnit), {{9, 1}}},
      {"speed-up whole unit", true, 1, {0, 1}, kUnit, {{3, 1}, {9, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    u32 length = 0;
    char* buffer = nullptr;
    const u32 room = std::max<u32>(c.length, kUnit);
    length = room;
    ASSERT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), 0);
    std::memset(buffer, 0, length);
    if (c.speedup) {
      std::string bytes = unit_bytes(c.file, c.r._index).substr(0, c.length);
      std::memcpy(buffer, bytes.data(), bytes.size());
      EXPECT_EQ(bdm_speedup_pipe_put_data(&bdm_, c.file, &c.r, &buffer, c.length, length, &other_), 0);
    } else {
      EXPECT_EQ(bdm_bt_pipe_put_data(&bdm_, &c.r, &buffer, c.length, length, &other_), 0);
    }
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(received(), c.after);
  }
}

TEST_F(BtDataManagerTest, ADuplicateKeepsItsMarkAndReachesTheCheckerOnlyThroughTheTmpFile) {
  start({0, 1});
  feed({5, 6}, &peer_);  // units of piece 3 (6-8) and 2 (4-6), no piece complete
  feed(2, &peer_);       // a tmp unit of piece 1
  settle();
  const u32 reads = fm_->async_reads;
  feed(6, &peer_);  // already stored, outside the tmp ranges: nothing more happens
  settle();
  EXPECT_EQ(received(), (Ranges{{2, 1}, {5, 2}}));
  EXPECT_EQ(fm_->async_reads, reads);
  feed({3, 4}, &peer_);  // piece 2 complete, and piece 1 once its tmp copies are written
  settle();
  EXPECT_EQ(task_.haves, (std::vector<u32>{2, 1}));
  const u32 writes = static_cast<u32>(fm_->written.size());
  feed(2, &peer_);  // stored already, but the tmp file takes a copy: piece 1 is checked again
  settle();
  EXPECT_EQ(received(), (Ranges{{2, 5}}));
  EXPECT_GT(fm_->written.size(), writes);
  EXPECT_EQ(task_.haves, (std::vector<u32>{2, 1}));  // verified again, no second have
}

TEST_F(BtDataManagerTest, ACorruptPieceFromOnePeerIsBlamedAndNeededAgainAndAPassLaterSendsOneHave) {
  start({0, 1});
  feed_bad_piece_2(&peer_);
  EXPECT_TRUE(task_.haves.empty());
  EXPECT_EQ(peer_._error_blocks, 1);
  EXPECT_EQ(received(), Ranges{});
  EXPECT_EQ(needed(), (Ranges{{0, 10}}));
  EXPECT_EQ(list_size(&bdm_._correct_manager._error_block_list), 1u);
  // Two writers of one piece: nobody is blamed.
  feed(4, &other_);
  feed(5, &peer_, true);
  feed(6, &other_);
  settle();
  EXPECT_EQ(peer_._error_blocks, 1);
  EXPECT_EQ(other_._error_blocks, 0);
  feed({4, 5, 6}, &other_);
  settle();
  EXPECT_EQ(task_.haves, std::vector<u32>{2});
  EXPECT_EQ(list_size(&bdm_._correct_manager._error_block_list), 0u);  // the pass forgets the failures
  EXPECT_EQ(received(), (Ranges{{4, 3}}));
}

TEST_F(BtDataManagerTest, RepeatedFailuresTrustOnlyTheOriginOrFailTheFile) {
  for (bool origin : {true, false}) {
    SCOPED_TRACE(origin ? "the origin wrote it" : "a peer wrote it again and again");
    start({0, 1});
    if (origin) correct_manager_set_origin_res(&bdm_._correct_manager, &peer_);
    const int rounds = origin ? 1 : 6;
    for (int round = 0; round < rounds; ++round) feed_bad_piece_2(&peer_);
    if (origin) {
      EXPECT_EQ(bdm_get_status_code(&bdm_), static_cast<u32>(BDM_STATUS_ORIGIN_ONLY));
      EXPECT_EQ(bdm_get_file_err_code(&bdm_, 1), 0);
    } else {
      EXPECT_EQ(bdm_get_file_err_code(&bdm_, 1), BFM_ERR_TOO_MANY_CHECK_FAILURES);
      EXPECT_EQ(bdm_get_file_status(&bdm_, 1), BFM_FAILED);
      // a finishes beside the failed b: 15400.
      feed({0, 1, 2, 3, 4}, &other_);
      settle();
      for (int i = 0; i < 5; ++i) tick();
      EXPECT_EQ(bdm_get_file_status(&bdm_, 0), BFM_FINISHED);
      EXPECT_EQ(bdm_get_status_code(&bdm_), static_cast<u32>(BDM_STATUS_SOME_FAILED));
    }
    stop();
    init_resource_info(&peer_, BT_RESOURCE_TYPE);
    if (tp_ != nullptr) tp_destroy(tp_);
    tp_ = nullptr;
  }
}

TEST_F(BtDataManagerTest, AFailedPieceLeavesTheDataOfAFileWithHubBlockHashesAlone) {
  start({0, 1});
  const std::string bcid = fitest::sha1_of(file_bytes(1));
  ASSERT_EQ(bdm_set_hub_return_info(&bdm_, 1, compute_block_size(kSizes[1]), reinterpret_cast<const u8*>(bcid.data()),
                                    1, kSizes[1]),
            0);
  feed(2, &peer_, true);  // piece 1: a's last unit corrupt, b's first two
  feed({3, 4}, &peer_);
  settle();
  EXPECT_TRUE(task_.haves.empty());
  EXPECT_EQ(received(), (Ranges{{3, 2}}));  // b keeps its units; a's is needed again
  const range a_unit{2, 1}, b_units{0, 2};
  EXPECT_EQ(bfm_range_is_cached(&bdm_._bt_file_manager, 0, &a_unit), 0);
  EXPECT_EQ(bfm_range_is_cached(&bdm_._bt_file_manager, 1, &b_units), 1);
}

TEST_F(BtDataManagerTest, WithEveryNeededUnitInTheNextChunkOfABigFileComesOut) {
  settings_set_int_item("bt.max_cur_downloading_size", 65536);  // b (100000 bytes) goes in chunks
  bfm_init_module();
  start({1});
  const Ranges first = needed();
  ASSERT_EQ(first, (Ranges{{3, 4}}));
  s32 answer = -1;
  uncomplete(&answer);
  EXPECT_EQ(answer, 0) << "the first chunk is no news";
  feed({3, 4, 5, 6}, &peer_);
  settle();
  // The next chunk (7-9), beside the tmp units of a (2) and c (10-11) that pieces 1 and 4 need;
  // the answer 1 tells the dispatcher that the data manager moved on.
  EXPECT_EQ(uncomplete(&answer), (Ranges{{2, 1}, {7, 5}}));
  EXPECT_EQ(answer, 1);
  uncomplete(&answer);
  EXPECT_EQ(answer, 0);
}

TEST_F(BtDataManagerTest, TearDownTellsTheTaskOnceTheFilesAreClosed) {
  start({0, 1});
  feed({0, 1}, &peer_);
  ASSERT_EQ(bdm_uninit_struct(&bdm_), 0);
  live_ = false;
  EXPECT_EQ(bdm_get_status_code(&bdm_), 99u);
  EXPECT_EQ(task_.closing_events, 0u);
  fm_->run();
  EXPECT_EQ(task_.closing_events, 1u);
}

TEST_F(BtDataManagerTest, UnitsHeldOnlyInTheTmpFileReachTheirFileWhenItStartsOneAtATime) {
  // First b alone: a's last unit is kept only in the tmp file, for piece 1.
  start({1});
  feed({2, 3, 4}, &peer_);
  settle();
  EXPECT_EQ(task_.haves, std::vector<u32>{1});
  stop();
  tp_destroy(tp_);
  tp_ = nullptr;

  // Then a and b: a's unit comes from the tmp file when a starts, one unit at a time.
  parse_torrent();
  const u32 both[] = {0, 1};
  const std::string data = data_path();
  ASSERT_EQ(bdm_init_struct(&bdm_, reinterpret_cast<download_task*>(&task_), tp_, both, 2, data.c_str(),
                            static_cast<u32>(data.size())),
            0);
  live_ = true;
  bdm_on_time(&bdm_);
  EXPECT_EQ(bdm_._tmp_copy_busy, 1u);
  EXPECT_EQ(ranges_of(&bdm_._tmp_copy_list), (Ranges{{2, 3}}));
  settle();
  EXPECT_EQ(bdm_._tmp_copy_busy, 0u);
  EXPECT_EQ(bdm_._tmp_copy_list._head_node, nullptr);
  const range unit{2, 1};
  EXPECT_EQ(bfm_range_is_cached(&bdm_._bt_file_manager, 0, &unit), 1);
  EXPECT_EQ(received(), (Ranges{{2, 3}}));

  // A failed tmp read leaves the unit to copy (and not received) until the next tick.
  range_list_delete_range(&bdm_._range_download_info._recv_range_list, &unit, nullptr, nullptr);
  range_list_add_range(&bdm_._tmp_copy_list, &unit, nullptr, nullptr);
  fm_->read_result = FM_ERR_SHORT_TRANSFER;
  bdm_on_time(&bdm_);
  fm_->run();
  fm_->read_result = 0;
  EXPECT_EQ(bdm_._tmp_copy_busy, 0u);
  EXPECT_EQ(ranges_of(&bdm_._tmp_copy_list), (Ranges{{2, 1}}));
  tick();
  EXPECT_EQ(bdm_._tmp_copy_list._head_node, nullptr);
  EXPECT_EQ(received(), (Ranges{{2, 3}}));
}

// A take from a dry pool sends to the disk the cached units of the files that have nothing on its
// way there; a file whose write is out keeps its units until that write is back (forcing it at
// every refused take would write it a unit at a time).
TEST_F(BtDataManagerTest, ADryPoolFlushesOnlyTheFilesWithNothingOnItsWayToTheDisk) {
  dm_data_buffer_unint();
  ASSERT_EQ(initialize_data_buffer_pool(kUnit, 1, 5, 4 * kUnit, 8 * kUnit), 0);  // flushes at 4 units
  start({0, 1});
  settle();
  feed({3, 4, 5, 6}, &peer_);  // b's first four: flushed, on their way (not yet written)
  feed({0}, &peer_);           // a: one cached, nothing on its way
  const range kFirst{0, 1};
  feed({7}, &peer_);           // b: one cached
  std::vector<char*> held;
  auto dry_take = [&] {
    for (;;) {  // the rest of the pool
      u32 length = kUnit;
      char* b = nullptr;
      if (dm_get_buffer_from_data_buffer(&length, &b) != 0) break;
      held.push_back(b);
    }
    u32 length = kUnit;
    char* b = nullptr;
    EXPECT_EQ(bdm_get_data_buffer(&bdm_, &b, &length), DATA_BUFFER_ALLOC_FULL);
  };
  auto fifth_written = [&] {
    return std::count_if(fm_->written.begin(), fm_->written.end(), [](const range& w) { return w._index == 4; });
  };
  dry_take();
  fm_->run();
  EXPECT_EQ(fifth_written(), 0);  // b's first four went; its fifth stays cached
  EXPECT_TRUE(file_info_range_is_write(bfm_get_sub_file(&bdm_._bt_file_manager, 0)->_file_info, &kFirst));
  dry_take();  // nothing of b on its way now
  fm_->run();
  EXPECT_EQ(fifth_written(), 1);
  for (char*& b : held) dm_free_buffer_to_data_buffer(kUnit, &b);
}

// The pipes keep the pool at its cap: a unit of a tmp range put then still gets its copy in the
// tmp file, so its piece is verified without fetching the unit a second time.
TEST_F(BtDataManagerTest, ATmpUnitPutWhileThePoolIsAtItsCapIsCopiedAllTheSame) {
  dm_data_buffer_unint();
  ASSERT_EQ(initialize_data_buffer_pool(kUnit, 1, 5, 4 * kUnit, 8 * kUnit), 0);
  start({0, 1});
  settle();
  feed({3, 4}, &peer_);
  settle();
  u32 file = 0;
  range unit{2, 1}, in_file{};  // a's last unit: the tmp range of piece 1
  ASSERT_EQ(brs_padding_range_to_sub_file_range(&bdm_._range_switch, &unit, &file, &in_file), 0);
  const std::string bytes = unit_bytes(file, in_file._index);
  u32 length = 0;
  char* buffer = pool_buffer(bytes, &length);
  std::vector<char*> held;
  for (;;) {  // the rest of the pool
    u32 l = kUnit;
    char* b = nullptr;
    if (dm_get_buffer_from_data_buffer(&l, &b) != 0) break;
    held.push_back(b);
  }
  EXPECT_EQ(bdm_bt_pipe_put_data(&bdm_, &unit, &buffer, static_cast<u32>(bytes.size()), length, &peer_), 0);
  for (char*& b : held) dm_free_buffer_to_data_buffer(kUnit, &b);
  settle();
  EXPECT_EQ(task_.haves, (std::vector<u32>{1}));
  range_list tmp_need;
  range_list_init(&tmp_need);
  bt_checker_get_need_download_range(&bdm_._piece_checker, &tmp_need);
  EXPECT_EQ(ranges_of(&tmp_need), (Ranges{{8, 4}}));  // piece 4's, nothing of piece 1
  range_list_clear(&tmp_need);
}

TEST_F(BtDataManagerTest, AnUploadReadOfCachedUnitsCompletesAtOnce) {
  start({0, 1});
  feed({3, 4}, &peer_);
  settle();
  struct Done {
    int calls = 0;
    s32 result = -9;
    std::string bytes;
  } done;
  bt_range r{40000 + 100, 16384};
  char buffer[16384];
  auto cb = [](void* pipe, bt_range*, char* data, s32 result, u32 length) {
    auto* d = static_cast<Done*>(pipe);
    ++d->calls;
    d->result = result;
    d->bytes.assign(data, length);
  };
  ASSERT_EQ(bdm_bt_pipe_read_data_buffer(&bdm_, &r, buffer, sizeof(buffer), cb, &done), 0);
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.result, 0);
  EXPECT_EQ(done.bytes, stream_.substr(40000 + 100, 16384));
}

}  // namespace
