#include "kom/tree_manager/tree_manager.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/ob_utility.h"
#include "interface/ob_os.h"
#include "kom/em_asyn_frame/em_asyn_frame.h"
#include "kom/em_common/em_common.h"
#include "kom/em_common/kom_call_para.h"
#include "kom/em_common/kom_define.h"
#include "kom/tree_manager/trm_tree_store.h"

namespace {

constexpr u32 kMaxNodeId = 0x7FFFFFFFu;
constexpr u32 kMaxFindName = 511;

std::map<u32, std::unique_ptr<trm_tree>> g_trees;
u32 g_tree_counter = 0;  // process-wide: ids stay unique across service restarts

u32 now_ms() {
  u32 t = 0;
  ob_time_ms(&t);
  return t;
}

u64 hash_of(const void* bytes, u32 n) {
  return n == 0 || bytes == nullptr ? 0 : ob_generate_hash_from_size_crc_hashvalue(static_cast<const u8*>(bytes), n);
}

u32 next_tree_id() {
  if (++g_tree_counter >= kMaxNodeId) g_tree_counter = 1;
  return TRM_ROOT_LIMIT + g_tree_counter;
}

trm_tree* find_tree(u32 id) {
  auto it = g_trees.find(id);
  return it == g_trees.end() ? nullptr : it->second.get();
}

s32 build_path(const char* path, std::string* out) {
  if (path == nullptr || path[0] == '\0') return KOM_ERR_INVALID_ARGUMENT;
  const size_t len = std::strlen(path);
  if (std::strpbrk(path, "/\\") != nullptr) {
    if (len > TRM_MAX_PATH_LEN) return KOM_ERR_INVALID_ARGUMENT;
    *out = path;
    return 0;
  }
  const std::string dir = em_get_system_path();
  if (dir.empty()) return KOM_ERR_BAD_PATH;
  const bool has_sep = dir.back() == '/' || dir.back() == '\\';
  *out = dir + (has_sep ? "" : "/") + path;
  if (out->size() > TRM_MAX_PATH_LEN) return KOM_ERR_INVALID_ARGUMENT;
  return 0;
}

void reset_root(trm_tree* t, u32 id) {
  t->_root = trm_node{};
  t->_root._id = id;
  t->_root._root_flag = 1;
  t->_root._in_memory = 1;
  t->_root._tree = t;
}

/* The node of a link id while loading: the root for ids above 0x80000000. */
trm_node* resolve(trm_tree* t, u32 id) { return id == 0 ? nullptr : trm_find_node(t, id); }

s32 resolve_links(trm_tree* t) {
  auto links = [t](trm_node* n) -> s32 {
    trm_node** fields[5] = {&n->_parent, &n->_prev, &n->_next, &n->_first_child, &n->_last_child};
    for (int i = 0; i < 5; ++i) {
      const u32 id = n->_link_ids[i];
      *fields[i] = resolve(t, id);
      if (i == 0) {
        if (n != &t->_root && *fields[i] == nullptr) return TRM_ERR_NO_PARENT;
      } else if (id != 0 && *fields[i] == nullptr) {
        return TRM_ERR_NO_NODE;
      }
    }
    if (n == &t->_root) n->_parent = nullptr;
    return 0;
  };
  s32 ret = links(&t->_root);
  for (auto it = t->_nodes.begin(); ret == 0 && it != t->_nodes.end(); ++it) ret = links(it->second.get());
  return ret;
}

/* Every node that the listings reach from the root is reached once: a file that lists a node
 * under two parents, twice in one list, or the root or an ancestor among its own descendants is
 * refused. Such a node would be freed by a delete while another list still holds it, and a
 * move or a save would follow the loop. Lists are walked as the listings walk them (bounded by
 * the child count), so the nodes that a crash leaves outside every list do not count. */
s32 listed_once(trm_tree* t) {
  std::set<const trm_node*> seen{&t->_root};
  std::vector<const trm_node*> todo{&t->_root};
  while (!todo.empty()) {
    const trm_node* parent = todo.back();
    todo.pop_back();
    u32 k = 0;
    for (const trm_node* c = parent->_first_child; c != nullptr && k < parent->_child_count; c = c->_next, ++k) {
      if (!seen.insert(c).second) return TRM_ERR_NOT_A_TREE;
      todo.push_back(c);
    }
  }
  return 0;
}

void mark(trm_node* n, u32 bits);

/* The links of every listed node made to agree with the listings, the view every caller has: a
 * kill between the head rewrites of a move or a create can leave a listed node whose parent
 * link names another node, a sibling link that its neighbour does not return, or a child count
 * that the list does not reach. A delete or a move trusts these links to unhook a node, and
 * would leave a list holding a freed node. What changes is marked, so the next save pass
 * writes it; nodes that no listing reaches keep their links. */
void fit_links_to_listings(trm_tree* t) {
  std::vector<trm_node*> todo{&t->_root};
  std::vector<trm_node*> kids;
  while (!todo.empty()) {
    trm_node* parent = todo.back();
    todo.pop_back();
    kids.clear();
    u32 k = 0;
    for (trm_node* c = parent->_first_child; c != nullptr && k < parent->_child_count; c = c->_next, ++k)
      kids.push_back(c);
    const size_t n = kids.size();
    for (size_t i = 0; i < n; ++i) {
      trm_node* c = kids[i];
      trm_node* prev = i > 0 ? kids[i - 1] : nullptr;
      trm_node* next = i + 1 < n ? kids[i + 1] : nullptr;
      u32 bits = 0;
      if (c->_parent != parent) bits |= TRM_DIRTY_PARENT;
      if (c->_prev != prev) bits |= TRM_DIRTY_PREV;
      if (c->_next != next) bits |= TRM_DIRTY_NEXT;
      c->_parent = parent;
      c->_prev = prev;
      c->_next = next;
      if (bits != 0) mark(c, bits);
      todo.push_back(c);
    }
    u32 bits = 0;
    trm_node* first = n > 0 ? kids.front() : nullptr;
    trm_node* last = n > 0 ? kids.back() : nullptr;
    if (parent->_first_child != first) bits |= TRM_DIRTY_FIRST_CHILD;
    if (parent->_last_child != last) bits |= TRM_DIRTY_LAST_CHILD;
    if (parent->_child_count != n) bits |= TRM_DIRTY_CHILD_COUNT;
    parent->_first_child = first;
    parent->_last_child = last;
    parent->_child_count = static_cast<u32>(n);
    if (bits != 0) mark(parent, bits);
  }
}

s32 read_counter(trm_tree* t) {
  s32 ret = trm_get_total_node_num(t, &t->_counter);
  if (ret == 0 && t->_counter == 0) {
    t->_counter = 1;
    ret = trm_save_total_node_num(t, 1);
  }
  return ret;
}

/* Reads every record into the node map and resolves the links; damage restores the backup
 * (the load starts again) or starts an empty tree in a new file. A file whose records are sound
 * but that lists a node twice is refused as it stands (103438): the node map is emptied and
 * nothing is written, renamed or restored. */
s32 load_nodes(trm_tree* t) {
  const u32 root_id = t->_root._id;
  for (;;) {
    trm_clear_nodes(t);
    reset_root(t, root_id);
    t->_cursor = TRM_RECORDS_START;
    s32 err = 0;
    while (trm_node* n = trm_get_node_from_file(t, &err)) {
      if (n->_root_flag == 1) {
        trm_node keep = *n;
        keep._id = root_id;
        keep._in_memory = 0;
        keep._tree = t;
        t->_root = keep;
        t->_by_offset.push_back(&t->_root);
        continue;
      }
      if (trm_is_root_id(n->_id) || n->_id == 0 || t->_nodes.count(n->_id) != 0) continue;
      auto node = std::make_unique<trm_node>(*n);
      node->_in_memory = 0;
      node->_tree = t;
      t->_by_offset.push_back(node.get());
      t->_nodes.emplace(node->_id, std::move(node));
    }
    if (err == 0) err = resolve_links(t);
    if (err == 0) err = listed_once(t);
    if (err == 0) {
      fit_links_to_listings(t);
      return 0;
    }
    if (err == TRM_ERR_NOT_A_TREE) {
      trm_clear_nodes(t);
      reset_root(t, root_id);
      return err;
    }
    trm_clear_nodes(t);
    reset_root(t, root_id);
    if (trm_recover_file(t) == 1) continue;
    s32 ret = trm_create_tree_file(t);
    if (ret == 0) ret = read_counter(t);
    reset_root(t, root_id);
    return ret;
  }
}

/* Takes a node out of the file-order index. */
void forget_record(trm_tree* t, trm_node* n) {
  auto& v = t->_by_offset;
  auto it = std::lower_bound(v.begin(), v.end(), n->_offset, [](const trm_node* a, u32 off) { return a->_offset < off; });
  if (it != v.end() && *it == n) v.erase(it);
}

/* Appends the root's record when it has none yet. */
s32 add_root_record(trm_tree* t) { return t->_root._offset == 0 ? trm_add_node_to_file(t, &t->_root) : 0; }

void free_tree(u32 id) { g_trees.erase(id); }

/* Saves, closes and empties a tree, compacting its file when that is due. */
void close_tree(trm_tree* t) {
  trm_save_nodes(t);
  trm_close_file(t, 1);
  trm_clear_nodes(t);
  if (t->_need_compaction && !t->_busy) trm_clear_file_impl(t);
}

/* ---- links ---- */

void mark(trm_node* n, u32 bits) {
  if (n->_dirty == 0) n->_tree->_dirty_ids.push_back(n->_id);
  n->_dirty |= bits;
  n->_tree->_changed = true;
}

void append_child(trm_node* parent, trm_node* n) {
  n->_parent = parent;
  n->_prev = parent->_last_child;
  n->_next = nullptr;
  if (n->_prev != nullptr) {
    n->_prev->_next = n;
    mark(n->_prev, TRM_DIRTY_NEXT);
  } else {
    parent->_first_child = n;
    mark(parent, TRM_DIRTY_FIRST_CHILD);
  }
  parent->_last_child = n;
  ++parent->_child_count;
  mark(parent, TRM_DIRTY_LAST_CHILD | TRM_DIRTY_CHILD_COUNT);
  mark(n, TRM_DIRTY_PARENT | TRM_DIRTY_PREV | TRM_DIRTY_NEXT);
}

void unlink(trm_node* n) {
  trm_node* parent = n->_parent;
  if (parent != nullptr) {
    if (parent->_first_child == n) {
      parent->_first_child = n->_next;
      mark(parent, TRM_DIRTY_FIRST_CHILD);
    }
    if (parent->_last_child == n) {
      parent->_last_child = n->_prev;
      mark(parent, TRM_DIRTY_LAST_CHILD);
    }
    if (parent->_child_count > 0) --parent->_child_count;
    mark(parent, TRM_DIRTY_CHILD_COUNT);
  }
  if (n->_prev != nullptr) {
    n->_prev->_next = n->_next;
    mark(n->_prev, TRM_DIRTY_NEXT);
  }
  if (n->_next != nullptr) {
    n->_next->_prev = n->_prev;
    mark(n->_next, TRM_DIRTY_PREV);
  }
  n->_parent = n->_prev = n->_next = nullptr;
  mark(n, TRM_DIRTY_PARENT | TRM_DIRTY_PREV | TRM_DIRTY_NEXT);
}

/* The children in sibling order, at most the child count of them. */
template <class F>
trm_node* for_children(trm_node* parent, F stop_at) {
  u32 k = 0;
  for (trm_node* c = parent->_first_child; c != nullptr && k < parent->_child_count; c = c->_next, ++k)
    if (stop_at(c)) return c;
  return nullptr;
}

/* The node and its descendants, each once, parents before children (bounded by the map). */
std::vector<trm_node*> subtree(trm_tree* t, trm_node* top) {
  std::vector<trm_node*> order{top};
  std::set<trm_node*> seen{top};
  for (size_t i = 0; i < order.size() && order.size() <= t->_nodes.size() + 1; ++i) {
    for_children(order[i], [&](trm_node* c) {
      if (c != &t->_root && seen.insert(c).second) order.push_back(c);
      return false;
    });
  }
  return order;
}

/* Records that no listing reaches (a kill inside a create, a move or a delete leaves them) can
 * still name the nodes that a delete takes: one whose parent link names a going node goes too
 * (a listed node's parent is the node that lists it, so only strays join here); one that names
 * a going node as a sibling or child loses that link (its head is rewritten before the records
 * go). Else the file would keep a link to a disabled record, which the check after the save and
 * the next load take for damage. Runs after the top node is unlinked, when no listed node names
 * a going one. Strays join after their parents, so the deepest still leave first. */
void untie_strays(trm_tree* t, std::vector<trm_node*>* order) {
  std::set<trm_node*> going(order->begin(), order->end());
  for (bool grew = true; grew;) {
    grew = false;
    for (auto& [id, owned] : t->_nodes) {
      trm_node* n = owned.get();
      if (going.count(n) != 0 || going.count(n->_parent) == 0) continue;
      going.insert(n);
      order->push_back(n);
      grew = true;
    }
  }
  for (auto& [id, owned] : t->_nodes) {
    trm_node* n = owned.get();
    if (going.count(n) != 0) continue;
    trm_node** links[] = {&n->_prev, &n->_next, &n->_first_child, &n->_last_child};
    constexpr u32 bits[] = {TRM_DIRTY_PREV, TRM_DIRTY_NEXT, TRM_DIRTY_FIRST_CHILD, TRM_DIRTY_LAST_CHILD};
    for (int i = 0; i < 4; ++i) {
      if (*links[i] == nullptr || going.count(*links[i]) == 0) continue;
      *links[i] = nullptr;
      mark(n, bits[i]);
    }
  }
}

/* After a delete or a new parent: the save pass, the idle close and a due compaction. */
s32 settle(trm_tree* t) {
  s32 ret = trm_save_nodes(t);
  trm_close_file(t, 0);
  if (trm_is_tree_file_need_clear_up(t)) {
    trm_save_nodes(t);
    trm_close_file(t, 1);
    trm_clear_file_impl(t);
    s32 r = load_nodes(t);
    if (r == 0) r = add_root_record(t);
    if (ret == 0) ret = r;
  }
  return ret;
}

/* Rewrites every dirty head: first those whose child count stays, then the parents whose count
 * changed. A walk is bounded by its parent's count, so until the parent's head is written a
 * new child stays out of the listing and a removed one is already out of it: a crash between
 * the writes of a create or a delete leaves the old tree or the new one. */
s32 save_heads(trm_tree* t) {
  for (bool counts : {false, true}) {
    for (u32 id : t->_dirty_ids) {
      trm_node* n = trm_find_node(t, id);
      if (n == nullptr || n->_dirty == 0 || ((n->_dirty & TRM_DIRTY_CHILD_COUNT) != 0) != counts) continue;
      s32 ret = trm_save_node_to_file(t, n);
      if (ret != 0) return ret;
    }
  }
  t->_dirty_ids.clear();
  return 0;
}

/* The save pass proper: a head that cannot be rewritten stays dirty for the next pass; the
 * check runs whatever happened, so a file that no longer matches the tree is caught. */

struct target {
  trm_tree* tree = nullptr;
  trm_node* node = nullptr;
};

/* The tree and a node of it that may not be the root: 103430, 1624 or 103425. */
s32 movable(u32 tree_id, u32 node_id, target* out) {
  out->tree = find_tree(tree_id);
  if (out->tree == nullptr) return TRM_ERR_NO_TREE;
  if (trm_is_root_id(node_id)) return KOM_ERR_INVALID_ARGUMENT;
  out->node = trm_find_node(out->tree, node_id);
  return out->node == nullptr ? TRM_ERR_NO_NODE : 0;
}

s32 lookup(u32 tree_id, u32 node_id, s32 missing, target* out) {
  out->tree = find_tree(tree_id);
  if (out->tree == nullptr) return TRM_ERR_NO_TREE;
  out->node = trm_find_node(out->tree, node_id);
  return out->node == nullptr ? missing : 0;
}

const char* name_of(trm_tree* t, trm_node* n) {
  if (n->_name_len == 0) return nullptr;
  if (n->_in_memory) return n->_name.c_str();
  return trm_get_name_from_file(t, n);
}

}  // namespace

