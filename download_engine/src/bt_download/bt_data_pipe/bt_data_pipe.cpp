// The peer-wire pipe (type 204): one TCP connection to one BitTorrent peer through the socket
// proxy. It exchanges handshakes, turns the peer's pieces into downloadable ranges, fetches its
// units as 16 KiB block requests, a few units ahead, each into the unit's own buffer, and serves
// the peer's requests for verified pieces.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <unordered_map>
#include <vector>

#include "asyn_frame/msg.h"
#include "bt_download/bt_data_manager/bt_data_manager.h"
#include "bt_download/bt_data_pipe/bt_cmd.h"
#include "bt_download/bt_data_pipe/bt_data_pipe.h"
#include "bt_download/bt_data_pipe/bt_pipe_internal.h"
#include "bt_download/bt_magnet/bt_magnet_data_manager.h"
#include "bt_download/bt_utility/bt_utility.h"
#include "common/bytebuffer_fields.h"
#include "common/mempool.h"
#include "common/ob_speed_calculator.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/pipe_interface.h"
#include "connect_manager/resource.h"
#include "data_manager/data_buffer.h"
#include "data_manager/file_manager.h"
#include "interface/ob_os.h"
#include "interface/ob_random.h"
#include "interface/ob_socket.h"
#include "socket_proxy/socket_proxy_interface.h"

