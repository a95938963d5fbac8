// bt_accelerate_bench: a torrent of two files seeded by one aria2 peer with a capped upload,
// downloaded through the engine API twice in one run: once with acceleration off
// ("bt.max_bt_accelerate_num" 0) and once with it on, the fake hub knowing both files and naming
// nginx on 127.0.0.1 as a server of the first. Everything runs on loopback; the tests' swarm,
// fake hub and nginx stand the sources up.
//
//   bt_accelerate_bench [--mib N] [--rate R] [--timeout SECONDS]
//
// N: MiB per file (default 64); R: aria2's upload cap (default 2M). Prints for each run the wall
// time from the start to the board's success and each file's server and peer bytes, then the
// ratio of the accelerated run's time to the other's against the goal (at most 0.6). Exit
// status 0 when both runs succeeded with identical files, whatever the ratio.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/download_engine/src/build/e2e/e2e_support.h"
#include "../../tests/download_engine/src/res_query/hub_fixture.h"
#include "../../tests/download_engine/src/bt_download/bt_swarm.h"
#include "asyn_frame/notice.h"
#include "common/list.h"
#include "bt_download/bt_data_manager/bt_data_manager.h"
#include "bt_download/bt_task.h"
#include "download_task/download_task.h"
#include "task_manager/task_manager.h"
#include "task_manager/tm_internal.h"

namespace {

constexpr u32 kFiles = 2;

struct Counters {
  tm_post_para _head;
  u32 task_id;
  u64 server[kFiles];
  u64 peer[kFiles];
};

// On the engine thread: the task's byte counters by source, file by file.
s32 read_counters(void* para) {
  auto* c = static_cast<Counters*>(para);
  s32 ret = -1;
  list* tasks = &tm_record()->_task_list;
  for (list_node* n = list_begin(tasks); n != list_end(tasks); n = n->_next) {
    auto* t = static_cast<download_task*>(n->_data);
    if (t->_task_id != c->task_id) continue;
    auto* bt = reinterpret_cast<bt_task*>(t);
    for (u32 f = 0; f < kFiles; ++f) {
      bdm_get_sub_file_dl_bytes(&bt->_data_manager, f, &c->server[f], &c->peer[f], nullptr, nullptr);
    }
    ret = 0;
  }
  c->_head._result = ret;
  signal_sevent_handle(c->_head._event);
  return ret;
}

struct Run {
  bool ok = false;
  double seconds = 0;
  Counters bytes{};
};

// One download of the torrent into dir; the hub and reporter settings as given.
Run download(const bttest::Swarm& swarm, const std::string& dir,
             const std::vector<std::pair<std::string, std::string>>& settings, double timeout_s) {
  Run run;
  e2e::Engine engine(settings, true);
  if (!engine.up()) {
    fprintf(stderr, "bt_accelerate_bench: the engine did not start\n");
    return run;
  }
  std::vector<u32> indexes{0, 1};
  const std::string path = dir + "/";
  u32 id = 0;
  int ret = ko_create_bt_task(swarm.torrent_.c_str(), static_cast<u32>(swarm.torrent_.size()), path.c_str(),
                              static_cast<u32>(path.size()), indexes.data(), kFiles, 5, &id);
  if (ret != 0 || (ret = ko_start_task(id)) != 0) {
    fprintf(stderr, "bt_accelerate_bench: the task could not start (%d)\n", ret);
    return run;
  }
  const auto start = std::chrono::steady_clock::now();
  t_ko_task_info info{};
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (ko_get_task_info(id, &info) != 0) continue;
    if (info._task_status == TASK_S_SUCCESS || info._task_status == TASK_S_FAILED || run.seconds > timeout_s) break;
  }
  run.bytes.task_id = id;
  tm_post_function(read_counters, &run.bytes._head);
  ko_stop_task(id);
  ko_delete_task(id);
  if (info._task_status != TASK_S_SUCCESS) {
    fprintf(stderr, "bt_accelerate_bench: the task ended in state %u (code %u) after %.1f s\n", info._task_status,
            info._failed_code, run.seconds);
    return run;
  }
  run.ok = true;
  for (const auto& [name, bytes] : swarm.expected_) {
    if (nbtest::read_file(dir + "/" + name) != bytes) {
      fprintf(stderr, "bt_accelerate_bench: %s differs from the seed\n", name.c_str());
      run.ok = false;
    }
  }
  return run;
}

