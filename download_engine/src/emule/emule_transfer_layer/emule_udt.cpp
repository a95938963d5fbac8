// eMule UDT and the NAT traversal. See emule_udt.h.
#include "emule/emule_transfer_layer/emule_udt.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <new>

#include "asyn_frame/msg.h"
#include "common/mempool.h"
#include "common/ob_settings.h"
#include "emule/emule_transfer_layer/emule_udp_device.h"
#include "interface/ob_os.h"
#include "interface/ob_random.h"
#include "socket_proxy/socket_proxy_interface.h"

namespace {

using hash_key = std::array<u8, 16>;

// Gives two peers behind NATs a reliable, ordered byte stream over the module's UDP socket. A
// connecting device sends syncs to the NAT server until its answer names the peer's address, then
// pings the peer; the peer's ping ends the traversal and the send and receive queues are made.
// Sends are cut into numbered segments, acknowledged one by one and resent from a repeating tick;
// received segments wait in a map until a read takes them in order. The devices share g_udt, whose
// pool finds them by peer hash.
constexpr u32 kRegisterInterval = 4000;
constexpr u32 kRegisterRenew = 90;  // s
constexpr u32 kTraversalInterval = 4000;
constexpr u32 kSyncGap = 4, kMaxSyncs = 8;  // s
constexpr u32 kPingGap = 5, kMaxPings = 16;
constexpr u32 kUdtInterval = 30;
constexpr u32 kKeepalive = 20;  // s
constexpr u32 kMaxQueued = 64, kMaxAhead = 25;
constexpr u32 kCwndStart = 512, kSsthreshStart = 65535, kPeerWindowStart = 8192;
constexpr u32 kRtoStart = 1721, kRttvarStart = 3, kRtoMin = 25;
constexpr u32 kCwndStep = 1300, kCwndFloor = 1300, kHalveAbove = 2601;
// 1,300 squared: divided by the window it grows the window by about one step per window
// acknowledged, for example 1,690,000 / 13,000 = 130 bytes for each of ten acks.
constexpr u32 kAvoidanceNumerator = 1690000;
constexpr char kNatHostKey[] = "emule.nat_server";
// The stand-in for the service's NAT server is this host, named by address: a start needs no
// look-up (one still running when the engine stops would be lost with its record).
constexpr char kNatHostDefault[] = "127.0.0.1";
constexpr char kNatPortKey[] = "emule.nat_server_port";

// The data is copied in when the request is cut and the header is written at the first send, so a
// resend repeats the same bytes and no longer needs the owner's buffer.
struct segment {
  u32 seq;
  u32 last_send;
  u32 reserved;
  u32 data_len;
  u32 times_sent;
  u8 packet[EMULE_UDT_HEADER + EMULE_UDT_MAX_DATA];
};

struct send_request {
  char* buffer;
  u32 length;
};

// One request is current at a time, and unsent holds nothing but its segments; flight may still
// hold segments of earlier requests, because a request is done once sent, not once acknowledged.
struct send_queue {
  std::deque<send_request> waiting;
  bool sending = false;
  send_request current{};
  std::deque<segment*> unsent;  // the current request's segments not sent yet
  std::deque<segment*> flight;  // sent, not acknowledged, in sequence order
  u32 last_seq = 0;
  u32 peer_window = kPeerWindowStart;
  u32 cwnd = kCwndStart;
  u32 ssthresh = kSsthreshStart;
  u32 in_flight = 0;
  u32 complete_msg = 0;
  u32 dup_acks = 0;
  u32 rto = kRtoStart;
  u32 backoff = 0;
  u32 srtt = 0;
  u32 rttvar = kRttvarStart;
};

struct recv_segment {
  char* udp_buffer;  // the datagram the data lives in
  const char* data;
  u32 length;
};

// Holds at most one read. The buffer is the owner's; the datagrams in segments belong to the
// queue. next starts at 1 because the sender raises last_seq from 0 before it numbers its first
// segment.
struct recv_queue {
  bool reading = false;
  char* buffer = nullptr;
  u32 wanted = 0;
  u32 filled = 0;
  s32 data_flag = 0;
  u32 deliver_msg = 0;
  std::map<u32, recv_segment> segments;
  u32 next = 1;
  u32 taken = 0;  // bytes already taken from the first segment
  u32 held = 0;
};

// Exists from the connect call until the traversal succeeds or fails or the device is closed; a
// null strategy tells late packets that it is over.
struct traversal {
  u32 state = 0;  // 0 asking the server, 1 the peer's address known, 3 given up; bit 0x4 failed
  u32 syncs = 0;
  u32 last_sync = 0;
  u32 pings = 0;
  u32 last_ping = 0;
  u32 timer = 0;
  u32 peer_ip = 0;
  u16 peer_port = 0;
};

}  // namespace