namespace {

constexpr u32 kBlockSize = 16384;
constexpr u32 kPipeTimerMs = 10000;
constexpr u32 kIdleFailMs = 120000;
constexpr u32 kKeepAliveMs = 50000;
constexpr u32 kBufferRetryMs = 1000;
constexpr u32 kFirstBuffer = 1024;
constexpr u32 kMaxWaitingUploads = 32;
constexpr u16 kTcp = SOCKET_PROXY_TCP;

// Dispatch results that hand the stream to the block path.
constexpr int kRecvBlock = 15409;
constexpr int kWaitBuffer = 15391;

// Fast-extension messages this pipe acts on.
constexpr u8 kHaveAll = 0x0E;
constexpr u8 kHaveNone = 0x0F;
constexpr u8 kReject = 0x10;

// Read-ahead: the device reads whatever the socket holds (up to kAheadSize) and frames the
// messages out of it on the engine thread, so that a piece message costs one trip to the socket
// thread rather than one per field (length, id, index and begin, block). Block bytes already read
// ahead are copied into the unit buffer; a remainder of kDirectMin or more is received straight
// into it.
constexpr u32 kAheadSize = 524288;
constexpr u32 kDirectMin = 4096;
// Units asked for ahead of the one being received: the peer has the next requests in hand while
// a block travels, and the read-ahead brings several blocks in one receive. One unit at a time
// leaves the link idle for a round trip through both ends' threads per 16 KiB. Half of them go
// out in one send at each refill; a unit takes its buffer only as its block comes, so the depth
// ties up no buffers. The read-ahead holds half of what is asked for. Every send and every
// receive is a hand-off to the socket thread and back (two wake-ups when the threads sleep), so
// the batches are large: 32 requests per send, up to 32 blocks per receive.
constexpr u32 kUnitsInFlight = 64;
// A read-ahead that times out is posted again while the last whole message is younger than this
// (the time-out of the whole receives the framing is made of).
constexpr u32 kSilenceFailMs = SOCKET_PROXY_WHOLE_RECV_TIMEOUT;
// A have for a peer this client is fetching from waits for the next batch of requests (one send
// for both) or this long, whichever comes first.
constexpr u32 kHaveHoldMs = 100;

// What the bytes coming in are for: the message being framed (into the framing buffer), a block
// (into the unit buffer), a block nobody asked for (dropped), or nothing while a unit buffer is
// awaited.
enum recv_stage : u8 { STAGE_FRAME = 0, STAGE_BLOCK = 1, STAGE_DISCARD = 2, STAGE_WAIT = 3 };

struct bt_pipe;

// Units asked for, in a row and in one file, that share one buffer: their blocks' requests are
// out, the buffer fills as they come and goes to the data manager whole (one put, one buffer of
// the pool for up to its largest size, rather than one each per 16 KiB).
struct flight_unit {
  u32 index = 0;  // the first dispatcher unit
  u32 count = 1;  // units
  bt_range br{0, 0};
  char* buffer = nullptr;
  u32 buffer_len = 0;
  u32 blocks_left = 0;
  u64 prefix = 0;  // bytes in from br's start without a gap
};

struct bt_device {
  s32 sock = -1;
  bt_pipe* pipe = nullptr;
  char* buf = nullptr;  // the message being framed
  u32 cap = 0;
  u32 used = 0;
  char* ahead = nullptr;  // read from the socket, not yet framed: ahead[ahead_at, ahead_at + ahead_len)
  u32 ahead_at = 0;
  u32 ahead_len = 0;
  u8 stage = STAGE_FRAME;
  u32 want = 0;            // bytes the stage still needs
  char* target = nullptr;  // STAGE_BLOCK: where the block's next byte goes
  u32 block_len = 0;       // STAGE_BLOCK, STAGE_DISCARD: the block's length
  bool receiving = false;  // a socket receive is out
  bool direct = false;     // ... straight into the unit buffer
  bool closing = false;    // the pipe closed; freed with the last completion
  speed_calculator meter{};
};

struct bt_pipe {
  data_pipe base;  // first: the connect manager sees the shared record
  u32 serial = 0;
  bt_device* device = nullptr;
  u8 peer_id[BT_PEER_ID_LEN] = {};
  u32 last_send = 0;
  u32 last_recv = 0;
  u32 pipe_timer = 0;
  u32 piece_size = 0;
  u32 piece_count = 0;
  u64 total_size = 0;
  bitmap peer_pieces{};
  std::vector<bt_piece_data> requests;
  std::deque<bt_piece_data> uploads;
  bool uploading = false;  // a read for the peer is with the data manager
  std::deque<flight_unit> flight;  // units asked for, in order; contiguous
  std::vector<std::pair<char*, u32>> spare;  // buffers of dropped units, lent again
  u32 buffer_timer = 0;
  bt_piece_data waiting_block{};  // the block whose bytes wait on the socket for a buffer
  bool waiting_dropped = false;   // ... and its request was dropped meanwhile
  u32 receiving_unit = 0;         // the group (its first unit) of the block being received
  u64 receiving_at = 0;           // ... and the block's place in the torrent
  bool peer_is_seed = false;      // the peer has every piece: it is told of none
  std::vector<char> held_haves;  // have messages waiting to go with the next requests
  u32 have_timer = 0;            // sends the held haves when no requests went meanwhile
  bool ever_unchoked = false;
  bool unchoke_pending = false;
  bool interested_sent = false;
  bool metadata_mode = false;
  bool handshaken = false;
  bool closed = false;
  pipe_function_table* lender = nullptr;  // lent the data buffer, once the interface is gone
};

std::unordered_map<u32, bt_pipe*> g_pipes;  // by serial, for timers that come back late
u32 g_next_serial = 1;

// ---- the data manager's questions ----

bt_data_manager* bdm_of(void* dm) { return static_cast<bt_data_manager*>(dm); }
const u8* dm_info_hash(void* dm) { return bdm_get_info_hash(bdm_of(dm)); }
u32 dm_piece_count(void* dm) { return bdm_get_total_piece_num(bdm_of(dm)); }
u32 dm_piece_size(void* dm) { return bdm_get_piece_size(bdm_of(dm)); }
u64 dm_total_size(void* dm) { return bdm_get_file_size(bdm_of(dm)); }
bitmap* dm_verified(void* dm) { return bdm_get_complete_bitmap(bdm_of(dm)); }
s32 dm_piece_ok(void* dm, u32 piece) { return bdm_is_piece_ok(bdm_of(dm), piece); }
int dm_read(void* dm, bt_range* r, char* buffer, u32 length, bt_pipe_read_callback cb, void* pipe) {
  return bdm_bt_pipe_read_data_buffer(bdm_of(dm), r, buffer, length, cb, pipe);
}
int dm_clear(void* dm, void* pipe) { return bdm_bt_pipe_clear_read_data_buffer(bdm_of(dm), pipe); }

s32 dm_in_one_file(void* dm, const range* units) {
  u32 file = 0;
  range in_file{0, 0};
  return brs_padding_range_to_sub_file_range(bdm_get_range_switch(bdm_of(dm)), units, &file, &in_file) == SUCCESS;
}

constexpr bt_pipe_dm_ops kDataManagerOps = {dm_info_hash, dm_piece_count, dm_piece_size, dm_total_size, dm_verified,
                                            dm_piece_ok,  dm_read,        dm_clear,      dm_in_one_file};
bt_pipe_dm_ops g_dm = kDataManagerOps;

// ---- helpers ----

bt_pipe* as_bt(data_pipe* pipe) {
  if (pipe == nullptr || pipe->_data_pipe_type != BT_PIPE) return nullptr;
  auto* p = reinterpret_cast<bt_pipe*>(pipe);
  auto it = g_pipes.find(p->serial);
  return it != g_pipes.end() && it->second == p ? p : nullptr;
}

bt_pipe* by_serial(uintptr_t serial) {
  auto it = g_pipes.find(static_cast<u32>(serial));
  return it != g_pipes.end() ? it->second : nullptr;
}

bool failed(const bt_pipe* p) { return p->base._pipe_state == PIPE_FAILURE || p->closed; }

void stop_timer(u32* id) {
  if (*id != 0) cancel_timer(*id);
  *id = 0;
}

void set_state(bt_pipe* p, u32 state) {
  if (p->base._pipe_state != state) p->base._start_time = ob_now_ms();
  p->base._pipe_state = state;
}

// Fails the pipe: the connect manager closes it at its next round.
int fail(bt_pipe* p, int errcode) {
  if (p->base._pipe_state == PIPE_FAILURE) return errcode;
  p->base._pipe_state = PIPE_FAILURE;
  if (p->base._p_resource != nullptr) set_resource_err_code(p->base._p_resource, static_cast<u32>(errcode));
  stop_timer(&p->pipe_timer);
  stop_timer(&p->buffer_timer);
  stop_timer(&p->have_timer);
  return errcode;
}

u32 piece_length(const bt_pipe* p, u32 piece) {
  const u64 start = static_cast<u64>(piece) * p->piece_size;
  if (start >= p->total_size) return 0;
  const u64 rest = p->total_size - start;
  return rest < p->piece_size ? static_cast<u32>(rest) : p->piece_size;
}

// The info hash of the handshake: the task's, or in metadata mode the magnet task's.
const u8* info_hash_of(const bt_pipe* p) {
  void* dm = p->base._p_data_manager;
  if (!p->metadata_mode) return g_dm.info_hash(dm);
  const u8* hash = nullptr;
  if (bt_magnet_data_manager_get_infohash(static_cast<bt_magnet_data_manager*>(dm), &hash) != SUCCESS) return nullptr;
  return hash;
}

bt_magnet_data_manager* magnet_of(const bt_pipe* p) { return static_cast<bt_magnet_data_manager*>(p->base._p_data_manager); }

// ---- sending ----

int on_send(int errcode, u32 pending, const char* buffer, u32, void* user);

// Sends a built message; the completion frees it.
int send_buffer(bt_pipe* p, char* buffer, u32 len) {
  if (p->device == nullptr || p->device->sock < 0) {
    ob_free(buffer);
    return -1;
  }
  const int ret = socket_proxy_send(p->device->sock, buffer, len, on_send, p->device);
  if (ret != SUCCESS) ob_free(buffer);
  return ret;
}

template <typename Build>
int send_built(bt_pipe* p, Build build) {
  char* buffer = nullptr;
  u32 len = 0;
  const int ret = build(&buffer, &len);
  if (ret != SUCCESS) return ret;
  return send_buffer(p, buffer, len);
}

int send_keepalive(bt_pipe* p) {
  return send_built(p, [](char** b, u32* l) { return bt_build_keepalive_cmd(b, l); });
}
int send_unchoke(bt_pipe* p) {
  return send_built(p, [](char** b, u32* l) { return bt_build_choke_cmd(b, l, 0); });
}
int send_interested(bt_pipe* p) {
  p->interested_sent = true;
  return send_built(p, [](char** b, u32* l) { return bt_build_interested_cmd(b, l, 1); });
}
int send_cancel(bt_pipe* p, const bt_piece_data& block) {
  return send_built(p, [&](char** b, u32* l) { return bt_build_cancel_cmd(b, l, &block); });
}

// Sends bytes gathered in a vector as one message buffer.
int send_bytes(bt_pipe* p, const std::vector<char>& bytes) {
  void* mem = nullptr;
  const int ret = ob_malloc(static_cast<u32>(bytes.size()), &mem);
  if (ret != SUCCESS) return ret;
  std::memcpy(mem, bytes.data(), bytes.size());
  return send_buffer(p, static_cast<char*>(mem), static_cast<u32>(bytes.size()));
}

// The held haves go out now, on their own.
int flush_haves(bt_pipe* p) {
  if (p->held_haves.empty()) return SUCCESS;
  std::vector<char> bytes;
  bytes.swap(p->held_haves);
  return send_bytes(p, bytes);
}

// The peer has every piece: it needs to hear of none of this client's.
void note_peer_pieces(bt_pipe* p) {
  p->peer_is_seed = p->piece_count != 0 && bitmap_range_is_all_set(&p->peer_pieces, 0, p->piece_count - 1) == 1;
  if (p->peer_is_seed) p->held_haves.clear();
}

// ---- ranges ----

// The BT range of pieces first..last offered as downloadable.
int offer_pieces(bt_pipe* p, u32 first, u32 last) {
  const u64 start = static_cast<u64>(first) * p->piece_size;
  const u64 end = static_cast<u64>(last) * p->piece_size + piece_length(p, last);
  const bt_range r{start, end - start};
  return dp_add_bt_can_download_ranges(&p->base, &r);
}

// Every run of the peer's pieces becomes a downloadable range; the ranges still to fetch are cut
// to them and the peer hears this client is interested.
int offer_peer_pieces(bt_pipe* p) {
  u32 i = 0;
  while (i < p->piece_count) {
    if (bitmap_at(&p->peer_pieces, i) == 0) {
      ++i;
      continue;
    }
    u32 j = i;
    while (j + 1 < p->piece_count && bitmap_at(&p->peer_pieces, j + 1) != 0) ++j;
    const int ret = offer_pieces(p, i, j);
    if (ret != SUCCESS) return ret;
    i = j + 1;
  }
  dp_adjust_uncomplete_2_can_download_ranges(&p->base);
  return send_interested(p);
}

int request_data(bt_pipe* p);

// The pipe's units. Those given to it and not yet begun are its to-do, kept in the base record's
// uncomplete list, where the dispatcher sees them and takes from them what it hands to another
// pipe; the units asked for are the assigned range and, to the dispatcher, the request in flight
// that no other pipe is given.
void publish_flight(bt_pipe* p) {
  if (p->flight.empty()) {
    dp_clear_bt_download_range(&p->base);
    dp_clear_request_range(&p->base);
    return;
  }
  const range span{p->flight.front().index, p->flight.back().index + p->flight.back().count - p->flight.front().index};
  dp_set_bt_download_range(&p->base, &span);
  dp_set_bt_request_range(&p->base, &span);
}
range_list* to_do(bt_pipe* p) { return &p->base._uncomplete_ranges; }

// Hands the whole units of a group that are in to the data manager (its buffer goes with them);
// the rest of the group is dropped. Nothing is handed while a block is landing in the buffer.
// *put: the units handed over.
int put_prefix(bt_pipe* p, flight_unit* f, u32* put) {
  *put = 0;
  const bt_device* d = p->device;
  if (f->buffer == nullptr || (d != nullptr && d->stage == STAGE_BLOCK && p->receiving_unit == f->index)) return SUCCESS;
  const u64 unit = get_data_unit_size();
  const u32 whole = f->prefix >= f->br._length ? f->count : static_cast<u32>(f->prefix / unit);
  if (whole == 0) return SUCCESS;
  const range units{f->index, whole};
  const u64 length = whole == f->count ? f->br._length : static_cast<u64>(whole) * unit;
  char* buffer = f->buffer;
  const u32 size = f->buffer_len;
  f->buffer = nullptr;
  *put = whole;
  const int ret = pi_put_data(&p->base, &units, &buffer, static_cast<u32>(length), size, p->base._p_resource);
  if (buffer != nullptr) pi_free_data_buffer(&p->base, &buffer, size);
  return ret;
}

// Drops every outstanding request (with a cancel message when asked) and the units asked for:
// those wholly in go to the data manager; when asked, the others go back to the front of the
// to-do. Buffers left are kept for the next units (a block being received may still be landing
// in one).
int drop_requests(bt_pipe* p, bool cancel, bool requeue = false) {
  int ret = SUCCESS;
  if (cancel) {
    for (const bt_piece_data& block : p->requests) {
      if (ret == SUCCESS) ret = send_cancel(p, block);
    }
  }
  p->requests.clear();
  std::deque<flight_unit> flight;
  flight.swap(p->flight);
  publish_flight(p);
  for (flight_unit& f : flight) {
    u32 put = 0;
    const int r = put_prefix(p, &f, &put);
    if (ret == SUCCESS) ret = r;
    if (f.buffer != nullptr) p->spare.emplace_back(f.buffer, f.buffer_len);
    if (requeue && put < f.count) {
      const range rest{f.index + put, f.count - put};
      const int q = range_list_add_range(to_do(p), &rest, nullptr, nullptr);
      if (ret == SUCCESS) ret = q;
    }
  }
  if (p->device != nullptr && p->device->stage == STAGE_WAIT) p->waiting_dropped = true;
  publish_flight(p);
  if (ret == SUCCESS) ret = flush_haves(p);
  return ret;
}

// The units a group holds at most: what the pool's largest buffer takes, cut so that whole
// groups make the file manager's merged writes (else each group would be a write of its own).
u32 group_units() {
  u32 units = dm_data_buffer_fit_take(kUnitsInFlight / 2);
  const u32 merge = fm_max_merge_range_num();
  while (units > 1 && merge % units != 0) --units;
  return units;
}

// Up to kUnitsInFlight units of the to-do, the next ones in a row after those asked for, as
// block requests in one send; refilled once half of them are in.
int request_data(bt_pipe* p) {
  if (failed(p) || p->base._pipe_state != PIPE_DOWNLOADING) return SUCCESS;
  std::vector<char> batch;
  u32 asked = 0;
  for (const flight_unit& f : p->flight) asked += f.count;
  const bool refill = asked <= kUnitsInFlight / 2;
  const u64 unit_size = get_data_unit_size();
  const u32 group_max = group_units();
  bool fresh = false;  // the back group was begun by this batch (no block of it can be in)
  while (refill && asked < kUnitsInFlight) {
    const range_list_node* next = to_do(p)->_head_node;
    if (next == nullptr) break;
    const u32 index = next->_range._index;
    if (!p->flight.empty() && index != p->flight.back().index + p->flight.back().count) break;
    const range unit{index, 1};
    range_list_delete_range(to_do(p), &unit, nullptr, nullptr);
    bt_range br{0, 0};
    dp_switch_range_2_bt_range(&p->base, &unit, &br);
    if (br._length == 0 || p->piece_size == 0) break;  // dropped: it has no BT range
    ++asked;
    // The unit joins the group before it when both are whole units next to each other in one
    // file and the group is not yet at the pool's largest buffer.
    flight_unit* back = p->flight.empty() ? nullptr : &p->flight.back();
    const range joined{back != nullptr ? back->index : 0, back != nullptr ? back->count + 1 : 0};
    const bool join = fresh && back->count < group_max && back->br._length == back->count * unit_size &&
                      br._pos == back->br._pos + back->br._length && g_dm.in_one_file(p->base._p_data_manager, &joined);
    flight_unit f{index, 1, br, nullptr, 0, 0, 0};
    for (u64 at = br._pos, end = br._pos + br._length; at < end;) {
      const u32 piece = static_cast<u32>(at / p->piece_size);
      const u64 piece_end = static_cast<u64>(piece) * p->piece_size + piece_length(p, piece);
      const u64 stop = std::min<u64>({at + kBlockSize, end, piece_end});
      if (stop <= at) return -1;  // the unit lies past the torrent's end
      const bt_piece_data block{piece, static_cast<u32>(stop - at),
                                static_cast<u32>(at - static_cast<u64>(piece) * p->piece_size)};
      char* msg = nullptr;
      u32 len = 0;
      const int ret = bt_build_request_cmd(&msg, &len, &block);
      if (ret != SUCCESS) return ret;
      batch.insert(batch.end(), msg, msg + len);
      ob_free(msg);
      p->requests.push_back(block);
      ++f.blocks_left;
      at = stop;
    }
    if (join) {
      back->count += 1;
      back->br._length += br._length;
      back->blocks_left += f.blocks_left;
    } else {
      p->flight.push_back(f);
      fresh = true;
    }
  }
  publish_flight(p);
  // Held haves go in front of the requests; with nothing asked for, no batch comes to take them.
  if (!batch.empty()) {
    batch.insert(batch.begin(), p->held_haves.begin(), p->held_haves.end());
    p->held_haves.clear();
  } else if (p->requests.empty()) {
    const int ret = flush_haves(p);
    if (ret != SUCCESS) return ret;
  }
  if (p->flight.empty() && to_do(p)->_head_node == nullptr) {
    if (p->requests.empty()) pi_notify_dispatch_data_finish(&p->base);
    return SUCCESS;
  }
  if (batch.empty()) return SUCCESS;
  p->base._last_data_time = static_cast<s32>(ob_now_ms());
  return send_bytes(p, batch);
}

// ---- receiving ----

int on_recv(int errcode, u32 pending, char* buffer, u32 had_recv, void* user);

// The stage needs n more bytes: of the current message into the framing buffer (grown as
// needed), or of a block to drop.
int recv_more(bt_pipe* p, u32 n, u8 stage = STAGE_FRAME) {
  bt_device* d = p->device;
  if (stage == STAGE_FRAME && d->used + n > d->cap) {
    void* bigger = nullptr;
    int ret = ob_malloc(d->used + n, &bigger);
    if (ret != SUCCESS) return ret;
    if (d->used != 0) std::memcpy(bigger, d->buf, d->used);
    ob_free(d->buf);
    d->buf = static_cast<char*>(bigger);
    d->cap = d->used + n;
  }
  d->stage = stage;
  d->want = n;
  if (stage == STAGE_DISCARD) d->block_len = n;
  return SUCCESS;
}

int recv_next_header(bt_pipe* p) {
  p->device->used = 0;
  return recv_more(p, 4);
}

u32 message_length(const bt_device* d) {
  bb_reader_bg r(d->buf, 4, -1);
  u32 len = 0;
  r.get(&len);
  return len;
}

int get_block_buffer(bt_pipe* p, bool retry);
int pump(bt_pipe* p);

void retry_buffer(bt_pipe* p) {
  int ret = get_block_buffer(p, true);
  if (ret == kRecvBlock) ret = pump(p);
  if (ret != SUCCESS && ret != kWaitBuffer) fail(p, ret);
}

void on_buffer_retry(msg_info* info, s32 errcode, s16, u32, u32 msgid) {
  bt_pipe* p = by_serial(info->user_data);
  if (p == nullptr || p->buffer_timer != msgid) return;
  p->buffer_timer = 0;
  if (errcode == MSG_ERR_CANCELLED || failed(p)) return;
  dm_data_buffer_cancel_wait(p);
  retry_buffer(p);
}

// A buffer came back to the pool (woken from a loop callback of the pool's): the waiting block
// is retried at once; the timer stays the backstop.
void on_room(void* arg) {
  auto* p = static_cast<bt_pipe*>(arg);
  if (p->buffer_timer == 0 || failed(p) || p->device == nullptr || p->device->stage != STAGE_WAIT) return;
  stop_timer(&p->buffer_timer);
  retry_buffer(p);
}

// The waiting block's bytes go into its unit's buffer; without one, a spare one is taken or one
// is asked for and, when the pool is dry, asked again every second.
int get_block_buffer(bt_pipe* p, bool retry) {
  const bt_piece_data& block = p->waiting_block;
  if (p->waiting_dropped) {
    // Its unit was dropped while it waited (a reset of the ranges): the block is read past, and
    // the unit asked for again, if so, takes the block that answers its own request.
    p->waiting_dropped = false;
    recv_more(p, block._length, STAGE_DISCARD);
    return kRecvBlock;
  }
  const u64 at = static_cast<u64>(block._index) * p->piece_size + block._begin;
  flight_unit* f = nullptr;
  for (flight_unit& u : p->flight) {
    if (at >= u.br._pos && at - u.br._pos < u.br._length) f = &u;
  }
  if (f == nullptr) return -1;
  const u32 need = f->count * get_data_unit_size();
  if (f->buffer == nullptr) {
    auto lent = std::find_if(p->spare.begin(), p->spare.end(), [&](const auto& b) { return b.second >= need; });
    if (lent != p->spare.end()) {
      f->buffer = lent->first;
      f->buffer_len = lent->second;
      p->spare.erase(lent);
    } else {
      // Too small for this group: back to the pool rather than held.
      for (auto& [buffer, len] : p->spare) pi_free_data_buffer(&p->base, &buffer, len);
      p->spare.clear();
    }
  }
  if (f->buffer == nullptr) {
    char* buffer = nullptr;
    u32 len = need;
    const s32 ret = pi_get_data_buffer(&p->base, &buffer, &len);
    if (ret == OB_ERR_NO_MEMORY || ret == DATA_BUFFER_ALLOC_FULL) {
      if (retry) pipe_set_err_get_buffer(&p->base, 1);
      const int t = start_timer(on_buffer_retry, 1, kBufferRetryMs, 0, p->serial, &p->buffer_timer);
      if (t == SUCCESS) dm_data_buffer_wait_room(on_room, p);
      p->device->stage = STAGE_WAIT;
      return t == SUCCESS ? kWaitBuffer : t;
    }
    if (ret != SUCCESS) return ret;
    if (buffer == nullptr) return -1;
    pipe_set_err_get_buffer(&p->base, 0);
    f->buffer = buffer;
    f->buffer_len = len;
  }
  if (at - f->br._pos + block._length > f->buffer_len) return -1;
  p->receiving_unit = f->index;
  p->receiving_at = at;
  bt_device* d = p->device;
  d->stage = STAGE_BLOCK;
  d->target = f->buffer + (at - f->br._pos);
  d->want = block._length;
  d->block_len = block._length;
  return kRecvBlock;
}

// The 13 bytes of a piece message's header are in: its block goes into the unit buffer, or is
// read past when nobody asked for it.
int handle_piece(bt_pipe* p) {
  bt_device* d = p->device;
  const u32 len = message_length(d);
  u32 index = 0;
  u32 begin = 0;
  if (bt_extract_piece_cmd(d->buf + 4, 9, &index, &begin) != SUCCESS) return -1;
  const u32 block_len = len - 9;
  auto it = std::find_if(p->requests.begin(), p->requests.end(),
                         [&](const bt_piece_data& b) { return b._index == index && b._begin == begin; });
  if (it == p->requests.end()) {
    if (block_len == 0) return SUCCESS;
    recv_more(p, block_len, STAGE_DISCARD);
    return kRecvBlock;
  }
  if (it->_length != block_len) return -1;
  p->waiting_block = *it;
  p->waiting_dropped = false;
  p->requests.erase(it);
  return get_block_buffer(p, false);
}

// A block is in: when it was its unit's last, the unit goes to the data manager and the next
// units are asked for. (A block of a unit dropped meanwhile has landed in a spare buffer.)
int block_received(bt_pipe* p, u32 bytes) {
  add_speed_record(&p->device->meter, bytes);
  p->base._last_data_time = static_cast<s32>(ob_now_ms());
  auto it = std::find_if(p->flight.begin(), p->flight.end(),
                         [&](const flight_unit& f) { return f.index == p->receiving_unit; });
  if (it == p->flight.end() || it->buffer == nullptr) return SUCCESS;
  if (p->receiving_at == it->br._pos + it->prefix) it->prefix += bytes;
  if (--it->blocks_left != 0) return SUCCESS;
  const flight_unit done = *it;
  p->flight.erase(it);
  publish_flight(p);
  const range unit{done.index, done.count};
  char* buffer = done.buffer;
  const u32 size = done.buffer_len;
  const int ret = pi_put_data(&p->base, &unit, &buffer, static_cast<u32>(done.br._length), size, p->base._p_resource);
  if (buffer != nullptr) pi_free_data_buffer(&p->base, &buffer, size);
  if (ret != SUCCESS) return ret;
  return request_data(p);
}

int handle_handshake(bt_pipe* p) {
  u8 reserved[BT_RESERVED_LEN];
  u8 hash[BT_INFO_HASH_LEN];
  u8 id[BT_PEER_ID_LEN];
  if (bt_extract_handshake_cmd(p->device->buf, BT_HANDSHAKE_LEN, reserved, hash, id) != SUCCESS) return -1;
  const u8* own_hash = info_hash_of(p);
  if (own_hash == nullptr || std::memcmp(hash, own_hash, BT_INFO_HASH_LEN) != 0) return -1;
  u8 own_id[BT_PEER_ID_LEN];
  if (bt_get_local_peerid(reinterpret_cast<char*>(own_id), sizeof own_id) != SUCCESS) return -1;
  if (std::memcmp(id, own_id, BT_PEER_ID_LEN) == 0) return -1;
  std::memcpy(p->peer_id, id, BT_PEER_ID_LEN);
  p->handshaken = true;
  if (p->metadata_mode) {
    // Only a peer that speaks the extension protocol and names itself a uT client is asked.
    if (reserved[5] != BT_RESERVED_METADATA_FLAG || bt_is_UT_peer(p->peer_id) == 0) return -1;
    return send_built(p, [](char** b, u32* l) { return bt_build_ex_handshake_cmd(b, l); });
  }
  int ret = start_timer(
      [](msg_info* info, s32 errcode, s16, u32, u32 msgid) {
        bt_pipe* q = by_serial(info->user_data);
        if (q == nullptr || q->pipe_timer != msgid || errcode == MSG_ERR_CANCELLED || failed(q)) return;
        int r = SUCCESS;
        if (q->unchoke_pending) {
          q->unchoke_pending = false;
          r = send_unchoke(q);
        }
        const u32 now = ob_now_ms();
        if (r == SUCCESS && now - q->last_recv > kIdleFailMs) r = -1;
        if (r == SUCCESS && now - q->last_send >= kKeepAliveMs) r = send_keepalive(q);
        if (r != SUCCESS) fail(q, r);
      },
      MSG_REPEAT_FOREVER, kPipeTimerMs, 0, p->serial, &p->pipe_timer);
  if (ret != SUCCESS) return ret;
  bitmap* mine = g_dm.verified_pieces(p->base._p_data_manager);
  bitmap none{};
  if (mine == nullptr || bitmap_bit_count(mine) != p->piece_count) {
    ret = bitmap_init_with_bit_count(&none, p->piece_count);
    mine = &none;
  }
  if (ret == SUCCESS) ret = send_built(p, [&](char** b, u32* l) { return bt_build_bitfield_cmd(b, l, mine); });
  bitmap_uninit(&none);
  if (ret == SUCCESS && bt_is_bitcomet_peer(p->peer_id) != 0) {
    ret = send_built(p, [](char** b, u32* l) { return bt_build_a0_cmd(b, l); });
    if (ret == SUCCESS) ret = send_built(p, [](char** b, u32* l) { return bt_build_a1_cmd(b, l); });
  }
  return ret;
}

int handle_have(bt_pipe* p, const char* body, u32 len) {
  u32 piece = 0;
  if (bt_extract_have_cmd(body, len, &piece) != SUCCESS || piece >= p->piece_count) return -1;
  if (bitmap_at(&p->peer_pieces, piece) == 0) {
    bitmap_set(&p->peer_pieces, piece, 1);
    note_peer_pieces(p);
  }
  const u32 unit = get_data_unit_size();
  const u32 m = p->piece_size != 0 && p->piece_size < unit ? unit / p->piece_size : 1;
  u32 first = piece;
  for (u32 k = 0; k < m && first > 0 && bitmap_at(&p->peer_pieces, first - 1) != 0; ++k) --first;
  u32 last = piece;
  for (u32 k = 0; k < m && last + 1 < p->piece_count && bitmap_at(&p->peer_pieces, last + 1) != 0; ++k) ++last;
  const int ret = offer_pieces(p, first, last);
  if (ret != SUCCESS) return ret;
  return p->interested_sent ? SUCCESS : send_interested(p);
}

int handle_bitfield(bt_pipe* p, const char* body, u32 len) {
  const char* bits = nullptr;
  u32 bits_len = 0;
  bt_extract_bitfield_cmd(body, len, &bits, &bits_len);
  if (bits_len != (p->piece_count + 7) / 8) return -1;
  if (bitmap_from_bits(&p->peer_pieces, bits, bits_len, p->piece_count) != SUCCESS) return -1;
  note_peer_pieces(p);
  return offer_peer_pieces(p);
}

int handle_have_all(bt_pipe* p) {
  for (u32 i = 0; i < p->piece_count; ++i) bitmap_set(&p->peer_pieces, i, 1);
  note_peer_pieces(p);
  return offer_peer_pieces(p);
}

int handle_reject(bt_pipe* p, const char* body, u32 len) {
  u32 index = 0, begin = 0, length = 0;
  if (bt_extract_request_cmd(body, len, &index, &begin, &length) != SUCCESS) return -1;
  auto it = std::find_if(p->requests.begin(), p->requests.end(), [&](const bt_piece_data& b) {
    return b._index == index && b._begin == begin && b._length == length;
  });
  if (it == p->requests.end()) return SUCCESS;
  // The units are asked for again: what remains of them is cancelled and they go back to the
  // front.
  p->requests.erase(it);
  int ret = drop_requests(p, true, true);
  if (ret == SUCCESS) ret = request_data(p);
  return ret;
}

// ---- upload ----

void serve_next(bt_pipe* p);

void on_block_read(void* pipe, bt_range* r, char* buffer, s32 result, u32 length) {
  auto* p = static_cast<bt_pipe*>(pipe);
  bt_piece_data block{0, length, 0};
  if (p->piece_size != 0) {
    block._index = static_cast<u32>(r->_pos / p->piece_size);
    block._begin = static_cast<u32>(r->_pos - static_cast<u64>(block._index) * p->piece_size);
  }
  p->uploading = false;
  int ret = SUCCESS;
  if (result == SUCCESS && !failed(p)) {
    ret = send_built(p, [&](char** b, u32* l) { return bt_build_piece_cmd(b, l, &block, buffer); });
  }
  ob_free(buffer);
  ob_free(r);
  if (ret != SUCCESS) {
    fail(p, ret);
    return;
  }
  serve_next(p);
}

// Serves the queued requests one at a time; one that cannot be read is dropped.
void serve_next(bt_pipe* p) {
  while (!p->uploading && !p->uploads.empty() && !failed(p)) {
    const bt_piece_data block = p->uploads.front();
    p->uploads.pop_front();
    void* range_mem = nullptr;
    void* data = nullptr;
    if (ob_malloc(sizeof(bt_range), &range_mem) != SUCCESS) continue;
    if (ob_malloc(block._length, &data) != SUCCESS) {
      ob_free(range_mem);
      continue;
    }
    auto* r = static_cast<bt_range*>(range_mem);
    *r = bt_range{static_cast<u64>(block._index) * p->piece_size + block._begin, block._length};
    p->uploading = true;
    if (g_dm.read_block(p->base._p_data_manager, r, static_cast<char*>(data), block._length, on_block_read, p) !=
        SUCCESS) {
      p->uploading = false;
      ob_free(data);
      ob_free(range_mem);
    }
  }
}

int handle_request(bt_pipe* p, const char* body, u32 len) {
  u32 index = 0, begin = 0, length = 0;
  if (bt_extract_request_cmd(body, len, &index, &begin, &length) != SUCCESS) return -1;
  const u64 pos = static_cast<u64>(index) * p->piece_size + begin;
  if (length == 0 || pos >= p->total_size || length > p->total_size - pos) return -1;
  // Within its piece: the first and the last byte lie in the same piece.
  if (p->piece_size == 0 || begin >= p->piece_size || (pos + length - 1) / p->piece_size != index) return -1;
  if (g_dm.is_piece_ok(p->base._p_data_manager, index) == 0) return SUCCESS;
  if (p->uploads.size() > kMaxWaitingUploads) return SUCCESS;
  p->uploads.push_back(bt_piece_data{index, length, begin});
  serve_next(p);
  return SUCCESS;
}

int handle_cancel(bt_pipe* p, const char* body, u32 len) {
  u32 index = 0, begin = 0, length = 0;
  if (bt_extract_cancel_cmd(body, len, &index, &begin, &length) != SUCCESS) return -1;
  auto it = std::find_if(p->uploads.begin(), p->uploads.end(), [&](const bt_piece_data& b) {
    return b._index == index && b._begin == begin && b._length == length;
  });
  if (it != p->uploads.end()) p->uploads.erase(it);
  return SUCCESS;
}

// The peer's extension handshake: the metadata's size and the peer's number for it; every
// piece is asked for at once.
int handle_ex_handshake(bt_pipe* p, const char* payload, u32 len) {
  u32 peer_type = 0;
  u32 size = 0;
  int ret = bt_extract_ex_handshake_cmd(payload, len, &peer_type, &size);
  if (ret != SUCCESS) return ret;
  if (size == 0) return BT_ERR_CMD_TOO_LONG;
  const u32 count = (size - 1) / BT_METADATA_PIECE_SIZE + 1;
  if (static_cast<u64>(count) * BT_METADATA_PIECE_SIZE > BT_METADATA_MAX_SIZE) return BT_ERR_CMD_TOO_LONG;
  bt_magnet_data_manager* dm = magnet_of(p);
  ret = bt_magnet_data_manager_set_metadata_size(dm, p, size, count);
  if (ret == SUCCESS) ret = bt_magnet_logic_set_metadata_type(dm, p, peer_type);
  u32 type = 0;
  if (ret == SUCCESS) ret = bt_magnet_logic_get_metadata_type(dm, p, &type);
  for (u32 piece = 0; piece < count && ret == SUCCESS; ++piece) {
    ret = send_built(p, [&](char** b, u32* l) {
      return bt_build_metadata_request_cmd(b, l, static_cast<u8>(type), piece);
    });
  }
  return ret;
}

// An extended message (metadata mode): the sub-id follows the id.
int handle_extended(bt_pipe* p, const char* body, u32 len) {
  if (len < 2) return SUCCESS;
  const u8 sub = static_cast<u8>(body[1]);
  if (sub == BT_EX_HANDSHAKE_ID) return handle_ex_handshake(p, body + 2, len - 2);
  if (sub != BT_EX_METADATA_ID || len < 7) return SUCCESS;
  u32 piece = 0;
  const char* data = nullptr;
  u32 data_len = 0;
  const int ret = bt_extract_metadata(body + 2, len - 2, &piece, &data, &data_len);
  if (ret != SUCCESS) return ret;
  return bt_magnet_data_manager_write_data(magnet_of(p), p, piece, data, data_len);
}

// A whole message is in the device buffer.
int dispatch(bt_pipe* p, u32 kind) {
  p->last_recv = ob_now_ms();
  bt_device* d = p->device;
  const char* body = d->buf + 4;  // from the id byte
  const u32 len = d->used >= 4 ? d->used - 4 : 0;
  if (p->metadata_mode && kind != BT_CMD_HANDSHAKE && kind != BT_CMD_KEEPALIVE && kind != BT_CMD_EXTENDED) {
    return SUCCESS;
  }
  switch (kind) {
    case BT_CMD_HANDSHAKE:
      return p->handshaken ? -1 : handle_handshake(p);
    case BT_CMD_KEEPALIVE:
      return SUCCESS;
    case BT_CMD_EXTENDED:
      return p->metadata_mode ? handle_extended(p, body, len) : SUCCESS;
    case BT_CMD_CHOKE:
      set_state(p, PIPE_CHOKED);
      drop_requests(p, false);
      return SUCCESS;
    case BT_CMD_UNCHOKE:
      p->ever_unchoked = true;
      set_state(p, PIPE_DOWNLOADING);
      p->base._last_data_time = static_cast<s32>(ob_now_ms());
      return request_data(p);
    case BT_CMD_INTERESTED:
      if (!p->unchoke_pending) return SUCCESS;
      p->unchoke_pending = false;
      return send_unchoke(p);
    case BT_CMD_HAVE:
      return handle_have(p, body, len);
    case BT_CMD_BITFIELD:
      return handle_bitfield(p, body, len);
    case BT_CMD_REQUEST:
      return handle_request(p, body, len);
    case BT_CMD_PIECE:
      return handle_piece(p);
    case BT_CMD_CANCEL:
      return handle_cancel(p, body, len);
    case BT_CMD_PORT: {
      u16 port = 0;
      bt_extract_port_cmd(body, len, &port);
      return SUCCESS;
    }
    case kHaveAll:
      return handle_have_all(p);
    case kHaveNone:
      bitmap_resize(&p->peer_pieces, p->piece_count);
      p->peer_is_seed = false;
      dp_clear_can_download_ranges_list(&p->base);
      return SUCCESS;
    case kReject:
      return handle_reject(p, body, len);
    case BT_CMD_BITCOMET_A1: {
      u8 own_id[BT_PEER_ID_LEN];
      const u8 zero[4] = {};
      if (bt_get_local_peerid(reinterpret_cast<char*>(own_id), sizeof own_id) != SUCCESS) return SUCCESS;
      const u16 random = static_cast<u16>(ob_random_u32() % 65535);
      return send_built(p, [&](char** b, u32* l) { return bt_build_a2_cmd(b, l, own_id, zero, random); });
    }
    default:
      return SUCCESS;  // not interested, the extended messages, suggest, allowed fast, others
  }
}

// Frames the stream: what the bytes held so far make of the message. *more: a further receive
// of the same message was posted (else the message was complete and dispatched).
int frame_step(bt_pipe* p, bool* more) {
  bt_device* d = p->device;
  const u32 u = d->used;
  *more = false;
  if (!p->handshaken || (u == BT_HANDSHAKE_LEN && static_cast<u8>(d->buf[0]) == 19)) {
    return dispatch(p, BT_CMD_HANDSHAKE);
  }
  if (u == 4) {
    const u32 len = message_length(d);
    if (len >= BT_MAX_CMD_LEN) return BT_ERR_CMD_TOO_LONG;
    if (len == 0) return dispatch(p, BT_CMD_KEEPALIVE);
    *more = true;
    return recv_more(p, 1);
  }
  const u8 id = static_cast<u8>(d->buf[4]);
  if (u == 5) {
    const u32 len = message_length(d);
    if (id == BT_CMD_PIECE) {
      if (len < 9) return -1;
      *more = true;
      return recv_more(p, 8);
    }
    if (len > 1) {
      *more = true;
      return recv_more(p, len - 1);
    }
  }
  return dispatch(p, id);
}

void destroy_pipe(bt_pipe* p);

// Whether the device's pipe is gone: a closing device is freed with its last completion.
bool device_closing(bt_device* d, u32 pending) {
  if (!d->closing) return false;
  if (pending == 0) destroy_pipe(d->pipe);
  return true;
}

bool alive(const bt_pipe* p, u32 serial) {
  auto it = g_pipes.find(serial);
  return it != g_pipes.end() && it->second == p && !failed(p);
}

// The stage has all its bytes: a block goes to its unit, a message is framed further or
// dispatched.
int stage_done(bt_pipe* p) {
  const u32 serial = p->serial;
  bt_device* d = p->device;
  int ret = SUCCESS;
  switch (d->stage) {
    case STAGE_BLOCK:
      ret = block_received(p, d->block_len);
      break;
    case STAGE_DISCARD:
      add_speed_record(&d->meter, d->block_len);
      break;
    default: {
      bool more = false;
      ret = frame_step(p, &more);
      if (ret == kRecvBlock || ret == kWaitBuffer || (ret == SUCCESS && more)) return SUCCESS;
      break;
    }
  }
  if (ret != SUCCESS || !alive(p, serial)) return ret;
  return recv_next_header(p);
}

// Feeds the stage from the read-ahead and runs every stage that fills, until the read-ahead
// runs dry: then one socket receive is posted. 0 once the pipe is gone or failed meanwhile.
int pump(bt_pipe* p) {
  const u32 serial = p->serial;
  while (alive(p, serial)) {
    bt_device* d = p->device;
    if (d == nullptr || d->stage == STAGE_WAIT || d->receiving) return SUCCESS;
    const u32 take = std::min(d->want, d->ahead_len);
    if (take != 0) {
      const char* from = d->ahead + d->ahead_at;
      if (d->stage == STAGE_FRAME) {
        std::memcpy(d->buf + d->used, from, take);
        d->used += take;
      } else if (d->stage == STAGE_BLOCK) {
        std::memcpy(d->target, from, take);
        d->target += take;
      }
      d->ahead_at += take;
      d->ahead_len -= take;
      d->want -= take;
    }
    if (d->want == 0) {
      const int ret = stage_done(p);
      if (ret != SUCCESS) return alive(p, serial) ? ret : SUCCESS;
      continue;
    }
    // The read-ahead is empty here.
    d->receiving = true;
    // Straight into the unit buffer only when no other block is asked for: with more to come, one
    // read-ahead takes this block's rest and the blocks behind it.
    d->direct = d->stage == STAGE_BLOCK && d->want >= kDirectMin && p->requests.empty();
    d->ahead_at = 0;
    const int ret = d->direct ? socket_proxy_recv(d->sock, d->target, d->want, on_recv, d)
                              : socket_proxy_uncomplete_recv(d->sock, d->ahead, kAheadSize, on_recv, d);
    if (ret != SUCCESS) d->receiving = false;
    return ret;
  }
  return SUCCESS;
}

int on_recv(int errcode, u32 pending, char*, u32 had_recv, void* user) {
  auto* d = static_cast<bt_device*>(user);
  if (device_closing(d, pending)) return SUCCESS;
  d->receiving = false;
  bt_pipe* p = d->pipe;
  if (failed(p)) return SUCCESS;
  // A read-ahead that timed out is read on while the peer spoke lately; bytes that came in as the
  // time-out fell are the peer's next message, never dropped.
  if (errcode == MSG_ERR_TIMEOUT && !d->direct &&
      (had_recv > 0 || ob_now_ms() - p->last_recv < kSilenceFailMs)) {
    errcode = SUCCESS;
  }
  if (errcode != SUCCESS) {
    if (errcode != MSG_ERR_CANCELLED) fail(p, errcode);
    return SUCCESS;
  }
  if (d->direct) {
    d->target += had_recv;
    d->want -= std::min(d->want, had_recv);
  } else {
    d->ahead_at = 0;
    d->ahead_len = had_recv;
  }
  const int ret = pump(p);
  if (ret != SUCCESS) fail(p, ret);
  return SUCCESS;
}

int on_send(int errcode, u32 pending, const char* buffer, u32, void* user) {
  ob_free(const_cast<char*>(buffer));
  auto* d = static_cast<bt_device*>(user);
  if (device_closing(d, pending)) return SUCCESS;
  bt_pipe* p = d->pipe;
  if (failed(p)) return SUCCESS;
  if (errcode != SUCCESS) {
    if (errcode != MSG_ERR_CANCELLED) fail(p, errcode);
    return SUCCESS;
  }
  p->last_send = ob_now_ms();
  return SUCCESS;
}

// TCP is up: the handshake goes out and the peer's is awaited.
int connected(bt_pipe* p) {
  p->unchoke_pending = true;
  set_state(p, PIPE_CONNECTED);
  const u32 now = ob_now_ms();
  p->last_recv = now;
  p->last_send = now;
  void* dm = p->base._p_data_manager;
  if (!p->metadata_mode) {
    p->piece_count = g_dm.piece_count(dm);
    p->total_size = g_dm.total_size(dm);
    p->piece_size = g_dm.piece_size(dm);
    const int ret = bitmap_resize(&p->peer_pieces, p->piece_count);
    if (ret != SUCCESS) return ret;
  }
  const u8* hash = info_hash_of(p);
  if (hash == nullptr) return -1;
  int ret = send_built(p, [&](char** b, u32* l) { return bt_build_handshake_cmd(b, l, hash, p->metadata_mode ? 1 : 0); });
  if (ret != SUCCESS) return ret;
  bt_device* d = p->device;
  if (d->cap < kFirstBuffer) {
    void* mem = nullptr;
    ret = ob_malloc(kFirstBuffer, &mem);
    if (ret != SUCCESS) return ret;
    ob_free(d->buf);
    d->buf = static_cast<char*>(mem);
    d->cap = kFirstBuffer;
  }
  if (d->ahead == nullptr) {
    void* mem = nullptr;
    ret = ob_malloc(kAheadSize, &mem);
    if (ret != SUCCESS) return ret;
    d->ahead = static_cast<char*>(mem);
  }
  d->used = 0;
  recv_more(p, BT_HANDSHAKE_LEN);
  return pump(p);
}

int on_connect(int errcode, u32 pending, void* user) {
  auto* d = static_cast<bt_device*>(user);
  if (device_closing(d, pending)) return SUCCESS;
  bt_pipe* p = d->pipe;
  if (failed(p)) return SUCCESS;
  const int ret = errcode != SUCCESS ? errcode : connected(p);
  if (ret != SUCCESS) fail(p, ret);
  return SUCCESS;
}

void free_device(bt_device* d) {
  if (d->sock >= 0) socket_proxy_close(d->sock);
  ob_free(d->buf);
  ob_free(d->ahead);
  uninit_speed_calculator(&d->meter);
  delete d;
}

void destroy_pipe(bt_pipe* p) {
  dm_data_buffer_cancel_wait(p);
  if (p->device != nullptr) {
    free_device(p->device);
    p->device = nullptr;
  }
  for (const flight_unit& f : p->flight) {
    if (f.buffer != nullptr) p->spare.emplace_back(f.buffer, f.buffer_len);
  }
  p->flight.clear();
  if (!p->spare.empty()) {
    pipe_interface lender{};
    if (p->base._p_pipe_interface == nullptr && p->lender != nullptr) {
      pi_init_pipe_interface(&lender, NO_PIPE_INTERFACE, -1, nullptr, p->lender);
      dp_set_pipe_interface(&p->base, &lender);
    }
    for (auto& [buffer, len] : p->spare) pi_free_data_buffer(&p->base, &buffer, len);
    dp_set_pipe_interface(&p->base, nullptr);
    p->spare.clear();
  }
  bitmap_uninit(&p->peer_pieces);
  g_pipes.erase(p->serial);
  uninit_pipe_info(&p->base);
  delete p;
}

}  // namespace

