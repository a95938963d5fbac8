// The routing table's pieces without a loop: settings, node ids, the bucket tree, old nodes and
// the ping queue.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/list.h"
#include "common/ob_local_ip.h"
#include "common/ob_settings.h"
#include "interface/ob_network.h"
#include "interface/ob_os.h"
#include "res_query/dk_res_query/dk_res_query.h"
#include "res_query/dk_res_query/dk_setting.h"
#include "res_query/dk_res_query/k_bucket.h"
#include "res_query/dk_res_query/k_node.h"
#include "res_query/dk_res_query/ping_handler.h"

namespace {

// Every test starts with fresh settings, list, node and bucket pools, and with the test clock in
// place of the real one, so ages are worked out from a known time and nothing has to sleep.
class DkTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(settings_initialize(), 0);
    ASSERT_EQ(list_alloctor_init(), 0);
    ASSERT_EQ(k_node_init_slabs(), 0);
    ASSERT_EQ(kb_init_slabs(), 0);
    ob_test_clock_enable(1000000000000ull);
  }
  // The pools go in the reverse order of SetUp: buckets before the nodes they hold, the list
  // allocator after both, the settings store last. The interfaces and the local address are reset
  // too, because the id test changes them for the whole process.
  void TearDown() override {
    ob_test_clock_disable();
    ob_test_reset_interfaces();
    ob_set_local_ip(0);
    kb_uninit_slabs();
    k_node_uninit_slabs();
    list_alloctor_uninit();
    dk_setting_uninit();
    settings_uninitialize();
  }
};

TEST_F(DkTable, SettingsComeFromAnEmptyStoreWithTheirDefaults) {
  ASSERT_EQ(dk_setting_init(), 0);
  EXPECT_EQ(g_dk_setting._time_out_interval, 5000u);
  EXPECT_EQ(g_dk_setting._node_old_time, 120u);
  EXPECT_EQ(g_dk_setting._dht_udp_port, 666u);
  EXPECT_EQ(g_dk_setting._kad_udp_port, 888u);
  EXPECT_EQ(g_dk_setting._dht_bucket_k, 8u);
  EXPECT_EQ(g_dk_setting._kad_bucket_k, 20u);
  EXPECT_EQ(g_dk_setting._res_query_interval, 360u);
  EXPECT_STREQ(g_dk_setting._dht_cfg_path, "./dht.cfg");
  EXPECT_STREQ(g_dk_setting._dht_boot_list, DK_DEFAULT_DHT_BOOT_LIST);
  // The store now holds every default.
  const std::vector<std::pair<const char*, const char*>> stored = {
      {"dk_setting._manager_idle_count", "60"},   {"dk_setting._avg_node_num", "128"},
      {"dk_setting._kad_cfg_path", "./kad.cfg"},  {"dk_setting._socket_packet_max_num", "50"},
      {"dk_setting._dht_boot_list", DK_DEFAULT_DHT_BOOT_LIST}};
  for (const auto& [key, value] : stored) {
    // The buffer starts with a word that is none of the defaults, so a key absent from the store
    // cannot pass by leaving it untouched.
    char text[SETTINGS_ITEM_SIZE] = "missing";
    settings_get_str_item(key, text);
    EXPECT_STREQ(text, value) << key;
  }
  // A value set before the start wins.
  settings_set_int_item("dk_setting._manager_idle_count", 7);
  // The second start reads the store again without an uninit in between; it must find 7 there and
  // not put back the default of 60.
  ASSERT_EQ(dk_setting_init(), 0);
  EXPECT_EQ(g_dk_setting._manager_idle_count, 7u);
}

