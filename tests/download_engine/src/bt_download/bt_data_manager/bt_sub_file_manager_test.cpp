// The sub-file manager over a temporary data directory and the scripted file manager: set-up
// (what lies on disk for each selected file), path limits, chunks of a file larger than the
// budget, the opening order, slow files, success with its content-id checks and the rename,
// byte counters by source and the tear-down, as a recording data manager sees them.
#include "bt_download/bt_data_manager/bt_sub_file_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../data_manager/file_info/fake_file_manager.h"
#include "../../data_manager/file_info/file_info_fixture.h"
#include "../../data_manager/resume_file/resume_test_util.h"
#include "../../engine_test_env.h"
#include "../torrent_builder.h"
#include "common/mempool.h"
#include "connect_manager/resource.h"
#include "data_manager/cid_checker.h"
#include "data_manager/data_buffer.h"
#include "data_manager/data_manager.h"
#include "data_manager/data_receiver.h"
#include "data_manager/file_info.h"
#include "http_data_pipe/http_resource.h"
#include "interface/ob_fs.h"
#include "nb_test_support.h"
#include "p2p_data_pipe/p2p_data_pipe.h"

namespace {

using namespace torrenttest;
using resumetest::le32;
using resumetest::le64;

// Drives the manager of a torrent's selected files through its life: set-up, ticks that open
// files, incoming units, verification, rename and tear-down. A test parses a torrent, calls
// set_up, then alternates tick and put_units with runs of the scripted file manager. File
// operations stay queued until run or run_one, which lets a test look at the state between a
// request and its completion. What the manager tells its owner arrives in Recorder as lines of
// text, and the tests compare these lines and their order. The fixture ends a live manager before
// a new set-up and before its modules go.
constexpr u32 kUnit = 16384;

// The data manager's side: every call as a line of text.
struct Recorder {
  std::vector<std::string> calls;
  std::function<void(u32)> on_verify;  // check_if_download_success

  // The owner handed to bfm_init_struct comes back as the first argument of each callback; here it
  // is the fixture's rec_.
  static Recorder* of(void* owner) { return static_cast<Recorder*>(owner); }
  // A range reads as first unit, plus sign, number of units: "0+7" is units 0 to 6.
  static std::string r(const range* x) { return std::to_string(x->_index) + "+" + std::to_string(x->_num); }
  void note(const std::string& line) { calls.push_back(line); }
  // The calls that start with prefix, in order.
  std::vector<std::string> only(const std::string& prefix) const {
    // The match is by prefix alone, so "stop" also picks up the final "stopped"; the expected
    // lists of the tear-down tests include it for that reason.
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
    }
    return out;
  }

  // The comma operator records the line and then yields 0, so the manager sees each of these calls
  // succeed.
  static int add(void* o, u32 i, const range* x) { return of(o)->note("add " + std::to_string(i) + " " + r(x)), 0; }
  static int del(void* o, u32 i, const range* x) { return of(o)->note("delete " + std::to_string(i) + " " + r(x)), 0; }
  static int start(void* o, u32 i, range_list* received) {
    // The second number is how many units the file already has when it starts: "start 3 3" is file
    // 3 resuming with three units.
    return of(o)->note("start " + std::to_string(i) + " " + std::to_string(range_list_get_total_num(received))), 0;
  }
  static int stop(void* o, u32 i) { return of(o)->note("stop " + std::to_string(i)), 0; }
  static int hub(void* o, u32 i) { return of(o)->note("hub " + std::to_string(i)), 0; }
  static int checked(void* o, u32 i, const range* x, s32 ok) {
    return of(o)->note("checked " + std::to_string(i) + " " + r(x) + " " + std::to_string(ok)), 0;
  }
  // Only notes the question. The answer that the pieces are verified comes later, when a test sets
  // the file's error code to 0.
  static int verify(void* o, u32 i) {
    of(o)->note("verify " + std::to_string(i));
    if (of(o)->on_verify) of(o)->on_verify(i);
    return 0;
  }
  static int success(void* o) { return of(o)->note("download success"), 0; }
  static int failed(void* o, s32 code) { return of(o)->note("download failed " + std::to_string(code)), 0; }
  static int task_report(void* o) { return of(o)->note("task report"), 0; }
  static int del_tmp(void* o) { return of(o)->note("delete tmp"), 0; }
  static int report(void* o, u32 i, s32 ok) {
    return of(o)->note("report " + std::to_string(i) + " " + std::to_string(ok)), 0;
  }
  static int stopped(void* o) { return of(o)->note("stopped"), 0; }
};

