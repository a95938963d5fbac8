// One HTTP pipe fetching 1 GiB from nginx on 127.0.0.1 into a pipe interface that frees every
// buffer at once (no disk), beside curl fetching the same file from the same nginx into
// /dev/null: the loopback limit. Prints throughput and CPU time per GiB for both.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "asyn_frame/asyn_frame.h"
#include "bench/support/bench_nginx.h"
#include "asyn_frame/device_reactor.h"
#include "common/list.h"
#include "common/map.h"
#include "common/ob_settings.h"
#include "common/range.h"
#include "common/set.h"
#include "connect_manager/pipe_interface.h"
#include "http_data_pipe/http_data_pipe.h"
#include "http_data_pipe/http_resource.h"
#include "socket_proxy/socket_proxy_interface.h"

namespace {

constexpr u64 kFileSize = 1ull << 30;

// Stays empty until mkdtemp has succeeded; stop_nginx relies on that before it removes anything.
std::string g_dir;
int g_port = 0;
nbbench::Nginx g_nginx;

// nginx with the tests' configuration, serving a sparse 1 GiB file.
bool start_nginx() {
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/nb_http_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  g_dir = tmpl;
  mkdir((g_dir + "/www").c_str(), 0755);
  mkdir((g_dir + "/www/files").c_str(), 0755);
  int fd = open((g_dir + "/www/files/big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  // Setting the length without writing leaves a hole that reads as zeros, so the file takes almost
  // no disk space to serve.
  if (fd < 0 || ftruncate(fd, (off_t)kFileSize) != 0) return false;
  close(fd);
  if (!g_nginx.start(nbbench::source_dir(NB_BENCH_SOURCE_DIR), g_dir, g_dir + "/www")) return false;
  g_port = g_nginx.port;
  return true;
}

// Also called by main when start_nginx gave up halfway, so the directory may or may not exist by
// then.
void stop_nginx() {
  g_nginx.stop();
  if (!g_dir.empty()) system(("rm -rf '" + g_dir + "'").c_str());
}

// User plus system time. RUSAGE_SELF covers all threads of this process, including the engine
// loop; RUSAGE_CHILDREN covers only children that have ended and been waited for.
double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return (double)u.ru_utime.tv_sec + (double)u.ru_stime.tv_sec +
         ((double)u.ru_utime.tv_usec + (double)u.ru_stime.tv_usec) / 1e6;
}

// The interface: lends heap buffers, frees each put at once, counts bytes.
std::atomic<u64> g_put_bytes{0};
std::atomic<int> g_failed{0};
pipe_function_table g_table{};
pipe_interface g_iface{};

// The entries are lambdas without captures, since the table holds plain function pointers; that is
// why the counter is a global.
void build_table() {
  g_table._get_file_size = [](data_pipe*) -> u64 { return kFileSize; };
  g_table._get_data_buffer = [](data_pipe*, char** buffer, u32* length) -> s32 {
    *buffer = static_cast<char*>(malloc(*length));
    return 0;
  };
  g_table._free_data_buffer = [](data_pipe*, char** buffer, u32) -> s32 {
    free(*buffer);
    *buffer = nullptr;
    return 0;
  };
  // The put takes over the buffer: it is freed here and the caller's pointer cleared, so it can't
  // be used or freed again. Only len is counted.
  g_table._put_data = [](data_pipe*, const range*, char** buffer, u32 len, u32,
                         resource*) -> s32 {
    // Relaxed order is enough, as the waiting thread uses the total alone and reads no buffer
    // contents on the strength of it.
    g_put_bytes.fetch_add(len, std::memory_order_relaxed);
    free(*buffer);
    *buffer = nullptr;
    return 0;
  };
  pi_init_pipe_interface(&g_iface, COMMON_PIPE_INTERFACE, -1, nullptr, &g_table);
}

struct Fetch {
  http_resource* res = nullptr;
  data_pipe* pipe = nullptr;
};

s32 run_on_loop(s32 (*fn)(void*), void* arg) { return post_message_from_other_thread(fn, arg); }

// The argument is "http_data_pipe.receive_ranges_number": the data units per buffer and receive
// (1 by default).
void BM_HttpPipe(benchmark::State& state) {
  // Static so that the captureless lambda below can read it.
  static int s_units;
  s_units = (int)state.range(0);
  run_on_loop(
      [](void*) -> s32 {
        uninit_http_pipe_module();
        // Set between the teardown and the new start, so that init_http_pipe_module runs with this
        // argument's value already in place.
        settings_set_int_item("http_data_pipe.receive_ranges_number", s_units);
        return init_http_pipe_module();
      },
      nullptr);
  for (auto _ : state) {
    // Cleared before the fetch is posted; the previous repetition's total would otherwise end the
    // wait below at once.
    g_put_bytes = 0;
    static Fetch fetch;
    fetch = Fetch{};
    std::string url = "http://127.0.0.1:" + std::to_string(g_port) + "/files/big.bin";
    static std::string s_url;
    s_url = url;
    double cpu0 = cpu_seconds(RUSAGE_SELF);
    auto t0 = std::chrono::steady_clock::now();
    run_on_loop(
        [](void*) -> s32 {
          http_resource_create(s_url.c_str(), (u32)s_url.size(), nullptr, 0, 1, &fetch.res);
          http_pipe_create(nullptr, &fetch.res->_base, &fetch.pipe);
          dp_set_pipe_interface(fetch.pipe, &g_iface);
          // Ranges count data units, not bytes, hence the conversion. The interface is attached
          // first, so the pipe has its buffer source before it is given work.
          range all{0, compute_unit_num(kFileSize)};
          http_pipe_change_ranges(fetch.pipe, &all);
          return 0;
        },
        nullptr);
    // Ends when the whole file has been put or the pipe fails. The 2 ms sleep can make the end
    // time slightly late, but keeps the polling from adding much CPU time.
    while (g_put_bytes.load() < kFileSize) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (fetch.pipe != nullptr && fetch.pipe->_pipe_state == PIPE_FAILURE) {
        g_failed = 1;
        break;
      }
    }
    // Both clocks are read before the pipe is closed, so teardown isn't part of the result.
    auto t1 = std::chrono::steady_clock::now();
    double cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
    run_on_loop(
        [](void*) -> s32 {
          http_pipe_close(fetch.pipe);
          return 0;
        },
        nullptr);
    while (http_pipe_records_in_use() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The resource goes only after the wait above has seen no pipe records in use, because the
    // pipe was created on it.
    run_on_loop(
        [](void*) -> s32 {
          http_resource_destroy(&fetch.res);
          return 0;
        },
        nullptr);
    double secs = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(secs);
    state.counters["MiB_per_s"] = (double)g_put_bytes.load() / secs / 1048576.0;
    // Scaled to a full GiB: 0.3 s of CPU for 512 MiB put gives 0.3 / 0.5 = 0.6.
    state.counters["cpu_s_per_GiB"] = cpu / ((double)g_put_bytes.load() / (double)kFileSize);
    if (g_failed) state.SkipWithError("the pipe failed");
  }
}

void BM_Curl(benchmark::State& state) {
  for (auto _ : state) {
    std::string url = "http://127.0.0.1:" + std::to_string(g_port) + "/files/big.bin";
    double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
    auto t0 = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
      execlp("curl", "curl", "-s", "-o", "/dev/null", url.c_str(), (char*)nullptr);
      // Reached only if execlp fails. _exit skips the exit handlers and stdio buffers copied from
      // the parent, and 127 makes the status check below report the failure.
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    auto t1 = std::chrono::steady_clock::now();
    // Read after waitpid, since curl's time is added to the children's total only then.
    double cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu0;
    double secs = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(secs);
    state.counters["MiB_per_s"] = (double)kFileSize / secs / 1048576.0;
    state.counters["cpu_s_per_GiB"] = cpu;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
  }
}

// Manual time means only the seconds given to SetIterationTime count, leaving out module restarts
// and teardown.
BENCHMARK(BM_HttpPipe)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Curl)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!start_nginx()) {
    fprintf(stderr, "nginx did not start (scripts/install-deps.sh installs it)\n");
    stop_nginx();
    return 1;
  }
  settings_initialize();
  list_alloctor_init();
  set_alloctor_init();
  map_alloctor_init();
  init_range_module();
  install_device_module();
  build_table();
  // The first function starts the socket proxy and then, if that worked, the pipe module; the
  // third undoes them in reverse. The allocators, settings and table above are ready before either
  // runs.
  if (start_asyn_frame([](void*) -> s32 {
        s32 ret = init_socket_proxy_module();
        return ret != 0 ? ret : init_http_pipe_module();
      },
                       nullptr,
                       [](void*) -> s32 {
                         uninit_http_pipe_module();
                         return uninit_socket_proxy_module();
                       },
                       nullptr) != 0) {
    fprintf(stderr, "the engine loop did not start\n");
    stop_nginx();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  // The loop stops while nginx is still up, so the engine side is down before its server goes.
  stop_asyn_frame();
  stop_nginx();
  benchmark::Shutdown();
  return 0;
}
