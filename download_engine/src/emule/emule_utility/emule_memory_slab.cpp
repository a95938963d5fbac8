// The eMule record pools. See emule_memory_slab.h.
#include "emule/emule_utility/emule_memory_slab.h"

#include <cstring>

#include "common/mempool.h"
#include "emule/emule_utility/emule_tag.h"

namespace {

// Hands out and takes back eMule records from one pool per record kind. The enum value ties the
// parts together: it picks both the size row in the constant table and the live pool in g_pools,
// so get and put need just that number. Init has to run before the first get. A record must go
// back through the free function of its own kind, because put passes the pool and the pointer on
// without comparing them.
enum pool_index {
  POOL_TAG,
  POOL_SERVER,
  POOL_UDP_BUFFER,
  POOL_UPLOAD_REQ,
  POOL_SOCKET_DEVICE,
  POOL_TCP_DEVICE,
  POOL_UDT_DEVICE,
  POOL_UDT_SEND_BUFFER,
  POOL_UDT_RECV_BUFFER,
  POOL_UDT_RECV_QUEUE,
  POOL_UDT_SEND_QUEUE,
  POOL_UDT_SEND_REQ,
  POOL_COUNT
};

struct pool_kind {
  u32 size;
  u32 count;
  bool zero_fill;
};

// A row is found by position alone, so the rows must follow the order of pool_index:
// POOL_UPLOAD_REQ is 3 and reads the fourth row, 32 records with zero filling.
constexpr pool_kind kPools[POOL_COUNT] = {
    {sizeof(emule_tag), 128, true},
    {EMULE_SERVER_RECORD_SIZE, 20, false},
    {EMULE_UDP_BUFFER_SIZE, 8, false},
    {EMULE_UPLOAD_REQ_RECORD_SIZE, 32, true},
    {EMULE_SOCKET_DEVICE_RECORD_SIZE, 128, false},
    {EMULE_TCP_DEVICE_RECORD_SIZE, 64, false},
    {EMULE_UDT_DEVICE_RECORD_SIZE, 64, false},
    {EMULE_UDT_SEND_BUFFER_RECORD_SIZE, 64, false},
    {EMULE_UDT_RECV_BUFFER_RECORD_SIZE, 128, false},
    {EMULE_UDT_RECV_QUEUE_RECORD_SIZE, 32, false},
    {EMULE_UDT_SEND_QUEUE_RECORD_SIZE, 32, false},
    {EMULE_UDT_SEND_REQ_RECORD_SIZE, 32, false},
};

slab* g_pools[POOL_COUNT] = {};

int get(pool_index i, void** out) {
  void* item = nullptr;
  int ret = mpool_get_slip(g_pools[i], &item);
  if (ret != 0) return ret;
  // Tags rely on this: their names are copied in without a NUL, and the zeros left behind end
  // them.
  if (kPools[i].zero_fill) std::memset(item, 0, kPools[i].size);
  *out = item;
  return 0;
}

int put(pool_index i, void* item) { return mpool_free_slip(g_pools[i], item); }

}  // namespace

int emule_init_memory_slab(void) {
  for (int i = 0; i < POOL_COUNT; ++i) {
    int ret = mpool_create_slab_once(&g_pools[i], kPools[i].size, kPools[i].count);
    if (ret != 0) {
      // Pools not reached yet are still null, so the teardown can walk the whole array.
      emule_uninit_memory_slab();
      return ret;
    }
  }
  return 0;
}

int emule_uninit_memory_slab(void) {
  for (slab*& pool : g_pools) mpool_destroy_slab_once(&pool);
  return 0;
}

s32 emule_memory_slab_items_out(void) {
  s32 out = 0;
  for (slab* pool : g_pools) out += mpool_slab_items_out(pool);
  return out;
}

int emule_get_emule_tag_slip(emule_tag** out) {
  return get(POOL_TAG, reinterpret_cast<void**>(out));
}
int emule_free_emule_tag_slip(emule_tag* tag) { return put(POOL_TAG, tag); }
int emule_get_udp_buffer_slip(char** out) {
  return get(POOL_UDP_BUFFER, reinterpret_cast<void**>(out));
}
int emule_free_udp_buffer_slip(char* buffer) { return put(POOL_UDP_BUFFER, buffer); }

// Gives a pool of untyped records its get and free pair; the tag and UDP buffer pairs are written
// out because they take typed pointers.
#define EMULE_POOL_PAIR(name, index)                                   \
  int emule_get_emule_##name##_slip(void** out) { return get(index, out); } \
  int emule_free_emule_##name##_slip(void* record) { return put(index, record); }
EMULE_POOL_PAIR(server, POOL_SERVER)
EMULE_POOL_PAIR(upload_req, POOL_UPLOAD_REQ)
EMULE_POOL_PAIR(socket_device, POOL_SOCKET_DEVICE)
EMULE_POOL_PAIR(tcp_device, POOL_TCP_DEVICE)
EMULE_POOL_PAIR(udt_device, POOL_UDT_DEVICE)
EMULE_POOL_PAIR(udt_send_buffer, POOL_UDT_SEND_BUFFER)
EMULE_POOL_PAIR(udt_recv_buffer, POOL_UDT_RECV_BUFFER)
EMULE_POOL_PAIR(udt_recv_queue, POOL_UDT_RECV_QUEUE)
EMULE_POOL_PAIR(udt_send_queue, POOL_UDT_SEND_QUEUE)
EMULE_POOL_PAIR(udt_send_req, POOL_UDT_SEND_REQ)
#undef EMULE_POOL_PAIR