void bt_pipe_test_set_dm_ops(const bt_pipe_dm_ops* ops) { g_dm = ops != nullptr ? *ops : kDataManagerOps; }

int bt_pipe_create(bt_data_manager* bdm, resource* res, data_pipe** out) {
  if (out == nullptr) return -1;
  *out = nullptr;
  if (res == nullptr || get_resource_type(res) != BT_RESOURCE_TYPE) return -1;
  auto* p = new (std::nothrow) bt_pipe();
  if (p == nullptr) return OB_ERR_NO_MEMORY;
  init_pipe_info(&p->base, BT_PIPE, res, bdm);
  bitmap_init(&p->peer_pieces);
  p->serial = g_next_serial++;
  if (g_next_serial == 0) g_next_serial = 1;
  g_pipes[p->serial] = p;
  *out = &p->base;
  return SUCCESS;
}

int bt_pipe_set_magnet_mode(data_pipe* pipe) {
  bt_pipe* p = as_bt(pipe);
  if (p == nullptr) return -1;
  p->metadata_mode = true;
  return SUCCESS;
}

int bt_pipe_open(data_pipe* pipe) {
  bt_pipe* p = as_bt(pipe);
  if (p == nullptr || p->closed || p->device != nullptr) return -1;
  resource* res = p->base._p_resource;
  if (res == nullptr || get_resource_type(res) != BT_RESOURCE_TYPE) return -1;
  auto* d = new (std::nothrow) bt_device();
  if (d == nullptr) return OB_ERR_NO_MEMORY;
  d->pipe = p;
  init_speed_calculator(&d->meter);
  p->device = d;
  set_state(p, PIPE_CONNECTING);
  int ret = socket_proxy_create(&d->sock, 1);
  if (ret == SUCCESS) {
    // Requests are short and each waits for its block: none may sit behind Nagle's algorithm
    // (a connection without it still works, only slower).
    ob_socket_set_no_delay(d->sock);
    ob_sockaddr to{};
    to.family = 2;
    to.port = htons(bt_resource_get_port(res));
    to.addr = bt_resource_get_ip(res);
    ret = socket_proxy_connect(d->sock, &to, on_connect, d);
  }
  if (ret != SUCCESS) {
    p->device = nullptr;
    free_device(d);
    fail(p, ret);
    return ret;
  }
  return SUCCESS;
}

