// The task store on a private system directory with a small task map of the test's own: golden
// bytes checked also by the independent reader (tests/support/task_store_tool.py), the load's
// state fix-ups, damage of every kind, the compaction, the backup and the recovery, crashes at
// every write or rename (through the platform's override table), short writes and reads.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "interface/ob_customed_interface.h"
#include "interface/ob_fs.h"
#include "interface/ob_os.h"
#include "kom/download_manager/dt_task_store.h"
#include "kom/em_common/em_common.h"
#include "kom/em_common/kom_define.h"
#include "nb_test_support.h"
#include "../fs_kill_switch.h"

namespace {

// Stands in for the task manager's live tasks. The pointers do not own anything: they lead into
// the fixture's tasks_ or loaded_, so this map has to be cleared before either of those is.
std::map<u32, dt_task*> g_tasks;
s32 g_auto_start = 0;
// Counts how often the store reports a task as newly waiting. The load test expects one call when
// a state was turned into waiting and none when it already was.
int g_waits = 0;
// The store reaches the tasks only through these four callbacks: number of live tasks, lookup by
// id, notice of a waiting task, and the automatic-start setting. They capture nothing, which is
// why their state sits in globals.
const dt_store_task_map kMap = {
    [] { return static_cast<u32>(g_tasks.size()); },
    [](u32 id) -> dt_task* {
      auto it = g_tasks.find(id);
      return it == g_tasks.end() ? nullptr : it->second;
    },
    [] { ++g_waits; },
    [] { return g_auto_start; },
};

std::string tool() { return nbtest::source_dir() + "/tests/support/task_store_tool.py"; }

// A missing file gives -1, so it can be told from an empty one.
long long size_of(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1ll;
}

// A task with its parts in memory.
struct Task {
  // task._parts points at the parts member beside it. Copying a Task leaves the copy's pointer on
  // the original's parts, so a copy has to be pointed at its own before use.
  dt_task task;
  dt_task_parts parts;
};

class Store : public ::testing::Test {
 protected:
  // Each test gets its own directory, a store that has forgotten the previous file, and a test
  // clock, so that idle times pass only when the test advances it.
  void SetUp() override {
    em_set_system_path(dir_.path().c_str(), static_cast<u32>(dir_.path().size()));
    dt_store_test_reset();
    dt_store_set_task_map(&kMap);
    g_tasks.clear();
    g_auto_start = 0;
    g_waits = 0;
    ob_test_clock_enable(1000000);
  }
  // The overrides go first, so that closing the store in the reset uses the real file calls even
  // when a test stopped early with one still set.
  void TearDown() override {
    for (u32 slot : {CI_FS_PWRITE, CI_FS_PREAD, CI_FS_RENAME_REPLACE, CI_FS_TRUNCATE, CI_FS_ENLARGE_FILE,
                     CI_FS_DELETE, CI_FS_WRITE, CI_FS_OPEN})
      ci_set(slot, nullptr);
    dt_store_test_reset();
    dt_store_set_task_map(nullptr);
    g_tasks.clear();
    ob_test_clock_disable();
  }

  std::string store() const { return dir_.file(DT_TASK_STORE_FILE_NAME); }

  // Id 7 gives the name f7.bin, a URL ending in it and the size 1007, which the byte checks rely
  // on. Each task is allocated separately, so the returned reference and the pointers in g_tasks
  // stay valid while tasks_ grows.
  Task& p2sp(u32 id, u32 state = KOM_TASK_WAITING, const std::string& name = "") {
    auto t = std::make_unique<Task>();
    t->task._info._task_id = id;
    t->task._info._flags = DT_FLAG_FULL;
    dt_set_task_state(&t->task._info, state);
    t->parts._path = "/data/dl";
    t->parts._name = name.empty() ? "f" + std::to_string(id) + ".bin" : name;
    t->parts._url = "http://127.0.0.1/f" + std::to_string(id) + ".bin";
    t->task._info._file_size = 1000 + id;
    t->task._parts = &t->parts;
    tasks_.push_back(std::move(t));
    return *tasks_.back();
  }
  // Appends and enters the task in the map.
  void add(Task& t) {
    // ASSERT leaves only this helper, not the calling test. After a refused append the task is
    // missing from the map while the test runs on.
    ASSERT_EQ(dt_add_task_to_file(&t.task), 0);
    g_tasks[t.task._info._task_id] = &t.task;
  }
  // The ids of a whole load, in file order.
  std::vector<u32> load() {
    std::vector<u32> ids;
    while (dt_task* t = dt_get_task_from_file()) ids.push_back(t->_info._task_id);
    return ids;
  }
  // A fresh process: the store closed and forgotten, opened and loaded again; the map holds what
  // was loaded (the later of two records of one id).
  std::vector<u32> reopen() {
    dt_store_test_reset();
    // The pointers are dropped before the tasks in loaded_ that they may lead to. The map then
    // stays empty until the whole file has been read.
    g_tasks.clear();
    loaded_.clear();
    EXPECT_EQ(dt_create_task_file(), 0);
    std::vector<u32> ids;
    while (dt_task* t = dt_get_task_from_file()) {
      ids.push_back(t->_info._task_id);
      // Of two records of one id the later wins; the earlier is disabled.
      auto earlier = loaded_.find(t->_info._task_id);
      // The record is copied before the disable call, so nothing that call does to the object
      // behind t can change what is kept.
      const dt_task later = *t;
      if (earlier != loaded_.end()) {
        EXPECT_EQ(dt_disable_task_in_file(&earlier->second), 0);
      }
      // Overwriting the entry keeps the later record with its offset. The returned ids still list
      // both records, so a doubled id appears twice there but once in loaded_.
      loaded_[later._info._task_id] = later;
    }
    // Addresses of std::map elements stay valid on later insertions, so these pointers hold until
    // the next reopen() clears loaded_.
    for (auto& [id, t] : loaded_) g_tasks[id] = &t;
    return ids;
  }
  std::vector<std::string> dump(const std::string& path) {
    int status = 0;
    // A separate reader checks the file, so an error shared by the store's own writing and reading
    // code would still show up.
    std::string out = nbtest::run_command("/usr/bin/python3 " + tool() + " dump '" + path + "'", &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
      size_t nl = out.find('\n', at);
      // A last line without a newline is kept: its end is taken as the end of the output, and the
      // next start then lies beyond it, which ends the loop.
      if (nl == std::string::npos) nl = out.size();
      lines.push_back(out.substr(at, nl - at));
      at = nl + 1;
    }
    return lines;
  }

