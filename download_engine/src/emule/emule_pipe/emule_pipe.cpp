// The eMule source (resource kind 105) and the eMule pipe (type 205): one connection to an eMule
// peer over a socket device, fetching the task's file with the client-to-client protocol and
// serving the same file to the peer when it asks.
#include "emule/emule_pipe/emule_pipe.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "asyn_frame/device.h"
#include "asyn_frame/msg.h"
#include "common/bitmap.h"
#include "common/ob_speed_calculator.h"
#include "common/mempool.h"
#include "connect_manager/connect_manager_interface.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/pipe_interface.h"
#include "connect_manager/resource.h"
#include "data_manager/data_receiver.h"
#include "download_task/download_task.h"
#include "emule/emule_data_manager/emule_data_manager.h"
#include "emule/emule_pipe/emule_pipe_cmd.h"
#include "emule/emule_pipe/emule_pipe_hooks.h"
#include "emule/emule_pipe/emule_send_throttle.h"
#include "emule/emule_server/emule_server.h"
#include "emule/emule_transfer_layer/emule_socket_device.h"
#include "emule/emule_transfer_layer/emule_udp_device.h"
#include "emule/emule_utility/emule_tag.h"
#include "interface/ob_os.h"
#include "p2p_data_pipe/peer_hash.h"
#include "res_query/res_query_interface.h"

