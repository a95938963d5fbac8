// UDT's stream: sending with the congestion window, acknowledgements, retransmission, the
// round-trip estimator, receiving, delayed ACKs and reads.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "asyn_frame/msg.h"
#include "common/mempool.h"
#include "p2p_transfer_layer/udt/udt_define.h"

namespace {

// Packets that a send still holds, whatever list they are on (or none, once their device has
// closed): the engine's stop frees what the worker never gave back.
std::unordered_set<udt_send_packet*> g_in_flight;

udt_send_packet* new_packet(char* datagram, u32 len) {
  auto* p = new (std::nothrow) udt_send_packet{};
  if (p == nullptr) return nullptr;
  p->_datagram = datagram;
  p->_len = len;
  p->_payload_len = len - UDT_DATA_HEADER_SIZE;
  p->_refs = 1;  // the list's
  return p;
}

void unref(udt_send_packet* p) {
  if (--p->_refs != 0) return;
  g_in_flight.erase(p);
  ob_free(p->_datagram);
  delete p;
}

void on_packet_sent(void* user, s32) {
  auto* p = static_cast<udt_send_packet*>(user);
  --p->_sends_in_flight;
  unref(p);
}

void send_packet(udt_device* d, udt_send_packet* p) {
  const udt_hooks& hooks = udt_hooks_of();
  d->_last_send = udt_now();
  d->_advertised_window = d->_recv_window;
  if (hooks.sendto_kept == nullptr) return;
  ++p->_refs;
  ++p->_sends_in_flight;
  g_in_flight.insert(p);
  if (hooks.sendto_kept(p->_datagram, p->_len, d->_peer_ip, d->_peer_udp_port, on_packet_sent, p) !=
      SUCCESS) {
    --p->_sends_in_flight;
    unref(p);
  }
}

// Sends a packet again with the current acknowledgement and window; a packet whose last send
// is still with the worker is left alone (its bytes must not change under it).
bool resend(udt_device* d, udt_send_packet* p) {
  if (p->_sends_in_flight != 0) return false;
  ++p->_retrans;
  p->_sent_time = udt_now();
  p->_dup_acks = 0;
  udt_fill_data_header(d, p);
  send_packet(d, p);
  d->_ack_pending = false;
  return true;
}

void take_acknowledged(udt_device* d, udt_send_packet* p, u32 highest_seq) {
  if (p->_retrans == 0) {
    if (p->_seq == highest_seq) udt_rtt_sample(&d->_rtt, static_cast<s32>(udt_now() - p->_sent_time));
    udt_cc_increase(&d->_cc);
  }
  unref(p);
}

bool map_bit(const u8* map, u32 i) { return (map[i / 8] & (0x80u >> (i % 8))) != 0; }

void update_send_window(udt_device* d) {
  d->_send_window = std::min(d->_peer_window, udt_cc_window(&d->_cc));
}

void on_send_notice(msg_info* info, s32 errcode, s16, u32, u32 msgid) {
  auto* d = reinterpret_cast<udt_device*>(info->user_data);
  if (errcode == MSG_ERR_CANCELLED || !udt_device_alive(d) || msgid != d->_send_notice) return;
  d->_send_notice = 0;
  const u32 len = d->_notify_len;
  d->_notify_len = 0;
  const udt_hooks& hooks = udt_hooks_of();
  if (hooks.notify_send != nullptr) hooks.notify_send(d->_owner, SUCCESS, len);
}

void on_recv_notice(msg_info* info, s32 errcode, s16, u32, u32 msgid) {
  auto* d = reinterpret_cast<udt_device*>(info->user_data);
  if (errcode == MSG_ERR_CANCELLED || !udt_device_alive(d) || msgid != d->_recv_notice) return;
  d->_recv_notice = 0;
  const udt_hooks& hooks = udt_hooks_of();
  if (hooks.notify_recv != nullptr)
    hooks.notify_recv(d->_owner, SUCCESS, d->_recv_notice_kind, d->_recv_notice_bytes);
  // A read asked for before this notice ran waited for it.
  if (udt_device_alive(d) && d->_recv_notice == 0 && d->_read._pending) udt_fill_read(d);
}

void schedule_ack(udt_device* d) {
  if (d->_ack_pending) {
    udt_send_ack_answer(d);
    return;
  }
  d->_ack_pending = true;
  d->_ack_due = udt_now() + (d->_rtt._rto <= 602 ? static_cast<u32>(d->_rtt._rto) / 3 : 200u);
}

}  // namespace

// ---- estimator and congestion ----