// conn_id goes out in this side's packets, peer_conn_id is what the peer's must carry. strategy
// lives while traversing, sq and rq once connected. The owner table is kept by pointer, so it has
// to stay valid until the device is closed.
struct emule_udt_device {
  hash_key peer_hash{};
  u32 conn_id = 0;
  u32 peer_conn_id = 0;
  bool peer_conn_known = false;
  traversal* strategy = nullptr;
  u32 state = 0;
  u32 peer_ip = 0;
  u16 peer_port = 0;
  send_queue* sq = nullptr;
  recv_queue* rq = nullptr;
  const emule_udt_owner* owner = nullptr;
  void* user_data = nullptr;
  u32 timer = 0;
  u32 last_activity = 0;
  u32 last_keepalive = 0;
  bool in_pool = false;
};

namespace {

struct module_state {
  hash_key own{};
  std::map<hash_key, emule_udt_device*> pool;
  bool registered = false;
  u32 last_register = 0;
  u16 nat_port = EMULE_NAT_SERVER_PORT;
  u32 nat_ip = 0;
  bool nat_ip_known = false;
  u32 nat_timer = 0;
  emule_udt_output output = nullptr;
  u32 drop_per_mille = 0;  // test seam: data packets dropped on sending
  u32 drop_state = 1;
  bool up = false;
};
module_state g_udt;

u32 now_s() {
  u32 s = 0;
  ob_time(&s);
  return s;
}

void put32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
u32 get32(const u8* p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

// The 6-byte head of a packet whose payload has n bytes.
void put_head(u8* p, u8 opcode, u32 n) {
  p[0] = EMULE_NAT_PROTOCOL;
  // The length field counts the opcode too: a 16-byte hash is declared as 17, and the whole packet
  // has 22 bytes.
  put32(p + 1, n + 1);
  p[5] = opcode;
}

// A copy of the bytes out through the UDP socket (or the test's output).
int send_bytes(const u8* bytes, u32 length, u32 ip, u16 port) {
  // Callers pass stack arrays and live segments, while the send ends later, so it works on a heap
  // copy that the UDP layer frees. With an output set, the copy goes to it and is not freed here.
  void* block = nullptr;
  int ret = ob_malloc(length, &block);
  if (ret != SUCCESS) return ret;
  std::memcpy(block, bytes, length);
  if (g_udt.output != nullptr) return g_udt.output(static_cast<char*>(block), length, ip, port);
  return emule_udp_sendto(static_cast<char*>(block), length, ip, port, 1);
}

int send_to_server(const u8* bytes, u32 length) {
  char host[SETTINGS_ITEM_SIZE];
  std::strcpy(host, kNatHostDefault);
  settings_get_str_item(kNatHostKey, host);
  if (g_udt.output != nullptr) return send_bytes(bytes, length, g_udt.nat_ip, g_udt.nat_port);
  void* block = nullptr;
  int ret = ob_malloc(length, &block);
  if (ret != SUCCESS) return ret;
  std::memcpy(block, bytes, length);
  return emule_udp_sendto_by_domain(static_cast<char*>(block), length, host, g_udt.nat_port, 1);
}

// ---- NAT registration ----

int on_resolved(int errcode, u32, u32 address, void*) {
  if (errcode == SUCCESS && address != 0) {
    g_udt.nat_ip = address;
    g_udt.nat_ip_known = true;
  }
  return SUCCESS;
}

void learn_server_address() {
  // Sends go by host name, but from_server needs the numeric address. Each register asks again
  // until it is known, so a failed look-up is made up for later.
  if (g_udt.nat_ip_known || g_udt.output != nullptr || emule_udp_socket() < 0) return;
  char host[SETTINGS_ITEM_SIZE];
  std::strcpy(host, kNatHostDefault);
  settings_get_str_item(kNatHostKey, host);
  u32 address = 0;
  if (socket_proxy_resolve(emule_udp_socket(), host, &address, on_resolved, nullptr) == SUCCESS && address != 0)
    on_resolved(SUCCESS, 0, address, nullptr);
}

// The register packet stays in place while a send of it may be under way, also after the
// module's stop: a send that the end of the loop leaves without its answer then owns nothing.
u8 g_register_packet[6 + 16];

int send_register() {
  put_head(g_register_packet, EMULE_NAT_OP_REGISTER, 16);
  std::memcpy(g_register_packet + 6, g_udt.own.data(), 16);
  learn_server_address();
  if (g_udt.output != nullptr) return send_to_server(g_register_packet, sizeof g_register_packet);
  char host[SETTINGS_ITEM_SIZE];
  std::strcpy(host, kNatHostDefault);
  settings_get_str_item(kNatHostKey, host);
  return emule_udp_sendto_by_domain(reinterpret_cast<char*>(g_register_packet), sizeof g_register_packet, host,
                                    g_udt.nat_port, 0);
}

void on_nat_tick(msg_info*, s32 errcode, s16, u32, u32) {
  if (errcode == -2) return;
  // last_register moves only with the server's reply, so once it is more than 90 s old each tick
  // sends again until a reply comes.
  if (!g_udt.registered || now_s() - g_udt.last_register > kRegisterRenew) send_register();
}

bool from_server(u32 ip, u16 port) { return g_udt.nat_ip_known && ip == g_udt.nat_ip && port == g_udt.nat_port; }

// ---- devices: traversal ----

emule_udt_device* find(const u8* hash) {
  hash_key key;
  std::memcpy(key.data(), hash, 16);
  auto it = g_udt.pool.find(key);
  return it == g_udt.pool.end() ? nullptr : it->second;
}

void end_traversal(emule_udt_device* d) {
  if (d->strategy == nullptr) return;
  // The timer carries the device pointer, so it has to go before the device does; cancelled
  // callbacks come with -2 and leave before they read it.
  if (d->strategy->timer != 0) cancel_timer(d->strategy->timer);
  delete d->strategy;
  d->strategy = nullptr;
}

int send_sync(emule_udt_device* d) {
  u8 p[6 + 36];
  put_head(p, EMULE_NAT_OP_SYNC, 36);
  std::memcpy(p + 6, g_udt.own.data(), 16);
  put32(p + 22, d->conn_id);
  std::memcpy(p + 26, d->peer_hash.data(), 16);
  d->strategy->syncs++;
  d->strategy->last_sync = now_s();
  return send_to_server(p, sizeof p);
}

int send_hello(emule_udt_device* d, u8 opcode, u32 ip, u16 port) {
  u8 p[6 + 20];
  put_head(p, opcode, 20);
  std::memcpy(p + 6, g_udt.own.data(), 16);
  put32(p + 22, d->conn_id);
  return send_bytes(p, sizeof p, ip, port);
}

int send_ping(emule_udt_device* d) {
  d->strategy->pings++;
  d->strategy->last_ping = now_s();
  return send_hello(d, EMULE_NAT_OP_PING, d->strategy->peer_ip, d->strategy->peer_port);
}

void fail_connect(emule_udt_device* d) {
  // Frees the strategy, so callers must not touch it afterwards. The device stays in the pool,
  // still in its old state, until the owner closes it.
  end_traversal(d);
  if (d->owner != nullptr && d->owner->connect != nullptr) d->owner->connect(d->user_data, -1);
}

void on_traversal_tick(msg_info* info, s32 errcode, s16, u32, u32) {
  if (errcode == -2) return;
  auto* d = reinterpret_cast<emule_udt_device*>(info->user_data);
  traversal* t = d->strategy;
  if (t == nullptr) return;
  const u32 now = now_s();
  // The connect call sent the first sync, so the tick sends up to seven more and gives up, at the
  // earliest, about 32 s after the start.
  if (t->state == 0 && now - t->last_sync >= kSyncGap) {
    if (t->syncs < kMaxSyncs) {
      send_sync(d);
    } else {
      t->state = 3;
      fail_connect(d);
    }
  } else if (t->state == 1 && now - t->last_ping >= kPingGap) {
    if (t->pings < kMaxPings) {
      send_ping(d);
    } else {
      t->state = 3;
      fail_connect(d);
    }
  }
}

// ---- connected devices: sending ----

void udt_send_queue_update(emule_udt_device* d);

// The drop seam's draw (a small generator of its own).
bool dropped() {
  if (g_udt.drop_per_mille == 0) return false;
  g_udt.drop_state = g_udt.drop_state * 1103515245u + 12345u;
  return (g_udt.drop_state >> 16) % 1000 < g_udt.drop_per_mille;
}

void transmit(emule_udt_device* d, segment* s) {
  // Booked before the drop and without a look at the send's result: a packet that never left
  // counts as lost and is resent after the time-out.
  s->last_send = ob_now_ms();
  s->times_sent++;
  if (dropped()) return;
  send_bytes(s->packet, EMULE_UDT_HEADER + s->data_len, d->peer_ip, d->peer_port);
}

void on_send_complete(msg_info* info, s32 errcode, s16, u32, u32) {
  if (errcode == -2) return;
  auto* d = reinterpret_cast<emule_udt_device*>(info->user_data);
  send_queue* q = d->sq;
  q->complete_msg = 0;
  const send_request done = q->current;
  // Released before the owner is told, or a send queued from inside its callback would find the
  // old request still current.
  q->sending = false;
  q->current = send_request{};
  if (d->owner != nullptr && d->owner->send != nullptr) d->owner->send(d->user_data, done.buffer, done.length, SUCCESS);
  if (d->sq != nullptr) udt_send_queue_update(d);
}

// Cuts the next request into segments.
bool take_next_request(emule_udt_device* d) {
  send_queue* q = d->sq;
  // True means a request is current, new or still being sent. The next one waits until the current
  // one's completion has run.
  if (q->sending || q->waiting.empty()) return q->sending;
  q->current = q->waiting.front();
  q->waiting.pop_front();
  q->sending = true;
  // A request one byte longer than EMULE_UDT_MAX_DATA becomes two segments, the second with one
  // byte. Numbers run on across requests, so the receiver sees one stream without request borders.
  for (u32 at = 0; at < q->current.length; at += EMULE_UDT_MAX_DATA) {
    auto* s = new (std::nothrow) segment{};
    if (s == nullptr) break;
    s->seq = ++q->last_seq;
    s->data_len = std::min<u32>(EMULE_UDT_MAX_DATA, q->current.length - at);
    std::memcpy(s->packet + EMULE_UDT_HEADER, q->current.buffer + at, s->data_len);
    q->unsent.push_back(s);
  }
  return true;
}

void udt_send_queue_update(emule_udt_device* d) {
  send_queue* q = d->sq;
  if (q == nullptr || q->complete_msg != 0) return;
  if (!take_next_request(d)) return;
  const u32 window = std::min(q->peer_window, q->cwnd);
  while (!q->unsent.empty()) {
    segment* s = q->unsent.front();
    // With nothing in flight one segment goes regardless of the window. The starting 512 bytes or
    // a peer window of 0 would otherwise block a larger segment for good, as no ack could come to
    // open it.
    if (q->in_flight != 0 && q->in_flight + s->data_len > window) break;
    q->unsent.pop_front();
    put_head(s->packet, EMULE_NAT_OP_DATA, 8 + s->data_len);
    put32(s->packet + 6, d->conn_id);
    put32(s->packet + 10, s->seq);
    q->flight.push_back(s);
    q->in_flight += s->data_len;
    transmit(d, s);
  }
  // Reported from a one-shot timer, so the owner's send slot does not run inside its own send
  // call.
  if (q->unsent.empty())
    start_timer(on_send_complete, 1, 0, 0, reinterpret_cast<uintptr_t>(d), &q->complete_msg);
}

u32 halved(u32 cwnd) { return cwnd > kHalveAbove ? cwnd / 2 : kCwndFloor; }

void udt_send_queue_remove(emule_udt_device* d, u32 seq, u32 window) {
  send_queue* q = d->sq;
  q->peer_window = window;
  auto it = std::find_if(q->flight.begin(), q->flight.end(), [seq](const segment* s) { return s->seq == seq; });
  if (it != q->flight.end()) {
    segment* s = *it;
    q->in_flight -= s->data_len;
    // Below ssthresh an ack adds 1,300 (512, 1,812, 3,112); from there on the gain shrinks as the
    // window grows, but stays at least 1.
    q->cwnd += q->cwnd < q->ssthresh ? kCwndStep : std::max<u32>(1, kAvoidanceNumerator / q->cwnd);
    // After a resend it is unknown which copy the ack answers, so the time would mislead the
    // estimate.
    if (s->times_sent == 1) {
      const u32 m = ob_now_ms() - s->last_send;
      const u32 old = q->srtt;
      // With srtt 0, rttvar 3 and a first measurement of 80 ms: srtt = 80 / 8 = 10, the deviation
      // 80 + 9 = 89 gives rttvar 22, and rto = 10 + 4 * 22 = 98 ms. The deviation is taken from
      // the old srtt.
      q->srtt = static_cast<u32>((7ull * old + m) / 8);
      const u64 t = static_cast<u64>(m > old ? m - old : old - m) + 3ull * q->rttvar;
      q->rttvar = static_cast<u32>(t / 4);
      q->rto = std::max<u32>(kRtoMin, static_cast<u32>(std::min<u64>(0xFFFFFFFFull, q->srtt + 4ull * q->rttvar)));
      // A segment that got through at its first send shows the path works again: without this
      // every time-out would double each later wait for the rest of the connection.
      q->backoff = 0;
    }
    // An ack for the oldest segment closes the gap; acks for later ones hint that the oldest was
    // lost. The third resends it at once, and == 3 keeps the fourth and later from doing so again.
    if (it == q->flight.begin()) {
      if (q->dup_acks != 0) q->cwnd = q->ssthresh;
      q->dup_acks = 0;
    } else if (++q->dup_acks == 3) {
      transmit(d, q->flight.front());
      q->ssthresh = halved(q->cwnd);
    }
    q->flight.erase(it);
    delete s;
  }
  udt_send_queue_update(d);
}

void udt_retransmission_check(emule_udt_device* d) {
  send_queue* q = d->sq;
  const u32 now = ob_now_ms();
  const u32 wait = emule_udt_backoff_wait(q->rto, q->backoff);
  bool first = true;
  for (segment* s : q->flight) {
    if (now - s->last_send < wait) continue;
    // However many segments have expired, one pass counts as one time-out: backoff rises by one
    // and the window halves once, for example 10,000 to 5,000, while each expired segment is
    // resent. The longer wait applies from the next tick.
    if (first) {
      q->backoff++;
      q->cwnd = q->ssthresh = halved(q->cwnd);
      first = false;
    }
    transmit(d, s);
  }
}

// ---- connected devices: receiving ----

void on_deliver(msg_info* info, s32 errcode, s16, u32, u32) {
  if (errcode == -2) return;
  auto* d = reinterpret_cast<emule_udt_device*>(info->user_data);
  recv_queue* q = d->rq;
  // The read is cleared before the slot runs, so the owner can post its next read from inside it;
  // nothing here touches the device afterwards.
  q->deliver_msg = 0;
  char* buffer = q->buffer;
  const u32 filled = q->filled;
  const s32 flag = q->data_flag;
  q->reading = false;
  q->buffer = nullptr;
  q->filled = q->wanted = 0;
  if (d->owner != nullptr && d->owner->recv != nullptr) d->owner->recv(d->user_data, buffer, filled, SUCCESS, flag);
}

void udt_recv_queue_read(emule_udt_device* d) {
  recv_queue* q = d->rq;
  if (!q->reading || q->deliver_msg != 0) return;
  while (q->filled < q->wanted && !q->segments.empty() && q->segments.begin()->first == q->next) {
    recv_segment& s = q->segments.begin()->second;
    const u32 n = std::min(q->wanted - q->filled, s.length - q->taken);
    std::memcpy(q->buffer + q->filled, s.data + q->taken, n);
    q->filled += n;
    q->taken += n;
    // A segment can outlast a read: of 100 bytes a read of 40 leaves taken at 40, and the next
    // read goes on there. Its bytes count as held until the last is taken.
    if (q->taken == s.length) {
      q->held -= s.length;
      ob_free(s.udp_buffer);
      q->segments.erase(q->segments.begin());
      q->next++;
      q->taken = 0;
    }
  }
  // reading stays true until on_deliver has run, which keeps a second read out of the buffer.
  if (q->filled == q->wanted) start_timer(on_deliver, 1, 0, 0, reinterpret_cast<uintptr_t>(d), &q->deliver_msg);
}

void send_ack(emule_udt_device* d, u32 seq) {
  u8 p[6 + 12];
  put_head(p, EMULE_NAT_OP_ACK, 12);
  put32(p + 6, d->conn_id);
  put32(p + 10, seq);
  const u32 held = d->rq->held;
  // Compared first because the unsigned difference would wrap to a huge window.
  put32(p + 14, held > EMULE_UDT_RECV_WINDOW ? 0 : EMULE_UDT_RECV_WINDOW - held);
  send_bytes(p, sizeof p, d->peer_ip, d->peer_port);
}

// A data segment inside its datagram; true when the queue keeps the datagram.
bool udt_on_data(emule_udt_device* d, u32 seq, char* datagram, const u8* data, u32 length) {
  recv_queue* q = d->rq;
  // Already taken or already queued: the earlier ack may have been lost, and without a new one the
  // peer would go on resending.
  if (seq < q->next || q->segments.count(seq) != 0) {
    send_ack(d, seq);
    return false;
  }
  // Dropped without an ack, so the peer resends it later. With 65 queued and next at 10, segment
  // 35 is kept and 36 is not. seq is at least next here, so the difference cannot wrap.
  if (q->segments.size() > kMaxQueued && seq - q->next > kMaxAhead) return false;
  if (length == 0) return false;
  // From here the queue owns the datagram; the read below may already free it, so the caller must
  // not use it again.
  q->segments[seq] = recv_segment{datagram, reinterpret_cast<const char*>(data), length};
  q->held += length;
  send_ack(d, seq);
  if (seq == q->next && q->deliver_msg == 0) udt_recv_queue_read(d);
  return true;
}

// ---- device life ----

void on_udt_tick(msg_info* info, s32 errcode, s16, u32, u32) {
  if (errcode == -2) return;
  emule_udt_test_tick(reinterpret_cast<emule_udt_device*>(info->user_data));
}

int become_connected(emule_udt_device* d) {
  // Reached from the peer's ping and from the test connect; the queues have to exist before the
  // owner hears of the connection, as it may send at once.
  d->state = EMULE_UDT_CONNECTED;
  d->sq = new (std::nothrow) send_queue{};
  d->rq = new (std::nothrow) recv_queue{};
  if (d->sq == nullptr || d->rq == nullptr) return OB_ERR_NO_MEMORY;
  d->last_activity = d->last_keepalive = now_s();
  return start_timer(on_udt_tick, MSG_REPEAT_FOREVER, kUdtInterval, 0, reinterpret_cast<uintptr_t>(d), &d->timer);
}

void close_send_queue(emule_udt_device* d) {
  send_queue* q = d->sq;
  if (q == nullptr) return;
  // Detached first, so a send made from inside the owner's slot is refused and cannot alter the
  // queue being walked.
  d->sq = nullptr;
  if (q->complete_msg != 0) cancel_timer(q->complete_msg);
  for (segment* s : q->unsent) delete s;
  for (segment* s : q->flight) delete s;
  auto report = [d](const send_request& r) {
    if (d->owner != nullptr && d->owner->send != nullptr) d->owner->send(d->user_data, r.buffer, r.length, -2);
  };
  if (q->sending) report(q->current);
  for (const send_request& r : q->waiting) report(r);
  delete q;
}

void close_recv_queue(emule_udt_device* d) {
  recv_queue* q = d->rq;
  if (q == nullptr) return;
  // A read under way gets no callback; its buffer stays with the owner, while the queued datagrams
  // are freed.
  d->rq = nullptr;
  if (q->deliver_msg != 0) cancel_timer(q->deliver_msg);
  for (auto& [seq, s] : q->segments) ob_free(s.udp_buffer);
  delete q;
}

// Matches data and acks: the peer's address and port and its connection id.
emule_udt_device* find_connected(u32 ip, u16 port, u32 conn_id) {
  for (auto& [key, d] : g_udt.pool)
    if (d->state == EMULE_UDT_CONNECTED && d->peer_ip == ip && d->peer_port == port && d->peer_conn_known &&
        d->peer_conn_id == conn_id)
      return d;
  return nullptr;
}

void on_peer_ping(const u8* hash, u32 conn_id, u32 ip, u16 port) {
  emule_udt_device* d = find(hash);
  // Only the peer that the server's sync named, by its connection id, moves the device.
  if (d == nullptr || !d->peer_conn_known || d->peer_conn_id != conn_id) return;
  // The address the ping really came from replaces the one the server named, since a NAT may use
  // another port towards this side. A connected device moves with its peer in the same way.
  d->peer_ip = ip;
  d->peer_port = port;
  d->last_activity = now_s();
  if (d->state != EMULE_UDT_TRAVERSING) return;
  end_traversal(d);
  // One ping back: the peer's own pings may all have hit this side's NAT before its mapping
  // existed, and a peer still traversing waits for a ping.
  send_hello(d, EMULE_NAT_OP_PING, ip, port);
  const int ret = become_connected(d);
  if (d->owner != nullptr && d->owner->connect != nullptr) d->owner->connect(d->user_data, ret == SUCCESS ? 0 : -1);
}

void on_server_packet(u8 opcode, const u8* p, u32 n) {
  switch (opcode) {
    case EMULE_NAT_OP_REGISTER:
      g_udt.registered = true;
      g_udt.last_register = now_s();
      if (n >= 2) {
        // Low byte first, unlike the port in a sync: bytes 35 12 (hex) give 4661.
        const u16 port = static_cast<u16>(p[0] | p[1] << 8);
        if (port != 0) g_udt.nat_port = port;  // a reply without a port keeps the one in use
      }
      break;
    case EMULE_NAT_OP_FAILED:
      if (n >= 17) {
        emule_udt_device* d = find(p + 1);
        if (d != nullptr && d->strategy != nullptr) {
          d->strategy->state |= 0x4;
          fail_connect(d);
        }
      }
      break;
    case EMULE_NAT_OP_REPING:
      if (n >= 16) {
        emule_udt_device* d = find(p);
        if (d != nullptr && (d->peer_ip != 0 || (d->strategy && d->strategy->peer_ip != 0))) {
          const u32 ip = d->peer_ip != 0 ? d->peer_ip : d->strategy->peer_ip;
          const u16 port = d->peer_ip != 0 ? d->peer_port : d->strategy->peer_port;
          send_hello(d, EMULE_NAT_OP_REPING, ip, port);
        }
      }
      break;
    case EMULE_NAT_OP_SYNC:
      if (n >= 26) {
        emule_udt_device* d = find(p + 6);
        if (d == nullptr || d->strategy == nullptr) break;
        traversal* t = d->strategy;
        std::memcpy(&t->peer_ip, p, 4);
        t->peer_port = static_cast<u16>(p[4] << 8 | p[5]);  // network order
        d->peer_conn_id = get32(p + 22);
        d->peer_conn_known = true;
        // Moves state 0 to 1, so the tick stops syncing and starts pinging. The ping right away
        // also opens this side's NAT for the peer.
        t->state |= 0x1;
        send_ping(d);
      }
      break;
    default:
      break;
  }
}

}  // namespace

u32 emule_udt_backoff_wait(u32 timeout_ms, u32 backoff) {
  // Shifting at most 31 places in 64 bits cannot overflow. A time-out of 1,721 ms with backoff 3
  // waits 13,768 ms; from backoff 22 on the result is capped.
  const u64 wait = static_cast<u64>(timeout_ms) << std::min<u32>(backoff, 31);
  return wait > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(wait);
}

int emule_udt_init(const u8 own_hash[16]) {
  emule_udt_uninit();
  if (own_hash != nullptr) std::memcpy(g_udt.own.data(), own_hash, 16);
  g_udt.up = true;
  return emule_udp_set_handler(EMULE_NAT_PROTOCOL, emule_udt_handle_packet);
}

int emule_udt_uninit(void) {
  // The handler goes first, then each close takes its device out of the pool, which ends the loop.
  // The devices are closed, not deleted; that stays with whoever holds them.
  if (g_udt.up) emule_udp_set_handler(EMULE_NAT_PROTOCOL, nullptr);
  while (!g_udt.pool.empty()) emule_udt_device_close(g_udt.pool.begin()->second);
  if (g_udt.nat_timer != 0) cancel_timer(g_udt.nat_timer);
  // The test seams outlive a restart.
  module_state fresh;
  fresh.output = g_udt.output;
  fresh.drop_per_mille = g_udt.drop_per_mille;
  fresh.drop_state = g_udt.drop_state;
  if (g_udt.output != nullptr) {
    fresh.nat_ip = g_udt.nat_ip;
    fresh.nat_ip_known = g_udt.nat_ip_known;
  }
  g_udt = std::move(fresh);
  return SUCCESS;
}

int emule_nat_server_init(void) {
  if (g_udt.nat_timer != 0) return SUCCESS;
  u32 port = EMULE_NAT_SERVER_PORT;
  settings_get_int_item(kNatPortKey, &port);
  g_udt.nat_port = port != 0 && port <= 0xFFFF ? static_cast<u16>(port) : EMULE_NAT_SERVER_PORT;
  // The result is not needed: the tick sends again until the server has answered.
  send_register();
  return start_timer(on_nat_tick, MSG_REPEAT_FOREVER, kRegisterInterval, 0, 0, &g_udt.nat_timer);
}

s32 emule_nat_is_registered(void) { return g_udt.registered ? 1 : 0; }

u16 emule_nat_server_port(void) { return g_udt.nat_port; }

s32 emule_udt_handle_packet(char* buffer, u32 length, u32 ip, u16 port) {
  if (!g_udt.up || buffer == nullptr || length < 6) return 0;
  const auto* b = reinterpret_cast<const u8*>(buffer);
  const u32 declared = get32(b + 1);
  // The five bytes before the opcode are not part of the declared length, so a 22-byte datagram
  // may declare up to 17. Bytes beyond it are ignored.
  if (b[0] != EMULE_NAT_PROTOCOL || declared == 0 || declared > length - 5) return 0;  // passes the datagram
  const u8 opcode = b[5];
  const u8* p = b + 6;
  const u32 n = declared - 1;
  switch (opcode) {
    case EMULE_NAT_OP_PING:
    case EMULE_NAT_OP_KEEPALIVE:
      if (n == 0) {
        for (auto& [key, d] : g_udt.pool)
          if (d->peer_ip == ip && d->peer_port == port) d->last_activity = now_s();
      } else if (n >= 20) {
        on_peer_ping(p, get32(p + 16), ip, port);
      }
      break;
    case EMULE_NAT_OP_DATA:
      if (n >= 8) {
        emule_udt_device* d = find_connected(ip, port, get32(p));
        if (d == nullptr) break;
        d->last_activity = now_s();
        // 1 tells the UDP device to leave the buffer with the receive queue; the other paths
        // return 0 and it is used again.
        return udt_on_data(d, get32(p + 4), buffer, p + 8, n - 8) ? 1 : 0;
      }
      break;
    case EMULE_NAT_OP_ACK:
      if (n >= 12) {
        emule_udt_device* d = find_connected(ip, port, get32(p));
        if (d == nullptr) break;
        d->last_activity = now_s();
        udt_send_queue_remove(d, get32(p + 4), get32(p + 8));
      }
      break;
    case EMULE_NAT_OP_REPING:
      // From the server this opcode is a request to contact a peer, from another address it is
      // taken as the peer's own hello. The server's falls through.
      if (n >= 20 && !from_server(ip, port)) {
        on_peer_ping(p, get32(p + 16), ip, port);
        break;
      }
      [[fallthrough]];
    case EMULE_NAT_OP_REGISTER:
    case EMULE_NAT_OP_FAILED:
    case EMULE_NAT_OP_SYNC:
      if (from_server(ip, port)) on_server_packet(opcode, p, n);
      break;
    default:
      break;
  }
  return 0;
}

int emule_udt_device_create(emule_udt_device** out, const emule_udt_owner* owner, void* user_data) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *out = new (std::nothrow) emule_udt_device{};
  if (*out == nullptr) return OB_ERR_NO_MEMORY;
  (*out)->owner = owner;
  (*out)->user_data = user_data;
  return SUCCESS;
}