namespace {

// Client ids below 2^24 = 16777216 are low ids, which device_connect cannot dial directly. From
// this value up, the id itself is used as the peer's address, for TCP and for the UDP reask alike.
constexpr u32 kLowIdLimit = 1u << 24;
// post_header grows the command buffer to at least this size before a header is read. Longer
// commands make it grow again in device_recv_cmd_cb, and it does not shrink while the device
// lives.
constexpr u32 kCmdBufferMin = 1024;
constexpr u32 kBufferRetryMs = 1000;
constexpr u32 kReaskMs = 30000;
// Counted from queued_since. With a reask tick every 30 s, about ten ticks pass before on_reask
// stops asking by UDP and opens a new connection.
constexpr u32 kQueueGiveUpSeconds = 300;
// A peer that says nothing for a whole receive's time while the pipe waits for its answer is
// connected to again after this wait, up to this many silent connections in a row. eMule peers
// drop a connection silent for about 40 s and refuse the client's new ones until then.
constexpr u32 kSilentReconnectMs = 30000;
constexpr u32 kSilentConnectionsMax = 3;
// The unit size as u32, for buffer sizes and for min. Where a unit index is turned into a file
// position, the index is cast to u64 first, since the product may not fit in 32 bits.
constexpr u32 kUnit = static_cast<u32>(EMULE_UNIT_SIZE);

// ---- the hooks and their defaults ----

constexpr u8 kDefaultUserHash[16] = {0x6E, 0x62, 0x2D, 0x65, 0x6D, 0x0E, 0x75, 0x6C,
                                     0x65, 0x2D, 0x70, 0x69, 0x70, 0x65, 0x6F, 0x21};

void default_user_hash(u8 out[16]) { std::memcpy(out, kDefaultUserHash, 16); }
u32 default_client_id() { return 0; }
// Address 0 means no server: device_connect tests for it before it asks for a callback, so with
// this default the callback route is not taken.
void default_server(u32* ip, u16* port) {
  *ip = 0;
  *port = 0;
}
int default_hello_tags(emule_tag_list* tags) {
  // Name, version, the UDP port (low 16 bits; no KAD port), the options word (UDP version 4,
  // extended requests 2, no source exchange) and the eMule version.
  emule_tag* t = nullptr;
  int ret = emule_create_str_tag(&t, "\x01", "nb");
  // A tag the list did not take is still owned here and is destroyed at once. Tags already in the
  // list are left for the caller, as send_hello releases the whole list on success and on failure.
  if (ret == SUCCESS && (ret = emule_tag_list_add(tags, t)) != SUCCESS) emule_destroy_tag(t);
  // The options word (4u << 24) | (2u << 8) comes to 0x04000200: the UDP version sits in the top
  // byte and the extended request level starts at bit 8.
  const std::pair<const char*, u32> numbers[] = {{"\x11", 0x3C},
                                                 {"\xF9", emule_udp_local_port()},
                                                 {"\xFA", (4u << 24) | (2u << 8)},
                                                 {"\xFB", (0u << 24) | (0x30u << 17)}};
  for (const auto& [name, value] : numbers) {
    // The first error ends the loop, so ret still holds that error when it is returned.
    if (ret != SUCCESS) break;
    ret = emule_create_u32_tag(&t, name, value);
    if (ret == SUCCESS && (ret = emule_tag_list_add(tags, t)) != SUCCESS) emule_destroy_tag(t);
  }
  return ret;
}
// Answers 0 when byte 5 is 14 and byte 14 is 111, else 1. device_connect goes on to the UDT
// connection for a low id source when the answer is 0, and refuses the source otherwise.
s32 default_user_id_type(const u8 hash[16]) { return hash[5] == 14 && hash[14] == 111 ? 0 : 1; }
// The new source goes to the connect manager of the task that owns the pipe, which decides when to
// use it; the pipe itself opens nothing. Without a task the answer is -1.
int default_add_source(data_pipe* pipe, u32 client_id, u16 port, u32 server_ip, u16 server_port) {
  download_task* task = dp_get_task_ptr(pipe);
  if (task == nullptr) return -1;
  return cm_add_emule_resource(&task->_connect_manager, client_id, port, server_ip, server_port);
}
s32 default_kad_enabled() { return 0; }
int default_request_callback(u32 low_id) { return emule_server_request_callback(low_id); }

constexpr emule_pipe_peer_hooks kDefaultPeer{default_user_hash,    default_client_id,  default_server,
                                             default_hello_tags,   default_user_id_type, default_add_source,
                                             default_kad_enabled,  default_request_callback};
// Starts complete, and emule_pipe_set_peer_hooks replaces an entry only with a non-null one, so
// the hooks are called without a null check.
emule_pipe_peer_hooks g_peer = kDefaultPeer;

emule_data_manager* edm_of(void* dm) { return static_cast<emule_data_manager*>(dm); }
// Adapts the data manager to the function table the pipe works with. The entries are matched by
// position, so their order has to follow the declaration of emule_pipe_file_ops.
constexpr emule_pipe_file_ops kDataManagerFile{
    [](void* dm) -> u64 { return emule_get_file_size(edm_of(dm)); },
    [](void* dm, u8 out[16]) { emule_get_file_id(edm_of(dm), out); },
    [](void* dm, u32* bits, const u8** bytes) {
      *bits = bitmap_bit_count(&edm_of(dm)->_part_bitmap);
      *bytes = bitmap_get_bits(&edm_of(dm)->_part_bitmap);
    },
    [](void* dm, u32 part) -> s32 { return emule_part_is_verified(edm_of(dm), part); },
    [](void* dm, u8** hashes, u32* length) -> int { return emule_get_part_hash(edm_of(dm), hashes, length); },
    [](void* dm, const u8* hashes, u32 length) -> int { return emule_set_part_hash(edm_of(dm), hashes, length); },
    [](void* dm) -> s32 { return emule_is_aich_hash_valid(edm_of(dm)); },
    [](void* dm, const u8* hash, u32 length) -> int { return emule_set_aich_hash(edm_of(dm), hash, length); },
    [](void* dm) -> range_list* { return emule_get_recved_range_list(edm_of(dm)); },
    [](void* dm, range_data_buffer* b, pipe_read_data_callback cb, void* user) -> int {
      return emule_read_data(edm_of(dm), b, cb, user);
    },
    [](void* dm) -> const char* {
      // Starts null, so that a lookup which sets nothing yields an empty string and the file name
      // answer is not built from a null pointer.
      char* name = nullptr;
      file_info_get_file_name(&edm_of(dm)->_file_info, &name);
      return name != nullptr ? name : "";
    }};
emule_pipe_file_ops g_file = kDataManagerFile;

constexpr emule_pipe_socket_ops kSocketDevices{emule_socket_device_create, emule_socket_device_connect,
                                               emule_socket_device_send,   emule_socket_device_recv,
                                               emule_socket_device_close,  emule_socket_device_destroy};
emule_pipe_socket_ops g_sock = kSocketDevices;

// ---- records ----

struct emule_resource {
  // Has to stay the first member: the connect manager holds a resource pointer, and source_of and
  // emule_resource_destroy cast it back to the whole record.
  resource _base;
  u32 _server_ip;
  // For a high id this is the address to dial. For a low id it names the client on the server
  // given by _server_ip and _server_port, which is why device_connect compares both with the own
  // server.
  u32 _client_id;
  u16 _tcp_port;
  u16 _server_port;
  u8 _user_hash[EMULE_HASH_SIZE];
};

struct emule_pipe_rec;

// A command begins in STAGE_HEADER and passes through STAGE_BODY if it is longer than its header.
// The file bytes of a sending part are read in STAGE_DATA, after which post_header starts over.
enum recv_stage : u8 { STAGE_HEADER = 0, STAGE_BODY = 1, STAGE_DATA = 2 };

// One socket connection of a pipe. close_device detaches it from the pipe at once, but the record
// lives on until device_close_cb, so a pipe can have a closing device and a new one at the same
// time.
struct pipe_device {
  emule_socket_device* sock = nullptr;
  emule_pipe_rec* pipe = nullptr;
  std::vector<u8> cmd;  // the command being collected
  // Bytes collected in cmd, header included; dispatch subtracts the header size to get the payload
  // length.
  u32 used = 0;
  u8 stage = STAGE_HEADER;
  char* data_buffer = nullptr;  // one unit from the data buffers
  u32 data_buffer_len = 0;
  // Bytes of the current unit already in data_buffer. They may come from several sending parts,
  // because a partly filled buffer is kept from one part to the next.
  u32 filled = 0;
  // File position of the first unit in the download range. The next byte wanted is expected_pos +
  // filled.
  u64 expected_pos = 0;
  // File bytes of the current sending part still to be received. The part may end inside a unit or
  // run over into the next one.
  u32 bytes_left = 0;
  bool in_sequence = false;
  bool into_buffer = false;  // the pending data receive fills the data buffer
  std::vector<char> scratch;  // bytes received and dropped
  // Nonzero while the pipe waits for a data buffer. No receive is posted during that time;
  // on_buffer_retry posts the next one.
  u32 buffer_timer = 0;
  speed_calculator speed{};
  bool incoming = false;
  bool closing = false;
  std::unordered_map<char*, u32> upload_sends;  // upload packets in flight, by their size
};

// Serves one block at a time: from the queue into block, then into packet, then to the socket. The
// flags closing, sending, read_pending and waiting each make serve return, so a record has at most
// one read, send or throttle wait outstanding.
struct upload_device {
  emule_pipe_rec* pipe = nullptr;
  std::vector<emule_upload_block> queue;
  bool has_block = false;
  emule_upload_block block{};
  // Owned by this record while it is being filled. Once the send is accepted, the device's send
  // slot deletes it, or device_close_cb if the send was not reported.
  char* packet = nullptr;
  u32 packet_filled = 0;
  u32 packet_size = 0;
  // Separates the header from the file bytes in packet_filled: the next file position is the block
  // start + packet_filled - header_size.
  u32 header_size = 0;
  range_data_buffer read{};
  std::vector<char> read_buffer;
  // Signed and wider than a unit index, so that -1 for "none" cannot equal a real u32 unit.
  s64 unit_held = -1;  // the unit the read buffer holds
  bool packet_allocated = false;
  bool closing = false;
  bool read_pending = false;
  bool sending = false;
  bool waiting = false;  // in the throttle's list
};

struct emule_pipe_rec {
  data_pipe base;  // first: the connect manager sees the shared record
  // Timers carry this number instead of a pointer, so a callback that arrives after the pipe is
  // freed finds nothing in g_pipes.
  u32 serial = 0;
  pipe_device* device = nullptr;
  upload_device* upload = nullptr;
  u32 devices = 0;  // devices not yet freed (a closed one until its close slot)
  // The peer.
  u32 client_id = 0;
  u8 user_hash[EMULE_HASH_SIZE]{};
  u16 tcp_port = 0;
  u16 udp_port = 0;
  u32 server_ip = 0;
  u16 server_port = 0;
  emule_tag_list tags{};
  emule_peer_options options{};
  // Shared by two timers that exclude each other: the repeating UDP reask and the one-shot
  // reconnect. Their callbacks compare it with their own message id to tell whether they are still
  // current.
  u32 reask_timer = 0;
  // All bits set means that no rank has been received yet.
  u32 queue_rank = 0xFFFFFFFFu;
  u32 queued_since = 0;
  u32 silent_connections = 0;  // connections in a row left silent (no unit in between)
  bool upload_asked = false;  // the start upload request is out, no accept or rank yet
  bool status_seen = false;   // this connection's file status has come
  bool closed = false;
  bool asking = false;  // inside the dispatcher's call for more ranges
  pipe_function_table* lender = nullptr;  // the table that lent the data buffer, once detached
};

std::unordered_map<u32, emule_pipe_rec*> g_pipes;  // by serial, for timers that come back late
std::unordered_set<const data_pipe*> g_live;
// Pipes that have been given a rank, each at most once. The list does not own them;
// emule_pipe_close takes a pipe out before its record is freed. UDP reask answers are matched
// against it.
std::vector<emule_pipe_rec*> g_download_queue;
u32 g_next_serial = 1;

// Turns the shared record back into this module's own. Null means a pipe of another type or one
// not registered here, and the public functions treat that as "not ours".
emule_pipe_rec* as_emule(data_pipe* pipe) {
  return pipe != nullptr && pipe->_data_pipe_type == EMULE_PIPE && g_live.count(pipe) != 0
             ? reinterpret_cast<emule_pipe_rec*>(pipe)
             : nullptr;
}
emule_pipe_rec* by_serial(uintptr_t serial) {
  auto it = g_pipes.find(static_cast<u32>(serial));
  return it != g_pipes.end() ? it->second : nullptr;
}
emule_resource* source_of(emule_pipe_rec* p) {
  resource* res = p->base._p_resource;
  return res != nullptr && get_resource_type(res) == EMULE_RESOURCE_TYPE ? reinterpret_cast<emule_resource*>(res)
                                                                          : nullptr;
}
void* dm(emule_pipe_rec* p) { return p->base._p_data_manager; }
// Answers 0 once the data manager is gone, which is the case after emule_pipe_close.
u64 file_size(emule_pipe_rec* p) { return dm(p) != nullptr ? g_file.file_size(dm(p)) : 0; }
// False without a data manager. The senders and most handlers turn that into -1, so a closed pipe
// builds no packet.
bool hash_of(emule_pipe_rec* p, u8 out[16]) {
  if (dm(p) == nullptr) return false;
  g_file.file_hash(dm(p), out);
  return true;
}
u32 now_seconds() { return ob_now_ms() / 1000; }

// Zeroing the id matters as much as the cancel: the timer callbacks compare the stored id with
// their message id, so a late one is ignored.
void stop_timer(u32* id) {
  if (*id != 0) cancel_timer(*id);
  *id = 0;
}

// The start time restarts only on a real change into one of these three states. A queued pipe that
// receives another rank stays PIPE_CHOKED and keeps the time at which its wait began.
void set_state(emule_pipe_rec* p, u32 state) {
  if (p->base._pipe_state != state &&
      (state == PIPE_CONNECTING || state == PIPE_CHOKED || state == PIPE_DOWNLOADING)) {
    p->base._start_time = ob_now_ms();
    // Entering the download counts as data received, so the time since the last data is measured
    // from here and not from an earlier connection.
    if (state == PIPE_DOWNLOADING) p->base._last_data_time = static_cast<s32>(ob_now_ms());
  }
  p->base._pipe_state = state;
}

void leave_queue(emule_pipe_rec* p) {
  for (auto it = g_download_queue.begin(); it != g_download_queue.end(); ++it) {
    if (*it == p) {
      // The erase invalidates the iterator, hence the immediate return. One removal is enough,
      // because join_queue lets a pipe in only once.
      g_download_queue.erase(it);
      return;
    }
  }
}
void join_queue(emule_pipe_rec* p) {
  for (emule_pipe_rec* q : g_download_queue)
    if (q == p) return;
  g_download_queue.push_back(p);
}

// Called when the pipe is closed and its last device has gone. Before that, a closing device still
// reaches the record through its pipe pointer.
void free_pipe(emule_pipe_rec* p) {
  g_pipes.erase(p->serial);
  g_live.erase(&p->base);
  emule_tag_list_uninit(&p->tags, 1);
  uninit_pipe_info(&p->base);
  delete p;
}

// ---- the data buffer ----

void give_back_buffer(pipe_device* d) {
  if (d->data_buffer == nullptr) return;
  emule_pipe_rec* p = d->pipe;
  // A closing device comes here after emule_pipe_close has detached the interface. The buffer then
  // goes back through the table remembered in lender.
  if (p->base._p_pipe_interface != nullptr) {
    pi_free_data_buffer(&p->base, &d->data_buffer, d->data_buffer_len);
  } else if (p->lender != nullptr && p->lender->_free_data_buffer != nullptr) {
    p->lender->_free_data_buffer(&p->base, &d->data_buffer, d->data_buffer_len);
  }
  d->data_buffer = nullptr;
  d->data_buffer_len = 0;
  d->filled = 0;
}

// ---- sending ----

int send_bytes(pipe_device* d, const std::vector<u8>& packet) {
  if (d == nullptr || d->closing) return -1;
  // The send finishes later, so the bytes need a heap copy that outlives the caller's vector. An
  // accepted send leaves the copy to device_send_cb, or to device_close_cb's owner of unreported
  // sends if it is an upload packet; a refused one is deleted here.
  char* buffer = new (std::nothrow) char[packet.size()];
  if (buffer == nullptr) return OB_ERR_NO_MEMORY;
  std::memcpy(buffer, packet.data(), packet.size());
  const int ret = g_sock.send(d->sock, buffer, static_cast<u32>(packet.size()));
  if (ret != SUCCESS) delete[] buffer;
  return ret;
}

// Takes the builder's result so that a build and its send fit in one call. The packet is passed by
// reference and is read here after the builder argument has run, so it holds the finished bytes.
int send_packet(emule_pipe_rec* p, int built, const std::vector<u8>& packet) {
  return built != SUCCESS ? built : send_bytes(p->device, packet);
}

// The own part bitmap as sent: the data manager's bit count and bytes.
struct own_bits {
  u16 count = 0;
  std::vector<u8> bytes;
};
own_bits own_bitmap(emule_pipe_rec* p) {
  own_bits out;
  u32 bits = 0;
  const u8* bytes = nullptr;
  g_file.part_bitmap(dm(p), &bits, &bytes);
  // A bit count of 0 means there is no bitmap yet. The part count then comes from the file size
  // and the bytes stay zero, which tells the peer that no part is held.
  out.count = bits != 0 ? static_cast<u16>(bits) : emule_part_count(file_size(p));
  // Rounds up to whole bytes: 10 parts need (10 + 7) / 8 = 2 bytes.
  out.bytes.assign((static_cast<u32>(out.count) + 7) / 8, 0);
  if (bytes != nullptr && bits != 0) std::memcpy(out.bytes.data(), bytes, out.bytes.size());
  return out;
}

int send_hello(emule_pipe_rec* p, bool answer) {
  u8 hash[16];
  g_peer.user_hash(hash);
  u32 server_ip = 0;
  u16 server_port = 0;
  g_peer.server(&server_ip, &server_port);
  // The list is local to this call: the hook fills it, the builder copies it into the packet, and
  // it is released before sending whether or not the build succeeded.
  emule_tag_list tags;
  emule_tag_list_init(&tags);
  int ret = g_peer.hello_tags(&tags);
  std::vector<u8> out;
  if (ret == SUCCESS) {
    ret = answer ? emule_build_hello_answer(hash, g_peer.client_id(), &tags, server_ip, server_port, &out)
                 : emule_build_hello(hash, g_peer.client_id(), &tags, server_ip, server_port, &out);
  }
  emule_tag_list_uninit(&tags, 1);
  return send_packet(p, ret, out);
}

int send_hash_only(emule_pipe_rec* p, u8 protocol, u8 opcode) {
  u8 hash[16];
  if (!hash_of(p, hash)) return -1;
  std::vector<u8> out;
  return send_packet(p, emule_build_hash_only(protocol, opcode, hash, &out), out);
}

int send_file_status(emule_pipe_rec* p) {
  u8 hash[16];
  if (!hash_of(p, hash)) return -1;
  const own_bits own = own_bitmap(p);
  std::vector<u8> out;
  return send_packet(
      p, emule_build_file_status(hash, own.count, own.bytes.data(), static_cast<u32>(own.bytes.size()), &out), out);
}

int send_file_name_request(emule_pipe_rec* p) {
  u8 hash[16];
  if (!hash_of(p, hash)) return -1;
  const own_bits own = own_bitmap(p);
  std::vector<u8> out;
  // Depends on the peer's extended request level, so the hello answer has to be read first;
  // handle_hello_answer stores the options before it calls this.
  return send_packet(p,
                     emule_build_file_name_request(hash, p->options._extended_requests, own.count, own.bytes.data(),
                                                   static_cast<u32>(own.bytes.size()), &out),
                     out);
}

// ---- requesting data ----

int request_data(emule_pipe_rec* p) {
  // Tops up the requested units while the pipe is downloading. The download range holds what has
  // been asked for, and the uncomplete ranges hold what is still to ask for; a request moves units
  // from the second to the first.
  if (p->device == nullptr || p->base._pipe_state != PIPE_DOWNLOADING) return SUCCESS;
  range down{};
  dp_get_download_range(&p->base, &down);
  if (down._num >= EMULE_REQUEST_WINDOW) return SUCCESS;
  range head{};
  dp_get_uncomplete_ranges_head_range(&p->base, &head);
  if (head._num == 0) {
    // The dispatcher answers with change_ranges, which requests again: once per call.
    if (p->asking) return SUCCESS;
    p->asking = true;
    const int ret = pi_notify_dispatch_data_finish(&p->base);
    p->asking = false;
    return ret;
  }
  const range r = emule_next_request(down, head);
  if (r._num == 0) return SUCCESS;
  u8 hash[16];
  if (!hash_of(p, hash)) return -1;
  const u64 start = static_cast<u64>(r._index) * kUnit;
  // The length is computed against the file size, so a request that reaches the last unit ends at
  // the end of the file and not at a unit boundary.
  const u64 end = start + range_to_length(&r, file_size(p));
  std::vector<u8> out;
  const int ret = send_packet(p, emule_build_request_parts(hash, start, end, &out), out);
  // The ranges change only after the send was accepted, so a failed request leaves its units in
  // the uncomplete ranges.
  if (ret != SUCCESS) return ret;
  // Joins the new units to those already requested: {10, 2} followed by {12, 3} gives {10, 5}.
  // This relies on emule_next_request choosing units that directly follow the download range.
  down = down._num == 0 ? r : range{down._index, down._num + r._num};
  dp_set_download_range(&p->base, &down);
  dp_delete_uncomplete_ranges(&p->base, &r);
  // The head of the range does not move when units are appended, so this matters for a request
  // made with nothing outstanding: it sets where the first byte is expected.
  p->device->expected_pos = static_cast<u64>(down._index) * kUnit;
  return SUCCESS;
}

// ---- errors ----

void close_upload(emule_pipe_rec* p);
void close_device(emule_pipe_rec* p);
void start_reask(emule_pipe_rec* p);

void handle_error(emule_pipe_rec* p, s32 code) {
  // The first failure wins. Later errors on the same pipe are ignored, so the resource keeps the
  // code that ended it.
  if (p->closed || p->base._pipe_state == PIPE_FAILURE) return;
  if (p->base._pipe_state == PIPE_CHOKED && code == DEVICE_ERR_PEER_CLOSED) {
    // Queued: the peer keeps this client's place; reask by UDP and come back later.
    close_upload(p);
    close_device(p);
    start_reask(p);
    return;
  }
  close_upload(p);
  // The device stays open here; the receive callbacks stop on this state, and the socket is
  // released when the pipe is closed.
  p->base._pipe_state = PIPE_FAILURE;
  if (p->base._p_resource != nullptr) set_resource_err_code(p->base._p_resource, static_cast<u32>(code));
}

// ---- uploading ----

void serve(upload_device* u);

void free_upload(upload_device* u) {
  delete[] u->packet;
  delete u;
}

void on_upload_read(void* user, range_data_buffer*, s32 result, u32) {
  auto* u = static_cast<upload_device*>(user);
  u->read_pending = false;
  // close_upload leaves a record with a pending read alive, because the read fills its buffer.
  // This is where such a record is freed, so closing is tested before anything else is done with
  // it.
  if (u->closing) {
    free_upload(u);
    return;
  }
  if (result != SUCCESS) return;  // the block waits
  // Marks the unit as held before serve runs again; otherwise serve would ask for the same unit
  // once more.
  u->unit_held = u->read._range._index;
  serve(u);
}

void on_throttle_resume(void* waiter) {
  auto* u = static_cast<upload_device*>(waiter);
  // Cleared first, because serve returns at once while it is set.
  u->waiting = false;
  serve(u);
}

s32 verified_part(void* p, u32 part) {
  auto* rec = static_cast<emule_pipe_rec*>(p);
  return dm(rec) != nullptr ? g_file.part_verified(dm(rec), part) : 0;
}

// Builds, fills and sends the current block's packet; takes the next block when one is sent.
void serve(upload_device* u) {
  emule_pipe_rec* p = u->pipe;
  pipe_device* d = p->device;
  // Callers may call serve whenever something changed: if a read, a send or a throttle wait is
  // outstanding, the call does nothing and the completion of that step goes on.
  if (d == nullptr || u->closing || u->sending || u->read_pending || u->waiting) return;
  const u64 size = file_size(p);
  for (;;) {
    if (!u->has_block) {
      if (u->queue.empty()) return;
      u->block = u->queue.front();
      u->queue.erase(u->queue.begin());
      u->has_block = true;
      u8 hash[16];
      std::vector<u8> header;
      if (!hash_of(p, hash) || emule_build_sending_part_header(hash, u->block._start, u->block._length, &header) != SUCCESS)
        return;
      u->header_size = static_cast<u32>(header.size());
      u->packet_size = u->header_size + u->block._length;
      u->packet = new (std::nothrow) char[u->packet_size];
      if (u->packet == nullptr) return;
      u->packet_allocated = true;
      std::memcpy(u->packet, header.data(), header.size());
      u->packet_filled = u->header_size;
    }
    // Fills the packet unit by unit. With a unit size U, a block that starts at U - 100 and is 300
    // long takes 100 bytes from the first unit and 200 from the second.
    while (u->packet_filled < u->packet_size) {
      const u64 pos = u->block._start + (u->packet_filled - u->header_size);
      const u32 unit = static_cast<u32>(pos / kUnit);
      // The read buffer keeps its unit from one block to the next, so neighbouring blocks within
      // one unit cost a single read.
      if (u->unit_held != static_cast<s64>(unit)) {
        const range one{unit, 1};
        u->read_buffer.resize(kUnit);
        u->read._range = one;
        // Shorter than kUnit for the last unit of the file; the copy below takes its limit from
        // this length and not from the buffer size.
        u->read._data_length = static_cast<u32>(range_to_length(&one, size));
        u->read._buffer_length = kUnit;
        u->read._data_ptr = u->read_buffer.data();
        // Set before the call, so that the record already counts as busy while the read is being
        // started. A read that finishes within the call clears it again.
        u->read_pending = true;
        const int ret = g_file.read(dm(p), &u->read, on_upload_read, u);
        if (ret == FILE_INFO_READ_PENDING) return;  // on_upload_read goes on
        u->read_pending = false;
        if (ret != SUCCESS) return;  // the block waits
        u->unit_held = unit;
      }
      const u64 unit_start = static_cast<u64>(unit) * kUnit;
      const u32 at = static_cast<u32>(pos - unit_start);
      const u32 have = u->read._data_length > at ? u->read._data_length - at : 0;
      if (have == 0) return;
      const u32 n = std::min(have, u->packet_size - u->packet_filled);
      std::memcpy(u->packet + u->packet_filled, u->read_buffer.data() + at, n);
      u->packet_filled += n;
    }
    if (emule_throttle_begin_send(u->packet_size) != SUCCESS) {
      // The finished packet and has_block stay in place. When on_throttle_resume calls serve
      // again, the fill loop has nothing left to do and the throttle is asked once more.
      u->waiting = true;
      emule_throttle_wait(u, on_throttle_resume);
      return;
    }
    char* packet = u->packet;
    const u32 packet_size = u->packet_size;
    // Recorded before the send so that the completion, or the closing of the device, can give the
    // size back to the throttle. A refused send undoes all three steps below.
    d->upload_sends[packet] = packet_size;
    u->sending = true;
    const int ret = g_sock.send(d->sock, packet, packet_size);
    if (ret != SUCCESS) {
      // Has to be cleared before handle_error: close_upload gives up the packet pointer of a
      // record that is sending, but this packet was refused and is still owned here.
      u->sending = false;
      d->upload_sends.erase(packet);
      emule_throttle_send_done(packet_size);
      // May free u through close_upload, so nothing of it may be used afterwards.
      handle_error(p, ret);
      return;
    }
    return;  // the send slot takes the next block
  }
}

// The send of the current block completed: it is freed with its packet, the next one starts.
void upload_sent(upload_device* u) {
  u->sending = false;
  // device_send_cb has already deleted the packet. Clearing the pointer keeps free_upload from
  // deleting it a second time.
  u->packet = nullptr;
  u->packet_allocated = false;
  u->has_block = false;
  serve(u);
}

void close_upload(emule_pipe_rec* p) {
  upload_device* u = p->upload;
  if (u == nullptr) return;
  // Detached first, so that device_send_cb and the request handler no longer find the upload while
  // it is being taken down.
  p->upload = nullptr;
  // Takes the record out of the throttle's list; a later resume would otherwise be called with a
  // freed pointer.
  emule_throttle_leave(u);
  u->queue.clear();
  if (u->sending) u->packet = nullptr;  // in flight: the device's send slot frees it
  u->closing = true;
  // With a read pending, the reader still uses the read buffer, so on_upload_read frees the record
  // instead.
  if (!u->read_pending) free_upload(u);
}

int open_upload(emule_pipe_rec* p) {
  // A repeated start request keeps the existing upload with its queue and the block in progress.
  if (p->upload != nullptr) return SUCCESS;
  auto* u = new (std::nothrow) upload_device{};
  if (u == nullptr) return OB_ERR_NO_MEMORY;
  u->pipe = p;
  p->upload = u;
  return SUCCESS;
}

// ---- the device ----

void device_connect_cb(void* user, s32 result);
void device_send_cb(void* user, char* buffer, u32 length, s32 result);
void device_recv_cmd_cb(void* user, char* buffer, u32 length, s32 result);
void device_recv_data_cb(void* user, char* buffer, u32 length, s32 result);
void device_close_cb(void* user);
void device_error_cb(void* user, s32 code);

}  // namespace