// ---- module ----

s32 init_tree_manager_module(void) {
  g_trees.clear();
  return 0;
}

s32 uninit_tree_manager_module(void) { return trm_clear(); }

s32 trm_load_default_tree(void) { return 0; }

s32 trm_clear(void) {
  for (auto& [id, t] : g_trees) close_tree(t.get());
  g_trees.clear();
  return 0;
}

s32 trm_scheduler(void) {
  for (auto& [id, t] : g_trees) {
    trm_save_nodes(t.get());
    trm_close_file(t.get(), 0);
    if (trm_is_tree_file_need_clear_up(t.get())) settle(t.get());
  }
  return 0;
}

s32 trm_save_nodes(trm_tree* t) {
  if (!t->_changed) return 0;
  const s32 heads = save_heads(t);
  if (heads == 0) t->_changed = false;
  if (trm_check_node_file(t, static_cast<u32>(t->_nodes.size() + 1)) != 0) {
    em_set_critical_error(TRM_ERR_CHECK_FAILED);
    return TRM_ERR_CHECK_FAILED;
  }
  return heads != 0 ? heads : trm_backup_file(t);
}

// ---- operations ----

s32 trm_open_tree_impl(const char* path, s32 mode, u32* tree_id) {
  std::string full;
  s32 ret = build_path(path, &full);
  if (ret != 0) return ret;
  for (auto& [id, t] : g_trees) {
    if (t->_path == full) {
      ++t->_open_count;
      *tree_id = id;
      return 0;
    }
  }
  auto owned = std::make_unique<trm_tree>();
  trm_tree* t = owned.get();
  t->_open_mode = mode;
  t->_path = full;
  t->_changed = true;
  ret = trm_create_tree_file(t);
  if (ret == 0) ret = read_counter(t);
  const u32 id = next_tree_id();
  reset_root(t, id);
  if (ret == 0) ret = load_nodes(t);
  if (ret == 0) ret = add_root_record(t);
  if (ret != 0) {
    trm_close_file(t, 1);
    return ret;
  }
  g_trees.emplace(id, std::move(owned));
  *tree_id = id;
  return 0;
}

