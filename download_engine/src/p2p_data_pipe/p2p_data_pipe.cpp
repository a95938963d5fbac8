// The P2P pipe (type 201): one connection to another client over a transfer-layer device,
// speaking the peer protocol to fetch data units one request each, at most 12 in flight.
#include "p2p_data_pipe/p2p_data_pipe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device.h"
#include "common/ob_local_ip.h"
#include "common/ob_peerid.h"
#include "common/ob_settings.h"
#include "common/ob_speed_calculator.h"
#include "common/ob_version.h"
#include "connect_manager/cm_kind_table.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/pipe_interface.h"
#include "interface/ob_network.h"
#include "interface/ob_os.h"
#include "interface/ob_random.h"
#include "p2p_data_pipe/p2p_cmd_define.h"
#include "p2p_data_pipe/p2p_pipe_internal.h"
#include "p2p_data_pipe/p2p_sending_queue.h"
#include "connect_manager/connect_manager_interface.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"
#include "p2p_transfer_layer/ptl_accept.h"
#include "p2p_transfer_layer/ptl_device.h"

namespace {

// Also the size of each pipe's outstanding array, so the request loop must test against this
// before it writes a slot.
constexpr u32 kMaxOutstanding = 12;
// First size of the command buffer only; read_cmd and the discard path grow it when a command or a
// block of data needs more.
constexpr u32 kCmdBufferSize = 256;
constexpr u32 kBufferRetryMs = 1000;
constexpr u32 kKeepaliveMs = 120000;
constexpr u32 kEncapSwitchCount = 10;
constexpr u32 kGatewayBit = OB_NET_TYPE_GATEWAY_BIT;

// Where the command stream stands.
enum recv_stage : u8 {
  RECV_CMD = 0,      // a command's bytes
  RECV_DATA = 1,     // a data response's data into the unit buffer
  RECV_DISCARD = 2,  // data that does not count, into the scratch buffer
  RECV_TRAILER_AND_HEADER = 3  // the 25 bytes after the data of a newer peer and the next header
};

// The receive and send state of one connection. Its member defaults matter: new_pipe runs the
// constructor over zeroed memory, and data_counts has to start as true.
struct socket_device {
  char* cmd = nullptr;  // command receive buffer
  // Bytes allocated at cmd. It grows and is not shrunk again while the pipe lives.
  u32 capacity = 0;
  u32 received = 0;     // bytes of the current command
  // For peers that state a position this is worked out anew for each data response. For older
  // peers it holds its value: false from our cancel until the peer's cancel response, true
  // otherwise.
  bool data_counts = true;
  u8 stage = RECV_CMD;
  u32 data_len = 0;     // of the data response being read
  // Borrowed through the pipe interface for one unit; it has to go on to pi_put_data or back
  // through pi_free_data_buffer.
  char* unit_buffer = nullptr;
  // The size reported with the buffer, kept apart from unit_len, the bytes the unit really needs;
  // the same size must be named when the buffer is given back.
  u32 unit_buffer_len = 0;
  // Counts across data responses, since a peer may answer one unit in several of them.
  u32 unit_received = 0;
  u32 unit_len = 0;
  u32 unit_index = 0;
  p2p_sending_queue* queue = nullptr;
  // True from a ptl_send until its on_send. One command at a time is with the device, the others
  // wait in the queue.
  bool in_flight = false;
  speed_calculator speed{};
  // Timer ids, 0 when none runs. The callbacks compare them with the id they were called for.
  u32 buffer_timer = 0;
  u32 keepalive_timer = 0;
};

// One pipe's whole record, allocated with calloc and released only by destroy_pipe. as_p2p casts a
// data_pipe pointer straight to this type.
struct p2p_pipe {
  data_pipe base;  // first: the connect manager sees the shared record
  // Given to timers in place of a pointer, so a callback that comes after the record was freed
  // finds nothing instead of stale memory.
  u32 serial;
  socket_device sock;
  ptl_device* device;
  u32 conn_id;
  u8 peer_public;
  // Taken from the header of every received command, and 0 until the first one is in.
  u32 peer_version;
  // Set when a cancel has been sent, cleared by the cancel response. Meanwhile no request goes out
  // and arriving data is discarded.
  bool cancel_pending;
  // Stays set once the peer has let us download, even if it chokes the pipe later.
  bool ever_unchoked;
  bool handshake_last;
  bool closed;         // p2p_pipe_close ran; freed with the device's close
  // Unit indexes in the order requested, the oldest first; unit_complete drops the front one.
  u32 outstanding[kMaxOutstanding];
  u32 outstanding_num;
  u8 gcid[P2P_GCID_LEN];  // of the resource, kept for a passive pipe without one
  pipe_function_table* lender;  // the table that lent the unit buffer, once detached
};

std::unordered_map<u32, p2p_pipe*> g_pipes;  // by serial, for timers that come back late
std::unordered_set<const data_pipe*> g_live;  // this module's pipes (another kind's record of
                                              // type 201 is not one of them)
u32 g_next_serial = 1;
u32 g_upload_limit = P2P_DEFAULT_UPLOAD_DATA_NUM;
// When set, this and the next pointer take precedence over the functions in g_tm.
s32 (*g_task_exists)(const u8* gcid) = nullptr;
connect_manager* (*g_task_manager_of)(const u8* gcid, s32* file_index) = nullptr;

s32 no_task(const u8*) { return 0; }
connect_manager* no_task_connect_manager(const u8*, s32*) { return nullptr; }
constexpr p2p_task_manager_ops kNoTaskManager = {no_task, no_task_connect_manager};
// Holds a callable function in both fields at all times, so the callers need no null check.
p2p_task_manager_ops g_tm = kNoTaskManager;

u32 unit() { return get_data_unit_size(); }

// The type number alone does not prove that the record is as large as a p2p_pipe, so the cast also
// needs the pointer to be in g_live. Everything else gives null, which the public functions treat
// as "not ours".
p2p_pipe* as_p2p(data_pipe* pipe) {
  return pipe != nullptr && pipe->_data_pipe_type == P2P_PIPE && g_live.count(pipe) != 0
             ? reinterpret_cast<p2p_pipe*>(pipe)
             : nullptr;
}
// Null once destroy_pipe has cleared _user_data, so the device callbacks have to test the result.
p2p_pipe* of_device(ptl_device* device) {
  return device != nullptr ? static_cast<p2p_pipe*>(device->_user_data) : nullptr;
}
p2p_pipe* by_serial(uintptr_t serial) {
  auto it = g_pipes.find(static_cast<u32>(serial));
  return it != g_pipes.end() ? it->second : nullptr;
}
// Null for a resource of another type and after p2p_pipe_close, which drops the resource pointer.
p2p_resource* peer_of(p2p_pipe* p) {
  resource* res = p->base._p_resource;
  return res != nullptr && get_resource_type(res) == P2P_RESOURCE ? reinterpret_cast<p2p_resource*>(res)
                                                                   : nullptr;
}

// The start time moves only on a real change, so a second unchoke while downloading does not
// restart it. Entering PIPE_DOWNLOADING also stamps the last data time, or an idle check would
// measure from before the pipe could download.
void set_state(p2p_pipe* p, u32 state) {
  if (p->base._pipe_state != state && (state == PIPE_CONNECTING || state == PIPE_CHOKED ||
                                       state == PIPE_DOWNLOADING)) {
    p->base._start_time = ob_now_ms();
    if (state == PIPE_DOWNLOADING) p->base._last_data_time = static_cast<s32>(ob_now_ms());
  }
  p->base._pipe_state = state;
}

// The task's size comes first, the peer resource's is the fallback, and 0 means that neither is
// known.
u64 file_size_of(p2p_pipe* p) {
  const u64 size = pi_get_file_size(&p->base);
  if (size != 0) return size;
  const p2p_resource* peer = peer_of(p);
  return peer != nullptr ? peer->_file_size : 0;
}

// Zeroing the id matters as much as the cancel: a callback already on its way no longer matches
// and returns.
void stop_timer(u32* id) {
  if (*id != 0) cancel_timer(*id);
  *id = 0;
}

// Bytes of a half-received unit are lost here. Without a buffer it only resets the counters.
void give_back_unit_buffer(p2p_pipe* p) {
  socket_device& s = p->sock;
  if (s.unit_buffer != nullptr) pi_free_data_buffer(&p->base, &s.unit_buffer, s.unit_buffer_len);
  s.unit_buffer = nullptr;
  s.unit_buffer_len = 0;
  s.unit_received = 0;
  s.unit_len = 0;
}

// The fallback is assigned again on failure, so whatever the call left in v is not used.
int read_int_setting(const char* key, u32 fallback) {
  u32 v = fallback;
  if (settings_get_int_item(key, &v) != SUCCESS) v = fallback;
  return static_cast<int>(v);
}

// ---- ending ----

// The HTTP-encapsulation decision: a pipe that the peer closed right after our handshake, while
// nothing is decided yet, counts towards giving plain TCP up.
void encapsulation_step(p2p_pipe* p, s32 errcode) {
  // fail calls this before it changes the state, because the test needs the state the pipe was in
  // when the peer closed it.
  if (errcode != DEVICE_ERR_PEER_CLOSED || p->base._pipe_state != PIPE_CHOKED || !p->handshake_last) return;
  if (read_int_setting("p2p.http_encap_state", 0) != 0) return;
  const int count = read_int_setting("p2p.http_encap_test_count", 0);
  // Starting from 0, ten such closes raise the count to 10; the eleventh finds 10, sets the state
  // to 2 and clears the count.
  if (count < static_cast<int>(kEncapSwitchCount)) {
    settings_set_int_item("p2p.http_encap_test_count", count + 1);
  } else {
    settings_set_int_item("p2p.http_encap_state", 2);
    settings_set_int_item("p2p.http_encap_test_count", 0);
  }
}

// The error handler: the pipe ends; the connect manager closes it at its next round.
int fail(p2p_pipe* p, s32 errcode) {
  // The first error wins: later ones neither replace the code on the resource nor count towards
  // encapsulation again. The error code is returned so a caller can end with "return fail(...)".
  // Device and buffers stay until the pipe is closed.
  if (p->base._pipe_state == PIPE_FAILURE) return errcode;
  encapsulation_step(p, errcode);
  p->base._pipe_state = PIPE_FAILURE;
  if (p->base._p_resource != nullptr) set_resource_err_code(p->base._p_resource, static_cast<u32>(errcode));
  stop_timer(&p->sock.keepalive_timer);
  return errcode;
}

// ---- sending ----

int socket_device_send(p2p_pipe* p, u8 code, char* buffer, u32 len) {
  socket_device& s = p->sock;
  // The device is busy, so the command waits and on_send takes it up later. Without a queue nobody
  // would own the buffer, so it is freed here.
  if (s.in_flight) {
    if (s.queue == nullptr) {
      ptl_free_cmd_buffer(&buffer);
      return -1;
    }
    return p2p_sending_queue_push(s.queue, code, buffer, len, g_upload_limit);
  }
  // Set before the call, so that a completion running inside ptl_send would clear it and not be
  // overwritten afterwards.
  s.in_flight = true;
  // Recorded when a command goes to the device, not when it is queued; a queued command passes
  // here again once popped.
  p->handshake_last = code == P2P_CMD_HANDSHAKE;
  const int ret = ptl_send(p->device, buffer, len);
  if (ret != SUCCESS) s.in_flight = false;
  return ret;
}

// Builds a command into a buffer and passes it on. The senders leave the header zero-filled, so
// the type is read only after Build has run.
template <typename Cmd, int (*Build)(ptl_device*, char**, u32*, Cmd*)>
int send_built(p2p_pipe* p, Cmd* cmd) {
  char* buffer = nullptr;
  u32 len = 0;
  const int ret = Build(p->device, &buffer, &len, cmd);
  if (ret != SUCCESS) return OB_PASS_UP(ret);
  return socket_device_send(p, cmd->_header._cmd_type, buffer, len);
}

u8 public_flag() { return ob_is_in_nat(ob_get_local_ip()) ? 0 : 1; }

int send_handshake(p2p_pipe* p) {
  handshake_cmd cmd{};
  cmd._conn_id = p->conn_id;
  cmd._flag1 = 1;
  cmd._gcid_len = P2P_GCID_SIZE;
  std::memcpy(cmd._gcid, p->gcid, P2P_GCID_SIZE);
  // A pipe without a peer resource announces size 0.
  const p2p_resource* peer = peer_of(p);
  cmd._file_size = peer != nullptr ? peer->_file_size : 0;
  cmd._flag2 = 1;
  cmd._peerid_len = P2P_PEERID_SIZE;
  get_peerid(cmd._peerid, sizeof cmd._peerid);
  const u32 ip = ob_get_local_ip();
  // The address is printed byte by byte as it lies in memory, so the first byte in memory becomes
  // the first number.
  const u8* b = reinterpret_cast<const u8*>(&ip);
  cmd._local_addr_len = static_cast<u32>(
      std::snprintf(cmd._local_addr, sizeof cmd._local_addr, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]));
  cmd._tcp_port = ptl_get_local_tcp_port();
  cmd._product_id = static_cast<u32>(get_product_id());
  cmd._public_flag = public_flag();
  cmd._p2p_capability = P2P_LOCAL_CAPABILITY;
  cmd._value4 = 4;
  return send_built<handshake_cmd, build_handshake_cmd>(p, &cmd);
}