// Stands outside the unnamed namespace, with extern, because a const object would otherwise have
// internal linkage. The six slots are matched by position.
extern const emule_socket_device_callback_table g_emule_pipe_device_callback_table = {
    device_connect_cb, device_send_cb, device_recv_cmd_cb, device_recv_data_cb, device_close_cb, device_error_cb};

namespace {

// Null for a device that is closing, detached or replaced, or whose pipe is closed. The send and
// close slots do not use this test, since they have memory to release in those cases too.
pipe_device* live_device(void* user) {
  auto* d = static_cast<pipe_device*>(user);
  if (d->closing || d->pipe == nullptr || d->pipe->closed || d->pipe->device != d) return nullptr;
  return d;
}

void close_device(emule_pipe_rec* p) {
  pipe_device* d = p->device;
  if (d == nullptr) return;
  // Detached before the socket is closed, so that callbacks which still arrive fail the
  // live_device test. The record itself is freed in device_close_cb.
  p->device = nullptr;
  // Both flags describe one connection; the next one starts with its own file status and upload
  // request.
  p->upload_asked = false;
  p->status_seen = false;
  stop_timer(&d->buffer_timer);
  d->closing = true;
  // Units asked for on this connection will not arrive any more. A caller that wants them
  // requested again has to copy the range first, as wait_out_silence does.
  dp_clear_download_range(&p->base);
  g_sock.close(d->sock);
}

int post_header(pipe_device* d) {
  d->used = 0;
  d->stage = STAGE_HEADER;
  if (d->cmd.size() < kCmdBufferMin) d->cmd.resize(kCmdBufferMin);
  return g_sock.recv(d->sock, reinterpret_cast<char*>(d->cmd.data()), EMULE_PEER_HEADER, 0);
}

int recv_data(pipe_device* d);

void on_buffer_retry(msg_info* info, s32 errcode, s16, u32, u32 msgid) {
  emule_pipe_rec* p = by_serial(info->user_data);
  // Comparing the timer id rejects a retry that was started for an earlier device of the same
  // pipe.
  if (p == nullptr || p->device == nullptr || p->device->buffer_timer != msgid) return;
  p->device->buffer_timer = 0;
  if (errcode == MSG_ERR_CANCELLED || p->closed || p->base._pipe_state == PIPE_FAILURE) return;
  // Goes on where recv_data stopped: bytes_left, filled and in_sequence were left unchanged during
  // the wait.
  const int ret = recv_data(p->device);
  if (ret != SUCCESS) handle_error(p, ret);
}

// The next piece of the current sending part: into the data buffer while it continues at the
// expected position, else into the scratch buffer to be dropped.
int recv_data(pipe_device* d) {
  emule_pipe_rec* p = d->pipe;
  // The whole part has been read, so the next bytes on the connection are a command header.
  if (d->bytes_left == 0) return post_header(d);
  d->stage = STAGE_DATA;
  range down{};
  dp_get_download_range(&p->base, &down);
  if (d->in_sequence && down._num != 0) {
    const range one{down._index, 1};
    const u32 unit_len = static_cast<u32>(range_to_length(&one, file_size(p)));
    if (d->data_buffer == nullptr) {
      char* buffer = nullptr;
      // In and out: the size wanted goes in, the size of the buffer comes back and is needed later
      // to return it.
      u32 got = unit_len;
      const s32 ret = pi_get_data_buffer(&p->base, &buffer, &got);
      // Both codes are treated as a passing shortage. No receive is posted, so the peer's data
      // wait in the socket until the timer calls recv_data again after kBufferRetryMs.
      if (ret == OB_ERR_NO_MEMORY || ret == DATA_BUFFER_ALLOC_FULL) {
        pipe_set_err_get_buffer(&p->base, 1);
        return start_timer(on_buffer_retry, 1, kBufferRetryMs, 0, p->serial, &d->buffer_timer);
      }
      if (ret != SUCCESS) return ret;
      // The unit has to fit into one buffer. A buffer that is too short goes back at once, and the
      // pipe fails with -1.
      if (buffer == nullptr || got < unit_len) {
        if (buffer != nullptr) pi_free_data_buffer(&p->base, &buffer, got);
        return -1;
      }
      pipe_set_err_get_buffer(&p->base, 0);
      d->data_buffer = buffer;
      d->data_buffer_len = got;
      d->filled = 0;
    }
    // Stops at the end of the part or of the unit, whichever is nearer. With a unit of 100 bytes,
    // 70 filled and 50 left in the part, this receives 30; the other 20 begin the next unit.
    const u32 n = std::min(d->bytes_left, unit_len - d->filled);
    d->into_buffer = true;
    return g_sock.recv(d->sock, d->data_buffer + d->filled, n, 1);
  }
  // Unwanted file bytes still have to be read off the connection, because the next command header
  // follows them.
  d->in_sequence = false;
  if (d->scratch.size() < kUnit) d->scratch.resize(kUnit);
  d->into_buffer = false;
  return g_sock.recv(d->sock, d->scratch.data(), std::min(d->bytes_left, kUnit), 1);
}

// ---- what a peer sends ----

int handle_sending_part(emule_pipe_rec* p, u8 opcode, const u8* payload, u32 length_field) {
  pipe_device* d = p->device;
  u8 hash[16];
  if (!hash_of(p, hash)) return -1;
  u64 start = 0, end = 0;
  const int ret = emule_read_sending_part(opcode, payload, length_field, hash, &start, &end);
  if (ret != SUCCESS) return ret;
  // An empty part has no file bytes to wait for, so the next header is read directly.
  if (start == end) return post_header(d);
  range down{};
  dp_get_download_range(&p->base, &down);
  // The part has to start exactly at the next byte wanted. With expected_pos 1000 and 40 bytes
  // filled, a part starting at 1040 is kept, while one starting at 1000 is read and dropped.
  d->in_sequence = down._num != 0 && start == d->expected_pos + d->filled;
  d->bytes_left = static_cast<u32>(end - start);
  return recv_data(d);
}

int offered_units(emule_pipe_rec* p, const u8* at, u32 length, u32* consumed) {
  std::vector<range> units;
  const int ret = emule_read_part_bitmap(at, length, file_size(p), &units, consumed);
  if (ret != SUCCESS) return ret;
  // The old list is cleared only after the new bitmap has been read without error, so a malformed
  // one leaves the pipe's ranges as they were.
  dp_clear_can_download_ranges_list(&p->base);
  for (const range& r : units) {
    const int added = dp_add_can_download_ranges(&p->base, &r);
    if (added != SUCCESS) return added;
  }
  // Brings the units still to be requested into line with the new offer, so that the pipe does not
  // ask this peer for units it lacks.
  return dp_adjust_uncomplete_2_can_download_ranges(&p->base);
}

bool offers_something_new(emule_pipe_rec* p) {
  if (dp_get_can_download_ranges_list_size(&p->base) == 0) return false;
  range_list rest;
  range_list_init(&rest);
  // Works on a copy, because subtracting what has been received would otherwise shrink the pipe's
  // own list. A null received list subtracts nothing, so the whole offer counts as new.
  range_list_cp_range_list(&p->base._can_download_ranges, &rest);
  if (range_list* got = g_file.received(dm(p)); got != nullptr) range_list_delete_range_list(&rest, got);
  const bool any = range_list_size(&rest) != 0;
  range_list_clear(&rest);
  return any;
}

int check_hash(emule_pipe_rec* p, const u8* payload, u32 length) {
  u8 hash[16];
  // The length is tested before the compare reads the hash. Callers rely on this as well: after
  // success they can subtract EMULE_HASH_SIZE from the length without wrapping below 0.
  if (length < EMULE_HASH_SIZE || !hash_of(p, hash)) return -1;
  return std::memcmp(payload, hash, EMULE_HASH_SIZE) == 0 ? SUCCESS : -1;
}

int handle_hello_answer(emule_pipe_rec* p, const u8* payload, u32 length) {
  // A pipe may connect more than once, so the tags of an earlier hello answer are released before
  // the new ones are read.
  emule_tag_list_uninit(&p->tags, 1);
  emule_tag_list_init(&p->tags);
  emule_hello hello{};
  int ret = emule_read_hello_answer(payload, length, &hello, &p->tags);
  if (ret != SUCCESS) return ret;
  std::memcpy(p->user_hash, hello._user_hash, EMULE_HASH_SIZE);
  p->client_id = hello._client_id;
  p->tcp_port = hello._port;
  p->server_ip = hello._server_ip;
  p->server_port = hello._server_port;
  emule_peer_options_from_tags(&p->tags, &p->options);
  p->udp_port = p->options._udp_port;
  // The client id is passed on as the node's address, which holds for high ids only; hence the
  // test against the low id limit.
  if (g_peer.kad_enabled() != 0 && p->client_id >= kLowIdLimit && p->options._kad_port != 0)
    res_query_add_kad_node(p->client_id, p->options._kad_port, static_cast<u8>(p->options._kad_version));
  // The hello answer starts the file dialogue: the name request, then the file id request. The
  // file status that answers the latter leads to the upload request.
  ret = send_file_name_request(p);
  if (ret == SUCCESS) ret = send_hash_only(p, EMULE_PEER_EDONKEY, EMULE_PEER_FILE_ID_REQUEST);
  if (ret == SUCCESS && p->options._source_exchange != 0)
    ret = send_hash_only(p, EMULE_PEER_EMULE, EMULE_PEER_SOURCE_REQUEST);
  return ret;
}

int handle_queue_rank(emule_pipe_rec* p, u32 rank, bool even_downloading) {
  // During a download the eDonkey rank is ignored, while the eMule ranking, which passes true,
  // puts the pipe back into the queue.
  if (p->base._pipe_state == PIPE_DOWNLOADING && !even_downloading) return SUCCESS;
  p->upload_asked = false;
  // A rank shows that the peer answers, so the count of silent connections starts again.
  p->silent_connections = 0;
  p->queue_rank = rank;
  set_state(p, PIPE_CHOKED);
  // Each accepted rank restarts the time after which on_reask gives up the queue and connects
  // again.
  p->queued_since = now_seconds();
  join_queue(p);
  return SUCCESS;
}

int handle_request_parts(emule_pipe_rec* p, u8 opcode, const u8* payload, u32 length) {
  // Part requests count only after a start upload request has opened the upload; before that they
  // are ignored and do not fail the pipe.
  if (p->upload == nullptr) return SUCCESS;
  u8 hash[16];
  if (!hash_of(p, hash)) return -1;
  u64 starts[3], ends[3];
  const int ret = emule_read_request_parts(opcode, payload, length, hash, starts, ends);
  if (ret != SUCCESS) return ret;
  // A request has three slots for ranges. The checks against the file size and the verified parts
  // are made with the values passed here, and accepted blocks join those already queued.
  for (int i = 0; i < 3; ++i)
    emule_queue_upload_range(starts[i], ends[i], file_size(p), verified_part, p, &p->upload->queue);
  serve(p->upload);
  return SUCCESS;
}

int handle_file_name_answer(emule_pipe_rec* p, const u8* payload, u32 length) {
  u8 hash[16];
  if (!hash_of(p, hash)) return -1;
  const u8* at = nullptr;
  u32 n = 0;
  return emule_read_file_name_answer(payload, length, hash, &at, &n);
}

int handle_edonkey(emule_pipe_rec* p, u8 opcode, const u8* payload, u32 length, u32 length_field) {
  switch (opcode) {
    case EMULE_PEER_HELLO:
      // Only a connection that the peer opened starts with its hello; this client opens them all.
      return SUCCESS;
    case EMULE_PEER_HELLO_ANSWER:
      return handle_hello_answer(p, payload, length);
    case EMULE_PEER_SENDING_PART:
    case EMULE_PEER_SENDING_PART_64:
      return handle_sending_part(p, opcode, payload, length_field);
    case EMULE_PEER_REQUEST_PARTS:
      return handle_request_parts(p, opcode, payload, length);
    case EMULE_PEER_FILE_NOT_FOUND:
      return -1;
    case EMULE_PEER_FILE_ID_REQUEST: {
      const int ret = send_file_status(p);
      if (ret != SUCCESS) return ret;
      return check_hash(p, payload, length);
    }
    case EMULE_PEER_FILE_STATUS: {
      int ret = check_hash(p, payload, length);
      if (ret != SUCCESS) return ret;
      // Set as soon as the hash matches: wait_out_silence then no longer treats this connection as
      // one whose file request was lost.
      p->status_seen = true;
      u32 consumed = 0;
      ret = offered_units(p, payload + EMULE_HASH_SIZE, length - EMULE_HASH_SIZE, &consumed);
      if (ret != SUCCESS) return ret;
      const bool offers = dp_get_can_download_ranges_list_size(&p->base) != 0;
      u8* hashes = nullptr;
      u32 hash_bytes = 0;
      g_file.get_part_hash(dm(p), &hashes, &hash_bytes);
      // The part hashes are asked for when none are held and the peer offers something.
      if (hash_bytes == 0 && offers) ret = send_hash_only(p, EMULE_PEER_EDONKEY, EMULE_PEER_HASH_SET_REQUEST);
      if (ret == SUCCESS && g_file.has_aich_hash(dm(p)) == 0)
        ret = send_hash_only(p, EMULE_PEER_EMULE, EMULE_PEER_AICH_REQUEST);
      // Limited to PIPE_CONNECTED, so another file status during a wait or a download does not ask
      // for an upload again. A peer that offers nothing beyond what is already received is not
      // asked either.
      if (ret == SUCCESS && p->base._pipe_state == PIPE_CONNECTED && offers_something_new(p)) {
        ret = send_hash_only(p, EMULE_PEER_EDONKEY, EMULE_PEER_START_UPLOAD);
        p->upload_asked = ret == SUCCESS;
      }
      return ret;
    }
    case EMULE_PEER_HASH_SET_REQUEST: {
      const int ret = check_hash(p, payload, length);
      if (ret != SUCCESS) return ret;
      u8* hashes = nullptr;
      u32 n = 0;
      g_file.get_part_hash(dm(p), &hashes, &n);
      // Without part hashes of its own the pipe sends no answer, and the connection goes on.
      if (hashes == nullptr || n == 0) return SUCCESS;
      u8 hash[16];
      hash_of(p, hash);
      std::vector<u8> out;
      return send_packet(p, emule_build_hash_set_answer(hash, hashes, n, &out), out);
    }
    case EMULE_PEER_HASH_SET_ANSWER: {
      u8 hash[16];
      if (!hash_of(p, hash)) return -1;
      const u8* at = nullptr;
      u32 n = 0;
      const int ret = emule_read_hash_set_answer(payload, length, hash, &at, &n);
      if (ret != SUCCESS) return ret;
      g_file.set_part_hash(dm(p), at, n);
      return SUCCESS;
    }
    case EMULE_PEER_START_UPLOAD: {
      int ret = check_hash(p, payload, length);
      // The upload has to exist before the acceptance goes out, since handle_request_parts ignores
      // requests without one. Each asker with the right hash is accepted; there is no waiting list
      // here.
      if (ret == SUCCESS) ret = open_upload(p);
      std::vector<u8> out;
      if (ret == SUCCESS) ret = send_packet(p, emule_build_empty(EMULE_PEER_ACCEPT_UPLOAD, &out), out);
      return ret;
    }
    case EMULE_PEER_ACCEPT_UPLOAD:
      // A repeated acceptance must not restart a download that is already running.
      if (p->base._pipe_state == PIPE_DOWNLOADING) return SUCCESS;
      p->upload_asked = false;
      p->silent_connections = 0;
      leave_queue(p);
      // Has to come before request_data, which does nothing unless the pipe is downloading.
      set_state(p, PIPE_DOWNLOADING);
      return request_data(p);
    case EMULE_PEER_CANCEL_TRANSFER:
      close_upload(p);
      return SUCCESS;
    case EMULE_PEER_OUT_OF_PARTS:
      // As the pipe is now choked, handle_error answers a close by the peer with reasking instead
      // of failure.
      set_state(p, PIPE_CHOKED);
      return SUCCESS;
    case EMULE_PEER_FILE_NAME_REQUEST: {
      int ret = check_hash(p, payload, length);
      if (ret != SUCCESS || p->options._extended_requests == 0) return ret;
      u32 consumed = 0;
      ret = offered_units(p, payload + EMULE_HASH_SIZE, length - EMULE_HASH_SIZE, &consumed);
      if (ret != SUCCESS) return ret;
      u8 hash[16];
      hash_of(p, hash);
      std::vector<u8> out;
      return send_packet(p, emule_build_file_name_answer(hash, g_file.file_name(dm(p)), &out), out);
    }
    case EMULE_PEER_FILE_NAME_ANSWER:
      return handle_file_name_answer(p, payload, length);
    case EMULE_PEER_QUEUE_RANK: {
      u32 rank = 0;
      const int ret = emule_read_queue_rank(EMULE_PEER_EDONKEY, opcode, payload, length, &rank);
      return ret != SUCCESS ? ret : handle_queue_rank(p, rank, false);
    }
    default:
      return SUCCESS;
  }
}

int handle_emule(emule_pipe_rec* p, u8 opcode, const u8* payload, u32 length, u32 length_field) {
  switch (opcode) {
    case EMULE_PEER_EMULE_INFO: {
      std::vector<u8> out;
      return send_packet(p, emule_build_emule_info_answer(emule_udp_local_port(), &out), out);
    }
    case EMULE_PEER_FILE_NAME_ANSWER:
      return handle_file_name_answer(p, payload, length);
    case EMULE_PEER_QUEUE_RANKING: {
      u32 rank = 0;
      const int ret = emule_read_queue_rank(EMULE_PEER_EMULE, opcode, payload, length, &rank);
      return ret != SUCCESS ? ret : handle_queue_rank(p, rank, true);
    }
    case EMULE_PEER_ANSWER_SOURCES: {
      u8 hash[16];
      if (!hash_of(p, hash)) return -1;
      std::vector<emule_exchanged_source> sources;
      // The layout of the list depends on the source exchange level from the peer's hello tags, so
      // that level is passed to the reader.
      const int ret = emule_read_answer_sources(payload, length, hash, p->options._source_exchange, &sources);
      if (ret != SUCCESS) return ret;
      for (const emule_exchanged_source& s : sources)
        g_peer.add_source(&p->base, s._client_id, s._port, s._server_ip, s._server_port);
      return SUCCESS;
    }
    case EMULE_PEER_AICH_ANSWER: {
      u8 hash[16];
      if (!hash_of(p, hash)) return -1;
      const u8* at = nullptr;
      const int ret = emule_read_aich_answer(payload, length, hash, &at);
      if (ret != SUCCESS) return ret;
      g_file.set_aich_hash(dm(p), at, EMULE_AICH_HASH_SIZE);
      return SUCCESS;
    }
    case EMULE_PEER_SENDING_PART_64:
      return handle_sending_part(p, opcode, payload, length_field);
    case EMULE_PEER_REQUEST_PARTS_64:
      return handle_request_parts(p, opcode, payload, length);
    default:  // 0x87 secure identification among them: nothing to do
      return SUCCESS;
  }
}

// A command (or a sending part's header) is in the buffer.
int dispatch(pipe_device* d) {
  emule_pipe_rec* p = d->pipe;
  u8 protocol = 0, opcode = 0;
  u32 length = 0;
  emule_peer_parse_header(d->cmd.data(), &protocol, &length, &opcode);
  const u8* payload = d->cmd.data() + EMULE_PEER_HEADER;
  // The number of bytes collected, as opposed to length, the header's own field. They differ for a
  // sending part: only its fixed fields are in the buffer, and its file bytes are received
  // separately by recv_data.
  const u32 payload_len = d->used - EMULE_PEER_HEADER;
  const int ret = protocol == EMULE_PEER_EDONKEY ? handle_edonkey(p, opcode, payload, payload_len, length)
                                                 : handle_emule(p, opcode, payload, payload_len, length);
  if (ret != SUCCESS) return ret;
  // A sending part has begun its data receive (or the next header); the device may also be gone.
  if (opcode == EMULE_PEER_SENDING_PART || opcode == EMULE_PEER_SENDING_PART_64) return SUCCESS;
  // A handler may have closed this device; the next header must not be requested on it.
  if (p->device != d || d->closing) return SUCCESS;
  return post_header(d);
}

void device_connect_cb(void* user, s32 result) {
  pipe_device* d = live_device(user);
  if (d == nullptr || result != SUCCESS) return;  // a failure comes to the error slot
  emule_pipe_rec* p = d->pipe;
  int ret = SUCCESS;
  if (!d->incoming) {
    set_state(p, PIPE_CONNECTED);
    ret = send_hello(p, false);
  }
  // The header receive is posted after the hello has been handed to the socket; the peer's answer
  // is the first command expected.
  if (ret == SUCCESS) ret = post_header(d);
  if (ret != SUCCESS) handle_error(p, ret);
}

void device_send_cb(void* user, char* buffer, u32 /*length*/, s32 /*result*/) {
  // Does without live_device, because the buffer has to be freed and the throttle told even when
  // the device is closing or detached.
  auto* d = static_cast<pipe_device*>(user);
  emule_pipe_rec* p = d->pipe;
  upload_device* u = p->device == d ? p->upload : nullptr;
  // Evaluated before the buffer is deleted. It separates the current block's packet from commands
  // and from packets of an upload that has since been closed.
  const bool current = u != nullptr && u->sending && u->packet == buffer;
  const auto it = d->upload_sends.find(buffer);
  const bool upload = it != d->upload_sends.end();
  const u32 size = upload ? it->second : 0;
  if (upload) d->upload_sends.erase(it);
  delete[] buffer;
  if (current && !d->closing) upload_sent(u);
  // Last: the throttle may resume other uploads at once.
  if (upload) emule_throttle_send_done(size);
}

void device_recv_cmd_cb(void* user, char*, u32 length, s32 result) {
  pipe_device* d = live_device(user);
  if (d == nullptr || result != SUCCESS || d->pipe->base._pipe_state == PIPE_FAILURE) return;
  emule_pipe_rec* p = d->pipe;
  d->used += length;
  int ret = SUCCESS;
  if (d->stage == STAGE_HEADER) {
    u8 protocol = 0, opcode = 0;
    u32 packet_len = 0;
    ret = emule_peer_parse_header(d->cmd.data(), &protocol, &packet_len, &opcode);
    if (ret == SUCCESS) {
      // 0x46 is a sending part only in the eDonkey protocol.
      const u32 total = protocol == EMULE_PEER_EMULE && opcode == EMULE_PEER_SENDING_PART
                            ? packet_len + 5
                            : emule_peer_dispatch_size(opcode, packet_len);
      if (total > packet_len + 5) {
        ret = -1;  // a sending part shorter than its own header
      } else if (total > d->used) {
        // Resizing keeps the header bytes already read. The receive below is given the address
        // after the resize, since the vector may have moved.
        if (d->cmd.size() < total) d->cmd.resize(total);
        d->stage = STAGE_BODY;
        // The completion comes back to this function in STAGE_BODY, skips the header branch and
        // goes straight to dispatch.
        ret = g_sock.recv(d->sock, reinterpret_cast<char*>(d->cmd.data()) + d->used, total - d->used, 0);
        if (ret != SUCCESS) handle_error(p, ret);
        return;
      }
    }
  }
  if (ret == SUCCESS) ret = dispatch(d);
  if (ret != SUCCESS) handle_error(p, ret);
}

void device_recv_data_cb(void* user, char*, u32 length, s32 result) {
  pipe_device* d = live_device(user);
  if (d == nullptr || result != SUCCESS || d->pipe->base._pipe_state == PIPE_FAILURE) return;
  emule_pipe_rec* p = d->pipe;
  add_speed_record(&d->speed, length);
  d->bytes_left -= std::min(length, d->bytes_left);
  int ret = SUCCESS;
  if (d->into_buffer) {
    d->filled += length;
    range down{};
    dp_get_download_range(&p->base, &down);
    const range one{down._index, 1};
    const u32 unit_len = static_cast<u32>(range_to_length(&one, file_size(p)));
    if (down._num != 0 && d->filled >= unit_len) {
      p->base._last_data_time = static_cast<s32>(ob_now_ms());
      // The buffer is taken off the device before pi_put_data is called, so that give_back_buffer
      // cannot return one that has been handed over.
      char* buffer = d->data_buffer;
      const u32 buffer_len = d->data_buffer_len;
      d->data_buffer = nullptr;
      d->data_buffer_len = 0;
      d->filled = 0;
      // Moves past the finished unit: {5, 3} becomes {6, 2}, and {5, 1} becomes {6, 0}. The empty
      // range is cleared below, but its index still sets the next expected position.
      const range next = down._num > 1 ? range{down._index + 1, down._num - 1} : range{down._index + 1, 0};
      if (next._num != 0) {
        dp_set_download_range(&p->base, &next);
      } else {
        dp_clear_download_range(&p->base);
      }
      d->expected_pos = static_cast<u64>(next._index) * kUnit;
      ret = pi_put_data(&p->base, &one, &buffer, unit_len, buffer_len, p->base._p_resource);
      p->silent_connections = 0;
      // pi_put_data calls into the rest of the engine, which may close this device, so it is
      // compared again before more is requested. The refill follows each finished unit and keeps
      // the request window full.
      if (ret == SUCCESS && p->device == d) ret = request_data(p);
      // More of this packet continues at the new expected position while units stay requested.
      range still{};
      dp_get_download_range(&p->base, &still);
      d->in_sequence = still._num != 0;
    }
  }
  // Goes on with the same part, whether the unit is still partly filled, has just been finished,
  // or the bytes are being dropped.
  if (ret == SUCCESS && p->device == d && !d->closing && p->base._pipe_state != PIPE_FAILURE) ret = recv_data(d);
  if (ret != SUCCESS) handle_error(p, ret);
}

void device_close_cb(void* user) {
  auto* d = static_cast<pipe_device*>(user);
  emule_pipe_rec* p = d->pipe;
  // Comes first, because it needs the pipe record, which the last line may free.
  give_back_buffer(d);
  g_sock.destroy(&d->sock);
  for (const auto& [b, size] : d->upload_sends) {  // sends the socket never reported
    delete[] b;
    emule_throttle_send_done(size);
  }
  uninit_speed_calculator(&d->speed);
  delete d;
  // The last device to go frees the pipe, provided emule_pipe_close has been called. A pipe that
  // is between two connections has a count of 0 too and must survive.
  if (p != nullptr && --p->devices == 0 && p->closed) free_pipe(p);
}

bool wait_out_silence(emule_pipe_rec* p);

void device_error_cb(void* user, s32 code) {
  pipe_device* d = live_device(user);
  if (d == nullptr) return;
  // Only a timeout can be waited out. If wait_out_silence declines, the timeout becomes the pipe's
  // error.
  if (code == MSG_ERR_TIMEOUT && wait_out_silence(d->pipe)) return;
  handle_error(d->pipe, code);
}

// ---- queue and reask ----

void on_reask(msg_info* info, s32 errcode, s16, u32, u32 msgid) {
  emule_pipe_rec* p = by_serial(info->user_data);
  if (p == nullptr || p->reask_timer != msgid || errcode == MSG_ERR_CANCELLED || p->closed) return;
  if (now_seconds() - p->queued_since < kQueueGiveUpSeconds) {
    // A UDP reask needs a peer with a dialable address, known options and a UDP port. For the
    // others this tick does nothing, and the repeating timer runs on until the queue time is over.
    if (p->client_id < kLowIdLimit || p->options._has_misc_options == 0 || p->udp_port == 0) return;
    u8 hash[16];
    if (!hash_of(p, hash)) return;
    const own_bits own = own_bitmap(p);
    std::vector<u8> out;
    if (emule_build_udp_reask(hash, p->options._udp_version, own.count, own.bytes.data(),
                              static_cast<u32>(own.bytes.size()), &out) != SUCCESS)
      return;
    void* block = nullptr;
    if (ob_malloc(static_cast<u32>(out.size()), &block) != SUCCESS || block == nullptr) return;
    char* buffer = static_cast<char*>(block);
    std::memcpy(buffer, out.data(), out.size());
    emule_udp_sendto(buffer, static_cast<u32>(out.size()), p->client_id, p->udp_port, 1);
    return;
  }
  // Stopped before the new connection, because wait_out_silence refuses to reconnect while
  // reask_timer is set.
  stop_timer(&p->reask_timer);
  const int ret = emule_pipe_open(&p->base);
  if (ret != SUCCESS) handle_error(p, ret);
}

void start_reask(emule_pipe_rec* p) {
  // A reask that is already running keeps its rhythm, and its id is not overwritten.
  if (p->reask_timer != 0) return;
  start_timer(on_reask, MSG_REPEAT_FOREVER, kReaskMs, 0, p->serial, &p->reask_timer);
}

void on_reconnect(msg_info* info, s32 errcode, s16, u32, u32 msgid) {
  emule_pipe_rec* p = by_serial(info->user_data);
  if (p == nullptr || p->reask_timer != msgid || errcode == MSG_ERR_CANCELLED || p->closed) return;
  // The one-shot timer has ended, so its id is cleared; otherwise the pipe would look as if it
  // were still waiting.
  p->reask_timer = 0;
  const int ret = emule_pipe_open(&p->base);
  if (ret != SUCCESS) handle_error(p, ret);
}

// A receive timed out: the peer said nothing for the socket layer's whole-receive time. A queued
// pipe waits as when the peer closes (a peer owes a queued client nothing until its slot comes).
// A peer that left the hello, the file requests, the upload request or the requested data
// unanswered may have lost them (seen under load: the next connection is served): the pipe
// connects again after its wait, asking again for the units still out, and fails only after a few
// such connections in a row without data. The wait outlasts the peer's own hold on the silent
// connection (a peer refuses a client's new connection while it still holds the old one). A peer
// that has answered the file status and is asked for nothing is done with: the timeout is the
// pipe's error, as in every other state.
bool wait_out_silence(emule_pipe_rec* p) {
  if (p->base._pipe_state == PIPE_CHOKED) {
    close_upload(p);
    close_device(p);
    start_reask(p);
    return true;
  }
  const bool unanswered = p->base._pipe_state == PIPE_CONNECTED && (p->upload_asked || !p->status_seen);
  // The count goes up only when the earlier tests let it. With a limit of 3, the first and second
  // silent connection are followed by another, and the third fails the pipe.
  if ((!unanswered && p->base._pipe_state != PIPE_DOWNLOADING) || p->reask_timer != 0 ||
      ++p->silent_connections >= kSilentConnectionsMax)
    return false;
  range out{};
  dp_get_download_range(&p->base, &out);
  // Requested units go back to the uncomplete ranges before close_device clears the download
  // range; in the other order they would be lost to this pipe.
  if (out._num != 0 && dp_add_uncomplete_ranges(&p->base, &out) != SUCCESS) return false;
  close_upload(p);
  close_device(p);
  set_state(p, PIPE_CONNECTING);
  return start_timer(on_reconnect, 1, kSilentReconnectMs, 0, p->serial, &p->reask_timer) == SUCCESS;
}

// ---- connecting ----

int make_device(emule_pipe_rec* p, u32 type, pipe_device** out) {
  auto* d = new (std::nothrow) pipe_device{};
  if (d == nullptr) return OB_ERR_NO_MEMORY;
  d->pipe = p;
  init_speed_calculator(&d->speed);
  const int ret = g_sock.create(&d->sock, type, nullptr, &g_emule_pipe_device_callback_table, d);
  // No device has been counted yet, so the record is deleted right here and not in
  // device_close_cb.
  if (ret != SUCCESS) {
    uninit_speed_calculator(&d->speed);
    delete d;
    return ret;
  }
  // Counts up once the socket exists; device_close_cb counts down. The pipe record cannot be freed
  // while the count is above 0.
  ++p->devices;
  p->device = d;
  *out = d;
  return SUCCESS;
}

int device_connect(emule_pipe_rec* p) {
  emule_resource* src = source_of(p);
  if (src == nullptr) return -1;
  pipe_device* d = nullptr;
  // Three routes are tried in order: TCP to a high id, a callback through the common server for a
  // low id, and UDT by user hash otherwise. If a connect fails, the device stays with the pipe
  // until that is closed.
  if (src->_client_id >= kLowIdLimit) {
    int ret = make_device(p, EMULE_SOCKET_TCP, &d);
    if (ret == SUCCESS) ret = g_sock.connect(d->sock, src->_client_id, src->_tcp_port, nullptr);
    return ret;
  }
  u32 server_ip = 0;
  u16 server_port = 0;
  g_peer.server(&server_ip, &server_port);
  // A callback needs the source to reach this client, so the own id has to be high, and both have
  // to be on the same server, address and port alike.
  if (g_peer.client_id() >= kLowIdLimit && server_ip != 0 && src->_server_ip == server_ip &&
      src->_server_port == server_port) {
    // The source calls back through the server; the pipe stays connecting.
    g_peer.request_callback(src->_client_id);
    // Success without a device: no connection has been opened by this call.
    return SUCCESS;
  }
  if (g_peer.user_id_type(src->_user_hash) != 0) return -1;
  int ret = make_device(p, EMULE_SOCKET_UDT, &d);
  if (ret == SUCCESS) ret = g_sock.connect(d->sock, 0, 0, src->_user_hash);
  return ret;
}

}  // namespace

