// 256 MiB over one eMule UDT stream between two engines on 127.0.0.1 (the emule_udt_peer tool at
// both ends, each a whole engine in its own process, traversing through the fake NAT server), at
// 0 % and 1 % loss of data packets from the send seam, side by side with one loopback TCP
// connection through the socket proxy moving the same bytes (udt_bench's TCP run, as a child).
// Prints MB/s and CPU seconds per GiB (both ends). No goal: the Part's windows bound it.
//
//   emule_udt_bench [--mib N] [benchmark options]
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "bench/support/bench_child.h"
#include "bench/support/bench_options.h"

namespace {

size_t g_mib = 256;

struct Figures {
  std::string name;
  double mib = 0;
  double seconds = 0;
  double cpu = 0;
  bool ok = false;
};
std::vector<Figures> g_figures;

using nbbench::Child;

const char* kSender = "0102030405" "0e" "0708090a0b0c0d0e" "6f" "10";
const char* kReceiver = "a1a2a3a4a5" "0e" "a7a8a9aaabacadae" "6f" "b0";

void udt_run(benchmark::State& state, const char* name, const char* drop_per_mille) {
  Figures fig{name, static_cast<double>(g_mib)};
  const std::string bytes = std::to_string(g_mib << 20);
  for (auto _ : state) {
    char tmpl[] = "/tmp/emule_udt_bench.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    Child nat({"/usr/bin/python3", NB_FAKE_NAT_SERVER, dir + "/nat.log"});
    const std::string port = nat.line("ready").substr(6);
    if (port.empty()) {
      state.SkipWithError("the fake NAT server did not start");
      break;
    }
    const std::string nat_port = std::to_string(atoi(port.c_str()));
    Child receiver({NB_EMULE_UDT_PEER, "--userid", kReceiver, "--peer", kSender, "--nat", nat_port, "--size", "0",
                    "--expect", bytes, "--out", dir + "/receiver.out"});
    Child sender({NB_EMULE_UDT_PEER, "--userid", kSender, "--peer", kReceiver, "--nat", nat_port, "--size", bytes,
                  "--expect", "0", "--drop-per-mille", drop_per_mille, "--out", dir + "/sender.out"});
    std::istringstream got(receiver.line("received").substr(9));
    double length = 0, seconds = 0, cpu = 0;
    std::string sha1;
    got >> length >> sha1 >> seconds >> cpu;
    const double receiver_cpu = receiver.finish(false);
    const double sender_cpu = sender.finish(false);
    fig.ok = length == static_cast<double>(g_mib << 20);
    fig.seconds += seconds;
    fig.cpu += receiver_cpu + sender_cpu;
    nat.finish(true);
    std::string cleanup = "rm -rf '" + dir + "'";
    if (system(cleanup.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
    if (!fig.ok) state.SkipWithError("the stream did not complete");
  }
  g_figures.push_back(fig);
}

void BM_Udt0(benchmark::State& s) { udt_run(s, "eMule UDT, no loss", "0"); }
void BM_Udt1(benchmark::State& s) { udt_run(s, "eMule UDT, 1 % loss", "10"); }

// The TCP figure from udt_bench's own run: its table line "TCP through the socket proxy".
void BM_Tcp(benchmark::State& state) {
  Figures fig{"TCP through the socket proxy", static_cast<double>(g_mib)};
  for (auto _ : state) {
    Child tcp({NB_UDT_BENCH, "--mib", std::to_string(g_mib), "--benchmark_filter=BM_Tcp"});
    const std::string line = tcp.line("TCP through the socket proxy");
    tcp.finish(false);
    double rate = 0, cpu_per_gib = 0;
    if (sscanf(line.c_str() + strlen("TCP through the socket proxy"), "%lf %lf", &rate, &cpu_per_gib) == 2 && rate > 0) {
      fig.ok = true;
      fig.seconds = fig.mib * 1.048576 / rate;
      fig.cpu = cpu_per_gib * fig.mib / 1024;
    } else {
      state.SkipWithError("udt_bench gave no TCP figure");
    }
  }
  g_figures.push_back(fig);
}

BENCHMARK(BM_Tcp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Udt0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Udt1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (!nbbench::initialize(argc, argv, {{"--mib", &g_mib}})) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("\n%-30s %10s %14s\n", "", "MB/s", "CPU s per GiB");
  for (const Figures& f : g_figures) {
    const double rate = f.ok && f.seconds > 0 ? f.mib * 1.048576 / f.seconds : 0;
    printf("%-30s %10.1f %14.2f\n", f.name.c_str(), rate, f.cpu * 1024 / f.mib);
  }
  return 0;
}
