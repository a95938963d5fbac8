/*
 * Runs an opentracker through a Python helper script and speaks to it as a client would. The
 * constructor starts the script with a private directory and the info hashes, and the port from
 * its ready line becomes port_, from which the announce URL is built. An announce has curl write
 * the answer to a file in that directory, then decodes the compact peer list found there. A
 * tracker that did not start leaves port_ at -1.
 */
#include "nb_opentracker.h"

#include <cstdio>
#include <cstdlib>

namespace nbtest {

namespace {

// Escapes every byte, letters included, so binary ids need no special cases: byte 0x0A becomes
// %0A. The unsigned loop variable keeps bytes from 0x80 up from being sign-extended.
std::string escape_bytes(const std::string& bytes) {
  std::string out;
  char part[4];
  for (unsigned char c : bytes) {
    std::snprintf(part, sizeof part, "%%%02X", c);
    out += part;
  }
  return out;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
  }
  return out;
}

}  // namespace

Opentracker::Opentracker(const std::vector<std::string>& info_hashes_hex) {
  if (!installed()) return;
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   source_dir() + "/tests/support/run_opentracker.py",
                                   dir_.path()};
  argv.insert(argv.end(), info_hashes_hex.begin(), info_hashes_hex.end());
  proc_ = std::make_unique<HelperProcess>(argv);
  if (proc_->wait_ready(20000)) port_ = proc_->ready_port();
}

Opentracker::~Opentracker() { stop(); }

bool Opentracker::installed() {
  return std::system("command -v opentracker > /dev/null 2>&1") == 0;
}

std::string Opentracker::announce_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/announce";
}

std::vector<std::string> Opentracker::announce(const std::string& info_hash_hex,
                                               const std::string& peer_id, int peer_port,
                                               const std::string& event, bool* ok) const {
  // Set first, so that each early return below reports failure.
  if (ok != nullptr) *ok = false;
  std::vector<std::string> peers;
  const std::string url = announce_url() + "?info_hash=" + escape_bytes(from_hex(info_hash_hex)) +
                          "&peer_id=" + escape_bytes(peer_id) +
                          "&port=" + std::to_string(peer_port) +
                          "&uploaded=0&downloaded=0&left=100&compact=1&numwant=50&event=" + event;
  const std::string out = dir_.file("announce.out");
  int status = -1;
  run_command("curl -s -o '" + out + "' '" + url + "'", &status);
  if (status != 0) return peers;
  const std::string body = read_file(out);
  const size_t key = body.find("5:peers");
  if (key == std::string::npos) return peers;
  // Steps over the 7 characters of the key to the bencoded length: in 5:peers12: it reads 12,
  // which is two peers.
  size_t at = key + 7;
  const size_t colon = body.find(':', at);
  if (colon == std::string::npos) return peers;
  const size_t n = std::strtoul(body.substr(at, colon - at).c_str(), nullptr, 10);
  at = colon + 1;
  // A length of 0 passes, so an empty list is a success with no peers.
  if (n % 6 != 0 || at + n > body.size()) return peers;
  for (size_t i = 0; i < n; i += 6) {
    const auto* p = reinterpret_cast<const unsigned char*>(body.data() + at + i);
    // Four address bytes, then the port with its high byte first: 0x1A 0xE1 gives 6881.
    peers.push_back(std::to_string(p[0]) + "." + std::to_string(p[1]) + "." +
                    std::to_string(p[2]) + "." + std::to_string(p[3]) + ":" +
                    std::to_string(p[4] << 8 | p[5]));
  }
  if (ok != nullptr) *ok = true;
  return peers;
}

void Opentracker::stop() {
  if (proc_) proc_->stop();
  proc_.reset();
  port_ = -1;
}

}  // namespace nbtest