// ---- the resource ----

int emule_resource_create(resource** out, u32 user_id, u16 tcp_port, u32 second_ip, u16 second_port) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  auto* r = new (std::nothrow) emule_resource{};
  if (r == nullptr) return OB_ERR_NO_MEMORY;
  init_resource_info(&r->_base, EMULE_RESOURCE_TYPE);
  r->_client_id = user_id;
  r->_tcp_port = tcp_port;
  r->_server_ip = second_ip;
  r->_server_port = second_port;
  *out = &r->_base;
  return SUCCESS;
}

int emule_resource_destroy(resource** res) {
  // Only this module's resources may be deleted here, since the cast below assumes the larger
  // record. The caller's pointer is cleared on success and left alone on failure.
  if (res == nullptr || *res == nullptr || get_resource_type(*res) != EMULE_RESOURCE_TYPE) return -1;
  auto* r = reinterpret_cast<emule_resource*>(*res);
  uninit_resource_info(&r->_base);
  delete r;
  *res = nullptr;
  return SUCCESS;
}

// The hash serves the UDT route of device_connect, so it has to be set before such a pipe is
// opened.
int emule_resource_set_user_hash(resource* res, const u8 hash[16]) {
  if (res == nullptr || hash == nullptr || get_resource_type(res) != EMULE_RESOURCE_TYPE) return -1;
  std::memcpy(reinterpret_cast<emule_resource*>(res)->_user_hash, hash, EMULE_HASH_SIZE);
  return SUCCESS;
}

