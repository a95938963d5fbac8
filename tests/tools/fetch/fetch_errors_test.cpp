// How nb_fetch shows a failure: the code a person can look up and a short text, also for the
// detailed code of a stalled download, whose high bits are flags and not a number to show.
#include <gtest/gtest.h>

#include "fetch_errors.h"

namespace {

TEST(FetchErrors, CodesAreShownAsTheirNumberAndAText) {
  struct Case {
    s64 code;
    const char* shown;
  } const cases[] = {
      {2147492898, "9250 (the server ignores ranges where one is needed; nothing else delivered data)"},
      {0x80000000ll | 0x90000 | 404, "404 (the server answered HTTP 404; nothing else delivered data)"},
      {0x80000000ll | 0x4000000, "130 (the download stalled: no source delivered data)"},
      {9233, "9233 (the server's lengths cannot be right (too large, not a number, or differing))"},
      {416, "416 (the server answered HTTP 416)"},
      {-1, "-1 (no answer in time, or a failure inside the engine)"},
      {4294967295ll, "-1 (no answer in time, or a failure inside the engine)"},
      {70000, "70000 (no text for this code)"},
  };
  for (const Case& c : cases) EXPECT_EQ(fetch_describe_code(c.code), c.shown) << c.code;
  // A system error number is shown with the system's text; the data manager's failures share
  // their numbers with some of them, and both readings are given.
  EXPECT_EQ(fetch_describe_code(111).rfind("111 (", 0), 0u);
  EXPECT_GT(fetch_describe_code(111).size(), 8u);
  EXPECT_EQ(fetch_describe_code(108).rfind("108 (the file could not be written, or ", 0), 0u);
}

}  // namespace