// Serves both answers: acceptance from p2p_pipe_start_passive, refusal for a handshake that
// arrives on a pipe already running.
int send_handshake_resp(p2p_pipe* p, u8 result) {
  handshake_resp_cmd cmd{};
  cmd._result = result;
  cmd._peerid_len = P2P_PEERID_SIZE;
  get_peerid(cmd._peerid, sizeof cmd._peerid);
  cmd._product_id = static_cast<u32>(get_product_id());
  cmd._public_flag = public_flag();
  cmd._p2p_capability = P2P_LOCAL_CAPABILITY;
  cmd._value4 = 4;
  return send_built<handshake_resp_cmd, build_handshake_resp_cmd>(p, &cmd);
}

// Sent by the connecting side once its handshake was accepted, and by the passive side right after
// its own acceptance. The peer's answer brings the ranges it can serve.
int send_interested(p2p_pipe* p) {
  interested_cmd cmd{};
  cmd._flag = 1;
  cmd._value1 = 0;
  cmd._value2 = 0xFFFFFFFFu;
  return send_built<interested_cmd, build_interested_cmd>(p, &cmd);
}

// The body stays zero-filled, whatever the peer asked for.
int send_interested_resp(p2p_pipe* p) {
  interested_resp_cmd cmd{};
  return send_built<interested_resp_cmd, build_interested_resp_cmd>(p, &cmd);
}

