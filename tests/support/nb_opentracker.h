// Debian's opentracker as a test tracker on 127.0.0.1: a free port, a private chroot directory
// whose whitelist holds the info hashes given (Debian's build refuses every other torrent), and
// announces made with curl the way another client would make them. The tracker stops at
// destruction.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nb_test_support.h"

// For a test's body or a fixture's SetUp: skips the test when opentracker is not installed and
// fails it when the tracker did not come up.
#define NBTEST_REQUIRE_OPENTRACKER(tracker)                                                  \
  do {                                                                                       \
    if (!::nbtest::Opentracker::installed())                                                 \
      GTEST_SKIP() << "opentracker is not installed (scripts/install-deps.sh installs it)";  \
    ASSERT_TRUE((tracker).up());                                                             \
  } while (0)

namespace nbtest {

class Opentracker {
 public:
  // Info hashes as 40 hexadecimal digits.
  explicit Opentracker(const std::vector<std::string>& info_hashes_hex);
  ~Opentracker();
  Opentracker(const Opentracker&) = delete;
  Opentracker& operator=(const Opentracker&) = delete;

  static bool installed();
  bool up() const { return port_ > 0; }
  int port() const { return port_; }
  std::string announce_url() const;
  // One announce by curl for a peer (a 20-byte id, its listening port): the peers of the compact
  // answer as "a.b.c.d:port", in the tracker's order; *ok false when curl failed or the answer
  // was not a peer list.
  std::vector<std::string> announce(const std::string& info_hash_hex, const std::string& peer_id,
                                    int peer_port, const std::string& event = "started",
                                    bool* ok = nullptr) const;
  void stop();

 private:
  TempDir dir_;
  std::unique_ptr<HelperProcess> proc_;
  int port_ = -1;
};

}  // namespace nbtest