  nbtest::TempDir dir_;
  std::vector<std::unique_ptr<Task>> tasks_;
  // Holds tasks as read from the file, without their parts. References into it become invalid at
  // the next reopen().
  std::map<u32, dt_task> loaded_;
};

bool has(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

// ---- layout ----

TEST_F(Store, FreshStoreAndRecordsHaveTheirBytesAndTheReaderAgrees) {
  ASSERT_EQ(dt_create_task_file(), 0);
  EXPECT_EQ(size_of(store()), DT_STORE_FRESH_SIZE);
  std::string bytes = nbtest::read_file(store());
  // The version 1 sits in bytes 2 and 3, and the task counter, still 0, in bytes 4 to 7.
  EXPECT_EQ(bytes.substr(0, 8), std::string("\0\0\1\0\0\0\0\0", 8));

  Task& a = p2sp(7, KOM_TASK_PAUSED);
  a.task._info._flags |= DT_FLAG_TCID | DT_FLAG_REF_URL | DT_FLAG_USER_DATA;
  a.parts._ref_url = "http://127.0.0.1/ref";
  a.parts._user_data = std::string("\0\0\xff\xff\0\0\0\0", 8);
  for (int i = 0; i < 20; ++i) a.parts._tcid[i] = static_cast<u8>(0xA0 + i);
  a.task._info._downloaded_size = 77;
  a.task._info._file_name_key = 0x01020304;
  add(a);
  EXPECT_EQ(a.task._offset, DT_STORE_RECORDS_START);
  // Built by hand because p2sp() fills in a URL. A BitTorrent task carries a seed path, the chosen
  // indexes and one entry per chosen file instead.
  Task b{};
  b.task._info._task_id = 8;
  b.task._info._flags = DT_TASK_TYPE_BT | DT_FLAG_FULL;
  b.parts._path = "/bt";
  b.parts._name = "t";
  b.parts._seed_path = "/s.torrent";
  b.parts._indexes = {0, 2};
  b.parts._sub_files = {{0, 2, 100, 100, 0}, {2, 3, 200, 50, 9}};
  b.task._info._bt_file_count = 3;
  b.task._parts = &b.parts;
  add(b);
  bytes = nbtest::read_file(store());
  // The fixed information takes 72 bytes and the parts 85, so a_len is 157. The 8-byte record head
  // is not part of it.
  const u32 a_len = 72 + 8 + 6 + 23 + 20 + 8 + 20;  // path, name, URL, referrer, user data, content id
  // The second body has 72 + 3 + 1 + 10 + 52 = 138 bytes, 26 for each sub-file. There is no term
  // for _indexes: the sub-file entries already carry the file numbers.
  ASSERT_EQ(bytes.size(), DT_STORE_RECORDS_START + 8 + a_len + 8 + (72 + 3 + 1 + 10 + 2 * 26));
  const char* r = bytes.data() + DT_STORE_RECORDS_START;
  u16 crc = 0;
  u32 len = 0;
  ASSERT_EQ(dt_get_task_crc_value(&a.task, &crc, &len), 0);
  EXPECT_EQ(len, a_len);
  // The head holds the valid flag in two bytes, the CRC in two and the body length in four.
  const std::string head_a = std::string("\1\0", 2) + std::string(reinterpret_cast<const char*>(&crc), 2) +
                             std::string(reinterpret_cast<const char*>(&len), 4);
  EXPECT_EQ(std::string(r, 8), head_a);
  // The fixed information, field by field (little-endian).
  const struct {
    // Offsets count from the record's head, so the body starts at 8 and the path at 8 + 72 = 80.
    // In the flag word the low byte 0x20 is state 2 above type 0, and the 0x38 beside it is the
    // three optional-part flags. The content id takes the last 20 bytes of the record.
    u32 at;
    std::string bytes;
  } fields[] = {
      {8, std::string("\x07\0\0\0", 4)},                 // id
      {12, std::string("\x20\x38", 2)},                  // paused, content id, referrer, user data
      {14, std::string("\x08\x06", 2)},                  // path and name lengths
      {16, std::string("\x17\0\x14\0", 4)},              // URL and referrer lengths
      {20, std::string("\x08\0\0\0", 4)},                // user data length
      {44, std::string("\xef\x03\0\0\0\0\0\0", 8)},      // size 1007
      {52, std::string("\x4d\0\0\0\0\0\0\0", 8)},        // downloaded 77
      {76, std::string("\x04\x03\x02\x01", 4)},          // file-name key
      {80, "/data/dlf7.bin"},                            // path, name
      {8 + a_len - 20, std::string(reinterpret_cast<const char*>(a.parts._tcid), 20)},
  };
  for (const auto& f : fields) EXPECT_EQ(std::string(r + f.at, f.bytes.size()), f.bytes) << "offset " << f.at;
  const char* rb = r + 8 + a_len;
  EXPECT_EQ(std::string(rb + 12, 2), std::string("\x01\0", 2))
      << "BitTorrent, waiting; the in-memory flag is not stored";
  // The two words that hold the URL and referrer lengths in the first record hold the number of
  // sub-files and the seed path length in this one. Code reading them has to look at the task type
  // first.
  EXPECT_EQ(std::string(rb + 8 + 6, 6), std::string("\x03\x01\x02\0\x0a\0", 6)) << "C = 2, seed path 10";

  const std::vector<std::string> lines = dump(store());
  // One line for the header, one for each of the two records and one telling where the reader
  // stopped.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(has(lines[0], "header version=1 counter=0 ")) << lines[0];
  EXPECT_TRUE(has(lines[1], "at=262220 valid=1") && has(lines[1], "crc_ok=1") && has(lines[1], "id=7 type=0 state=2") &&
              has(lines[1], "path=/data/dl name=f7.bin url=http://127.0.0.1/f7.bin ref=http://127.0.0.1/ref") &&
              has(lines[1], "tcid=a0a1a2a3") && has(lines[1], "size=1007 done=77 key=16909060 rest=0"))
      << lines[1];
  EXPECT_TRUE(has(lines[2], "valid=1") && has(lines[2], "crc_ok=1") && has(lines[2], "id=8 type=1 state=0") &&
              has(lines[2], "seed=/s.torrent") && has(lines[2], "files=0:2:100:100:0;2:3:200:50:9") &&
              has(lines[2], "rest=0"))
      << lines[2];
  EXPECT_TRUE(has(lines[3], "stop=end valid=2 disabled=0")) << lines[3];

  // The parts come back from the store.
  EXPECT_STREQ(dt_get_task_url_from_file(&a.task), "http://127.0.0.1/f7.bin");
  EXPECT_STREQ(dt_get_task_ref_url_from_file(&a.task), "http://127.0.0.1/ref");
  EXPECT_EQ(std::memcmp(dt_get_task_tcid_from_file(&a.task), a.parts._tcid, 20), 0);
  char user[16];
  u32 user_len = 0;
  EXPECT_EQ(dt_get_p2sp_task_user_data_from_file(&a.task, user, &user_len), 0);
  EXPECT_EQ(std::string(user, user_len), a.parts._user_data);
  EXPECT_STREQ(dt_get_task_seed_file_from_file(&b.task), "/s.torrent");
  // The argument is the position in the selection, not the file's number in the torrent: position
  // 1 gives file 2.
  const dt_bt_sub_file* sub = dt_get_task_bt_sub_file_from_file(&b.task, 1);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->_file_index, 2);
  EXPECT_EQ(sub->_downloaded, 50u);
  u16* indexes = dt_get_task_bt_need_dl_file_index_array(&b.task);
  ASSERT_NE(indexes, nullptr);
  EXPECT_EQ(indexes[1], 2);
  // The array is handed to the caller and has to be given back through this call.
  dt_release_task_bt_need_dl_file_index_array(indexes);
  // The second task was stored without the user-data flag, so the getter reports an error and not
  // an empty result.
  EXPECT_EQ(dt_get_bt_task_user_data_from_file(&b.task, user, &user_len), KOM_ERR_NO_USER_DATA);
  // The check compares the valid records with the number the caller expects, so one too many fails
  // although the file is intact.
  EXPECT_EQ(dt_check_task_file(2), 0);
  EXPECT_EQ(dt_check_task_file(3), KOM_ERR_NO_RECORD);
}

TEST_F(Store, HeaderListsAndTheOrderListLimit) {
  ASSERT_EQ(dt_create_task_file(), 0);
  ASSERT_EQ(dt_save_total_task_num_to_file(42), 0);
  u32 counter = 0;
  ASSERT_EQ(dt_get_total_task_num_from_file(&counter), 0);
  EXPECT_EQ(counter, 42u);
  // The slots keep their positions: the zero between 3 and 9 is stored as it is, and 9 is read
  // back from slot 2.
  u32 running[16] = {3, 0, 9};
  ASSERT_EQ(dt_save_running_tasks_to_file(running), 0);
  const u32* got = dt_get_running_tasks_from_file();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got[2], 9u);
  std::vector<u32> order(DT_STORE_MAX_ORDER_IDS);
  for (u32 i = 0; i < order.size(); ++i) order[i] = i + 1;
  ASSERT_EQ(dt_save_order_list_to_file(DT_STORE_MAX_ORDER_IDS, order.data()), 0);
  EXPECT_EQ(dt_get_order_list_size_from_file(), DT_STORE_MAX_ORDER_IDS);
  const std::string before = nbtest::read_file(store());
  // The limit is 65,535 ids, so this is the first length refused. One more id would run into the
  // first record: 65,535 ids of 4 bytes and the 80 bytes before them make up the 262,220 bytes in
  // front of it.
  order.push_back(65536);
  EXPECT_EQ(dt_save_order_list_to_file(DT_STORE_MAX_ORDER_IDS + 1, order.data()), KOM_ERR_ORDER_LIST_TOO_LONG);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of more than 262,000
  // bytes.
  EXPECT_TRUE(nbtest::read_file(store()) == before) << "nothing written";
  EXPECT_EQ(size_of(store()), DT_STORE_FRESH_SIZE) << "the order list fills the header area exactly";
  std::vector<u32> back(3);
  // The size is given in bytes: 12 has room for three ids, and a buffer shorter than the list
  // receives its first entries.
  ASSERT_EQ(dt_get_order_list_from_file(back.data(), 12), 0);
  EXPECT_EQ(back, (std::vector<u32>{1, 2, 3}));
  const std::vector<std::string> lines = dump(store());
  EXPECT_TRUE(has(lines[0], "counter=42 running=3,0,9,0") && has(lines[0], "order=65535 ids=1,2,3"))
      << lines[0];
}