s32 trm_close_tree_by_id(u32 tree_id) {
  trm_tree* t = find_tree(tree_id);
  if (t == nullptr) return TRM_ERR_NO_TREE;
  if (t->_open_count > 0) {
    --t->_open_count;
    return 0;
  }
  close_tree(t);
  free_tree(tree_id);
  return 0;
}

s32 trm_destroy_tree_impl(const char* path) {
  std::string full;
  s32 ret = build_path(path, &full);
  if (ret != 0) return ret;
  for (auto it = g_trees.begin(); it != g_trees.end(); ++it) {
    if (it->second->_path == full) {
      close_tree(it->second.get());
      g_trees.erase(it);
      break;
    }
  }
  ret = ob_delete_file(full.c_str());
  ob_delete_file((full + ".bak").c_str());
  return ret;
}

s32 trm_create_node_impl(u32 tree_id, u32 parent_id, const char* name, u32 name_len, const void* data,
                         u32 data_len, u32* node_id) {
  target at;
  s32 ret = lookup(tree_id, parent_id, TRM_ERR_NO_PARENT, &at);
  if (ret != 0) return ret;
  const bool has_name = name != nullptr && name_len > 0;
  const bool has_data = data != nullptr && data_len > 0;
  if (has_name && name_len > TRM_MAX_NAME_LEN) return KOM_ERR_INVALID_ARGUMENT;
  trm_tree* t = at.tree;
  const u32 old_counter = t->_counter;
  // The next free id after the counter (after 2,147,483,647 the ids start again at 2).
  u32 id = t->_counter;
  do {
    id = id >= kMaxNodeId || id < TRM_FIRST_NODE_ID - 1 ? TRM_FIRST_NODE_ID : id + 1;
  } while (t->_nodes.count(id) != 0 && id != old_counter);
  if (t->_nodes.count(id) != 0) return KOM_ERR_INVALID_ARGUMENT;
  t->_counter = id;
  ret = trm_save_total_node_num(t, id);
  if (ret != 0) {
    t->_counter = old_counter;
    return ret;
  }
  auto owned = std::make_unique<trm_node>();
  trm_node* n = owned.get();
  n->_id = id;
  n->_tree = t;
  if (has_data) {
    n->_data.assign(static_cast<const char*>(data), static_cast<const char*>(data) + data_len);
    n->_data_len = data_len;
    n->_data_hash = hash_of(data, data_len);
  }
  if (has_name) {
    n->_name.assign(name, name_len);
    n->_name_len = name_len;
    n->_name_hash = hash_of(name, name_len);
  }
  n->_create_time = now_ms();
  n->_in_memory = 1;
  append_child(at.node, n);
  t->_nodes.emplace(id, std::move(owned));
  ret = trm_add_node_to_file(t, n);
  if (ret != 0) {
    unlink(n);
    t->_nodes.erase(id);
    t->_counter = old_counter;
    return ret;
  }
  *node_id = id;
  // The parent's and the previous sibling's heads follow at once: a crash now cannot leave the
  // new record out of its parent's list for good.
  return trm_save_nodes(t);
}