TEST_F(DkTable, NodeIdsCarryTheHardwareAddressAndTheirCheck) {
  struct Case {
    u32 length;
    bool mac;
    const char* local_ip;
    const char* text;  // the bytes before the check
    u16 check;
  };
  // With 20 bytes the text is EMB, the twelve hex digits of the address and XXX up to byte 18;
  // without an address X fills all fifteen places. The first two rows differ only in the local
  // address: 0x6608 is 0x99f7 with all sixteen bits flipped. With 16 bytes only 14 are left for
  // text, so the final E of the address gives way to the check.
  const Case cases[] = {
      {20, true, "8.8.8.8", "EMB001A2B3C4D5EXXX", 0x99f7},
      {20, true, "192.168.1.2", "EMB001A2B3C4D5EXXX", 0x6608},  // private: inverted
      {20, false, "8.8.8.8", "EMBXXXXXXXXXXXXXXX", 0x1f0b},
      {16, true, "8.8.8.8", "EMB001A2B3C4D5", 0x906d},  // the check overwrites the last digit
  };
  for (const Case& c : cases) {
    ob_net_interface eth{};
    std::strcpy(eth.name, "eth0");
    eth.ipv4 = inet_addr(c.local_ip);
    eth.is_up = 1;
    const u8 mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    if (c.mac) {
      std::memcpy(eth.mac, mac, 6);
      eth.has_mac = 1;
    }
    ob_test_set_interfaces(&eth, 1);
    ob_set_local_ip(inet_addr(c.local_ip));
    u8 id[20] = {};
    ASSERT_EQ(k_node_generate_id(id, c.length), 0);
    const std::string text(reinterpret_cast<char*>(id), c.length - 2);
    EXPECT_EQ(text, c.text) << c.length << " " << c.local_ip;
    // The check sits in the last two bytes, low byte first: 0x99f7 is stored as f7, then 99.
    EXPECT_EQ(id[c.length - 2] | (id[c.length - 1] << 8), c.check) << c.text << " " << c.local_ip;
  }
  u8 small[9];
  EXPECT_EQ(k_node_generate_id(small, sizeof small), -1);
}

TEST_F(DkTable, KadNodeInfosTakeOnlySixteenByteIds) {
  const u8 id[17] = {1, 2, 3};
  node_info* info = nullptr;
  // One byte too many is refused with the module's own error, and no info has to be destroyed
  // afterwards.
  EXPECT_EQ(kad_node_info_creater(1, 2, 8, id, 17, &info), DK_ERR_KAD_BAD_ID);
  ASSERT_EQ(kad_node_info_creater(1, 2, 8, id, 16, &info), 0);
  EXPECT_EQ(std::memcmp(info->_id, id, 16), 0);
  kad_node_info_destoryer(info);
  // No id at all is also accepted and leaves _id null, so a reader of an info must test _id before
  // using it.
  ASSERT_EQ(kad_node_info_creater(1, 2, 8, nullptr, 0, &info), 0);
  EXPECT_EQ(info->_id, nullptr);
  kad_node_info_destoryer(info);
}

// A DHT tree at the default bucket settings, measured against a local id of 0x55 bytes.
class DkBuckets : public DkTable {
 protected:
  // The base comes first because nodes and buckets are taken from its pools, and the local id must
  // be ready before the root is created from it. TearDown runs the same chain backwards.
  void SetUp() override {
    DkTable::SetUp();
    std::memset(local_, 0x55, sizeof local_);
    ASSERT_EQ(k_distance_init_with_bytes(&local_id_, local_, 20), 0);
    ASSERT_EQ(kb_create_root(&setting_, &local_id_, &root_), 0);
  }
  void TearDown() override {
    kb_destory(root_);
    k_distance_uninit(&local_id_);
    DkTable::TearDown();
  }
  // A node at the given distance from the local id.
  k_node* node_at(const u8 (&distance)[20], u16 port = 1) {
    u8 id[20];
    // XOR undoes itself, so measuring this id against the local one gives the wanted distance
    // back: 0x55 with distance 0x08 becomes 0x5D, and 0x5D ^ 0x55 is 0x08 again.
    for (int i = 0; i < 20; ++i) id[i] = local_[i] ^ distance[i];
    k_node* n = nullptr;
    EXPECT_EQ(k_node_create(DK_TYPE_DHT, id, 20, 0x0100007F, port, &n), 0);
    return n;
  }
  // A node that was added belongs to the tree; a refused one still belongs to the caller and is
  // destroyed here.
  int add(const u8 (&distance)[20], u16 port = 1) {
    k_node* n = node_at(distance, port);
    const int ret = kb_add_node(root_, n, 1);
    if (ret != 0) k_node_destory(n);
    return ret;
  }

