/*
 * Gives tests their scratch directories, child processes, file and shell helpers, and a way to run
 * a function on a loop's thread and wait for it. A HelperProcess forks a child with its standard
 * output on a pipe; wait_ready() reads that pipe until the ready line, and ready_port() parses
 * what was kept from it. run_posted() shares a PostedJob between the waiting thread and the loop,
 * and the job's two promises carry the outcome back.
 */
#include "nb_test_support.h"

#include "asyn_frame/msg.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace nbtest {

std::string source_dir() {
  const char* dir = getenv("NB_SOURCE_DIR");
  return dir ? dir : ".";
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/nbtest.XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  // mkdtemp rewrites the X characters in place, so it needs a writable, terminated buffer.
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

// Returning 0 keeps nftw walking even when an entry could not be removed.
static int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

TempDir::~TempDir() {
  // Give back write rights first so that tests of read-only directories clean up too.
  std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null";
  if (system(cmd.c_str()) != 0) {
  }
  // FTW_DEPTH visits a directory after its contents, when it can be removed; FTW_PHYS reports
  // symbolic links themselves instead of following them out of the tree.
  nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

HelperProcess::HelperProcess(const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec keeps these pipe ends out of programs executed later; the copy that dup2 makes
  // for the child's standard output does not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(fds[1], 1);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when exec failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  // While the parent held a write end, read() would not see end of file when the child ends.
  close(fds[1]);
  out_fd_ = fds[0];
}

HelperProcess::~HelperProcess() { stop(); }

void HelperProcess::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        // The child is reaped, so its pid may be reused; -1 keeps a second stop() from signalling
        // it.
        pid_ = -1;
        break;
      }
      usleep(10000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
}

bool HelperProcess::wait_ready(int timeout_ms) {
  std::string line;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: from 10.9 s to 11.1 s is 1000 - 800 = 200 ms.
    long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent >= timeout_ms) return false;
    struct pollfd p = {out_fd_, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(timeout_ms - spent));
    if (n <= 0) continue;
    char c;
    // One byte at a time, so nothing after the ready line is taken from the pipe.
    ssize_t got = read(out_fd_, &c, 1);
    if (got <= 0) return false;
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    if (line.rfind("ready", 0) == 0) {
      // Skips the word and one separator: "ready 8080" leaves "8080", and a bare "ready" leaves
      // nothing.
      ready_ = line.size() > 5 ? line.substr(6) : "";
      return true;
    }
    line.clear();
  }
}

int HelperProcess::ready_port() const {
  if (ready_.empty()) return -1;
  return atoi(ready_.c_str());
}

namespace {

// A function run on a loop, shared with it: a job that runs after run_posted gave up must not
// meet a freed record. The loop gets one reference per message it is handed.
struct PostedJob {
  using Ref = std::shared_ptr<PostedJob>;
  std::function<void()> f;
  std::promise<bool> ran;       // false: dropped unrun at the loop's end
  std::promise<void> taken_in;  // what f posted is in (or the loop ended)

  // Takes over the heap-allocated reference: it is freed on return, while the returned copy keeps
  // the job alive for the caller.
  static Ref take(void* arg) {
    std::unique_ptr<Ref> held(static_cast<Ref*>(arg));
    return *held;
  }
  static s32 run(void* arg) {
    Ref job = take(arg);
    job->f();
    job->ran.set_value(true);
    return 0;
  }
  static void dropped(void* arg, s32) { take(arg)->ran.set_value(false); }
  static s32 barrier(void* arg) {
    take(arg)->taken_in.set_value();
    return 0;
  }
  static void barrier_dropped(void* arg, s32) { take(arg)->taken_in.set_value(); }
};

}  // namespace

bool run_posted(loop_poster post, std::function<void()> f, int seconds, bool take_in) {
  auto job = std::make_shared<PostedJob>();
  job->f = std::move(f);
  auto ran = job->ran.get_future();
  auto taken_in = job->taken_in.get_future();
  auto* first = new PostedJob::Ref(job);
  if (post(PostedJob::run, first, PostedJob::dropped) != 0) {
    delete first;
    return false;
  }
  // The loop takes in the messages a function posted before it runs the next function, so this
  // second one answers once the first one's timers and operations are in.
  bool barrier = false;
  if (take_in) {
    auto* second = new PostedJob::Ref(job);
    barrier = post(PostedJob::barrier, second, PostedJob::barrier_dropped) == 0;
    if (!barrier) delete second;
  }
  // One deadline covers both waits, so together they last at most the given seconds, not twice
  // that.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  if (ran.wait_until(until) != std::future_status::ready || !ran.get()) return false;
  return !barrier || taken_in.wait_until(until) == std::future_status::ready;
}

bool run_on_loop(std::function<void()> f, int seconds, bool take_in) {
  return run_posted(post_message_from_other_thread_with_drop, std::move(f), seconds, take_in);
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> out;
  const std::string text = read_file(path);
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    // Lands past the end when the last line had no newline, which ends the loop without adding an
    // empty line.
    at = nl + 1;
  }
  return out;
}

std::string run_command(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  // A command killed by a signal has no exit status and gives -1.
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

}  // namespace nbtest