s32 trm_delete_node_impl(u32 tree_id, u32 node_id) {
  target at;
  s32 ret = movable(tree_id, node_id, &at);
  if (ret != 0) return ret;
  trm_tree* t = at.tree;
  std::vector<trm_node*> order = subtree(t, at.node);
  // Out of its parent's list in the file first, then the records disabled: a crash between
  // leaves records that no listing reaches, never a link to a record that is gone.
  unlink(at.node);
  untie_strays(t, &order);
  for (trm_node* n : order) n->_dirty = 0;
  s32 ret_heads = save_heads(t);
  // Deepest first, so that every node leaves while its parent is still there.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    trm_disable_node_in_file(t, *it);
    forget_record(t, *it);
    t->_nodes.erase((*it)->_id);
  }
  ret = settle(t);
  return ret != 0 ? ret : ret_heads;
}

s32 trm_get_name_impl(u32 tree_id, u32 node_id, char* name) {
  target at;
  s32 ret = lookup(tree_id, node_id, TRM_ERR_NO_NODE, &at);
  if (ret != 0) return ret;
  std::memset(name, 0, TRM_MAX_NAME_LEN + 1);
  if (at.node == &at.tree->_root) {
    std::memcpy(name, at.tree->_path.data(), std::min<size_t>(at.tree->_path.size(), TRM_MAX_NAME_LEN));
    return 0;
  }
  if (at.node->_name_len == 0) return TRM_ERR_NO_NAME;
  const char* text = name_of(at.tree, at.node);
  if (text == nullptr) return KOM_ERR_SHORT_READ;
  std::memcpy(name, text, std::min(at.node->_name_len, TRM_MAX_NAME_LEN));
  return 0;
}