// The entries are matched to the struct's fields by position. Several share one signature (add and
// del; stop, hub and verify), so two swapped entries would still compile and only the recorded
// lines would show it.
const bfm_data_manager_ops kOps{Recorder::add,     Recorder::del,     Recorder::start,   Recorder::stop,
                                Recorder::hub,     Recorder::checked, Recorder::verify,  Recorder::success,
                                Recorder::failed,  Recorder::task_report, Recorder::del_tmp, Recorder::report,
                                Recorder::stopped};

class SubFileManagerTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    settings_set_int_item("data_buffer.max_alloc_buffer_size", 64 << 20);
    ASSERT_EQ(init_tp_module(), 0);
    ASSERT_EQ(init_data_manager_module(), 0);
    ASSERT_EQ(init_file_info_slabs(), 0);
    ASSERT_EQ(init_http_resource_module(), 0);
    fm_ = std::make_unique<fakefm::FakeFileManager>();
    bfm_set_data_manager_ops(&kOps);
    data_ = dir_.path() + "/data/";
  }
  void TearDown() override {
    // The manager goes first: its closes still run through the scripted file manager and need the
    // modules, which are released after it.
    tear_down();
    tp_destroy(tp_);
    fm_.reset();
    bfm_set_data_manager_ops(nullptr);
    // Buffers the pool keeps for reuse count as allocated too, so the two numbers agree only when
    // each buffer handed out has come back.
    EXPECT_EQ(dm_data_buffer_allocated_bytes(), dm_data_buffer_cached_bytes()) << "a buffer leaked";
    uninit_http_resource_module();
    uninit_file_info_slabs();
    uninit_data_manager_module();
    uninit_tp_module();
    EngineTest::TearDown();
  }
  // Tear-down of a live manager, run to its end.
  void tear_down() {
    // Does nothing without a live manager, so it can run after a failed set-up or after a test
    // that has ended the manager itself.
    if (!live_) return;
    ASSERT_EQ(bfm_uninit_struct(&m_), 0);
    // bfm_uninit_struct only begins the tear-down. The engine files close in this run, and the
    // "stopped" notice comes with it.
    fm_->run();
    live_ = false;
    EXPECT_EQ(rec_.only("stopped").size(), 1u);
  }
  void parse(const std::string& torrent) {
    tp_destroy(tp_);
    tp_ = nullptr;
    const std::string path = dir_.file("t" + std::to_string(count_++) + ".torrent");
    ASSERT_TRUE(nbtest::write_file(path, torrent));
    ASSERT_EQ(tp_create(&tp_, 0, nullptr), 0);
    tp_set_exist_seed_title_name(tp_, "t", 1);
    ASSERT_EQ(tp_task_parse_seed(tp_, path.c_str()), 0);
  }
  int set_up(const std::vector<u32>& selected, const std::string& data_path) {
    tear_down();
    // Cleared after the old manager's tear-down, so its "stop" lines do not mix with those of the
    // new one.
    rec_.calls.clear();
    const int ret = bfm_init_struct(&m_, &rec_, tp_, selected.data(), static_cast<u32>(selected.size()),
                                    data_path.c_str(), static_cast<u32>(data_path.size()));
    // A refused set-up leaves nothing to tear down.
    live_ = ret == 0;
    return ret;
  }
  void put(const std::string& relative, const std::string& bytes) {
    const std::string path = data_ + relative;
    // Keeps the path up to its last slash, which is the directory the file needs.
    ob_mkdir(path.substr(0, path.rfind('/') + 1).c_str());
    ASSERT_TRUE(nbtest::write_file(path, bytes));
  }
  bool exists(const std::string& relative) { return ob_file_exist((data_ + relative).c_str()) != 0; }
  // One tick of the data manager.
  void tick() {
    bfm_handle_file_err_code(&m_);
    bfm_dispatch_common_file(&m_);
  }
  // Units of content into file index (the unit range starting at unit), from res.
  int put_units(u32 index, const std::string& content, u32 unit, u32 num, resource* res) {
    // Goes in as the size wanted and comes back as the size of the buffer; the same value must be
    // passed on when the buffer is handed over or freed.
    u32 length = num * kUnit;
    char* buffer = nullptr;
    EXPECT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), 0);
    const size_t at = static_cast<size_t>(unit) * kUnit;
    // The file's last unit may be short: unit 2 of 40,000 bytes carries 40,000 - 32,768 = 7,232.
    // The data length n and the buffer size are therefore passed separately.
    const size_t n = std::min<size_t>(content.size() - at, static_cast<size_t>(num) * kUnit);
    std::memcpy(buffer, content.data() + at, n);
    const range r{unit, num};
    const int ret = bfm_put_data(&m_, index, &r, &buffer, static_cast<u32>(n), length, res);
    // A buffer the manager takes over is cleared in the caller. One that is still set, as after a
    // refused unit, has to be freed here or the leak check in TearDown fails.
    if (buffer != nullptr) dm_free_buffer_to_data_buffer(length, &buffer);
    return ret;
  }
  // The whole content into file index, written and checked.
  void put_file(u32 index, const std::string& content, resource* res) {
    // Rounded up so that the tail gets a unit of its own: 40,000 bytes make 3 units.
    const u32 units = static_cast<u32>((content.size() + kUnit - 1) / kUnit);
    for (u32 u = 0; u < units; ++u) ASSERT_EQ(put_units(index, content, u, 1, res), 0) << u;
    // The units may still sit in the cache. The flush queues their writes, and the run carries
    // them out with the checks that follow.
    bfm_notify_flush_data(&m_);
    fm_->run();
  }

  // A resume file that claims units 0 to 2 written of a download of `size` bytes.
  static std::string resume_file(const std::string& name, u64 size) {
    return le32(5) + le32(16384) + le64(size) + std::string(1, '\1') + le32(static_cast<u32>(name.size())) +
           name + le32(0) + le32(0) + le32(262144) + le32(20) + le32(0) + le32(1) + le32(0) + le32(3) +
           le32(0);
  }

  nbtest::TempDir dir_;
  std::unique_ptr<fakefm::FakeFileManager> fm_;
  std::string data_;
  int count_ = 0;
  torrent_parser* tp_ = nullptr;
  bt_file_manager m_{};
  bool live_ = false;
  Recorder rec_;
};

