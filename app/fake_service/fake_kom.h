/* FakeKom: the task-manager service in-process, scriptable, for the application's tests and for
 * running the application without the service (--service=fake:<file>).
 *
 * It answers every KomApi function as the service does (the same argument checks, the same
 * codes) from small models of what the bridges read back: settings, local tasks, trees, links
 * and torrents, the member, the cloud tasks with their BitTorrent sub-files, scanned pages and
 * HTTP answers. A scenario file (fake_scenario.h) seeds the models.
 *
 * Threads, as the service's: the fake runs a service thread and an engine thread. Callbacks
 * (task state, member, cloud completions, page scans, kom_http_get_file) run in order on the
 * service thread; the events of kom_http_get and kom_http_post on the engine thread. A posted call
 * made on either thread (a callback calling back) answers 102403 and is logged as a fault; the
 * calls the service runs on the caller's thread (settings, running status, magnet, file name,
 * header value, is-downloadable) work there. Calls may come from any application thread.
 *
 * Test controls: script a function's answer (once or always); the call log (every argument
 * copied, records by their fields); hold the callbacks and release them one at a time; drive a
 * local task's state and progress; the reports, screenshots and server resources received.
 *
 * Unloaded, every call but kom_init, kom_get_file_name_and_size_from_url,
 * kom_get_http_header_value and kom_nubisk_is_url_downloadable answers -1 (null, 0). */
#ifndef APP_FAKE_SERVICE_FAKE_KOM_H
#define APP_FAKE_SERVICE_FAKE_KOM_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/kom_api.h"
#include "app/fake_service/fake_scenario.h"

/* Codes of the service's tree and cloud modules that the fake answers. */
namespace fakekom {
constexpr int kErrNoSuchNode = 103425;  /* the node is missing */
constexpr int kErrBadParent = 103426;   /* the parent is missing or lies under the node */
constexpr int kErrNoSuchTree = 103430;  /* no open tree with that handle */
constexpr int kErrNoJumpKey = 107522;   /* a signed cloud command without a jump key */
constexpr int kErrMemberState = -106;   /* a login under way or a user logged in (or nobody) */

/* One logged call: the function's name and each argument as text (numbers in decimal, texts
 * and byte runs as the bytes passed, "(null)" for a null pointer; records field by field as
 * "name=value"). */
struct Call {
  std::string fn;
  std::vector<std::string> args;
};

enum class Thread { service, engine };
}  // namespace fakekom

class FakeKom final : public KomApi {
 public:
  FakeKom();
  explicit FakeKom(const fakekom::Scenario& scenario);
  ~FakeKom() override;
  FakeKom(const FakeKom&) = delete;
  FakeKom& operator=(const FakeKom&) = delete;

  /* "--service=fake:<file>": a fake seeded from the scenario file; null with *error otherwise. */
  static std::unique_ptr<FakeKom> from_launch_option(const std::string& option,
                                                     std::string* error);

  /* Replaces the models' seed (the scenario's tasks, member, pages, answers). */
  void seed(const fakekom::Scenario& scenario);

  /* The function (its kom_ name) answers code the next time, or every time from now on; a
   * function answering a pointer answers null, one answering a number 0. */
  void script(const std::string& fn, int code, bool always = false);
  void unscript(const std::string& fn);

  std::vector<fakekom::Call> calls() const;
  std::vector<fakekom::Call> calls_of(const std::string& fn) const;
  /* Posted calls made on the fake's own threads, by name. */
  std::vector<std::string> faults() const;

  /* Held callbacks stay queued until released; release_one runs the oldest one on its thread
   * and waits for it to return (false when none is held). */
  void hold_callbacks(bool hold);
  bool release_one();
  size_t held() const;
  /* Waits until every queued callback that is not held has run. */
  void drain();

  /* Moves a local task to a state (with its downloaded size and speed), as the scheduler and
   * the engine would; the task-state callback follows. */
  int set_local_task_state(u32 task_id, u32 state, u64 downloaded = 0, u32 speed = 0);
  void set_free_space(u64 bytes);

