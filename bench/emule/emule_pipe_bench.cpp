// One eMule pipe fetching a 512 MiB file from Debian's amuled (its upload limit out of the way)
// beside one HTTP pipe fetching the same file from nginx, both into a file in tmpfs, in one run
// inside a network namespace of the benchmark's own (it runs itself again under unshare -n, -rn
// without root). Prints MB/s and CPU seconds per GiB of the engine for both. No goal: the eMule
// pipe's window of ten units per request bounds it.
//
//   emule_pipe_bench [--mib N] [benchmark options]
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device_reactor.h"
#include "bench/support/bench_child.h"
#include "bench/support/bench_env.h"
#include "bench/support/bench_nginx.h"
#include "bench/support/bench_options.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/pipe_function_table.h"
#include "connect_manager/pipe_interface.h"
#include "connect_manager/resource.h"
#include "data_manager/data_receiver.h"
#include "emule/emule_pipe/emule_pipe.h"
#include "emule/emule_pipe/emule_pipe_hooks.h"
#include "emule/emule_pipe/emule_pipe_table.h"
#include "emule/emule_utility/emule_memory_slab.h"
#include "http_data_pipe/http_data_pipe.h"
#include "http_data_pipe/http_resource.h"
#include "socket_proxy/socket_proxy_interface.h"

