// Fuzzes the eMule pipe's receive side with its state: the input after its first byte is the
// byte stream of one connected peer, handed to the pipe exactly as its receives ask for it
// through a socket of the target's own (emule_pipe_set_socket_ops), so both dispatchers, the
// sending parts into the data buffers and the uploads they ask for all run. The first byte picks
// the file (a partial last unit, three parts, past 4 GiB) and its verified parts.
//
// Any stream must keep the pipe sound: never two receives at once nor an empty one, every
// packet it sends framed with its own length, every unit it hands over inside the file and of
// the unit's length; and once closed, every data buffer is back, the queue and the throttle are
// empty and the record is gone (the sanitizer's leak check sees the rest).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/list.h"
#include "common/map.h"
#include "common/ob_settings.h"
#include "common/range.h"
#include "common/set.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/pipe_function_table.h"
#include "connect_manager/pipe_interface.h"
#include "connect_manager/resource.h"
#include "data_manager/data_receiver.h"
#include "emule/emule_pipe/emule_pipe.h"
#include "emule/emule_pipe/emule_pipe_cmd.h"
#include "emule/emule_pipe/emule_pipe_hooks.h"
#include "emule/emule_pipe/emule_pipe_table.h"
#include "emule/emule_pipe/emule_send_throttle.h"
#include "emule/emule_transfer_layer/emule_socket_device.h"
#include "emule/emule_utility/emule_memory_slab.h"

namespace {

constexpr u32 kUnit = 16384;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// ---- the socket under the pipe ----

struct Sock {
  const emule_socket_device_callback_table* cb = nullptr;
  void* user = nullptr;
  char* recv_buf = nullptr;
  u32 recv_len = 0;
  s32 recv_data = 0;
  bool recv_pending = false;
  bool closing = false;
  std::vector<std::pair<char*, u32>> sends;
};
Sock* g_sock = nullptr;

emule_socket_device* as_device(Sock* s) { return reinterpret_cast<emule_socket_device*>(s); }
Sock* as_sock(emule_socket_device* d) { return reinterpret_cast<Sock*>(d); }

int sock_create(emule_socket_device** slot, u32, emule_server_encryptor*, const emule_socket_device_callback_table* cb,
                void* user) {
  check(g_sock == nullptr);  // one connection at a time
  g_sock = new Sock{};
  g_sock->cb = cb;
  g_sock->user = user;
  *slot = as_device(g_sock);
  return 0;
}
int sock_connect(emule_socket_device*, u32, u16, const u8*) { return 0; }
int sock_send(emule_socket_device* d, char* buffer, u32 length) {
  check(!as_sock(d)->closing);
  // Every packet: protocol byte, u32 length of what follows it, then exactly that.
  check(length >= EMULE_PEER_HEADER && (static_cast<u8>(buffer[0]) == EMULE_PEER_EDONKEY || static_cast<u8>(buffer[0]) == EMULE_PEER_EMULE));
  u32 declared = 0;
  std::memcpy(&declared, buffer + 1, 4);
  check(declared + 5 == length);
  as_sock(d)->sends.emplace_back(buffer, length);
  return 0;
}
int sock_recv(emule_socket_device* d, char* buffer, u32 length, s32 data_flag) {
  Sock* s = as_sock(d);
  check(!s->recv_pending && !s->closing && length != 0 && buffer != nullptr);
  s->recv_buf = buffer;
  s->recv_len = length;
  s->recv_data = data_flag;
  s->recv_pending = true;
  return 0;
}
int sock_close(emule_socket_device* d) {
  as_sock(d)->closing = true;
  return 0;
}
int sock_destroy(emule_socket_device** slot) {
  check(as_sock(*slot) == g_sock);
  delete g_sock;
  g_sock = nullptr;
  *slot = nullptr;
  return 0;
}
const emule_pipe_socket_ops kSock = {sock_create, sock_connect, sock_send, sock_recv, sock_close, sock_destroy};

// Completes the sends (a completion may send again: the next upload block).
void complete_sends(s32 result) {
  for (int round = 0; g_sock != nullptr && !g_sock->sends.empty() && round < 1000; ++round) {
    std::vector<std::pair<char*, u32>> sends;
    sends.swap(g_sock->sends);
    const emule_socket_device_callback_table* cb = g_sock->cb;
    void* user = g_sock->user;
    for (auto& [buffer, length] : sends) cb->send(user, buffer, length, result);
  }
}

// As the device closes: what is pending comes back cancelled, then the close slot.
void finish_close() {
  if (g_sock == nullptr || !g_sock->closing) return;
  complete_sends(-2);
  if (g_sock->recv_pending) {
    g_sock->recv_pending = false;
    (g_sock->recv_data ? g_sock->cb->recv_data : g_sock->cb->recv_cmd)(g_sock->user, g_sock->recv_buf, 0, -2);
  }
  for (auto& [buffer, length] : g_sock->sends) delete[] buffer;  // sent during the close: never reported
  g_sock->sends.clear();
  g_sock->cb->close(g_sock->user);
  check(g_sock == nullptr);  // the close slot destroys the device
}

// ---- the file behind the pipe and the sink in front of it ----

struct World {
  u64 file_size = 0;
  u8 hash[16] = {};
  std::vector<u8> verified;  // the part bitmap's bytes
  u32 parts = 0;
  std::vector<bool> have;
  u32 buffers_out = 0;
};
World g;

u32 unit_count() { return static_cast<u32>((g.file_size + kUnit - 1) / kUnit); }
range missing() {
  u32 i = 0;
  while (i < unit_count() && g.have[i]) ++i;
  u32 j = i;
  while (j < unit_count() && !g.have[j] && j - i < 64) ++j;
  return range{i, j - i};
}

u64 sink_file_size(data_pipe*) { return g.file_size; }
s32 sink_get_buffer(data_pipe*, char** buffer, u32* length) {
  *buffer = static_cast<char*>(std::malloc(*length));
  ++g.buffers_out;
  return 0;
}
s32 sink_free_buffer(data_pipe*, char** buffer, u32) {
  std::free(*buffer);
  *buffer = nullptr;
  check(g.buffers_out > 0);
  --g.buffers_out;
  return 0;
}
s32 sink_put_data(data_pipe*, const range* r, char** buffer, u32 data_length, u32 buffer_length, resource*) {
  check(r->_num == 1 && r->_index < unit_count());
  check(data_length == range_to_length(r, g.file_size) && data_length <= buffer_length);
  g.have[r->_index] = true;
  return sink_free_buffer(nullptr, buffer, 0);
}
s32 sink_finished(data_pipe* pipe) {
  const range next = missing();
  if (next._num != 0) emule_pipe_change_ranges(pipe, &next, 0);
  return 0;
}

const emule_pipe_file_ops kFile = {
    [](void*) -> u64 { return g.file_size; },
    [](void*, u8 out[16]) { std::memcpy(out, g.hash, 16); },
    [](void*, u32* bits, const u8** bytes) {
      *bits = g.parts;
      *bytes = g.verified.data();
    },
    [](void*, u32 part) -> s32 { return part < g.parts && ((g.verified[part / 8] >> (part % 8)) & 1); },
    [](void*, u8** hashes, u32* length) -> int {
      *hashes = nullptr;
      *length = 0;
      return 0;
    },
    [](void*, const u8*, u32) -> int { return 0; },
    [](void*) -> s32 { return 0; },
    [](void*, const u8*, u32 length) -> int { return length == 20 ? 0 : -1; },  // an AICH hash
    [](void*) -> range_list* { return nullptr; },
    [](void*, range_data_buffer* b, pipe_read_data_callback, void*) -> int {
      check(static_cast<u64>(b->_range._index) * kUnit + b->_data_length <= g.file_size);
      std::memset(b->_data_ptr, 0x5A, b->_data_length);
      return 0;
    },
    [](void*) -> const char* { return "file.bin.bv"; }};

int ignore_source(data_pipe*, u32, u16, u32, u16) { return 0; }

bool setup() {
  settings_initialize();
  list_alloctor_init();
  set_alloctor_init();
  map_alloctor_init();
  init_range_module();
  emule_init_memory_slab();
  emule_pipe_set_socket_ops(&kSock);
  emule_pipe_set_file_ops(&kFile);
  emule_pipe_peer_hooks hooks{};
  hooks.add_source = ignore_source;
  emule_pipe_set_peer_hooks(&hooks);
  return true;
}

constexpr u64 kSizes[4] = {3 * kUnit + 1000, 3 * EMULE_PART_SIZE - 7, (5ull << 30) + 12345, EMULE_PART_SIZE};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setup();
  (void)ready;
  if (size < 1 || size > 65536) return 0;
  g.file_size = kSizes[data[0] & 3];
  g.parts = static_cast<u32>(g.file_size / EMULE_PART_SIZE + 1);
  g.verified.assign((g.parts + 7) / 8, 0);
  g.verified[0] = static_cast<u8>(data[0] >> 2);
  g.have.assign(unit_count(), false);
  g.buffers_out = 0;

