// A forked child of the test that runs an engine (or anything) and sends the test fixed-size
// records through a pipe until the test kills it with SIGKILL: the "kill -9 and continue" tests.
//
//   nbtest::ReportingChild<u64> first([&](const auto& send) {
//     start the engine ...;
//     for (;;) { send(written()); wait 50 ms; }
//   });
//   for (u64 n = 0; first.next(&n) && n < enough;) {}
//   ASSERT_TRUE(first.kill9());
//
// Fork before the test starts any thread of its own (no engine up in the parent). The child never
// returns into the test: it ends with _exit(1) when its body returns or the test has gone.
#pragma once

#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <type_traits>

namespace nbtest {

template <class Record>
class ReportingChild {
  static_assert(std::is_trivially_copyable_v<Record> && sizeof(Record) <= PIPE_BUF,
                "a record goes through the pipe in one write");

 public:
  using Send = std::function<void(const Record&)>;

  explicit ReportingChild(const std::function<void(const Send&)>& body) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const int out = fds[1];
      body([out](const Record& r) {
        if (write(out, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(1);
      });
      _exit(1);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      return;
    }
    in_ = fds[0];
  }
  ~ReportingChild() {
    kill9();
    if (in_ >= 0) close(in_);
  }
  ReportingChild(const ReportingChild&) = delete;
  ReportingChild& operator=(const ReportingChild&) = delete;

  bool started() const { return in_ >= 0; }
  // The next record (blocking); false once the child has ended.
  bool next(Record* r) { return in_ >= 0 && read(in_, r, sizeof *r) == static_cast<ssize_t>(sizeof *r); }
  // Kills the child with SIGKILL and reaps it; true when the signal ended it (it had not ended
  // by itself before).
  bool kill9() {
    if (pid_ <= 0) return false;
    kill(pid_, SIGKILL);
    int status = 0;
    const bool reaped = waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
};

}  // namespace nbtest