void udt_rtt_sample(udt_rtt* r, s32 sample) {
  if (sample <= 0) sample = 1;
  if (!r->_initialised) {
    r->_rto = std::max(sample, 30);
    r->_rttvar = sample;
    r->_initialised = true;
  } else {
    const s32 delta = sample - r->_srtt;
    r->_srtt += delta / 8;
    r->_rttvar += (std::abs(delta) - r->_rttvar) / 4;
    r->_rto = r->_srtt + 4 * r->_rttvar;
  }
  r->_rto = std::min(r->_rto, static_cast<s32>(UDT_MAX_RTO_MS));
  r->_timeouts = 0;
  r->_backoff = 2;
}

void udt_rtt_backoff(udt_rtt* r) {
  ++r->_timeouts;
  if (r->_timeouts >= 11) r->_backoff = std::min<u32>(r->_backoff * 2, UDT_MAX_BACKOFF);
}

void udt_cc_init(udt_congestion* c, u32 mss) {
  c->_mss = mss;
  c->_cwnd = mss;
  c->_ssthresh = 320 * mss;
  c->_min_ssthresh = 16 * mss;
  c->_min_cwnd = mss;
  c->_max_cwnd = 320 * mss;
}

void udt_cc_increase(udt_congestion* c) {
  if (c->_cwnd < c->_ssthresh) {
    c->_cwnd += c->_mss;
  } else {
    c->_cwnd += c->_mss * c->_mss / c->_cwnd;
  }
  c->_cwnd = std::min(c->_cwnd, c->_max_cwnd);
}

void udt_cc_loss(udt_congestion* c) {
  c->_ssthresh = std::max(c->_cwnd / 8 * 7, c->_min_ssthresh);
  c->_cwnd = c->_ssthresh;
}

void udt_cc_timeout(udt_congestion* c) {
  c->_ssthresh = std::max(c->_cwnd / 8 * 7, c->_min_ssthresh);
  c->_cwnd = std::max(c->_cwnd / 4 * 3, c->_min_cwnd);
}

u32 udt_cc_window(const udt_congestion* c) { return c->_mss == 0 ? 0 : c->_cwnd / c->_mss * c->_mss; }

// ---- connection ----

void udt_init_connection(udt_device* d) {
  udt_cc_init(&d->_cc, UDT_MSS);
  d->_rtt = udt_rtt{0, 3000, 3000, 0, 2, false};
  d->_next_seq = d->_send_base = d->_isn + 1;
  d->_read_pos = d->_next_expected;
  d->_next_packet_no = d->_expected_packet_no = d->_highest_packet_no = 1;
  d->_ack_pending = false;
  d->_advertised_window = d->_recv_window;
  update_send_window(d);
}

void udt_free_transfer(udt_device* d) {
  for (auto* list : {&d->_waiting, &d->_sent}) {
    for (udt_send_packet* p : *list) unref(p);
    list->clear();
  }
  const udt_hooks& hooks = udt_hooks_of();
  for (auto& entry : d->_recv_set) {
    if (hooks.free_udp_buffer != nullptr) hooks.free_udp_buffer(entry.second._udp_buffer);
  }
  d->_recv_set.clear();
  d->_read = udt_read_request{};
  d->_notify_len = 0;
}

void udt_force_release_packets(void) {
  for (udt_send_packet* p : g_in_flight) {
    ob_free(p->_datagram);
    delete p;
  }
  g_in_flight.clear();
}

// ---- sending ----

int udt_device_send(udt_device* d, char* buffer, u32 len) {
  if (d == nullptr || d->_state != UDT_STATE_CONNECTED || len <= UDT_DATA_HEADER_SIZE) {
    ob_free(buffer);
    return -1;
  }
  std::vector<udt_send_packet*> packets;
  bool failed = false;
  if (len <= UDT_MTU) {
    udt_send_packet* p = new_packet(buffer, len);
    if (p == nullptr) {
      ob_free(buffer);
      return -1;
    }
    packets.push_back(p);
  } else {
    // Cut into packets of at most one MSS, each in a datagram of its own.
    for (u32 at = UDT_DATA_HEADER_SIZE; at < len && !failed; at += UDT_MSS) {
      const u32 piece = std::min<u32>(UDT_MSS, len - at);
      void* mem = nullptr;
      if (ob_malloc(UDT_DATA_HEADER_SIZE + piece, &mem) != SUCCESS) {
        failed = true;
        break;
      }
      std::memcpy(static_cast<char*>(mem) + UDT_DATA_HEADER_SIZE, buffer + at, piece);
      udt_send_packet* p = new_packet(static_cast<char*>(mem), UDT_DATA_HEADER_SIZE + piece);
      if (p == nullptr) {
        ob_free(mem);
        failed = true;
        break;
      }
      packets.push_back(p);
    }
    ob_free(buffer);
  }
  if (failed) {
    for (udt_send_packet* p : packets) unref(p);
    return -1;
  }
  d->_notify_len += len;
  for (udt_send_packet* p : packets) d->_waiting.push_back(p);
  udt_serve_waiting(d);
  udt_check_send_notice(d);
  return SUCCESS;
}

