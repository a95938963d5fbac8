/*
 * Announces BitTorrent tasks to HTTP trackers, one after another, and passes on the peers from the
 * replies. A request is only queued by res_query_bt_tracker; the repeating timer's tick starts it,
 * which builds a resource, a pipe and the request text. The pipe delivers the reply through the
 * function table to put_data, which parses it, hands out the peers and records the outcome in the
 * announce's state. A later tick sees that state, releases the pipe, calls the owner back and
 * starts the next announce. All of this shares g_bt, whose current announce, pipe and resource
 * belong together.
 */
#include "res_query/res_query_bt_tracker.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "asyn_frame/msg.h"
#include "bt_download/bt_utility/bt_utility.h"
#include "bt_download/torrent_parser/bencode.h"
#include "common/list.h"
#include "common/mempool.h"
#include "common/ob_local_ip.h"
#include "common/ob_utility.h"
#include "common/url.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/pipe_function_table.h"
#include "connect_manager/pipe_interface.h"
#include "data_manager/data_manager.h"
#include "http_data_pipe/http_data_pipe.h"
#include "http_data_pipe/http_resource.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"

namespace {

// The steps of the current announce: the reply handling sets the state and tick acts on it.
// bt_tracker_current_state gives these numbers out, so their values matter to callers.
enum announce_state { ANNOUNCE_RUNNING = 0, ANNOUNCE_READ = 1, ANNOUNCE_FAILED = 2 };

// Allocated with ob_malloc, zeroed with memset and released with ob_free, so no constructor or
// destructor runs: it must stay plain data.
struct announce {
  res_query_bt_tracker_handler callback;
  void* owner;
  char url[BT_TRACKER_URL_FIELD];
  u8 info_hash[20];
  u32 state;
};

// The queue owns the waiting announces and current the one taken from it. A timer_id of 0 means
// that no timer runs. Pipes are given the address of iface, which is set up with the address of
// table, so both have to outlive each pipe.
struct tracker_client {
  std::deque<announce*> queue;
  announce* current = nullptr;
  http_resource* res = nullptr;
  data_pipe* pipe = nullptr;
  u32 timer_id = 0;
  res_query_add_bt_res_handler add_peer = nullptr;
  pipe_function_table table{};
  pipe_interface iface{};
};

tracker_client g_bt;

void free_announce(announce* a) { ob_free(a); }

// Closes the current announce's pipe and destroys its resource, without any callback.
void drop_current() {
  // The pipe was created on the resource, so it is closed first.
  if (g_bt.pipe != nullptr) http_pipe_close(g_bt.pipe);
  g_bt.pipe = nullptr;
  if (g_bt.res != nullptr) http_resource_destroy(&g_bt.res);
  if (g_bt.current != nullptr) free_announce(g_bt.current);
  g_bt.current = nullptr;
}

// The timer may stop only when nothing is current and nothing waits. Callers therefore clear those
// fields before they call this.
void stop_timer_when_idle() {
  if (g_bt.current == nullptr && g_bt.queue.empty() && g_bt.timer_id != 0) {
    cancel_timer(g_bt.timer_id);
    g_bt.timer_id = 0;
  }
}

/* ---- reading a reply ---- */

void add_peer(void* owner, u32 ip, u16 port) {
  // Without a registered handler the peers are dropped, and the announce can still succeed.
  if (g_bt.add_peer != nullptr) g_bt.add_peer(owner, ip, port);
}

// Parses the buffer as one complete bencoded reply and answers the announce's next state. Peers
// are handed out during the walk, before the owner hears of the result. "peers" may be a string of
// packed entries or a list of dictionaries; any other type, or a "failure reason", gives
// ANNOUNCE_FAILED.
u32 read_reply(void* owner, char* bytes, u32 length, u32 capacity) {
  bc_parser* parser = nullptr;
  bc_obj* root = nullptr;
  // The parser needs a window of at least 16 bytes; a shorter reply is copied into one.
  char small[32];
  if (capacity < sizeof small && length <= sizeof small) {
    std::memcpy(small, bytes, length);
    bytes = small;
    capacity = sizeof small;
  }
  if (bc_parser_create(bytes, capacity, length, &parser) != SUCCESS) return ANNOUNCE_FAILED;
  int ret = bc_parser_str(parser, &root);
  // The parser is no longer needed once the object tree exists; root is released separately on
  // both paths.
  bc_parser_destory(parser);
  if (ret != SUCCESS) {
    bc_obj_uninit(root);
    return ANNOUNCE_FAILED;
  }
  u32 state = ANNOUNCE_FAILED;
  bc_dict* dict = bc_as_dict(root);
  bc_obj* failure = nullptr;
  bc_obj* peers = nullptr;
  if (dict != nullptr) {
    bc_dict_get_value(dict, "failure reason", &failure);
    bc_dict_get_value(dict, "peers", &peers);
  }
  if (dict != nullptr && failure == nullptr && peers != nullptr) {
    if (bc_str* compact = bc_as_str(peers)) {
      if (compact->_value != nullptr && compact->_length % 6 == 0) {
        const auto* p = reinterpret_cast<const u8*>(compact->_value);
        for (u32 at = 0; at < compact->_length; at += 6) {
          u32 ip = 0;
          // Copied byte for byte, which keeps the network order the handler expects and needs no
          // alignment.
          std::memcpy(&ip, p + at, 4);
          add_peer(owner, ip, static_cast<u16>(p[at + 4] << 8 | p[at + 5]));
        }
      }
      state = ANNOUNCE_READ;
    } else if (bc_list* list = bc_as_list(peers)) {
      for (list_node* n = list_begin(&list->_list); n != list_end(&list->_list); n = n->_next) {
        bc_dict* peer = bc_as_dict(static_cast<bc_obj*>(n->_data));
        if (peer == nullptr) continue;
        bc_obj* ip_value = nullptr;
        bc_obj* port_value = nullptr;
        bc_dict_get_value(peer, "ip", &ip_value);
        bc_dict_get_value(peer, "port", &port_value);
        bc_str* ip_text = bc_as_str(ip_value);
        bc_int* port = bc_as_int(port_value);
        u32 ip = 0;
        // An entry without a textual address or an integer port, or whose address does not
        // convert, is skipped; the rest of the list still counts.
        if (ip_text == nullptr || port == nullptr || ip_text->_value == nullptr ||
            ob_inet_aton(ip_text->_value, &ip) != SUCCESS) {
          continue;
        }
        add_peer(owner, ip, static_cast<u16>(port->_value & 0xFFFF));
      }
      state = ANNOUNCE_READ;
    }
  }
  bc_obj_uninit(root);
  return state;
}

/* ---- the pipe function table ---- */

s32 change_range(data_pipe* pipe, const range* r, s32) { return http_pipe_change_ranges(pipe, r); }

// Registered for both getting and setting the dispatcher range, since either way the range is
// copied from in to out.
s32 copy_range(data_pipe*, const void* in, void* out) {
  *static_cast<range*>(out) = *static_cast<const range*>(in);
  return SUCCESS;
}

// There is no file behind an announce, so the size is reported as 0 and a size given by the pipe
// is ignored.
u64 get_file_size(data_pipe*) { return 0; }
s32 set_file_size(data_pipe*, u64) { return SUCCESS; }

// Buffers come from the data manager without a task, and free_data_buffer returns them the same
// way. Note that the argument order differs: the table passes the buffer first, the data manager
// takes the length first.
s32 get_data_buffer(data_pipe*, char** buffer, u32* length) {
  return dm_get_data_buffer(nullptr, length, buffer);
}

s32 free_data_buffer(data_pipe*, char** buffer, u32 length) {
  return dm_free_data_buffer(nullptr, buffer, length);
}

// Takes over the buffer and frees it whether or not it was parsed, using the full buffer length
// and not the data length. Data from a pipe other than the current one is not read. Only the state
// is set here: finishing would close the pipe from inside its own call, so that is left to tick.
s32 put_data(data_pipe* pipe, const range*, char** buffer, u32 data_length, u32 buffer_length,
             resource*) {
  if (g_bt.current != nullptr && pipe == g_bt.pipe && *buffer != nullptr)
    g_bt.current->state = read_reply(g_bt.current->owner, *buffer, data_length, buffer_length);
  dm_free_data_buffer(nullptr, buffer, buffer_length);
  *buffer = nullptr;
  return SUCCESS;
}

// These entries have nothing to do for a tracker reply, which is used up in put_data and not
// stored.
s32 read_data(data_pipe*, range_data_buffer*, pipe_read_data_callback, void*) { return SUCCESS; }
s32 notify_dispatch_data_finish(data_pipe*) { return SUCCESS; }
s32 get_file_type(data_pipe*) { return 0; }

// Must run before the first query, which gives the pipe the interface set up here.
void fill_table() {
  g_bt.table = pipe_function_table{};
  pft_register_change_range_handler(&g_bt.table, change_range);
  pft_register_get_dispatcher_range_handler(&g_bt.table, copy_range);
  pft_register_set_dispatcher_range_handler(&g_bt.table, copy_range);
  pft_register_get_file_size_handler(&g_bt.table, get_file_size);
  pft_register_set_file_size_handler(&g_bt.table, set_file_size);
  pft_register_get_data_buffer_handler(&g_bt.table, get_data_buffer);
  pft_register_free_data_buffer_handler(&g_bt.table, free_data_buffer);
  pft_register_put_data_handler(&g_bt.table, put_data);
  pft_register_read_data_handler(&g_bt.table, read_data);
  pft_register_notify_dispatch_data_finish_handler(&g_bt.table, notify_dispatch_data_finish);
  pft_register_get_file_type_handler(&g_bt.table, get_file_type);
  pi_init_pipe_interface(&g_bt.iface, COMMON_PIPE_INTERFACE, 0, nullptr, &g_bt.table);
}

/* ---- announces ---- */

// Calls the owner back and frees the announce and its pipe.
void finish(s32 result) {
  // Callback and owner are copied out because the announce is freed before the call. By the time
  // the callback runs, current, pipe and resource are all cleared, so it may queue a new announce
  // or cancel others without meeting the finished one.
  announce* done = g_bt.current;
  g_bt.current = nullptr;
  res_query_bt_tracker_handler callback = done->callback;
  void* owner = done->owner;
  free_announce(done);
  if (g_bt.pipe != nullptr) http_pipe_close(g_bt.pipe);
  g_bt.pipe = nullptr;
  if (g_bt.res != nullptr) http_resource_destroy(&g_bt.res);
  callback(owner, result);
}

// Leaves whatever it has created in g_bt, even on an early return: start_next then passes the
// error to finish, which closes the pipe and destroys the resource. The interface and the request
// are set before the pipe is opened, and asking for the range comes last.
int query(announce* a) {
  // The tracker's reply is the whole of what the URL names, as with an origin: its length
  // is taken as the size.
  int ret = http_resource_create(a->url, static_cast<u32>(std::strlen(a->url)), nullptr, 0, 1,
                                 &g_bt.res);
  if (ret != SUCCESS) return ret;
  ret = http_pipe_create(nullptr, &g_bt.res->_base, &g_bt.pipe);
  if (ret != SUCCESS) return ret;
  dp_set_pipe_interface(g_bt.pipe, &g_bt.iface);
  char request[4096];
  u32 length = 0;
  ret = bt_tracker_build_announce(a->url, a->info_hash, request, sizeof request, &length);
  if (ret != SUCCESS) return ret;
  ret = http_pipe_set_request(g_bt.pipe, request, length);
  if (ret != SUCCESS) return ret;
  ret = http_pipe_open(g_bt.pipe);
  if (ret != SUCCESS) return ret;
  range all{0, HTTP_PIPE_ALL_UNITS};
  return pi_pipe_change_range(g_bt.pipe, &all, 0);
}

// Starts announces from the queue's head until one is under way or the queue is empty; a start
// that fails finishes its announce with the error. A callback may announce again or cancel.
void start_next() {
  // Both conditions are checked again after each finish, as its callback may have changed the
  // queue. If three announces wait and the first two fail to start, both owners are called and the
  // third is started within the same tick.
  while (g_bt.current == nullptr && !g_bt.queue.empty()) {
    g_bt.current = g_bt.queue.front();
    g_bt.queue.pop_front();
    int ret = query(g_bt.current);
    if (ret == SUCCESS) return;
    finish(ret);
  }
  stop_timer_when_idle();
}

// The next announce starts at once and does not wait another tick.
void handle_result(s32 result) {
  finish(result);
  start_next();
}

void tick(msg_info*, s32 errcode, s16, u32, u32 msgid) {
  // A cancelled timer still reports here, and a message with another id belongs to a timer no
  // longer in use; neither may touch the queue.
  if (errcode == MSG_ERR_CANCELLED || msgid != g_bt.timer_id) return;
  if (g_bt.current == nullptr) {
    start_next();
    return;
  }
  // The pipe's failure is checked first and overrides the recorded state, so an announce on a
  // failed pipe answers -1. One still running is left for the next tick.
  if (g_bt.pipe != nullptr && g_bt.pipe->_pipe_state == PIPE_FAILURE)
    g_bt.current->state = ANNOUNCE_FAILED;
  if (g_bt.current->state == ANNOUNCE_READ) handle_result(0);
  else if (g_bt.current->state == ANNOUNCE_FAILED) handle_result(-1);
}

// Appends value to out (escaped with bt_escape_string).
bool append_escaped(std::string& out, const u8* bytes, s32 count) {
  // If each of the 20 bytes becomes a three-character escape, the text takes 60 characters, which
  // fits with its terminator. room goes in as the capacity and comes back as the length.
  char escaped[64];
  u32 room = sizeof escaped;
  if (bt_escape_string(bytes, count, escaped, &room) != SUCCESS) return false;
  out.append(escaped, room);
  return true;
}

}  // namespace