// ---- the load ----

TEST_F(Store, LoadFixesStatesTable) {
  // Running or waiting tasks become waiting with automatic start and paused without it. A paused
  // task is woken only if it is also among the saved running ids. A paused task with all its bytes
  // becomes a success, but that correction does not mark the record as changed.
  const struct {
    const char* what;
    u32 state;
    s32 auto_start;
    bool among_running;
    bool complete;  // downloaded size equal to a non-zero size
    u32 loaded;
    bool changed;
  } cases[] = {
      {"running, automatic start", KOM_TASK_RUNNING, 1, false, false, KOM_TASK_WAITING, true},
      {"waiting, automatic start", KOM_TASK_WAITING, 1, false, false, KOM_TASK_WAITING, false},
      {"running, no automatic start", KOM_TASK_RUNNING, 0, false, false, KOM_TASK_PAUSED, true},
      {"waiting, no automatic start", KOM_TASK_WAITING, 0, false, false, KOM_TASK_PAUSED, true},
      {"paused among the running ids", KOM_TASK_PAUSED, 1, true, false, KOM_TASK_WAITING, true},
      {"paused among them, no automatic start", KOM_TASK_PAUSED, 0, true, false, KOM_TASK_PAUSED, false},
      {"paused, not among them", KOM_TASK_PAUSED, 1, false, false, KOM_TASK_PAUSED, false},
      {"paused and complete", KOM_TASK_PAUSED, 0, false, true, KOM_TASK_SUCCESS, false},
      {"failed", KOM_TASK_FAILED, 1, true, false, KOM_TASK_FAILED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The store is closed before its file is deleted. Otherwise it would go on using the deleted
    // file.
    dt_store_test_reset();
    ::unlink(store().c_str());
    g_tasks.clear();
    ASSERT_EQ(dt_create_task_file(), 0);
    Task& t = p2sp(5, c.state);
    if (c.complete) t.task._info._downloaded_size = t.task._info._file_size;
    add(t);
    u32 running[16] = {};
    if (c.among_running) running[3] = 5;
    ASSERT_EQ(dt_save_running_tasks_to_file(running), 0);
    // Set before the second open because the load asks for it through the map while it corrects
    // the states.
    g_auto_start = c.auto_start;
    g_waits = 0;
    dt_store_test_reset();
    ASSERT_EQ(dt_create_task_file(), 0);
    dt_task* got = dt_get_task_from_file();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(dt_task_state(got->_info), c.loaded);
    EXPECT_EQ(got->_change_flags != 0, c.changed);
    // A loaded task has only its fixed information in memory. Its parts are read from the file
    // when a getter asks for them.
    EXPECT_EQ(got->_info._flags & DT_FLAG_FULL, 0);
    EXPECT_EQ(got->_offset, DT_STORE_RECORDS_START);
    EXPECT_EQ(g_waits, c.loaded == KOM_TASK_WAITING && c.changed ? 1 : 0);
    EXPECT_EQ(dt_get_task_from_file(), nullptr);
  }
}

// Writes three tasks, then damages the store as the case says.
struct Damage {
  const char* what;
  // Edits the file's bytes in place. The two numbers are the file offsets of the second and third
  // record heads, so b[second] is the valid flag and b[second + 4] starts the body length.
  std::function<void(std::string& bytes, u32 second, u32 third)> apply;
  std::vector<u32> loaded;
};

TEST_F(Store, DamageKeepsTheRecordsBeforeItAndTheNextCheckPasses) {
  const Damage cases[] = {
      {"cut inside the header area", [](std::string& b, u32, u32) { b.resize(100); }, {}},
      {"cut inside the second head", [](std::string& b, u32 s, u32) { b.resize(s + 5); }, {1}},
      {"cut inside the second's parts", [](std::string& b, u32 s, u32) { b.resize(s + 90); }, {1}},
      {"cut at a record boundary", [](std::string& b, u32, u32 t) { b.resize(t); }, {1, 2}},
      {"second's valid flag 2", [](std::string& b, u32 s, u32) { b[s] = 2; }, {1}},
      {"second's length 8,332",
       [](std::string& b, u32 s, u32) {
         const u32 l = 8332;
         std::memcpy(&b[s + 4], &l, 4);
         // The file is filled up so that all 8,332 bytes of the claimed body are there. The end of
         // the file is thus not what refuses the record.
         b.resize(s + 8 + 8332, 'z');
       },
       {1}},
      {"second's length below the fixed information",
       [](std::string& b, u32 s, u32) {
         // A body of 10 bytes could not hold even the 72 bytes of fixed information.
         const u32 l = 10;
         std::memcpy(&b[s + 4], &l, 4);
       },
       {1}},
  };
  // The results are the same with and without a backup: as long as the start of the header is
  // readable, the store keeps its good records and does not turn to .bak. Even the cut to 100
  // bytes gives an empty load here, not the backup's tasks.
  for (bool with_bak : {false, true}) {
    for (const Damage& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (with_bak ? ", with .bak" : ""));
      dt_store_test_reset();
      for (const char* suffix : {"", ".bak", ".old", ".tmp"}) ::unlink((store() + suffix).c_str());
      g_tasks.clear();
      ASSERT_EQ(dt_create_task_file(), 0);
      // Finished tasks are used because the load would turn waiting ones into paused ones,
      // automatic start being off, and that would add changes unrelated to the damage.
      Task& a = p2sp(1, KOM_TASK_SUCCESS);
      Task& b = p2sp(2, KOM_TASK_SUCCESS);
      Task& t3 = p2sp(3, KOM_TASK_SUCCESS);
      add(a);
      add(b);
      add(t3);
      const u32 second = b.task._offset;
      const u32 third = t3.task._offset;
      dt_store_test_reset();
      std::string bytes = nbtest::read_file(store());
      const std::string original = bytes;
      if (with_bak) {
        ASSERT_TRUE(nbtest::write_file(store() + ".bak", bytes));
      }
      // Leftovers of earlier work must not be taken for the store or stand in the way of opening
      // it.
      ASSERT_TRUE(nbtest::write_file(store() + ".tmp", "stale"));
      ASSERT_TRUE(nbtest::write_file(store() + ".old", "stale"));
      c.apply(bytes, second, third);
      ASSERT_TRUE(nbtest::write_file(store(), bytes));
      EXPECT_EQ(reopen(), c.loaded);
      // Only the surviving records are expected: what lay behind the damage no longer counts, and
      // the append below has to start where the good part ends.
      EXPECT_EQ(dt_check_task_file(static_cast<u32>(c.loaded.size())), 0);
      // An append lands behind the good records, and the store stays consistent.
      Task& d = p2sp(9);
      add(d);
      EXPECT_EQ(dt_check_task_file(static_cast<u32>(c.loaded.size() + 1)), 0);
      std::vector<u32> want = c.loaded;
      want.push_back(9);
      EXPECT_EQ(reopen(), want);
      if (with_bak) {
        EXPECT_TRUE(nbtest::read_file(store() + ".bak") == original) << "the backup is left alone";
      }
    }
  }
}