u32 emule_get_peer_hash_value(u32 user_id, u16 port, u32* out) {
  // Built with shifts, so the key does not depend on the machine's byte order. Id 0x01020304 with
  // port 0x1236 gives the bytes 04 03 02 01 36 12.
  const u8 bytes[6] = {static_cast<u8>(user_id),       static_cast<u8>(user_id >> 8),
                       static_cast<u8>(user_id >> 16), static_cast<u8>(user_id >> 24),
                       static_cast<u8>(port),          static_cast<u8>(port >> 8)};
  const u32 h = peer_hash_key(peer_hash_mix_signed(0, bytes, sizeof(bytes)));
  if (out != nullptr) *out = h;
  return h;
}

s32 emule_can_abandon_resource(void* /*data_manager*/, resource* /*res*/) { return 1; }

// ---- the pipe ----

void emule_pipe_set_peer_hooks(const emule_pipe_peer_hooks* hooks) {
  // Every call starts from the defaults, so hooks of an earlier call do not linger, and null
  // restores the defaults alone.
  g_peer = kDefaultPeer;
  if (hooks == nullptr) return;
  if (hooks->user_hash != nullptr) g_peer.user_hash = hooks->user_hash;
  if (hooks->client_id != nullptr) g_peer.client_id = hooks->client_id;
  if (hooks->server != nullptr) g_peer.server = hooks->server;
  if (hooks->hello_tags != nullptr) g_peer.hello_tags = hooks->hello_tags;
  if (hooks->user_id_type != nullptr) g_peer.user_id_type = hooks->user_id_type;
  if (hooks->add_source != nullptr) g_peer.add_source = hooks->add_source;
  if (hooks->kad_enabled != nullptr) g_peer.kad_enabled = hooks->kad_enabled;
  if (hooks->request_callback != nullptr) g_peer.request_callback = hooks->request_callback;
}