// Writes the request text only and touches no shared state, so it works without a current
// announce. out_len is set on success only.
int bt_tracker_build_announce(const char* url, const u8* info_hash, char* buffer, u32 size,
                              u32* out_len) {
  if (url == nullptr || info_hash == nullptr || buffer == nullptr || out_len == nullptr) return -1;
  url_object object{};
  if (ob_url_to_object(url, static_cast<u32>(std::strlen(url)), &object) != SUCCESS) return -1;
  // Treated as 20 raw bytes without a terminator, which is why the escaping takes a count.
  char peer_id[20];
  if (bt_get_local_peerid(peer_id, sizeof peer_id) != SUCCESS) return -1;
  std::string hash_text, id_text;
  if (!append_escaped(hash_text, info_hash, 20) ||
      !append_escaped(id_text, reinterpret_cast<const u8*>(peer_id), 20)) {
    return -1;
  }
  char ip[16] = {};
  ob_inet_ntoa(ob_get_local_ip(), ip, sizeof ip);
  // The transfer counters and the started event are fixed text and do not follow the task's
  // progress; key is random for each request.
  int n = std::snprintf(buffer, size,
                        "GET %s?info_hash=%s&peer_id=%s&ip=%s&port=%u&uploaded=0&downloaded=0"
                        "&left=" BT_TRACKER_LEFT "&numwant=%d&key=%d&compact=1&event=started "
                        "HTTP/1.0\r\nHost: %s\r\nUser-Agent: Bittorrent\r\nAccept: */*\r\n"
                        "Accept-Encoding: gzip\r\nConnection: closed\r\n\r\n",
                        object.path, hash_text.c_str(), id_text.c_str(), ip,
                        static_cast<u32>(ptl_get_local_tcp_port()), BT_TRACKER_NUMWANT,
                        static_cast<int>(ob_rand()), object.host);
  // snprintf counts without the terminator, so a result equal to size is already cut off: with
  // 4096 bytes, 4095 characters fit and 4096 do not.
  if (n < 0 || static_cast<u32>(n) >= size) return OB_ERR_BUFFER_SHORT;
  *out_len = static_cast<u32>(n);
  return SUCCESS;
}

