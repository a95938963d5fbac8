// The NAT testbed of nat_testbed.sh for a test: the namespaces are made at construction and
// deleted at destruction (also when the test failed). Programs run in a namespace through
// in("lan1", {...}). See nat_testbed.sh for the addresses.
#pragma once

#include <unistd.h>

#include <cstdlib>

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

// A test that runs again inside a network namespace of its own (unshare -n, -rn without root),
// where fixed ports are free and nothing it tries leaves. At the top of the test's body: the
// outer run skips (naming why) where such namespaces are refused, else runs this test again in
// one with the environment variable `marker` set, expects that run to pass and returns; the
// inner run brings the loopback device up and goes on.
#define NBTEST_RUN_IN_OWN_NETNS(marker)                                                    \
  do {                                                                                    \
    if (std::getenv(marker) == nullptr) {                                                 \
      const std::string why_ = ::nbtest::own_netns_refused();                             \
      if (!why_.empty()) GTEST_SKIP() << why_;                                            \
      int status_ = -1;                                                                   \
      const std::string out_ = ::nbtest::rerun_in_own_netns(marker, &status_);            \
      EXPECT_EQ(status_, 0) << out_;                                                      \
      EXPECT_NE(out_.find("[  PASSED  ] 1 test"), std::string::npos) << out_;             \
      return;                                                                             \
    }                                                                                     \
    int up_status_ = -1;                                                                  \
    const std::string up_ = ::nbtest::run_command("ip link set lo up 2>&1", &up_status_); \
    ASSERT_EQ(up_status_, 0) << up_;                                                      \
  } while (0)

namespace nbtest {

inline std::string own_netns_flag() { return geteuid() == 0 ? "-n" : "-rn"; }

// Empty when unshare can make a network namespace here; otherwise why not.
inline std::string own_netns_refused() {
  const std::string flag = own_netns_flag();
  if (std::system(("unshare " + flag + " true >/dev/null 2>&1").c_str()) == 0) return std::string();
  return "network namespaces are refused here (unshare " + flag + ")";
}

// Runs the current test again in a namespace of its own with `marker`=1; its output.
inline std::string rerun_in_own_netns(const char* marker, int* status) {
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) {
    *status = -1;
    return "cannot read /proc/self/exe";
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return run_command(std::string(marker) + "=1 unshare " + own_netns_flag() + " " + self + " --gtest_filter=" +
                         info->test_suite_name() + "." + info->name() + " 2>&1",
                     status);
}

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