TEST_F(Store, TheLongestBodyLoadsAndOneByteMoreIsRefused) {
  ASSERT_EQ(dt_create_task_file(), 0);
  Task bt{};
  bt.task._info._task_id = 1;
  bt.task._info._flags = DT_TASK_TYPE_BT | DT_FLAG_FULL | DT_FLAG_USER_DATA;
  bt.parts._path = "/p";
  bt.parts._name = "n";
  bt.parts._seed_path = "/s";
  bt.parts._indexes = {0};
  bt.parts._sub_files = {{0, 0, 10, 0, 0}};
  // The user data takes what the fixed 72 bytes, path, name, seed path and one sub-file leave of
  // the limit, so the body is exactly DT_MAX_BODY_LEN long.
  bt.parts._user_data = std::string(DT_MAX_BODY_LEN - 72 - 2 - 1 - 2 - 26, 'u');
  bt.task._parts = &bt.parts;
  add(bt);
  EXPECT_EQ(size_of(store()), DT_STORE_RECORDS_START + 8 + DT_MAX_BODY_LEN);
  // A record behind the longest one shows that the load also steps over it correctly.
  Task& next = p2sp(2);
  add(next);
  EXPECT_EQ(reopen(), (std::vector<u32>{1, 2}));
  // The copy still has the first task's offset and a pointer to its parts. Both are replaced, or
  // the added byte would not be seen by the append.
  Task longer = bt;
  longer.task._offset = 0;
  longer.task._parts = &longer.parts;
  longer.parts._user_data += 'u';
  EXPECT_EQ(dt_add_task_to_file(&longer.task), KOM_ERR_BAD_RECORD);
  Task& url = p2sp(3);
  url.parts._url = "http://127.0.0.1/" + std::string(DT_MAX_URL_LEN + 1 - 17, 'x');
  EXPECT_EQ(dt_add_task_to_file(&url.task), KOM_ERR_BAD_URL);
  Task& user = p2sp(4);
  user.parts._user_data = std::string(DT_MAX_P2SP_USER_DATA_LEN + 1, 'd');
  EXPECT_EQ(dt_add_task_to_file(&user.task), KOM_ERR_NO_USER_DATA);
  EXPECT_EQ(dt_check_task_file(2), 0) << "nothing written by the refusals";
}

