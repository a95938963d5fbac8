// DHT and KAD without DHT and KAD: every call is accepted and nothing runs.
#include "res_query/dk_res_query/dk_res_query.h"

#include <gtest/gtest.h>

namespace {

TEST(DkStub, ModuleStartsAndSearchesAreAccepted) {
  EXPECT_EQ(dk_init_module(), 0);
  const u8 key[20] = {};
  int requester = 0;
  EXPECT_EQ(dk_register_qeury(key, sizeof(key), &requester, 0, DK_TYPE_DHT), 0);
  EXPECT_EQ(dk_unregister_qeury(&requester, DK_TYPE_DHT), 0);
  EXPECT_EQ(kad_add_routing_node(0x0100007F, 888, 8), 0);
  EXPECT_EQ(dht_register_res_handler(nullptr), 0);
  EXPECT_EQ(dk_uninit_module(), 0);
}

}  // namespace
