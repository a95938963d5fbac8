// What several benchmarks take alike: sizes given as "--name N" ahead of Google Benchmark's own
// options, the directory a benchmark writes into, and running a function on the engine loop.
#ifndef BENCH_SUPPORT_BENCH_OPTIONS_H
#define BENCH_SUPPORT_BENCH_OPTIONS_H

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "asyn_frame/msg.h"

namespace nbbench {

struct SizeOption {
  const char* name;  // "--mib"
  size_t* value;
};

// Takes every "--name N" of options out of the arguments and hands the rest to the benchmark
// library; false (after its message) when an argument is neither.
inline bool initialize(int argc, char** argv, std::initializer_list<SizeOption> options) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    bool taken = false;
    for (const SizeOption& o : options) {
      if (i > 0 && i + 1 < argc && std::strcmp(argv[i], o.name) == 0) {
        *o.value = std::strtoul(argv[++i], nullptr, 10);
        taken = true;
        break;
      }
    }
    if (!taken) rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  return !benchmark::ReportUnrecognizedArguments(n, rest.data());
}

// The directory named by the first of the variables that is set, else the page cache (/dev/shm)
// when asked for and writable, else $TMPDIR, else fallback.
inline std::string bench_dir(std::initializer_list<const char*> variables, bool page_cache, const char* fallback) {
  for (const char* v : variables) {
    if (const char* d = std::getenv(v); d != nullptr && d[0] != 0) return d;
  }
  if (page_cache && access("/dev/shm", W_OK) == 0) return "/dev/shm";
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && t[0] != 0) return t;
  return fallback;
}

// Runs f on the engine loop thread and waits for it.
inline void on_loop(void (*f)(void*), void* arg) {
  struct Job {
    void (*f)(void*);
    void* arg;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } job{f, arg, {}, {}, false};
  post_message_from_other_thread(
      [](void* a) -> s32 {
        auto* j = static_cast<Job*>(a);
        j->f(j->arg);
        std::lock_guard<std::mutex> lock(j->mu);
        j->done = true;
        j->cv.notify_all();
        return 0;
      },
      &job);
  std::unique_lock<std::mutex> lock(job.mu);
  job.cv.wait(lock, [&] { return job.done; });
}

}  // namespace nbbench

#endif
