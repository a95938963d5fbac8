// The NAT testbed of nat_testbed.sh for a test: the namespaces are made at construction and
// deleted at destruction (also when the test failed). Programs run in a namespace through
// in("lan1", {...}). See nat_testbed.sh for the addresses.
#pragma once

#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nb_test_support.h"

// Skips the test (naming the refused step) where this machine cannot make namespaces, and
// fails it when the testbed could be made but did not come up.
#define NBTEST_REQUIRE_NAT_TESTBED(bed)                                          \
  do {                                                                           \
    const std::string refused_ = ::nbtest::NatTestbed::refused();                \
    if (!refused_.empty()) GTEST_SKIP() << "no NAT testbed here: " << refused_;  \
    ASSERT_TRUE((bed).up()) << (bed).error();                                    \
  } while (0)

namespace nbtest {

class NatTestbed {
 public:
  // The testbed's own addresses.
  static constexpr const char* kInet = "198.51.100.1";  // in namespace "inet"
  static constexpr const char* kNat1 = "198.51.100.10";
  static constexpr const char* kNat2 = "198.51.100.20";
  static constexpr const char* kPub = "198.51.100.30";
  static constexpr const char* kLan1 = "192.168.1.2";
  static constexpr const char* kLan2 = "192.168.2.2";

  static std::string script() { return source_dir() + "/tests/support/nat_testbed.sh"; }

  // Empty when namespaces can be made here; otherwise the refused step (checked once).
  static std::string refused() {
    static const std::string why = [] {
      int status = 0;
      std::string out = run_command("bash " + script() + " check 2>&1", &status);
      while (!out.empty() && out.back() == '\n') out.pop_back();
      if (status == 0) return std::string();
      return out.empty() ? std::string("nat_testbed.sh check failed") : out;
    }();
    return why;
  }

  // nat1 masquerades "fully-random" when asked; nat2 always keeps ports.
  explicit NatTestbed(bool fully_random = false) {
    static std::atomic<int> serial{0};
    prefix_ = "n" + std::to_string(getpid()) + static_cast<char>('a' + serial++ % 26);
    if (!refused().empty()) return;
    int status = 0;
    error_ = run_command("bash " + script() + " up " + prefix_ + (fully_random ? " --fully-random" : "") +
                             " 2>&1",
                         &status);
    up_ = status == 0;
  }
  ~NatTestbed() {
    if (refused().empty()) run_command("bash " + script() + " down " + prefix_ + " 2>&1");
  }
  NatTestbed(const NatTestbed&) = delete;
  NatTestbed& operator=(const NatTestbed&) = delete;

  bool up() const { return up_; }
  const std::string& error() const { return error_; }
  // The full name of one of the testbed's namespaces ("inet", "nat1", "lan1", "pub", ...).
  std::string ns(const std::string& name) const { return prefix_ + "-" + name; }
  // argv run inside that namespace.
  std::vector<std::string> in(const std::string& name, std::vector<std::string> argv) const {
    std::vector<std::string> out{"ip", "netns", "exec", ns(name)};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

 private:
  std::string prefix_;
  std::string error_;
  bool up_ = false;
};

}  // namespace nbtest