TEST_F(SubFileManagerTest, SetUpFindsWhatLiesOnDisk) {
  // One file for each state that set-up can meet: empty, complete, of the wrong size, resumable, a
  // resume file without data, nothing on disk, and not selected. The expectations below use their
  // positions, 0 to 6.
  parse(multi_torrent("t", {{{"empty"}, 0},
                            {{"done.bin"}, 5000},
                            {{"wrong.bin"}, 5000},
                            {{"d", "resume.bin"}, 100000},
                            {{"orphan.bin"}, 70000},
                            {{"fresh.bin"}, 20000},
                            {{"unselected"}, 3}}));
  put("t/done.bin", std::string(5000, 'a'));
  put("t/wrong.bin", std::string(4999, 'a'));
  put("t/d/resume.bin.bv", std::string(100000, 'b'));
  put("t/d/resume.bin.bv.cfg", resume_file("resume.bin.bv", 100000));
  put("t/orphan.bin.bv.cfg", resume_file("orphan.bin.bv", 70000));
  ASSERT_EQ(set_up({0, 1, 2, 3, 4, 5}, data_.substr(0, data_.size() - 1)), 0);  // no '/': one is added

  // For the resumed file, 3 units are 49,152 of 100,000 bytes, which rounds down to 49 percent.
  // The empty file has received nothing and still counts as 100 percent.
  struct Expect {
    u32 index;
    s32 status;
    u64 received;
    u32 percent;
  } expect[] = {{0, BFM_FINISHED, 0, 100},   {1, BFM_FINISHED, 5000, 100},
                {2, BFM_WAITING, 0, 0},      {3, BFM_WAITING, 3 * 16384, 49},
                {4, BFM_WAITING, 0, 0},      {5, BFM_WAITING, 0, 0}};
  for (const Expect& e : expect) {
    SCOPED_TRACE(e.index);
    EXPECT_EQ(bfm_get_file_status(&m_, e.index), e.status);
    EXPECT_EQ(bfm_get_sub_file_download_data_size(&m_, e.index), e.received);
    EXPECT_EQ(bfm_get_sub_file_writed_data_size(&m_, e.index), e.received);
    EXPECT_EQ(bfm_get_sub_file_percent(&m_, e.index), e.percent);
    EXPECT_EQ(bfm_get_file_err_code(&m_, e.index), 0);
  }
  EXPECT_TRUE(exists("t/empty"));              // created at set-up
  EXPECT_FALSE(exists("t/wrong.bin"));         // another size: downloaded again
  EXPECT_TRUE(exists("t/d/resume.bin.bv"));    // resumes
  EXPECT_FALSE(exists("t/orphan.bin.bv.cfg"));  // a resume file without its data starts fresh
  // An unselected file has no entry: its status is an error code, its size 0.
  EXPECT_EQ(bfm_get_file_status(&m_, 6), BT_ERR_FILE_INDEX);
  EXPECT_EQ(bfm_get_sub_file_size(&m_, 6), 0u);
  EXPECT_EQ(bfm_get_total_file_download_data_size(&m_), 5000u + 3 * 16384);
  EXPECT_EQ(bfm_get_total_file_writed_data_size(&m_), 5000u + 3 * 16384);
  // The percentage is taken over the 200,000 bytes of the selected files, while the total size
  // below also counts the 3 bytes of the unselected one.
  EXPECT_EQ(bfm_get_total_file_percent(&m_), (5000u + 3 * 16384) * 100 / 200000);
  EXPECT_EQ(bfm_get_total_file_size(&m_), 200003u);
  EXPECT_EQ(m_._all_finished, 0u);
  EXPECT_EQ(bfm_get_sub_file_type(&m_, 1), 1);  // ".bin"
  EXPECT_EQ(bfm_get_sub_file_type(&m_, 0), 2);
  // Preset to 9 so that the zeros prove the call wrote all four. Bytes found on disk at set-up
  // belong to no source.
  u64 server = 9, peer = 9, cdn = 9, cloud = 9;
  ASSERT_EQ(bfm_get_sub_file_dl_size(&m_, 3, &server, &peer, &cdn, &cloud), 0);
  EXPECT_EQ(server + peer + cdn + cloud, 0u);
  EXPECT_EQ(bfm_get_sub_file_dl_size(&m_, 6, &server, nullptr, nullptr, nullptr), BT_ERR_FILE_INDEX);

  // The resumed file opens first (the largest) with the units its resume file lists.
  tick();
  // Largest first: 100,000, 70,000, then 20,000 bytes. File 2 with its 5,000 bytes has to wait,
  // since three files are open already.
  EXPECT_EQ(rec_.only("start"), (std::vector<std::string>{"start 3 3", "start 4 0", "start 5 0"}));
  EXPECT_EQ(bfm_get_sub_file_download_data_size(&m_, 3), 3u * 16384);

  // Tear-down stops the waiting and downloading files and reports once, after the closes.
  ASSERT_EQ(bfm_uninit_struct(&m_), 0);
  EXPECT_TRUE(rec_.only("stopped").empty());  // the can-close notice comes on a later turn
  fm_->run();
  // This test ended the manager itself; without the reset the next set_up would tear it down a
  // second time.
  live_ = false;
  // Files 0 and 1 were finished at set-up and get no stop. File 2 gets one although it was still
  // waiting.
  EXPECT_EQ(rec_.only("stop"), (std::vector<std::string>{"stop 2", "stop 3", "stop 4", "stop 5", "stopped"}));
  EXPECT_TRUE(exists("t/d/resume.bin.bv.cfg"));  // kept for the next run

  // Only finished files selected: the whole task is finished at set-up.
  ASSERT_EQ(set_up({0, 1}, data_), 0);
  EXPECT_EQ(m_._all_finished, 1u);
  EXPECT_EQ(set_up({7}, data_), BT_ERR_FILE_INDEX);
  EXPECT_EQ(set_up({1, 1}, data_), BT_ERR_FILE_INDEX);  // a repeated index
}