int bt_pipe_close(data_pipe* pipe) {
  bt_pipe* p = as_bt(pipe);
  if (p == nullptr) return SUCCESS;
  if (p->closed) return -1;
  p->closed = true;
  stop_timer(&p->pipe_timer);
  stop_timer(&p->buffer_timer);
  stop_timer(&p->have_timer);
  p->held_haves.clear();
  dm_data_buffer_cancel_wait(p);
  if (p->uploading && !p->metadata_mode) g_dm.clear_reads(p->base._p_data_manager, p);
  p->uploading = false;
  p->uploads.clear();
  p->requests.clear();
  if (p->metadata_mode) bt_magnet_data_manager_remove_pipe(magnet_of(p), p);
  p->lender = pipe->_p_pipe_interface != nullptr ? pipe->_p_pipe_interface->_func_table : nullptr;
  dp_set_pipe_interface(pipe, nullptr);
  p->base._p_data_manager = nullptr;
  p->base._p_resource = nullptr;
  bt_device* d = p->device;
  if (d != nullptr && d->sock >= 0) {
    u32 count = 0;
    if (socket_proxy_peek_op_count(d->sock, kTcp, &count) == SUCCESS && count > 0 &&
        socket_proxy_cancel(d->sock, kTcp) == SUCCESS) {
      d->closing = true;
      return SUCCESS;
    }
  }
  destroy_pipe(p);
  return SUCCESS;
}