namespace {

// Marks the second run of this program: in_namespace() puts the variable into the child's
// environment, and main() asks only whether it is present. Without it the child would start yet
// another child.
constexpr const char* kInNamespace = "NB_EMULE_PIPE_BENCH_NETNS";
constexpr u32 kUnit = 16384;
constexpr u32 kHandOut = 64;  // units given to a pipe at a time

size_t g_mib = 512;
u64 g_size = 0;
std::string g_dir;
int g_http_port = 0;
// The file's 16-byte hash, read by start_servers() from amuled's listing and given to the eMule
// pipe through kFile.
u8 g_hash[16] = {};

// The seconds and CPU add up over the iterations of one run(), while ok tells only of the last
// one.
struct Figures {
  std::string name;
  double seconds = 0;
  double cpu = 0;
  bool ok = false;
};
std::vector<Figures> g_figures;

// User plus system time of all threads of this process. RUSAGE_SELF leaves out child processes, so
// the work of amuled and nginx is not charged to the engine.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ---- the sink: units written where they belong in the output file ----

int g_out = -1;
// Bytes delivered so far. The loop thread adds to it while run() polls it from the benchmark's
// thread, hence the atomic; the same holds for g_failed.
std::atomic<u64> g_put{0};
std::atomic<bool> g_failed{false};
u32 g_next_unit = 0;  // loop thread: the next unit to hand out
pipe_function_table g_emule_table{}, g_http_table{};
pipe_interface g_emule_iface{}, g_http_iface{};

// Rounds up, so a short last unit would count: 512 MiB is 32768 units, and one byte more would
// make 32769.
u32 unit_count() { return static_cast<u32>((g_size + kUnit - 1) / kUnit); }

// Takes over the buffer: it is freed and the caller's pointer cleared whether or not the write
// worked. The unit index gives the file offset (unit 3 goes to byte 49152), so units may arrive in
// any order. A short write only raises g_failed, which ends the wait in run().
s32 sink_put(data_pipe*, const range* r, char** buffer, u32 length, u32, resource*) {
  if (pwrite(g_out, *buffer, length, static_cast<off_t>(r->_index) * kUnit) != static_cast<ssize_t>(length))
    g_failed = true;
  free(*buffer);
  *buffer = nullptr;
  g_put.fetch_add(length, std::memory_order_relaxed);
  return 0;
}

// The eMule pipe asks for more when its ranges are requested; the HTTP pipe has them all.
s32 sink_more(data_pipe* pipe) {
  if (g_next_unit >= unit_count()) return 0;
  // A size in whole MiB is a multiple of 64 units, so each hand-out is 1 MiB and 512 MiB takes 512
  // of them; the minimum matters only if the size stops being a multiple of that.
  const range next{g_next_unit, std::min(kHandOut, unit_count() - g_next_unit)};
  // Moved on before the pipe is told, so that a further request arising inside the call would get
  // the next units and not the same ones again.
  g_next_unit += next._num;
  emule_pipe_change_ranges(pipe, &next, 0);
  return 0;
}

// Both pipes share the size and buffer handlers and the sink, so they differ only in how they
// fetch. The eMule table also needs the range handlers and sink_more, as its work comes in pieces.
// This must run before start_fetch() attaches the interfaces.
void build_tables() {
  for (pipe_function_table* t : {&g_emule_table, &g_http_table}) {
    t->_get_file_size = [](data_pipe*) -> u64 { return g_size; };
    // Buffers come from malloc because both ways out, sink_put and the free handler below, end in
    // free().
    t->_get_data_buffer = [](data_pipe*, char** buffer, u32* length) -> s32 {
      *buffer = static_cast<char*>(malloc(*length));
      return 0;
    };
    t->_free_data_buffer = [](data_pipe*, char** buffer, u32) -> s32 {
      free(*buffer);
      *buffer = nullptr;
      return 0;
    };
    t->_put_data = sink_put;
  }
  pft_register_get_dispatcher_range_handler(&g_emule_table, emule_pipe_get_dispatcher_range);
  pft_register_set_dispatcher_range_handler(&g_emule_table, emule_pipe_set_dispatcher_range);
  pft_register_notify_dispatch_data_finish_handler(&g_emule_table, sink_more);
  pi_init_pipe_interface(&g_emule_iface, EMULE_PIPE_INTERFACE, -1, nullptr, &g_emule_table);
  pi_init_pipe_interface(&g_http_iface, COMMON_PIPE_INTERFACE, -1, nullptr, &g_http_table);
}

// The file behind the eMule pipe: nothing stored yet, the hash set taken as offered.
const emule_pipe_file_ops kFile = {
    [](void*) -> u64 { return g_size; },
    [](void*, u8 out[16]) { memcpy(out, g_hash, 16); },
    [](void*, u32* bits, const u8** bytes) {
      *bits = 0;
      *bytes = nullptr;
    },
    [](void*, u32) -> s32 { return 0; },
    [](void*, u8** hashes, u32* length) -> int {
      *hashes = nullptr;
      *length = 0;
      return 0;
    },
    [](void*, const u8*, u32) -> int { return 0; },
    [](void*) -> s32 { return 1; },
    [](void*, const u8*, u32) -> int { return 0; },
    [](void*) -> range_list* { return nullptr; },
    [](void*, range_data_buffer*, pipe_read_data_callback, void*) -> int { return -1; },
    [](void*) -> const char* { return "big.bin.bv"; }};

// Answers 0 and drops the source, so the measurement stays at one eMule pipe.
int no_source(data_pipe*, u32, u16, u32, u16) { return 0; }

// ---- one fetch ----

struct Fetch {
  bool emule = false;
  resource* res = nullptr;
  http_resource* http = nullptr;
  data_pipe* pipe = nullptr;
  // Has two uses: the pipe's state while poll_fetch() runs, then the number of pipe records still
  // in use once destroy_fetch() runs.
  std::atomic<u32> state{0};
};

// Run through on_loop(), like the three functions below, so that pipes and g_next_unit are touched
// only on the loop thread.
void start_fetch(void* arg) {
  auto* f = static_cast<Fetch*>(arg);
  g_next_unit = 0;
  if (f->emule) {
    emule_resource_create(&f->res, inet_addr("127.0.0.1"), 4662, 0, 0);
    // The pipe's user data only has to be there: the file ops above answer for it.
    emule_pipe_create(&f->pipe, reinterpret_cast<emule_data_manager*>(&g_emule_table), f->res);
    dp_set_pipe_interface(f->pipe, &g_emule_iface);
    if (emule_pipe_open(f->pipe) != 0) g_failed = true;
  } else {
    const std::string url = "http://127.0.0.1:" + std::to_string(g_http_port) + "/files/big.bin";
    http_resource_create(url.c_str(), static_cast<u32>(url.size()), nullptr, 0, 1, &f->http);
    http_pipe_create(nullptr, &f->http->_base, &f->pipe);
    dp_set_pipe_interface(f->pipe, &g_http_iface);
    const range all{0, unit_count()};
    http_pipe_change_ranges(f->pipe, &all);
  }
}

void poll_fetch(void* arg) {
  auto* f = static_cast<Fetch*>(arg);
  f->state = f->pipe->_pipe_state;
}

void close_fetch(void* arg) {
  auto* f = static_cast<Fetch*>(arg);
  if (f->emule) {
    emule_pipe_close(f->pipe);
  } else {
    http_pipe_close(f->pipe);
  }
}

// Called again and again until no pipe record is left, and only then frees the resource, which a
// pipe still closing may refer to. The 0 left in state ends the loop in run(), so the resource is
// destroyed once.
void destroy_fetch(void* arg) {
  auto* f = static_cast<Fetch*>(arg);
  f->state = f->emule ? emule_pipe_records_in_use() : http_pipe_records_in_use();
  if (f->state != 0) return;
  if (f->emule) {
    emule_resource_destroy(&f->res);
  } else {
    http_resource_destroy(&f->http);
  }
}

void run(benchmark::State& state, const char* name, bool emule) {
  Figures fig{name};
  for (auto _ : state) {
    const std::string out = g_dir + "/out.bin";
    g_out = open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    g_put = 0;
    g_failed = false;
    Fetch f;
    f.emule = emule;
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    nbbench::on_loop(start_fetch, &f);
    while (g_put.load() < g_size && !g_failed) {
      // The end is noticed up to about 5 ms late, which is small beside a fetch of hundreds of
      // MiB.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      nbbench::on_loop(poll_fetch, &f);
      // A pipe that fails delivers no more bytes, so without this the wait would not end.
      if (f.state == PIPE_FAILURE) g_failed = true;
    }
    const auto t1 = std::chrono::steady_clock::now();
    // Taken before the close, so tearing down the pipe is not part of the figures.
    fig.cpu += cpu_seconds() - cpu0;
    fig.seconds += std::chrono::duration<double>(t1 - t0).count();
    fig.ok = !g_failed && g_put.load() == g_size;
    nbbench::on_loop(close_fetch, &f);
    // The body must run before the test, as state still holds the pipe state from the last poll.
    // The output file is closed only after this loop, when no pipe record is left to write to it.
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      nbbench::on_loop(destroy_fetch, &f);
    } while (f.state != 0);
    close(g_out);
    unlink(out.c_str());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (!fig.ok) state.SkipWithError("the fetch failed");
  }
  g_figures.push_back(fig);
}