// Forgets old pointers without freeing them and resets the timer id without cancelling, so it
// belongs at the start or after uninit_bt_tracker. A registered peer handler is kept.
int init_bt_tracker(void) {
  g_bt.queue.clear();
  g_bt.current = nullptr;
  g_bt.res = nullptr;
  g_bt.pipe = nullptr;
  g_bt.timer_id = 0;
  fill_table();
  return SUCCESS;
}

int uninit_bt_tracker(void) {
  for (announce* a : g_bt.queue) free_announce(a);
  g_bt.queue.clear();
  // The HTTP pipe module stops before this one and takes the pipe and resource with it: they
  // are only forgotten here.
  if (g_bt.current != nullptr) free_announce(g_bt.current);
  g_bt.current = nullptr;
  g_bt.pipe = nullptr;
  g_bt.res = nullptr;
  // Works only after the queue and current are cleared above, as it does nothing while either is
  // in use.
  stop_timer_when_idle();
  return SUCCESS;
}

// Only queues the announce; the request goes out on a later tick, so the callback does not run
// inside this call. On failure nothing stays queued and the owner gets no callback.
int res_query_bt_tracker(void* owner, res_query_bt_tracker_handler callback, const char* url,
                         const u8* info_hash) {
  if (callback == nullptr || url == nullptr || info_hash == nullptr) return -1;
  const size_t length = std::strlen(url);
  // The longest URL accepted has 1023 characters, which with the terminator fills the field
  // exactly.
  if (length >= BT_TRACKER_URL_FIELD) return -1;
  void* block = nullptr;
  int ret = ob_malloc(sizeof(announce), &block);
  if (ret != SUCCESS) return ret;
  auto* a = static_cast<announce*>(block);
  std::memset(a, 0, sizeof *a);
  a->callback = callback;
  a->owner = owner;
  std::memcpy(a->url, url, length + 1);
  std::memcpy(a->info_hash, info_hash, 20);
  a->state = ANNOUNCE_RUNNING;
  // The deque may throw when it grows; the block came from ob_malloc and has to be freed by hand.
  try {
    g_bt.queue.push_back(a);
  } catch (...) {
    free_announce(a);
    return OB_ERR_NO_MEMORY;
  }
  // One timer serves all announces, so it is started only if none runs. If that fails, the
  // announce just added is still the last one, and pop_back removes exactly it.
  if (g_bt.timer_id == 0) {
    ret = start_timer(tick, MSG_REPEAT_FOREVER, BT_TRACKER_TICK_MS, 0, 0, &g_bt.timer_id);
    if (ret != SUCCESS) {
      g_bt.queue.pop_back();
      free_announce(a);
      g_bt.timer_id = 0;
      return ret;
    }
  }
  return SUCCESS;
}

