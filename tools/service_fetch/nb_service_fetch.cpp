// nb_service_fetch: downloads URLs as local tasks of the task-manager service, on its kom_ calls
// alone, and prints a line per task each second (state, percent, speed, connections, bytes) until
// every task has ended. The service keeps its tasks in its system directory: run again with the
// same directories, it continues the unfinished tasks from their ".bv" files. The line of a task
// that has ended gives its run's average speed in place of the speed and the connections.
//
//   nb_service_fetch [-S SYSTEM_DIR] [-s KEY=VALUE]... DIRECTORY URL...
//
// SYSTEM_DIR defaults to DIRECTORY/.service. Exit status: 0 when every task succeeded, 1 when a
// task failed, 2 for wrong arguments, 3 when the service could not be started, 130 when
// interrupted (the tasks stay for a later run).
#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/ob_local_ip.h"
#include "common/ob_settings.h"
#include "interface/ob_fs.h"
#include "interface/ob_network.h"
#include "interface/ob_os.h"
#include "build/engine_errors.h"
#include "kom/build_em/kom_api.h"
#include "run_average.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitService = 3;
constexpr int kExitInterrupted = 130;

std::atomic<bool> g_interrupted{false};
void on_signal(int) { g_interrupted.store(true); }

void usage(FILE* to) {
  fprintf(to,
          "usage: nb_service_fetch [-S SYSTEM_DIR] [-s KEY=VALUE]... DIRECTORY URL...\n"
          "  Downloads each URL into DIRECTORY as a local task of the service and prints a line\n"
          "  per task each second. Run again, it continues the unfinished tasks.\n"
          "  -S SYSTEM_DIR  the service's own directory (default DIRECTORY/.service)\n"
          "  -s KEY=VALUE   an engine setting, stored before the engine starts\n");
}

std::string error_line(int code) {
  return std::to_string(code) + " " + kom_error_name(code) + ": " + kom_error_text(code);
}

// A task's failure code: the data manager's status only when it is one and the task knew its
// file's size (its file could exist); otherwise what its sources ended with (a refused
// connection's 111 is ECONNREFUSED, not the data manager's status of that number).
std::string failure_line(const t_kom_task_info& info) {
  const s32 code = static_cast<s32>(info._failed_code);
  if (info._file_size != 0 && nb_is_data_manager_status(code)) return error_line(code);
  return std::to_string(code) + " " + nb_source_error_name(code) + ": " + nb_source_error_text(code);
}

const char* state_name(u32 state) {
  static const char* const names[] = {"waiting", "running", "paused", "done", "failed", "dropped"};
  return state < 6 ? names[state] : "?";
}

// The engine's sockets and its local address stay on loopback, on free ports, so that several
// programs can run side by side.
void keep_engine_on_loopback() {
  ob_net_interface lo{};
  snprintf(lo.name, sizeof lo.name, "lo");
  lo.ipv4 = htonl(INADDR_LOOPBACK);
  lo.is_up = 1;
  ob_test_set_interfaces(&lo, 1);
  ob_set_local_ip(htonl(INADDR_LOOPBACK));
  settings_set_int_item("task_manager.check_server_port", 0);
  settings_set_int_item("ptl_setting.udp_port", 0);
  settings_set_int_item("emule.udp_socket_port", 0);
  settings_set_str_item("emule.nat_server", "127.0.0.1");
  settings_set_int_item("ptl_setting.tcp_port", 0);
}

struct Task {
  u32 id = 0;
  std::string url;
  bool ended = false;
  u32 state = 0;
  nbtool::RunAverage run;  // restarted while the task waits its turn or is paused
};

bool has_ended(u32 state) {
  return state == KOM_TASK_SUCCESS || state == KOM_TASK_FAILED || state == KOM_TASK_DROPPED;
}

// A local task for the URL: a new one, or the one already queued for it.
int add_task(const std::string& dir, Task* t) {
  t_kom_create_task p{};
  p._type = KOM_TASK_TYPE_URL;
  p._url = t->url.c_str();
  p._url_len = static_cast<u32>(t->url.size());
  p._path = dir.c_str();
  p._path_len = static_cast<u32>(dir.size());
  int ret = kom_create_task(&p, &t->id);
  t_kom_task_info info{};
  if (ret == KOM_ERR_TASK_EXIST) {
    printf("task %u: %s is queued already, continuing it\n", t->id, t->url.c_str());
    if (kom_get_task_info(t->id, &info) == 0) t->run.restart(info._downloaded_size);
    if (info._state == KOM_TASK_PAUSED || info._state == KOM_TASK_FAILED) kom_resume_task(t->id);
    return 0;
  }
  if (ret == 0) printf("task %u: %s\n", t->id, t->url.c_str());
  t->run.restart(ret == 0 && kom_get_task_info(t->id, &info) == 0 ? info._downloaded_size : 0);
  return ret;
}