int emule_udt_device_connect(emule_udt_device* d, const u8 peer_hash[16]) {
  if (d == nullptr || peer_hash == nullptr || d->state != 0) return OB_ERR_INVALID_ARGUMENT;
  std::memcpy(d->peer_hash.data(), peer_hash, 16);
  // One device per peer hash; a second one gets -1 and keeps state 0. in_pool records who owns the
  // entry, so closing the refused device does not erase the other's.
  if (!g_udt.pool.emplace(d->peer_hash, d).second) return -1;
  d->in_pool = true;
  d->state = EMULE_UDT_TRAVERSING;
  d->conn_id = ob_random_u32();
  d->strategy = new (std::nothrow) traversal{};
  if (d->strategy == nullptr) return OB_ERR_NO_MEMORY;
  const int ret = start_timer(on_traversal_tick, MSG_REPEAT_FOREVER, kTraversalInterval, 0,
                              reinterpret_cast<uintptr_t>(d), &d->strategy->timer);
  if (ret != SUCCESS) return ret;
  return send_sync(d);
}

int emule_udt_device_send(emule_udt_device* d, char* buffer, u32 length) {
  if (d == nullptr || d->sq == nullptr || buffer == nullptr || length == 0) return -1;
  // Stored by pointer and copied only when the request is cut, so the buffer must stay untouched
  // until the send slot gets it back.
  d->sq->waiting.push_back(send_request{buffer, length});
  udt_send_queue_update(d);
  return SUCCESS;
}

