/*
 * Turns failed block checks into fetch decisions by keeping a record for a failing range and
 * counting its failures. correct_manager_add_error_block finds the block's place in a list sorted
 * by first unit, then passes a fresh range to add_new_error_block or a known one to
 * add_repeated_error_block. These update the record's state and blame a lone writer, which can
 * abandon that resource. A record leaves the list on give-up, on an explicit erase or when the
 * list is cleared. The slab and the three limits are shared by all managers, so
 * init_error_block_slab has to run before the first failure is recorded.
 */
#include "data_manager/correct_manager.h"

#include "common/mempool.h"
#include "common/ob_settings.h"
#include "connect_manager/resource.h"

namespace {

slab* g_error_block_slab = nullptr;
u32 g_server_max_correct_num = CORRECT_MANAGER_DEFAULT_SERVER_MAX_CORRECT_NUM;
u32 g_peer_max_correct_num = CORRECT_MANAGER_DEFAULT_PEER_MAX_CORRECT_NUM;
u32 g_max_correct_times = CORRECT_MANAGER_DEFAULT_MAX_CORRECT_TIMES;

error_block* block_of(list_node* node) { return static_cast<error_block*>(node->_data); }

bool same_range(const range& a, const range& b) { return a._index == b._index && a._num == b._num; }

// One past the last unit, widened to 64 bits before adding so that a range near the top of the
// 32-bit span cannot wrap and compare as small.
u64 end_of(const range& r) { return static_cast<u64>(r._index) + r._num; }

bool list_holds(list* l, void* data) {
  for (list_node* it = list_begin(l); it != list_end(l); it = it->_next) {
    if (it->_data == data) return true;
  }
  return false;
}

// The writer list lives inside the slab slot, so its nodes are released before the slot goes back.
// The resources it points at are untouched.
void free_error_block(error_block* block) {
  list_clear(&block->_res_list);
  mpool_free_slip(g_error_block_slab, block);
}

void erase_error_block(correct_manager* cm, list_node* node) {
  free_error_block(block_of(node));
  list_erase(&cm->_error_block_list, node);
}

// The single writer of a block is blamed unless it is the origin.
void blame(correct_manager* cm, resource* writer) {
  // While no origin is set, _origin_res is null and any writer passed here is blamed.
  if (writer != cm->_origin_res) correct_manager_inc_res_error_times(writer);
}

int add_new_error_block(correct_manager* cm, const range* block, list* writers, list_node* pos) {
  void* item = nullptr;
  s32 ret = mpool_get_slip(g_error_block_slab, &item);
  if (ret != SUCCESS) return ret;
  error_block* record = static_cast<error_block*>(item);
  record->_range = *block;
  record->_error_count = 1;
  list_init(&record->_res_list);
  const u32 writer_num = list_size(writers);
  // With two or more writers the culprit is unknown, so no names are kept. The list insertion
  // comes before any blame, so a failed allocation leaves no record and charges no resource.
  if (writer_num < 2) ret = correct_manager_add_res_list(&record->_res_list, writers);
  if (ret == SUCCESS) ret = list_insert(&cm->_error_block_list, record, pos);
  if (ret != SUCCESS) {
    free_error_block(record);
    return ret;
  }
  if (writer_num >= 2) {
    record->_state = ERROR_BLOCK_MULTI_WRITERS;
    return CORRECT_REFETCH_UNBLAMED;
  }
  if (writer_num == 1) {
    resource* writer = static_cast<resource*>(list_begin(writers)->_data);
    // A failure by the origin itself starts out escalated: no error is counted against it and the
    // block is asked from it again.
    if (writer == cm->_origin_res) {
      record->_state = ERROR_BLOCK_ESCALATED;
      return CORRECT_ORIGIN_ONLY;
    }
    blame(cm, writer);
  }
  record->_state = ERROR_BLOCK_ONE_WRITER;
  return CORRECT_REFETCH;
}

int add_repeated_error_block(correct_manager* cm, list_node* node, list* writers) {
  error_block* record = block_of(node);
  ++record->_error_count;
  // With the default limit of 5, failures two to five are answered with a refetch or the origin,
  // and the sixth drops the record. A later failure of the same range would then start again at
  // count 1.
  if (record->_error_count > g_max_correct_times) {
    erase_error_block(cm, node);
    return CORRECT_GIVE_UP;
  }
  const u32 writer_num = list_size(writers);
  // Unlike on the first failure, several writers here answer -2, though still nobody is blamed.
  // The state falls back to one writer, even from escalated.
  if (writer_num >= 2) {
    record->_state = ERROR_BLOCK_ONE_WRITER;
    return CORRECT_REFETCH;
  }
  // A list that cannot grow only loses a name to blame later; the answer stands.
  correct_manager_add_res_list(&record->_res_list, writers);
  if (writer_num == 0) {
    record->_state = ERROR_BLOCK_ONE_WRITER;
    return CORRECT_REFETCH;
  }
  blame(cm, static_cast<resource*>(list_begin(writers)->_data));
  switch (record->_state) {
    case ERROR_BLOCK_ESCALATED:
      return CORRECT_ORIGIN_ONLY;
    case ERROR_BLOCK_ONE_WRITER:
      // A single writer that keeps failing: escalate while a healthy origin can take over.
      if (record->_error_count > g_max_correct_times / 2 + 1 && cm->_origin_res != nullptr &&
          get_resource_state(cm->_origin_res) != RESOURCE_ABANDON) {
        record->_state = ERROR_BLOCK_ESCALATED;
      }
      return CORRECT_REFETCH;
    case ERROR_BLOCK_MULTI_WRITERS:
      record->_state = ERROR_BLOCK_ONE_WRITER;
      return CORRECT_REFETCH;
    default:
      return SUCCESS;
  }
}

}  // namespace

