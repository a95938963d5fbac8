// A child program of a benchmark whose standard output is read line by line, and whose CPU time
// is taken when it ends.
#ifndef BENCH_SUPPORT_BENCH_CHILD_H
#define BENCH_SUPPORT_BENCH_CHILD_H

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace nbbench {

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    out = fdopen(fds[0], "r");
  }
  ~Child() { finish(true); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // The next line that starts with prefix; empty at the end of the output.
  std::string line(const std::string& prefix) {
    char buf[512];
    while (out != nullptr && fgets(buf, sizeof buf, out) != nullptr) {
      if (strncmp(buf, prefix.c_str(), prefix.size()) == 0) return buf;
    }
    return {};
  }
  // The whole rest of the output.
  std::string rest() {
    std::string text;
    char buf[4096];
    size_t n = 0;
    while (out != nullptr && (n = fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
    return text;
  }
  // Waits for the end (after SIGTERM when terminate) and answers the CPU seconds it used.
  double finish(bool terminate) {
    if (pid <= 0) return 0;
    if (terminate) kill(pid, SIGTERM);
    int status = 0;
    rusage u{};
    wait4(pid, &status, 0, &u);
    pid = -1;
    if (out != nullptr) fclose(out);
    out = nullptr;
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
};

}  // namespace nbbench

#endif