// Replaces the whole table, unlike the peer hooks: a table passed here has to fill each entry the
// pipe calls.
void emule_pipe_set_file_ops(const emule_pipe_file_ops* ops) { g_file = ops != nullptr ? *ops : kDataManagerFile; }

void emule_pipe_set_socket_ops(const emule_pipe_socket_ops* ops) { g_sock = ops != nullptr ? *ops : kSocketDevices; }

int emule_pipe_create(data_pipe** out, emule_data_manager* edm, resource* res) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  auto* p = new (std::nothrow) emule_pipe_rec{};
  if (p == nullptr) return OB_ERR_NO_MEMORY;
  init_pipe_info(&p->base, EMULE_PIPE, res, edm);
  emule_tag_list_init(&p->tags);
  p->serial = g_next_serial++;
  // After the counter wraps, 0 is skipped, so no pipe gets 0 as its serial.
  if (g_next_serial == 0) g_next_serial = 1;
  g_pipes[p->serial] = p;
  g_live.insert(&p->base);
  *out = &p->base;
  return SUCCESS;
}

int emule_pipe_open(data_pipe* pipe) {
  emule_pipe_rec* p = as_emule(pipe);
  if (p == nullptr || p->closed) return -1;
  // Set before connecting, so that a pipe waiting for a callback without a device already shows as
  // connecting. on_reask and on_reconnect use this function too, so a pipe may be opened several
  // times.
  set_state(p, PIPE_CONNECTING);
  return device_connect(p);
}