TEST_F(Store, ShortOrWrongStoresAreSetAsideForTheBackupOrANewStore) {
  // The 79-byte case is one byte short of the 80 that precede the order ids. The last case has the
  // full size of a fresh store, so the version alone makes it unusable.
  const struct {
    const char* what;
    std::string bytes;
  } bad[] = {
      {"empty", ""},
      {"5 bytes", std::string("\0\0\1\0\0", 5)},
      {"8 bytes", std::string("\0\0\1\0\0\0\0\0", 8)},
      {"79 bytes", std::string("\0\0\1\0", 4) + std::string(75, '\0')},
      {"version 2", std::string("\0\0\2\0", 4) + std::string(DT_STORE_FRESH_SIZE - 4, '\0')},
  };
  // Declared outside the loops because the final part of the test restores the last backup from
  // it.
  std::string good;
  for (bool with_bak : {false, true}) {
    for (const auto& c : bad) {
      SCOPED_TRACE(std::string(c.what) + (with_bak ? ", with .bak" : ""));
      dt_store_test_reset();
      for (const char* suffix : {"", ".bak", ".old"}) ::unlink((store() + suffix).c_str());
      g_tasks.clear();
      if (with_bak) {
        ASSERT_EQ(dt_create_task_file(), 0);
        Task& a = p2sp(4);
        add(a);
        ASSERT_EQ(dt_save_total_task_num_to_file(4), 0);
        dt_store_test_reset();
        good = nbtest::read_file(store());
        ASSERT_TRUE(nbtest::write_file(store() + ".bak", good));
      }
      ASSERT_TRUE(nbtest::write_file(store(), c.bytes));
      EXPECT_EQ(reopen(), with_bak ? std::vector<u32>{4} : std::vector<u32>{});
      EXPECT_EQ(nbtest::read_file(store() + ".old"), c.bytes) << "set aside";
      u32 counter = 99;
      // Starting from 99 shows that the call really writes the counter: 4 from the backup, 0 from
      // a new store.
      EXPECT_EQ(dt_get_total_task_num_from_file(&counter), 0);
      EXPECT_EQ(counter, with_bak ? 4u : 0u);
    }
  }
  // A recovery cut short between its renames: no store, but the backup.
  dt_store_test_reset();
  ::unlink(store().c_str());
  ASSERT_TRUE(nbtest::write_file(store() + ".bak", good));
  EXPECT_EQ(reopen(), std::vector<u32>{4});
}

// ---- compaction, backup, renames ----