TEST_F(SubFileManagerTest, PathLimits) {
  // data path + "t/" + name: a final path of exactly 1015 bytes is taken, 1016 is refused.
  const std::string data = data_;
  // The 2 bytes are the torrent's own directory, "t/".
  const size_t fixed = data.size() + 2;
  const std::string d(250, 'd'), e(250, 'e');  // directories of 502 bytes (the parser's room: 512)
  // Fills what remains of 1,015 bytes after the fixed part, the two directory names and their two
  // slashes; the second file's name is one byte longer.
  const std::string fits(1015 - fixed - (d.size() + e.size() + 2), 'n');
  parse(multi_torrent("t", {{{d, e, fits}, 1}, {{d, e, fits + "x"}, 1}}));
  ASSERT_EQ(set_up({0}, data), 0);
  char path[1100];
  ASSERT_EQ(bfm_get_final_path(&m_, 0, path, sizeof(path)), 0);
  EXPECT_EQ(std::string(path).size(), 1015u);
  EXPECT_EQ(set_up({1}, data), FILE_INFO_TOO_LONG);
  EXPECT_EQ(set_up({0}, std::string(511, 'p')), FILE_INFO_TOO_LONG);  // no room for the '/'
}

TEST_F(SubFileManagerTest, BigFilesAreHandedOutInChunks) {
  parse(multi_torrent("t", {{{"big"}, 1ll << 30}, {{"small"}, 100000}}, 1 << 20));
  ASSERT_EQ(set_up({0, 1}, data_), 0);
  bt_sub_file* big = bfm_get_sub_file(&m_, 0);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(bfm_update_big_file_downloading_range(&m_), 0);  // no big file yet
  ASSERT_EQ(bfm_add_file_downloading_range(&m_, big), 0);
  ASSERT_EQ(bfm_add_file_downloading_range(&m_, bfm_get_sub_file(&m_, 1)), 0);
  // A chunk is 19,200 units, or 314,572,800 bytes: the whole budget. Each call takes back the
  // current chunk before adding the next, and the last one holds the remaining 65,536 - 57,600 =
  // 7,936 units. The fourth call still returns 1 but makes no call to the owner. The small file
  // was handed out whole, in 7 units, and is left alone.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bfm_update_big_file_downloading_range(&m_), 1);
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{
                            "add 0 0+19200", "add 1 0+7", "delete 0 0+19200", "add 0 19200+19200",
                            "delete 0 19200+19200", "add 0 38400+19200", "delete 0 38400+19200",
                            "add 0 57600+7936"}));  // 65,536 units; the fourth call finds none left
  // A budget of 20 units over a 50-unit file.
  settings_set_int_item("bt.max_cur_downloading_size", 20 * 16384);
  // The module has to be initialised again for the changed budget to take effect.
  bfm_init_module();
  parse(multi_torrent("t", {{{"f"}, 50 * 16384 - 5}}));
  ASSERT_EQ(set_up({0}, data_), 0);
  ASSERT_EQ(bfm_add_file_downloading_range(&m_, bfm_get_sub_file(&m_, 0)), 0);
  // The file is 5 bytes short of 50 units and still takes 50. With 20 units per chunk the parts
  // are 20, 20 and 10, and the third call has nothing left to hand out.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bfm_update_big_file_downloading_range(&m_), 1);
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"add 0 0+20", "delete 0 0+20", "add 0 20+20",
                                                   "delete 0 20+20", "add 0 40+10"}));
  // The manager ends before the module gets its normal budget back, so the small one does not stay
  // behind for later tests.
  tear_down();
  settings_set_int_item("bt.max_cur_downloading_size", 314572800);
  bfm_init_module();
}

