// The P2P pipe's sending queue.
#include "p2p_data_pipe/p2p_sending_queue.h"

#include <deque>
#include <new>

#include "p2p_data_pipe/p2p_cmd_define.h"
#include "p2p_transfer_layer/ptl_device.h"

// Orders waiting commands by urgency: the list index is the priority. A push looks up the
// command's placement, drops the waiting commands it makes pointless and appends; a pop scans from
// list 0. The queue owns each buffer until a pop hands it over, and frees those it drops or
// refuses.
struct p2p_sending_queue {
  std::deque<p2p_queued_cmd> lists[P2P_SENDING_LISTS];
};

namespace {

constexpr u8 kNoList = 0xFF;

// Where a command goes and which lists are emptied before it (bit i: list i).
struct placement {
  u8 list;
  u8 emptied;
};

// The mask can name several lists: choke gives 0x30, bits 4 and 5, so waiting data answers and
// older choke or unchoke commands all go.
placement placement_of(u8 cmd_type) {
  switch (cmd_type) {
    case P2P_CMD_HANDSHAKE:
    case P2P_CMD_HANDSHAKE_RESP: return {0, 0};
    case P2P_CMD_CANCEL: return {0, 1u << 1};
    case P2P_CMD_REQUEST: return {1, 0};
    case P2P_CMD_FIN_RESP: return {1, 1u << 5};
    case P2P_CMD_INTERESTED:
    case P2P_CMD_104: return {2, 1u << 2};
    case P2P_CMD_CANCEL_RESP: return {3, 1u << 5};
    case P2P_CMD_CHOKE: return {4, (1u << 5) | (1u << 4)};
    case P2P_CMD_UNCHOKE: return {4, 1u << 4};
    case P2P_CMD_REQUEST_RESP: return {5, 0};
    case P2P_CMD_INTERESTED_RESP: return {6, 1u << 6};
    case P2P_CMD_KEEPALIVE: return {7, 0};
    default: return {kNoList, 0};
  }
}

// The entries hold raw pointers, so clearing the list without this loop would leak the buffers.
void empty_list(std::deque<p2p_queued_cmd>& list) {
  for (p2p_queued_cmd& c : list) ptl_free_cmd_buffer(&c._buffer);
  list.clear();
}

}  // namespace

int p2p_sending_queue_create(p2p_sending_queue** out) {
  *out = new (std::nothrow) p2p_sending_queue;
  return *out != nullptr ? SUCCESS : OB_ERR_NO_MEMORY;
}

void p2p_sending_queue_destroy(p2p_sending_queue** queue) {
  if (queue == nullptr || *queue == nullptr) return;
  for (auto& list : (*queue)->lists) empty_list(list);
  delete *queue;
  *queue = nullptr;
}

int p2p_sending_queue_push(p2p_sending_queue* queue, u8 cmd_type, char* buffer, u32 len,
                           u32 upload_limit) {
  const placement p = placement_of(cmd_type);
  // This test comes before any list is touched, so a command of an unknown type leaves the waiting
  // ones alone, keepalive included.
  if (queue == nullptr || p.list == kNoList) {
    ptl_free_cmd_buffer(&buffer);
    return -1;
  }
  // A waiting keepalive gives way to any other command.
  empty_list(queue->lists[7]);
  // The test is "more than", so with a limit of 18 a push still succeeds at 18 waiting and is
  // refused at 19.
  if (cmd_type == P2P_CMD_REQUEST_RESP && queue->lists[5].size() > upload_limit) {
    ptl_free_cmd_buffer(&buffer);
    return P2P_ERR_UPLOAD_FULL;
  }
  // Emptying must come before the append: unchoke, for one, empties the same list 4 it then joins.
  for (u32 i = 0; i < P2P_SENDING_LISTS; ++i) {
    if ((p.emptied & (1u << i)) != 0) empty_list(queue->lists[i]);
  }
  queue->lists[p.list].push_back(p2p_queued_cmd{buffer, len, cmd_type});
  return SUCCESS;
}

int p2p_sending_queue_pop(p2p_sending_queue* queue, p2p_queued_cmd* out) {
  if (queue == nullptr) return -1;
  for (auto& list : queue->lists) {
    if (list.empty()) continue;
    *out = list.front();
    list.pop_front();
    return SUCCESS;
  }
  return -1;
}

u32 p2p_sending_queue_list_size(const p2p_sending_queue* queue, u32 list) {
  return queue != nullptr && list < P2P_SENDING_LISTS ? static_cast<u32>(queue->lists[list].size()) : 0;
}

u32 p2p_sending_queue_size(const p2p_sending_queue* queue) {
  u32 n = 0;
  for (u32 i = 0; i < P2P_SENDING_LISTS; ++i) n += p2p_sending_queue_list_size(queue, i);
  return n;
}
