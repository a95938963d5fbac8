// eMule sources and their key, and a link without its record.
#include <gtest/gtest.h>

#include "connect_manager/resource.h"
#include "emule/emule_data_manager/emule_data_manager.h"
#include "emule/emule_pipe/emule_pipe.h"
#include "emule/emule_utility.h"

namespace {

// The link itself is complete, so the -1 comes from the null record.
TEST(EmuleStub, ALinkWithoutItsRecordIsRefused) {
  EXPECT_EQ(emule_extract_ed2k_link("ed2k://|file|a|1|0123456789ABCDEF0123456789ABCDEF|/", nullptr),
            -1);
}

TEST(EmuleStub, SourcesAreMadeOfTheirKindAndKeyedByIdAndPort) {
  resource* res = nullptr;
  ASSERT_EQ(emule_resource_create(&res, 0x12AB34CD, 4662, 0, 0), 0);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(get_resource_type(res), static_cast<u32>(EMULE_RESOURCE_TYPE));
  resource other{};
  // A resource of another kind is refused and left alone, which matters here because this one
  // lives on the stack.
  init_resource_info(&other, HTTP_RESOURCE);
  resource* wrong = &other;
  EXPECT_EQ(emule_resource_destroy(&wrong), -1);
  // On success the caller's pointer is cleared as well, so it cannot be used again.
  EXPECT_EQ(emule_resource_destroy(&res), 0);
  EXPECT_EQ(res, nullptr);
  u32 key = 0;
  EXPECT_EQ(emule_get_peer_hash_value(0x12AB34CD, 4662, &key), 0x04E13A82u);
  EXPECT_EQ(key, 0x04E13A82u);
  EXPECT_EQ(emule_can_abandon_resource(nullptr, nullptr), 1);

  // Starts at 1, so a sum of zero shows that the call wrote all four counters.
  u64 bytes[5] = {1, 1, 1, 1, 1};
  EXPECT_EQ(emule_get_dl_bytes(nullptr, &bytes[0], &bytes[1], &bytes[2], &bytes[3], nullptr), 0);
  EXPECT_EQ(bytes[0] + bytes[1] + bytes[2] + bytes[3], 0u);
  EXPECT_EQ(emule_get_gcid(nullptr, nullptr), 0);
}

}  // namespace