// Owners are compared as plain pointers. A finished announce no longer counts, not even inside its
// own callback.
int res_query_bt_tracker_exist(void* owner) {
  if (g_bt.current != nullptr && g_bt.current->owner == owner) return 1;
  for (announce* a : g_bt.queue)
    if (a->owner == owner) return 1;
  return 0;
}

int bt_tracker_cancel_query(void* owner) {
  bool matched = false;
  for (auto it = g_bt.queue.begin(); it != g_bt.queue.end();) {
    if ((*it)->owner == owner) {
      free_announce(*it);
      // erase gives the iterator after the removed entry, so the loop advances itself only when it
      // keeps one. All of the owner's waiting announces go, not just the first.
      it = g_bt.queue.erase(it);
      matched = true;
    } else {
      ++it;
    }
  }
  if (g_bt.current != nullptr && g_bt.current->owner == owner) {
    // Nothing is started in its place here; if others wait, the next tick finds no current
    // announce and starts the queue's head.
    drop_current();
    matched = true;
  }
  stop_timer_when_idle();
  return matched ? SUCCESS : -1;
}

int bt_tracker_current_state(void) {
  if (g_bt.current == nullptr) return -1;
  // Looks at the pipe directly, so a failure shows before tick has recorded it.
  if (g_bt.pipe != nullptr && g_bt.pipe->_pipe_state == PIPE_FAILURE) return ANNOUNCE_FAILED;
  return static_cast<int>(g_bt.current->state);
}

int res_query_register_add_bt_res_handler(res_query_add_bt_res_handler handler) {
  // There is one handler for all owners: a new one replaces the old, and null stops the handing
  // out of peers.
  g_bt.add_peer = handler;
  return SUCCESS;
}
