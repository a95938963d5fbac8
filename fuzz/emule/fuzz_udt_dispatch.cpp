// Fuzzes the dispatch of 0xF1 datagrams: the input is cut into datagrams (u8 sender, u16 length,
// bytes) fed to a device connected to one peer and traversing to another, with a read pending.
// Datagrams are at most a receive buffer long, as the UDP device hands them over. Any bytes leave
// the queues consistent (what is held is what is queued) and the close frees everything (the
// sanitizer's leak check).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/mempool.h"
#include "emule/emule_transfer_layer/emule_udp_device.h"
#include "emule/emule_transfer_layer/emule_udt.h"

namespace {

const u8 kOwn[16] = {1, 2, 3, 4, 5, 14, 7, 8, 9, 10, 11, 12, 13, 14, 111, 16};
const u8 kPeer[16] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 14, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 111, 0xB0};
const u8 kOther[16] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 14, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 111, 0xD0};
constexpr u32 kPeerIp = 0x0900007F, kServerIp = 0x0500007F;
constexpr u16 kPeerPort = 4672;

int drop(char* buffer, u32, u32, u16) {
  ob_free(buffer);
  return 0;
}

const emule_udt_owner kOwner{nullptr, nullptr, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  emule_udt_test_set_output(drop);
  emule_nat_test_set_server(kServerIp);
  emule_udt_init(kOwn);
  emule_udt_device* connected = nullptr;
  emule_udt_device* traversing = nullptr;
  emule_udt_device_create(&connected, &kOwner, nullptr);
  emule_udt_device_create(&traversing, &kOwner, nullptr);
  emule_udt_test_connect(connected, kPeer, kPeerIp, kPeerPort, 0x01020304);  // no loop: no timer
  emule_udt_device_connect(traversing, kOther);
  static char read_buffer[4096];
  emule_udt_device_recv(connected, read_buffer, sizeof read_buffer, 0);
  size_t at = 0;
  while (at + 3 <= size) {
    const u8 sender = data[at];
    const size_t declared = static_cast<size_t>(data[at + 1]) | static_cast<size_t>(data[at + 2]) << 8;
    const size_t n = std::min<size_t>({declared, size - at - 3, EMULE_UDP_BUFFER_SIZE});
    at += 3;
    void* block = nullptr;
    if (n == 0 || ob_malloc(static_cast<u32>(n), &block) != 0) continue;
    std::memcpy(block, data + at, n);
    at += n;
    const u32 ip = sender & 1 ? kServerIp : kPeerIp;
    const u16 port = sender & 1 ? EMULE_NAT_SERVER_PORT : static_cast<u16>(kPeerPort + (sender >> 1 & 1));
    if (emule_udt_handle_packet(static_cast<char*>(block), static_cast<u32>(n), ip, port) != 1) ob_free(block);
    emule_udt_stats s{};
    emule_udt_get_stats(connected, &s);
    if (s.bytes_held > s.segments_queued * static_cast<u32>(EMULE_UDT_MAX_DATA + 1600)) __builtin_trap();
  }
  emule_udt_device_destroy(traversing);
  emule_udt_device_destroy(connected);
  emule_udt_uninit();
  return 0;
}
