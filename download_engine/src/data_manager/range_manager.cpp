/*
 * Keeps one range list per resource in a map and answers which resource delivered what. Records
 * come in through put_range_record; single-resource calls look the list up, while
 * get_res_from_range and range_manager_erase_range walk the whole map. Both erase calls end in
 * drop_entry, so a list and its node go together.
 */
#include "data_manager/range_manager.h"

#include <functional>

namespace {

range_list* list_of(set_node* node) { return static_cast<range_list*>(map_node_pair(node)->_value); }

// The lookup's own result is not looked at: callers take a null list to mean that the resource has
// no entry.
range_list* find_list(range_manager* rm, resource* res) {
  void* value = nullptr;
  map_find_node(&rm->_res_range_map, res, &value);
  return static_cast<range_list*>(value);
}

// The list is fetched and freed first, as the node is the way to reach it. A caller that is
// walking the map must have its next node before calling this.
void drop_entry(range_manager* rm, set_node* node) {
  range_list* ranges = list_of(node);
  range_list_clear(ranges);
  free_range_list(ranges);
  map_erase_iterator(&rm->_res_range_map, node);
}

}  // namespace

s32 range_map_compare(void* first, void* second) {
  // std::less gives a total order even for pointers to unrelated objects, which the built-in <
  // does not promise.
  if (std::less<void*>{}(first, second)) return -1;
  return std::less<void*>{}(second, first) ? 1 : 0;
}

int init_range_manager(range_manager* rm) { return map_init(&rm->_res_range_map, range_map_compare); }

int unit_range_manager(range_manager* rm) {
  map* m = &rm->_res_range_map;
  for (set_node* it = map_begin(m); it != map_end(m); it = successor(m, it)) {
    // Only the lists are freed during the walk; the nodes stay until map_clear, because successor
    // still steps through them.
    range_list_clear(list_of(it));
    free_range_list(list_of(it));
  }
  return map_clear(m);
}

int put_range_record(range_manager* rm, resource* res, const range* r) {
  range_list* ranges = find_list(rm, res);
  if (ranges != nullptr) return range_list_add_range(ranges, r, nullptr, nullptr);
  s32 ret = alloc_range_list(&ranges);
  if (ret != SUCCESS) return ret;
  range_list_init(ranges);
  ret = range_list_add_range(ranges, r, nullptr, nullptr);
  // The entry goes in only once its list holds the range, so a failure needs no map cleanup, just
  // the freeing of the list.
  if (ret == SUCCESS) {
    const pair entry{res, ranges};
    ret = map_insert_node(&rm->_res_range_map, &entry);
  }
  if (ret != SUCCESS) {
    range_list_clear(ranges);
    free_range_list(ranges);
  }
  return ret;
}

int get_res_from_range(range_manager* rm, const range* r, list* out) {
  map* m = &rm->_res_range_map;
  for (set_node* it = map_begin(m); it != map_end(m); it = successor(m, it)) {
    if (!range_list_is_relevant(list_of(it), r)) continue;
    const s32 ret = list_push(out, map_node_pair(it)->_key);
    // Resources pushed before the failure stay in out.
    if (ret != SUCCESS) return ret;
  }
  return SUCCESS;
}

s32 range_is_all_from_res(range_manager* rm, resource* res, const range* r) {
  if (res == nullptr || r == nullptr || r->_num == 0) return 0;
  range_list* ranges = find_list(rm, res);
  return ranges != nullptr && range_list_is_include(ranges, r) ? 1 : 0;
}

int get_range_from_res(range_manager* rm, resource* res, range_list* ranges) {
  range_list* delivered = find_list(rm, res);
  return delivered != nullptr ? range_list_add_range_list(ranges, delivered) : SUCCESS;
}

int range_manager_erase_resource(range_manager* rm, resource* res) {
  set_node* node = nullptr;
  map_find_iterator(&rm->_res_range_map, res, &node);
  // An unknown resource is not an error.
  if (node != map_end(&rm->_res_range_map)) drop_entry(rm, node);
  return SUCCESS;
}

int range_manager_erase_range(range_manager* rm, const range* r, resource* kept) {
  map* m = &rm->_res_range_map;
  s32 ret = SUCCESS;
  for (set_node* it = map_begin(m); it != map_end(m);) {
    // Taken before the entry may be dropped, since stepping on from an erased node would read
    // freed memory.
    set_node* next = successor(m, it);
    if (map_node_pair(it)->_key != kept) {
      const s32 del = range_list_delete_range(list_of(it), r, nullptr, nullptr);
      // The first error is kept and returned, but the walk goes on to the remaining resources.
      if (ret == SUCCESS) ret = del;
      if (range_list_size(list_of(it)) == 0) drop_entry(rm, it);
    }
    it = next;
  }
  return ret;
}

int out_put_res_list(list* /*res_list*/) { return SUCCESS; }