// Position and length are in bytes. The last data time is stamped here too, so waiting is measured
// from the newest request or the newest data, whichever came later.
int send_request(p2p_pipe* p, u64 pos, u64 len) {
  request_cmd cmd{};
  cmd._flag = 1;
  cmd._pos = pos;
  cmd._len = len;
  cmd._value = 8192;
  cmd._value2 = 5;
  p->base._last_data_time = static_cast<s32>(ob_now_ms());
  return send_built<request_cmd, build_request_cmd>(p, &cmd);
}

template <int (*Build)(ptl_device*, char**, u32*, p2p_header_only_cmd*)>
int send_header_only(p2p_pipe* p) {
  p2p_header_only_cmd cmd{};
  return send_built<p2p_header_only_cmd, Build>(p, &cmd);
}

// ---- requesting ----

int request_data(p2p_pipe* p) {
  // Fills the window of outstanding requests. The download range is one unbroken run of units
  // requested but not complete; the uncomplete list holds what is still to request. With {5,2} in
  // flight and {7,20} at the head, units 7 to 16 are requested, the download range becomes {5,12}
  // and {17,10} stays in the list.
  if (p->cancel_pending || p->base._pipe_state != PIPE_DOWNLOADING) return SUCCESS;
  range head{};
  dp_get_uncomplete_ranges_head_range(&p->base, &head);
  if (head._num == 0) {
    // An empty list alone is not the end: units may still be on their way, and the last
    // unit_complete comes back here with none outstanding.
    if (p->outstanding_num == 0) pi_notify_dispatch_data_finish(&p->base);
    return SUCCESS;
  }
  range down{};
  dp_get_download_range(&p->base, &down);
  // A head that does not join the run has to wait until every request is answered, since one range
  // cannot describe two pieces. With {5,2} in flight, a head at 20 waits and a head at 7 goes on.
  if (p->outstanding_num != 0 && down._index + down._num != head._index) return SUCCESS;
  // Nothing is in flight, so a new run starts at the head and grows in the loop.
  if (down._num == 0 || p->outstanding_num == 0) down = range{head._index, 0};
  const u64 size = file_size_of(p);
  range requested{head._index, 0};
  int ret = SUCCESS;
  while (p->outstanding_num < kMaxOutstanding && head._num > 0) {
    // One request asks for one unit. The file size takes part in the length because the last unit
    // can be shorter.
    const range one{head._index, 1};
    // Recorded before the send, and the ranges below advance even if it fails, so the array, the
    // download range and the list stay in step.
    p->outstanding[p->outstanding_num++] = head._index;
    ret = send_request(p, static_cast<u64>(head._index) * unit(), range_to_length(&one, size));
    ++down._num;
    ++head._index;
    --head._num;
    ++requested._num;
    if (ret != SUCCESS) break;
  }
  dp_set_download_range(&p->base, &down);
  if (requested._num != 0) dp_delete_uncomplete_ranges(&p->base, &requested);
  return ret;
}

void forget_requests(p2p_pipe* p) {
  // Both go together, because request_data looks at the two of them to decide whether it continues
  // a run or starts a new one.
  p->outstanding_num = 0;
  dp_clear_download_range(&p->base);
}

// ---- receiving ----

int read_cmd(p2p_pipe* p, u32 want) {
  socket_device& s = p->sock;
  // Appends to the bytes already read, so the buffer grows with realloc, which keeps them. On
  // failure s.cmd still owns the old block, and destroy_pipe frees it.
  if (s.received + want > s.capacity) {
    char* bigger = static_cast<char*>(std::realloc(s.cmd, s.received + want));
    if (bigger == nullptr) return -1;
    s.cmd = bigger;
    s.capacity = s.received + want;
  }
  s.stage = RECV_CMD;
  return ptl_recv_cmd(p->device, s.cmd + s.received, want);
}

int read_next_header(p2p_pipe* p) {
  // The next bytes overwrite the finished command, so its handler must be done with the buffer by
  // now.
  p->sock.received = 0;
  return read_cmd(p, P2P_CMD_HEADER_SIZE);
}

// After a data response's data: a newer peer's trailer, then the next command. The trailer and
// the header that follows it come in one read (the command buffer holds at least 256 bytes):
// every read is a turn through the transfer layer, and a unit costs three of them this way.
int after_data(p2p_pipe* p) {
  if (p->peer_version >= P2P_VER_CAPABILITY) {
    // cmd_received adds the arriving bytes to this count and then expects exactly trailer plus
    // header.
    p->sock.received = 0;
    p->sock.stage = RECV_TRAILER_AND_HEADER;
    return ptl_recv_cmd(p->device, p->sock.cmd, P2P_DATA_TRAILER_SIZE + P2P_CMD_HEADER_SIZE);
  }
  return read_next_header(p);
}

int get_unit_buffer(p2p_pipe* p, bool retry);

