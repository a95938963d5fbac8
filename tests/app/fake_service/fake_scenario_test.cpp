// Scenario files: the default one seeds every model; a malformed one is refused with its line
// and seeds nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/fake_service/fake_kom.h"
#include "app/fake_service/fake_scenario.h"
#include "nb_test_support.h"

namespace {

// Scenario files are loaded into a Scenario and checked: load_scenario returns 0 on success, or -1
// with a message that starts with a line number. The tests read the default file, then write bad
// texts to a temporary directory and load those, and finally build a FakeKom from a launch option
// that carries the path.
std::string default_path() {
  return std::string(std::getenv("NB_SOURCE_DIR")) + "/app/fake_service/scenarios/default.xml";
}

TEST(FakeScenario, DefaultScenarioSeedsEveryModel) {
  fakekom::Scenario s;
  std::string error;
  ASSERT_EQ(fakekom::load_scenario(default_path(), &s, &error), 0) << error;
  EXPECT_TRUE(s.member.present);
  EXPECT_STREQ(s.member.info._name, "demo");
  EXPECT_EQ(s.login_codes.at("locked"), 6);
  // ASSERT rather than EXPECT, because the lines below index into the vector.
  ASSERT_EQ(s.cloud_tasks.size(), 6u);
  EXPECT_EQ(s.cloud_tasks[0].info._res_type, 5u);
  EXPECT_EQ(s.cloud_tasks[0].files.size(), 3u);
  EXPECT_EQ(s.cloud_tasks[1].info._playable, 1u);
  // This size and the next task's sit on either side of 3 MiB: 3145728 - 1 and exactly 3145728.
  EXPECT_EQ(s.cloud_tasks[2].info._file_size, 3145727u);
  EXPECT_EQ(s.cloud_tasks[3].info._file_size, 3145728u);
  EXPECT_STREQ(s.cloud_tasks[3].info._cookie, "Cookie: dl=4");
  EXPECT_STRNE(s.cloud_tasks[3].info._nubisk_url, "");
  ASSERT_EQ(s.pages.size(), 1u);
  EXPECT_EQ(s.pages[0].links.size(), 4u);
  EXPECT_EQ(s.torrents.size(), 2u);
  EXPECT_EQ(s.http.size(), 4u);
  EXPECT_EQ(s.http[2].body.size(), 20000u);
  EXPECT_EQ(s.url_sizes.size(), 1u);
}

TEST(FakeScenario, MalformedFilesAreRefusedWithTheirLine) {
  const struct {
    const char* name;
    const char* text;
    const char* error;
  } cases[] = {
      {"unknown element", "<scenario>\n\n  <members/>\n</scenario>\n", "line 3: unexpected element <members>"},
      {"element out of place", "<scenario>\n<file name=\"a\"/>\n</scenario>", "line 2: unexpected element <file>"},
      {"bad number", "<scenario>\n<cloud>\n<task id=\"x1\"/></cloud></scenario>",
       "line 3: bad attribute id=\"x1\" of <task>"},
      {"short hex", "<scenario><torrent path=\"a\"\n info_hash=\"abc\"/></scenario>",
       "line 1: bad attribute info_hash=\"abc\" of <torrent>"},
      {"unknown attribute", "<scenario>\n<http url=\"u\" colour=\"red\"/></scenario>",
       "line 2: bad attribute colour=\"red\" of <http>"},
      {"not XML", "<scenario>\n<member>\n</scenario>", "line 3: not a readable XML file (7)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nbtest::TempDir dir;
    ASSERT_TRUE(nbtest::write_file(dir.file("s.xml"), c.text));
    fakekom::Scenario s;
    // A marker value: a load that wrote to the Scenario before failing would overwrite it.
    s.cookie = "untouched";
    std::string error;
    EXPECT_EQ(fakekom::load_scenario(dir.file("s.xml"), &s, &error), -1);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(s.cookie, "untouched") << "nothing seeded";
    EXPECT_TRUE(s.cloud_tasks.empty());
  }
}

TEST(FakeScenario, LaunchOptionNamesTheScenario) {
  std::string error;
  auto fake = FakeKom::from_launch_option("--service=fake:" + default_path(), &error);
  ASSERT_NE(fake, nullptr) << error;
  EXPECT_EQ(fake->kom_nubisk_is_url_downloadable("magnet:?xt=urn:btih:00"), 1);
  EXPECT_EQ(FakeKom::from_launch_option("--service=fake:", &error), nullptr);
  EXPECT_EQ(FakeKom::from_launch_option("--service=fake:/no/such.xml", &error), nullptr);
  EXPECT_EQ(error.rfind("line 0:", 0), 0u) << error;
}

}  // namespace
