// engine_bench: downloads one URL into a directory through the engine API and prints how long it
// took. run_engine_bench.py runs it beside curl, aria2c and dd; it measures CPU and memory of
// the whole process from outside.
//
//   engine_bench [-d] [-b] [-s KEY=VALUE]... [-l KBPS] [-t SECONDS] URL DIRECTORY NAME
//
// -b: URL is the path of a .torrent whose first file is downloaded (ko_create_bt_task); NAME is
// that file's name.
// -d seeds the desktop profile (build/engine_profile.h); -s seeds an engine setting before the
// engine starts (after the profile, so it wins); -l sets a download limit (KB/s) with
// ko_set_limit_speed; -t gives up after that many seconds (default 600). Prints one line:
//   result state=S failed=C bytes=N seconds=T complete=F first=B rate=R
// where B is the time at which the board first shows data (a speed or a percent), T runs
// from ko_start_task until the board shows the task's state 3 (success) or 4
// (failed), and F until the file stands under its final name (the engine's last step; the board
// is refreshed once a second, so T lags up to a second behind; the name is looked for every 20 ms,
// every 2 ms once the board shows 99 %). R (bytes/s) is the board's downloaded bytes between its
// first and its last refresh before the end, over the time between them (0 with fewer than two
// refreshes). Exit status 0 on success.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "build/engine_api.h"
#include "build/engine_profile.h"
#include "common/ob_settings.h"
#include "interface/ob_network.h"
#include "asyn_frame/ob_startup.h"
#include "interface/ob_os.h"
#include "res_query/res_query_test.h"