// No read is posted while this timer runs, so the command stream stands still until a buffer is
// found.
void on_buffer_retry(msg_info* info, s32 errcode, s16, u32, u32 msgid) {
  p2p_pipe* p = by_serial(info->user_data);
  if (p == nullptr || p->sock.buffer_timer != msgid) return;
  // Cleared before get_unit_buffer, which may start the next timer and store its id here; clearing
  // afterwards would lose that id.
  p->sock.buffer_timer = 0;
  if (errcode == MSG_ERR_CANCELLED || p->base._pipe_state == PIPE_FAILURE || p->closed) return;
  const int ret = get_unit_buffer(p, true);
  if (ret != SUCCESS) fail(p, ret);
}

// Starts the data read into the unit's buffer; without a free buffer, retries every 1,000 ms.
int receive_counted_data(p2p_pipe* p) {
  socket_device& s = p->sock;
  // Two limits, the rest of the unit and the rest of the buffer, because the buffer's reported
  // size need not equal the unit's length. With 16,384 bytes of a 65,536-byte unit in, a response
  // may bring at most 49,152.
  if (s.data_len > s.unit_len - s.unit_received || s.data_len > s.unit_buffer_len - s.unit_received)
    return -1;
  s.stage = RECV_DATA;
  return ptl_recv_data(p->device, s.unit_buffer + s.unit_received, s.data_len);
}

int get_unit_buffer(p2p_pipe* p, bool retry) {
  socket_device& s = p->sock;
  // One buffer serves a whole unit: the first response fetches it, later ones skip this block and
  // go on at unit_received.
  if (s.unit_buffer == nullptr) {
    range down{};
    dp_get_download_range(&p->base, &down);
    // Data came while no unit is requested, so there is nowhere to put it.
    if (down._num == 0) return -1;
    const range one{down._index, 1};
    const u32 len = static_cast<u32>(range_to_length(&one, file_size_of(p)));
    char* buffer = nullptr;
    u32 got = len;
    const s32 ret = pi_get_data_buffer(&p->base, &buffer, &got);
    // These two codes mean only that no buffer is free at the moment, so the pipe waits. Other
    // errors end it.
    if (ret == OB_ERR_NO_MEMORY || ret == DATA_BUFFER_ALLOC_FULL) {
      // The first miss stays quiet; only a retry that fails again is marked on the pipe.
      if (retry) pipe_set_err_get_buffer(&p->base, 1);
      return start_timer(on_buffer_retry, 1, kBufferRetryMs, 0, p->serial, &s.buffer_timer);
    }
    if (ret != SUCCESS) return ret;
    if (buffer == nullptr) return -1;
    pipe_set_err_get_buffer(&p->base, 0);
    s.unit_buffer = buffer;
    s.unit_buffer_len = got;
    s.unit_len = len;
    // Kept with the buffer, so unit_complete reports the unit it was fetched for without reading
    // the download range again.
    s.unit_index = down._index;
    s.unit_received = 0;
  }
  return receive_counted_data(p);
}

// The header, result and (for a newer peer) position and length of a data response are in.
int handle_request_resp(p2p_pipe* p) {
  socket_device& s = p->sock;
  request_resp_cmd cmd{};
  int ret = extract_request_resp_cmd(s.cmd, s.received, &cmd);
  if (ret != SUCCESS) return ret;
  // An empty response would never advance the unit, and the upper limit bounds how far a peer's
  // length can grow the buffer below.
  if (cmd._data_len == 0 || cmd._data_len > P2P_MAX_DATA_LEN) return -1;
  s.data_len = cmd._data_len;
  if (p->cancel_pending) {
    s.data_counts = false;
  } else if (p->peer_version >= P2P_VER_DATA_POSITION) {
    range down{};
    dp_get_download_range(&p->base, &down);
    // The data must continue exactly where the unit stands. For unit 3 of 65,536 bytes with 16,384
    // received, only position 212,992 counts; without a buffer the unit's start, 196,608, is
    // expected.
    s.data_counts = down._num != 0 &&
                    cmd._pos == static_cast<u64>(down._index) * unit() + (s.unit_buffer != nullptr ? s.unit_received : 0);
  }
  if (!s.data_counts) {
    // Received and thrown away: it is not the unit this pipe waits for.
    if (s.capacity < s.data_len) {
      // The command has been extracted into cmd by now, so its bytes in the buffer may be
      // overwritten.
      char* bigger = static_cast<char*>(std::realloc(s.cmd, s.data_len));
      if (bigger == nullptr) return -1;
      s.cmd = bigger;
      s.capacity = s.data_len;
    }
    s.stage = RECV_DISCARD;
    return ptl_recv_discard_data(p->device, s.cmd, s.data_len);
  }
  return get_unit_buffer(p, false);
}

// Reads g_tm at each call, so functions installed later take effect.
s32 default_task_exists(const u8* gcid) { return g_tm.task_exists(gcid); }

int handle_handshake_resp(p2p_pipe* p) {
  // Any answer to the handshake settles the question, even a refusal, so this comes before the
  // result is looked at. With state 1, encapsulation_step stops counting.
  if (read_int_setting("p2p.http_encap_state", 0) == 0) {
    settings_set_int_item("p2p.http_encap_state", 1);
    settings_set_int_item("p2p.http_encap_test_count", 0);
  }
  handshake_resp_cmd cmd{};
  const int ret = extract_handshake_resp_cmd(p->sock.cmd, p->sock.received, &cmd);
  if (ret != SUCCESS) return ret;
  if (cmd._result == P2P_HANDSHAKE_BUSY) return P2P_ERR_HANDSHAKE_BUSY;
  if (cmd._result != P2P_HANDSHAKE_ACCEPTED) return P2P_ERR_HANDSHAKE_REFUSED;
  p->peer_public = cmd._public_flag;
  // A second response must not leave two repeating timers behind.
  stop_timer(&p->sock.keepalive_timer);
  if (start_timer(p2p_on_keepalive, MSG_REPEAT_FOREVER, kKeepaliveMs, 0, p->serial,
                  &p->sock.keepalive_timer) != SUCCESS) {
    return -1;
  }
  s32 (*exists)(const u8*) = g_task_exists != nullptr ? g_task_exists : default_task_exists;
  // The task may have ended while the connection was being made.
  if (exists(p->gcid) == 0) return -1;
  return send_interested(p);
}