  k_bucket_setting setting_{160, 4, 8, 1, DK_TYPE_DHT};
  u8 local_[20];
  k_distance local_id_{};
  k_bucket* root_ = nullptr;
};

TEST_F(DkBuckets, BeyondTheMinimumLevelOnlyBucketsNearTheLocalIdSplit) {
  struct Case {
    u8 first_byte;  // the distance's first six bits pick the bucket at depth 6
    int ninth;
    u32 count;
  };
  // 000010: the bucket of path value 2 at depth 6 may not split; 000000 holds distance 0.
  for (const Case c : {Case{0x08, -1, 8}, Case{0x00, 0, 9}}) {
    // SetUp has already made a root; each case swaps it for an empty one so that the counts do not
    // add up.
    kb_destory(root_);
    ASSERT_EQ(kb_create_root(&setting_, &local_id_, &root_), 0);
    for (u8 j = 0; j < 9; ++j) {
      u8 d[20] = {};
      d[0] = c.first_byte;
      // Values 1 to 9 here keep the nodes apart. They share their first 84 bits and part at the
      // next one, which only 8 and 9 have set. With 0x08 in front the ninth node meets a full
      // bucket of eight and is refused; with 0x00 the bucket may split and all nine stay.
      d[10] = static_cast<u8>(j + 1);
      EXPECT_EQ(add(d), j < 8 ? 0 : c.ninth) << int(c.first_byte) << " node " << int(j);
    }
    EXPECT_EQ(kb_node_count(root_), c.count);
  }
}

TEST_F(DkBuckets, ANodeEqualFromTheSecondByteOnReplacesTheOldOne) {
  u8 d[20] = {};
  d[5] = 9;
  ASSERT_EQ(add(d, 100), 0);
  d[0] = 0x01;  // the first byte is not compared
  ASSERT_EQ(add(d, 200), 0);
  EXPECT_EQ(kb_node_count(root_), 1u);
  std::vector<k_node*> near;
  // The count is read and written: five are asked for, one is found, and four remain as still
  // wanted.
  u32 want = 5;
  kb_get_nearst_node(root_, &local_id_, &near, &want);
  ASSERT_EQ(near.size(), 1u);
  EXPECT_EQ(near[0]->_port, 200);
  EXPECT_EQ(want, 4u);
}

TEST_F(DkBuckets, ASilentNodeIsPingedEachTimeItIsOldThenDropped) {
  u32 t0 = 0;
  ob_time(&t0);
  u8 d[20] = {};
  d[3] = 1;
  ASSERT_EQ(add(d), 0);
  std::vector<k_node*> old;
  // At 60 of the 120 allowed the node is still young and must not be listed.
  kb_get_old_node_list(root_, t0 + 60, 120, 3, &old);
  EXPECT_TRUE(old.empty());
  for (u32 round = 1; round <= 4; ++round) {
    old.clear();
    // The limit is inclusive: at exactly 120 the node is listed, and each listing raises
    // _old_count by one. The fourth round, at 480, still lists it although the count then passes
    // the 3 given as the limit.
    kb_get_old_node_list(root_, t0 + 120 * round, 120, 3, &old);
    ASSERT_EQ(old.size(), 1u) << round;
    EXPECT_EQ(old[0]->_old_count, round);
  }
  old.clear();
  // The next call finds the count at 4, above 3, so it removes the node from the tree instead of
  // listing it.
  kb_get_old_node_list(root_, t0 + 600, 120, 3, &old);
  EXPECT_TRUE(old.empty());
  EXPECT_EQ(kb_node_count(root_), 0u);
}

TEST_F(DkTable, ThePingQueueIgnoresNodesOnceMoreThan150Wait) {
  ASSERT_EQ(dk_setting_init(), 0);
  ping_handler queue;
  ph_init(&queue, DK_TYPE_DHT);
  // Each call passes a different address, and a node that is ignored still returns 0, so a caller
  // cannot tell it from a queued one. The limit lets a node in while 150 wait, which makes 151 the
  // most; the last nine of the 160 are dropped.
  for (u32 i = 0; i < 160; ++i) EXPECT_EQ(ph_ping_node(&queue, i, 6881, 0), 0);
  EXPECT_EQ(ph_waiting(&queue), 151u);
  ph_uninit(&queue);
}

}  // namespace
