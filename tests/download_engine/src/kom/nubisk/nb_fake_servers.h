// The fake cloud servers (Python, written from the layouts) on 127.0.0.1 at free ports, and one
// HTTP POST to them.
#ifndef TESTS_KOM_NUBISK_NB_FAKE_SERVERS_H
#define TESTS_KOM_NUBISK_NB_FAKE_SERVERS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "nb_test_support.h"

namespace nbfake {

// One POST of the body to the server's "/"; the reply's body, empty when it fails.
inline std::string post(int port, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u16>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  const std::string req = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nContent-Type: application/octet-stream\r\n\r\n" + body;
  for (size_t at = 0; at < req.size();) {
    const ssize_t n = ::send(fd, req.data() + at, req.size() - at, 0);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const size_t at = got.find("\r\n\r\n");
  return at == std::string::npos ? "" : got.substr(at + 4);
}

// The text as a JSON string, for the fakes' scripts.
inline std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out + "\"";
}

// A fake server program of this folder with its script; its log lines.
struct Server {
  Server(const std::string& program, const std::string& script) {
    nbtest::write_file(dir.file("script.json"), script);
    proc = std::make_unique<nbtest::HelperProcess>(std::vector<std::string>{
        "/usr/bin/python3", nbtest::source_dir() + "/tests/download_engine/src/kom/nubisk/" + program,
        dir.file("script.json"), dir.file("log")});
    if (proc->wait_ready()) port = proc->ready_port();
  }
  std::vector<std::string> log() const { return nbtest::read_lines(dir.file("log")); }
  nbtest::TempDir dir;
  std::unique_ptr<nbtest::HelperProcess> proc;
  int port = -1;
};

}  // namespace nbfake

#endif