s32 trm_get_data_impl(u32 tree_id, u32 node_id, void* buffer, u32* length) {
  target at;
  s32 ret = lookup(tree_id, node_id, TRM_ERR_NO_NODE, &at);
  if (ret != 0) return ret;
  trm_node* n = at.node;
  if (n->_data_len == 0) {
    *length = 0;
    return 0;
  }
  if (buffer == nullptr || *length < n->_data_len) {
    *length = n->_data_len;
    return KOM_ERR_BUFFER_TOO_SMALL;
  }
  if (!n->_in_memory) return trm_get_data_from_file(at.tree, n, static_cast<char*>(buffer), length);
  std::memcpy(buffer, n->_data.data(), n->_data_len);
  *length = n->_data_len;
  return 0;
}

s32 trm_set_parent_impl(u32 tree_id, u32 node_id, u32 parent_id) {
  target at;
  s32 ret = movable(tree_id, node_id, &at);
  if (ret != 0) return ret;
  trm_tree* t = at.tree;
  trm_node* n = at.node;
  trm_node* parent = trm_find_node(t, parent_id);
  if (parent == nullptr) return TRM_ERR_NO_PARENT;
  if (parent == n->_parent) return 0;
  for (trm_node* inside : subtree(t, n))
    if (inside == parent) return TRM_ERR_NO_PARENT;
  unlink(n);
  append_child(parent, n);
  return settle(t);
}

