// The P2P peer resource: creation and the functions over it.
#include "p2p_data_pipe/p2p_data_pipe.h"

#include <gtest/gtest.h>

#include <cstring>

#include "connect_manager/data_pipe.h"

namespace {

// The id must supply at least P2P_PEER_ID_LEN characters. GCID and file size are the same for
// every peer made here, so two of them differ only in the arguments or in what a test changes
// afterwards.
p2p_resource make_peer(const char* id, u8 capability, u8 from) {
  p2p_resource peer{};
  init_resource_info(&peer._base, P2P_RESOURCE);
  std::memcpy(peer._peer_id, id, P2P_PEER_ID_LEN);
  std::memset(peer._gcid, 0xAB, P2P_GCID_LEN);
  peer._file_size = 1 << 20;
  peer._peer_capability = capability;
  peer._res_from = from;
  return peer;
}

TEST(P2pResource, AResourceHoldsWhatItWasMadeWithAndAPipeNeedsAPeer) {
  EXPECT_EQ(init_p2p_module(), 0);
  resource* res = nullptr;
  u8 gcid[P2P_GCID_LEN];
  std::memset(gcid, 0x11, sizeof gcid);
  ASSERT_EQ(p2p_resource_create(&res, "0123456789ABCDEF", gcid, 1234, 0x41, 0x0100007F, 80, 81, 9,
                                P2P_FROM_PEER_HUB),
            0);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(get_resource_type(res), static_cast<u32>(P2P_RESOURCE));
  const p2p_resource* peer = reinterpret_cast<const p2p_resource*>(res);
  EXPECT_STREQ(peer->_peer_id, "0123456789ABCDEF");
  EXPECT_EQ(std::memcmp(peer->_gcid, gcid, P2P_GCID_LEN), 0);
  EXPECT_EQ(peer->_file_size, 1234u);
  EXPECT_EQ(p2p_get_capability(res), 0x41);
  EXPECT_EQ(peer->_ip, 0x0100007Fu);
  EXPECT_EQ(peer->_tcp_port, 80);
  EXPECT_EQ(peer->_udp_port, 81);
  EXPECT_EQ(p2p_get_res_level(res), 9u);
  EXPECT_EQ(p2p_get_from(res), static_cast<u32>(P2P_FROM_PEER_HUB));
  EXPECT_EQ(p2p_resource_destroy(&res), 0);
  EXPECT_EQ(res, nullptr);
  // Starts non-null, so the null check below proves that a failed create clears the output
  // pointer.
  data_pipe* pipe = reinterpret_cast<data_pipe*>(0x1);
  EXPECT_EQ(p2p_pipe_create(nullptr, nullptr, &pipe, nullptr), -1);
  EXPECT_EQ(pipe, nullptr);
  EXPECT_EQ(get_p2p_capability(), 105u);
  EXPECT_EQ(uninit_p2p_module(), 0);
}

TEST(P2pResource, PeerResourceQueriesByKind) {
  p2p_resource cdn = make_peer("0123456789abcdef", 0x10, P2P_FROM_CDN_MANAGER);
  resource server{};
  init_resource_info(&server, HTTP_RESOURCE);
  EXPECT_EQ(p2p_get_from(&cdn._base), static_cast<u32>(P2P_FROM_CDN_MANAGER));
  // A resource that is not a peer has no origin field to read, so the query answers with this
  // fixed value.
  EXPECT_EQ(p2p_get_from(&server), 5u);
  EXPECT_EQ(p2p_is_cdn_resource(&cdn._base), 1);
  EXPECT_EQ(p2p_is_cdn_resource(&server), 0);
  EXPECT_EQ(p2p_get_capability(&cdn._base), 0x10);
  EXPECT_EQ(p2p_get_capability(&server), 0);
  // Differs from cdn in both capability and origin.
  p2p_resource plain = make_peer("0123456789abcdef", 0x41, P2P_FROM_PEER_HUB);
  EXPECT_EQ(p2p_is_cdn_resource(&plain._base), 0);

  // Destroying anything but a peer is refused and the pointer is left alone. Here it points at a
  // local variable, which must not be freed.
  resource* gone = &server;
  EXPECT_EQ(p2p_resource_destroy(&gone), -1);
  EXPECT_EQ(gone, &server);
}

TEST(P2pResource, PeersAreEqualBySameGcidSizeAndIdInAnyCase) {
  p2p_resource a = make_peer("0123456789abcdef", 0, 1);
  // Capability and origin differ as well as letter case, and none of them counts for equality.
  p2p_resource b = make_peer("0123456789ABCDEF", 1, 3);
  EXPECT_EQ(is_peer_res_equal(&a._base, &b._base), 1);
  b._file_size += 1;
  EXPECT_EQ(is_peer_res_equal(&a._base, &b._base), 0);
  // Restores the size, so the next check fails on the GCID alone.
  b._file_size = a._file_size;
  b._gcid[19] = 0;
  EXPECT_EQ(is_peer_res_equal(&a._base, &b._base), 0);
  p2p_resource c = make_peer("0123456789abcdeX", 0, 1);
  EXPECT_EQ(is_peer_res_equal(&a._base, &c._base), 0);
  resource server{};
  init_resource_info(&server, HTTP_RESOURCE);
  // -1 means the two cannot be compared and 0 means different peers, so a caller must test for 1
  // and not merely for non-zero.
  EXPECT_EQ(is_peer_res_equal(&a._base, &server), -1);
  EXPECT_EQ(is_peer_res_equal(&server, &a._base), -1);
}

TEST(P2pResource, LackingInfoIsCopiedBetweenPeersOnly) {
  p2p_resource fresh = make_peer("0123456789abcdef", 0, 4);
  p2p_resource known = make_peer("0123456789abcdef", 0x41, 1);
  known._ip = 0x0201A8C0;
  known._tcp_port = 1080;
  known._udp_port = 3027;
  set_resource_level(&known._base, 7);
  // The destination comes first; 1 reports that the details were copied, 0 that a resource was not
  // a peer.
  EXPECT_EQ(p2p_resource_copy_lack_info(&fresh._base, &known._base), 1);
  EXPECT_EQ(fresh._peer_capability, 0x41);
  EXPECT_EQ(fresh._ip, known._ip);
  EXPECT_EQ(fresh._tcp_port, 1080);
  EXPECT_EQ(fresh._udp_port, 3027);
  EXPECT_EQ(p2p_get_res_level(&fresh._base), 7u);
  EXPECT_EQ(fresh._res_from, 4);  // the origin stays
  resource server{};
  init_resource_info(&server, HTTP_RESOURCE);
  EXPECT_EQ(p2p_resource_copy_lack_info(&server, &known._base), 0);
}

TEST(P2pResource, PeerHashKeys) {
  const u32 ip = 0x0201A8C0;  // 192.168.1.2 as stored
  u32 key = 0;
  EXPECT_EQ(get_peer_hash_value("0123456789ABCDEF", 16, ip, 3027, &key), 0);
  // Pins the exact key, so any change to the hash or to the byte order of its inputs shows up
  // here.
  EXPECT_EQ(key, 0x0885B94Bu);
  u32 other = 0;
  // Only the port changes, which shows that it takes part in the key.
  get_peer_hash_value("0123456789ABCDEF", 16, ip, 3028, &other);
  EXPECT_NE(other, key);
  EXPECT_LT(other, 0x80000000u);
  // The id length must be exactly 16; a shorter one is refused, as is a null id.
  EXPECT_EQ(get_peer_hash_value("0123456789ABCDEF", 15, ip, 3027, &key), -1);
  EXPECT_EQ(get_peer_hash_value(nullptr, 16, ip, 3027, &key), -1);
}

}  // namespace