void udt_serve_waiting(udt_device* d) {
  while (!d->_waiting.empty()) {
    udt_send_packet* p = d->_waiting.front();
    const u32 in_flight = d->_next_seq - d->_send_base;
    const u32 room = in_flight >= d->_send_window ? 0 : d->_send_window - in_flight;
    if (room < p->_payload_len) break;
    p->_seq = d->_next_seq;
    p->_packet_no = d->_next_packet_no;
    p->_sent_time = udt_now();
    udt_fill_data_header(d, p);
    d->_waiting.pop_front();
    d->_sent.push_back(p);
    d->_next_seq += p->_payload_len;
    ++d->_next_packet_no;
    send_packet(d, p);
  }
}

void udt_check_send_notice(udt_device* d) {
  if (d->_notify_len == 0 || d->_send_notice != 0) return;
  if (d->_waiting.size() + d->_sent.size() > UDT_SEND_NOTICE_PACKETS) return;
  if (start_timer(on_send_notice, 1, 0, 0, reinterpret_cast<uintptr_t>(d), &d->_send_notice) != SUCCESS)
    d->_send_notice = 0;
}

void udt_check_timeouts(udt_device* d) {
  const u32 timeout = static_cast<u32>(d->_rtt._rto) * d->_rtt._backoff;
  const u32 now = udt_now();
  bool resent = false;
  for (udt_send_packet* p : d->_sent) {
    if (now - p->_sent_time <= timeout) continue;
    if (!seq_ge(p->_seq, d->_send_base) || !seq_lt(p->_seq, d->_send_base + d->_send_window)) break;
    resent = resend(d, p) || resent;
  }
  if (!resent) return;
  udt_cc_timeout(&d->_cc);
  udt_rtt_backoff(&d->_rtt);
  update_send_window(d);
}

// ---- acknowledgements ----

void udt_process_ack(udt_device* d, u32 seq_field, u32 ack, u32 window, u32 highest_seq,
                     const udt_ack_packet* map) {
  if (d->_state != UDT_STATE_CONNECTED) return;
  if (seq_gt(seq_field, d->_highest_seq_seen)) d->_highest_seq_seen = seq_field;
  d->_last_recv = udt_now();
  if (seq_lt(ack, d->_send_base)) return;
  if (seq_lt(ack + window, d->_send_base + d->_peer_window)) return;
  if (seq_gt(ack, d->_next_seq)) return;
  while (!d->_sent.empty()) {
    udt_send_packet* p = d->_sent.front();
    if (!seq_le(p->_seq + p->_payload_len, ack)) break;
    d->_sent.pop_front();
    take_acknowledged(d, p, highest_seq);
  }
  if (map != nullptr && map->_bits != 0) {
    // A packet whose bit is set has arrived, wherever it sits in the sent list.
    for (auto it = d->_sent.begin(); it != d->_sent.end();) {
      const u32 i = (*it)->_packet_no - map->_first_packet_no;
      if (i < map->_bits && map_bit(map->_map, i)) {
        udt_send_packet* p = *it;
        it = d->_sent.erase(it);
        take_acknowledged(d, p, highest_seq);
      } else {
        ++it;
      }
    }
  }
  d->_send_base = ack;
  d->_peer_window = window;
  update_send_window(d);
  if (!d->_sent.empty()) {
    udt_send_packet* oldest = d->_sent.front();
    if (++oldest->_dup_acks == 3 && resend(d, oldest)) {
      udt_cc_loss(&d->_cc);
      update_send_window(d);
    }
  }
  // What the acknowledgement made room for goes out now, not at the next tick.
  udt_serve_waiting(d);
  udt_check_send_notice(d);
}