void print_line(u32 id, const t_kom_task_info& info, u64 done, unsigned speed, const std::string& middle) {
  const u64 size = info._file_size;
  const unsigned percent = size != 0 ? static_cast<unsigned>(done * 100 / size) : 0;
  printf("task %u: %-7s %3u%% %10u B/s %s %llu/%llu bytes\n", id, state_name(info._state), percent, speed,
         middle.c_str(), static_cast<unsigned long long>(done), static_cast<unsigned long long>(size));
}

// Looks at the task (every 100 ms, so that its end is seen as it comes) and prints its line when
// show is set or the task has just ended: the speed and connections of the engine's last report
// while it runs; once ended, the run's average speed, then what came of it.
void look(Task* t, bool show) {
  t_kom_task_info info{};
  if (kom_get_task_info(t->id, &info) != 0) return;
  t->state = info._state;
  if (info._state == KOM_TASK_WAITING || info._state == KOM_TASK_PAUSED) t->run.restart(info._downloaded_size);
  if (!has_ended(info._state)) {
    if (!show) return;
    t_kom_running_status run{};
    const bool running = kom_get_task_running_status(t->id, &run) == 0;
    char connections[32];
    snprintf(connections, sizeof connections, "%3u connections", running ? run._working_connections : 0);
    print_line(t->id, info, running ? run._downloaded_size : info._downloaded_size, running ? run._download_speed : 0,
               connections);
    return;
  }
  t->ended = true;
  const nbtool::RunFigures figures = t->run.figures(info._downloaded_size);
  print_line(t->id, info, info._downloaded_size, static_cast<unsigned>(figures.bytes_per_second() + 0.5),
             figures.took());
  std::string file = info._file_path;
  if (!file.empty() && file.back() != '/') file += '/';
  file += info._file_name;
  if (info._state == KOM_TASK_SUCCESS)
    printf("done: task %u %s\n", t->id, file.c_str());
  else
    printf("failed: task %u (%s)\n", t->id, failure_line(info).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string system_dir;
  std::vector<std::pair<std::string, std::string>> engine_settings;
  int c = 0;
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    }
  while ((c = getopt(argc, argv, "S:s:")) != -1) {
    if (c == 'S') {
      system_dir = optarg;
    } else if (c == 's' && strchr(optarg, '=') != nullptr) {
      const char* eq = strchr(optarg, '=');
      engine_settings.emplace_back(std::string(optarg, static_cast<size_t>(eq - optarg)), std::string(eq + 1));
    } else {
      usage(stderr);
      return kExitUsage;
    }
  }
  if (argc - optind < 2) {
    usage(stderr);
    return kExitUsage;
  }
  std::string dir = argv[optind];
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::vector<Task> tasks;
  for (int i = optind + 1; i < argc; ++i) {
    tasks.emplace_back();
    tasks.back().url = argv[i];
  }
  if (system_dir.empty()) system_dir = dir + "/.service";
  setvbuf(stdout, nullptr, _IOLBF, 0);
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  if (ob_dir_exist(dir.c_str()) == 0) {
    fprintf(stderr, "nb_service_fetch: %s is not a directory\n", dir.c_str());
    return kExitUsage;
  }
  ob_ensure_path_exist(system_dir.c_str());
  ob_mkdir((system_dir + "/tmp").c_str());
  int ret = kom_init(system_dir.c_str(), static_cast<u32>(system_dir.size()));
  if (ret != 0) {
    fprintf(stderr, "nb_service_fetch: the service did not start (%s)\n", error_line(ret).c_str());
    return kExitService;
  }
  keep_engine_on_loopback();
  for (const auto& [key, value] : engine_settings)
    if (settings_set_str_item(key.c_str(), value.c_str()) != 0)
      fprintf(stderr, "nb_service_fetch: setting %s not stored\n", key.c_str());
  kom_set_task_auto_start(1);
  kom_set_download_path(dir.c_str(), static_cast<u32>(dir.size()));
  kom_init_network(-1);

  int status = 0;
  for (Task& t : tasks) {
    ret = add_task(dir, &t);
    if (ret != 0) {
      printf("failed: %s was not queued (%s)\n", t.url.c_str(), error_line(ret).c_str());
      t.ended = true;
      status = kExitFailed;
    }
  }
  for (u32 tick = 0;; ++tick) {
    bool all_ended = true;
    for (Task& t : tasks) {
      if (t.ended) continue;
      look(&t, tick % 10 == 0);
      all_ended = all_ended && t.ended;
      if (t.ended && t.state != KOM_TASK_SUCCESS) status = kExitFailed;
    }
    if (all_ended) break;
    if (g_interrupted.load()) {
      printf("interrupted: run again to continue\n");
      status = kExitInterrupted;
      break;
    }
    ob_sleep(100);
  }
  kom_uninit();
  return status;
}
