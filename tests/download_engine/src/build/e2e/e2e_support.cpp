/*
 * Drives a download engine either inside the test's own process or as a separate program, and
 * judges the results by independent means. Engine sets process-wide settings and test seams before
 * ko_init and takes the seams back in its destructor, so create_task and poll_board need a live
 * Engine that is up. Fetch forks a child instead and follows it through a pid and a status that
 * running() fills in. File hashes and resume files are checked by outside commands, whose paths go
 * through quote().
 */
#include "e2e_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "common/ob_settings.h"
#include "interface/ob_network.h"
#include "asyn_frame/ob_startup.h"
#include "interface/ob_os.h"
#include "nb_hex.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"
#include "res_query/res_query_test.h"

namespace e2e {

namespace {

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A quote inside the text closes the string, adds an escaped quote and opens it again: it's
    // becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string reader() {
  return nbtest::source_dir() + "/tests/support/resume_file_reader.py";
}

}  // namespace

std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(size, '\0');
  size_t i = 0;
  // Each draw fills eight bytes, low byte first, so a seed gives the same data whatever the
  // machine's byte order.
  for (; i + 8 <= size; i += 8) {
    const unsigned long long v = rng();
    for (int b = 0; b < 8; ++b) s[i + b] = static_cast<char>(v >> (8 * b));
  }
  // The tail spends a whole draw on each byte: for size 10, one draw fills bytes 0 to 7 and two
  // more fill bytes 8 and 9.
  for (; i < size; ++i) s[i] = static_cast<char>(rng());
  return s;
}

std::string sha1sum(const std::string& path) {
  int status = -1;
  // Reading through stdin keeps the file name out of the output, which is then the hash, a space
  // and a dash; the cut at the first space leaves the hash.
  std::string out = nbtest::run_command("sha1sum < " + quote(path) + " 2>/dev/null", &status);
  return status == 0 ? out.substr(0, out.find(' ')) : std::string();
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string sha1_of(const char* data, size_t n) { return nbtest::sha1_of(std::string_view(data, n)); }

HubIds hub_ids(const std::string& data) {
  HubIds ids;
  // Needs at least 20,480 bytes, or n - part wraps round and substr throws. With 61,441 bytes the
  // parts start at 0, 20,480 and 40,961, so they do not overlap.
  const size_t n = data.size(), part = 20480;
  const std::string parts = data.substr(0, part) + data.substr(n / 3, part) + data.substr(n - part);
  ids.cid = sha1_of(parts.data(), parts.size());
  // The last block may be short: 300,000 bytes give blocks of 262,144 and 37,856, and so 40 bytes
  // of hashes.
  for (size_t at = 0; at < n; at += kHubBlockSize) ids.bcids += sha1_of(data.data() + at, std::min<size_t>(kHubBlockSize, n - at));
  ids.gcid = sha1_of(ids.bcids.data(), ids.bcids.size());
  return ids;
}

Engine::Engine(const std::vector<std::pair<std::string, std::string>>& settings,
               bool real_hub) {
  const std::string conf = log_dir_.file("log.conf");
  // An early return leaves up_ false; the destructor still runs, but skips ko_uninit.
  if (ko_os_init(conf.c_str()) != 0) return;
  // Test programs run side by side: the liveness server takes a free port, the transfer
  // layer's sockets free ports on 127.0.0.1.
  settings_set_int_item("task_manager.check_server_port", 0);
  settings_set_int_item("emule.udp_socket_port", 0);
  settings_set_str_item("emule.nat_server", "127.0.0.1");
  ptl_test_set_bind_address(htonl(INADDR_LOOPBACK));
  // The caller's settings come after the defaults above, so the same key given here replaces them,
  // and before ko_init, so the engine starts with them.
  for (const auto& [key, value] : settings) settings_set_str_item(key.c_str(), value.c_str());
  ob_net_interface lo{};
  snprintf(lo.name, sizeof lo.name, "lo");
  lo.ipv4 = htonl(INADDR_LOOPBACK);
  lo.is_up = 1;
  ob_test_set_interfaces(&lo, 1);
  if (!real_hub) res_query_test_seam(1);  // no hub: queries fail at once
  up_ = ko_init(nullptr) == 0;
}

// The seams are global to the process: they are reset even when start-up failed, so that the next
// Engine does not inherit them.
Engine::~Engine() {
  if (up_) ko_uninit();
  res_query_test_reset();
  ob_test_reset_interfaces();
  ko_os_uninit();
}

bool finished(const t_ko_task_info& info) {
  return info._task_status == TASK_S_SUCCESS || info._task_status == TASK_S_FAILED;
}

// last is written only when the board answers with a record; until then it keeps what the caller
// put there. On a time-out it holds the latest record, which failure messages can print.
bool poll_board(u32 task_id, const std::function<bool(const t_ko_task_info&)>& stop,
                t_ko_task_info* last, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    t_ko_task_info info{};
    const int ret = ko_get_task_info(task_id, &info);
    if (ret == 0) {
      *last = info;
      if (stop(info)) return true;
    } else if (ret != KO_ERR_INVALID_TASK_ID) {
      ADD_FAILURE() << "ko_get_task_info answered " << ret;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

int create_task(bool continued, const std::string& url, const std::string& dir,
                const std::string& name, u32* task_id, const std::string& cookie) {
  const auto n = [](const std::string& s) { return static_cast<u32>(s.size()); };
  // Both API calls take the same arguments, so one call below serves new and continued tasks.
  auto create = continued ? ko_create_continue_task_by_url : ko_create_new_task_by_url;
  return create(url.c_str(), n(url), "", 0, cookie.c_str(), n(cookie), dir.c_str(), n(dir),
                name.c_str(), n(name), task_id);
}

int bvcfg_check(const std::string& cfg, const std::string& bv, const std::string& source,
                std::string* output) {
  int status = -1;
  *output = nbtest::run_command("/usr/bin/python3 " + quote(reader()) + " check " + quote(cfg) +
                                    " " + quote(bv) + " " + quote(source) + " 2>&1",
                                &status);
  return status;
}

std::string bvcfg_dump(const std::string& cfg, int* status) {
  return nbtest::run_command("/usr/bin/python3 " + quote(reader()) + " dump " + quote(cfg) + " 2>&1",
                             status);
}

// Runs the reader as a Python module and has it print the ranges as one line of numbers. An empty
// list means either no ranges or a file the reader could not parse, so a caller may simply poll
// again.
std::vector<std::pair<unsigned long long, unsigned long long>> bvcfg_ranges(const std::string& cfg) {
  int status = -1;
  const std::string out = nbtest::run_command(
      "/usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import resume_file_reader as r; "
      "c = r.parse(open(sys.argv[2], \"rb\").read()); "
      "print(\" \".join(\"%d %d\" % x for x in r.byte_ranges(c)))' " +
          quote(reader().substr(0, reader().rfind('/'))) + " " + quote(cfg),
      &status);
  std::vector<std::pair<unsigned long long, unsigned long long>> ranges;
  if (status != 0) return ranges;
  const char* p = out.c_str();
  char* end = nullptr;
  for (;;) {
    unsigned long long a = std::strtoull(p, &end, 10);
    // strtoull leaves end at p when no number follows, which ends the loop: "0 16384 32768 49152"
    // gives two pairs, then stops at the newline. A start without an end is dropped.
    if (end == p) break;
    p = end;
    unsigned long long b = std::strtoull(p, &end, 10);
    if (end == p) break;
    p = end;
    ranges.emplace_back(a, b);
  }
  return ranges;
}

int http_get_status(int port, const std::string& path, const std::string& cookie) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int code = -1;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // HTTP/1.0 without keep-alive makes the server close after its answer, and that close ends the
    // receive loop below.
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
    if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
    request += "\r\n";
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; a SIGPIPE would end
    // the test program.
    if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      std::string head;
      char buf[4096];
      ssize_t got;
      while ((got = ::recv(s, buf, sizeof buf, 0)) > 0) head.append(buf, static_cast<size_t>(got));
      if (head.compare(0, 5, "HTTP/") == 0 && head.find(' ') != std::string::npos)
        code = std::atoi(head.c_str() + head.find(' ') + 1);
    }
  }
  ::close(s);
  return code;
}

