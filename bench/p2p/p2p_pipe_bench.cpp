// 1 GiB through the P2P pipe from one seeder on 127.0.0.1 (the ptl_peer tool at both ends, each
// a whole engine in its own process: --serve seeds, --fetch downloads into memory through its
// P2P pipe, 12 one-unit requests in flight), over TCP and over UDT, side by side with the same
// amount through the HTTP pipe from nginx (http_data_pipe_bench's one-unit run, into a sink that
// frees every buffer). Prints MB/s and the downloader's CPU seconds per GiB; the goal: over TCP at
// least 0.5 of the HTTP pipe's rate.
//
//   p2p_pipe_bench [--mib N] [benchmark options]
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

size_t g_mib = 1024;
std::string g_dir;  // the engines' working directory

struct Figures {
  const char* name;
  double mib = 0;
  double seconds = 0;
  double cpu = 0;
  bool ok = false;
};
std::vector<Figures> g_figures;

// The seeder's address as its ready line gives it: "ready <udp> <tcp> <peer id> ...".
struct Seeder {
  nbbench::Child child;
  int udp = 0, tcp = 0;
  std::string peerid;
  explicit Seeder(unsigned long long size)
      : child({NB_PTL_PEER, "--dir", g_dir, "--mac", "020000000081", "--serve", std::to_string(size)}) {
    std::istringstream ready(child.line("ready").substr(6));
    ready >> udp >> tcp >> peerid;
  }
};

// capability 0: the seeder is a public peer of the old UDT, so the pipe connects over TCP; 64:
// the new UDT between two public peers.
void pipe_run(benchmark::State& state, const char* name, const char* capability) {
  const unsigned long long size = static_cast<unsigned long long>(g_mib) << 20;
  Figures fig{name, static_cast<double>(g_mib)};
  Seeder seeder(size);
  for (auto _ : state) {
    nbbench::Child fetcher({NB_PTL_PEER, "--dir", g_dir, "--mac", "020000000082", "--fetch", std::to_string(size),
                            "--to", "127.0.0.1:" + std::to_string(seeder.udp), "--tcp-port",
                            std::to_string(seeder.tcp), "--to-peerid", seeder.peerid, "--capability", capability});
    const std::string time = fetcher.line("fetch ");
    double secs = 0, cpu = 0;
    if (time.rfind("fetch time ", 0) == 0) std::istringstream(time.substr(11)) >> secs >> cpu;
    const std::string done = fetcher.line("fetched ");
    fetcher.finish(false);
    fig.ok = secs > 0 && done.rfind("fetched " + std::to_string(size) + " ", 0) == 0;
    fig.seconds += secs;
    fig.cpu += cpu;
    state.SetIterationTime(secs > 0 ? secs : 1);
    if (!fig.ok) state.SkipWithError("the download did not complete");
  }
  g_figures.push_back(fig);
}

void BM_P2pPipeTcp(benchmark::State& s) { pipe_run(s, "P2P pipe over TCP", "0"); }
void BM_P2pPipeUdt(benchmark::State& s) { pipe_run(s, "P2P pipe over UDT", "64"); }

// The value that follows key in text, from at on; 0 when there is none.
double json_number(const std::string& text, size_t at, const std::string& key) {
  const size_t k = text.find("\"" + key + "\":", at);
  return k == std::string::npos ? 0 : strtod(text.c_str() + k + key.size() + 3, nullptr);
}

// The HTTP pipe's one-unit run of its own benchmark (three repetitions), read from its JSON.
void BM_HttpPipe(benchmark::State& state) {
  Figures fig{"HTTP pipe from nginx", 1024};
  for (auto _ : state) {
    nbbench::Child http({NB_HTTP_PIPE_BENCH, "--benchmark_filter=BM_HttpPipe/1/", "--benchmark_format=json"});
    const std::string text = http.rest();
    http.finish(false);
    const size_t median = text.find("\"aggregate_name\": \"median\"");
    const double rate = median == std::string::npos ? 0 : json_number(text, median, "MiB_per_s");
    fig.ok = rate > 0;
    fig.seconds = fig.ok ? 1024 / rate : 0;
    fig.cpu = json_number(text, median, "cpu_s_per_GiB");
    state.SetIterationTime(fig.ok ? fig.seconds : 1);
    if (!fig.ok) state.SkipWithError("the HTTP pipe benchmark gave no figures (is nginx installed?)");
  }
  g_figures.push_back(fig);
}

BENCHMARK(BM_HttpPipe)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_P2pPipeTcp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_P2pPipeUdt)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (!nbbench::initialize(argc, argv, {{"--mib", &g_mib}})) return 1;
  char tmpl[] = "/tmp/p2p_pipe_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  g_dir = tmpl;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("\n%-24s %10s %14s\n", "", "MB/s", "CPU s per GiB");
  double http = 0, tcp = 0;
  for (const Figures& f : g_figures) {
    const double rate = f.ok && f.seconds > 0 ? f.mib * 1.048576 / f.seconds : 0;
    printf("%-24s %10.1f %14.2f\n", f.name, rate, f.mib > 0 ? f.cpu * 1024 / f.mib : 0);
    if (strcmp(f.name, "HTTP pipe from nginx") == 0) http = rate;
    if (strcmp(f.name, "P2P pipe over TCP") == 0) tcp = rate;
  }
  if (http > 0) printf("P2P pipe over TCP / HTTP pipe: %.3f (goal at least 0.5)\n", tcp / http);
  if (system(("rm -rf '" + g_dir + "'").c_str()) != 0) return 1;
  return 0;
}
