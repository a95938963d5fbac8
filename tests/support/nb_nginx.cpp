/*
 * Runs nginx on a loopback port and turns its access log into records. The constructor picks a
 * port, and start() fills the configuration template, launches the process and polls until it
 * answers, giving up early on a bind error. requests() parses what log() reads, field by field.
 * The port helpers here also serve the FTP servers.
 */
#include "nb_nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace nbtest {

namespace {

const char* nginx_binary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"})
    if (access(p, X_OK) == 0) return p;
  return nullptr;
}

// The search resumes after the inserted text, so a replacement that contains the marker is not
// expanded again. The marker must not be empty, or the search would match without end.
void replace_all(std::string& text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// The next "..." field from `at`; empty when there is none.
std::string quoted(const std::string& line, size_t& at) {
  size_t open = line.find('"', at);
  if (open == std::string::npos) return {};
  size_t close = line.find('"', open + 1);
  if (close == std::string::npos) close = line.size();
  // Moves past the closing quote, so successive calls return successive fields. After an unclosed
  // field this lies beyond the line's end and the next call returns an empty string.
  at = close + 1;
  std::string value = line.substr(open + 1, close - open - 1);
  // nginx logs "-" for a value that is absent.
  return value == "-" ? std::string() : value;
}

}  // namespace

bool port_answers(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

int free_port() { return RefusedPort().port(); }  // bound for the call only

// Binding with port 0 lets the kernel choose a free port, and getsockname reads back which one. If
// either call fails, port_ stays -1 and the destructor still closes the socket.
RefusedPort::RefusedPort() {
  socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port_ = ntohs(a.sin_port);
}

RefusedPort::~RefusedPort() {
  if (socket_ >= 0) ::close(socket_);
}

// "bytes=100-199" gives 100. A suffix range such as "bytes=-500" gives -1, because strtoll takes
// the minus as a sign and no '-' follows the number.
long long NginxRequest::range_start() const {
  const std::string head = "bytes=";
  if (range.compare(0, head.size(), head) != 0) return -1;
  char* end = nullptr;
  long long start = std::strtoll(range.c_str() + head.size(), &end, 10);
  return end != nullptr && *end == '-' ? start : -1;
}

bool Nginx::installed() { return nginx_binary() != nullptr; }

Nginx::Nginx(const NginxOptions& options) {
  if (!installed()) return;
  mkdir(dir_.file("www").c_str(), 0755);
  mkdir(dir_.file("www/files").c_str(), 0755);
  // The port is chosen before nginx binds it: another process may take it in between, so a
  // start that does not come up is tried again on a new port.
  for (int attempt = 0; attempt < 5 && port_ < 0; ++attempt) {
    int port = free_port();
    if (port > 0 && start(options, port)) port_ = port;
  }
}

Nginx::~Nginx() { stop(); }

bool Nginx::start(const NginxOptions& options, int port) {
  // The configuration is the one scripts/run.sh fills as well.
  std::string conf = read_file(source_dir() + "/tests/support/nginx.conf.in");
  if (conf.empty()) return false;
  std::string server;
  if (!options.limit_rate.empty()) server += "    limit_rate " + options.limit_rate + ";\n";
  server += options.locations;
  // Goes first because the inserted locations may hold @ROOT@ and @PORT@ themselves, which the
  // replacements below then fill.
  replace_all(conf, "@SERVER@", server);
  replace_all(conf, "@ROOT@", dir_.file("www"));
  replace_all(conf, "@PREFIX@", dir_.path());
  replace_all(conf, "@PORT@", std::to_string(port));
  if (!write_file(dir_.file("nginx.conf"), conf)) return false;
  // -e sends even the earliest errors to the private log, where the loop below looks for a failed
  // bind.
  proc_ = std::make_unique<HelperProcess>(std::vector<std::string>{
      nginx_binary(), "-p", dir_.path(), "-e", dir_.file("error.log"), "-c", dir_.file("nginx.conf")});
  for (int i = 0; i < 500; ++i) {
    if (port_answers(port)) return true;
    // The log is read only every tenth round, about every 100 ms.
    if (i % 10 == 9 && error_log().find("bind()") != std::string::npos) break;  // port taken
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  proc_.reset();
  return false;
}

// The directory stays until the object is destroyed, so the logs can still be read after a stop.
void Nginx::stop() {
  proc_.reset();
  port_ = -1;
}

std::string Nginx::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> Nginx::log() const { return read_lines(dir_.file("access.log")); }

// Fields are read in the order they are logged, so a change of the log format needs the same
// change here. A line starting 7 206 1000 100.500 0.250 gives connection 7, status 206, 1000
// bytes, end 100.500 and start 100.250. A line that does not parse still yields a record, with
// zeros and empty strings.
std::vector<NginxRequest> Nginx::requests() const {
  std::vector<NginxRequest> out;
  for (const std::string& line : log()) {
    NginxRequest r;
    char* end = nullptr;
    r.connection = std::strtol(line.c_str(), &end, 10);
    r.status = static_cast<int>(std::strtol(end, &end, 10));
    r.bytes = std::strtoull(end, &end, 10);
    r.end_time = std::strtod(end, &end);
    // The log holds the end time and then the duration, so the start is their difference.
    r.start_time = r.end_time - std::strtod(end, &end);
    size_t at = static_cast<size_t>(end - line.c_str());
    r.range = quoted(line, at);
    r.uri = quoted(line, at);
    r.cookie = quoted(line, at);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace nbtest