TEST_F(Store, FiftyDisabledRecordsMakeTheCompactionDueAfterTheIdleClose) {
  // The two values lie on either side of the threshold: 49 disabled records leave the compaction
  // undue, 50 make it due.
  for (u32 disabled : {49u, 50u}) {
    SCOPED_TRACE(disabled);
    dt_store_test_reset();
    for (const char* suffix : {"", ".tmp"}) ::unlink((store() + suffix).c_str());
    g_tasks.clear();
    ASSERT_EQ(dt_create_task_file(), 0);
    std::vector<u32> order;
    for (u32 id = 1; id <= disabled + 3; ++id) {
      Task& t = p2sp(id);
      add(t);
      order.push_back(id);
    }
    // With 50 disabled records there are 53 tasks. Ids 2 to 51 are disabled, and 1, 52 and 53
    // remain at both ends of the file.
    for (u32 id = 2; id < 2 + disabled; ++id) {
      ASSERT_EQ(dt_disable_task_in_file(g_tasks[id]), 0);
      g_tasks.erase(id);
    }
    ASSERT_EQ(dt_save_total_task_num_to_file(disabled + 3), 0);
    // The list still names the disabled tasks. The compaction copies the header data as it is, so
    // all 53 entries are expected afterwards.
    ASSERT_EQ(dt_save_order_list_to_file(static_cast<u32>(order.size()), order.data()), 0);
    const std::vector<u32> live = {1, disabled + 2, disabled + 3};
    // The reopen makes the store forget its state, so the number of disabled records has to be
    // found again from the file.
    EXPECT_EQ(reopen(), live);
    // With 0 the store closes only after it has been idle for long enough. The writer test below
    // passes 1 to close it at once.
    ASSERT_EQ(dt_close_task_file(0), 0);
    EXPECT_EQ(dt_store_is_open(), 1) << "not idle yet";
    ob_test_clock_advance(DT_STORE_IDLE_CLOSE_MS + 1);
    ASSERT_EQ(dt_close_task_file(0), 0);
    EXPECT_EQ(dt_store_is_open(), 0);
    ob_test_clock_advance(DT_STORE_COMPACT_AFTER_MS);
    EXPECT_EQ(dt_is_task_file_need_clear_up(), 0) << "exactly 300,000 ms is not more";
    ob_test_clock_advance(1);
    EXPECT_EQ(dt_is_task_file_need_clear_up(), disabled >= 50 ? 1 : 0);
    if (disabled < 50) continue;
    const long long before = size_of(store());
    ASSERT_EQ(dt_clear_task_file_impl(), 0);
    EXPECT_LT(size_of(store()), before);
    EXPECT_EQ(dt_is_task_file_need_clear_up(), 0);
    EXPECT_EQ(reopen(), live);
    u32 counter = 0;
    ASSERT_EQ(dt_get_total_task_num_from_file(&counter), 0);
    EXPECT_EQ(counter, disabled + 3);
    EXPECT_EQ(dt_get_order_list_size_from_file(), order.size());
    const std::vector<std::string> lines = dump(store());
    EXPECT_TRUE(has(lines.back(), "stop=end valid=3 disabled=0")) << lines.back();
  }
}

bool g_writer_fired = false;
s32 writer_during_compaction(ob_file file, const char* data, u32 size, u64 offset, u32* count) {
  // The first write at or behind the records start comes when the header is done and records are
  // being copied, so the other writer cuts in halfway. The flag keeps this to one time.
  if (!g_writer_fired && offset >= DT_STORE_RECORDS_START) {
    g_writer_fired = true;
    // The override is lifted so that the nested save writes through the platform's own call, and
    // it is set again for the rest of the compaction.
    ci_set(CI_FS_PWRITE, nullptr);
    u32 ids[16] = {};
    dt_save_running_tasks_to_file(ids);  // a writer takes over
    ci_set(CI_FS_PWRITE, reinterpret_cast<void*>(writer_during_compaction));
  }
  // An override returns 0 or an errno value and reports the bytes written through count. A partial
  // write is therefore no error at this level.
  ssize_t n = ::pwrite(file, data, size, static_cast<off_t>(offset));
  if (n < 0) return errno;
  *count = static_cast<u32>(n);
  return 0;
}

TEST_F(Store, AWriterStopsTheCompactionAndTheNextOneDeletesItsTmp) {
  ASSERT_EQ(dt_create_task_file(), 0);
  for (u32 id = 1; id <= 4; ++id) add(p2sp(id));
  ASSERT_EQ(dt_disable_task_in_file(g_tasks[2]), 0);
  g_tasks.erase(2);
  // The compaction is to start from a closed store, so that the writer's opening of it in the
  // middle is noticeable.
  ASSERT_EQ(dt_close_task_file(1), 0);
  const std::string before = nbtest::read_file(store());
  g_writer_fired = false;
  ci_set(CI_FS_PWRITE, reinterpret_cast<void*>(writer_during_compaction));
  EXPECT_NE(dt_clear_task_file_impl(), 0);
  ci_set(CI_FS_PWRITE, nullptr);
  EXPECT_TRUE(g_writer_fired);
  // The writer did save its list, but all 16 ids are zero as in the fresh store, so the bytes are
  // equal again.
  EXPECT_TRUE(nbtest::read_file(store()) == before) << "the store is unchanged";
  EXPECT_TRUE(ob_file_exist((store() + ".tmp").c_str()));
  ASSERT_TRUE(nbtest::write_file(store() + ".tmp", "stale bytes"));
  EXPECT_EQ(dt_clear_task_file_impl(), 0);
  EXPECT_FALSE(ob_file_exist((store() + ".tmp").c_str()));
  EXPECT_EQ(reopen(), (std::vector<u32>{1, 3, 4}));
}

TEST_F(Store, OnlyTheEleventhBackupCallCopies) {
  ASSERT_EQ(dt_create_task_file(), 0);
  add(p2sp(1));
  const std::string bak = store() + ".bak";
  // The calls are counted, and the count starts over after a copy: calls 1 to 10 do nothing, 11
  // copies, and ten more do nothing again.
  for (int call = 1; call <= 10; ++call) {
    ASSERT_EQ(dt_backup_file(), 0);
    EXPECT_FALSE(ob_file_exist(bak.c_str())) << "call " << call;
  }
  ASSERT_EQ(dt_backup_file(), 0);
  EXPECT_EQ(nbtest::read_file(bak), nbtest::read_file(store()));
  EXPECT_FALSE(ob_file_exist((bak + ".tmp").c_str()));
  add(p2sp(2));
  for (int call = 1; call <= 10; ++call) ASSERT_EQ(dt_backup_file(), 0);
  EXPECT_NE(nbtest::read_file(bak), nbtest::read_file(store())) << "ten calls after a copy do nothing";
  ASSERT_EQ(dt_backup_file(), 0);
  EXPECT_EQ(nbtest::read_file(bak), nbtest::read_file(store()));
}