void BM_EmulePipe(benchmark::State& s) { run(s, "eMule pipe from amuled", true); }
void BM_HttpPipe(benchmark::State& s) { run(s, "HTTP pipe from nginx", false); }
// One iteration is a whole fetch, timed by run() itself. The final table divides by the size of a
// single fetch, so more iterations would make its figures wrong.
BENCHMARK(BM_EmulePipe)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_HttpPipe)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// ---- the servers ----

nbbench::Nginx g_nginx;
std::unique_ptr<nbbench::Child> g_amuled;

bool start_servers() {
  const std::string files = g_dir + "/www/files";
  if (system(("mkdir -p '" + files + "'").c_str()) != 0) return false;
  // A sparse file: both servers read it from the page cache.
  const int fd = open((files + "/big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(g_size)) != 0) return false;
  close(fd);
  if (!g_nginx.start(nbbench::source_dir(NB_BENCH_SOURCE_DIR), g_dir, g_dir + "/www")) {
    fprintf(stderr, "nginx did not start (see %s/error.log)\n", g_dir.c_str());
    return false;
  }
  g_http_port = g_nginx.port;
  fprintf(stderr, "amuled is hashing %zu MiB...\n", g_mib);
  g_amuled = std::make_unique<nbbench::Child>(std::vector<std::string>{
      "/usr/bin/python3", nbbench::source_dir(NB_BENCH_SOURCE_DIR) + "/tests/support/run_amuled.py", g_dir + "/amuled",
      files, "nbbench-ec"});
  if (g_amuled->line("ready").empty()) {
    fprintf(stderr, "amuled did not come up (see %s/amuled/amuled.log)\n", g_dir.c_str());
    return false;
  }
  std::ifstream listed(g_dir + "/amuled/shared.txt");
  std::string hex, file;
  listed >> hex >> file;
  if (hex.size() != 32) return false;
  // Two hex digits make one byte: "1f" at the start of the listing gives g_hash[0] = 31.
  for (int i = 0; i < 16; ++i) g_hash[i] = static_cast<u8>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return true;
}

// Runs this program again inside a network namespace of its own; its exit status.
int in_namespace(int argc, char** argv) {
  // Root may make a network namespace directly; another user needs -r, which maps it to root in a
  // user namespace of its own.
  const char* flag = geteuid() == 0 ? "-n" : "-rn";
  // Tried with a harmless command first, so that a refusal is told apart from a failing benchmark.
  if (system((std::string("unshare ") + flag + " true >/dev/null 2>&1").c_str()) != 0) {
    fprintf(stderr, "no network namespace here (unshare %s refused)\n", flag);
    return 1;
  }
  std::string command = std::string(kInNamespace) + "=1 unshare " + flag + " /proc/" + std::to_string(getpid()) + "/exe";
  char self[4096] = {};
  // The resolved path replaces the /proc/<pid>/exe form, which stays as the fallback and holds
  // because this process waits in system(). The spare byte keeps the path terminated, as
  // readlink() adds no zero.
  if (readlink("/proc/self/exe", self, sizeof self - 1) > 0) command = std::string(kInNamespace) + "=1 unshare " + flag + " '" + self + "'";
  for (int i = 1; i < argc; ++i) command += std::string(" '") + argv[i] + "'";
  const int status = system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (getenv(kInNamespace) == nullptr) {
    if (system("command -v amuled >/dev/null 2>&1 && command -v amulecmd >/dev/null 2>&1 && test -x /usr/sbin/nginx") != 0) {
      fprintf(stderr, "amuled, amulecmd or nginx missing (scripts/install-deps.sh installs them)\n");
      return 1;
    }
    return in_namespace(argc, argv);
  }
  if (!nbbench::initialize(argc, argv, {{"--mib", &g_mib}})) return 1;
  g_size = static_cast<u64>(g_mib) << 20;
  // A new network namespace starts with its loopback down, and both servers are reached over
  // 127.0.0.1.
  if (system("ip link set lo up") != 0) {
    fprintf(stderr, "loopback did not come up in the namespace\n");
    return 1;
  }
  const std::string base = nbbench::bench_dir({"NB_BENCH_DIR"}, true, "/tmp") + "/nb_emule_pipe_bench.XXXXXX";
  std::vector<char> tmpl(base.begin(), base.end());
  tmpl.push_back('\0');
  if (mkdtemp(tmpl.data()) == nullptr) {
    fprintf(stderr, "cannot make %s\n", base.c_str());
    return 1;
  }
  g_dir = tmpl.data();
  int ret = 0;
  if (!start_servers()) {
    ret = 1;
  } else {
    nbbench::BaseModules base_modules;
    install_device_module();
    build_tables();
    // The file ops and hooks are set before the loop starts and cleared after it has stopped, so
    // they do not change under a running pipe.
    emule_pipe_set_file_ops(&kFile);
    emule_pipe_peer_hooks hooks{};
    hooks.add_source = no_source;
    emule_pipe_set_peer_hooks(&hooks);
    // Each module starts only if those before it answered 0; the stop function takes them down in
    // the reverse order.
    if (start_asyn_frame([](void*) -> s32 {
          s32 r = init_socket_proxy_module();
          if (r == 0) r = emule_init_memory_slab();
          return r != 0 ? r : init_http_pipe_module();
        },
                         nullptr,
                         [](void*) -> s32 {
                           uninit_http_pipe_module();
                           emule_uninit_memory_slab();
                           return uninit_socket_proxy_module();
                         },
                         nullptr) != 0) {
      fprintf(stderr, "the engine loop did not start\n");
      ret = 1;
    } else {
      benchmark::RunSpecifiedBenchmarks();
      stop_asyn_frame();
      printf("\n%-26s %10s %14s\n", "", "MB/s", "CPU s per GiB");
      for (const Figures& f : g_figures) {
        const double mib = static_cast<double>(g_mib);
        // MiB become MB by the factor 1.048576: 512 MiB in 2 s is 268.4 MB/s. CPU is scaled to
        // 1024 MiB, so 3 s for 512 MiB prints as 6.00. A failed fetch shows a rate of 0.
        const double rate = f.ok && f.seconds > 0 ? mib * 1.048576 / f.seconds : 0;
        printf("%-26s %10.1f %14.2f\n", f.name.c_str(), rate, f.cpu * 1024 / mib);
      }
    }
    emule_pipe_set_file_ops(nullptr);
    emule_pipe_set_peer_hooks(nullptr);
  }
  // The servers go first, since their files and logs lie in the directory removed below.
  g_amuled.reset();
  g_nginx.stop();
  benchmark::Shutdown();
  if (system(("rm -rf '" + g_dir + "'").c_str()) != 0) fprintf(stderr, "could not remove %s\n", g_dir.c_str());
  return ret;
}