int handle_interested_resp(p2p_pipe* p) {
  interested_resp_cmd cmd{};
  int ret = extract_interested_resp_cmd(p->sock.cmd, p->sock.received, &cmd);
  if (ret != SUCCESS) return ret;
  ret = p2p_add_interested_resp_ranges(&p->base, &cmd, file_size_of(p));
  // Running out of memory is reported as the general -1, not as the code itself.
  if (ret != SUCCESS) return ret == OB_ERR_NO_MEMORY ? -1 : ret;
  // Peers up to this version send no separate unchoke that we wait for: their range list already
  // opens the download.
  if (p->peer_version <= P2P_VER_UNCHOKE_ON_LIST) {
    p->ever_unchoked = true;
    set_state(p, PIPE_DOWNLOADING);
    return dp_get_can_download_ranges_list_size(&p->base) != 0 ? request_data(p) : SUCCESS;
  }
  // A newer peer may list its ranges before or after the unchoke. Requests start here only if it
  // has unchoked us and none are outstanding; otherwise unit_complete or the unchoke starts them.
  if (p->base._pipe_state == PIPE_DOWNLOADING && p->outstanding_num == 0) return request_data(p);
  return SUCCESS;
}

int handle_recv_cmd(p2p_pipe* p, u8 code) {
  // SUCCESS lets the caller read the next header; any other value ends the pipe.
  switch (code) {
    case P2P_CMD_HANDSHAKE:
      // A handshake on a connection whose pipe already exists.
      return send_handshake_resp(p, P2P_HANDSHAKE_REFUSED);
    case P2P_CMD_HANDSHAKE_RESP:
      return handle_handshake_resp(p);
    case P2P_CMD_INTERESTED:
      return send_interested_resp(p);
    case P2P_CMD_INTERESTED_RESP:
      return handle_interested_resp(p);
    case P2P_CMD_REQUEST_RESP: {
      // A data response that ends before any data: a refusal, or an empty answer.
      request_resp_cmd cmd{};
      const int ret = extract_request_resp_cmd(p->sock.cmd, p->sock.received, &cmd);
      if (ret == SUCCESS && cmd._result != 0) return P2P_ERR_REQUEST_REFUSED;
      return -1;
    }
    case P2P_CMD_CANCEL:
      return send_header_only<build_cancel_resp_cmd>(p);
    case P2P_CMD_CANCEL_RESP:
      // The peer has stopped sending for the old requests. The partial unit goes back first, and
      // the flag is cleared before request_data, which does nothing while it is set.
      give_back_unit_buffer(p);
      p->cancel_pending = false;
      p->sock.data_counts = true;
      return request_data(p);
    case P2P_CMD_112:
      return P2P_ERR_PEER_CMD_112;
    case P2P_CMD_CHOKE:
      // Leaving PIPE_DOWNLOADING stops request_data. The requests in flight are treated as void,
      // and so is the part of a unit already received.
      set_state(p, PIPE_CHOKED);
      forget_requests(p);
      give_back_unit_buffer(p);
      return SUCCESS;
    case P2P_CMD_UNCHOKE:
      p->ever_unchoked = true;
      set_state(p, PIPE_DOWNLOADING);
      // Without the peer's ranges there is nothing to choose from yet; the interested response
      // then starts the requests.
      return dp_get_can_download_ranges_list_size(&p->base) != 0 ? request_data(p) : SUCCESS;
    case P2P_CMD_FIN:
      return send_header_only<build_fin_resp_cmd>(p);
    default:
      return SUCCESS;  // 104, keepalive, request, 110, 111, 116 and unknown codes
  }
}

// ---- device callbacks ----

s32 on_connect(s32 errcode, ptl_device* device);
s32 on_send(s32 errcode, ptl_device* device, u32);
s32 on_close_notice(ptl_device* device);
int cmd_received(p2p_pipe* p, u32 had_recv);
int data_received(p2p_pipe* p, u32 had_recv);
int discard_received(p2p_pipe* p, u32 had_recv);
template <int (*Step)(p2p_pipe*, u32)>
s32 on_received(s32 errcode, ptl_device* device, u32 had_recv);

// One table for every pipe. The entries are matched by position, and each callback finds its pipe
// through the device's _user_data.
const ptl_device_callback_table kCallbacks = {on_connect,
                                              on_send,
                                              on_received<cmd_received>,
                                              on_received<data_received>,
                                              on_received<discard_received>,
                                              on_close_notice};

// Connected (either way): the queue, the receive buffer and the first read.
int start_connected(p2p_pipe* p) {
  // Shared by on_connect and p2p_pipe_start_passive. The queue and the buffer are created only if
  // missing, and the first read is posted before either side sends its first command.
  set_state(p, PIPE_CHOKED);
  if (p->sock.queue == nullptr && p2p_sending_queue_create(&p->sock.queue) != SUCCESS) return -1;
  if (p->sock.cmd == nullptr) {
    p->sock.cmd = static_cast<char*>(std::malloc(kCmdBufferSize));
    if (p->sock.cmd == nullptr) return -1;
    p->sock.capacity = kCmdBufferSize;
  }
  return read_next_header(p);
}

s32 on_connect(s32 errcode, ptl_device* device) {
  p2p_pipe* p = of_device(device);
  if (p == nullptr || p->base._pipe_state == PIPE_FAILURE || p->closed) return SUCCESS;
  const p2p_resource* peer = peer_of(p);
  if (errcode == PTL_ERR_TCP_CONNECT && (ob_get_net_type() & kGatewayBit) == 0 && peer != nullptr) {
    // Plain TCP to the peer failed: try UDT to its UDP port.
    int ret = ptl_close_device(device);
    // The result of this second attempt arrives in on_connect again, on the same device and pipe.
    if (ret == SUCCESS) ret = ptl_connect_udt_to(device, peer->_peer_id, peer->_ip, peer->_udp_port);
    if (ret != SUCCESS) fail(p, ret);
    return SUCCESS;
  }
  if (errcode != SUCCESS) {
    fail(p, errcode);
    return SUCCESS;
  }
  int ret = start_connected(p);
  if (ret == SUCCESS) ret = send_handshake(p);
  if (ret != SUCCESS) fail(p, ret);
  return SUCCESS;
}

s32 on_send(s32 errcode, ptl_device* device, u32) {
  p2p_pipe* p = of_device(device);
  if (p == nullptr) return SUCCESS;
  // Cleared before the checks, since the device is free again even if the pipe has ended.
  p->sock.in_flight = false;
  if (p->base._pipe_state == PIPE_FAILURE || p->closed) return SUCCESS;
  if (errcode != SUCCESS) {
    fail(p, errcode);
    return SUCCESS;
  }
  p2p_queued_cmd next{};
  // Each completion starts at most one waiting command, so the queue empties one send at a time.
  if (p->sock.queue != nullptr && p2p_sending_queue_pop(p->sock.queue, &next) == SUCCESS) {
    const int ret = socket_device_send(p, next._cmd_type, next._buffer, next._len);
    if (ret != SUCCESS) fail(p, ret);
  }
  return SUCCESS;
}

