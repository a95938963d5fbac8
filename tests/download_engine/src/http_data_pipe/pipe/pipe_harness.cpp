#include "pipe_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pipetest {

namespace {

int free_port() {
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

bool port_answers(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u16>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

void replace_all(std::string& text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

Nginx::Nginx() {
  const char* nginx = access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : nullptr;
  if (nginx == nullptr) return;
  mkdir(dir.file("www").c_str(), 0755);
  mkdir(dir.file("www/files").c_str(), 0755);
  mkdir(dir.file("www/pages").c_str(), 0755);
  std::string conf = nbtest::read_file(servers_dir() + "/nginx.conf.in");
  port = free_port();
  replace_all(conf, "@PREFIX@", dir.path());
  replace_all(conf, "@ROOT@", dir.file("www"));
  replace_all(conf, "@PORT@", std::to_string(port));
  nbtest::write_file(dir.file("nginx.conf"), conf);
  proc = std::make_unique<nbtest::HelperProcess>(std::vector<std::string>{
      nginx, "-p", dir.path(), "-e", dir.file("error.log"), "-c", dir.file("nginx.conf")});
  for (int i = 0; i < 500 && !up; ++i) {
    up = port_answers(port);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> Nginx::log() const {
  std::vector<std::string> out;
  std::string text = nbtest::read_file(dir.file("access.log"));
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

}  // namespace pipetest
