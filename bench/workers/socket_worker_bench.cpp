// Loopback TCP throughput: the socket worker with 16 KiB one-shot receives, each posted from the
// previous one's callback on the engine loop, against a plain blocking read loop on the same
// machine (the practical limit). A sender thread writes the same bytes in both cases. Prints the
// ratio at the end.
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

namespace {

// Measures two ways of receiving the same amount and adds their bytes and seconds to two globals,
// which main turns into a ratio. In the worker case the benchmark thread posts the first receive
// to the loop; on_receive then counts the bytes and calls post_receive again until the total is
// reached or a step fails, and finally wakes the benchmark thread. One receive is outstanding per
// Chain at a time, so its buffer and parameters can be reused.
constexpr size_t k_total = 64u << 20;  // bytes per iteration
constexpr u32 k_chunk = 16384;

struct Throughput {
  double bytes = 0;
  double seconds = 0;
  // Zero when no time was recorded, which main takes as "did not run". The sums are not reset
  // between calls of a benchmark, so the rate covers the library's trial runs too.
  double rate() const { return seconds > 0 ? bytes / seconds : 0; }
};
Throughput g_plain, g_worker;

void BM_PlainBlockingRead(benchmark::State& state) {
  std::vector<char> buf(k_chunk);
  for (auto _ : state) {
    nbbench::LoopbackPair pair(true);
    // The pair is connected before this clock starts, so the printed ratio excludes connection
    // setup, while the library's own iteration time includes it.
    auto start = std::chrono::steady_clock::now();
    std::thread sender(nbbench::send_all, pair.sender, k_total);
    size_t got = 0;
    while (got < k_total) {
      ssize_t n = recv(pair.receiver, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    sender.join();
    g_plain.bytes += static_cast<double>(got);
    g_plain.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_total));
}

// The receive chain on the loop thread.
struct Chain {
  // Set before the first post. After that the loop thread alone updates got, and the benchmark
  // thread reads it only after seeing done under the mutex.
  int fd = -1;
  char buf[k_chunk];
  para_connsock_rw rx{};
  size_t got = 0;
  bool done = false;
  std::mutex mu;
  std::condition_variable cv;
};

int post_receive(Chain* c);

void on_receive(msg_info* info, s32 err, s16, u32, u32) {
  auto* c = reinterpret_cast<Chain*>(info->user_data);
  // Counted before anything else: bytes that came with an error still count, and post_receive
  // overwrites rx, which para refers to. Full 16 KiB receives would need 4,096 rounds; shorter
  // ones need more.
  c->got += static_cast<para_connsock_rw*>(info->para)->done;
  if (err == 0 && c->got < k_total && post_receive(c) == 0) return;
  // Notifying with the lock held keeps the waiter from returning and destroying the Chain while cv
  // is still in use.
  std::lock_guard<std::mutex> lock(c->mu);
  c->done = true;
  c->cv.notify_all();
}

int post_receive(Chain* c) {
  c->rx = para_connsock_rw{c->buf, k_chunk, 0, 1};
  msg_info info{};
  info.device_id = static_cast<u32>(c->fd);
  info.reserved = 2;
  info.device_type = DEVICE_SOCKET_TCP;
  info.device_op = OP_RECV;
  info.para = &c->rx;
  info.user_data = reinterpret_cast<uintptr_t>(c);
  return post_message(&info, on_receive, 1, MSG_TIMEOUT_NEVER, nullptr);
}

void BM_SocketWorkerReceive(benchmark::State& state) {
  install_device_module();
  if (start_asyn_frame(nullptr, nullptr, nullptr, nullptr) != 0) {
    state.SkipWithError("the engine loop did not start");
    return;
  }
  for (auto _ : state) {
    nbbench::LoopbackPair pair(false);
    Chain chain;
    chain.fd = pair.receiver;
    auto start = std::chrono::steady_clock::now();
    std::thread sender(nbbench::send_all, pair.sender, k_total);
    post_message_from_other_thread([](void* arg) -> s32 { return post_receive(static_cast<Chain*>(arg)); },
                                   &chain);
    {
      std::unique_lock<std::mutex> lock(chain.mu);
      // The predicate covers a chain that finished before this wait began.
      chain.cv.wait(lock, [&] { return chain.done; });
    }
    sender.join();
    g_worker.bytes += static_cast<double>(chain.got);
    g_worker.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  stop_asyn_frame();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_total));
}

BENCHMARK(BM_PlainBlockingRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SocketWorkerReceive)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A benchmark filter can leave one side out; the check then skips the line and avoids dividing
  // by zero.
  if (g_plain.rate() > 0 && g_worker.rate() > 0) {
    printf("loopback TCP, 16 KiB receives: socket worker %.0f MiB/s, plain blocking reads %.0f MiB/s, "
           "ratio %.2f\n",
           g_worker.rate() / 1048576, g_plain.rate() / 1048576, g_worker.rate() / g_plain.rate());
  }
  return 0;
}