TEST_F(SubFileManagerTest, OpensTheLargestFilesFirstWithinTheCountAndTheBudget) {
  const s64 mb = 1 << 20;
  parse(multi_torrent("t", {{{"a"}, 10 * mb}, {{"b"}, 50 * mb}, {{"c"}, 50 * mb}, {{"d"}, 5 * mb}}, mb));
  ASSERT_EQ(set_up({0, 1, 2, 3}, data_), 0);
  tick();
  // The two files of 50 MiB come first, in index order as their sizes are equal, then the one of
  // 10 MiB. The last would still fit the budget, 115 of 300 MiB, so it is the limit of three open
  // files that holds it back.
  EXPECT_EQ(rec_.only("start"), (std::vector<std::string>{"start 1 0", "start 2 0", "start 0 0"}));
  EXPECT_EQ(rec_.only("hub"), (std::vector<std::string>{"hub 1", "hub 2", "hub 0"}));
  EXPECT_EQ(rec_.only("add"), (std::vector<std::string>{"add 1 0+3200", "add 2 0+3200", "add 0 0+640"}));
  EXPECT_EQ(m_._open_count, 3u);
  EXPECT_EQ(m_._open_size, static_cast<u64>(110 * mb));
  EXPECT_EQ(bfm_get_file_status(&m_, 3), BFM_WAITING);
  EXPECT_EQ(bfm_is_file_info_opening(&m_, 1), 1);
  // Acceleration is accepted only for a file that has been opened; file 3 is still waiting and is
  // refused.
  EXPECT_EQ(bfm_notify_create_speedup_file_info(&m_, 1), 0);
  EXPECT_EQ(bfm_notify_create_speedup_file_info(&m_, 3), BFM_ERR_REFUSED);
  EXPECT_EQ(bfm_range_is_can_read(&m_, 1), 0);  // still opening

  // A failed file is stopped; its slot frees only when its engine file has closed.
  ASSERT_EQ(bfm_set_bt_sub_file_err_code(&m_, 2, FILE_INFO_WRITE_FAILED), 0);
  EXPECT_EQ(bfm_get_file_status(&m_, 2), BFM_FAILED);
  EXPECT_EQ(bfm_get_file_err_code(&m_, 2), FILE_INFO_WRITE_FAILED);
  // The close of file 2 is still queued, so it keeps its place among the three and this tick
  // starts nothing.
  tick();
  EXPECT_EQ(rec_.only("start").size(), 3u);
  fm_->run();
  EXPECT_EQ(m_._open_count, 2u);
  // With the close done, the count is down to 2 and the waiting file gets the free place.
  tick();
  EXPECT_EQ(rec_.only("start").back(), "start 3 0");
  EXPECT_EQ(rec_.only("report"), std::vector<std::string>{"report 2 0"});
  tick();  // a failed file is not started again
  EXPECT_EQ(rec_.only("start").size(), 4u);
}