int received_cmd_bytes(p2p_pipe* p) {
  // Runs after every command read and decides from the number of bytes held what to read next: the
  // rest of the command, or for a data response only the part before its data. A complete command
  // is handled and the next header asked for.
  socket_device& s = p->sock;
  if (s.received < P2P_CMD_HEADER_SIZE) return -1;
  p2p_cmd_header h{};
  int ret = p2p_read_cmd_header(s.cmd, s.received, &h);
  if (ret != SUCCESS) return ret == P2P_ERR_BAD_CMD ? -1 : ret;
  p->peer_version = h._version;
  // The length field leaves out the first 8 bytes of the command.
  const u32 total = h._cmd_len + 8;
  if (s.received == total) {
    ret = handle_recv_cmd(p, h._cmd_type);
    if (ret != SUCCESS) return ret;
    // The handler may have ended the pipe without returning an error; then no further read may
    // start.
    if (p->base._pipe_state == PIPE_FAILURE || p->closed) return SUCCESS;
    return read_next_header(p);
  }
  if (h._cmd_type == P2P_CMD_REQUEST_RESP) {
    // The result byte with the position and length when the command holds them: one read.
    constexpr u32 kResultAndSpan = 13;
    if (s.received == P2P_CMD_HEADER_SIZE && p->peer_version >= P2P_VER_DATA_POSITION &&
        total >= P2P_CMD_HEADER_SIZE + kResultAndSpan) {
      return read_cmd(p, kResultAndSpan);
    }
    // A shorter or older response is read in steps, the result byte first, because a refusal has
    // no data to wait for. A newer peer's remaining 12 bytes follow only after a zero result.
    if (s.received == P2P_CMD_HEADER_SIZE) return read_cmd(p, 1);
    if (s.cmd[P2P_CMD_HEADER_SIZE] != 0) return P2P_ERR_REQUEST_REFUSED;
    if (p->peer_version >= P2P_VER_DATA_POSITION && s.received == P2P_CMD_HEADER_SIZE + 1)
      return read_cmd(p, 12);
    return handle_request_resp(p);
  }
  // More bytes than the command claims to have; the subtraction below would wrap round.
  if (total < s.received) return -1;
  return read_cmd(p, total - s.received);
}

// A receive on the pipe's device completed: ignored once the pipe has ended; an error, or one
// from the step that follows, ends it.
template <int (*Step)(p2p_pipe*, u32)>
s32 on_received(s32 errcode, ptl_device* device, u32 had_recv) {
  p2p_pipe* p = of_device(device);
  if (p == nullptr || p->base._pipe_state == PIPE_FAILURE || p->closed) return SUCCESS;
  // The transfer layer gets SUCCESS either way; the failure shows in the pipe's state and on its
  // resource.
  const int ret = errcode != SUCCESS ? errcode : Step(p, had_recv);
  if (ret != SUCCESS) fail(p, ret);
  return SUCCESS;
}

int cmd_received(p2p_pipe* p, u32 had_recv) {
  socket_device& s = p->sock;
  s.received += had_recv;
  if (s.stage == RECV_TRAILER_AND_HEADER) {
    // The combined read is expected whole; a part of it cannot be parsed as a header.
    if (s.received != P2P_DATA_TRAILER_SIZE + P2P_CMD_HEADER_SIZE) return -1;
    std::memmove(s.cmd, s.cmd + P2P_DATA_TRAILER_SIZE, P2P_CMD_HEADER_SIZE);  // the trailer goes
    s.received = P2P_CMD_HEADER_SIZE;
    s.stage = RECV_CMD;
  }
  return received_cmd_bytes(p);
}

// One whole unit arrived: to the data sink, and on with the next request.
int unit_complete(p2p_pipe* p) {
  socket_device& s = p->sock;
  // The cancel went out while this unit was being read, so the data is no longer wanted.
  if (p->cancel_pending) {
    give_back_unit_buffer(p);
    return SUCCESS;
  }
  const range one{s.unit_index, 1};
  const u32 len = s.unit_len;
  const u32 size = s.unit_buffer_len;
  char* buffer = s.unit_buffer;
  // Detached from the pipe before the hand-over, so nothing that runs inside pi_put_data can find
  // or free the same buffer here.
  s.unit_buffer = nullptr;
  s.unit_buffer_len = 0;
  s.unit_received = 0;
  s.unit_len = 0;
  int ret = pi_put_data(&p->base, &one, &buffer, len, size, p->base._p_resource);
  // The pointer went by address: if it is still set, the sink did not keep the buffer and it goes
  // back here, also after an error.
  if (buffer != nullptr) pi_free_data_buffer(&p->base, &buffer, size);
  if (ret != SUCCESS) return ret;
  // Answers are taken to arrive in request order, so the finished unit is the front one.
  if (p->outstanding_num != 0) {
    std::memmove(p->outstanding, p->outstanding + 1, (p->outstanding_num - 1) * sizeof(u32));
    --p->outstanding_num;
  }
  range down{};
  dp_get_download_range(&p->base, &down);
  // The run loses its first unit: {5,12} becomes {6,11}. A run of one unit is cleared.
  if (down._num > 1) {
    range rest{down._index + 1, down._num - 1};
    dp_set_download_range(&p->base, &rest);
  } else {
    dp_clear_download_range(&p->base);
  }
  // A place in the window is free now, so the next unit can be asked for at once.
  return request_data(p);
}

int data_received(p2p_pipe* p, u32 had_recv) {
  socket_device& s = p->sock;
  add_speed_record(&s.speed, had_recv);
  p->base._last_data_time = static_cast<s32>(ob_now_ms());
  s.unit_received += had_recv;
  int ret = SUCCESS;
  // An unfinished unit keeps its buffer, and the next data response continues it.
  if (s.unit_received >= s.unit_len) ret = unit_complete(p);
  // New requests go out before the next read is posted. The state is tested because handing over
  // the unit may have ended the pipe.
  if (ret == SUCCESS && p->base._pipe_state != PIPE_FAILURE) ret = after_data(p);
  return ret;
}

// Uncounted data has been read past.
int discard_received(p2p_pipe* p, u32 had_recv) {
  // Discarded bytes count towards the speed but leave the last data time alone, as they bring the
  // download no further.
  add_speed_record(&p->sock.speed, had_recv);
  return after_data(p);
}

void destroy_pipe(p2p_pipe* p);

s32 on_close_notice(ptl_device* device) {
  p2p_pipe* p = of_device(device);
  // A close can also be the first half of the switch to UDT in on_connect, so the record is freed
  // only if p2p_pipe_close asked for it.
  if (p != nullptr && p->closed) destroy_pipe(p);
  return SUCCESS;
}

