// The BitTorrent task's test fixture: its real data manager, connect manager and dispatcher over
// the scripted file manager, recorded timers, a task manager that knows the info hashes given.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../data_manager/file_info/fake_file_manager.h"
#include "../engine_test_env.h"
#include "bt_download/bt_task.h"
#include "common/ob_settings.h"
#include "connect_manager/connect_manager_interface.h"
#include "data_manager/data_manager.h"
#include "dispatcher/dispatcher.h"
#include "nb_test_support.h"
#include "torrent_builder.h"

namespace bttest {

using torrenttest::multi_torrent;

// A started timer is only recorded. Nothing in the fixture calls its handler, so no timer fires by
// itself during a test.
struct Timer {
  msg_handler handler;
  uintptr_t user_data;
  u32 interval;
};
inline std::map<u32, Timer>& timers() {
  static std::map<u32, Timer> t;
  return t;
}
// The first timer gets id 501. SetUp empties the map but leaves this counter, so an id kept from
// an earlier test can't cancel a later test's timer.
inline u32 g_next_timer = 500;
inline int fake_start(msg_handler handler, s16, u32 interval, u32, uintptr_t user_data, u32* msgid) {
  *msgid = ++g_next_timer;
  timers()[*msgid] = {handler, user_data, interval};
  return 0;
}
inline int fake_cancel(u32 msgid) {
  timers().erase(msgid);
  return 0;
}

// Points at the running test's hashes_ from SetUp to TearDown and is null outside. other_task_has
// reads through it unchecked, so TearDown takes the callbacks away first.
inline std::vector<std::string>* g_hashes = nullptr;  // info hashes of "other tasks"
inline u32 g_signals = 0;
inline s32 other_task_has(const u8* hash) {
  for (const auto& h : *g_hashes) {
    // The length is given because a hash may hold zero bytes; an entry that isn't 20 bytes long
    // can't match.
    if (h == std::string(reinterpret_cast<const char*>(hash), 20)) return 1;
  }
  return 0;
}
inline void count_signal() { ++g_signals; }

class BtTaskTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    settings_set_int_item("data_buffer.max_alloc_buffer_size", 16 << 20);
    timers().clear();
    g_hashes = &hashes_;
    g_signals = 0;
    ASSERT_EQ(init_connect_manager_module(), 0);
    ASSERT_EQ(init_dispatcher_module(), 0);
    ASSERT_EQ(init_data_manager_module(), 0);
    fm_ = std::make_unique<fakefm::FakeFileManager>();
    const ds_timer_ops t = {fake_start, fake_cancel};
    ds_set_timer_ops(&t);
    bt_set_timer_ops(&t);
    const bt_task_manager_ops tm = {other_task_has, count_signal};
    bt_set_task_manager_ops(&tm);
  }
  // Deletes finish only when the file manager runs, so the tasks go first, while it and the timer
  // callbacks still stand. The modules then go down in the reverse order of SetUp. A test that
  // deleted its own task must have cleared live_, or it would be deleted twice here.
  void TearDown() override {
    for (download_task* task : live_) remove(task);
    fm_->run();
    bt_set_task_manager_ops(nullptr);
    bt_set_timer_ops(nullptr);
    ds_set_timer_ops(nullptr);
    if (module_up_) uninit_bt_download_module();
    fm_.reset();
    uninit_data_manager_module();
    uninit_dispatcher_module();
    uninit_connect_manager_module();
    g_hashes = nullptr;
    EngineTest::TearDown();
  }
  // Kept out of SetUp so that a test can put its own settings before the module starts.
  void module(s32 enabled = 1) {
    settings_set_int_item("bt.enable_bt_download", static_cast<u32>(enabled));
    ASSERT_EQ(init_bt_download_module(), 0);
    module_up_ = true;
  }

  // "t" with a (40000 bytes), b (100000) and c (sizes[2]) unless told otherwise.
  std::string torrent(std::vector<long long> sizes = {40000, 100000, 30000},
                      std::map<std::string, std::string> root = {}) {
    std::vector<torrenttest::FileSpec> files;
    const char* names[] = {"a", "b", "c", "d"};
    // There are four names, so sizes may hold at most four entries.
    for (size_t i = 0; i < sizes.size(); ++i) files.push_back({{names[i]}, sizes[i]});
    const std::string path = dir_.file("t" + std::to_string(++torrents_) + ".torrent");
    // The default 170000 bytes in pieces of 32768 make 6 pieces, rounded up.
    EXPECT_TRUE(nbtest::write_file(path, multi_torrent("t", files, 32768, root)));
    return path;
  }
  // On success the task joins live_. On failure *out is null, unless the task reports kept: then
  // the record lives on until fm_->run() and must not be deleted.
  int build(const std::string& seed, const std::vector<u32>& indexes, download_task** out,
            u32* closing = nullptr, std::string data = "") {
    if (data.empty()) data = dir_.path() + "/";
    download_task* task = nullptr;
    int ret = bt_create_task(&task);
    if (ret != 0) return ret;
    const bt_task_para para{seed.c_str(), static_cast<u32>(seed.size()), data.c_str(),
                            static_cast<u32>(data.size()), indexes.data(),
                            static_cast<u32>(indexes.size()), 0};
    u32 kept = 0;
    ret = bt_init_task(&para, task, &kept);
    if (closing != nullptr) *closing = kept;
    if (ret == 0) live_.push_back(task);
    *out = ret == 0 || kept ? task : nullptr;
    return ret;
  }
  void remove(download_task* task) {
    EXPECT_EQ(bt_delete_task(task), DM_ERR_DEFERRED);
    fm_->run();
  }
  // index is the file's number in the torrent, not its place among the chosen files. Look at *ret
  // first: a refused read still returns a record.
  static bt_file_info_for_user user_record(download_task* task, u32 index, int* ret) {
    bt_file_info_pool slot{};
    bt_get_file_info_pool(task, &slot);
    bt_file_info_for_user out{};
    *ret = bt_get_file_info(&slot, &out, index);
    return out;
  }

  nbtest::TempDir dir_;
  std::unique_ptr<fakefm::FakeFileManager> fm_;
  std::vector<std::string> hashes_;
  std::vector<download_task*> live_;
  bool module_up_ = false;
  int torrents_ = 0;
};

}  // namespace bttest
