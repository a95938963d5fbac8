/*
 * Runs FTP servers as child processes for the tests. Vsftpd picks a port, writes a configuration
 * for it, starts the daemon and polls until it answers; commands() later reads the protocol log
 * that this configuration turns on. ScriptedFtp instead lets its Python script report the port. In
 * both classes port_ stays -1 until the server is ready, which is what up() tests.
 */
#include "nb_ftp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "nb_nginx.h"

namespace nbtest {

namespace {

constexpr const char* kVsftpd = "/usr/sbin/vsftpd";

}  // namespace

bool Vsftpd::installed() { return access(kVsftpd, X_OK) == 0; }

Vsftpd::Vsftpd(long max_rate) {
  if (!installed()) return;
  mkdir(dir_.file("www").c_str(), 0755);
  mkdir(dir_.file("www/pub").c_str(), 0755);
  mkdir(dir_.file("empty").c_str(), 0755);
  // The port is chosen before vsftpd binds it; a start that does not come up is tried again.
  for (int attempt = 0; attempt < 5 && port_ < 0; ++attempt) {
    int port = free_port();
    if (port > 0 && start(port, max_rate)) port_ = port;
  }
}

Vsftpd::~Vsftpd() { proc_.reset(); }

// background=NO keeps the daemon in the process that proc_ holds, so resetting proc_ ends it.
// commands() depends on log_ftp_protocol and on the vsftpd_log_file path set here.
bool Vsftpd::start(int port, long max_rate) {
  // No sandbox or namespaces (containers refuse them); passive ports are any free ones.
  const std::string conf =
      "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" +
      std::to_string(port) +
      "\nbackground=NO\nanonymous_enable=YES\nno_anon_password=YES\nanon_root=" +
      dir_.file("www") +
      "\nlocal_enable=NO\nwrite_enable=NO\nsecure_chroot_dir=" + dir_.file("empty") +
      "\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\nconnect_from_port_20=NO\n"
      "pasv_enable=YES\npasv_address=127.0.0.1\nmax_per_ip=0\nmax_clients=0\n"
      "xferlog_enable=YES\nlog_ftp_protocol=YES\ndual_log_enable=YES\nvsftpd_log_file=" +
      dir_.file("vsftpd.log") + "\nxferlog_file=" + dir_.file("xfer.log") +
      "\nanon_max_rate=" + std::to_string(max_rate) + "\n";
  if (!write_file(dir_.file("vsftpd.conf"), conf)) return false;
  proc_ = std::make_unique<HelperProcess>(
      std::vector<std::string>{kVsftpd, dir_.file("vsftpd.conf")});
  // Waits at least 3 seconds in all before giving up. The probe connects without sending a
  // command, so it adds nothing to commands().
  for (int i = 0; i < 300; ++i) {
    if (port_answers(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  proc_.reset();
  return false;
}

std::string Vsftpd::url(const std::string& path) const {
  return "ftp://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<Vsftpd::Command> Vsftpd::commands() const {
  // [pid 123] [ftp] FTP command: Client "127.0.0.1", "RETR a.bin"
  std::vector<Command> out;
  for (const std::string& line : read_lines(dir_.file("vsftpd.log"))) {
    const size_t pid = line.find("[pid ");
    const size_t at = line.find("FTP command: ");
    if (pid == std::string::npos || at == std::string::npos) continue;
    const size_t open = line.find(", \"", at);
    // Makes sure the length computed below cannot wrap below zero.
    if (open == std::string::npos || line.size() < open + 4) continue;
    Command c;
    // Skips the five characters of "[pid "; atoi stops at the bracket, giving 123 for the line
    // above.
    c.session = std::atoi(line.c_str() + pid + 5);
    // Starts after the comma, space and quote and drops the closing quote: for the line above 14
    // characters remain from open, so 10 are taken, "RETR a.bin". Quotes inside a command are
    // kept.
    c.text = line.substr(open + 3, line.size() - open - 4);
    out.push_back(std::move(c));
  }
  return out;
}

ScriptedFtp::ScriptedFtp(const std::string& scenario, size_t size) {
  proc_ = std::make_unique<HelperProcess>(std::vector<std::string>{
      "/usr/bin/python3", source_dir() + "/tests/support/scripted_ftp_server.py", scenario,
      dir_.file("commands.log"), std::to_string(size)});
  // Without a ready report port_ keeps -1; there is no second attempt.
  if (proc_->wait_ready()) port_ = proc_->ready_port();
}

std::string ScriptedFtp::url(const std::string& path) const {
  return "ftp://127.0.0.1:" + std::to_string(port_) + path;
}

// A byte depends on its index alone, so a shorter result is a prefix of a longer one and a partial
// transfer can be compared with a substring. The first bytes are 0x00, 0xBB and 0x77.
std::string ScriptedFtp::data(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(((i * 2654435761ull) >> 13) & 0xFF);
  return s;
}

}  // namespace nbtest
