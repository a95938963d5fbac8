// nb_fetch: fetches one URL into a directory through the engine API and prints the task's board
// each second until the download succeeds or fails, the last line with the run's average speed.
// Run again on the same URL and directory, it continues an unfinished download from its ".bv"
// and ".bv.cfg" files; an unfinished download of the same name from another URL is refused
// unless -f starts afresh.
//
//   nb_fetch [-f] [-b] [-n NAME] [-c COOKIE] [-s KEY=VALUE]... [-l LOG_CONF] URL DIRECTORY
//
// The engine runs with the desktop profile (build/engine_profile.h) unless -b keeps the built-in
// settings; a -s value wins over the profile's.
//
// Exit status: 0 when the file is complete, 1 when the download failed, 2 for wrong arguments,
// 3 when the engine could not be started, 4 when an unfinished download of another URL is in the
// way, 130 when interrupted (the files stay for a later run).
#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "build/engine_api.h"
#include "build/engine_errors.h"
#include "build/engine_profile.h"
#include "common/ob_local_ip.h"
#include "common/ob_settings.h"
#include "common/url.h"
#include "data_manager/resume_file.h"
#include "p2sp_download/p2sp_task.h"
#include "task_manager/task_manager.h"
#include "interface/ob_fs.h"
#include "asyn_frame/ob_startup.h"
#include "interface/ob_os.h"
#include "run_average.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitEngine = 3;
constexpr int kExitOtherDownload = 4;
constexpr int kExitInterrupted = 130;

std::atomic<bool> g_interrupted{false};

void on_signal(int) { g_interrupted.store(true); }

struct Options {
  std::string url;
  std::string dir;
  std::string name;
  std::string cookie;
  std::string log_conf;  // default: beside the download
  bool afresh = false;
  bool builtin = false;  // no desktop profile
  bool help = false;
  std::vector<std::pair<std::string, std::string>> settings;
};

void usage(FILE* to) {
  fprintf(to,
          "usage: nb_fetch [-f] [-b] [-n NAME] [-c COOKIE] [-s KEY=VALUE]... [-l LOG_CONF] URL DIRECTORY\n"
          "  -f             start afresh: delete an unfinished download of the same name (its\n"
          "                 \".bv\" and \".bv.cfg\") even when it came from another URL\n"
          "  -b             the engine's built-in settings: no desktop profile (a larger buffer\n"
          "                 pool, larger receives and writes, six connections per server)\n"
          "  -n NAME        the file's name (default: the last part of the URL's path)\n"
          "  -c COOKIE      cookie sent to the server, as in \"sid=42\"\n"
          "  -s KEY=VALUE   an engine setting, e.g. -s connect_manager.max_server_pipe_num=8\n"
          "  -l LOG_CONF    the log configuration path; its directory gets the urgent log\n"
          "                 (default DIRECTORY/log.conf, so the log lies beside the download)\n"
          "  -h, --help     this text\n");
}

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) break;
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      o->help = true;
      return true;
    }
  }
  int c;
  while ((c = getopt(argc, argv, "fbn:c:s:l:")) != -1) {
    switch (c) {
      case 'f': o->afresh = true; break;
      case 'b': o->builtin = true; break;
      case 'n': o->name = optarg; break;
      case 'c': o->cookie = optarg; break;
      case 'l': o->log_conf = optarg; break;
      case 's': {
        const char* eq = strchr(optarg, '=');
        if (eq == nullptr || eq == optarg) {
          fprintf(stderr, "nb_fetch: -s wants KEY=VALUE, not \"%s\"\n", optarg);
          return false;
        }
        o->settings.emplace_back(std::string(optarg, static_cast<size_t>(eq - optarg)), std::string(eq + 1));
        break;
      }
      default: return false;
    }
  }
  if (argc - optind != 2) return false;
  o->url = argv[optind];
  o->dir = argv[optind + 1];
  while (o->dir.size() > 1 && o->dir.back() == '/') o->dir.pop_back();
  if (o->log_conf.empty()) o->log_conf = o->dir + "/log.conf";
  if (o->name.empty()) {
    // The last part of the path, without query or fragment.
    std::string path = o->url.substr(0, o->url.find_first_of("?#"));
    size_t scheme = path.find("://");
    size_t slash = path.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    std::string last = slash == std::string::npos ? "" : path.substr(path.rfind('/') + 1);
    o->name = last.empty() ? "index.html" : last;
  }
  return true;
}

