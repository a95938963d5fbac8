// What the UDT tests share: the transfer layer on the loop (test clock) with a device whose
// callbacks are recorded, and a fake peer on a plain UDP socket of 127.0.0.1 that builds and
// reads UDT packets by hand.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../ptl_harness.h"
#include "p2p_transfer_layer/ptl_cmd_define.h"
#include "p2p_transfer_layer/ptl_device.h"
#include "p2p_transfer_layer/ptl_udp_device.h"
#include "p2p_transfer_layer/udt/udt_define.h"
#include "p2p_transfer_layer/udt/udt_interface.h"

namespace udttest {

using namespace ptltest;

constexpr const char* kPeerId = "FAKEUDTPEER0003V";

// A UDT packet as the fake peer read it.
struct Packet {
  u8 type = 0;
  std::string bytes;
  // DATA and ACK fields, by their names in the layouts.
  u16 src_port = 0, dst_port = 0;
  u32 hash = 0, seq = 0, ack = 0, window = 0, payload_len = 0, packet_no = 0;
  u32 flag = 0, next_seq = 0, highest = 0, first = 0, bits = 0;
  std::string payload;  // DATA payload, or the ACK's map
};

inline u32 u32_at(const std::string& b, size_t at) {
  u32 v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<u8>(b[at + i]);
  return v;
}
inline u16 u16_at(const std::string& b, size_t at) {
  return static_cast<u16>(static_cast<u8>(b[at]) | (static_cast<u8>(b[at + 1]) << 8));
}

inline Packet parse(const std::string& b) {
  Packet p;
  p.bytes = b;
  if (b.size() < 5) return p;
  p.type = static_cast<u8>(b[4]);
  switch (p.type) {
    case UDT_SYN:
      p.flag = u32_at(b, 5);
      p.src_port = u16_at(b, 9);
      p.dst_port = u16_at(b, 11);
      p.hash = u32_at(b, 13);
      p.seq = u32_at(b, 17);
      p.ack = u32_at(b, 21);
      p.window = u32_at(b, 25);
      break;
    case UDT_DATA:
      p.src_port = u16_at(b, 5);
      p.dst_port = u16_at(b, 7);
      p.hash = u32_at(b, 9);
      p.seq = u32_at(b, 13);
      p.ack = u32_at(b, 17);
      p.window = u32_at(b, 21);
      p.payload_len = u32_at(b, 25);
      p.packet_no = u32_at(b, 29);
      p.payload = b.substr(33);
      break;
    case UDT_ACK:
      p.src_port = u16_at(b, 5);
      p.dst_port = u16_at(b, 7);
      p.hash = u32_at(b, 9);
      p.window = u32_at(b, 13);
      p.next_seq = u32_at(b, 17);
      p.ack = u32_at(b, 21);
      p.highest = u32_at(b, 25);
      p.first = u32_at(b, 29);
      p.bits = u32_at(b, 33);
      p.payload = b.substr(37);
      break;
    default:
      p.src_port = u16_at(b, 5);
      p.dst_port = u16_at(b, 7);
      p.hash = u32_at(b, 9);
      break;
  }
  return p;
}

// The fake peer's side of one connection.
struct FakePeer {
  UdpPeer socket;
  u16 engine_port = 0;    // the engine's UDP socket
  u16 device_port = 0;    // the engine device's own port (the peer's "receiver port")
  u32 hash = udt_hash_peerid(kPeerId);
  u32 isn = 5000000;      // the peer's initial sequence number
  u32 next_seq = isn + 1;
  u32 next_packet = 1;

  std::string head(u8 type) const { return u32s(59) + u8s(type) + u16s(0) + u16s(device_port) + u32s(hash); }
  void send(const std::string& b) { socket.send_to(engine_port, b); }
  std::string syn(u32 flag, u32 ack, u32 window) const {
    return u32s(59) + u8s(UDT_SYN) + u32s(flag) + u16s(0) + u16s(device_port) + u32s(hash) + u32s(isn) +
           u32s(ack) + u32s(window) + u32s(0);
  }
  std::string data(u32 seq, u32 ack, u32 window, const std::string& payload, u32 packet_no) const {
    return head(UDT_DATA) + u32s(seq) + u32s(ack) + u32s(window) +
           u32s(static_cast<u32>(payload.size())) + u32s(packet_no) + payload;
  }
  std::string ack(u32 window, u32 ack_field, u32 highest, u32 first, u32 bits, const std::string& map) const {
    return head(UDT_ACK) + u32s(window) + u32s(next_seq) + u32s(ack_field) + u32s(highest) + u32s(first) +
           u32s(bits) + map;
  }
  std::string reset() const { return head(UDT_RESET); }
  // The next packet of that type from the engine, skipping others (keepalives, ACKs).
  Packet next(u8 type, int timeout_ms = 3000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
      std::string b = socket.receive(200);
      if (b.empty()) continue;
      Packet p = parse(b);
      if (p.type == type) return p;
    }
    return Packet{};
  }
  // Everything the engine sent within the time (real).
  std::vector<Packet> drain(int ms = 300) {
    std::vector<Packet> out;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      std::string b = socket.receive(100);
      if (!b.empty()) out.push_back(parse(b));
    }
    return out;
  }
};