TEST_F(Store, RenamingATaskNotInMemoryDisablesItsRecordAndAppendsANewOne) {
  ASSERT_EQ(dt_create_task_file(), 0);
  add(p2sp(1));
  add(p2sp(2));
  ASSERT_EQ(reopen(), (std::vector<u32>{1, 2}));
  // This reference lives in loaded_ and ends with the next reopen(). The second half of the test
  // therefore fetches its task anew.
  dt_task& first = loaded_[1];
  const u32 old_offset = first._offset;
  const u32 end = static_cast<u32>(size_of(store()));
  ASSERT_EQ(dt_save_p2sp_task_name_to_file(&first, "renamed.bin", 11), 0);
  EXPECT_EQ(first._offset, end) << "the new record at the former end";
  EXPECT_STREQ(dt_get_task_file_name_from_file(&first), "renamed.bin");
  EXPECT_STREQ(dt_get_task_url_from_file(&first), "http://127.0.0.1/f1.bin") << "other parts carried over";
  EXPECT_NE(first._info._flags & DT_FLAG_NAME_FIXED, 0);
  EXPECT_EQ(dt_check_task_file(2), 0);
  const std::vector<std::string> lines = dump(store());
  // Header, disabled record of task 1, record of task 2, new record of task 1, and the stop line.
  // File order decides the load order, so the reopen gives 2 before 1.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(has(lines[1], "at=" + std::to_string(old_offset) + " valid=0")) << lines[1];
  EXPECT_TRUE(has(lines[3], "valid=1") && has(lines[3], "id=1 ") && has(lines[3], "name=renamed.bin"))
      << lines[3];
  EXPECT_EQ(reopen(), (std::vector<u32>{2, 1}));
  // A fixed-information rewrite keeps the record where it is.
  dt_task& second = loaded_[2];
  second._info._downloaded_size = 555;
  // Without a change flag a save has nothing to do. A successful save clears the flag again.
  second._change_flags = 1;
  const u32 at = second._offset;
  ASSERT_EQ(dt_save_task_to_file(&second), 0);
  EXPECT_EQ(second._change_flags, 0u);
  EXPECT_EQ(second._offset, at);
  reopen();
  EXPECT_EQ(loaded_[2]._info._downloaded_size, 555u);
  // A task that is not at its offset is refused.
  dt_task stranger = loaded_[2];
  // The offset still leads to the record of task 2. The store compares the id found there with the
  // task's own before it writes, so a stale offset cannot overwrite another task.
  stranger._info._task_id = 77;
  stranger._change_flags = 1;
  EXPECT_EQ(dt_save_task_to_file(&stranger), KOM_ERR_NO_RECORD);
}

TEST_F(Store, AppendUnderLiveTasksWithoutRecordsIsRefused) {
  ASSERT_EQ(dt_create_task_file(), 0);
  Task& a = p2sp(1);
  g_tasks[1] = &a.task;
  Task& other = p2sp(2);
  g_tasks[2] = &other.task;
  // Two live tasks against an empty store mean that records have been lost, and an append would
  // hide that. With only the task being added in the map the append is accepted.
  EXPECT_EQ(dt_add_task_to_file(&a.task), KOM_ERR_STORE_DAMAGED);
  g_tasks.erase(2);
  EXPECT_EQ(dt_add_task_to_file(&a.task), 0);
}

// ---- short writes and reads ----

s32 short_pwrite(ob_file file, const char* data, u32 size, u64 offset, u32* count) {
  // Half of the bytes are written and success is reported, so 8 bytes become 4 and only the count
  // tells. A single byte goes through whole, since half of it would be none.
  ssize_t n = ::pwrite(file, data, size > 1 ? size / 2 : size, static_cast<off_t>(offset));
  *count = n > 0 ? static_cast<u32>(n) : 0;
  return 0;
}
s32 short_pread(ob_file file, char* buffer, u32 size, u64 offset, u32* count) {
  ssize_t n = ::pread(file, buffer, size > 1 ? size / 2 : size, static_cast<off_t>(offset));
  *count = n > 0 ? static_cast<u32>(n) : 0;
  return 0;
}

TEST_F(Store, ShortWritesAndReadsGiveTheirCodes) {
  ASSERT_EQ(dt_create_task_file(), 0);
  add(p2sp(1));
  add(p2sp(2));
  dt_task& t = *g_tasks[1];
  t._change_flags = 1;
  const u32 running[16] = {1};
  const u32 order[2] = {1, 2};
  // Each entry is a separate way of writing to the file, and each has to notice the short count by
  // itself.
  const struct {
    const char* what;
    std::function<s32()> call;
  } writers[] = {
      {"append", [&] { return dt_add_task_to_file(&p2sp(3).task); }},
      {"rewrite", [&] { return dt_save_task_to_file(&t); }},
      {"disable", [&] { return dt_disable_task_in_file(&t); }},
      {"counter", [] { return dt_save_total_task_num_to_file(5); }},
      {"running ids", [&] { return dt_save_running_tasks_to_file(running); }},
      {"order list", [&] { return dt_save_order_list_to_file(2, order); }},
  };
  ci_set(CI_FS_PWRITE, reinterpret_cast<void*>(short_pwrite));
  for (const auto& w : writers) EXPECT_EQ(w.call(), KOM_ERR_SHORT_WRITE) << w.what;
  ci_set(CI_FS_PWRITE, nullptr);
  // Without this flag the URL and the other parts have to be read from the file, which brings the
  // getters and the rename under the short reads.
  t._info._flags &= static_cast<u16>(~DT_FLAG_FULL);  // its parts come from the store
  ci_set(CI_FS_PREAD, reinterpret_cast<void*>(short_pread));
  u32 counter = 0;
  EXPECT_EQ(dt_get_total_task_num_from_file(&counter), KOM_ERR_SHORT_READ);
  // The writers report the read error as well, because they read from the store before they write.
  EXPECT_EQ(dt_save_total_task_num_to_file(5), KOM_ERR_SHORT_READ);
  EXPECT_EQ(dt_save_running_tasks_to_file(running), KOM_ERR_SHORT_READ);
  EXPECT_EQ(dt_save_task_to_file(&t), KOM_ERR_SHORT_READ);
  EXPECT_EQ(dt_check_task_file(2), KOM_ERR_SHORT_READ);
  // This getter returns a pointer and no code, so a failed read shows only as null.
  EXPECT_EQ(dt_get_task_url_from_file(&t), nullptr);
  EXPECT_EQ(dt_save_p2sp_task_name_to_file(&t, "x", 1), KOM_ERR_SHORT_READ);
  ci_set(CI_FS_PREAD, nullptr);
}

