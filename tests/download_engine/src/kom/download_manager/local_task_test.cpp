// Local tasks through the service API, the network held down (so no task starts): creation and its refusals, the
// registry's queue, ids, caches, listings and callbacks, and the loader (restarts, a create
// while the store loads, damaged order lists, duplicate records). Stores are written and read
// back by the independent tool tests/support/task_store_tool.py.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "common/base_codec.h"
#include "interface/ob_fs.h"
#include "kom/build_em/kom_api.h"
#include "kom/download_manager/download_task_data.h"
#include "kom/download_manager/download_task_interface.h"
#include "kom/download_manager/dt_task_store.h"
#include "kom/em_asyn_frame/em_asyn_frame.h"
#include "kom/em_common/em_link.h"
#include "interface/ob_network.h"
#include "../fake_engine.h"
#include "../kom_test_support.h"

namespace {

using komtest::eventually;
using komtest::run_on_service;

std::string tool() { return nbtest::source_dir() + "/tests/support/task_store_tool.py"; }

void touch(const std::string& path) { std::ofstream(path) << "x"; }

// Keeps a text for the rest of the test program (parameters point into it).
const std::string& kept(const std::string& text) {
  // A deque, because adding at its end leaves the earlier strings where they are. A growing vector
  // would move them, and the text of a short string lies inside the object, so pointers handed out
  // before would dangle.
  static std::deque<std::string> texts;
  return texts.emplace_back(text);
}

// The parameters start zeroed, so name, user data, size and the paused flag count as not given
// until the caller sets them. The two pointers lead to kept texts, which lets a test pass
// temporaries and copy the struct freely.
t_kom_create_task url_task(const std::string& url, const std::string& dir) {
  const std::string& u = kept(url);
  const std::string& d = kept(dir);
  t_kom_create_task p{};
  p._type = KOM_TASK_TYPE_URL;
  p._url = u.c_str();
  p._url_len = static_cast<u32>(u.size());
  p._path = d.c_str();
  p._path_len = static_cast<u32>(d.size());
  return p;
}

// The records of the task-state callback.
std::mutex g_told_lock;
// Filled by the callback and read by the test, so both sides take g_told_lock. An entry holds a
// copy of the struct the callback was given, next to the task's id.
std::vector<std::pair<u32, t_kom_task_info>> g_told;
s32 on_state(u32 id, const t_kom_task_info* info, s32) {
  std::lock_guard<std::mutex> hold(g_told_lock);
  g_told.emplace_back(id, *info);
  return 0;
}

// Gives a test its own directory and leaves the start of the service to the test body, since a
// store, the settings file or a held loader has to be in place before kom_init. Restarts reuse the
// directory, which is how the tests see what was really stored.
class LocalTasks : public ::testing::Test {
 protected:
  // The hold is set before a test can call start(), so no task gets a chance to run first. The
  // directory "dl" has to exist because a create into a missing directory is refused.
  void SetUp() override {
    // The network never comes up: no task starts.
    ob_test_hold_connecting(1);
    ::mkdir(dir_.file("tmp").c_str(), 0755);
    ::mkdir(dir_.file("dl").c_str(), 0755);
    {
      std::lock_guard<std::mutex> hold(g_told_lock);
      g_told.clear();
    }
  }
  // Also runs when an ASSERT ended the test early, so the loader, disk-space and network hooks
  // don't leak into the next test. stop() does nothing if the test has already stopped the
  // service.
  void TearDown() override {
    dt_test_hold_loader(0);
    stop();
    ob_test_set_free_disk_kib(-1);
    ob_test_hold_connecting(0);
    ob_uninit_network();
  }

  // With wait_load the call returns after a load has finished, so lookups don't meet KOM_ERR_BUSY.
  // Tests that hold the loader must pass false, or this would wait for a load that cannot end. A
  // failing ASSERT in here leaves this function and not the test.
  void start(bool wait_load = true) {
    ASSERT_EQ(kom_init(dir_.path().c_str(), static_cast<u32>(dir_.path().size())), 0);
    // Set before the wait, so that a load that times out is still followed by kom_uninit in
    // TearDown.
    started_ = true;
    if (wait_load) {
      ASSERT_TRUE(eventually([] { return dt_test_loads_done() > 0; }));
    }
  }
  // The flag makes repeated calls harmless: kom_uninit is called once for a successful kom_init.
  void stop() {
    if (started_) kom_uninit();
    started_ = false;
  }
  void restart() {
    stop();
    start();
  }

  // Tasks start by themselves (a setting read at the start, so written before it).
  void auto_start_on() const { std::ofstream(dir_.file("kom.cfg")) << "system.task_auto_start=1\n"; }

  std::string store() const { return dir_.file(DT_TASK_STORE_FILE_NAME); }
  std::string dl() const { return dir_.file("dl"); }
  // Call it while the service is stopped, as the tests here do; then the tool reads a file nobody
  // is changing.
  std::string dump() const { return nbtest::run_command("python3 " + tool() + " dump " + store()); }
  // The first number in args is the count of records, with ids from 1 unless "ids=" names others.
  // Write the store before start(), because the loader reads it then.
  void make_store(const std::string& file, const std::string& args) const {
    int status = -1;
    nbtest::run_command("python3 " + tool() + " make " + file + " " + args, &status);
    ASSERT_EQ(status, 0);
  }

  int create(const t_kom_create_task& p, u32* id = nullptr) {
    // Starts at 0 and is handed back even after a refusal, so a caller's old value is replaced and
    // an id of 0 means that the call gave none.
    u32 out = 0;
    const int ret = kom_create_task(&p, &out);
    if (id) *id = out;
    return ret;
  }
  t_kom_task_info info_of(u32 id, int* ret = nullptr) {
    // Zeroed first, so that the fields don't hold leftovers when the call fails. A test that
    // expects a failure asks for the code through ret.
    t_kom_task_info info{};
    const int r = kom_get_task_info(id, &info);
    if (ret) *ret = r;
    return info;
  }
  std::vector<u32> all_ids() {
    // More room than the largest list asked for here, the 65,535 tasks of the full queue. The
    // count goes in as the room and comes back as the number of ids written.
    std::vector<u32> ids(70000);
    u32 count = static_cast<u32>(ids.size());
    EXPECT_EQ(kom_get_all_task_ids(ids.data(), &count), 0);
    ids.resize(count);
    return ids;
  }