int bt_pipe_get_speed(data_pipe* pipe) {
  bt_pipe* p = as_bt(pipe);
  if (p == nullptr || p->device == nullptr) return SUCCESS;
  if (pipe->_pipe_state == PIPE_DOWNLOADING) {
    u32 speed = 0;
    calculate_speed(&p->device->meter, &speed);
    pipe->_speed = speed;
  }
  return SUCCESS;
}

s32 bt_pipe_is_ever_unchoke(data_pipe* pipe) {
  bt_pipe* p = as_bt(pipe);
  return p != nullptr && p->ever_unchoked ? 1 : 0;
}

namespace {

void on_have_timer(msg_info* info, s32 errcode, s16, u32, u32 msgid) {
  bt_pipe* p = by_serial(info->user_data);
  if (p == nullptr || p->have_timer != msgid) return;
  p->have_timer = 0;
  if (errcode == MSG_ERR_CANCELLED || failed(p)) return;
  const int ret = flush_haves(p);
  if (ret != SUCCESS) fail(p, ret);
}

}  // namespace

// A seed hears of no piece. While blocks are asked for, the have waits for the next batch of
// requests (sent with them) or the hold timer; otherwise it goes at once.
int bt_pipe_notify_have_piece(data_pipe* pipe, u32 piece_index) {
  bt_pipe* p = as_bt(pipe);
  if (p == nullptr || failed(p) || !p->handshaken || p->metadata_mode || p->peer_is_seed) return SUCCESS;
  char* msg = nullptr;
  u32 len = 0;
  int ret = bt_build_have_cmd(&msg, &len, piece_index);
  if (ret == SUCCESS) {
    p->held_haves.insert(p->held_haves.end(), msg, msg + len);
    ob_free(msg);
    if (p->requests.empty()) {
      ret = flush_haves(p);
    } else if (p->have_timer == 0) {
      ret = start_timer(on_have_timer, 1, kHaveHoldMs, 0, p->serial, &p->have_timer);
    }
  }
  if (ret != SUCCESS) fail(p, ret);
  return SUCCESS;
}

