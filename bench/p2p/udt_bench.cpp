// 1 GiB over one UDT device pair on 127.0.0.1 (the ptl_peer tool at both ends, each a whole
// engine in its own process) at 0 %, 1 % and 5 % loss of DATA packets from the send shim, side
// by side with one loopback TCP connection that moves the same bytes through the socket proxy.
// Prints MB/s, CPU seconds per GiB (both ends) and datagrams per MiB (both directions). The goal:
// at 0 % loss at least 0.3 of TCP's throughput; the loss figures are recorded, not gated.
//
//   udt_bench [--mib N] [--loss-mib N] [benchmark options]
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device_reactor.h"
#include "bench/support/bench_child.h"
#include "bench/support/bench_env.h"
#include "bench/support/bench_options.h"
#include "socket_proxy/socket_proxy_interface.h"
#include "socket_proxy/socket_proxy_speed_limit.h"

namespace {

// Measures one bulk transfer per case and collects a Figures record for each, from which main
// prints the table and the ratio. The UDT cases start a receiver and a sender process and read
// their results from the lines they print. The TCP case runs the engine loop in this process, with
// a plain thread sending and a chain of socket proxy receives taking the bytes in. The two sizes
// are in MiB and have to be set from the options before the first case runs, since make_file sizes
// its data by them.
size_t g_mib = 1024;
size_t g_loss_mib = 1024;  // the runs with loss (5 % loss takes minutes for 1 GiB)
std::string g_dir;
std::string g_file;

// main finds the TCP and the loss-free UDT records by comparing name with literals, so a renamed
// case must be renamed there too. A record whose ok is false is printed with a rate of 0.
struct Figures {
  const char* name;
  double mib = 0;
  double seconds = 0;
  double cpu = 0;
  double datagrams = 0;
  bool ok = false;
};
std::vector<Figures> g_figures;

using nbbench::Child;

// Runs once and also sets g_dir, which the child processes get as their directory, so it must come
// before they start. The file is as long as the larger of the two sizes, and the fixed seed gives
// the same bytes each time. A block is 131,072 values of 8 bytes, exactly the 1 MiB written per
// turn.
void make_file() {
  if (!g_file.empty()) return;
  char tmpl[] = "/tmp/udt_bench.XXXXXX";
  g_dir = mkdtemp(tmpl);
  g_file = g_dir + "/data.bin";
  std::ofstream f(g_file, std::ios::binary);
  std::mt19937_64 random(7);
  std::vector<u64> block(1 << 17);
  for (size_t mib = 0; mib < std::max(g_mib, g_loss_mib); ++mib) {
    for (u64& v : block) v = random();
    f.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
  }
}

void udt_run(benchmark::State& state, const char* name, size_t mib, const std::vector<std::string>& shim) {
  make_file();
  Figures fig{name, static_cast<double>(mib)};
  for (auto _ : state) {
    // The receiver has to be up first: its ready line holds the port and the peer id that the
    // sender's arguments need.
    Child receiver({NB_PTL_PEER, "--dir", g_dir, "--receive", "--mac", "020000000071"});
    std::istringstream ready(receiver.line("ready").substr(6));
    int udp = 0, tcp = 0;
    std::string peerid;
    ready >> udp >> tcp >> peerid;
    // The limit is needed because the file may be longer than this run's share; 1024 MiB becomes
    // 1,073,741,824 bytes.
    std::vector<std::string> argv = {NB_PTL_PEER, "--dir", g_dir, "--mac", "020000000072", "--send", g_file,
                                     "--to", "127.0.0.1:" + std::to_string(udp), "--to-peerid", peerid,
                                     "--chunk", "4194304", "--limit", std::to_string(mib << 20)};
    argv.insert(argv.end(), shim.begin(), shim.end());
    Child sender(argv);
    std::istringstream sent(sender.line("sent").substr(5));
    double bytes = 0, secs = 0, cpu = 0, datagrams = 0;
    // The cpu field is read only to reach the datagram count behind it; the total uses the value
    // from finish.
    sent >> bytes >> secs >> cpu >> datagrams;
    const double sender_cpu = sender.finish(false);
    std::string got = receiver.line("received");
    // The signal waits until the received line is in, so it does not cut the stream short.
    kill(receiver.pid, SIGTERM);
    std::istringstream tail(receiver.line("datagrams").substr(10));
    double receiver_datagrams = 0;
    tail >> receiver_datagrams;
    const double receiver_cpu = receiver.finish(false);
    fig.ok = bytes == static_cast<double>(mib << 20) && !got.empty();
    // This is the time the sender reports, so starting the processes does not count towards the
    // printed rate.
    fig.seconds += secs;
    fig.cpu += sender_cpu + receiver_cpu;
    fig.datagrams += datagrams + receiver_datagrams;
    if (!fig.ok) state.SkipWithError("the stream did not complete");
  }
  g_figures.push_back(fig);
}

void BM_Udt0(benchmark::State& s) { udt_run(s, "UDT, no loss", g_mib, {}); }
void BM_Udt1(benchmark::State& s) {
  udt_run(s, "UDT, 1 % loss", g_loss_mib, {"--drop-per-mille", "10", "--seed", "3"});
}
void BM_Udt5(benchmark::State& s) {
  udt_run(s, "UDT, 5 % loss", g_loss_mib, {"--drop-per-mille", "50", "--seed", "5"});
}

// ---- TCP through the socket proxy ----

struct Chain {
  int fd = -1;
  std::vector<char> buf = std::vector<char>(256 * 1024);
  size_t want = 0;
  size_t got = 0;
  bool done = false;
  std::mutex mu;
  std::condition_variable cv;
};

// Adds up what each receive brought and asks for the next one into the same buffer, as only the
// count matters. 1 GiB takes at least 4,096 receives of 256 KiB. The chain ends on an error, on a
// refused request or when want is reached; BM_Tcp tells these apart by comparing got with want.
int on_receive(int err, u32, char*, u32 n, void* user_data) {
  auto* c = static_cast<Chain*>(user_data);
  c->got += n;
  if (err == 0 && c->got < c->want &&
      socket_proxy_uncomplete_recv(c->fd, c->buf.data(), static_cast<u32>(c->buf.size()), on_receive, c) == 0)
    return 0;
  // The chain lives on the waiting thread's stack. Notifying under the lock keeps that thread from
  // leaving the wait and destroying it before notify_all is done.
  std::lock_guard<std::mutex> lock(c->mu);
  c->done = true;
  c->cv.notify_all();
  return 0;
}

// User and system time of the whole process, so the sending thread counts as well as the engine
// loop.
double cpu_now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_Tcp(benchmark::State& state) {
  Figures fig{"TCP through the socket proxy", static_cast<double>(g_mib)};
  nbbench::BaseModules base;
  install_device_module();
  if (start_asyn_frame([](void*) -> s32 { return init_socket_proxy_module(); }, nullptr,
                       [](void*) -> s32 { return uninit_socket_proxy_module(); }, nullptr) != 0) {
    state.SkipWithError("the engine loop did not start");
    return;
  }
  for (auto _ : state) {
    nbbench::LoopbackPair pair;
    Chain chain;
    chain.fd = pair.receiver;
    chain.want = g_mib << 20;
    const double cpu0 = cpu_now();
    auto start = std::chrono::steady_clock::now();
    std::thread sender(nbbench::send_all, pair.sender, chain.want);
    // The first receive is posted so that it starts on the engine's own thread, after the speed
    // limits are lifted there.
    post_message_from_other_thread(
        [](void* arg) -> s32 {
          auto* c = static_cast<Chain*>(arg);
          sl_set_speed_limit(SPEED_LIMIT_UNLIMITED, SPEED_LIMIT_UNLIMITED);
          return socket_proxy_uncomplete_recv(c->fd, c->buf.data(), static_cast<u32>(c->buf.size()),
                                              on_receive, c);
        },
        &chain);
    {
      std::unique_lock<std::mutex> lock(chain.mu);
      chain.cv.wait(lock, [&] { return chain.done; });
    }
    sender.join();
    fig.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fig.cpu += cpu_now() - cpu0;
    fig.ok = chain.got == chain.want;
  }
  stop_asyn_frame();
  g_figures.push_back(fig);
}

// One iteration each, because mib holds the amount of a single pass while the other figures are
// summed. Real time is used since the work happens in other threads and processes.
BENCHMARK(BM_Tcp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Udt0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Udt1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Udt5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (!nbbench::initialize(argc, argv, {{"--mib", &g_mib}, {"--loss-mib", &g_loss_mib}})) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("\n%-30s %10s %14s %16s\n", "", "MB/s", "CPU s per GiB", "datagrams/MiB");
  double tcp = 0, udt = 0;
  for (const Figures& f : g_figures) {
    // Turns MiB into MB: 1024 MiB in 2 seconds give 536.9 MB/s.
    const double rate = f.ok && f.seconds > 0 ? f.mib * 1.048576 / f.seconds : 0;
    printf("%-30s %10.1f %14.2f %16.1f\n", f.name, rate, f.cpu * 1024 / f.mib, f.datagrams / f.mib);
    if (strcmp(f.name, "TCP through the socket proxy") == 0) tcp = rate;
    if (strcmp(f.name, "UDT, no loss") == 0) udt = rate;
  }
  // Without a completed TCP run, for example when a filter leaves it out, there is nothing to
  // divide by and no ratio is printed.
  if (tcp > 0) printf("UDT at no loss / TCP: %.3f (goal at least 0.3)\n", udt / tcp);
  if (!g_file.empty()) {
    unlink(g_file.c_str());
    rmdir(g_dir.c_str());
  }
  return 0;
}