  komtest::FakeEngine fake_;
  nbtest::TempDir dir_;
  bool started_ = false;
};

// ---- creation ----

TEST_F(LocalTasks, CreationAnswersEachRefusalWithItsCode) {
  start();
  const std::string long_dir = komtest::directory_of(dl(), 256);
  const std::string ok_url = "http://127.0.0.1/file.bin";
  struct Case {
    const char* what;
    t_kom_create_task para;
    int code;
  };
  t_kom_create_task ftp_other = url_task("gopher://127.0.0.1/x", dl());
  t_kom_create_task short_url = url_task("http://a", dl());
  // Both content ids are given and _file_size stays 0, so the size is the one thing this create
  // lacks.
  t_kom_create_task type3 = url_task("", dl());
  type3._type = KOM_TASK_TYPE_TCID_GCID;
  type3._url = nullptr;
  type3._tcid = "0123456789ABCDEF0123456789ABCDEF01234567";
  type3._gcid = "89ABCDEF0123456789ABCDEF0123456789ABCDEF";
  t_kom_create_task type7 = url_task(ok_url, dl());
  type7._type = 7;
  t_kom_create_task missing_dir = url_task(ok_url, dl() + "/none");
  t_kom_create_task long_path = url_task(ok_url, long_dir);
  t_kom_create_task missing_file = url_task("", dl());
  missing_file._type = KOM_TASK_TYPE_FILE;
  missing_file._url = nullptr;
  missing_file._name = "absent.bin";
  missing_file._name_len = 10;
  // The wrapped link in LinksNameTheirTasks carries two extra characters at each end of its
  // decoded text. With four characters in all, nothing is left between them to serve as a URL.
  t_kom_create_task brevand4 = url_task("brevand://QUFBQQ", dl());  // "AAAA"
  const std::vector<Case> cases = {
      {"another scheme", ftp_other, KOM_ERR_BAD_URL},
      {"8 characters", short_url, KOM_ERR_BAD_URL},
      {"type 3 without size", type3, KOM_ERR_NO_SIZE},
      {"type 7", type7, KOM_ERR_BAD_TASK_TYPE},
      {"missing directory", missing_dir, KOM_ERR_BAD_PATH},
      {"256-byte path", long_path, KOM_ERR_BAD_PATH},
      {"missing existing file", missing_file, 6162},
      {"brevand link of 4 characters", brevand4, KOM_ERR_BAD_URL},
  };
  for (const Case& c : cases) {
    u32 id = 77;
    EXPECT_EQ(create(c.para, &id), c.code) << c.what;
    // A refusal must not hand out an id, not even one it had set aside before it failed.
    EXPECT_EQ(id, 0u) << c.what;
  }
  EXPECT_TRUE(all_ids().empty());
  // No id was lost to the refusals.
  u32 id = 0;
  ASSERT_EQ(create(url_task(ok_url, dl()), &id), 0);
  EXPECT_EQ(id, 1u);
}

TEST_F(LocalTasks, SameUrlTwiceAnswersTheFirstTaskAndNamesAreCorrected) {
  start();
  u32 first = 0, again = 0;
  ASSERT_EQ(create(url_task("http://127.0.0.1/a.mp4", dl()), &first), 0);
  // The same URL is no new task: the answer is an error code together with the id of the task that
  // has it, so a caller can go on with that one.
  EXPECT_EQ(create(url_task("http://127.0.0.1/a.mp4", dl()), &again), KOM_ERR_TASK_EXIST);
  EXPECT_EQ(again, first);
  u32 b = 0, c = 0, d = 0, e = 0;
  // The URLs differ from here on and just the names clash. The number goes before the extension
  // and counts from 0: a.mp4, a0.mp4, a1.mp4.
  ASSERT_EQ(create(url_task("http://127.0.0.2/a.mp4", dl()), &b), 0);
  ASSERT_EQ(create(url_task("http://127.0.0.3/a.mp4", dl()), &c), 0);
  // "a" is free although "a.mp4" is taken, since the whole name is compared. Without an extension
  // the number goes at the end, so the next one is "a0".
  ASSERT_EQ(create(url_task("http://127.0.0.1/x/a", dl()), &d), 0);
  ASSERT_EQ(create(url_task("http://127.0.0.2/x/a", dl()), &e), 0);
  EXPECT_STREQ(info_of(first)._file_name, "a.mp4");
  EXPECT_STREQ(info_of(b)._file_name, "a0.mp4");
  EXPECT_STREQ(info_of(c)._file_name, "a1.mp4");
  EXPECT_STREQ(info_of(d)._file_name, "a");
  EXPECT_STREQ(info_of(e)._file_name, "a0");
  // A file of the name on disk counts as a clash too.
  touch(dl() + "/z.bin.bv");
  u32 z = 0;
  ASSERT_EQ(create(url_task("http://127.0.0.1/z.bin", dl()), &z), 0);
  EXPECT_STREQ(info_of(z)._file_name, "z0.bin");
}

// A name taken from the URL is numbered when it clashes, but a name the caller gives is used
// exactly or refused. The limit is 255 bytes: n255 comes back unchanged and one byte more is
// KOM_ERR_BAD_NAME.
TEST_F(LocalTasks, GivenNamesAreTakenUpTo255BytesAndRefusedWhenTheyClash) {
  start();
  const std::string n255(255, 'n');
  const std::string n256(256, 'n');
  t_kom_create_task p = url_task("http://127.0.0.1/one", dl());
  p._name = n255.c_str();
  p._name_len = 255;
  u32 id = 0;
  ASSERT_EQ(create(p, &id), 0);
  EXPECT_EQ(std::string(info_of(id)._file_name), n255);
  p = url_task("http://127.0.0.1/two", dl());
  p._name = n256.c_str();
  p._name_len = 256;
  EXPECT_EQ(create(p), KOM_ERR_BAD_NAME);
  // The first name exists as it stands, the second just with ".bv" behind it; both count as taken.
  // The URLs are new, so the answer can't be KOM_ERR_TASK_EXIST instead.
  for (const char* existing : {"have.bin", "part.bin"}) {
    touch(dl() + "/have.bin");
    touch(dl() + "/part.bin.bv");
    p = url_task(std::string("http://127.0.0.1/q/") + existing, dl());
    p._name = existing;
    p._name_len = static_cast<u32>(std::strlen(existing));
    EXPECT_EQ(create(p), KOM_ERR_FILE_NAME_CLASH) << existing;
  }
}

TEST_F(LocalTasks, ExistingFileTasksSucceedAtOnceAndSizesNeedRoom) {
  start();
  touch(dl() + "/done.bin");
  t_kom_create_task f{};
  f._type = KOM_TASK_TYPE_FILE;
  // dl() returns a temporary string, so the pointer has to come from a kept copy.
  f._path = kept(dl()).c_str();
  f._path_len = static_cast<u32>(dl().size());
  f._name = "done.bin";
  f._name_len = 8;
  u32 id = 0;
  ASSERT_EQ(create(f, &id), 0);
  // The file is there already, so the task is complete at its creation, even with the network held
  // down.
  EXPECT_EQ(info_of(id)._state, static_cast<u32>(KOM_TASK_SUCCESS));
  EXPECT_EQ(create(f), KOM_ERR_TASK_EXIST);

  // 10,240 KiB have to stay free, which leaves 100 KiB for tasks. A file of 101 KiB is refused and
  // one of exactly 100 KiB is taken, so the limit itself still fits.
  ob_test_set_free_disk_kib(10240 + 100);
  t_kom_create_task big = url_task("http://127.0.0.1/big.bin", dl());
  big._file_size = 101 * 1024;
  EXPECT_EQ(create(big), OB_ERR_NO_DISK_SPACE);
  big._file_size = 100 * 1024;
  // Its 102,400 bytes are the whole sum asked for next: the refused create left nothing behind,
  // and the finished file task needs no space.
  EXPECT_EQ(create(big), 0);
  // Space is needed by the tasks that downloaded nothing.
  EXPECT_EQ(kom_get_all_task_need_space(), 100u * 1024);
}

TEST_F(LocalTasks, LinksNameTheirTasks) {
  start();
  const std::string wrapped = "AAhttp://127.0.0.1/inner.zipZZ";
  // The 30 bytes of the wrapped link become 40 characters, so there is room to spare for them and
  // the closing zero.
  char b64[128];
  ASSERT_EQ(ob_base64_encode(reinterpret_cast<const u8*>(wrapped.data()), static_cast<u32>(wrapped.size()), b64), 0);
  const size_t n = std::strlen(b64);
  const struct {
    std::string url;
    const char* name;
  } cases[] = {
      {"ed2k://%7Cfile%7Cmovie.avi%7C1000%7C0123456789ABCDEF0123456789ABCDEF%7C/", "movie.avi"},
      {"brevand://" + std::string(b64, n), "inner.zip"},
  };
  for (const auto& c : cases) {
    u32 id = 0;
    ASSERT_EQ(create(url_task(c.url, dl()), &id), 0) << c.url;
    EXPECT_STREQ(info_of(id)._file_name, c.name) << c.url;
  }
  // The dump reads the file itself, so the service has to finish with it first.
  stop();
  // The link is stored with "|" for each "%7C".
  EXPECT_NE(dump().find("url=ed2k://|file|movie.avi|1000|"), std::string::npos) << dump();
}

TEST_F(LocalTasks, UserDataComesBackWhole) {
  start();
  // 57 bytes with 40 zeros in the middle: code that took the data for a C string would cut it
  // after the first 13. Hence the explicit lengths on the way in and out.
  const std::string data = std::string("Cookie: k=v\r\n") + std::string(40, '\0') + "tail";
  t_kom_create_task p = url_task("http://127.0.0.1/u.bin", dl());
  p._user_data = data.data();
  p._user_data_len = static_cast<u32>(data.size());
  u32 with = 0, without = 0;
  ASSERT_EQ(create(p, &with), 0);
  ASSERT_EQ(create(url_task("http://127.0.0.1/v.bin", dl()), &without), 0);
  // The first round reads the data in the session that made the task, the second after a restart.
  for (int round = 0; round < 2; ++round) {
    std::string back(data.size(), 'x');
    u32 length = static_cast<u32>(back.size());
    ASSERT_EQ(kom_get_task_user_data(with, back.data(), &length), 0);
    EXPECT_EQ(back, data);
    // Too little room is answered with the length needed, 57, so that a caller can ask again with
    // a buffer that fits. The length is set anew before each call because the calls write to it.
    length = 3;
    EXPECT_EQ(kom_get_task_user_data(with, back.data(), &length), KOM_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, data.size());
    length = 10;
    // A task without data has a code of its own, so it can't be mistaken for one whose data is
    // empty.
    EXPECT_EQ(kom_get_task_user_data(without, back.data(), &length), KOM_ERR_NO_USER_DATA);
    restart();  // then from the store
  }
}

TEST_F(LocalTasks, ContentIdsOfTypeTwoAndOfUrlsWithoutEngine) {
  start();
  t_kom_create_task p{};
  p._type = KOM_TASK_TYPE_TCID;
  p._tcid = "0123456789abcdef0123456789ABCDEF01234567";
  p._path = kept(dl()).c_str();
  p._path_len = static_cast<u32>(dl().size());
  u32 cid_task = 0, url = 0;
  ASSERT_EQ(create(p, &cid_task), 0);
  // With neither URL nor name given, the content id serves as the file name, in the caller's mix
  // of cases. The id read back below is compared without regard to case.
  EXPECT_STREQ(info_of(cid_task)._file_name, "0123456789abcdef0123456789ABCDEF01234567");
  ASSERT_EQ(create(url_task("http://127.0.0.1/t.bin", dl()), &url), 0);
  const char* tcid = kom_get_task_tcid(cid_task);
  ASSERT_NE(tcid, nullptr);
  EXPECT_STRCASEEQ(tcid, "0123456789abcdef0123456789ABCDEF01234567");
  // Null stands both for a task whose content id isn't known and, in the next line, for an id that
  // names no task.
  EXPECT_EQ(kom_get_task_tcid(url), nullptr);
  EXPECT_EQ(kom_get_task_tcid(999), nullptr);
}

// ---- registry ----

TEST_F(LocalTasks, AFullQueueDropsTheOldestFailedThenPausedThenWaitingTask) {
  // The store is full from the start. Tasks 7 and 9 have failed, 5 is paused and the others wait,
  // so the new tasks push out 7, 9, 5 and then 1, the oldest one waiting.
  make_store(store(), "65535 state=7:4,9:4,5:2");
  // Without it the load would turn the waiting tasks into paused ones. Task 1 would then be the
  // oldest paused task and go before 5.
  auto_start_on();
  start();
  ASSERT_EQ(all_ids().size(), 65535u);
  const char* urls[] = {"http://127.0.0.1/n1", "http://127.0.0.1/n2", "http://127.0.0.1/n3", "http://127.0.0.1/n4"};
  const u32 dropped[] = {7, 9, 5, 1};
  for (int k = 0; k < 4; ++k) {
    u32 id = 0;
    ASSERT_EQ(create(url_task(urls[k], dl()), &id), 0) << k;
    // A dropped task leaves the queue but can still be looked up, so its id isn't given out again
    // and the ids go on beyond 65,535.
    EXPECT_EQ(id, 65536u + k);
    const t_kom_task_info info = info_of(dropped[k]);
    EXPECT_EQ(info._state, static_cast<u32>(KOM_TASK_DROPPED)) << k;
    EXPECT_EQ(info._is_dropped, 1u);
  }
  // Nothing can go while every queued task runs.
  ASSERT_TRUE(run_on_service([] {
    // 65,539 is the last id in use: 65,535 from the store and four made above. Dropped tasks are
    // passed over, since they are no longer in the queue and must stay dropped.
    for (u32 id = 1; id <= 65539; ++id)
      if (dt_task* t = dt_get_task_from_map(id); t && dt_get_task_state(t) != KOM_TASK_DROPPED)
        dt_set_task_state(&t->_info, KOM_TASK_RUNNING);
  }));
  EXPECT_EQ(create(url_task("http://127.0.0.1/n5", dl())), KOM_ERR_ORDER_LIST_FULL);
  // Puts the waiting state back before the service stops, because none of these tasks was really
  // started.
  ASSERT_TRUE(run_on_service([] {
    for (u32 id = 1; id <= 65539; ++id)
      if (dt_task* t = dt_get_task_from_map(id); t && dt_get_task_state(t) == KOM_TASK_RUNNING)
        dt_set_task_state(&t->_info, KOM_TASK_WAITING);
  }));
}

TEST_F(LocalTasks, IdsWrapToOneAndSkipIdsInUse) {
  // 0x3FFFFFFF is the highest id, so the next one starts again at 1, or at 3 when 1 and 2 are
  // taken. In the last case the counter, 4, lies behind the stored id 9; the next id is 10, as the
  // counter is lifted to the highest id found.
  const struct {
    const char* store;
    u32 next;
  } cases[] = {
      {"1 ids=5 counter=0x3FFFFFFF", 1},
      {"2 ids=1,2 counter=0x3FFFFFFF", 3},
      {"2 ids=3,9 counter=4", 10},
  };
  for (const auto& c : cases) {
    // The store can be replaced only while no service uses it. In the first pass there is nothing
    // to stop yet.
    stop();
    ob_delete_file(store().c_str());
    make_store(store(), c.store);
    start();
    u32 id = 0;
    ASSERT_EQ(create(url_task("http://127.0.0.1/wrap.bin", dl()), &id), 0) << c.store;
    EXPECT_EQ(id, c.next) << c.store;
  }
}

TEST_F(LocalTasks, SavedChangesTellTheApplicationAsTheMarkSays) {
  // The platform reads "\" as a separator: "b\" names the directory b.
  const std::string back = dl() + "/b\\";
  const std::string slash = dl() + "/s/";
  ::mkdir((dl() + "/b").c_str(), 0755);
  ::mkdir(slash.c_str(), 0755);
  start();
  ASSERT_EQ(kom_set_task_state_changed_callback(on_state), 0);
  u32 a = 0, b = 0, c = 0;
  ASSERT_EQ(create(url_task("http://127.0.0.1/a", back), &a), 0);
  ASSERT_EQ(create(url_task("http://127.0.0.1/b", slash), &b), 0);
  ASSERT_EQ(create(url_task("http://127.0.0.1/c", dl()), &c), 0);
  // The mark clear: only the success is told.
  ASSERT_TRUE(run_on_service([] { dt_save_tasks(); }));
  {
    // Saving tells the application of changes, so whatever the three creations caused is thrown
    // away here and the counts below start from nothing.
    std::lock_guard<std::mutex> hold(g_told_lock);
    g_told.clear();
  }
  ASSERT_TRUE(run_on_service([&] {
    // Two states change under a clear mark, and the save afterwards is what tells of them. Task
    // a's failure stays silent and b's success comes through.
    dt_set_need_notify_state_changed(0);
    dt_set_task_state(dt_get_task_from_map(a), KOM_TASK_FAILED);
    dt_set_task_state(dt_get_task_from_map(b), KOM_TASK_SUCCESS);
    dt_save_tasks();
  }));
  {
    std::lock_guard<std::mutex> hold(g_told_lock);
    ASSERT_EQ(g_told.size(), 1u);
    EXPECT_EQ(g_told[0].first, b);
    EXPECT_EQ(g_told[0].second._state, static_cast<u32>(KOM_TASK_SUCCESS));
    // The path told ends in "\": one is added unless it is there already. A closing "/" doesn't
    // count, so ".../s/" is told as ".../s/\", while task a's path, which ends in "\", is told
    // unchanged.
    EXPECT_EQ(std::string(g_told[0].second._file_path), slash + "\\");
    g_told.clear();
  }
  ASSERT_TRUE(run_on_service([&] {
    // With the mark set a mere pause is told as well, which the same call would have kept silent
    // before.
    dt_set_need_notify_state_changed(1);
    dt_set_task_state(dt_get_task_from_map(a), KOM_TASK_PAUSED);
    dt_save_tasks();
  }));
  std::lock_guard<std::mutex> hold(g_told_lock);
  ASSERT_EQ(g_told.size(), 1u);
  EXPECT_EQ(std::string(g_told[0].second._file_path), back);
  // The information call gives the path as stored.
  EXPECT_EQ(std::string(info_of(b)._file_path), slash);
}

TEST_F(LocalTasks, TheRecordCacheEvictsIdleTasksAndRefusesWhenAllRun) {
  start();
  std::vector<u32> ids;
  for (int k = 0; k < 10; ++k) {
    u32 id = 0;
    ASSERT_EQ(create(url_task("http://127.0.0.1/e" + std::to_string(k) + ".bin", dl()), &id), 0);
    ids.push_back(id);
  }
  // The first two were evicted: their texts come from the store.
  EXPECT_STREQ(info_of(ids[0])._file_name, "e0.bin");
  EXPECT_EQ(std::string(info_of(ids[1])._file_path), dl());
  // Ten records were made and two evicted, so eight places are left, held by ids[2] to ids[9].
  // Once these run, there is no idle record to give up for a new task.
  ASSERT_TRUE(run_on_service([&] {
    for (size_t k = 2; k < ids.size(); ++k) dt_set_task_state(&dt_get_task_from_map(ids[k])->_info, KOM_TASK_RUNNING);
  }));
  u32 id = 5;
  EXPECT_EQ(create(url_task("http://127.0.0.1/full.bin", dl()), &id), KOM_ERR_CACHE_FULL);
  EXPECT_EQ(id, 0u);
  ASSERT_TRUE(run_on_service([&] {
    for (size_t k = 2; k < ids.size(); ++k) dt_set_task_state(&dt_get_task_from_map(ids[k])->_info, KOM_TASK_WAITING);
  }));
  EXPECT_EQ(create(url_task("http://127.0.0.1/full.bin", dl()), &id), 0);
  // The ten tasks took the ids 1 to 10. The refused create used none up, so this one gets 11.
  EXPECT_EQ(id, 11u);
}

TEST_F(LocalTasks, ListingsCountWhatTheyCannotHold) {
  start();
  t_kom_create_task paused = url_task("http://127.0.0.1/p", dl());
  paused._create_paused = 1;
  ASSERT_EQ(create(url_task("http://127.0.0.1/w1", dl())), 0);
  ASSERT_EQ(create(paused), 0);
  ASSERT_EQ(create(url_task("http://127.0.0.1/w2", dl())), 0);
  u32 ids[4] = {};
  // On the way in the count is the room, on the way out the number of tasks that match. With room
  // for one of the tasks 1 and 3 the call fails, yet it writes the first id and reports 2.
  u32 count = 1;
  EXPECT_EQ(kom_get_local_task_id_by_state(KOM_TASK_WAITING, ids, &count), KOM_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(ids[0], 1u);
  count = 4;
  ASSERT_EQ(kom_get_local_task_id_by_state(KOM_TASK_PAUSED, ids, &count), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(ids[0], 2u);
  count = 4;
  // No task in a state is a success with a count of 0, not an error.
  EXPECT_EQ(kom_get_local_task_id_by_state(KOM_TASK_RUNNING, ids, &count), 0);
  EXPECT_EQ(count, 0u);
  count = 2;
  EXPECT_EQ(kom_get_all_task_ids(ids, &count), KOM_ERR_BUFFER_TOO_SMALL);
  count = 3;
  ASSERT_EQ(kom_get_all_task_ids(ids, &count), 0);
  EXPECT_EQ(std::vector<u32>(ids, ids + 3), (std::vector<u32>{1, 2, 3}));
  int ret = 0;
  info_of(9, &ret);
  EXPECT_EQ(ret, KOM_ERR_NO_SUCH_TASK);
}

// ---- loader ----

TEST_F(LocalTasks, TasksComeBackAfterARestartWithTheirStatesFixed) {
  start();
  // The setting has to outlive the restart, because the load decides by it: with auto start off,
  // the two waiting tasks come back paused like the one created so.
  ASSERT_EQ(kom_set_task_auto_start(0), 0);
  t_kom_create_task paused = url_task("http://127.0.0.1/r2", dl());
  paused._create_paused = 1;
  ASSERT_EQ(create(url_task("http://127.0.0.1/r3", dl())), 0);
  ASSERT_EQ(create(paused), 0);
  ASSERT_EQ(create(url_task("http://127.0.0.1/r1", dl())), 0);
  restart();
  EXPECT_EQ(all_ids(), (std::vector<u32>{1, 2, 3}));
  for (u32 id : {1u, 2u, 3u}) EXPECT_EQ(info_of(id)._state, static_cast<u32>(KOM_TASK_PAUSED)) << id;
  // The names run against the ids (r3, r2, r1), so a record loaded under the wrong id would show.
  EXPECT_STREQ(info_of(3)._file_name, "r1");
  u32 id = 0;
  ASSERT_EQ(create(url_task("http://127.0.0.1/r4", dl()), &id), 0);
  EXPECT_EQ(id, 4u);
  stop();
  EXPECT_NE(dump().find("order=4 ids=1,2,3,4"), std::string::npos) << dump();
}

TEST_F(LocalTasks, ACreateWhileTheStoreLoadsIsKeptAndMadeAfterwards) {
  make_store(store(), "3");
  auto_start_on();
  dt_test_hold_loader(1);
  // The loader is held, so waiting for the end of the load here would fail. The next line waits
  // instead until the task list is locked.
  start(false);
  ASSERT_TRUE(eventually([] { return dt_is_task_locked() == 1; }));
  u32 kept = 0;
  t_kom_create_task p = url_task("http://127.0.0.1/kept.bin", dl());
  const std::string data = "ud";
  p._user_data = data.data();
  p._user_data_len = 2;
  ASSERT_EQ(create(p, &kept), 0);
  // The id is promised before the load has ended and already lies behind the three stored tasks;
  // the task made afterwards must carry the same one.
  EXPECT_EQ(kept, 4u);
  // One create can be kept during a load. A second is turned away, as are the reads of a single
  // task below.
  EXPECT_EQ(create(url_task("http://127.0.0.1/second.bin", dl())), KOM_ERR_BUSY);
  int ret = 0;
  info_of(1, &ret);
  EXPECT_EQ(ret, KOM_ERR_BUSY);
  char buffer[8];
  u32 length = sizeof buffer;
  EXPECT_EQ(kom_get_task_user_data(1, buffer, &length), KOM_ERR_BUSY);
  // The listing by state waits for the load.
  auto listing = std::async(std::launch::async, [] {
    u32 ids[8] = {};
    u32 count = 8;
    const int r = kom_get_local_task_id_by_state(KOM_TASK_WAITING, ids, &count);
    return r == 0 ? count : 1000 + static_cast<u32>(r);
  });
  dt_test_hold_loader(0);
  // Three or four: the kept create may be made before or after the listing looks.
  EXPECT_GE(listing.get(), 3u);
  // The end of the load doesn't mean that the kept task exists yet, so the test asks until it is
  // found.
  ASSERT_TRUE(eventually([&] {
    int r = 0;
    info_of(kept, &r);
    return r == 0;
  }));
  EXPECT_STREQ(info_of(kept)._file_name, "kept.bin");
  length = sizeof buffer;
  ASSERT_EQ(kom_get_task_user_data(kept, buffer, &length), 0);
  EXPECT_EQ(std::string(buffer, length), data);
  EXPECT_EQ(all_ids(), (std::vector<u32>{1, 2, 3, 4}));
}

TEST_F(LocalTasks, KeptCreatesAreCheckedAsFarAsTheyCanBe) {
  // No store file is written here: a start with an empty directory goes through the loader and its
  // lock too.
  dt_test_hold_loader(1);
  start(false);
  ASSERT_TRUE(eventually([] { return dt_is_task_locked() == 1; }));
  const std::string n256(256, 'n');
  t_kom_create_task long_name = url_task("http://127.0.0.1/x", dl());
  long_name._name = n256.c_str();
  long_name._name_len = 256;
  t_kom_create_task no_name{};
  no_name._type = KOM_TASK_TYPE_FILE;
  // These checks need nothing from the store, so they answer at once even during the load. A
  // refused create must not take the single place for a kept one, or the valid create at the end
  // would get KOM_ERR_BUSY.
  EXPECT_EQ(create(long_name), KOM_ERR_BAD_NAME);
  EXPECT_EQ(create(url_task("http://127.0.0.1/x", komtest::directory_of(dl(), 256))), KOM_ERR_BAD_PATH);
  EXPECT_EQ(create(url_task("http://a", dl())), KOM_ERR_BAD_URL);
  EXPECT_EQ(create(no_name), 6162);
  u32 id = 0;
  ASSERT_EQ(create(url_task("http://127.0.0.1/x", dl()), &id), 0);
  EXPECT_EQ(id, 1u);
}

TEST_F(LocalTasks, UninitDuringTheLoadStopsTheLoader) {
  make_store(store(), "2");
  dt_test_hold_loader(1);
  start(false);
  ASSERT_TRUE(eventually([] { return dt_is_task_locked() == 1; }));
  // The loader is still held, so the stop has to end it without help from the test. A lock left
  // behind would keep the next start busy.
  stop();
  EXPECT_EQ(dt_is_task_locked(), 0);
  dt_test_hold_loader(0);
  start();
  EXPECT_EQ(all_ids(), (std::vector<u32>{1, 2}));
}

TEST_F(LocalTasks, AnOrderListNamingAMissingTaskBringsBackTheBackup) {
  // With a backup: its tasks.
  make_store(store(), "3 order=1,2,9");
  make_store(store() + ".bak", "2");
  start();
  // Three ids here would mean that the damaged main store was used; the backup holds two.
  EXPECT_EQ(all_ids(), (std::vector<u32>{1, 2}));
  EXPECT_EQ(dt_is_store_recovered(), 1);
  stop();
  // Without: the tasks it holds stay (a new store would lose them), the list is stored again
  // without the missing one, and the id counter is kept.
  ob_delete_file((store() + ".bak").c_str());
  // Task 9 is named but has no record, and task 2 has a record but isn't named. The list becomes
  // 3, 1, then 2 at the end, and the new task 41 goes behind them. all_ids() sorts by id, so this
  // order shows in the dump alone.
  make_store(store(), "3 order=3,1,9 counter=40");
  start();
  EXPECT_EQ(all_ids(), (std::vector<u32>{1, 2, 3}));
  EXPECT_EQ(dt_is_store_recovered(), 1);
  u32 id = 0;
  ASSERT_EQ(create(url_task("http://127.0.0.1/after.bin", dl()), &id), 0);
  EXPECT_EQ(id, 41u);
  stop();
  EXPECT_NE(dump().find("order=4 ids=3,1,2,41"), std::string::npos) << dump();
}

TEST_F(LocalTasks, OfTwoRecordsTheLaterIdAndTheEarlierKeyStand) {
  // Record 3 repeats id 1 and replaces record 1, hence the name t1_3.bin. Tasks 2 and 3 share the
  // key 7, so the earlier one, 2, stays and 3 goes. Two of the four records are disabled; with the
  // new task three are valid.
  make_store(store(), "4 ids=1,2,1,3 order=1,2 eigen=2:7,3:7");
  start();
  EXPECT_EQ(all_ids(), (std::vector<u32>{1, 2}));
  EXPECT_STREQ(info_of(1)._file_name, "t1_3.bin");
  EXPECT_STREQ(info_of(2)._file_name, "t2_2.bin");
  // The store holds exactly the tasks kept: changes are saved without a critical error.
  ASSERT_EQ(create(url_task("http://127.0.0.1/more.bin", dl())), 0);
  ASSERT_TRUE(run_on_service([] { dt_save_tasks(); }));
  EXPECT_EQ(em_get_critical_error(), 0);
  stop();
  const std::string d = dump();
  EXPECT_NE(d.find("valid=3 disabled=2"), std::string::npos) << d;
}

}  // namespace

// ---- the reserve file, the storage path and damaged stores ----

namespace {

std::string reserve_file(const std::string& system_dir) { return system_dir + "/kom_empty_disk_file.dat"; }

// -1 means that there is no such file, matching the -1 in the table of the reserve-file test. A
// link is measured itself, not its target.
long file_size(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// The offsets of the stored records, from the tool's dump.
std::vector<u32> record_offsets(const std::string& dump) {
  std::vector<u32> at;
  // The number starts 10 characters on, behind "record at=", and stoul stops at the first
  // character that isn't a digit.
  for (size_t p = dump.find("record at="); p != std::string::npos; p = dump.find("record at=", p + 1))
    at.push_back(static_cast<u32>(std::stoul(dump.substr(p + 10))));
  return at;
}

}  // namespace

TEST_F(LocalTasks, TheReserveFileIsWrittenOnceWhenThereIsRoom) {
  const struct {
    const char* what;
    long before;       // -1: none
    s64 start_kib;     // free space at the start (-1: the volume's)
    // The two amounts are set apart because space is looked at twice: the start may delete the
    // file to get room, and the end of the load decides whether to write it. 1,024 KiB are not
    // enough for the 1 MiB file, 2,048 are.
    s64 load_end_kib;  // free space when the load ends
    long after;
  } cases[] = {
      {"1,000 KiB free: none", -1, -1, 1000, -1},
      {"2 MiB free: written", -1, -1, 2048, 1048576},
      {"2 MiB free and one there: not again", 7, -1, 2048, 7},
      {"1,024 KiB: deleted by the start, which goes on, and not written again", 7, 1024, 1024, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(reserve_file(dir_.path()).c_str());
    if (c.before >= 0) {
      ASSERT_TRUE(nbtest::write_file(reserve_file(dir_.path()), std::string(c.before, 'r')));
    }
    ob_test_set_free_disk_kib(c.start_kib);
    // Holds the load back, so that the free space can be changed between the start and the end of
    // the load.
    dt_test_hold_loader(1);
    start(false);
    ob_test_set_free_disk_kib(c.load_end_kib);
    // Read while the loader is held, so this round's load isn't in the number yet and has to raise
    // it.
    const u32 loads = dt_test_loads_done();
    dt_test_hold_loader(0);
    ASSERT_TRUE(eventually([&] { return dt_test_loads_done() > loads; }));
    stop();  // joins the reserve-file thread
    ob_test_set_free_disk_kib(-1);
    EXPECT_EQ(file_size(reserve_file(dir_.path())), c.after);
  }
}

TEST_F(LocalTasks, TheStoragePathEmptiesOnlyAnAbsoluteDownloadDirectoryWithoutTasks) {
  const std::string outside = dir_.file("outside.txt");
  touch(outside);
  const std::string cache = dir_.file("cache");
  ::mkdir(cache.c_str(), 0755);
  // Lays out what an emptying has to deal with: a nested directory, a file ending in ".bv" and a
  // link that leads outside. The link must not exist yet, so a directory has to be removed before
  // it is filled again.
  auto fill = [&](const std::string& d) {
    ::mkdir(d.c_str(), 0755);
    ::mkdir((d + "/sub").c_str(), 0755);
    touch(d + "/sub/a.bin");
    touch(d + "/b.bin.bv");
    ASSERT_EQ(::symlink(outside.c_str(), (d + "/link").c_str()), 0);
  };
  // Setting this path is what triggers the emptying, so the download path has to be set before it.
  auto set_cache_path = [&] { return kom_set_vod_cache_path(cache.c_str(), static_cast<u32>(cache.size())); };
  // With no task an absolute download directory is emptied and made again; a link in it goes,
  // its target stays.
  fill(dl() + "/x");
  start();
  ASSERT_EQ(kom_set_download_path(dl().c_str(), static_cast<u32>(dl().size())), 0);
  ASSERT_EQ(set_cache_path(), 0);
  EXPECT_TRUE(ob_dir_exist(dl().c_str()));
  // "ls -A" lists hidden entries too, so no output means that nothing at all is left.
  EXPECT_EQ(nbtest::run_command("ls -A " + dl()), "");
  EXPECT_TRUE(ob_file_exist(outside.c_str()));
  EXPECT_EQ(kom_set_vod_cache_path(dir_.file("none").c_str(), static_cast<u32>(dir_.file("none").size())),
            KOM_ERR_BAD_PATH);
  stop();

  // A relative directory ("./" when it was never set, or "rel") and one with a ".." part are
  // left alone: the working directory is this test's own here.
  char* cwd = ::getcwd(nullptr, 0);
  const std::string work = dir_.file("work");
  ::mkdir(work.c_str(), 0755);
  // "./" now means the directory with the marker. If a relative path were emptied, the marker and
  // rel would be gone. The old directory is put back after the loop.
  ASSERT_EQ(::chdir(work.c_str()), 0);
  fill(work + "/rel");
  touch(work + "/marker");
  // The last path is absolute but leads back to work through its "..", so being absolute is not
  // enough to be emptied.
  for (const std::string& path : {std::string("./"), std::string("rel"), work + "/rel/.."}) {
    SCOPED_TRACE(path);
    start();
    ASSERT_EQ(kom_set_download_path(path.c_str(), static_cast<u32>(path.size())), 0);
    EXPECT_EQ(set_cache_path(), 0);
    stop();
    EXPECT_TRUE(ob_file_exist((work + "/marker").c_str()));
    EXPECT_TRUE(ob_file_exist((work + "/rel/sub/a.bin").c_str()));
  }
  ASSERT_EQ(::chdir(cwd), 0);
  std::free(cwd);

  // A load that lost tasks (a new store after damage, or the backup) removes nothing: the lost
  // tasks' files stay.
  for (bool with_bak : {false, true}) {
    SCOPED_TRACE(with_bak);
    fill(dl() + "/lost");
    ASSERT_TRUE(nbtest::write_file(store(), std::string(100, 'd')));
    // A backup with no tasks leaves the list as empty as a new store does. In both rounds the mark
    // of a recovered store is then what keeps the files.
    if (with_bak) make_store(store() + ".bak", "0");
    start();
    ASSERT_EQ(dt_is_store_recovered(), 1);
    ASSERT_TRUE(all_ids().empty());
    ASSERT_EQ(kom_set_download_path(dl().c_str(), static_cast<u32>(dl().size())), 0);
    EXPECT_EQ(set_cache_path(), 0);
    EXPECT_TRUE(ob_file_exist((dl() + "/lost/sub/a.bin").c_str()));
    stop();
    // Clears the way for the next round: fill() makes its link anew, and an old backup would
    // change which store is loaded.
    nbtest::run_command("rm -rf " + dl() + "/lost " + store() + ".bak");
  }
}

TEST_F(LocalTasks, TheStoragePathMovesTasksToTheDownloadDirectoryUnlessTheNameIsTaken) {
  const std::string there = dir_.file("there");
  ::mkdir(there.c_str(), 0755);
  start();
  u32 moves = 0, clashes = 0, already = 0;
  ASSERT_EQ(create(url_task("http://127.0.0.1/a/moves.bin", dl()), &moves), 0);
  // The name same.bin is used in both directories, by two tasks with different URLs, so moving
  // this one would give two tasks the same file.
  ASSERT_EQ(create(url_task("http://127.0.0.1/a/same.bin", dl()), &clashes), 0);
  ASSERT_EQ(create(url_task("http://127.0.0.1/b/same.bin", there), &already), 0);
  ASSERT_EQ(kom_set_download_path(there.c_str(), static_cast<u32>(there.size())), 0);
  ASSERT_EQ(kom_set_vod_cache_path(there.c_str(), static_cast<u32>(there.size())), 0);
  EXPECT_EQ(std::string(info_of(moves)._file_path), there);
  EXPECT_EQ(std::string(info_of(clashes)._file_path), dl()) << "the name is another task's there";
  EXPECT_EQ(std::string(info_of(already)._file_path), there);
  EXPECT_TRUE(ob_file_exist(there.c_str())) << "a directory with tasks is not emptied";
  // The moved path is stored, and the name key moved with it: the same name there clashes now.
  restart();
  EXPECT_EQ(std::string(info_of(moves)._file_path), there);
  t_kom_create_task named = url_task("http://127.0.0.1/c/other.bin", there);
  named._name = "moves.bin";
  named._name_len = 9;
  EXPECT_EQ(create(named), KOM_ERR_FILE_NAME_CLASH);

  // While the store loads the correction waits for the next tick.
  const std::string later = dir_.file("later");
  ::mkdir(later.c_str(), 0755);
  // Set while the service runs and kept over the stop, so the start below already knows this
  // directory.
  ASSERT_EQ(kom_set_download_path(later.c_str(), static_cast<u32>(later.size())), 0);
  stop();
  dt_test_hold_loader(1);
  start(false);
  ASSERT_TRUE(eventually([] { return dt_is_task_locked() == 1; }));
  // Accepted with 0 although the tasks can't be moved yet; the request is remembered.
  EXPECT_EQ(kom_set_vod_cache_path(later.c_str(), static_cast<u32>(later.size())), 0);
  dt_test_hold_loader(0);
  ASSERT_TRUE(eventually([] { return dt_test_loads_done() > 0; }));
  // Runs a tick by hand on the service thread, so the moves are done before the paths are read.
  ASSERT_TRUE(run_on_service([] { dt_scheduler(); }));
  // In id order: the task that clashed before finds its name free there and moves, and the
  // one that held it finds it taken now.
  EXPECT_EQ(std::string(info_of(moves)._file_path), later);
  EXPECT_EQ(std::string(info_of(clashes)._file_path), later);
  EXPECT_EQ(std::string(info_of(already)._file_path), there);
}

TEST_F(LocalTasks, DamagedStoresBringBackTheTasksBeforeTheDamage) {
  make_store(store(), "3");
  // The offsets come from the undamaged store, which is then kept in memory. A case damages a
  // fresh copy of it, so the damage doesn't add up.
  const std::vector<u32> at = record_offsets(dump());
  ASSERT_EQ(at.size(), 3u);
  const std::string original = nbtest::read_file(store());
  const u32 second = at[1], third = at[2];
  const struct {
    const char* what;
    std::function<void(std::string&)> apply;
    // The ids expected after the load. Reading stops at the first bad record: in the flag and
    // length cases the third record is untouched, yet it is lost too, since it lies behind the
    // damage.
    std::vector<u32> kept;
  } cases[] = {
      {"cut inside the header area", [](std::string& b) { b.resize(100); }, {}},
      {"cut inside the second head", [&](std::string& b) { b.resize(second + 5); }, {1}},
      {"cut inside the second's parts", [&](std::string& b) { b.resize(second + 90); }, {1}},
      {"cut at a record boundary", [&](std::string& b) { b.resize(third); }, {1, 2}},
      {"second's valid flag 2", [&](std::string& b) { b[second] = 2; }, {1}},
      {"second's length 8,332",
       [&](std::string& b) {
         const u32 l = 8332;
         std::memcpy(&b[second + 4], &l, 4);
       },
       {1}},
      {"second's length below the fixed information",
       [&](std::string& b) {
         const u32 l = 10;
         std::memcpy(&b[second + 4], &l, 4);
       },
       {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A backup or another leftover from the round before could be loaded in place of the damaged
    // file and hide what became of it.
    for (const char* suffix : {"", ".bak", ".old", ".tmp"}) ::unlink((store() + suffix).c_str());
    std::string bytes = original;
    c.apply(bytes);
    ASSERT_TRUE(nbtest::write_file(store(), bytes));
    start();
    EXPECT_EQ(all_ids(), c.kept);
    EXPECT_EQ(em_get_critical_error(), 0);
    // The store takes new tasks behind the good records, with no critical error.
    u32 id = 0;
    ASSERT_EQ(create(url_task("http://127.0.0.1/new.bin", dl()), &id), 0);
    ASSERT_TRUE(run_on_service([] { dt_save_tasks(); }));
    EXPECT_EQ(em_get_critical_error(), 0);
    // Reads the store again, to show that the new record was written where the loader finds it and
    // not behind the damaged bytes.
    restart();
    std::vector<u32> want = c.kept;
    // Goes at the end because the ids come back in ascending order and a new id lies above those
    // kept.
    want.push_back(id);
    EXPECT_EQ(all_ids(), want);
    stop();
  }
}
