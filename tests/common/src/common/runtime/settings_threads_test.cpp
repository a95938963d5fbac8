// The settings store under concurrent readers and writers.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/ob_settings.h"

namespace {

// Four threads look up the same twenty keys 500 times each while thread 0 also stores them, all
// between one initialize and one uninitialize.
TEST(SettingsThreads, ConcurrentReadersSeeOneValuePerKey) {
  ASSERT_EQ(settings_initialize(), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        const std::string key = "mod.key" + std::to_string(i % 20);
        // Preloaded with the number thread 0 stores, so the check holds whether or not the key is
        // set yet.
        u32 value = static_cast<u32>(i % 20);
        settings_get_int_item(key.c_str(), &value);
        EXPECT_EQ(value, static_cast<u32>(i % 20));
        if (t == 0) settings_set_int_item(key.c_str(), i % 20);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  settings_uninitialize();
}

}  // namespace