int emule_pipe_close(data_pipe* pipe) {
  emule_pipe_rec* p = as_emule(pipe);
  if (p == nullptr) return SUCCESS;  // not a pipe of this module
  if (p->closed) return -1;
  // Set first: from here on the device callbacks and timers that test it leave the pipe alone.
  p->closed = true;
  stop_timer(&p->reask_timer);
  // Remembered before the interface is detached below, because a closing device may still hold a
  // data buffer that has to go back through this table.
  p->lender = pipe->_p_pipe_interface != nullptr ? pipe->_p_pipe_interface->_func_table : nullptr;
  close_upload(p);
  leave_queue(p);
  close_device(p);
  dp_set_pipe_interface(pipe, nullptr);
  // The caller may destroy both objects after this call, while the pipe record can live on until
  // its devices have closed. From now on hash_of fails and file_size gives 0.
  p->base._p_data_manager = nullptr;
  p->base._p_resource = nullptr;
  p->base._pipe_state = PIPE_FAILURE;
  // With devices still closing, device_close_cb frees the record instead.
  if (p->devices == 0) free_pipe(p);
  return SUCCESS;
}

int emule_pipe_change_ranges(data_pipe* pipe, const range* r, s32 /*reset*/) {
  emule_pipe_rec* p = as_emule(pipe);
  if (p == nullptr) return SUCCESS;
  if (r == nullptr || p->closed) return -1;
  // Ranges that come before the download are not stored. Once it starts, request_data finds no
  // uncomplete range and asks the dispatcher for some.
  if (pipe->_pipe_state != PIPE_DOWNLOADING) return SUCCESS;
  // The new range replaces what was still to be requested and is not added to it.
  dp_clear_uncomplete_ranges_list(pipe);
  int ret = dp_add_uncomplete_ranges(pipe, r);
  // Units already requested are not asked for twice.
  range down{};
  dp_get_download_range(pipe, &down);
  if (ret == SUCCESS && down._num != 0) ret = dp_delete_uncomplete_ranges(pipe, &down);
  if (ret == SUCCESS) ret = request_data(p);
  // A failure shows in the pipe's state and the resource's error code; the call itself still
  // answers success.
  if (ret != SUCCESS) handle_error(p, ret);
  return SUCCESS;
}

