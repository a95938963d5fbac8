// nginx for a benchmark: the tests' configuration (nginx.conf.in under the HTTP pipe's tests)
// with its access log off, serving a directory on a free port of 127.0.0.1 until destroyed.
#ifndef BENCH_SUPPORT_BENCH_NGINX_H
#define BENCH_SUPPORT_BENCH_NGINX_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace nbbench {

// The source tree: $NB_SOURCE_DIR, else the one the benchmark was built from.
inline std::string source_dir(const char* built_from) {
  const char* env = getenv("NB_SOURCE_DIR");
  return env != nullptr ? env : built_from;
}

inline int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

inline bool port_answers(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

struct Nginx {
  int port = 0;
  pid_t pid = -1;
  Nginx() = default;
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  ~Nginx() { stop(); }

  // Serves root (URLs /files/... come from root/files/...), its own files in dir; false when the
  // configuration is missing or nginx does not answer within 5 s (dir/error.log says why).
  bool start(const std::string& source, const std::string& dir, const std::string& root) {
    std::ifstream in(source + "/tests/download_engine/src/http_data_pipe/pipe/servers/nginx.conf.in");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string conf = ss.str();
    if (conf.empty()) return false;
    port = free_port();
    replace_all(conf, "@PREFIX@", dir);
    replace_all(conf, "@ROOT@", root);
    replace_all(conf, "@PORT@", std::to_string(port));
    replace_all(conf, "access_log " + dir + "/access.log pipe;", "access_log off;");
    std::ofstream(dir + "/nginx.conf") << conf;
    pid = fork();
    if (pid == 0) {
      execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-e", (dir + "/error.log").c_str(), "-c",
            (dir + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      if (port_answers(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }

 private:
  static void replace_all(std::string& text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
      text.replace(at, what.size(), with);
  }
};

}  // namespace nbbench

#endif
