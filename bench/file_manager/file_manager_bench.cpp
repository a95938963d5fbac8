// Write throughput of the file manager: 1 GiB handed to fm_file_write_buffer_list in lists of
// 16 KiB buffers (as the data cache flushes them), merged into writes of up to 128 KiB by the
// file manager and carried out by the file workers, against dd writing the same amount in
// 128 KiB blocks (the largest merged write) and in 1 MiB blocks. Prints wall and CPU time of
// each and the ratio to dd at 128 KiB.
//
// The file workers sync every write (the platform layer's pwrite is followed by fsync). On a
// volume backed by a disk that costs a flush per write, so the run is made twice: in a directory
// under /dev/shm (memory only: the page cache is the file, a sync costs nothing) and in one under
// /tmp (a disk), where dd is also shown with oflag=dsync, its own write-and-sync mode. Set
// FM_BENCH_DIRS to a ':'-separated list of directories to choose others.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device_reactor.h"
#include "common/list.h"
#include "common/ob_settings.h"
#include "common/range.h"
#include "data_manager/data_buffer.h"
#include "data_manager/data_receiver.h"
#include "data_manager/file_manager.h"
#include "interface/ob_fs.h"

extern char** environ;

namespace {

constexpr u64 kTotal = 1ull << 30;
constexpr u32 kUnit = 16384;
constexpr u32 kUnits = static_cast<u32>(kTotal / kUnit);
constexpr u32 kListUnits = 32;     // 512 KiB per list
constexpr u32 kListsInFlight = 3;  // within the data buffer pool's 2 MiB

struct Timing {
  double wall = 0;
  double cpu = 0;
};

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- the file manager on the engine loop ----

struct Run {
  std::mutex mu;
  std::condition_variable cv;
  tmp_file* file = nullptr;
  s32 create_result = -1;
  bool created = false, closed = false;
  u32 next_unit = 0;
  u32 lists_out = 0;
  s32 error = 0;
  bool done = false;
};

Run* g_run = nullptr;

void notify_run(const std::function<void(Run&)>& f) {
  {
    std::lock_guard<std::mutex> lock(g_run->mu);
    f(*g_run);
  }
  g_run->cv.notify_all();
}

void on_write(tmp_file*, void*, list* buffers, s32 result);

// Engine thread: hands the next lists over while fewer than kListsInFlight are out.
void feed() {
  Run& r = *g_run;
  while (r.lists_out < kListsInFlight && r.next_unit < kUnits && r.error == 0) {
    list l;
    list_init(&l);
    for (u32 i = 0; i < kListUnits && r.next_unit < kUnits; ++i, ++r.next_unit) {
      range_data_buffer* b = nullptr;
      u32 size = kUnit;
      char* data = nullptr;
      if (alloc_range_data_buffer_node(&b) != 0 || dm_get_buffer_from_data_buffer(&size, &data) != 0) {
        r.error = OB_ERR_NO_MEMORY;
        break;
      }
      *b = range_data_buffer{range{r.next_unit, 1}, kUnit, size, data};
      list_push(&l, b);
    }
    if (list_size(&l) == 0) break;
    s32 ret = fm_file_write_buffer_list(r.file, &l, on_write, &r);
    if (ret != 0) r.error = ret;
    ++r.lists_out;
  }
  if (r.lists_out == 0 && (r.next_unit >= kUnits || r.error != 0)) notify_run([](Run& x) { x.done = true; });
}

void on_write(tmp_file*, void*, list* buffers, s32 result) {
  for (list_node* n = list_begin(buffers); n != list_end(buffers); n = n->_next)
    free_range_data_buffer_node(static_cast<range_data_buffer*>(n->_data));
  --g_run->lists_out;
  if (result != 0 && g_run->error == 0) g_run->error = result;
  feed();
}

void on_create(tmp_file*, void*, s32 result) {
  notify_run([&](Run& x) {
    x.create_result = result;
    x.created = true;
  });
}

void on_close(tmp_file*, void*, s32) {
  notify_run([](Run& x) { x.closed = true; });
}

s32 engine_up(void*) {
  settings_initialize();
  list_alloctor_init();
  init_range_module();
  dm_data_buffer_init();
  init_range_data_buffer_slab();
  return init_file_manager_module();
}

s32 engine_down(void*) {
  uninit_file_manager_module();
  destroy_range_data_buffer_slab();
  dm_data_buffer_unint();
  uninit_range_module();
  list_alloctor_uninit();
  settings_uninitialize();
  return 0;
}

// Runs f on the engine thread and waits until it has run.
void on_loop(const std::function<void()>& f) {
  struct Job {
    const std::function<void()>* f;
    std::promise<void> done;
  } job{&f, {}};
  auto ran = job.done.get_future();
  if (post_message_from_other_thread(
          [](void* arg) -> s32 {
            auto* j = static_cast<Job*>(arg);
            (*j->f)();
            j->done.set_value();
            return 0;
          },
          &job) == 0)
    ran.wait();
}

template <typename P>
void wait_for(P pred) {
  std::unique_lock<std::mutex> lock(g_run->mu);
  g_run->cv.wait(lock, [&] { return pred(*g_run); });
}

// Writes 1 GiB to dir/fm.bin through the file manager; the timing excludes the pre-sizing open.
bool file_manager_write(const std::string& dir, Timing* t) {
  Run run;
  g_run = &run;
  install_device_module();
  if (start_asyn_frame(engine_up, nullptr, engine_down, nullptr) != 0) return false;
  std::string d = dir + "/";
  on_loop([&] { fm_create_file_struct("fm.bin", d.c_str(), kTotal, &run, on_create, &run.file, 0); });
  wait_for([](Run& r) { return r.created; });
  bool ok = run.create_result == 0;
  if (ok) {
    double w0 = now(), c0 = cpu_seconds(RUSAGE_SELF);
    on_loop([] { feed(); });
    wait_for([](Run& r) { return r.done; });
    t->wall = now() - w0;
    t->cpu = cpu_seconds(RUSAGE_SELF) - c0;
    ok = run.error == 0;
    if (!ok) std::fprintf(stderr, "file manager write failed: %d\n", run.error);
  } else {
    std::fprintf(stderr, "create failed: %d\n", run.create_result);
  }
  on_loop([&] { fm_close(run.file, on_close, &run); });
  wait_for([](Run& r) { return r.closed; });
  stop_asyn_frame();
  g_run = nullptr;
  unlink((d + "fm.bin").c_str());
  return ok;
}

// ---- dd ----

bool dd_write(const std::string& dir, const char* bs, u64 count, const char* oflag, Timing* t) {
  std::string of = "of=" + dir + "/dd.bin", b = std::string("bs=") + bs,
              c = "count=" + std::to_string(count);
  std::vector<std::string> args = {"dd", "if=/dev/zero", of, b, c, "status=none"};
  if (oflag) args.push_back(oflag);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  double w0 = now(), c0 = cpu_seconds(RUSAGE_CHILDREN);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "dd", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  t->wall = now() - w0;
  t->cpu = cpu_seconds(RUSAGE_CHILDREN) - c0;
  unlink((dir + "/dd.bin").c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void report(benchmark::State& state, const Timing& t) {
  state.SetIterationTime(t.wall);
  state.counters["cpu_s"] = t.cpu;
  state.counters["MiB/s"] = t.wall > 0 ? static_cast<double>(kTotal) / t.wall / 1048576.0 : 0;
}

struct Row {
  std::string dir, what;
  Timing t;
};
std::vector<Row> g_rows;

void register_dir(const std::string& dir, bool disk) {
  auto add = [&](const std::string& what, std::function<bool(Timing*)> f) {
    benchmark::RegisterBenchmark((what + " [" + dir + "]").c_str(),
                                 [dir, what, f](benchmark::State& state) {
                                   for (auto _ : state) {
                                     Timing t;
                                     if (!f(&t)) {
                                       state.SkipWithError("the run failed");
                                       return;
                                     }
                                     report(state, t);
                                     g_rows.push_back(Row{dir, what, t});
                                   }
                                 })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  add("file manager, 16 KiB buffers", [dir](Timing* t) { return file_manager_write(dir, t); });
  add("dd bs=128K", [dir](Timing* t) { return dd_write(dir, "128K", kTotal / 131072, nullptr, t); });
  add("dd bs=1M", [dir](Timing* t) { return dd_write(dir, "1M", kTotal / 1048576, nullptr, t); });
  if (disk)
    add("dd bs=128K oflag=dsync", [dir](Timing* t) { return dd_write(dir, "128K", kTotal / 131072, "oflag=dsync", t); });
}

std::string make_dir(const std::string& base) {
  std::string tmpl = base + "/fm_bench.XXXXXX";
  return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, bool>> dirs;
  if (const char* env = getenv("FM_BENCH_DIRS")) {
    std::string s = env;
    for (size_t p = 0; p <= s.size();) {
      size_t q = s.find(':', p);
      if (q == std::string::npos) q = s.size();
      if (q > p) dirs.emplace_back(make_dir(s.substr(p, q - p)), false);
      p = q + 1;
    }
  } else {
    struct stat st {};
    if (stat("/dev/shm", &st) == 0) dirs.emplace_back(make_dir("/dev/shm"), false);
    dirs.emplace_back(make_dir("/tmp"), true);
  }
  for (auto& [dir, disk] : dirs)
    if (!dir.empty()) register_dir(dir, disk);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%-28s %-26s %9s %9s %9s %8s\n", "directory", "writer", "wall s", "cpu s", "MiB/s",
              "vs dd128");
  for (const Row& r : g_rows) {
    double dd128 = 0;
    for (const Row& o : g_rows)
      if (o.dir == r.dir && o.what == "dd bs=128K") dd128 = o.t.wall;
    std::printf("%-28s %-26s %9.3f %9.3f %9.1f %8.2f\n", r.dir.c_str(), r.what.c_str(), r.t.wall,
                r.t.cpu, static_cast<double>(kTotal) / r.t.wall / 1048576.0,
                r.t.wall > 0 ? dd128 / r.t.wall : 0);
  }
  for (auto& [dir, disk] : dirs)
    if (!dir.empty()) rmdir(dir.c_str());
  return 0;
}