void print(const char* name, const Run& r) {
  printf("%-22s %8.2f s", name, r.seconds);
  for (u32 f = 0; f < kFiles; ++f) {
    printf("   file %u: server %6.1f MiB, peer %6.1f MiB", f, r.bytes.server[f] / 1048576.0,
           r.bytes.peer[f] / 1048576.0);
  }
  printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 64;
  std::string rate = "2M";
  double timeout_s = 900;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--mib") == 0) mib = strtoul(argv[i + 1], nullptr, 10);
    else if (strcmp(argv[i], "--rate") == 0) rate = argv[i + 1];
    else if (strcmp(argv[i], "--timeout") == 0) timeout_s = strtod(argv[i + 1], nullptr);
    else {
      fprintf(stderr, "usage: bt_accelerate_bench [--mib N] [--rate R] [--timeout SECONDS]\n");
      return 2;
    }
  }
  setenv("NB_SOURCE_DIR", NB_BENCH_SOURCE_DIR, 0);
  nbtest::TempDir dir;
  bttest::Swarm swarm;
  const size_t size = mib << 20;
  std::string why = swarm.make(dir.path(), {{"first.bin", size}, {"second.bin", size}}, 20);
  if (why.empty()) why = swarm.start_seeder({"--max-upload-limit=" + rate});
  nbtest::Nginx nginx;
  hubtest::FakeHub hub;
  if (why.empty() && (!nginx.up() || !hub.up())) why = "nginx or the fake hub did not come up";
  if (!why.empty()) {
    fprintf(stderr, "bt_accelerate_bench: %s\n", why.c_str());
    return 3;
  }
  const std::string first = swarm.expected_.at("set/first.bin");
  nbtest::write_file(nginx.www("files/first.bin"), first);
  // The hub knows both files (the per-file query), and nginx holds the first.
  std::string bt_info = R"({"by_field": "file_index")";
  int index = 0;
  for (const char* name : {"set/first.bin", "set/second.bin"}) {
    const e2e::HubIds ids = e2e::hub_ids(swarm.expected_.at(name));
    bt_info += ", \"" + std::to_string(index++) + R"(": {"result": 1, "has_info": 1, "size": )" +
               std::to_string(size) + R"(, "cid": ")" + hubtest::hex_of(ids.cid) + R"(", "gcid": ")" +
               hubtest::hex_of(ids.gcid) + R"(", "level": 1, "block_size": )" + std::to_string(e2e::kHubBlockSize) +
               R"(, "bcids": ")" + hubtest::hex_of(ids.bcids) + R"("})";
  }
  const e2e::HubIds ids = e2e::hub_ids(first);
  hub.script(R"({"4001": [)" + bt_info + R"(}], "2001": [{"size": )" + std::to_string(size) + R"(, "cid": ")" +
             hubtest::hex_of(ids.cid) + R"(", "gcid": ")" + hubtest::hex_of(ids.gcid) + R"(", "level": 1, "block_size": )" +
             std::to_string(e2e::kHubBlockSize) + R"(, "bcids": ")" + hubtest::hex_of(ids.bcids) +
             R"(", "servers": [{"url": ")" + nginx.url("/files/first.bin") + R"("}]}]})");

  printf("two files of %zu MiB, one aria2 peer capped at %s/s, nginx holding the first file\n", mib, rate.c_str());
  Run runs[2];
  const char* names[2] = {"without acceleration", "with acceleration"};
  for (int k = 0; k < 2; ++k) {
    std::vector<std::pair<std::string, std::string>> settings = hub.settings();
    settings.emplace_back("bt.max_bt_accelerate_num", k == 0 ? "0" : "1");
    const std::string out = dir.file(k == 0 ? "plain" : "accelerated");
    nbtest::run_command("mkdir -p '" + out + "'");
    runs[k] = download(swarm, out, settings, timeout_s);
    print(names[k], runs[k]);
    nbtest::run_command("rm -rf '" + out + "'");
    if (!runs[k].ok) return 1;
  }
  const double ratio = runs[1].seconds / runs[0].seconds;
  printf("ratio %.2f (goal: at most 0.60): %s\n", ratio, ratio <= 0.6 ? "met" : "missed");
  return 0;
}
