// Helpers shared by the tests: a private temporary directory per test and helper processes
// (servers written in Python or Debian's own daemons) that say "ready" before the test goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace nbtest {

// The repository's root, from the NB_SOURCE_DIR variable that CTest sets.
std::string source_dir();

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }  // without a trailing '/'
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A child process whose standard output is read line by line. The first line that starts with
// "ready" ends wait_ready(); the words after it are kept (helpers print "ready <port>").
class HelperProcess {
 public:
  explicit HelperProcess(const std::vector<std::string>& argv);
  ~HelperProcess();  // SIGTERM, then SIGKILL after 2 s
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  // Waits up to timeout_ms for the ready line; false when the child ended or said nothing. The
  // default leaves room for an interpreter that starts slowly on a machine running the whole
  // suite side by side (a scripted server once took over 10 s there).
  bool wait_ready(int timeout_ms = 30000);
  const std::string& ready_words() const { return ready_; }
  int ready_port() const;  // the first word after "ready" as a number, -1 when none
  pid_t pid() const { return pid_; }
  void stop();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string ready_;
};

// Runs f on the thread of the loop that `post` hands work to (the engine's
// post_message_from_other_thread_with_drop or the service's
// em_post_message_from_other_thread_with_drop) and waits up to `seconds` until f has returned
// and the loop has taken in what f posted: a timer f started is then armed on the clock as it
// was while f ran, so a test that steps the test clock next cannot push it later. With take_in
// false it returns as soon as f has (for a look at the mailbox's own counts, which the wait
// would change). False when it could not be posted, was dropped by the loop's end or did not
// finish in time.
using loop_poster = int (*)(int32_t (*function)(void*), void* arg, void (*drop)(void*, int32_t));
bool run_posted(loop_poster post, std::function<void()> f, int seconds, bool take_in = true);
// run_posted on the engine loop.
bool run_on_loop(std::function<void()> f, int seconds, bool take_in = true);

// Polls every millisecond for up to 10 s of real time until pred holds (for what another thread
// does, never for a timer: timers run on the test clock).
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Holds a loop's thread inside a posted function until the gate is opened:
//   ASSERT_EQ(post_message_from_other_thread(LoopHolder::hold, &holder), 0);
//   ASSERT_TRUE(eventually([&] { return holder.inside.load(); }));  ...  holder.gate.set_value();
struct LoopHolder {
  std::promise<void> gate;
  std::atomic<bool> inside{false};
  static int32_t hold(void* arg) {
    auto* h = static_cast<LoopHolder*>(arg);
    h->inside = true;
    h->gate.get_future().wait();
    return 0;
  }
};

// Writes bytes to a file; true on success.
bool write_file(const std::string& path, const std::string& bytes);
// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// The file's lines without their line ends (a last line without one included).
std::vector<std::string> read_lines(const std::string& path);
// Runs a shell command and gives its standard output; the exit status goes to *status.
std::string run_command(const std::string& command, int* status = nullptr);

}  // namespace nbtest