  std::vector<std::string> reports() const;
  std::vector<std::pair<std::string, std::string>> server_resources(u32 task_id) const;

#define KOM_API_OVERRIDE(result, name, params, args) result name params override;
  KOM_API_FUNCTIONS(KOM_API_OVERRIDE)
#undef KOM_API_OVERRIDE

 private:
  struct LocalTask;
  struct Tree;
  struct Queued {
    u64 seq;
    std::function<void()> fn;
  };

  /* The common entry of each call: logs it and answers a scripted code (scripted true). */
  int enter(fakekom::Call call, bool* scripted);
  /* After enter (takes the lock): -1 unloaded, 1624 when !args_ok, 102403 on the fake's threads (logged). */
  int gate(const char* fn, bool args_ok, bool posted);
  /* Queues a callback for the thread; called with lock_ held. */
  void post(fakekom::Thread thread, std::function<void()> fn);
  void run_thread(fakekom::Thread thread);
  void notify_task_state(const LocalTask& task);
  /* A directory setter: 1624 for the length, 102438 for a missing directory; stores it. */
  int set_directory(const char* fn, const char* path, u32 length, std::string* dir,
                    const char* setting);
  /* kom_http_get and kom_http_post after their log entry: the checks, then the request. */
  int http_request(const char* fn, const char* url, u32 url_len, t_ko_http_callback callback,
                   void* user_data, const char* post_data, u32 post_len, u32* handle);
  int settings_get(const char* key, char* buffer);
  int settings_set(const char* key, const char* value);
  Tree* find_tree(s32 tree_id);
  u32 find_node(s32 tree_id, u32 parent_id, const char* name, u32 name_len, const void* data,
                u32 data_len);
  u64 need_space() const;
  /* Queues the events of one request (called with lock_ held); file: the body's file (a
   * request of kom_http_get_file), else empty. */
  void start_http(fakekom::Thread thread, const std::string& url, const char* post_data,
                  u32 post_len, t_ko_http_callback callback, void* user_data,
                  const std::string& file, u32* handle);
  bool cloud_ready() const;
  fakekom::CloudTask* cloud_task(u64 id);
  /* The sub-file of that id in any BitTorrent task (its task in *parent). */
  const t_enb_file_info* cloud_sub_file(u64 id, const fakekom::CloudTask** parent) const;
  /* Adds a cloud task made by a creation and queues the creation's completion. */
  int cloud_add_task(fakekom::CloudTask task, void* user_data, t_enb_create_task_callback callback,
                     u32* action_id);

  mutable std::mutex lock_;
  std::condition_variable cv_;
  fakekom::Scenario scenario_;
  std::vector<fakekom::Call> log_;
  std::vector<std::string> faults_;
  std::map<std::string, std::pair<int, bool>> scripted_;

  bool loaded_ = false;
  std::string system_dir_;
  s32 network_ = 0;
  std::vector<std::pair<std::string, std::string>> settings_;
  t_kom_task_state_callback task_state_cb_ = nullptr;
  t_kom_member_callback member_cb_ = nullptr;
  std::string download_dir_;
  std::string vod_cache_dir_;
  u64 free_space_;
  std::map<u32, std::unique_ptr<LocalTask>> tasks_;
  u32 next_task_id_ = 1;
  std::map<s32, std::unique_ptr<Tree>> trees_;
  s32 next_tree_ = -1;
  std::vector<std::string> reports_;
  std::vector<t_kom_seed_info*> seeds_;
  u32 next_handle_ = 1;

  /* The member and the cloud client. */
  int member_state_ = 0; /* 0 nobody, 1 logging in, 2 logged in */
  u64 cloud_user_ = 0;
  std::string jumpkey_;
  std::vector<fakekom::CloudTask> cloud_tasks_;
  bool task_list_in_flight_ = false;
  std::map<u64, bool> bt_lists_known_;
  std::map<std::string, int> pages_; /* page URL: 1 scanning, 2 scanned */
  u32 next_action_ = 1;

  /* The two threads and their queues. */
  std::deque<Queued> queue_[2];
  u64 next_seq_ = 1;
  bool hold_ = false;
  int permits_[2] = {0, 0};
  int running_[2] = {0, 0};
  u64 done_seq_[2] = {0, 0};
  bool stopping_ = false;
  std::thread threads_[2];
};

#endif