TEST_F(SubFileManagerTest, AFileThatReceivesNothingForTheIdleTicksFailsAsSlow) {
  // 0 plain, 1 with the hub's block hashes and acceleration running, 2 with every byte written.
  parse(multi_torrent("t", {{{"plain"}, 100000}, {{"hub"}, 100000}, {{"written"}, 100000}}));
  ASSERT_EQ(set_up({0, 1, 2}, data_), 0);
  tick();
  ASSERT_EQ(m_._open_count, 3u);
  // Any 20 bytes will do as a block hash, because no data arrives for it to be compared with.
  const std::string bcids(20, 'h');
  ASSERT_EQ(bfm_set_hub_return_info(&m_, 1, compute_block_size(100000), reinterpret_cast<const u8*>(bcids.data()), 1,
                                    100000),
            0);
  // Set by hand to the file's full size, so that the file looks completely written without any
  // unit having been put.
  bfm_get_sub_file(&m_, 2)->_write_snapshot = 100000;
  // The tick above opened the files. After it, 299 ticks without data are tolerated and the 300th
  // fails the file.
  for (int i = 0; i < 299; ++i) tick();
  EXPECT_EQ(bfm_get_file_status(&m_, 0), BFM_DOWNLOADING);
  tick();
  EXPECT_EQ(bfm_get_file_status(&m_, 0), BFM_FAILED);
  EXPECT_EQ(bfm_get_file_err_code(&m_, 0), BFM_ERR_SLOW);
  EXPECT_EQ(bfm_get_file_status(&m_, 1), BFM_DOWNLOADING);
  EXPECT_EQ(bfm_get_file_status(&m_, 2), BFM_DOWNLOADING);

  // Once acceleration stops, the hub's file counts its idle ticks too.
  bfm_notify_delete_speedup_file_info(&m_, 1);
  // The 300 ticks spent under acceleration did not fail the file; another 300 without it do.
  for (int i = 0; i < 300; ++i) tick();
  EXPECT_EQ(bfm_get_file_err_code(&m_, 1), BFM_ERR_SLOW);
  EXPECT_EQ(bfm_get_file_status(&m_, 2), BFM_DOWNLOADING);
  // One file is still downloading, so the task as a whole has no result yet.
  EXPECT_TRUE(rec_.only("download failed").empty());

  // Every file settled and not all finished: the task fails.
  bfm_set_bt_sub_file_err_code(&m_, 2, FILE_INFO_WRITE_FAILED);
  // Lets the failed file's engine file close before the tick that settles the task.
  fm_->run();
  tick();
  EXPECT_EQ(rec_.only("download failed"), std::vector<std::string>{"download failed " + std::to_string(BFM_ERR_SOME_FILES_FAILED)});
  EXPECT_TRUE(rec_.only("download success").empty());
}

TEST_F(SubFileManagerTest, AVerifiedFileTakesItsNameOnlyWhenItsEngineFileHasClosed) {
  const std::string content = fitest::random_bytes(40000, 7);
  parse(multi_torrent("t", {{{"d", "f.bin"}, 40000}}));
  ASSERT_EQ(set_up({0}, data_), 0);
  tick();
  resource peer{};
  init_resource_info(&peer, BT_RESOURCE_TYPE);
  put_file(0, content, &peer);
  fm_->run();
  // All written, no hub hashes: the data manager is asked whether the pieces are verified.
  EXPECT_EQ(rec_.only("verify"), std::vector<std::string>{"verify 0"});
  // The code marks a state of waiting here, not a failure: the file can already be read, and each
  // tick repeats the question until an answer comes.
  EXPECT_EQ(bfm_get_file_err_code(&m_, 0), BFM_ERR_WAIT_PIECE_CHECK);
  EXPECT_EQ(bfm_range_is_can_read(&m_, 0), 1);
  EXPECT_EQ(bfm_get_sub_file_writed_data_size(&m_, 0), 40000u);
  tick();  // still waiting: asked again
  EXPECT_EQ(rec_.only("verify").size(), 2u);

  // No memory for the CID: retried on the next tick.
  mpool_test_fail_allocations(0);
  // The zero code is the data manager's answer that the pieces are verified. The CID is computed
  // within this call, which is why the allocation failure is switched on just around it.
  ASSERT_EQ(bfm_set_bt_sub_file_err_code(&m_, 0, 0), 0);
  mpool_test_fail_allocations(-1);
  EXPECT_EQ(bfm_get_file_err_code(&m_, 0), BFM_ERR_CID_NO_MEMORY);
  // The file stays in the downloading state with this code, and that is what lets the next tick
  // try the CID again.
  EXPECT_EQ(bfm_get_file_status(&m_, 0), BFM_DOWNLOADING);
  tick();
  EXPECT_EQ(bfm_get_file_err_code(&m_, 0), 0);
  EXPECT_EQ(bfm_is_waited_success_close_file(&m_, 0), 1);
  // Success is reported as soon as the content is accepted, before the engine file has closed and
  // while the data still has its ".bv" name.
  EXPECT_EQ(rec_.only("report"), std::vector<std::string>{"report 0 1"});
  u8 cid[20];
  ASSERT_EQ(bfm_get_cid(&m_, 0, cid), 1);  // stored from the file itself (under 61,440 bytes: all of it)
  EXPECT_EQ(std::string(reinterpret_cast<char*>(cid), 20), fitest::sha1_of(content));
  EXPECT_TRUE(exists("t/d/f.bin.bv"));
  EXPECT_FALSE(exists("t/d/f.bin"));

  fm_->run();  // the close callback
  // The close callback completes the file: the data gets its final name, the resume file goes, and
  // the place among the open files is freed.
  EXPECT_EQ(bfm_get_file_status(&m_, 0), BFM_FINISHED);
  EXPECT_EQ(bfm_is_waited_success_close_file(&m_, 0), 0);
  EXPECT_FALSE(exists("t/d/f.bin.bv"));
  EXPECT_FALSE(exists("t/d/f.bin.bv.cfg"));
  EXPECT_EQ(nbtest::read_file(data_ + "t/d/f.bin"), content);
  EXPECT_EQ(m_._open_count, 0u);
  EXPECT_EQ(bfm_get_total_file_percent(&m_), 100u);
  // Two more ticks tell apart what is repeated from what happens once: success is announced on
  // both, the task report and the removal of temporary files on one only.
  tick();
  tick();
  EXPECT_EQ(rec_.only("task report").size(), 1u);  // once
  EXPECT_EQ(rec_.only("delete tmp").size(), 1u);
  EXPECT_EQ(rec_.only("download success").size(), 2u);
}

