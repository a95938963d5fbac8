// Debian's nginx as a test server on 127.0.0.1: a generated configuration in a private
// temporary prefix, files served from <prefix>/www, an access log that tells each request's
// connection number, status, Range header, path and cookie. The server stops at destruction.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nb_test_support.h"

// For a test's body or a fixture's SetUp: skips the test when nginx is not installed and fails
// it when the server did not come up.
#define NBTEST_REQUIRE_NGINX(server)                                                         \
  do {                                                                                       \
    if (!::nbtest::Nginx::installed())                                                       \
      GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh installs it)";        \
    ASSERT_TRUE((server).up()) << (server).error_log();                                      \
  } while (0)

namespace nbtest {

// A loopback port that was free a moment ago (nothing listens on it unless someone took it
// since); -1 when none could be had.
int free_port();
// Something accepts connections on the loopback port.
bool port_answers(int port);

// A loopback port that refuses connections for as long as the object lives: a socket is bound
// to it without listening, so a connection gets a reset and nobody else can take the port
// meanwhile (a port that was merely free can be taken by another test's server and answer).
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  int port() const { return port_; }  // -1 when none could be had

 private:
  int socket_ = -1;
  int port_ = -1;
};

struct NginxOptions {
  // nginx's limit_rate for every response of the server ("512k", "2m"); empty: no limit.
  std::string limit_rate;
  // More text inside the server block, usually location blocks. "@ROOT@" stands for the
  // served directory and "@PORT@" for the port.
  std::string locations;
};

// One line of the access log.
struct NginxRequest {
  long connection = 0;
  int status = 0;
  unsigned long long bytes = 0;  // body bytes sent (to a client that went away: sent so far)
  double start_time = 0;         // seconds since the epoch, with milliseconds
  double end_time = 0;           // when nginx logged it: the request ended
  std::string range;  // the Range header as sent, empty when none
  std::string uri;
  std::string cookie;
  // The first byte that a "bytes=N-..." range asks for; -1 without such a range.
  long long range_start() const;
};

class Nginx {
 public:
  explicit Nginx(const NginxOptions& options = {});
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  static bool installed();
  bool up() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url(const std::string& path) const;  // path begins with '/'
  // A path under the served directory ("files/a.bin"); www/files exists from the start.
  std::string www(const std::string& name) const { return dir_.file("www/" + name); }
  const std::string& prefix() const { return dir_.path(); }
  // Raw access-log lines, in the order nginx finished the requests.
  std::vector<std::string> log() const;
  std::vector<NginxRequest> requests() const;
  std::string error_log() const { return read_file(dir_.file("error.log")); }
  void stop();

 private:
  bool start(const NginxOptions& options, int port);

  TempDir dir_;
  std::unique_ptr<HelperProcess> proc_;
  int port_ = -1;
};

}  // namespace nbtest