namespace {

constexpr u32 kStateSuccess = 3;
constexpr u32 kStateFailed = 4;

struct Options {
  std::vector<std::pair<std::string, std::string>> settings;
  bool desktop = false;
  bool torrent = false;
  u32 limit_kbps = 0;
  double timeout_s = 600;
  std::string url, dir, name;
};

bool parse(int argc, char** argv, Options* o) {
  int c;
  while ((c = getopt(argc, argv, "dbs:l:t:")) != -1) {
    switch (c) {
      case 's': {
        const char* eq = strchr(optarg, '=');
        if (eq == nullptr || eq == optarg) return false;
        o->settings.emplace_back(std::string(optarg, static_cast<size_t>(eq - optarg)), std::string(eq + 1));
        break;
      }
      case 'd': o->desktop = true; break;
      case 'b': o->torrent = true; break;
      case 'l': o->limit_kbps = static_cast<u32>(strtoul(optarg, nullptr, 10)); break;
      case 't': o->timeout_s = strtod(optarg, nullptr); break;
      default: return false;
    }
  }
  if (argc - optind != 3) return false;
  o->url = argv[optind];
  o->dir = argv[optind + 1];
  o->name = argv[optind + 2];
  return true;
}

u32 len(const std::string& s) { return static_cast<u32>(s.size()); }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    fprintf(stderr, "usage: engine_bench [-d] [-b] [-s KEY=VALUE]... [-l KBPS] [-t SECONDS] URL DIRECTORY NAME\n");
    return 2;
  }
  std::string log_conf = o.dir + "/log.conf";
  if (ko_os_init(log_conf.c_str()) != 0) return 3;
  // The local address is the loopback one, so that the liveness probe stays on this machine.
  ob_net_interface lo{};
  snprintf(lo.name, sizeof lo.name, "lo");
  lo.ipv4 = htonl(INADDR_LOOPBACK);
  lo.is_up = 1;
  ob_test_set_interfaces(&lo, 1);
  if (o.limit_kbps != 0) o.settings.emplace_back("system.enable_limit_speed", "1");
  // Several benchmarks may run side by side: the peer sockets take free ports.
  o.settings.emplace_back("ptl_setting.udp_port", "0");
  o.settings.emplace_back("ptl_setting.tcp_port", "0");
  o.settings.emplace_back("emule.udp_socket_port", "0");
  o.settings.emplace_back("emule.nat_server", "127.0.0.1");
  // A torrent's DHT search starts with the boot routers; the benchmark asks no name of the
  // system resolver, so its DHT knows none (the torrent's peers come from its tracker).
  o.settings.emplace_back("dk_setting._dht_boot_list", "");
  if (o.desktop) engine_seed_desktop_profile();
  for (const auto& [key, value] : o.settings) settings_set_str_item(key.c_str(), value.c_str());
  // The transfer is measured: no hub runs here, so the hub queries fail at once.
  res_query_test_seam(1);
  int ret = ko_init(nullptr);
  if (ret != 0) {
    fprintf(stderr, "engine_bench: ko_init answered %d\n", ret);
    return 3;
  }
  if (o.limit_kbps != 0 && (ret = ko_set_limit_speed(o.limit_kbps, static_cast<u32>(-1))) < 0)
    fprintf(stderr, "engine_bench: ko_set_limit_speed answered %d\n", ret);
  u32 task = 0;
  if (o.torrent) {
    const std::string data_dir = o.dir + "/";
    u32 file_index = 0;
    ret = ko_create_bt_task(o.url.c_str(), len(o.url), data_dir.c_str(), len(data_dir), &file_index, 1, 0, &task);
  } else {
    ret = ko_create_new_task_by_url(o.url.c_str(), len(o.url), "", 0, "", 0, o.dir.c_str(),
                                    len(o.dir), o.name.c_str(), len(o.name), &task);
  }
  t_ko_task_info info{};
  double seconds = 0, complete = 0, first = 0;
  // The board's downloaded bytes at its first and its last refresh during the transfer: the
  // steady rate between them, free of the once-a-second steps at the start and the end.
  double tick_first = 0, tick_last = 0;
  u64 bytes_first = 0, bytes_last = 0;
  const std::string final_path = o.dir + "/" + o.name;
  if (ret != 0) {
    fprintf(stderr, "engine_bench: create answered %d\n", ret);
  } else if ((ret = ko_start_task(task)) != 0) {
    fprintf(stderr, "engine_bench: start answered %d\n", ret);
  } else {
    const auto start = std::chrono::steady_clock::now();
    // The process's CPU is measured: while the board shows the file far from done, this thread
    // wakes every 20 ms; near the end every 2 ms, so that the file's final name is seen at once.
    // The board is read every 20 ms.
    bool near_end = false;
    for (int round = 0;; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(near_end ? 2 : 20));
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      struct stat st;
      if (complete == 0 && stat(final_path.c_str(), &st) == 0) complete = seconds;
      if ((near_end && round % 10 != 0) || ko_get_task_info(task, &info) != 0) continue;
      near_end = near_end || info._percent >= 99 || info._task_status == kStateSuccess;
      if (first == 0 && (info._speed > 0 || info._percent > 0)) first = seconds;
      const u64 now_bytes = info._downloaded_data_size;
      if (info._task_status != kStateSuccess && now_bytes != 0 && now_bytes != bytes_last) {
        if (bytes_first == 0) {
          bytes_first = now_bytes;
          tick_first = seconds;
        }
        bytes_last = now_bytes;
        tick_last = seconds;
      }
      if (info._task_status == kStateSuccess || info._task_status == kStateFailed) break;
      if (seconds > o.timeout_s) break;
    }
    ko_stop_task(task);
  }
  if (task != 0) ko_delete_task(task);
  ko_uninit();
  ko_os_uninit();
  const double rate = tick_last > tick_first ? static_cast<double>(bytes_last - bytes_first) / (tick_last - tick_first) : 0;
  printf("result state=%u failed=%u bytes=%llu seconds=%.3f complete=%.3f first=%.3f rate=%.0f\n", info._task_status,
         info._failed_code, static_cast<unsigned long long>(info._file_size), seconds, complete, first, rate);
  return info._task_status == kStateSuccess ? 0 : 1;
}