TEST_F(SubFileManagerTest, WithTheHubsHashesTheCidAndGcidMustMatch) {
  const std::string content = fitest::random_bytes(40000, 9);
  // 40,000 bytes fit in one block, so the only block hash is the SHA-1 of the whole file. The CID
  // of a file this small is the same value, and the GCID is the SHA-1 of the block hashes, here of
  // a single one.
  const std::string bcid = fitest::sha1_of(content);  // one block of 262,144 bytes
  const std::string cid = fitest::sha1_of(content);
  const std::string gcid = fitest::sha1_of(bcid);
  const std::string wrong(20, 'w');
  // The successful case has to stay last. It leaves a full-size "f.bin" in the shared directory,
  // and a later set-up would take that file as finished.
  struct Case {
    const char* what;
    std::string cid, gcid;
    s32 status, code;
  } cases[] = {{"wrong cid", wrong, gcid, BFM_FAILED, BFM_ERR_CID_MISMATCH},
               {"wrong gcid", cid, wrong, BFM_FAILED, BFM_ERR_GCID_MISMATCH},
               {"both right", cid, gcid, BFM_FINISHED, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    parse(multi_torrent("t", {{{"f.bin"}, 40000}}));
    ASSERT_EQ(set_up({0}, data_), 0);
    tick();
    ASSERT_EQ(bfm_set_hub_return_info(&m_, 0, compute_block_size(40000), reinterpret_cast<const u8*>(bcid.data()),
                                      1, 40000),
              0);
    bfm_set_cid(&m_, 0, reinterpret_cast<const u8*>(c.cid.data()));
    bfm_set_gcid(&m_, 0, reinterpret_cast<const u8*>(c.gcid.data()));
    put_file(0, content, nullptr);
    fm_->run();
    EXPECT_EQ(bfm_get_file_status(&m_, 0), c.status);
    EXPECT_EQ(bfm_get_file_err_code(&m_, 0), c.code);
    // The block hash is right in all three cases and the units pass their check, so a failure can
    // only come from the CID or the GCID.
    EXPECT_EQ(rec_.only("checked"), std::vector<std::string>{"checked 0 0+3 1"});
    EXPECT_TRUE(rec_.only("verify").empty());  // the hub's hashes decide
    EXPECT_EQ(exists("t/f.bin"), c.code == 0);
    EXPECT_EQ(exists("t/f.bin.bv"), c.code != 0);  // a failed file keeps its data for later
  }
}

TEST_F(SubFileManagerTest, BytesAreCountedBySource) {
  const std::string content = fitest::random_bytes(10 * kUnit, 3);
  parse(multi_torrent("t", {{{"f"}, 10 * kUnit}}));
  ASSERT_EQ(set_up({0}, data_), 0);
  tick();
  http_resource* server = nullptr;
  http_resource* cloud = nullptr;
  // 18 is the length of the URL in characters; it has to change along with the text.
  ASSERT_EQ(http_resource_create("http://127.0.0.1/f", 18, nullptr, 0, 0, &server), 0);
  ASSERT_EQ(http_resource_create("http://127.0.0.1/g", 18, nullptr, 0, 0, &cloud), 0);
  // Both resources are HTTP servers; this flag alone decides whether the bytes go to the cloud
  // counter or the server counter.
  http_resource_set_nubisk(cloud, 1);
  resource peer{};
  init_resource_info(&peer, BT_RESOURCE_TYPE);
  p2p_resource p2p[3]{};
  const u8 origins[3] = {P2P_FROM_CDN_MANAGER, P2P_FROM_PARTNER_CDN, P2P_FROM_TASK};
  for (int i = 0; i < 3; ++i) {
    init_resource_info(&p2p[i]._base, P2P_RESOURCE);
    p2p[i]._res_from = origins[i];
  }
  // Each case sends one more unit and the counters add up, so a row is the one before it plus that
  // unit. P2P origin 7 raises both peer and cloud, from 1 to 2 each, and a unit without a resource
  // changes nothing.
  struct Case {
    const char* what;
    resource* res;
    u64 server, peer, cdn, cloud;  // the file's counters after the unit
  } cases[] = {
      {"http server", reinterpret_cast<resource*>(server), 1, 0, 0, 0},
      {"cloud server", reinterpret_cast<resource*>(cloud), 1, 0, 0, 1},
      {"bt peer", &peer, 1, 1, 0, 1},
      {"p2p origin 2", &p2p[0]._base, 1, 1, 1, 1},
      {"p2p origin 3", &p2p[1]._base, 1, 1, 2, 1},
      {"p2p origin 7", &p2p[2]._base, 1, 2, 2, 2},
      {"no resource", nullptr, 1, 2, 2, 2},
  };
  u32 unit = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(put_units(0, content, unit++, 1, c.res), 0);
    u64 server_bytes = 0, peer_bytes = 0, cdn_bytes = 0, cloud_bytes = 0;
    ASSERT_EQ(bfm_get_sub_file_dl_size(&m_, 0, &server_bytes, &peer_bytes, &cdn_bytes, &cloud_bytes), 0);
    EXPECT_EQ(server_bytes, c.server * kUnit);
    EXPECT_EQ(peer_bytes, c.peer * kUnit);
    EXPECT_EQ(cdn_bytes, c.cdn * kUnit);
    EXPECT_EQ(cloud_bytes, c.cloud * kUnit);
  }
  // The task's totals: the cloud server's bytes count as server bytes there.
  u64 server_bytes = 0, peer_bytes = 0, cdn_bytes = 0;
  ASSERT_EQ(bfm_get_dl_size(&m_, &server_bytes, &peer_bytes, &cdn_bytes), 0);
  // One unit from the plain server and one from the cloud server. The unit of origin 7, also in
  // the file's cloud counter, goes to the peers here and is not counted twice.
  EXPECT_EQ(server_bytes, 2u * kUnit);
  EXPECT_EQ(peer_bytes, 2u * kUnit);
  EXPECT_EQ(cdn_bytes, 2u * kUnit);
  // Data already received is refused and counted as overlap.
  EXPECT_EQ(put_units(0, content, 0, 1, &peer), FILE_INFO_ALREADY_RECEIVED);
  // Unit 0 was already there, so the whole unit of 16,384 bytes counts as overlap.
  EXPECT_EQ(bfm_get_report_para(&m_, 0)[FI_STAT_OVERLAP], static_cast<u64>(kUnit));
  EXPECT_EQ(put_units(1, content, 0, 1, &peer), BT_ERR_FILE_INDEX);
  http_resource_destroy(&server);
  http_resource_destroy(&cloud);
}