struct Event {
  int slot;  // 0 connect, 1 send, 2 receive command, 3 receive data, 4 discard, 5 close
  s32 err;
  u32 bytes;
};

// The device's recorded callbacks (loop thread; read through Loop::run).
struct Recorder {
  static inline std::vector<Event>* events = nullptr;
  static s32 on_connect(s32 e, ptl_device*) { return push(0, e, 0); }
  static s32 on_send(s32 e, ptl_device*, u32 n) { return push(1, e, n); }
  static s32 on_cmd(s32 e, ptl_device*, u32 n) { return push(2, e, n); }
  static s32 on_data(s32 e, ptl_device*, u32 n) { return push(3, e, n); }
  static s32 on_discard(s32 e, ptl_device*, u32 n) { return push(4, e, n); }
  static s32 on_close(ptl_device*) { return push(5, 0, 0); }
  static s32 push(int slot, s32 e, u32 n) {
    if (events != nullptr) events->push_back(Event{slot, e, n});
    return 0;
  }
  static inline const ptl_device_callback_table table = {on_connect, on_send, on_cmd,
                                                         on_data,    on_discard, on_close};
};

class UdtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Recorder::events = &events;
    ASSERT_EQ(loop.start_layer(), 0);
    loop.run([&] { peer.engine_port = ptl_get_local_udp_port(); });
  }
  void TearDown() override {
    loop.run([&] {
      if (device != nullptr) {
        ptl_close_device(device);
        ptl_destroy_device(&device);
      }
    });
    loop.stop_layer();
    Recorder::events = nullptr;
  }

  udt_device* udt() const { return device != nullptr ? static_cast<udt_device*>(device->_device) : nullptr; }

  // Opens a device to the fake peer and answers its SYN with the given window; the engine's
  // SYN request in *request.
  void connect(u32 window = UDT_INITIAL_RECV_WINDOW, Packet* request = nullptr) {
    loop.run([&] {
      ASSERT_EQ(ptl_create_device(&device, nullptr, &Recorder::table), 0);
      ASSERT_EQ(ptl_connect(device, 0x40, nullptr, 0, kPeerId, loopback(), 0, peer.socket.port()), 0);
      peer.device_port = udt_device_own_port(udt());
    });
    Packet syn = peer.next(UDT_SYN);
    ASSERT_EQ(syn.type, UDT_SYN);
    ASSERT_EQ(syn.flag, 0u);
    if (request != nullptr) *request = syn;
    engine_isn = syn.seq;
    peer.send(peer.syn(1, engine_isn + 1, window));
    ASSERT_TRUE(wait_event(0));
    ASSERT_EQ(events[0].err, 0);
    // The engine acknowledges the answer.
    Packet ack = peer.next(UDT_ACK);
    ASSERT_EQ(ack.type, UDT_ACK);
    ASSERT_EQ(ack.ack, peer.isn + 1);
  }
  bool wait_event(int slot, size_t count = 1) {
    return loop.wait_until([&] {
      size_t n = 0;
      for (const Event& e : events) n += e.slot == slot ? 1 : 0;
      return n >= count;
    });
  }
  std::vector<Event> events_of(int slot) {
    std::vector<Event> out;
    loop.run([&] {
      for (const Event& e : events)
        if (e.slot == slot) out.push_back(e);
    });
    return out;
  }
  // Sends payload bytes on the device (with the UDT header room in front).
  void send(size_t payload) {
    loop.run([&] {
      char* buffer = nullptr;
      u32 len = static_cast<u32>(payload);
      u32 offset = 0;
      ASSERT_EQ(ptl_malloc_cmd_buffer(&buffer, &len, &offset, device), 0);
      for (size_t i = 0; i < payload; ++i) buffer[offset + i] = static_cast<char>(i * 7);
      ASSERT_EQ(ptl_send(device, buffer, len), 0);
    });
  }
  void advance(u32 ms) {
    clock.advance(ms);
    loop.settle();
  }

  Loop loop;
  TestClock clock;
  FakePeer peer;
  ptl_device* device = nullptr;
  std::vector<Event> events;
  u32 engine_isn = 0;
};

}  // namespace udttest