int emule_udt_device_recv(emule_udt_device* d, char* buffer, u32 length, s32 data_flag) {
  if (d == nullptr || d->rq == nullptr || buffer == nullptr || d->rq->reading) return -1;
  recv_queue* q = d->rq;
  q->reading = true;
  q->buffer = buffer;
  q->wanted = length;
  q->filled = 0;
  q->data_flag = data_flag;
  // Segments already held may fill the read now, but the slot still runs from the timer, not
  // inside this call.
  udt_recv_queue_read(d);
  return SUCCESS;
}

int emule_udt_device_close(emule_udt_device* d) {
  if (d == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (d->in_pool) g_udt.pool.erase(d->peer_hash);
  d->in_pool = false;
  if (d->timer != 0) cancel_timer(d->timer);
  d->timer = 0;
  end_traversal(d);
  // Runs while owner is still set, so the unfinished sends can be reported with -2. A second close
  // finds nothing left to do.
  close_send_queue(d);
  close_recv_queue(d);
  d->state = 0;
  d->owner = nullptr;
  return SUCCESS;
}

void emule_udt_device_destroy(emule_udt_device* d) {
  if (d == nullptr) return;
  emule_udt_device_close(d);
  delete d;
}

void emule_udt_test_set_output(emule_udt_output out) { g_udt.output = out; }

void emule_udt_test_set_drop(u32 per_mille, u32 seed) {
  g_udt.drop_per_mille = per_mille;
  g_udt.drop_state = seed != 0 ? seed : 1;
}

void emule_nat_test_set_server(u32 ip) {
  g_udt.nat_ip = ip;
  g_udt.nat_ip_known = ip != 0;
}

// Skips the server and the pings: the caller supplies what a sync and a ping would have taught,
// and the owner's connect slot is not called.
int emule_udt_test_connect(emule_udt_device* d, const u8 peer_hash[16], u32 ip, u16 port, u32 peer_conn_id) {
  if (d == nullptr || d->state != 0) return OB_ERR_INVALID_ARGUMENT;
  std::memcpy(d->peer_hash.data(), peer_hash, 16);
  if (!g_udt.pool.emplace(d->peer_hash, d).second) return -1;
  d->in_pool = true;
  d->conn_id = ob_random_u32();
  d->peer_ip = ip;
  d->peer_port = port;
  d->peer_conn_id = peer_conn_id;
  d->peer_conn_known = true;
  return become_connected(d);
}

// The body of the device's repeating tick, callable on its own to drive a connection without the
// timer. Does nothing before the queues exist or after a close.
void emule_udt_test_tick(emule_udt_device* d) {
  if (d == nullptr || d->state != EMULE_UDT_CONNECTED || d->sq == nullptr) return;
  const u32 now = now_s();
  if (now - d->last_keepalive > kKeepalive) {
    u8 p[6];
    put_head(p, EMULE_NAT_OP_KEEPALIVE, 0);
    d->last_keepalive = now;
    send_bytes(p, sizeof p, d->peer_ip, d->peer_port);
  }
  udt_retransmission_check(d);
}

int emule_udt_get_stats(const emule_udt_device* d, emule_udt_stats* out) {
  if (d == nullptr || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *out = emule_udt_stats{};
  out->state = d->state;
  out->conn_id = d->conn_id;
  out->peer_ip = d->peer_ip;
  out->peer_port = d->peer_port;
  // Values of an absent queue or strategy keep their defaults, so a traversing device shows its
  // tries and a connected one its windows.
  if (const send_queue* q = d->sq) {
    out->last_seq = q->last_seq;
    out->peer_window = q->peer_window;
    out->cwnd = q->cwnd;
    out->ssthresh = q->ssthresh;
    out->in_flight = q->in_flight;
    out->segments_in_flight = static_cast<u32>(q->flight.size());
    out->rto = q->rto;
    out->backoff = q->backoff;
    out->srtt = q->srtt;
  }
  if (const recv_queue* q = d->rq) {
    out->next_expected = q->next;
    out->segments_queued = static_cast<u32>(q->segments.size());
    out->bytes_held = q->held;
  }
  if (const traversal* t = d->strategy) {
    out->syncs = t->syncs;
    out->pings = t->pings;
  }
  return SUCCESS;
}