TEST_F(SubFileManagerTest, TearDownEndsOnlyAfterEveryEngineFileHasClosed) {
  const std::string content = fitest::random_bytes(3 * kUnit, 5);
  parse(multi_torrent("t", {{{"a"}, 3 * kUnit}, {{"b"}, 2 * kUnit}}));
  ASSERT_EQ(set_up({0, 1}, data_), 0);
  tick();
  ASSERT_EQ(put_units(0, content, 0, 1, nullptr), 0);  // file a's creation is under way
  EXPECT_EQ(bfm_is_file_info_opening(&m_, 0), 1);
  EXPECT_EQ(bfm_is_file_info_opening(&m_, 1), 1);
  // Begins the tear-down while the creation of file a is still queued, so the manager has to wait
  // for work that it can no longer call off.
  ASSERT_EQ(bfm_uninit_struct(&m_), 0);
  // From this point new data is refused, although the files have not closed yet.
  EXPECT_EQ(bfm_put_data(&m_, 0, enginetest::ptr(enginetest::R(1, 1)), nullptr, 0, 0, nullptr), BFM_ERR_FILE_NOT_OPEN);
  // Goes one operation at a time and looks before each, so the notice may come only out of the
  // last one.
  while (fm_->pending() != 0) {
    EXPECT_TRUE(rec_.only("stopped").empty()) << "reported before every close";
    fm_->run_one();
  }
  live_ = false;
  EXPECT_EQ(rec_.only("stopped").size(), 1u);
  EXPECT_EQ(rec_.only("stop"), (std::vector<std::string>{"stop 0", "stop 1", "stopped"}));
  EXPECT_TRUE(rec_.only("report").empty());  // stopping is no failure
}

}  // namespace