s32 trm_move_up_impl(u32 tree_id, u32 node_id, u32 steps) {
  if (steps == 0) return 0;
  target at;
  s32 ret = movable(tree_id, node_id, &at);
  if (ret != 0) return ret;
  trm_node* n = at.node;
  trm_node* parent = n->_parent;
  if (parent == nullptr || parent->_first_child == n || n->_prev == nullptr) return 0;
  trm_node* to = n;
  for (u32 i = 0; i < steps && i < parent->_child_count && to->_prev != nullptr; ++i) to = to->_prev;
  if (to == n) return 0;
  // Out from between its neighbours...
  n->_prev->_next = n->_next;
  mark(n->_prev, TRM_DIRTY_NEXT);
  if (n->_next != nullptr) {
    n->_next->_prev = n->_prev;
    mark(n->_next, TRM_DIRTY_PREV);
  } else {
    parent->_last_child = n->_prev;
    mark(parent, TRM_DIRTY_LAST_CHILD);
  }
  // ...and in just before the target.
  n->_prev = to->_prev;
  if (to->_prev != nullptr) {
    to->_prev->_next = n;
    mark(to->_prev, TRM_DIRTY_NEXT);
  } else {
    parent->_first_child = n;
    mark(parent, TRM_DIRTY_FIRST_CHILD);
  }
  n->_next = to;
  to->_prev = n;
  mark(to, TRM_DIRTY_PREV);
  mark(n, TRM_DIRTY_PREV | TRM_DIRTY_NEXT);
  // Saved at once: a crash within the tick would otherwise leave half a move in the file.
  return trm_save_nodes(at.tree);
}

