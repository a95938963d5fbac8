#include "res_query/dk_res_query/find_node_handler.h"

#include "common/mempool.h"
#include "res_query/dk_res_query/dk_setting.h"
#include "res_query/dk_res_query/dk_socket_handler.h"

namespace {

slab* g_lookup_slab = nullptr;

}  // namespace

int fnh_init_slabs(void) {
  return mpool_create_slab_once(&g_lookup_slab, sizeof(find_node_handler), 16);
}

int fnh_uninit_slabs(void) { return mpool_destroy_slab_once(&g_lookup_slab); }

int fnh_create(find_node_handler** out) {
  void* item = nullptr;
  const int ret = mpool_get_slip(g_lookup_slab, &item);
  if (ret != SUCCESS) return ret;
  auto* lookup = static_cast<find_node_handler*>(item);
  *lookup = find_node_handler{};
  lookup->_status = FNH_ENDED;
  *out = lookup;
  return SUCCESS;
}

int fnh_init(u32 kind, find_node_handler* lookup, const u8* target, u32 target_len,
             u8 lookup_type) {
  *lookup = find_node_handler{};
  const int ret = k_distance_init_with_bytes(&lookup->_target, target, target_len);
  if (ret != SUCCESS) {
    lookup->_status = FNH_ENDED;
    return ret;
  }
  lookup->_kind = kind;
  lookup->_lookup_type = lookup_type;
  lookup->_status = FNH_SEEDING;
  return SUCCESS;
}

int fnh_update(find_node_handler* lookup) {
  if (lookup->_status == FNH_ENDED) return SUCCESS;
  ++lookup->_idle_ticks;
  if (lookup->_idle_ticks > g_dk_setting._find_node_idle_count) fnh_uninit(lookup);
  return SUCCESS;
}

u32 fnh_get_status(const find_node_handler* lookup) { return lookup->_status; }

const k_distance* fnh_get_target(const find_node_handler* lookup) { return &lookup->_target; }

int fnh_add_node(find_node_handler* /*lookup*/, u32 /*ip*/, u16 /*port*/, u8 /*version*/,
                 const u8* /*id*/, u32 /*id_len*/) {
  return SUCCESS;
}

int fnh_uninit(find_node_handler* lookup) {
  if (lookup->_status == FNH_ENDED) return SUCCESS;
  k_distance_uninit(&lookup->_target);
  lookup->_answered = 0;
  lookup->_idle_ticks = 0;
  lookup->_status = FNH_ENDED;
  sh_clear_resp_handler(sh_ptr(lookup->_kind), lookup);
  return SUCCESS;
}

int fnh_destory(find_node_handler* lookup) {
  if (lookup == nullptr) return SUCCESS;
  fnh_uninit(lookup);
  return mpool_free_slip(g_lookup_slab, lookup);
}
