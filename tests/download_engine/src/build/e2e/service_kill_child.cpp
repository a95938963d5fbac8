// The service under a kill -9 loop: a program on the kom_ calls alone that runs the service,
// downloads its main URLs as local tasks, and meanwhile creates, pauses, resumes and destroys
// tasks of its other URLs by a seeded schedule. Each call's answer is appended to the log as
// the call returns (one write per line), so that a kill leaves a log of what had happened.
//
//   service_kill_child SYSTEM_DIR DOWNLOAD_DIR LOG SEED MAIN_URL... -- OTHER_URL...
//
// Log lines: "init RET", "first RET" (the first call after the start: the critical error word
// shows there), "create URL RET ID", "destroying ID" then "destroy ID RET", "pause ID RET",
// "resume ID RET", "done ID" for a main task that succeeded, "all done" at the end (exit 0).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/ob_settings.h"
#include "interface/ob_fs.h"
#include "kom/build_em/kom_api.h"
#include "../../kom/kom_test_support.h"

namespace {

int g_log = -1;

void log_line(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(g_log, text.data(), text.size()) < 0) _exit(4);
}

u32 create(const std::string& dir, const std::string& url, bool paused) {
  t_kom_create_task p{};
  p._type = KOM_TASK_TYPE_URL;
  p._create_paused = paused ? 1 : 0;
  p._url = url.c_str();
  p._url_len = static_cast<u32>(url.size());
  p._path = dir.c_str();
  p._path_len = static_cast<u32>(dir.size());
  u32 id = 0;
  const int ret = kom_create_task(&p, &id);
  log_line("create " + url + " " + std::to_string(ret) + " " + std::to_string(id));
  return ret == 0 || ret == KOM_ERR_TASK_EXIST ? id : 0;
}

u32 state_of(u32 id) {
  t_kom_task_info info{};
  return kom_get_task_info(id, &info) == 0 ? info._state : 99;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  const std::string system_dir = argv[1], dl = argv[2];
  g_log = ::open(argv[3], O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (g_log < 0) return 2;
  std::mt19937 rng(static_cast<unsigned>(std::stoul(argv[4])));
  std::vector<std::string> main_urls, others;
  bool other = false;
  for (int i = 5; i < argc; ++i) {
    if (std::string(argv[i]) == "--") other = true;
    else (other ? others : main_urls).push_back(argv[i]);
  }
  ob_mkdir((system_dir + "/tmp").c_str());
  int ret = kom_init(system_dir.c_str(), static_cast<u32>(system_dir.size()));
  log_line("init " + std::to_string(ret));
  if (ret != 0) return 3;
  komtest::keep_engine_on_loopback();
  settings_set_int_item("ptl_setting.udp_port", 0);
  settings_set_int_item("ptl_setting.tcp_port", 0);
  log_line("first " + std::to_string(kom_set_task_auto_start(1)));
  kom_set_download_path(dl.c_str(), static_cast<u32>(dl.size()));
  kom_init_network(-1);

  // The main tasks: new ones, or those queued already (continued when paused or failed).
  std::vector<u32> mains;
  for (const std::string& url : main_urls) {
    const u32 id = create(dl, url, false);
    if (id == 0) return 5;
    const u32 s = state_of(id);
    if (s == KOM_TASK_PAUSED || s == KOM_TASK_FAILED)
      log_line("resume " + std::to_string(id) + " " + std::to_string(kom_resume_task(id)));
    mains.push_back(id);
  }
  // The schedule: every 50 ms one step on the other tasks.
  std::vector<u32> made;
  std::uniform_int_distribution<int> pick(0, 9);
  for (;;) {
    bool all = true;
    for (u32 id : mains) all &= state_of(id) == KOM_TASK_SUCCESS;
    if (all) break;
    const int step = pick(rng);
    if (!others.empty() && step < 4) {
      const u32 id = create(dl, others[rng() % others.size()], step == 0);
      if (id != 0) made.push_back(id);
    } else if (!made.empty()) {
      const size_t k = rng() % made.size();
      const std::string id = std::to_string(made[k]);
      if (step < 6) {
        log_line("pause " + id + " " + std::to_string(kom_pause_task(made[k])));
      } else if (step < 8) {
        log_line("resume " + id + " " + std::to_string(kom_resume_task(made[k])));
      } else {
        log_line("destroying " + id);
        log_line("destroy " + id + " " + std::to_string(kom_destroy_task(made[k], step == 9 ? 1 : 0)));
        made.erase(made.begin() + static_cast<long>(k));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (u32 id : mains) {
    t_kom_task_info info{};
    kom_get_task_info(id, &info);
    log_line("done " + std::to_string(id) + " code " + std::to_string(info._failed_code) + " " +
             std::to_string(info._downloaded_size) + "/" + std::to_string(info._file_size));
  }
  log_line("all done");
  kom_uninit();
  return 0;
}
