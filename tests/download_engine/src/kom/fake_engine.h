// A fake download engine for the service's tests, installed as the service's engine table:
// every call is written to a log ("init", "set_max_tasks(3)", "settings(system.p2p_mode=0)"),
// answers can be scripted per function, and the engine can die (its loop no longer runs) or
// raise a critical error. Like the real one it answers -1 while it is not initialised.
#ifndef TESTS_KOM_FAKE_ENGINE_H
#define TESTS_KOM_FAKE_ENGINE_H

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bt_download/bt_define.h"
#include "kom/em_common/em_engine.h"

namespace komtest {

class FakeEngine {
 public:
  FakeEngine();   // installs itself
  ~FakeEngine();  // back to the real engine

  // The log, oldest first; and the entries that begin with prefix.
  std::vector<std::string> calls() const;
  std::vector<std::string> calls_of(const std::string& prefix) const;
  size_t count(const std::string& call) const;
  void clear();
  // The next call of the function (its name without "ko_") answers code; always when sticky.
  void answer(const std::string& function, int code, bool sticky = false);

  std::atomic<bool> initialised{false};
  std::atomic<bool> dead{false};       // check_running answers 0 while initialised
  std::atomic<int> critical{0};        // check_critical_error's answer while initialised
  std::string version = "1.8.0.0";

  // The status record get_task_info gives for an engine task (zeros until set: state 0).
  void set_task_info(u32 engine_id, const t_ko_task_info& info);
  void task_info(u32 engine_id, t_ko_task_info* out) const;
  // The record get_bt_file_info gives for a file of a BitTorrent engine task (zeros until set:
  // waiting).
  void set_bt_file(u32 engine_id, u32 file_index, u32 state, u64 done = 0, u64 size = 100000, u32 error = 0);
  void bt_file(u32 engine_id, u32 file_index, bt_file_info_for_user* out) const;
  // The id of the last engine task created (ids count up across fakes).
  static u32 last_task_id();
  // The engine id of the last task created with needle in its arguments (0: none).
  u32 created_id(const std::string& needle) const;
  void note_created(const std::string& args, u32 engine_id);

  // Used by the table's functions.
  int call(const std::string& function, const std::string& args, int normal);
  static FakeEngine* current();

 private:
  mutable std::mutex lock_;
  std::vector<std::string> log_;
  std::map<std::string, std::deque<int>> once_;
  std::map<std::string, int> sticky_;
  std::map<u32, t_ko_task_info> infos_;
  std::map<std::pair<u32, u32>, bt_file_info_for_user> bt_files_;
  std::vector<std::pair<std::string, u32>> created_;
  em_engine_ops ops_{};
};

}  // namespace komtest

#endif