s32 trm_get_children_impl(u32 tree_id, u32 node_id, u32* ids, u32* count) {
  target at;
  s32 ret = lookup(tree_id, node_id, TRM_ERR_NO_NODE, &at);
  if (ret != 0) return ret;
  trm_node* n = at.node;
  if (n->_child_count == 0) {
    *count = 0;
    return 0;
  }
  if (ids == nullptr || *count < n->_child_count) {
    *count = n->_child_count;
    return KOM_ERR_BUFFER_TOO_SMALL;
  }
  u32 k = 0;
  for_children(n, [&](trm_node* c) {
    ids[k++] = c->_id;
    return false;
  });
  *count = k;
  return 0;
}

s32 trm_get_first_child_impl(u32 tree_id, u32 node_id, u32* id) {
  target at;
  s32 ret = lookup(tree_id, node_id, TRM_ERR_NO_NODE, &at);
  if (ret != 0) return ret;
  *id = at.node->_child_count > 0 && at.node->_first_child != nullptr ? at.node->_first_child->_id : 0;
  return 0;
}

s32 trm_get_next_brother_impl(u32 tree_id, u32 node_id, u32* id) {
  target at;
  s32 ret = lookup(tree_id, node_id, TRM_ERR_NO_NODE, &at);
  if (ret != 0) return ret;
  *id = at.node->_next != nullptr ? at.node->_next->_id : 0;
  return 0;
}

