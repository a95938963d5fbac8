// Helpers shared by the tests: a private temporary directory per test and helper processes
// (servers written in Python or Debian's own daemons) that say "ready" before the test goes on.
#pragma once

#include <functional>
#include <string>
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
  // Waits up to timeout_ms for the ready line; false when the child ended or said nothing.
  bool wait_ready(int timeout_ms = 10000);
  const std::string& ready_words() const { return ready_; }
  int ready_port() const;  // the first word after "ready" as a number, -1 when none
  pid_t pid() const { return pid_; }
  void stop();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string ready_;
};

// Runs f on the engine loop's thread (posted from this thread) and waits up to `seconds` for it
// to return; false when it could not be posted or did not finish in time.
bool run_on_loop(std::function<void()> f, int seconds);

// Writes bytes to a file; true on success.
bool write_file(const std::string& path, const std::string& bytes);
// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// The file's lines without their line ends (a last line without one included).
std::vector<std::string> read_lines(const std::string& path);
// Runs a shell command and gives its standard output; the exit status goes to *status.
std::string run_command(const std::string& command, int* status = nullptr);

}  // namespace nbtest