// ---- lifetime ----

void destroy_pipe(p2p_pipe* p) {
  if (p->sock.unit_buffer != nullptr) {
    pipe_interface lender{};
    // p2p_pipe_close has detached the interface, yet the buffer must return to the table that lent
    // it, so a temporary interface is built around that table.
    if (p->base._p_pipe_interface == nullptr && p->lender != nullptr) {
      pi_init_pipe_interface(&lender, NO_PIPE_INTERFACE, -1, nullptr, p->lender);
      dp_set_pipe_interface(&p->base, &lender);
    }
    give_back_unit_buffer(p);
    // The temporary interface lives on this function's stack and must not stay in the record.
    dp_set_pipe_interface(&p->base, nullptr);
  }
  g_pipes.erase(p->serial);
  g_live.erase(&p->base);
  if (p->sock.queue != nullptr) p2p_sending_queue_destroy(&p->sock.queue);
  std::free(p->sock.cmd);
  uninit_speed_calculator(&p->sock.speed);
  if (p->device != nullptr) {
    // A callback that still comes for this device then finds no pipe.
    p->device->_user_data = nullptr;
    ptl_destroy_device(&p->device);
  }
  uninit_pipe_info(&p->base);
  std::free(p);
}

p2p_pipe* new_pipe(void* data_manager, resource* res) {
  auto* p = static_cast<p2p_pipe*>(std::calloc(1, sizeof(p2p_pipe)));
  if (p == nullptr) return nullptr;
  // calloc leaves everything zero; this gives the socket part its declared defaults.
  new (&p->sock) socket_device();
  init_pipe_info(&p->base, P2P_PIPE, res, data_manager);
  init_speed_calculator(&p->sock.speed);
  p->serial = g_next_serial++;
  // Serial 0 is skipped when the counter wraps.
  if (g_next_serial == 0) g_next_serial = 1;
  // The top bit is always set, so the id is never 0.
  p->conn_id = ob_random_u32() | 0x80000000u;
  g_pipes[p->serial] = p;
  g_live.insert(&p->base);
  return p;
}

}  // namespace

// The timer repeats, so its id stays in the record. A keepalive that cannot be sent ends the pipe.
void p2p_on_keepalive(msg_info* info, s32 errcode, s16, u32, u32 msgid) {
  p2p_pipe* p = by_serial(info->user_data);
  if (p == nullptr || p->sock.keepalive_timer != msgid || errcode == MSG_ERR_CANCELLED) return;
  if (p->base._pipe_state == PIPE_FAILURE || p->closed) return;
  const int ret = send_header_only<build_keepalive_cmd>(p);
  if (ret != SUCCESS) fail(p, ret);
}

int init_p2p_module(void) {
  // Read once here; a later change of the setting does not reach pipes until the next init.
  g_upload_limit = static_cast<u32>(read_int_setting("p2p.p2p_upload_data_num", P2P_DEFAULT_UPLOAD_DATA_NUM));
  cm_kind_register(CM_KIND_P2P, &p2p_kind_ops);
  ptl_regiest_p2p_accept_func(p2p_handle_passive_accept);
  return SUCCESS;
}

// Only the two registrations are withdrawn; existing pipes are not closed here.
int uninit_p2p_module(void) {
  cm_kind_register(CM_KIND_P2P, nullptr);
  ptl_regiest_p2p_accept_func(nullptr);
  return SUCCESS;
}

// Turns an incoming handshake into a pipe of the matching task. Until record->_device is cleared
// the device still belongs to the record, so each early return leaves it there, also those that
// return SUCCESS because no task wants the peer.
s32 p2p_handle_passive_accept(ptl_accept_data* record, char* buffer, u32 len) {
  handshake_cmd hs{};
  int ret = extract_handshake_cmd(buffer, len, &hs);
  if (ret != SUCCESS) return ret;
  s32 (*exists)(const u8*) = g_task_exists != nullptr ? g_task_exists : default_task_exists;
  connect_manager* (*manager_of)(const u8*, s32*) =
      g_task_manager_of != nullptr ? g_task_manager_of : g_tm.task_connect_manager;
  if (exists(hs._gcid) == 0) return SUCCESS;
  s32 file_index = -1;
  connect_manager* cm = manager_of(hs._gcid, &file_index);
  if (cm == nullptr || cm_is_pause_pipes(cm) != 0) return SUCCESS;
  resource* res = nullptr;
  ret = p2p_resource_create(&res, hs._peerid, hs._gcid, hs._file_size, 0, 0, 0, 0, 0, P2P_FROM_PASSIVE);
  if (ret != SUCCESS) return ret;
  // The resource was made from an incoming connection with zeros for its remaining values, so it
  // is given no retries.
  set_resource_max_retry_time(res, 0);
  data_pipe* pipe = nullptr;
  ret = p2p_pipe_create(nullptr, res, &pipe, record->_device);
  // With an accepted device, creation fails only before the device is attached, so the record
  // still owns it and just the resource has to go.
  if (ret != SUCCESS) {
    p2p_resource_destroy(&res);
    return ret;
  }
  record->_device = nullptr;  // the pipe has it now
  if (cm_add_passive_peer(cm, file_index, res, pipe) != SUCCESS) {
    // The pipe goes first: closing it drops its resource pointer, so a device that finishes
    // closing later does not touch the destroyed resource.
    p2p_pipe_close(pipe);
    p2p_resource_destroy(&res);
    return SUCCESS;
  }
  // Started only after the connect manager has it, so a failure here leaves a failed pipe that the
  // manager can close.
  return p2p_pipe_start_passive(pipe, hs._gcid);
}

void p2p_test_set_task_manager_of(connect_manager* (*manager_of)(const u8* gcid, s32* file_index)) {
  g_task_manager_of = manager_of;
}

void p2p_test_set_task_exists(s32 (*exists)(const u8* gcid)) { g_task_exists = exists; }

void p2p_set_task_manager_ops(const p2p_task_manager_ops* ops) {
  // Starting from the defaults means that null, or a missing function, falls back to "no such
  // task".
  g_tm = kNoTaskManager;
  if (ops == nullptr) return;
  if (ops->task_exists) g_tm.task_exists = ops->task_exists;
  if (ops->task_connect_manager) g_tm.task_connect_manager = ops->task_connect_manager;
}