const char* state_name(u32 state) {
  static const char* const names[] = {"idle", "running", "finishing", "success", "failed", "stopped"};
  return state < sizeof(names) / sizeof(names[0]) ? names[state] : "?";
}

// "9262 HTTP_PIPE_ERR_SERVER_BUSY: the server is busy (502, 503)". A detailed failure code
// (bit 0x80000000, a stalled download) is shown as the origin's error that its low 16 bits carry
// (the stall's own code without one): its other bits are flags, not a number to look up.
// source: the code is a source's error (a refused connection's 111 is ECONNREFUSED, not the data
// manager's status of that number).
std::string error_line(s32 code, bool source = false) {
  const u32 bits = static_cast<u32>(code);
  const bool stalled = (bits & 0x80000000u) != 0;
  s32 shown = code;
  if (stalled) shown = (bits & 0xFFFFu) != 0 ? static_cast<s32>(bits & 0xFFFFu) : PT_ERR_STALLED;
  const char* name = source ? nb_source_error_name(code) : nb_error_name(code);
  const char* text = source ? nb_source_error_text(code) : nb_error_text(code);
  return std::to_string(shown) + " " + name + ": " + text +
         (stalled ? " (the download stalled)" : "");
}

// A task's failure code is the data manager's status only when it is one and the task got as
// far as its file; otherwise it is what its sources ended with.
std::string failure_line(const t_ko_task_info& info) {
  const s32 code = static_cast<s32>(info._failed_code);
  const bool data = info._file_create_status != 0 && nb_is_data_manager_status(code);
  return error_line(code, !data);
}

