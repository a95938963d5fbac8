// FTP servers for tests on 127.0.0.1: Debian's vsftpd (anonymous logins, passive data) with a
// generated configuration in a private temporary directory, and the scripted server
// (scripted_ftp_server.py) that plays one misbehaviour. Each stops at destruction.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nb_test_support.h"

// For a test's body or a fixture's SetUp: skips the test when vsftpd is not installed and fails
// it when the server did not come up.
#define NBTEST_REQUIRE_VSFTPD(server)                                                        \
  do {                                                                                       \
    if (!::nbtest::Vsftpd::installed())                                                      \
      GTEST_SKIP() << "vsftpd is not installed (scripts/install-deps.sh installs it)";       \
    ASSERT_TRUE((server).up()) << "vsftpd did not start";                                    \
  } while (0)

namespace nbtest {

class Vsftpd {
 public:
  // max_rate: bytes per second for each transfer (vsftpd's anon_max_rate); 0: no limit.
  explicit Vsftpd(long max_rate = 0);
  ~Vsftpd();
  Vsftpd(const Vsftpd&) = delete;
  Vsftpd& operator=(const Vsftpd&) = delete;

  static bool installed();
  bool up() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url(const std::string& path) const;  // path begins with '/'
  // A path under the served directory ("pub/a.bin"); www/pub exists from the start.
  std::string www(const std::string& name) const { return dir_.file("www/" + name); }
  // The commands clients sent, in order ("RETR a.bin"), each with the client's process id as
  // vsftpd logs it (one process per control connection).
  struct Command {
    int session = 0;
    std::string text;
  };
  std::vector<Command> commands() const;

 private:
  bool start(int port, long max_rate);

  TempDir dir_;
  std::unique_ptr<HelperProcess> proc_;
  int port_ = -1;
};

// The scripted server playing one scenario over a file of `size` bytes; its log of commands
// ("<connection> <command line>") in the test's directory.
class ScriptedFtp {
 public:
  ScriptedFtp(const std::string& scenario, size_t size);
  bool up() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  std::vector<std::string> log() const { return read_lines(dir_.file("commands.log")); }
  // The file it serves: byte i is (i * 2654435761 >> 13) & 0xFF.
  static std::string data(size_t size);

 private:
  TempDir dir_;
  std::unique_ptr<HelperProcess> proc_;
  int port_ = -1;
};

}  // namespace nbtest
