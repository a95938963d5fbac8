// The fake service: its threads, log and scripts, start and settings, local tasks and trees.
// Links, HTTP, the member and the cloud are in fake_kom_net.cpp.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app/fake_service/fake_kom_internal.h"
#include "interface/ob_fs.h"

using fakekom::bytes;
using fakekom::field;
using fakekom::num;
using fakekom::ptr;
using fakekom::snum;
using fakekom::text;
using fakekom::Thread;

namespace fakekom {
// Set by run_thread on the two threads of a fake and null on other threads. It holds the fake's
// address rather than a flag, so gate can tell a fake's own callback threads from those of another
// fake in the same process.
thread_local const FakeKom* tl_fake_thread = nullptr;
}

namespace {

constexpr u32 kMaxPathLen = 511;
// Counts characters without the terminating NUL, so a buffer that receives a setting needs one
// byte more, as in kom_settings_get_int_item.
constexpr u32 kMaxSettingText = 255;
// Ids 0 and 1 are not handed out to created nodes. 0 is kept free because it marks a root's
// missing parent and the "nothing found" answer of find_node.
constexpr u32 kFirstNodeId = 2;

bool dir_exists(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory passes. Any failure of stat, a denied
  // permission included, counts as "no directory".
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Adds a slash only where one is needed: "/a" and "/a/" joined with "f" both give "/a/f".
// kom_create_task relies on this when it compares the full paths of tasks as strings.
std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Cuts first and trims second, so blanks at the front use up part of the 255 characters. strnlen
// stops the read at that limit even when the text goes on.
std::string cut_trim(const char* p, bool trimmed) {
  std::string s(p, strnlen(p, kMaxSettingText));
  if (!trimmed) return s;
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  // Text made of blanks alone has no first character to keep; substr would throw on npos, so this
  // case must leave early.
  if (b == std::string::npos) return "";
  // For " a b " the first kept index is 1 and the last is 3, so 3 - 1 + 1 = 3 characters remain:
  // "a b". Blanks inside the text stay.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

// One local download. info is the record handed out to callers and callbacks, while the other
// fields hold what that record is not used for: the keys for finding duplicates, the caller's
// private bytes, the speed and the added servers.
struct FakeKom::LocalTask {
  t_kom_task_info info{};
  std::string url;
  std::string tcid;
  std::string user_data;
  // Set only when the task was created with at least one byte of user data; kom_get_task_user_data
  // answers KOM_ERR_NO_USER_DATA without it.
  bool has_user_data = false;
  // Kept as given, whatever the state; kom_get_task_running_status reports it only while the task
  // is running.
  u32 speed = 0;
  std::vector<std::pair<std::string, std::string>> resources;
};

// One named tree, stored flat as a map from id to node. The parent field and the children lists
// describe the same links twice and must change together: each node except the root stands exactly
// once in its parent's list, and the order of that list is the order of the siblings.
struct FakeKom::Tree {
  struct Node {
    // 0 means no parent and belongs to the root alone; the upward walk in kom_set_node_parent
    // stops there.
    u32 parent = 0;
    bool has_name = false;
    std::string name;
    std::string data;
    std::vector<u32> children;
  };
  std::string name;
  int refs = 1;
  std::map<u32, Node> nodes;
  // Counts up and is not lowered by a deletion, so the id of a deleted node is not given to the
  // next one created.
  u32 next = kFirstNodeId;
};

// ---- life, threads, log ----

FakeKom::FakeKom() : FakeKom(fakekom::Scenario{}) {}

FakeKom::FakeKom(const fakekom::Scenario& scenario)
    : scenario_(scenario), free_space_(scenario.free_space) {
  // The threads start in the body, after every member has been constructed, because run_thread
  // uses the lock, the condition variable and the queues at once.
  threads_[0] = std::thread([this] { run_thread(Thread::service); });
  threads_[1] = std::thread([this] { run_thread(Thread::engine); });
}

// Stops both threads, then frees the seed records left over. A callback that is already running
// finishes, and those still queued are dropped. The fake must not be destroyed from one of its own
// callbacks, since that thread would have to join itself.
FakeKom::~FakeKom() {
  {
    // The flag changes under the lock so that a thread between testing its wait condition and
    // going to sleep cannot miss it. The lock is released again before the joins, because the
    // threads need it to wake and leave.
    std::lock_guard<std::mutex> g(lock_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
  // Each part goes back the way its kind requires: the name and path strings with free, the file
  // array with delete[], the record with delete. Code that builds these records must allocate to
  // match.
  for (t_kom_seed_info* seed : seeds_) {
    for (u32 i = 0; i < seed->_file_num; ++i) {
      std::free(seed->_files[i]._file_name);
      std::free(seed->_files[i]._file_path);
    }
    delete[] seed->_files;
    delete seed;
  }
}

// Builds a fake from the launch option, or returns null with the reason in error.
// "--service=fake:demo.txt" loads the scenario file "demo.txt"; the 15-character prefix on its own
// is refused, as it names no file.
std::unique_ptr<FakeKom> FakeKom::from_launch_option(const std::string& option,
                                                     std::string* error) {
  const std::string prefix = "--service=fake:";
  if (option.compare(0, prefix.size(), prefix) != 0 || option.size() == prefix.size()) {
    if (error) *error = "expected --service=fake:<scenario file>";
    return nullptr;
  }
  fakekom::Scenario scenario;
  if (fakekom::load_scenario(option.substr(prefix.size()), &scenario, error) != 0) return nullptr;
  return std::make_unique<FakeKom>(scenario);
}

// Swaps the scenario and the free space and nothing else: tasks, trees, settings, scripts and the
// call log stay as they are.
void FakeKom::seed(const fakekom::Scenario& scenario) {
  std::lock_guard<std::mutex> g(lock_);
  scenario_ = scenario;
  free_space_ = scenario.free_space;
}

// Prepares the answer for calls of fn, replacing an earlier script for the same name. With always
// false it serves one call and is then gone; with always true it stays until unscript.
void FakeKom::script(const std::string& fn, int code, bool always) {
  std::lock_guard<std::mutex> g(lock_);
  scripted_[fn] = {code, always};
}

void FakeKom::unscript(const std::string& fn) {
  std::lock_guard<std::mutex> g(lock_);
  scripted_.erase(fn);
}

std::vector<fakekom::Call> FakeKom::calls() const {
  std::lock_guard<std::mutex> g(lock_);
  // Returned as a copy, so the caller can read it while other threads go on adding calls.
  return log_;
}

std::vector<fakekom::Call> FakeKom::calls_of(const std::string& fn) const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<fakekom::Call> out;
  for (const fakekom::Call& c : log_)
    if (c.fn == fn) out.push_back(c);
  return out;
}

// Names of the calls that gate refused because they came from one of the fake's own callback
// threads, in the order they happened.
std::vector<std::string> FakeKom::faults() const {
  std::lock_guard<std::mutex> g(lock_);
  return faults_;
}

// Logs the call and looks for a scripted answer. The separate scripted flag is needed because 0 is
// a possible scripted code as well as the return value when there is no script. Scripted calls are
// logged like the others.
int FakeKom::enter(fakekom::Call call, bool* scripted) {
  std::lock_guard<std::mutex> g(lock_);
  *scripted = false;
  // The lookup comes before the push, because the move into the log empties call.fn.
  auto it = scripted_.find(call.fn);
  log_.push_back(std::move(call));
  if (it == scripted_.end()) return 0;
  int code = it->second.first;
  if (!it->second.second) scripted_.erase(it);
  *scripted = true;
  return code;
}

// The common entry check. A service that is not loaded answers -1 even when the arguments are bad
// as well, bad arguments come next, and the thread check is last. It takes lock_ itself, and a
// std::mutex cannot be locked twice by one thread, so callers must take the lock after this call
// and not before.
int FakeKom::gate(const char* fn, bool args_ok, bool posted) {
  std::lock_guard<std::mutex> g(lock_);
  if (!loaded_) return -1;
  if (!args_ok) return KOM_ERR_INVALID_ARGUMENT;
  // A posted call made from inside a callback is refused and recorded as a fault. The string and
  // integer settings calls and kom_get_task_running_status pass posted as false, so a callback may
  // use them.
  if (posted && fakekom::tl_fake_thread == this) {
    faults_.push_back(fn);
    return KOM_ERR_BUSY;
  }
  return 0;
}

// The caller must hold lock_, since the queue and the sequence counter are changed here without
// taking it. The counter is shared by both queues, which lets release_one tell which of two
// waiting callbacks was posted first.
void FakeKom::post(Thread thread, std::function<void()> fn) {
  queue_[static_cast<int>(thread)].push_back({next_seq_++, std::move(fn)});
  // Both threads, drain and release_one wait on the same condition variable, so waking just one
  // waiter could pick the wrong one.
  cv_.notify_all();
}

// The loop of one callback thread: it takes the oldest entry of its own queue, runs it without the
// lock and then reports it done. Callbacks of one thread therefore run one at a time and in
// posting order, while the two threads may overlap.
void FakeKom::run_thread(Thread thread) {
  fakekom::tl_fake_thread = this;
  const int i = static_cast<int>(thread);
  std::unique_lock<std::mutex> l(lock_);
  for (;;) {
    // Without a hold any queued entry may run; during a hold each entry needs a permit from
    // release_one. Stopping overrides both.
    cv_.wait(l, [&] { return stopping_ || (!queue_[i].empty() && (!hold_ || permits_[i] > 0)); });
    if (stopping_) return;
    Queued q = std::move(queue_[i].front());
    queue_[i].pop_front();
    if (permits_[i] > 0) --permits_[i];
    // Counted before the lock is dropped, so drain does not mistake an empty queue for finished
    // work while the callback is still running.
    ++running_[i];
    // The callback may call back into the fake, whose functions take lock_; running it with the
    // lock held would deadlock.
    l.unlock();
    q.fn();
    l.lock();
    --running_[i];
    // Sequence numbers grow along each queue, so this one value tells release_one that every entry
    // up to it has run.
    done_seq_[i] = q.seq;
    cv_.notify_all();
  }
}

// Turns the hold on or off and cancels unused permits in both cases. Turning it off lets
// everything queued run; turning it on does not interrupt a callback that has already started.
void FakeKom::hold_callbacks(bool hold) {
  std::lock_guard<std::mutex> g(lock_);
  hold_ = hold;
  permits_[0] = permits_[1] = 0;
  cv_.notify_all();
}

// Lets the oldest held callback of both queues run and returns once it has finished, or returns
// false when none is waiting. With 4 and 7 in one queue and 5 in the other, three calls run 4, 5
// and 7. A callback must not call it for its own thread's queue: the next entry there cannot start
// before that callback returns.
bool FakeKom::release_one() {
  std::unique_lock<std::mutex> l(lock_);
  int best = -1;
  u64 seq = 0;
  for (int i = 0; i < 2; ++i) {
    // Permits already granted cover the front entries of the queue, so the first entry still
    // without one sits at this index.
    const size_t waiting = static_cast<size_t>(permits_[i]);
    if (queue_[i].size() > waiting && (best < 0 || queue_[i][waiting].seq < seq)) {
      best = i;
      seq = queue_[i][waiting].seq;
    }
  }
  if (best < 0) return false;
  ++permits_[best];
  cv_.notify_all();
  // Waiting for the sequence number, not for an empty queue, ties the return to the chosen
  // callback; later entries may still be held.
  cv_.wait(l, [&] { return stopping_ || done_seq_[best] >= seq; });
  return true;
}

// Answers 0 without a hold, even if callbacks are queued at that moment.
size_t FakeKom::held() const {
  std::lock_guard<std::mutex> g(lock_);
  return hold_ ? queue_[0].size() + queue_[1].size() : 0;
}

// Waits until no callback is running and each queue is empty or stopped by the hold. Both queues
// are checked under one lock, so a callback posted by another callback is waited for too. Called
// from a callback it would not return, because that callback itself counts as running.
void FakeKom::drain() {
  std::unique_lock<std::mutex> l(lock_);
  cv_.wait(l, [&] {
    for (int i = 0; i < 2; ++i) {
      if (running_[i] > 0) return false;
      if (!queue_[i].empty() && !(hold_ && permits_[i] == 0)) return false;
    }
    return true;
  });
}

// ---- start, service and settings ----

int FakeKom::kom_init(const char* system_path, u32 length) {
  FAKE_ENTER(fakekom::text_n(system_path, length), num(length));
  // Does not go through gate, which would refuse the call for the very reason it is made: the
  // service is not loaded yet.
  std::lock_guard<std::mutex> g(lock_);
  if (loaded_) return KOM_ERR_ALREADY_INIT;
  if (!system_path || length == 0 || length > kMaxPathLen) return KOM_ERR_INVALID_ARGUMENT;
  // The length may include a terminating NUL, as the text ends at the first NUL. If that is the
  // first byte, the path is empty and refused below.
  std::string dir(system_path, strnlen(system_path, length));
  if (dir.empty()) return KOM_ERR_INVALID_ARGUMENT;
  if (!dir_exists(dir)) return KOM_ERR_BAD_PATH;
  loaded_ = true;
  system_dir_ = dir;
  // The system directory is the default for downloads. kom_uninit does not clear this member, so a
  // later kom_init with another directory keeps the earlier download directory.
  if (download_dir_.empty()) download_dir_ = dir;
  return 0;
}

// Ends the session: network, member and cloud state are reset, and a second call answers -1. Local
// tasks, trees and settings stay for the next kom_init, and the two threads keep running, so
// callbacks already queued are still delivered.
int FakeKom::kom_uninit() {
  FAKE_ENTER();
  std::lock_guard<std::mutex> g(lock_);
  if (!loaded_) return -1;
  loaded_ = false;
  network_ = 0;
  member_state_ = 0;
  cloud_user_ = 0;
  cloud_tasks_.clear();
  jumpkey_.clear();
  return 0;
}

int FakeKom::kom_init_network(s32 iap_id) {
  FAKE_ENTER(snum(iap_id));
  if (int r = gate(__func__, true, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  // Works once per session; after that it answers -1 until kom_uninit sets the status back to 0.
  if (network_ != 0) return -1;
  const std::string id = std::to_string(iap_id);
  settings_set("system.iap_id", id.c_str());
  settings_set("system.ui_iap_id", id.c_str());
  network_ = 2;
  return 0;
}

int FakeKom::kom_get_network_status() {
  FAKE_ENTER_OR(0);
  // A refused call answers 0, the same value as a network that has not been started, so callers
  // cannot tell the two apart from the result.
  if (gate(__func__, true, true) != 0) return 0;
  std::lock_guard<std::mutex> g(lock_);
  return network_;
}

int FakeKom::kom_set_default_encoding_mode(s32 mode) {
  FAKE_ENTER(snum(mode));
  if (int r = gate(__func__, true, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  settings_set("system.encoding_mode", std::to_string(mode).c_str());
  return 0;
}

// The shared body of the two directory setters. fn is the public function's name, so that a fault
// is recorded under the call the user made. A null setting means the directory is kept in the
// member but not written to the settings, as for the VOD cache.
int FakeKom::set_directory(const char* fn, const char* path, u32 length, std::string* dir,
                           const char* setting) {
  const bool ok = path && length > 0 && length <= kMaxPathLen && strnlen(path, length) > 0;
  if (int r = gate(fn, ok, true)) return r;
  // Must follow gate: building a string from a null path would be undefined behaviour, and gate
  // has refused that case by now.
  const std::string given(path, strnlen(path, length));
  if (!dir_exists(given)) return KOM_ERR_BAD_PATH;
  std::lock_guard<std::mutex> g(lock_);
  *dir = given;
  if (setting) settings_set(setting, given.c_str());
  return 0;
}

int FakeKom::kom_set_download_path(const char* path, u32 length) {
  FAKE_ENTER(fakekom::text_n(path, length), num(length));
  return set_directory(__func__, path, length, &download_dir_, "system.download_path");
}

int FakeKom::kom_set_task_state_changed_callback(t_kom_task_state_callback callback) {
  FAKE_ENTER(ptr(reinterpret_cast<const void*>(callback)));
  // Null is refused, so a registered callback can be replaced through this call but not removed.
  if (int r = gate(__func__, callback != nullptr, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  task_state_cb_ = callback;
  return 0;
}

int FakeKom::kom_set_vod_cache_path(const char* path, u32 length) {
  FAKE_ENTER(fakekom::text_n(path, length), num(length));
  return set_directory(__func__, path, length, &vod_cache_dir_, nullptr);
}

int FakeKom::kom_set_download_limit_speed(s32 speed) {
  FAKE_ENTER(snum(speed));
  // Only 0 is refused; a negative speed is accepted and stored as it is.
  if (int r = gate(__func__, speed != 0, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  settings_set("system.download_limit_speed", std::to_string(speed).c_str());
  return 0;
}

int FakeKom::kom_set_task_auto_start(s32 flag) {
  FAKE_ENTER(snum(flag));
  if (int r = gate(__func__, true, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  // Any nonzero flag is stored as "1", so 5 reads back as 1.
  settings_set("system.task_auto_start", flag != 0 ? "1" : "0");
  return 0;
}

int FakeKom::kom_set_ui_version(const char* version, s32 product, s32 partner_id) {
  FAKE_ENTER(text(version), snum(product), snum(partner_id));
  if (int r = gate(__func__, version && version[0] != '\0', true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  settings_set("system.ui_version", version);
  settings_set("system.ui_product", std::to_string(product).c_str());
  settings_set("system.ui_partner_id", std::to_string(partner_id).c_str());
  return 0;
}

int FakeKom::kom_http_report(const char* query, u32 length) {
  FAKE_ENTER(bytes(query, query ? length : 0), num(length));
  // Accepts 36 to 1023 bytes. The lower bound is part of the gate check and the upper bound is
  // tested after it, so an overlong query sent from a callback gets KOM_ERR_BUSY.
  if (int r = gate(__func__, query && length >= 36, true)) return r;
  if (length > 1023) return KOM_ERR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> g(lock_);
  // Keeps the bytes by length, so a NUL inside the query does not cut the report short.
  reports_.emplace_back(query, length);
  return 0;
}

std::vector<std::string> FakeKom::reports() const {
  std::lock_guard<std::mutex> g(lock_);
  return reports_;
}

// Settings: a new item's key and value are cut to 255 characters and trimmed, an existing
// item's new value only cut; a get of a missing key stores its default.
int FakeKom::settings_get(const char* key, char* buffer) {
  for (const auto& [k, v] : settings_) {
    if (k == key) {
      // Values stored by these two functions have at most 255 characters, so the caller's buffer
      // must hold 256 bytes; its size is not passed in.
      std::memcpy(buffer, v.c_str(), v.size() + 1);
      return 0;
    }
  }
  // On a miss the buffer is left alone: the caller already holds the default, untrimmed, while the
  // stored copy is trimmed.
  settings_.emplace_back(cut_trim(key, true), cut_trim(buffer, true));
  return 0;
}

int FakeKom::settings_set(const char* key, const char* value) {
  for (auto& [k, v] : settings_) {
    if (k == key) {
      // Setting a new key to " v " stores "v"; setting it to " v " again stores " v " with its
      // blanks.
      v = cut_trim(value, false);
      return 0;
    }
  }
  settings_.emplace_back(cut_trim(key, true), cut_trim(value, true));
  return 0;
}

int FakeKom::kom_settings_set_str_item(const char* key, const char* value) {
  FAKE_ENTER(text(key), text(value));
  if (int r = gate(__func__, key && value, false)) return r;
  std::lock_guard<std::mutex> g(lock_);
  return settings_set(key, value);
}

int FakeKom::kom_settings_get_str_item(const char* key, char* buffer) {
  FAKE_ENTER(text(key), text(buffer));
  if (int r = gate(__func__, key && buffer, false)) return r;
  std::lock_guard<std::mutex> g(lock_);
  return settings_get(key, buffer);
}

int FakeKom::kom_settings_set_int_item(const char* key, s32 value) {
  FAKE_ENTER(text(key), snum(value));
  if (int r = gate(__func__, key != nullptr, false)) return r;
  std::lock_guard<std::mutex> g(lock_);
  return settings_set(key, std::to_string(value).c_str());
}

int FakeKom::kom_settings_get_int_item(const char* key, s32* value) {
  FAKE_ENTER(text(key), value ? snum(*value) : "(null)");
  if (int r = gate(__func__, key && value, false)) return r;
  char buffer[kMaxSettingText + 1];
  // The integer travels as text. The caller's default is written first, and since a miss leaves
  // the buffer unchanged, the conversion below gives it back: a default of 7 stays 7 for a missing
  // key and becomes 12 when "12" is stored. Stored text that does not start with a number reads as
  // 0.
  std::snprintf(buffer, sizeof buffer, "%d", *value);
  std::lock_guard<std::mutex> g(lock_);
  settings_get(key, buffer);
  *value = static_cast<s32>(std::strtol(buffer, nullptr, 10));
  return 0;
}

// ---- local tasks ----

u64 FakeKom::need_space() const {
  // Adds up the bytes still to come for unfinished tasks. A task with more downloaded than its
  // size counts as 0, where the plain unsigned subtraction would wrap to a huge number. The caller
  // must hold lock_.
  u64 total = 0;
  for (const auto& [id, t] : tasks_)
    if (t->info._state != KOM_TASK_SUCCESS && t->info._file_size > t->info._downloaded_size)
      total += t->info._file_size - t->info._downloaded_size;
  return total;
}

// Queues a state callback for the service thread; the caller must hold lock_. Nothing is queued
// while no callback is registered, so a callback set later does not hear of earlier changes.
void FakeKom::notify_task_state(const LocalTask& task) {
  t_kom_task_state_callback callback = task_state_cb_;
  if (!callback) return;
  // A copy, because the task may change or be destroyed before the callback runs. The callback
  // gets a pointer to this copy, which dies with the queue entry, so it must not keep the pointer.
  t_kom_task_info info = task.info;
  post(Thread::service, [callback, info] { callback(info._task_id, &info, 0); });
}

int FakeKom::kom_create_task(const t_kom_create_task* para, u32* task_id) {
  if (para) {
    FAKE_ENTER(field("type", num(para->_type)),
               field("path", fakekom::text_n(para->_path, para->_path_len)),
               field("name", bytes(para->_name, para->_name ? para->_name_len : 0)),
               field("url", bytes(para->_url, para->_url ? para->_url_len : 0)),
               field("tcid", text(para->_tcid)), field("file_size", num(para->_file_size)),
               field("create_paused", num(para->_create_paused)),
               field("user_data", bytes(para->_user_data,
                                        para->_user_data ? para->_user_data_len : 0)),
               ptr(task_id));
  } else {
    FAKE_ENTER("(null)", ptr(task_id));
  }
  if (int r = gate(__func__, para && task_id, true)) return r;
  if (!para->_name || para->_name_len == 0) return KOM_ERR_BAD_NAME;
  // Too long a value is refused rather than cut: the limits are 255 for the path, 503 for the name
  // and 1023 for the URL.
  if (para->_path_len >= 256 || para->_name_len >= 504 || para->_url_len >= 1024)
    return KOM_ERR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> g(lock_);
  // Read under the lock, since download_dir_ may be changed by another thread. Without a path of
  // its own the task goes to that directory.
  const std::string dir = para->_path && para->_path_len > 0
                              ? std::string(para->_path, strnlen(para->_path, para->_path_len))
                              : download_dir_;
  if (!dir_exists(dir)) return KOM_ERR_BAD_PATH;
  const std::string name(para->_name, strnlen(para->_name, para->_name_len));
  const std::string url = para->_url ? std::string(para->_url, strnlen(para->_url, para->_url_len))
                                     : std::string();
  // The record gives no length for the tcid, so at most 40 characters are read. A shorter one
  // fails the length test below for the types that need it.
  const std::string tcid = para->_tcid ? std::string(para->_tcid, strnlen(para->_tcid, 40)) : "";
  const bool by_tcid = para->_type == KOM_TASK_TYPE_TCID || para->_type == KOM_TASK_TYPE_TCID_GCID;
  if (by_tcid && tcid.size() != 40) return KOM_ERR_BAD_CID;
  // A BT task may come without a URL; the other types that are not identified by tcid may not.
  if (!by_tcid && url.empty() && para->_type != KOM_TASK_TYPE_BT) return KOM_ERR_BAD_URL;
  for (const auto& [id, t] : tasks_) {
    // Tasks identified by tcid are compared by tcid, the others by URL. Empty URLs are left out,
    // or two BT tasks without one would count as the same. The caller gets the existing task's id
    // along with the error.
    if ((by_tcid && t->tcid == tcid) || (!by_tcid && !url.empty() && t->url == url)) {
      *task_id = id;
      return KOM_ERR_TASK_EXIST;
    }
  }
  // Two checks are needed for one path: a task may not have created its file yet, and a file on
  // disk may belong to no task.
  for (const auto& [id, t] : tasks_)
    if (join(t->info._file_path, t->info._file_name) == join(dir, name))
      return KOM_ERR_FILE_NAME_CLASH;
  if (file_exists(join(dir, name))) return KOM_ERR_FILE_NAME_CLASH;
  // The new task competes with what unfinished tasks still need. With 100 free and 60 outstanding,
  // a size of 40 fits exactly and 41 is refused.
  if (para->_file_size + need_space() > free_space_) return OB_ERR_NO_DISK_SPACE;

  auto task = std::make_unique<LocalTask>();
  // Taken after every check has passed, so a refused call uses up no id.
  task->info._task_id = next_task_id_++;
  task->info._state = para->_create_paused ? KOM_TASK_PAUSED : KOM_TASK_WAITING;
  task->info._type = para->_type;
  std::snprintf(task->info._file_name, sizeof task->info._file_name, "%s", name.c_str());
  std::snprintf(task->info._file_path, sizeof task->info._file_path, "%s", dir.c_str());
  task->info._file_size = para->_file_size;
  task->url = url;
  task->tcid = tcid;
  if (para->_user_data && para->_user_data_len > 0) {
    // Copied by length, so user data may contain NUL bytes.
    task->user_data.assign(static_cast<const char*>(para->_user_data), para->_user_data_len);
    task->has_user_data = true;
  }
  *task_id = task->info._task_id;
  // Must come before the move below, which leaves task null. The service thread needs lock_ to
  // take the callback from the queue, so by the time it runs the task is in tasks_.
  notify_task_state(*task);
  tasks_[*task_id] = std::move(task);
  return 0;
}

// Lets the code driving the fake put a task into any state, without the transition rules of resume
// and pause. It is neither logged nor gated, but it notifies the callback like a real change, even
// when the state stays the same.
int FakeKom::set_local_task_state(u32 task_id, u32 state, u64 downloaded, u32 speed) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return KOM_ERR_NO_SUCH_TASK;
  LocalTask& t = *it->second;
  t.info._state = state;
  // A successful task is complete by definition, so the downloaded argument is ignored and the
  // full size is used.
  t.info._downloaded_size = state == KOM_TASK_SUCCESS ? t.info._file_size : downloaded;
  t.speed = speed;
  notify_task_state(t);
  return 0;
}

// Existing tasks are not checked again; the new value counts from the next create or resume.
void FakeKom::set_free_space(u64 bytes_free) {
  std::lock_guard<std::mutex> g(lock_);
  free_space_ = bytes_free;
}

int FakeKom::kom_resume_task(u32 task_id) {
  FAKE_ENTER(num(task_id));
  if (int r = gate(__func__, task_id != 0, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return KOM_ERR_NO_SUCH_TASK;
  LocalTask& t = *it->second;
  // Only a paused or failed task can be resumed. It goes to waiting, not to running;
  // set_local_task_state moves it on.
  if (t.info._state != KOM_TASK_PAUSED && t.info._state != KOM_TASK_FAILED)
    return KOM_ERR_BAD_TASK_STATE;
  // Nothing is added here, unlike in kom_create_task, because this task is unfinished and
  // need_space already includes it.
  if (need_space() > free_space_) return OB_ERR_NO_DISK_SPACE;
  t.info._state = KOM_TASK_WAITING;
  notify_task_state(t);
  return 0;
}

int FakeKom::kom_pause_task(u32 task_id) {
  FAKE_ENTER(num(task_id));
  if (int r = gate(__func__, task_id != 0, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return KOM_ERR_NO_SUCH_TASK;
  LocalTask& t = *it->second;
  // Pausing twice is no error, but the second call sends no notification as nothing changed.
  if (t.info._state == KOM_TASK_PAUSED) return 0;
  if (t.info._state != KOM_TASK_WAITING && t.info._state != KOM_TASK_RUNNING)
    return KOM_ERR_BAD_TASK_STATE;
  t.info._state = KOM_TASK_PAUSED;
  t.speed = 0;
  notify_task_state(t);
  return 0;
}

int FakeKom::kom_destroy_task(u32 task_id, s32 delete_file) {
  FAKE_ENTER(num(task_id), snum(delete_file));
  if (int r = gate(__func__, task_id != 0, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return KOM_ERR_NO_SUCH_TASK;
  // Only the value 1 deletes the file; other nonzero values keep it. The path comes from the
  // entry, so this must happen before the erase. A failed unlink is ignored, and no state callback
  // is sent for the removal.
  if (delete_file == 1) ::unlink(join(it->second->info._file_path, it->second->info._file_name).c_str());
  tasks_.erase(it);
  return 0;
}

int FakeKom::kom_get_task_info(u32 task_id, t_kom_task_info* info) {
  FAKE_ENTER(num(task_id), ptr(info));
  if (int r = gate(__func__, task_id != 0 && info, true)) return r;
  // Cleared before the lookup, so an unknown id leaves the caller with a zeroed record. A call
  // refused by gate leaves the record untouched.
  std::memset(info, 0, sizeof *info);
  std::lock_guard<std::mutex> g(lock_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return KOM_ERR_NO_SUCH_TASK;
  *info = it->second->info;
  return 0;
}

int FakeKom::kom_get_task_running_status(u32 task_id, t_kom_running_status* status) {
  FAKE_ENTER(num(task_id), ptr(status));
  // posted is false, so a callback may ask for the running status while kom_get_task_info would be
  // refused there.
  if (int r = gate(__func__, task_id != 0 && status, false)) return r;
  std::memset(status, 0, sizeof *status);
  std::lock_guard<std::mutex> g(lock_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return KOM_ERR_NO_SUCH_TASK;
  const LocalTask& t = *it->second;
  status->_type = t.info._type;
  status->_state = t.info._state;
  status->_file_size = t.info._file_size;
  status->_downloaded_size = t.info._downloaded_size;
  status->_download_speed = t.info._state == KOM_TASK_RUNNING ? t.speed : 0;
  return 0;
}

const char* FakeKom::kom_get_task_tcid(u32 task_id) {
  // 40 characters and a NUL. The buffer belongs to the calling thread and is cleared at the start
  // of each call, so a returned pointer holds its text only until that thread's next call, even if
  // that call fails.
  thread_local char tcid[41];
  std::memset(tcid, 0, sizeof tcid);
  FAKE_ENTER_OR(nullptr, num(task_id));
  if (gate(__func__, task_id != 0, true) != 0) return nullptr;
  std::lock_guard<std::mutex> g(lock_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end() || it->second->tcid.empty()) return nullptr;
  std::snprintf(tcid, sizeof tcid, "%s", it->second->tcid.c_str());
  return tcid;
}

// Meant for two calls: with a null or short buffer it answers KOM_ERR_BUFFER_TOO_SMALL and puts
// the needed size in length, with a large enough one it copies the bytes and sets length to their
// number. For 5 stored bytes and room for 3, length becomes 5 and the buffer is just zeroed.
int FakeKom::kom_get_task_user_data(u32 task_id, void* buffer, u32* length) {
  FAKE_ENTER(num(task_id), ptr(buffer), length ? num(*length) : "(null)");
  if (int r = gate(__func__, task_id != 0 && length, true)) return r;
  if (buffer && *length > 0) std::memset(buffer, 0, *length);
  std::lock_guard<std::mutex> g(lock_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return KOM_ERR_NO_SUCH_TASK;
  const LocalTask& t = *it->second;
  if (!t.has_user_data) return KOM_ERR_NO_USER_DATA;
  const u32 size = static_cast<u32>(t.user_data.size());
  if (!buffer || *length < size) {
    *length = size;
    return KOM_ERR_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, t.user_data.data(), size);
  *length = size;
  return 0;
}

int FakeKom::kom_get_local_task_id_by_state(t_kom_task_state state, u32* ids, u32* count) {
  FAKE_ENTER(num(state), ptr(ids), count ? num(*count) : "(null)");
  if (int r = gate(__func__, count != nullptr, true)) return r;
  fakekom::clear_array(ids, count);
  std::lock_guard<std::mutex> g(lock_);
  std::vector<u32> found;
  for (const auto& [id, t] : tasks_)
    if (t->info._state == static_cast<u32>(state)) found.push_back(id);
  // Answers 0 whatever the room in ids, where kom_get_all_task_ids reports
  // KOM_ERR_BUFFER_TOO_SMALL.
  fakekom::give_ids(found, ids, count);
  return 0;
}

int FakeKom::kom_get_all_task_ids(u32* ids, u32* count) {
  FAKE_ENTER(ptr(ids), count ? num(*count) : "(null)");
  if (int r = gate(__func__, count != nullptr, true)) return r;
  fakekom::clear_array(ids, count);
  std::lock_guard<std::mutex> g(lock_);
  const u32 n = static_cast<u32>(tasks_.size());
  // With no tasks a null ids is accepted, as there is nothing to write.
  if (n > 0 && (!ids || *count < n)) {
    *count = n;
    return KOM_ERR_BUFFER_TOO_SMALL;
  }
  std::vector<u32> all;
  for (const auto& [id, t] : tasks_) all.push_back(id);
  fakekom::give_ids(all, ids, count);
  return 0;
}

u64 FakeKom::kom_get_all_task_need_space() {
  FAKE_ENTER_OR(0);
  // A refused call answers 0, which also means that no space is needed.
  if (gate(__func__, true, true) != 0) return 0;
  std::lock_guard<std::mutex> g(lock_);
  return need_space();
}

int FakeKom::kom_add_server_resource(u32 task_id, const t_kom_server_resource* resource) {
  if (resource) {
    FAKE_ENTER(num(task_id), field("url", bytes(resource->_url, resource->_url ? resource->_url_len : 0)),
               field("cookie", bytes(resource->_cookie, resource->_cookie ? resource->_cookie_len : 0)));
  } else {
    FAKE_ENTER(num(task_id), "(null)");
  }
  // The task id is not part of this check, so id 0 ends as KOM_ERR_NO_SUCH_TASK and not as a bad
  // argument.
  const bool ok = resource && resource->_url && resource->_url_len >= 7;
  if (int r = gate(__func__, ok, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return KOM_ERR_NO_SUCH_TASK;
  it->second->resources.emplace_back(
      std::string(resource->_url, resource->_url_len),
      resource->_cookie ? std::string(resource->_cookie, resource->_cookie_len) : std::string());
  return 0;
}

std::vector<std::pair<std::string, std::string>> FakeKom::server_resources(u32 task_id) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = tasks_.find(task_id);
  // An unknown task gives an empty list, the same as a task without added servers.
  if (it == tasks_.end()) return {};
  return it->second->resources;
}

// ---- trees ----

FakeKom::Tree* FakeKom::find_tree(s32 tree_id) {
  // The caller must hold lock_ and may use the result only as long as it does, because
  // kom_destroy_tree can delete the tree afterwards.
  auto it = trees_.find(tree_id);
  return it == trees_.end() ? nullptr : it->second.get();
}

// Opens or creates the tree known by this path. The path serves as a plain key and no file is
// touched, so opening the same text twice gives the same id and the same nodes.
int FakeKom::kom_open_tree(const char* path, s32 flag, s32* tree_id) {
  FAKE_ENTER(text(path), snum(flag), ptr(tree_id));
  if (int r = gate(__func__, path && path[0] != '\0' && tree_id, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  for (auto& [id, tree] : trees_) {
    if (tree->name == path) {
      ++tree->refs;
      *tree_id = id;
      return 0;
    }
  }
  auto tree = std::make_unique<Tree>();
  tree->name = path;
  // Tree ids count downwards; the other tree functions accept negative ids only, which keeps them
  // apart from small node ids.
  const s32 id = next_tree_--;
  // The root is stored under the tree's own id seen as unsigned: tree -3 has root 4294967293.
  // Callers pass that value as parent_id to reach the top level.
  tree->nodes[static_cast<u32>(id)] = Tree::Node{};
  trees_[id] = std::move(tree);
  *tree_id = id;
  return 0;
}

int FakeKom::kom_destroy_tree(const char* path) {
  FAKE_ENTER(text(path));
  if (int r = gate(__func__, path && path[0] != '\0', true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  for (auto it = trees_.begin(); it != trees_.end(); ++it) {
    if (it->second->name == path) {
      trees_.erase(it);
      // The erase has invalidated the iterator, so the loop must end here. A path that matches no
      // tree still answers 0.
      break;
    }
  }
  return 0;
}

int FakeKom::kom_create_node(s32 tree_id, u32 parent_id, const char* name, u32 name_len,
                             const void* data, u32 data_len, u32* node_id) {
  FAKE_ENTER(snum(tree_id), num(parent_id), bytes(name, name ? name_len : 0), num(name_len),
             bytes(data, data ? data_len : 0), num(data_len), ptr(node_id));
  if (int r = gate(__func__, tree_id < 0 && parent_id != 0 && node_id, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  Tree* tree = find_tree(tree_id);
  if (!tree) return fakekom::kErrNoSuchTree;
  auto parent = tree->nodes.find(parent_id);
  if (parent == tree->nodes.end()) return fakekom::kErrBadParent;
  // Taken after the parent was found, so a failed call uses up no id.
  const u32 id = tree->next++;
  Tree::Node node;
  node.parent = parent_id;
  // Remembers whether a name was given at all; kom_get_node_name answers null for a node without
  // one.
  node.has_name = name && name_len > 0;
  if (node.has_name) node.name.assign(name, name_len);
  if (data && data_len > 0) node.data.assign(static_cast<const char*>(data), data_len);
  // A new node becomes the last of its siblings.
  parent->second.children.push_back(id);
  tree->nodes[id] = std::move(node);
  *node_id = id;
  return 0;
}

int FakeKom::kom_delete_node(s32 tree_id, u32 node_id) {
  FAKE_ENTER(snum(tree_id), num(node_id));
  // The root's id is a large unsigned number and passes the lower bound, so it needs its own test;
  // a tree loses its root only through kom_destroy_tree.
  const bool ok = tree_id < 0 && node_id >= kFirstNodeId && node_id != static_cast<u32>(tree_id);
  if (int r = gate(__func__, ok, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  Tree* tree = find_tree(tree_id);
  if (!tree) return fakekom::kErrNoSuchTree;
  auto it = tree->nodes.find(node_id);
  if (it == tree->nodes.end()) return fakekom::kErrNoSuchNode;
  // Unlinked from the parent first, while the node's parent field can still be read. The search
  // must succeed, as a node stands in its parent's list for as long as it exists.
  auto& siblings = tree->nodes[it->second.parent].children;
  siblings.erase(std::find(siblings.begin(), siblings.end(), node_id));
  // Deletes the whole subtree with a work list in place of recursion, so depth does not use up the
  // stack. For node 2 with children 3 and 4 the list goes from 2 to 3, 4 and then shrinks from the
  // back.
  std::vector<u32> doomed{node_id};
  while (!doomed.empty()) {
    const u32 id = doomed.back();
    doomed.pop_back();
    auto n = tree->nodes.find(id);
    // The children are copied to the list before the node that holds them is erased.
    doomed.insert(doomed.end(), n->second.children.begin(), n->second.children.end());
    tree->nodes.erase(n);
  }
  return 0;
}

const char* FakeKom::kom_get_node_name(s32 tree_id, u32 node_id) {
  // One buffer per thread, shared by all trees: the next call on the same thread overwrites the
  // name. Names longer than 511 bytes are returned cut.
  thread_local char name[512];
  std::memset(name, 0, sizeof name);
  FAKE_ENTER_OR(nullptr, snum(tree_id), num(node_id));
  if (gate(__func__, tree_id < 0 && node_id >= kFirstNodeId, true) != 0) return nullptr;
  std::lock_guard<std::mutex> g(lock_);
  Tree* tree = find_tree(tree_id);
  if (!tree) return nullptr;
  auto it = tree->nodes.find(node_id);
  if (it == tree->nodes.end() || !it->second.has_name) return nullptr;
  std::snprintf(name, sizeof name, "%s", it->second.name.c_str());
  return name;
}

int FakeKom::kom_get_node_data(s32 tree_id, u32 node_id, void* buffer, u32* length) {
  FAKE_ENTER(snum(tree_id), num(node_id), ptr(buffer), length ? num(*length) : "(null)");
  if (int r = gate(__func__, tree_id < 0 && node_id >= kFirstNodeId && length, true)) return r;
  if (buffer && *length > 0) std::memset(buffer, 0, *length);
  std::lock_guard<std::mutex> g(lock_);
  Tree* tree = find_tree(tree_id);
  if (!tree) return fakekom::kErrNoSuchTree;
  auto it = tree->nodes.find(node_id);
  if (it == tree->nodes.end()) return fakekom::kErrNoSuchNode;
  const std::string& data = it->second.data;
  const u32 size = static_cast<u32>(data.size());
  // Works like kom_get_task_user_data, except that a node without data is a success with length 0,
  // even with a null buffer.
  if (size > 0 && (!buffer || *length < size)) {
    *length = size;
    return KOM_ERR_BUFFER_TOO_SMALL;
  }
  if (size > 0) std::memcpy(buffer, data.data(), size);
  *length = size;
  return 0;
}

int FakeKom::kom_set_node_parent(s32 tree_id, u32 node_id, u32 parent_id) {
  FAKE_ENTER(snum(tree_id), num(node_id), num(parent_id));
  const bool ok = tree_id < 0 && node_id >= kFirstNodeId && parent_id != 0 && parent_id != node_id;
  if (int r = gate(__func__, ok, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  Tree* tree = find_tree(tree_id);
  if (!tree) return fakekom::kErrNoSuchTree;
  auto node = tree->nodes.find(node_id);
  if (node == tree->nodes.end()) return fakekom::kErrNoSuchNode;
  if (tree->nodes.find(parent_id) == tree->nodes.end()) return fakekom::kErrBadParent;
  // Walks from the new parent up to the root and refuses if it meets the node, since a node placed
  // below itself would form a loop cut off from the tree. With 3 under 2, moving 2 under 3 visits
  // 3, then 2, and stops. The root cannot be moved for the same reason: every walk ends at it.
  for (u32 up = parent_id; up != 0; up = tree->nodes[up].parent)
    if (up == node_id) return fakekom::kErrBadParent;
  // Removed before it is added, so a move to the same parent leaves one entry and puts the node
  // last.
  auto& old = tree->nodes[node->second.parent].children;
  old.erase(std::find(old.begin(), old.end(), node_id));
  tree->nodes[parent_id].children.push_back(node_id);
  node->second.parent = parent_id;
  return 0;
}

int FakeKom::kom_node_move_up(s32 tree_id, u32 node_id, s32 steps) {
  FAKE_ENTER(snum(tree_id), num(node_id), snum(steps));
  const bool ok = tree_id < 0 && node_id >= kFirstNodeId && node_id != static_cast<u32>(tree_id) &&
                  steps != 0;
  if (int r = gate(__func__, ok, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  Tree* tree = find_tree(tree_id);
  if (!tree) return fakekom::kErrNoSuchTree;
  auto node = tree->nodes.find(node_id);
  if (node == tree->nodes.end()) return fakekom::kErrNoSuchNode;
  auto& siblings = tree->nodes[node->second.parent].children;
  auto at = std::find(siblings.begin(), siblings.end(), node_id);
  const u32 pos = static_cast<u32>(at - siblings.begin());
  const u32 up = static_cast<u32>(steps);
  // Clamped at the front: from position 3, 2 steps lead to position 1 and 5 steps to 0. A negative
  // steps becomes a large unsigned number and also leads to 0.
  const u32 to = up >= pos ? 0 : pos - up;
  siblings.erase(at);
  // The target is not behind the old position, so it is still a valid index after the erase; the
  // old iterator is not, hence the new begin().
  siblings.insert(siblings.begin() + to, node_id);
  return 0;
}

int FakeKom::kom_get_node_children(s32 tree_id, u32 parent_id, u32* ids, u32* count) {
  FAKE_ENTER(snum(tree_id), num(parent_id), ptr(ids), count ? num(*count) : "(null)");
  if (int r = gate(__func__, tree_id < 0 && parent_id != 0 && count, true)) return r;
  fakekom::clear_array(ids, count);
  std::lock_guard<std::mutex> g(lock_);
  Tree* tree = find_tree(tree_id);
  if (!tree) return fakekom::kErrNoSuchTree;
  auto parent = tree->nodes.find(parent_id);
  // An unknown parent is kErrNoSuchNode here, but kErrBadParent in kom_create_node.
  if (parent == tree->nodes.end()) return fakekom::kErrNoSuchNode;
  const std::vector<u32>& children = parent->second.children;
  const u32 n = static_cast<u32>(children.size());
  // On a short array, count is set to the number needed so that the caller can try again. A node
  // without children succeeds even with a null ids.
  if (n > 0 && (!ids || *count < n)) {
    *count = n;
    return KOM_ERR_BUFFER_TOO_SMALL;
  }
  fakekom::give_ids(children, ids, count);
  return 0;
}

u32 FakeKom::find_node(s32 tree_id, u32 parent_id, const char* name, u32 name_len,
                       const void* data, u32 data_len) {
  // An empty name or empty data counts as not given, and at least one of the two is required, so
  // nodes without a name or without data cannot be searched for as such.
  const bool has_name = name && name_len > 0;
  const bool has_data = data && data_len > 0;
  // A fault is recorded under this one name, whichever of the three find functions was called.
  if (gate("kom_find_first_node", tree_id < 0 && parent_id != 0 && (has_name || has_data),
           true) != 0)
    return 0;
  std::lock_guard<std::mutex> g(lock_);
  Tree* tree = find_tree(tree_id);
  if (!tree) return 0;
  auto parent = tree->nodes.find(parent_id);
  if (parent == tree->nodes.end()) return 0;
  // Looks at direct children only, in sibling order, and returns the first that matches each
  // criterion given. 0 stands for no match as well as for a refused call, and no node has that id.
  for (u32 id : parent->second.children) {
    const Tree::Node& n = tree->nodes[id];
    if (has_name && !(n.has_name && n.name == std::string(name, name_len))) continue;
    if (has_data && n.data != std::string(static_cast<const char*>(data), data_len)) continue;
    return id;
  }
  return 0;
}

u32 FakeKom::kom_find_first_node(s32 tree_id, u32 parent_id, const char* name, u32 name_len,
                                 const void* data, u32 data_len) {
  FAKE_ENTER_OR(0, snum(tree_id), num(parent_id), bytes(name, name ? name_len : 0),
                bytes(data, data ? data_len : 0));
  return find_node(tree_id, parent_id, name, name_len, data, data_len);
}

u32 FakeKom::kom_find_first_node_by_name(s32 tree_id, u32 parent_id, const char* name,
                                         u32 name_len) {
  FAKE_ENTER_OR(0, snum(tree_id), num(parent_id), bytes(name, name ? name_len : 0));
  // The null data switches off the data test, so the name alone decides.
  return find_node(tree_id, parent_id, name, name_len, nullptr, 0);
}

u32 FakeKom::kom_find_first_node_by_data(s32 tree_id, u32 parent_id, const void* data,
                                         u32 data_len) {
  FAKE_ENTER_OR(0, snum(tree_id), num(parent_id), bytes(data, data ? data_len : 0));
  return find_node(tree_id, parent_id, nullptr, 0, data, data_len);
}