void udt_send_ack_answer(udt_device* d) {
  static std::vector<u8> map;
  u32 bits = 0;
  const u32 first = d->_expected_packet_no;
  if (!d->_recv_set.empty() && seq_ge(d->_highest_packet_no, first)) {
    bits = std::min<u32>(d->_highest_packet_no - first + 1, UDT_MAX_ACK_BITS);
  }
  map.assign((bits + 7) / 8, 0);
  for (const auto& entry : d->_recv_set) {
    const u32 i = entry.second._packet_no - first;
    if (i < bits) map[i / 8] |= static_cast<u8>(0x80u >> (i % 8));
  }
  char* buffer = nullptr;
  u32 len = 0;
  d->_ack_pending = false;
  d->_advertised_window = d->_recv_window;
  if (udt_build_ack(d, first, bits, map.data(), &buffer, &len) == SUCCESS) udt_send_to_peer(d, buffer, len);
}

// ---- receiving ----

int udt_handle_data_package(udt_device* d, char** buffer, const udt_data_packet* p) {
  if (d->_state != UDT_STATE_CONNECTED) return -1;
  d->_last_recv = udt_now();
  if (seq_gt(p->_seq, d->_highest_seq_seen)) d->_highest_seq_seen = p->_seq;
  if (p->_payload_len == 0) return -1;
  if (udt_buffers_low() && p->_seq != d->_next_expected) {
    udt_send_ack_answer(d);
    return SUCCESS;
  }
  if (seq_lt(p->_seq, d->_next_expected) ||
      seq_gt(p->_seq + p->_payload_len, d->_next_expected + d->_recv_window)) {
    udt_send_ack_answer(d);
  } else {
    if (d->_recv_set.count(p->_seq) == 0) {
      d->_recv_set.emplace(p->_seq, udt_recv_entry{p->_seq, *buffer, p->_payload, p->_payload_len, p->_packet_no});
      *buffer = nullptr;
      if (seq_gt(p->_packet_no, d->_highest_packet_no)) d->_highest_packet_no = p->_packet_no;
    }
    if (p->_seq == d->_next_expected) {
      for (auto it = d->_recv_set.find(d->_next_expected); it != d->_recv_set.end();
           it = d->_recv_set.find(d->_next_expected)) {
        d->_next_expected += it->second._len;
        d->_recv_window -= std::min(d->_recv_window, it->second._len);
        d->_expected_packet_no = it->second._packet_no + 1;
      }
      schedule_ack(d);
      if (d->_recv_notice == 0 && d->_read._pending) udt_fill_read(d);
    } else {
      udt_send_ack_answer(d);
    }
  }
  if (udt_device_alive(d)) udt_process_ack(d, p->_seq, p->_ack, p->_window, 0, nullptr);
  return SUCCESS;
}

void udt_fill_read(udt_device* d) {
  udt_read_request& r = d->_read;
  if (!r._pending) return;
  const udt_hooks& hooks = udt_hooks_of();
  for (auto it = d->_recv_set.begin(); it != d->_recv_set.end() && r._delivered < r._want;) {
    udt_recv_entry& e = it->second;
    const u32 end = e._seq + e._len;
    if (seq_le(end, d->_read_pos)) {
      if (hooks.free_udp_buffer != nullptr) hooks.free_udp_buffer(e._udp_buffer);
      it = d->_recv_set.erase(it);
      continue;
    }
    if (seq_gt(e._seq, d->_read_pos) || !seq_lt(d->_read_pos, d->_next_expected)) break;
    const u32 offset = d->_read_pos - e._seq;
    const u32 n = std::min(e._len - offset, r._want - r._delivered);
    if (r._buffer != nullptr) std::memcpy(r._buffer + r._delivered, e._payload + offset, n);
    r._delivered += n;
    d->_read_pos += n;
    d->_recv_window += n;
    if (d->_read_pos == end) {
      if (hooks.free_udp_buffer != nullptr) hooks.free_udp_buffer(e._udp_buffer);
      it = d->_recv_set.erase(it);
    }
  }
  // A window the peer last saw nearly closed is announced again once reads have opened it:
  // the peer sends nothing into a closed window and would otherwise wait for ever.
  if (d->_advertised_window < 2 * UDT_MSS && d->_recv_window >= 2 * UDT_MSS) udt_send_ack_answer(d);
  if (r._delivered < r._want) return;
  d->_recv_notice_kind = r._kind;
  d->_recv_notice_bytes = r._want;
  r = udt_read_request{};
  if (start_timer(on_recv_notice, 1, 0, 0, reinterpret_cast<uintptr_t>(d), &d->_recv_notice) != SUCCESS)
    d->_recv_notice = 0;
}

int udt_device_recv(udt_device* d, u8 kind, char* buffer, u32 len) {
  if (d == nullptr || d->_state != UDT_STATE_CONNECTED || d->_read._pending) return -1;
  d->_read = udt_read_request{true, kind, buffer, len, 0};
  if (d->_recv_notice == 0) udt_fill_read(d);
  return SUCCESS;
}