int init_error_block_slab(void) {
  if (g_error_block_slab != nullptr) return SUCCESS;
  u32 count = CORRECT_MANAGER_DEFAULT_ERROR_BLOCK_NUM;
  settings_get_int_item("correct_manager.min_alloc_error_block_num", &count);
  return mpool_create_slab(sizeof(error_block), count, 0, &g_error_block_slab);
}

int destroy_error_block_slab(void) {
  if (g_error_block_slab == nullptr) return SUCCESS;
  const s32 ret = mpool_destory_slab(g_error_block_slab);
  // Cleared even when the destroy call reports an error, so a later init creates a new slab
  // instead of keeping the old pointer.
  g_error_block_slab = nullptr;
  return ret;
}

int get_correct_manager_cfg_parameter(void) {
  // The defaults go in first, so each settings call starts from them and not from values left by
  // an earlier load.
  g_server_max_correct_num = CORRECT_MANAGER_DEFAULT_SERVER_MAX_CORRECT_NUM;
  g_peer_max_correct_num = CORRECT_MANAGER_DEFAULT_PEER_MAX_CORRECT_NUM;
  g_max_correct_times = CORRECT_MANAGER_DEFAULT_MAX_CORRECT_TIMES;
  settings_get_int_item("correct_manager.server_max_correct_num", &g_server_max_correct_num);
  settings_get_int_item("correct_manager.peer_max_correct_num", &g_peer_max_correct_num);
  settings_get_int_item("correct_manager.max_correct_times", &g_max_correct_times);
  return SUCCESS;
}

int init_correct_manager(correct_manager* cm) {
  list_init(&cm->_error_block_list);
  range_list_init(&cm->_prority_range_list);
  cm->_origin_res = nullptr;
  return SUCCESS;
}

int unit_correct_manager(correct_manager* cm) {
  clear_error_block_list(cm);
  range_list_clear(&cm->_prority_range_list);
  cm->_origin_res = nullptr;
  return SUCCESS;
}

int clear_error_block_list(correct_manager* cm) {
  list* blocks = &cm->_error_block_list;
  for (list_node* it = list_begin(blocks); it != list_end(blocks); it = it->_next) {
    // Only the record is freed here; the list node stays intact, so the loop can still read its
    // next pointer. list_clear then drops the nodes.
    free_error_block(block_of(it));
  }
  return list_clear(blocks);
}

int correct_manager_clear_res_list(list* res_list) { return list_clear(res_list); }

int correct_manager_set_origin_res(correct_manager* cm, resource* origin) {
  cm->_origin_res = origin;
  return SUCCESS;
}

// These ranges are only stored: no decision about a failed block reads them.
int correct_manager_add_prority_range_list(correct_manager* cm, const range_list* ranges) {
  return range_list_add_range_list(&cm->_prority_range_list, ranges);
}

int correct_manager_clear_prority_range_list(correct_manager* cm) {
  return range_list_clear(&cm->_prority_range_list);
}

int correct_manager_add_error_block(correct_manager* cm, const range* block, list* writers) {
  if (cm == nullptr || block == nullptr) return OB_ERR_INVALID_ARGUMENT;
  list* blocks = &cm->_error_block_list;
  list_node* pos = list_begin(blocks);
  while (pos != list_end(blocks) && block_of(pos)->_range._index < block->_index) pos = pos->_next;
  // pos is the first record starting at or after the block: either the repeated failure or the
  // place that keeps the list ascending. With records at units 0 and 64, a block at 32 stops at 64
  // and goes in ahead of it.
  if (pos != list_end(blocks) && same_range(block_of(pos)->_range, *block)) {
    return add_repeated_error_block(cm, pos, writers);
  }
  return add_new_error_block(cm, block, writers, pos);
}