std::string mib(u64 bytes) {
  char text[32];
  snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// "running    42%    3.10 MiB/s  pipes 2 working, 1 connecting  received ..., written ...": the
// state, the speed in bytes a second and what stands between it and the sizes.
void print_line(const t_ko_task_info& info, double bytes_per_second, const std::string& middle) {
  char speed[32];
  snprintf(speed, sizeof speed, "%.2f MiB/s", bytes_per_second / (1024.0 * 1024.0));
  printf("%-9s %3u%%  %12s  %s  received %s of %s, written %s\n", state_name(info._task_status),
         info._percent, speed, middle.c_str(), mib(info._downloaded_data_size).c_str(),
         info._file_size ? mib(info._file_size).c_str() : "?", mib(info._written_data_size).c_str());
}

// A running task: the speed and the pipes of the engine's last refresh.
void print_board(const t_ko_task_info& info) {
  print_line(info, info._speed,
             "pipes " + std::to_string(info._working_server_pipe_num) + " working, " +
                 std::to_string(info._connecting_server_pipe_num) + " connecting");
}

// An ended task: the board keeps what the engine's refresh found at the end; the line gives how
// the run went, and no pipes.
void print_final_board(const t_ko_task_info& info, const nbtool::RunFigures& run) {
  print_line(info, run.bytes_per_second(), run.took());
}

// The engine's local address is this machine's loopback one, so that its network liveness
// probe never leaves the machine.
void use_loopback_as_local_address() { ob_set_local_ip(htonl(INADDR_LOOPBACK)); }

bool old_download_exists(const std::string& path) {
  return ob_file_exist((path + ".bv").c_str()) && ob_file_exist((path + ".bv.cfg").c_str());
}

// The origin URL that the unfinished download's resume file keeps; false when it cannot be read
// (the engine then decides what to do with the files).
bool stored_url(const std::string& path, std::string* url) {
  std::ifstream in(path + ".bv.cfg", std::ios::binary);
  if (!in) return false;
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  resume_file_fields fields;
  u32 consumed = 0;
  if (resume_file_parse(image.data(), static_cast<u32>(image.size()), &fields, &consumed) != 0) {
    return false;
  }
  *url = fields._origin_url;
  return true;
}

// A URL as the engine keeps it: percent-decoded (the engine decodes what it is given and escapes
// spaces and control bytes again), without its fragment.
std::string comparable(const std::string& url) {
  std::string text = url.substr(0, url.find('#'));
  std::string decoded(text.size() + 1, '\0');
  if (url_object_decode(text.c_str(), decoded.data(), static_cast<u32>(decoded.size())) < 0) {
    return text;
  }
  return decoded.c_str();
}

// Creates the task (continuing the old download when its files are there and come from the same
// URL); 0, the engine's code, or kExitOtherDownload as a negative number when another URL's
// download is in the way.
int create_task(const Options& o, u32* task_id) {
  const std::string path = o.dir + "/" + o.name;
  const std::string cookie = o.cookie.empty() ? "" : "Cookie: " + o.cookie;
  const auto u = [](const std::string& s) { return static_cast<u32>(s.size()); };
  int ret = -1;
  if (old_download_exists(path)) {
    std::string from;
    if (o.afresh) {
      ob_delete_file((path + ".bv").c_str());
      ob_delete_file((path + ".bv.cfg").c_str());
      printf("deleted the unfinished download %s, starting afresh\n", path.c_str());
    } else if (stored_url(path, &from) && comparable(from) != comparable(o.url)) {
      fprintf(stderr,
              "nb_fetch: %s is an unfinished download of %s, not of %s;\n"
              "  run again with that URL to continue it, or with -f to delete it and start afresh\n",
              path.c_str(), from.c_str(), o.url.c_str());
      return -kExitOtherDownload;
    }
  }
  if (old_download_exists(path)) {
    ret = ko_create_continue_task_by_url(o.url.c_str(), u(o.url), "", 0, cookie.c_str(), u(cookie),
                                         o.dir.c_str(), u(o.dir), o.name.c_str(), u(o.name),
                                         task_id);
    if (ret == 0) {
      printf("continuing %s\n", path.c_str());
      return 0;
    }
    // DM_ERR_NO_OLD_FILE: the resume file could not be read and both files are gone;
    // PT_ERR_NO_OLD_FILE: nothing left.
    printf("cannot continue %s (%s), starting afresh\n", path.c_str(), error_line(ret).c_str());
  }
  ret = ko_create_new_task_by_url(o.url.c_str(), u(o.url), "", 0, cookie.c_str(), u(cookie),
                                  o.dir.c_str(), u(o.dir), o.name.c_str(), u(o.name), task_id);
  if (ret == 0) printf("downloading %s to %s\n", o.url.c_str(), path.c_str());
  return ret;
}

// "server hub", "server hub and peer hub": the hub queries of the bits (PT_QUERY_*).
std::string hub_names(u32 queries) {
  static const std::pair<u32, const char*> names[] = {
      {PT_QUERY_SHUB, "server hub"}, {PT_QUERY_PHUB, "peer hub"}, {PT_QUERY_TRACKER, "tracker"},
      {PT_QUERY_CDN, "CDN manager"}};
  std::vector<const char*> named;
  for (const auto& [bit, name] : names)
    if ((queries & bit) != 0) named.push_back(name);
  std::string text;
  for (size_t i = 0; i < named.size(); ++i) {
    if (i > 0) text += i + 1 == named.size() ? " and " : ", ";
    text += named[i];
  }
  return text;
}

// Each failed try of the origin server as its count grows: "try 2 of 10 failed: 111
// ECONNREFUSED: Connection refused; trying again". A count that starts afresh (the server
// delivered) is followed from there. Tries that fail between two looks show as one line with
// the last one's error. Once the origin has no tries left, the task still runs while the hubs
// may name other sources: what it waits for is said, again whenever that changes.
class OriginTries {
 public:
  explicit OriginTries(u32 task_id) : task_id_(task_id) {}
  void look() {
    tm_origin_tries_para para{};
    para._task_id = task_id_;
    if (tm_post_function(tm_get_origin_tries, &para._head) != 0) return;
    if (para._failed > shown_ && para._last_error != 0) {
      std::string line = "try " + std::to_string(para._failed) + " of " + std::to_string(para._most) +
                         " failed: " + error_line(static_cast<s32>(para._last_error), true);
      if (para._failed < para._most) line += "; trying again";
      printf("%s\n", line.c_str());
    }
    shown_ = para._failed;
    const bool given_up = para._most != 0 && para._failed >= para._most;
    const u32 waiting = given_up ? para._hub_queries : 0;
    if (waiting != 0 && waiting != waiting_shown_) {
      printf("no tries of the origin server left; waiting for the %s to answer with other sources\n",
             hub_names(waiting).c_str());
    }
    waiting_shown_ = waiting;
  }

 private:
  u32 task_id_;
  u32 shown_ = 0;
  u32 waiting_shown_ = 0;
};

// Polls the board every 100 ms (the engine refreshes it once a second) and prints it each second
// until the task ends, and each failed try of the origin as it comes; the final state (3 success,
// 4 failed, 5 interrupted). run: started just before the task was.
u32 follow(u32 task_id, t_ko_task_info* info, nbtool::RunAverage* run) {
  OriginTries tries(task_id);
  // What the start's own refresh of the board found: a continued download's old bytes.
  if (ko_get_task_info(task_id, info) == 0) run->set_had(info->_downloaded_data_size);
  for (u32 tick = 1;; ++tick) {
    ob_sleep(100);
    if (g_interrupted.load()) {
      // The download may have ended just before the interrupt: once the task is stopped nothing
      // more can end it, so the board then tells whether it had (a state change shows at once).
      ko_stop_task(task_id);
      if (ko_get_task_info(task_id, info) == 0 &&
          (info->_task_status == TASK_S_SUCCESS || info->_task_status == TASK_S_FAILED)) {
        print_final_board(*info, run->figures(info->_downloaded_data_size));
        return info->_task_status;
      }
      return TASK_S_STOPPED;
    }
    int ret = ko_get_task_info(task_id, info);
    // After the board: a failure that ended the task was counted before the board showed it.
    if (ret == 0) tries.look();
    if (ret == KO_ERR_INVALID_TASK_ID)
      continue;  // not on the board until the engine's next refresh
    if (ret != 0) {
      printf("task information: error %s\n", error_line(ret).c_str());
      info->_failed_code = static_cast<u32>(ret);
      return TASK_S_FAILED;
    }
    const bool ended = info->_task_status == TASK_S_SUCCESS || info->_task_status == TASK_S_FAILED;
    if (ended) {
      print_final_board(*info, run->figures(info->_downloaded_data_size));
      return info->_task_status;
    }
    if (tick % 10 == 0) print_board(*info);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    usage(stderr);
    return kExitUsage;
  }
  if (o.help) {
    usage(stdout);
    return 0;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also into a pipe or file
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  int ret = ko_os_init(o.log_conf.c_str());
  if (ret != 0) {
    fprintf(stderr, "nb_fetch: the platform layer did not start (%s)\n", error_line(ret).c_str());
    return kExitEngine;
  }
  // The liveness server and the peer sockets take free ports, so that several engines can run
  // side by side.
  settings_set_int_item("task_manager.check_server_port", 0);
  settings_set_int_item("ptl_setting.udp_port", 0);
  settings_set_int_item("emule.udp_socket_port", 0);
  settings_set_str_item("emule.nat_server", "127.0.0.1");
  settings_set_int_item("ptl_setting.tcp_port", 0);
  // The profile first: the user's own values below win over it.
  if (!o.builtin && (ret = engine_seed_desktop_profile()) != 0)
    fprintf(stderr, "nb_fetch: the desktop profile was not stored (%s)\n", error_line(ret).c_str());
  for (const auto& [key, value] : o.settings) {
    if (settings_set_str_item(key.c_str(), value.c_str()) != 0)
      fprintf(stderr, "nb_fetch: setting %s not stored\n", key.c_str());
  }
  use_loopback_as_local_address();
  ret = ko_init(nullptr);
  if (ret != 0) {
    fprintf(stderr, "nb_fetch: the engine did not start (%s)\n", error_line(ret).c_str());
    ko_os_uninit();
    return kExitEngine;
  }
  printf("engine %s\n", ko_get_version());

  int status = kExitFailed;
  u32 task_id = 0;
  ret = create_task(o, &task_id);
  nbtool::RunAverage run;
  if (ret == -kExitOtherDownload) {
    status = kExitOtherDownload;
  } else if (ret != 0) {
    printf("failed: the task was not created (%s)\n", error_line(ret).c_str());
  } else if ((ret = ko_start_task(task_id)) != 0) {
    printf("failed: the task did not start (%s)\n", error_line(ret).c_str());
    ko_delete_task(task_id);
  } else {
    t_ko_task_info info{};
    const u32 state = follow(task_id, &info, &run);
    if (state == TASK_S_SUCCESS) {
      printf("done: %s/%s, %llu bytes\n", o.dir.c_str(), o.name.c_str(),
             static_cast<unsigned long long>(info._file_size));
      status = 0;
    } else if (state == TASK_S_STOPPED) {
      printf("interrupted: run again to continue\n");
      status = kExitInterrupted;
    } else {
      printf("failed: %s\n", failure_line(info).c_str());
    }
    ko_stop_task(task_id);
    ko_delete_task(task_id);
  }
  ko_uninit();
  ko_os_uninit();
  return status;
}