// Needs either an accepted device or a P2P resource to connect to. On failure *out is null and the
// accepted device remains the caller's.
int p2p_pipe_create(void* data_manager, resource* res, data_pipe** out, void* accepted_device) {
  if (out != nullptr) *out = nullptr;
  if (out == nullptr) return -1;
  auto* accepted = static_cast<ptl_device*>(accepted_device);
  const p2p_resource* peer =
      res != nullptr && get_resource_type(res) == P2P_RESOURCE ? reinterpret_cast<p2p_resource*>(res) : nullptr;
  if (accepted == nullptr && peer == nullptr) return -1;
  p2p_pipe* p = new_pipe(data_manager, res);
  if (p == nullptr) return -1;
  // Without a resource it stays zero until p2p_pipe_start_passive supplies it.
  if (peer != nullptr) std::memcpy(p->gcid, peer->_gcid, P2P_GCID_LEN);
  if (accepted != nullptr) {
    p->device = accepted;
    accepted->_user_data = p;
    // From here on the device reports to this pipe instead of to whoever accepted it.
    accepted->_table = &kCallbacks;
  } else if (ptl_create_device(&p->device, p, &kCallbacks) != SUCCESS) {
    destroy_pipe(p);
    return -1;
  }
  *out = &p->base;
  return SUCCESS;
}

int p2p_pipe_open(data_pipe* pipe) {
  p2p_pipe* p = as_p2p(pipe);
  if (p == nullptr || p->closed) return -1;
  const p2p_resource* peer = peer_of(p);
  if (peer == nullptr) return -1;
  // Set before the attempt, so that a failure inside it is the state that remains.
  set_state(p, PIPE_CONNECTING);
  const int ret = ptl_connect(p->device, peer->_peer_capability, peer->_gcid, peer->_file_size,
                              peer->_peer_id, peer->_ip, peer->_tcp_port, peer->_udp_port);
  // A connection that cannot even start ends the pipe like one that failed later: the connect
  // manager finds it in state 5 with the code on its resource.
  if (ret != SUCCESS) fail(p, ret);
  return SUCCESS;
}

int p2p_pipe_start_passive(data_pipe* pipe, const u8* gcid) {
  p2p_pipe* p = as_p2p(pipe);
  if (p == nullptr) return -1;
  std::memcpy(p->gcid, gcid, P2P_GCID_LEN);
  int ret = start_connected(p);
  if (ret == SUCCESS) ret = send_handshake_resp(p, P2P_HANDSHAKE_ACCEPTED);
  // Normally waits in the queue, since the acceptance just before it is still with the device.
  if (ret == SUCCESS) ret = send_interested(p);
  if (ret != SUCCESS) return fail(p, ret);
  return SUCCESS;
}

int p2p_pipe_close(data_pipe* pipe) {
  p2p_pipe* p = as_p2p(pipe);
  if (p == nullptr) return SUCCESS;  // not a pipe of this module: nothing of it to close
  // Closed once already and waiting for the device; the record is still in g_live, so it can be
  // recognised.
  if (p->closed) return -1;
  p->closed = true;
  p->base._p_data_manager = nullptr;
  p->base._p_resource = nullptr;
  p->base._pipe_state = PIPE_FAILURE;
  // Saved before the interface is detached, because a read may still be filling the unit buffer
  // and destroy_pipe has to return it later.
  p->lender = pipe->_p_pipe_interface != nullptr ? pipe->_p_pipe_interface->_func_table : nullptr;
  dp_set_pipe_interface(pipe, nullptr);
  stop_timer(&p->sock.buffer_timer);
  stop_timer(&p->sock.keepalive_timer);
  // A device that closes at once lets the record go now, and pipe is invalid after that; otherwise
  // on_close_notice frees it.
  if (ptl_close_device(p->device) == SUCCESS) destroy_pipe(p);
  return SUCCESS;
}

int p2p_pipe_get_speed(data_pipe* pipe) {
  p2p_pipe* p = as_p2p(pipe);
  if (p == nullptr) return SUCCESS;
  u32 speed = 0;
  calculate_speed(&p->sock.speed, &speed);
  pipe->_speed = speed;
  return static_cast<int>(speed);
}

s32 p2p_is_ever_unchoke(data_pipe* pipe) {
  p2p_pipe* p = as_p2p(pipe);
  return p != nullptr && p->ever_unchoked ? 1 : 0;
}

// Replaces what the pipe is to fetch. With reset 1 the requests in flight are cancelled at the
// peer; otherwise they run on and the new range follows them.
int p2p_pipe_change_ranges(data_pipe* pipe, const range* r, s32 reset) {
  p2p_pipe* p = as_p2p(pipe);
  if (p == nullptr) return SUCCESS;  // not a pipe of this module: it keeps no ranges here
  if (r == nullptr || p->closed) return -1;
  if (pipe->_pipe_state != PIPE_DOWNLOADING) return SUCCESS;
  range assigned{};
  dp_get_download_range(pipe, &assigned);
  range pending{};
  dp_get_uncomplete_ranges_head_range(pipe, &pending);
  // What the pipe holds: the units requested and those still to request, when they join.
  if (assigned._num == 0) {
    assigned = pending;
  } else if (pending._num != 0 && assigned._index + assigned._num == pending._index) {
    // {5,12} requested and {17,10} pending count as {5,22}.
    assigned._num += pending._num;
  }
  // Same start and at most two units more than asked is left alone, so small corrections cost no
  // new requests. Holding {5,22}, a range {5,20} changes nothing, while {5,19} replaces the list.
  if (assigned._num != 0 && assigned._index == r->_index && assigned._num <= r->_num + 2) return SUCCESS;
  dp_clear_uncomplete_ranges_list(pipe);
  int ret = dp_add_uncomplete_ranges(pipe, r);
  if (ret != SUCCESS) return fail(p, -1);
  // The new range waits in the list; the cancel response calls request_data, which takes it up.
  if (p->cancel_pending) return SUCCESS;
  if (reset == 1) {
    ret = send_header_only<build_cancel_cmd>(p);
    if (ret != SUCCESS) return fail(p, ret);
    // The unit buffer is not returned here, since a data read may be writing to it. unit_complete
    // or the cancel response gives it back.
    p->outstanding_num = 0;
    p->cancel_pending = true;
    dp_clear_download_range(pipe);
    p->sock.data_counts = false;
    return SUCCESS;
  }
  ret = request_data(p);
  if (ret != SUCCESS) return fail(p, ret);
  return SUCCESS;
}

u32 p2p_pipe_outstanding_requests(data_pipe* pipe) {
  p2p_pipe* p = as_p2p(pipe);
  return p != nullptr ? p->outstanding_num : 0;
}

// Includes closed pipes whose device has not finished closing.
u32 p2p_pipe_records_in_use(void) { return static_cast<u32>(g_pipes.size()); }
