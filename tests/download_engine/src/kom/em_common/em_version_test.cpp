// The engine version test and the service's own version text, over a scripted engine version.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kom/em_common/em_common.h"
#include "kom/em_common/em_engine.h"

namespace {

// Puts a copy of the engine's operation table in place of the real one, with only the version call
// replaced. That call returns this pointer each time, so a test changes the engine's version by
// assigning it, and TearDown restores both.
const char* g_engine_version = "1.8.0.0";
const char* scripted_version() { return g_engine_version; }

class ScriptedVersion : public ::testing::Test {
 protected:
  void SetUp() override {
    ops_ = *em_real_engine();
    ops_.get_version = scripted_version;
    // The table is a member of the fixture, so TearDown must unset it before the object goes away.
    em_set_engine(&ops_);
  }
  void TearDown() override {
    em_set_engine(nullptr);
    g_engine_version = "1.8.0.0";
  }
  em_engine_ops ops_{};
};

struct VersionCase {
  const char* version;
  int ok;
};

TEST_F(ScriptedVersion, EngineVersionsFrom133Pass) {
  const VersionCase cases[] = {
      {"1.3.3.0", 1}, {"2.0", 1},     {"1.4.0", 1},   {"1.8.0.0", 1}, {"10.0.0.0", 1},
      {"1.3.3", 0},   {"2", 0},       {"1.3.2.9", 0}, {"1.2.9.9", 0}, {"0.9.9.9", 0},
      {"", 0},        {"1.3", 0},     {"x.1", 0},
  };
  for (const VersionCase& c : cases) {
    g_engine_version = c.version;
    EXPECT_EQ(em_is_ko_version_ok(), c.ok) << "version \"" << c.version << "\"";
  }
  EXPECT_EQ(em_is_version_ok(nullptr), 0);
}

TEST_F(ScriptedVersion, OwnVersionCarriesTheEngineTextOnlyWhenItFits) {
  g_engine_version = "1.8.0.0";
  char buffer[64];
  ASSERT_EQ(em_get_version(buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "1.8.0 -- 1.8.0.0");
  // "1.8.0 -- 1.8.0.0" needs 17 bytes with its terminator.
  char exact[17];
  ASSERT_EQ(em_get_version(exact, sizeof exact), 0);
  EXPECT_STREQ(exact, "1.8.0 -- 1.8.0.0");
  // One byte short, so the engine's part is left out whole, not cut.
  char short_buffer[16];
  std::memset(short_buffer, 'x', sizeof short_buffer);
  ASSERT_EQ(em_get_version(short_buffer, sizeof short_buffer), 0);
  EXPECT_STREQ(short_buffer, "1.8.0");
  // Here the service's own version is cut, still with a terminator.
  char tiny[4];
  ASSERT_EQ(em_get_version(tiny, sizeof tiny), 0);
  EXPECT_STREQ(tiny, "1.8");
  EXPECT_NE(em_get_version(nullptr, 8), 0);
}

}  // namespace
