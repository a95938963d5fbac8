// The eMule peer side of a build without eMule sources: no resource or pipe, and the source key.
#include <gtest/gtest.h>

#include "connect_manager/resource.h"
#include "emule/emule_data_manager/emule_data_manager.h"
#include "emule/emule_pipe.h"
#include "emule/emule_utility.h"

namespace {

TEST(EmuleStub, ALinkWithoutItsRecordIsRefused) {
  EXPECT_EQ(emule_extract_ed2k_link("ed2k://|file|a|1|0123456789ABCDEF0123456789ABCDEF|/", nullptr),
            -1);
}

TEST(EmuleStub, NoSourceJoinsAndTheKeyIsStillComputed) {
  resource* res = reinterpret_cast<resource*>(0x1);
  EXPECT_EQ(emule_resource_create(&res, 0x12AB34CD, 4662, 0, 0), -1);
  EXPECT_EQ(res, nullptr);
  data_pipe* pipe = reinterpret_cast<data_pipe*>(0x1);
  EXPECT_EQ(emule_pipe_create(&pipe, nullptr, nullptr), -1);
  EXPECT_EQ(pipe, nullptr);
  u32 key = 0;
  EXPECT_EQ(emule_get_peer_hash_value(0x12AB34CD, 4662, &key), 0x04E13A82u);
  EXPECT_EQ(key, 0x04E13A82u);
  EXPECT_EQ(emule_can_abandon_resource(nullptr, nullptr), 1);

  u64 bytes[5] = {1, 1, 1, 1, 1};
  EXPECT_EQ(emule_get_dl_bytes(nullptr, &bytes[0], &bytes[1], &bytes[2], &bytes[3], nullptr), 0);
  EXPECT_EQ(bytes[0] + bytes[1] + bytes[2] + bytes[3], 0u);
  EXPECT_EQ(emule_get_gcid(nullptr, nullptr), 0);
}

}  // namespace