int emule_pipe_get_speed(data_pipe* pipe) {
  emule_pipe_rec* p = as_emule(pipe);
  if (p == nullptr) return SUCCESS;
  // Stays 0 for a pipe without a device, for instance while it waits in the queue between two
  // connections.
  u32 speed = 0;
  if (p->device != nullptr) calculate_speed(&p->device->speed, &speed);
  pipe->_speed = speed;
  return static_cast<int>(speed);
}

// Counts closed pipes too, as long as one of their devices has not finished closing.
u32 emule_pipe_records_in_use(void) { return static_cast<u32>(g_pipes.size()); }

u32 emule_pipe_queue_rank(data_pipe* pipe) {
  emule_pipe_rec* p = as_emule(pipe);
  return p != nullptr ? p->queue_rank : 0xFFFFFFFFu;
}

int emule_pipe_reasking(data_pipe* pipe) {
  emule_pipe_rec* p = as_emule(pipe);
  // True between connections only. The timer is shared, so the wait before a reconnect after
  // silence counts as well as the UDP reask.
  return p != nullptr && p->reask_timer != 0 && p->device == nullptr ? 1 : 0;
}

u32 emule_download_queue_size(void) { return static_cast<u32>(g_download_queue.size()); }

int emule_handle_recv_udp_cmd(const char* buffer, u32 length, u32 ip, u16 port) {
  if (buffer == nullptr || length < 1) return -1;
  const u8 opcode = static_cast<u8>(buffer[0]);
  if (opcode != EMULE_PEER_REASK_ACK) return SUCCESS;
  for (emule_pipe_rec* p : g_download_queue) {
    // Matches the sender's address with the client id, which is an address for high ids. The first
    // match ends the search, and an answer that cannot be read leaves the old rank.
    if (p->client_id != ip || p->udp_port != port) continue;
    u32 rank = 0;
    if (emule_read_queue_rank(EMULE_PEER_EMULE, opcode, reinterpret_cast<const u8*>(buffer) + 1, length - 1, &rank) ==
        SUCCESS)
      p->queue_rank = rank;
    return SUCCESS;
  }
  return SUCCESS;
}

s32 emule_pipe_udp_handler(char* buffer, u32 length, u32 ip, u16 port) {
  // Skips the first byte, so that the opcode leads. A packet of one byte arrives as length 0 and
  // is refused there; that result is not passed on.
  if (length >= 1) emule_handle_recv_udp_cmd(buffer + 1, length - 1, ip, port);
  return 0;
}
