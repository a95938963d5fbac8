// The fake eD2k server checked against another client: Debian's amuled logs in to it inside a
// network namespace of the test's own, once without obfuscation and once requiring it (the
// fake's key agreement, its answers and its client id are what a real client takes), and the
// server list amuled writes afterwards loads in the engine's reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../engine_test_env.h"
#include "emule/emule_server/emule_server_protocol.h"
#include "emule/emule_utility/emule_memory_slab.h"
#include "nb_test_support.h"

namespace {

std::string script() { return nbtest::source_dir() + "/tests/download_engine/src/emule/emule_server/amuled_login.py"; }

// Why the check cannot run here; empty when it can.
std::string refused() {
  int status = 0;
  nbtest::run_command("command -v amuled >/dev/null 2>&1", &status);
  if (status != 0) return "amuled is not installed (scripts/install-deps.sh installs it)";
  const std::string out = nbtest::run_command("unshare -n true 2>&1", &status);
  if (status != 0) return "no network namespace: " + out;
  return "";
}

class FakeServerAgainstAmuled : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(emule_init_memory_slab(), 0);
  }
  void TearDown() override {
    emule_uninit_memory_slab();
    EngineTest::TearDown();
  }
};

TEST_F(FakeServerAgainstAmuled, AmuledLogsInPlainAndWithObfuscationRequired) {
  const std::string why = refused();
  if (!why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* mode;
    const char* connection;
  };
  for (const Case& c : {Case{"plain", "connect 1 plain"}, Case{"required", "connect 1 obfuscated"}}) {
    nbtest::TempDir dir;
    int status = 0;
    const std::string out = nbtest::run_command("unshare -n /usr/bin/python3 " + script() + " --mode " + c.mode +
                                                    " --dir " + dir.path() + " 2>&1",
                                                &status);
    ASSERT_EQ(status, 0) << c.mode << ": " << out << "\n" << nbtest::read_file(dir.file("cfg/logfile"));
    const std::vector<std::string> lines = nbtest::read_lines(dir.file("fake.log"));
    ASSERT_FALSE(lines.empty()) << c.mode;
    EXPECT_EQ(lines[0], c.connection) << c.mode;
    std::string login;
    bool replied = false;
    for (const std::string& l : lines) {
      if (l.rfind("tcp e3 01 ", 0) == 0 && login.empty()) login = l.substr(10);
      if (l.rfind("reply 835e6fc4 ", 0) == 0) replied = true;
    }
    EXPECT_EQ(replied, std::string(c.mode) == "required") << "the client's obfuscation reply, checked by the fake";
    // The login: amuled's user hash (bytes 5 and 14 mark its kind), client id 0, then its tags.
    ASSERT_GE(login.size(), 44u) << c.mode;
    EXPECT_EQ(login.substr(10, 2), "0e") << login;
    EXPECT_EQ(login.substr(28, 2), "6f") << login;
    EXPECT_EQ(login.substr(32, 8), "00000000") << login;

    const std::string met = nbtest::read_file(dir.file("cfg/server.met"));
    emule_server_set set;
    EXPECT_EQ(emule_server_met_parse(met.data(), static_cast<u32>(met.size()), &set), 0) << c.mode;
    ASSERT_EQ(set.size(), 1u) << c.mode;
    EXPECT_EQ(set.begin()->second._ip, 0x0101010Au) << "10.1.1.1";
    EXPECT_EQ(set.begin()->second._udp_flags, 0x600u);
  }
}

}  // namespace
