// Loopback TCP throughput through the socket proxy with both speed limits unlimited: 1 GiB in
// 16 KiB partial receives, each started from the previous one's callback on the engine loop,
// against the same chain posted straight to the socket worker (the proxy's own floor). A sender
// thread writes the same bytes in both cases. Prints the ratio at the end; the goal is 0.9.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device.h"
#include "asyn_frame/device_reactor.h"
#include "asyn_frame/msg.h"
#include "bench/support/bench_env.h"
#include "socket_proxy/socket_proxy_interface.h"
#include "socket_proxy/socket_proxy_speed_limit.h"

namespace {

constexpr size_t k_total = 1u << 30;
constexpr u32 k_chunk = 16384;

struct Throughput {
  double bytes = 0;
  double seconds = 0;
  double rate() const { return seconds > 0 ? bytes / seconds : 0; }
};
Throughput g_worker, g_proxy;

// A connected loopback pair: a non-blocking receiver for the engine, a blocking sender.
struct Chain {
  int fd = -1;
  char buf[k_chunk];
  para_connsock_rw rx{};
  size_t got = 0;
  bool done = false;
  std::mutex mu;
  std::condition_variable cv;

  void finish() {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done; });
  }
};

// The chain straight on the socket worker.
int post_worker_receive(Chain* c);
void on_worker_receive(msg_info* info, s32 err, s16, u32, u32) {
  auto* c = reinterpret_cast<Chain*>(info->user_data);
  c->got += static_cast<para_connsock_rw*>(info->para)->done;
  if (err == 0 && c->got < k_total && post_worker_receive(c) == 0) return;
  c->finish();
}
int post_worker_receive(Chain* c) {
  c->rx = para_connsock_rw{c->buf, k_chunk, 0, 1};
  msg_info info{};
  info.device_id = static_cast<u32>(c->fd);
  info.reserved = 2;
  info.device_type = DEVICE_SOCKET_TCP;
  info.device_op = OP_RECV;
  info.para = &c->rx;
  info.user_data = reinterpret_cast<uintptr_t>(c);
  return post_message(&info, on_worker_receive, 1, MSG_TIMEOUT_NEVER, nullptr);
}

// The chain through the socket proxy and its speed limiter.
int on_proxy_receive(int err, u32, char*, u32 n, void* user_data) {
  auto* c = static_cast<Chain*>(user_data);
  c->got += n;
  if (err == 0 && c->got < k_total &&
      socket_proxy_uncomplete_recv(c->fd, c->buf, k_chunk, on_proxy_receive, c) == 0)
    return 0;
  c->finish();
  return 0;
}

template <typename Start>
void run_chain(benchmark::State& state, Throughput& out, Start start_chain) {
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
    auto start = std::chrono::steady_clock::now();
    std::thread sender(nbbench::send_all, pair.sender, k_total);
    post_message_from_other_thread(start_chain, &chain);
    chain.wait();
    sender.join();
    out.bytes += static_cast<double>(chain.got);
    out.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  stop_asyn_frame();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_total));
}

void BM_SocketWorkerReceive(benchmark::State& state) {
  run_chain(state, g_worker,
            [](void* arg) -> s32 { return post_worker_receive(static_cast<Chain*>(arg)); });
}

void BM_SocketProxyReceive(benchmark::State& state) {
  run_chain(state, g_proxy, [](void* arg) -> s32 {
    auto* c = static_cast<Chain*>(arg);
    sl_set_speed_limit(SPEED_LIMIT_UNLIMITED, SPEED_LIMIT_UNLIMITED);
    return socket_proxy_uncomplete_recv(c->fd, c->buf, k_chunk, on_proxy_receive, c);
  });
}

BENCHMARK(BM_SocketWorkerReceive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SocketProxyReceive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_worker.rate() > 0 && g_proxy.rate() > 0) {
    printf("loopback TCP, 1 GiB in 16 KiB receives: socket proxy %.0f MiB/s, socket worker %.0f "
           "MiB/s, ratio %.2f (goal 0.90)\n",
           g_proxy.rate() / 1048576, g_worker.rate() / 1048576, g_proxy.rate() / g_worker.rate());
  }
  return 0;
}