s32 trm_find_first_node_impl(u32 tree_id, u32 parent_id, const char* name, u32 name_len, const void* data,
                             u32 data_len, u32* node_id) {
  target at;
  s32 ret = lookup(tree_id, parent_id, TRM_ERR_NO_PARENT, &at);
  if (ret != 0) return ret;
  trm_tree* t = at.tree;
  const bool has_name = name != nullptr && name_len > 0;
  trm_node* found = nullptr;
  if (has_name && std::memchr(name, '*', name_len) == nullptr) {
    const u64 h = hash_of(name, name_len);
    if (h != 0) found = for_children(at.node, [h](trm_node* c) { return c->_name_hash == h; });
  }
  if (found == nullptr && data != nullptr && data_len > 0) {
    const u64 h = hash_of(data, data_len);
    if (h != 0) found = for_children(at.node, [h](trm_node* c) { return c->_data_hash == h; });
  }
  if (found == nullptr && has_name) {
    std::string key(name, std::min(name_len, kMaxFindName));
    key = key.c_str();  // a zero ends the name
    if (!key.empty() && key[0] == '*') key.erase(0, 1);
    const size_t star = key.find('*');
    if (star != std::string::npos) key.resize(star);
    if (!key.empty()) {
      found = for_children(at.node, [&](trm_node* c) {
        if (c->_name_len != key.size()) return false;
        const char* text = name_of(t, c);
        return text != nullptr && std::memcmp(text, key.data(), key.size()) == 0;
      });
    }
  }
  if (found == nullptr) return TRM_ERR_NO_MATCH;
  *node_id = found->_id;
  return 0;
}

// ---- handlers ----

s32 trm_open_tree(void* para) {
  auto* p = static_cast<kom_open_tree_para*>(para);
  u32 id = 0;
  s32 ret = trm_open_tree_impl(p->_path, p->_flag, &id);
  if (ret == 0) *p->_tree_id = static_cast<s32>(id);
  return em_post_answer(&p->_head, ret);
}

s32 trm_destroy_tree(void* para) {
  auto* p = static_cast<kom_text_para*>(para);
  return em_post_answer(&p->_head, trm_destroy_tree_impl(p->_text));
}

s32 trm_create_node(void* para) {
  auto* p = static_cast<kom_create_node_para*>(para);
  return em_post_answer(&p->_head, trm_create_node_impl(static_cast<u32>(p->_tree_id), p->_parent_id, p->_name,
                                                        p->_name_len, p->_data, p->_data_len, p->_node_id));
}

s32 trm_delete_node(void* para) {
  auto* p = static_cast<kom_node_para*>(para);
  return em_post_answer(&p->_head, trm_delete_node_impl(static_cast<u32>(p->_tree_id), p->_node_id));
}

s32 trm_set_parent(void* para) {
  auto* p = static_cast<kom_set_node_parent_para*>(para);
  return em_post_answer(&p->_head,
                        trm_set_parent_impl(static_cast<u32>(p->_tree_id), p->_node_id, p->_parent_id));
}

s32 trm_move_up(void* para) {
  auto* p = static_cast<kom_node_move_up_para*>(para);
  return em_post_answer(&p->_head, trm_move_up_impl(static_cast<u32>(p->_tree_id), p->_node_id,
                                                    static_cast<u32>(p->_steps)));
}

s32 trm_get_children(void* para) {
  auto* p = static_cast<kom_get_node_children_para*>(para);
  return em_post_answer(&p->_head,
                        trm_get_children_impl(static_cast<u32>(p->_tree_id), p->_parent_id, p->_ids, p->_count));
}

s32 trm_get_data(void* para) {
  auto* p = static_cast<kom_get_node_data_para*>(para);
  return em_post_answer(&p->_head,
                        trm_get_data_impl(static_cast<u32>(p->_tree_id), p->_node_id, p->_buffer, p->_length));
}

s32 trm_get_name(void* para) {
  auto* p = static_cast<kom_get_node_name_para*>(para);
  return em_post_answer(&p->_head, trm_get_name_impl(static_cast<u32>(p->_tree_id), p->_node_id, p->_name));
}

s32 trm_find_first_node(void* para) {
  auto* p = static_cast<kom_find_first_node_para*>(para);
  return em_post_answer(&p->_head, trm_find_first_node_impl(static_cast<u32>(p->_tree_id), p->_parent_id, p->_name,
                                                            p->_name_len, p->_data, p->_data_len, p->_node_id));
}

// ---- test seams ----

trm_tree* trm_test_tree(u32 tree_id) { return find_tree(tree_id); }

u32 trm_test_open_tree_count(void) { return static_cast<u32>(g_trees.size()); }

void trm_test_forget_all(void) {
  for (auto& [id, t] : g_trees)
    if (t->_file != OB_INVALID_FILE) ob_close_ex(t->_file);
  g_trees.clear();
}