  pipe_function_table table{};
  pft_register_get_dispatcher_range_handler(&table, emule_pipe_get_dispatcher_range);
  pft_register_set_dispatcher_range_handler(&table, emule_pipe_set_dispatcher_range);
  pft_register_get_file_size_handler(&table, sink_file_size);
  pft_register_get_data_buffer_handler(&table, sink_get_buffer);
  pft_register_free_data_buffer_handler(&table, sink_free_buffer);
  pft_register_put_data_handler(&table, sink_put_data);
  pft_register_notify_dispatch_data_finish_handler(&table, sink_finished);
  pipe_interface iface{};
  pi_init_pipe_interface(&iface, EMULE_PIPE_INTERFACE, -1, nullptr, &table);

  resource* res = nullptr;
  data_pipe* pipe = nullptr;
  check(emule_resource_create(&res, 0x0100007F, 4662, 0, 0) == 0);
  check(emule_pipe_create(&pipe, reinterpret_cast<emule_data_manager*>(&g), res) == 0);
  dp_set_pipe_interface(pipe, &iface);
  check(emule_pipe_open(pipe) == 0 && g_sock != nullptr);
  g_sock->cb->connect(g_sock->user, 0);  // the hello goes out, the first header is asked for

  size_t at = 1;
  while (g_sock != nullptr && pipe->_pipe_state != PIPE_FAILURE) {
    complete_sends(0);
    finish_close();
    if (g_sock == nullptr || !g_sock->recv_pending || size - at < g_sock->recv_len) break;
    Sock* s = g_sock;
    std::memcpy(s->recv_buf, data + at, s->recv_len);
    at += s->recv_len;
    s->recv_pending = false;
    (s->recv_data ? s->cb->recv_data : s->cb->recv_cmd)(s->user, s->recv_buf, s->recv_len, 0);
  }

  emule_pipe_close(pipe);
  finish_close();
  check(g_sock == nullptr);
  check(emule_pipe_records_in_use() == 0 && emule_download_queue_size() == 0);
  check(g.buffers_out == 0);
  check(emule_throttle_in_flight() == 0 && emule_throttle_waiting() == 0);
  emule_resource_destroy(&res);
  check(emule_memory_slab_items_out() == 0);
  emule_throttle_reset();
  return 0;
}