Fetch::Fetch(const std::vector<std::string>& args, const std::string& output_path, const std::string& program) {
  const std::string& bin = program;
  // The argument array is built before fork: the test may have other threads, and one of them
  // could hold the heap's lock at the fork, so the child must not allocate.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(bin.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // O_APPEND lets several runs share one output file, each adding to what the earlier ones
    // wrote.
    int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    execv(bin.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output copied from
    // the parent; wait() then returns 127.
    _exit(127);
  }
}

Fetch::~Fetch() {
  if (running()) {
    kill9();
    // Collects the killed child, so that no zombie is left behind.
    wait(10000);
  }
}

std::string Fetch::binary() {
  const char* build = getenv("NB_BUILD_DIR");
  return std::string(build ? build : ".") + "/tools/fetch/nb_fetch";
}

void Fetch::kill9() {
  // A status of -3 means the child has not been collected yet. Once it has, the system may give
  // its pid to another process; and a failed fork leaves pid_ at -1, which kill() would take as
  // every process it may signal.
  if (pid_ > 0 && status_ == -3) ::kill(pid_, SIGKILL);
}

void Fetch::stop() {
  if (pid_ > 0 && status_ == -3) ::kill(pid_, SIGSTOP);
}

void Fetch::interrupt() {
  if (pid_ > 0 && status_ == -3) ::kill(pid_, SIGINT);
}

bool Fetch::running() {
  if (pid_ <= 0 || status_ != -3) return false;
  int st = 0;
  // waitpid can collect a child only once, so the result is kept in status_ for later calls. A
  // child held by SIGSTOP is not reported here and still counts as running.
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return false;
  }
  return true;
}

int Fetch::wait(int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (running()) {
    // The time-out is not stored and the child goes on, so wait() can be called again.
    if (std::chrono::steady_clock::now() >= until) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

}  // namespace e2e