// ---- crashes ----

// From the chosen mutating call on, every write, rename, cut and deletion fails and changes
// nothing, as a kill -9 there would leave the files.
void arm(int kill_at) { komtest::kill_switch::arm(kill_at); }
void disarm() { komtest::kill_switch::disarm(); }

TEST_F(Store, AKillAtAnyWriteOrRenameLosesAtMostTheTaskBeingWritten) {
  // The scenario: appends, a rewrite, an order-list save, a backup, a rename (new record and
  // old disabled), disables, a compaction, and a recovery from the backup.
  struct Step {
    const char* what;
    std::set<u32> open;  // tasks whose presence the kill leaves open
    // Returns non-zero when the kill hit during the step. The expected tasks are changed by commit
    // only after a step that ran through.
    std::function<s32()> run;
    std::function<void(std::set<u32>&)> commit;
  };
  std::vector<Step> steps;
  for (u32 id = 1; id <= 4; ++id)
    steps.push_back({"append", {id},
                     [this, id] {
                       Task& t = p2sp(id);
                       s32 r = dt_add_task_to_file(&t.task);
                       // Entered only after a successful append, so the store does not see a live
                       // task without a record.
                       if (r == 0) g_tasks[id] = &t.task;
                       return r;
                     },
                     [id](std::set<u32>& live) { live.insert(id); }});
  steps.push_back({"rewrite", {},
                   [] {
                     g_tasks[2]->_info._downloaded_size = 9;
                     g_tasks[2]->_change_flags = 1;
                     return dt_save_task_to_file(g_tasks[2]);
                   },
                   [](std::set<u32>&) {}});
  steps.push_back({"order list", {},
                   [] {
                     const u32 o[4] = {4, 3, 2, 1};
                     return dt_save_order_list_to_file(4, o);
                   },
                   [](std::set<u32>&) {}});
  steps.push_back({"backup", {},
                   [] {
                     s32 r = 0;
                     // Only the eleventh call copies, so the file operations of the backup all
                     // fall into that one.
                     for (int i = 0; i < 11 && r == 0; ++i) r = dt_backup_file();
                     return r;
                   },
                   [](std::set<u32>&) {}});
  steps.push_back({"rename", {},
                   [] {
                     // Without its parts in memory the task gets a new record before the old one
                     // is disabled. A kill between the two leaves two records of id 3, which
                     // reopen() resolves in favour of the later.
                     g_tasks[3]->_info._flags &= static_cast<u16>(~DT_FLAG_FULL);
                     return dt_save_p2sp_task_name_to_file(g_tasks[3], "n3.bin", 6);
                   },
                   [](std::set<u32>&) {}});
  // Tasks 1 and 4 are removed after the backup was made. The recovery step brings them back, which
  // is why a kill there leaves both open.
  for (u32 id : {1u, 4u})
    steps.push_back({"disable", {id},
                     [id] {
                       s32 r = dt_disable_task_in_file(g_tasks[id]);
                       if (r == 0) g_tasks.erase(id);
                       return r;
                     },
                     [id](std::set<u32>& live) { live.erase(id); }});
  steps.push_back({"compaction", {}, [] { return dt_clear_task_file_impl(); }, [](std::set<u32>&) {}});
  // A recovery cut between its renames completes at the next open.
  steps.push_back({"recovery", {1, 4}, [] { return dt_recover_file() == 1 ? 0 : -1; },
                   [](std::set<u32>& live) { live = {1, 2, 3, 4}; }});  // the backup's tasks

  // Each round repeats the scenario and dies one mutating call later. The loop ends with the first
  // round that runs through, so new steps are covered without a count to maintain.
  for (int kill_at = 1;; ++kill_at) {
    SCOPED_TRACE("kill at mutating call " + std::to_string(kill_at));
    dt_store_test_reset();
    for (const char* suffix : {"", ".bak", ".old", ".tmp", ".bak.tmp"}) ::unlink((store() + suffix).c_str());
    // Cleared before tasks_, which owns the objects these pointers lead to.
    g_tasks.clear();
    tasks_.clear();
    // The new store is made before the kill is armed, so the counting starts with the first
    // append.
    ASSERT_EQ(dt_create_task_file(), 0);
    std::set<u32> live;
    std::string bak_before;
    std::set<u32> open;
    bool died = false;
    arm(kill_at);
    for (const Step& step : steps) {
      // Both files are read before every step. If the step dies, the backup has to equal either
      // its earlier content or the whole store as it was then, not a partial copy.
      bak_before = nbtest::read_file(store() + ".bak");
      const std::string store_before = nbtest::read_file(store());
      if (step.run() != 0) {
        died = true;
        open = step.open;
        // The next open may have to cut, rename or write, so the file calls must work again before
        // reopen().
        disarm();
        const std::string bak_after = nbtest::read_file(store() + ".bak");
        EXPECT_TRUE(bak_after == bak_before || bak_after == store_before) << step.what << ": the backup is whole";
        break;
      }
      step.commit(live);
    }
    disarm();
    if (!died) break;  // every call of the scenario has had its kill
    const std::vector<u32> ids = reopen();
    // A set, because a kill during the rename can make the load return id 3 twice.
    const std::set<u32> found(ids.begin(), ids.end());
    for (u32 id : live) {
      if (!open.count(id)) {
        EXPECT_TRUE(found.count(id)) << "task " << id << " lost";
      }
    }
    // The opposite check: a task that was removed must not return, unless the step that died left
    // its presence open.
    for (u32 id : found) EXPECT_TRUE(live.count(id) || open.count(id)) << "task " << id << " came back";
    // The size of loaded_ counts each id once, so this also shows that the earlier record of a
    // doubled id was really disabled.
    EXPECT_EQ(dt_check_task_file(static_cast<u32>(loaded_.size())), 0);
  }
}

}  // namespace