u32 bt_pipe_held_haves(data_pipe* pipe) {
  bt_pipe* p = as_bt(pipe);
  return p != nullptr ? static_cast<u32>(p->held_haves.size() / BT_HAVE_LEN) : 0;
}

int bt_pipe_update_can_download_range(data_pipe* pipe) {
  bt_pipe* p = as_bt(pipe);
  if (p == nullptr || failed(p) || !p->handshaken || p->metadata_mode) return SUCCESS;
  dp_clear_can_download_ranges_list(pipe);
  const int ret = offer_peer_pieces(p);
  if (ret != SUCCESS) fail(p, ret);
  return SUCCESS;
}

int bt_pipe_change_ranges(data_pipe* pipe, const range* r, s32 reset) {
  bt_pipe* p = as_bt(pipe);
  if (p == nullptr) return SUCCESS;
  if (r == nullptr || p->closed) return -1;
  range_list_clear(to_do(p));
  int ret = r->_num != 0 ? range_list_add_range(to_do(p), r, nullptr, nullptr) : SUCCESS;
  if (ret == SUCCESS && pipe->_pipe_state == PIPE_DOWNLOADING) {
    if (reset == 1) {
      ret = drop_requests(p, true);
    } else {
      // The units asked for are not asked for twice.
      for (const flight_unit& f : p->flight) {
        const range units{f.index, f.count};
        range_list_delete_range(to_do(p), &units, nullptr, nullptr);
      }
    }
    if (ret == SUCCESS) ret = request_data(p);
  }
  if (ret != SUCCESS) fail(p, ret);
  return SUCCESS;
}

u32 bt_pipe_records_in_use(void) { return static_cast<u32>(g_pipes.size()); }

u32 bt_pipe_outstanding_requests(data_pipe* pipe) {
  bt_pipe* p = as_bt(pipe);
  return p != nullptr ? static_cast<u32>(p->requests.size()) : 0;
}

u32 bt_pipe_waiting_uploads(data_pipe* pipe) {
  bt_pipe* p = as_bt(pipe);
  return p != nullptr ? static_cast<u32>(p->uploads.size()) : 0;
}

s32 bt_pipe_peer_has_piece(data_pipe* pipe, u32 piece) {
  bt_pipe* p = as_bt(pipe);
  return p != nullptr ? bitmap_at(&p->peer_pieces, piece) : 0;
}

u32 bt_pipe_last_receive_time(data_pipe* pipe) {
  bt_pipe* p = as_bt(pipe);
  return p != nullptr ? p->last_recv : 0;
}

s32 bt_pipe_socket(data_pipe* pipe) {
  bt_pipe* p = as_bt(pipe);
  return p != nullptr && p->device != nullptr ? p->device->sock : -1;
}