int correct_manager_inc_res_error_times(resource* res) {
  const s32 count = inc_resource_error_times(res);
  const u32 limit =
      get_resource_type(res) == P2P_RESOURCE ? g_peer_max_correct_num : g_server_max_correct_num;
  // A negative count is ignored, since the cast would turn it into a huge number and abandon the
  // resource at once. With the defaults, a peer is abandoned at a count of 4, other kinds at 5.
  if (count >= 0 && static_cast<u32>(count) >= limit) set_resource_state(res, RESOURCE_ABANDON);
  return SUCCESS;
}

int correct_manager_add_res_list(list* res_list, list* writers) {
  if (writers == nullptr) return SUCCESS;
  for (list_node* it = list_begin(writers); it != list_end(writers); it = it->_next) {
    // Writers are compared by pointer, so a resource that fails the same block repeatedly is
    // listed once.
    if (list_holds(res_list, it->_data)) continue;
    const s32 ret = list_push(res_list, it->_data);
    if (ret != SUCCESS) return ret;
  }
  return SUCCESS;
}

int correct_manager_erase_error_block(correct_manager* cm, const range* block) {
  list* blocks = &cm->_error_block_list;
  for (list_node* it = list_begin(blocks); it != list_end(blocks); it = it->_next) {
    if (same_range(block_of(it)->_range, *block)) {
      erase_error_block(cm, it);
      // The node is gone after the erase, so the loop has to stop before it reads the next
      // pointer.
      break;
    }
    // Only a strictly larger start ends the search, because a record with the same start but
    // another length may precede the match.
    if (block_of(it)->_range._index > block->_index) break;
  }
  return SUCCESS;
}

int set_cannot_correct_error_block(correct_manager* cm, const range* r) {
  list* blocks = &cm->_error_block_list;
  for (list_node* it = list_begin(blocks); it != list_end(blocks); it = it->_next) {
    error_block* record = block_of(it);
    // Relies on ends ascending along with starts, as they do for blocks that do not overlap: once
    // one ends past r, later ones do too. For r covering units 0 to 99, a block of units 64 to 127
    // stops the walk unmarked.
    if (end_of(record->_range) > end_of(*r)) break;
    // The record stays listed with a count already over the limit, so the next failure takes the
    // give-up branch whoever wrote the block.
    if (record->_range._index >= r->_index) record->_error_count = g_max_correct_times + 1;
  }
  return SUCCESS;
}

int set_cannot_correct_error_block_list(correct_manager* cm, const range_list* ranges) {
  for (range_list_node* node = ranges->_head_node; node != nullptr; node = node->_next_node) {
    set_cannot_correct_error_block(cm, &node->_range);
  }
  return SUCCESS;
}

int get_error_block_range_list(correct_manager* cm, range_list* ranges) {
  list* blocks = &cm->_error_block_list;
  range_list_node* hint = nullptr;
  for (list_node* it = list_begin(blocks); it != list_end(blocks); it = it->_next) {
    // The node returned by one add is the hint for the next, which suits records visited in
    // ascending order. On an error, the ranges added so far stay in the caller's list.
    const s32 ret = range_list_add_range(ranges, &block_of(it)->_range, hint, &hint);
    if (ret != SUCCESS) return ret;
  }
  return SUCCESS;
}

// Records hold bare resource pointers, so this removes them before a resource goes away. Failure
// counts and states stay as they are, and the origin pointer is managed separately by
// correct_manager_set_origin_res.
int correct_manager_erase_abandon_res(correct_manager* cm, resource* res) {
  list* blocks = &cm->_error_block_list;
  for (list_node* it = list_begin(blocks); it != list_end(blocks); it = it->_next) {
    list* writers = &block_of(it)->_res_list;
    for (list_node* w = list_begin(writers); w != list_end(writers); w = w->_next) {
      if (w->_data == res) {
        list_erase(writers, w);
        // A writer appears at most once per record, so the inner walk can end here, and it must,
        // as its node was just erased.
        break;
      }
    }
  }
  return SUCCESS;
}

s32 correct_manager_is_relate_error_block(correct_manager* cm, const range* r) {
  list* blocks = &cm->_error_block_list;
  for (list_node* it = list_begin(blocks); it != list_end(blocks); it = it->_next) {
    // Sharing part of the range is enough here, whereas erasing a record needs the exact range.
    if (range_is_overlap(&block_of(it)->_range, r)) return 1;
  }
  return 0;
}
