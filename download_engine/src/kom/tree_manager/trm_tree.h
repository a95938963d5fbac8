/* The records of the tree manager: a tree (one per open tree file) and its nodes, shared by the
 * tree manager (tree_manager.h) and its file store (trm_tree_store.h).
 *
 * Ids: a tree id (0x80000001 upward, negative as s32) is also the id of the tree's root; node
 * ids are 2 upward. Any id above 0x80000000 used as a node id names the root of the tree it is
 * used with. The root is a member of its tree; every other node lives in the tree's node map.
 *
 * Threads: the service thread only. */
#ifndef KOM_TREE_MANAGER_TRM_TREE_H
#define KOM_TREE_MANAGER_TRM_TREE_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/ob_define.h"
#include "interface/ob_fs.h"

#define TRM_ERRORS(X)                                                                           \
  X(TRM_ERR_NO_NODE, 103425, "no such node, or a record or link that does not belong")         \
  X(TRM_ERR_NO_PARENT, 103426, "no such parent, or a new parent inside the node's own subtree") \
  X(TRM_ERR_NO_TREE, 103430, "no open tree with that id")                                       \
  X(TRM_ERR_NO_NAME, 103431, "the node has no name")                                            \
  X(TRM_ERR_NO_MATCH, 103435, "no child matches, or a record's valid flag is neither 0 nor 1")  \
  X(TRM_ERR_CHECK_FAILED, 103436, "the tree file failed its check after a save")                \
  X(TRM_ERR_DAMAGED, 103437, "a damaged record in the tree file")                              \
  X(TRM_ERR_NOT_A_TREE, 103438, "the tree file lists a node under several parents or twice")

enum trm_error {
  TRM_ERRORS(NB_ERROR_ENUM)
};

#define TRM_ROOT_LIMIT 0x80000000u
#define TRM_FIRST_NODE_ID 2u
#define TRM_MAX_NAME_LEN 512u
#define TRM_MAX_PATH_LEN 1023u
#define TRM_RECORDS_START 76u
#define TRM_FRESH_FILE_SIZE 77u
#define TRM_RECORD_HEAD_SIZE 92u
#define TRM_NODE_INFO_SIZE 84u
#define TRM_FILE_VERSION 2u
/* The idle close and the wait of a compaction after it, in ms. */
#define TRM_IDLE_CLOSE_MS 600000u
#define TRM_COMPACT_AFTER_MS 300000u
/* Disabled records that a load must skip for a compaction to be due. */
#define TRM_COMPACT_DISABLED 50u

inline bool trm_is_root_id(u32 id) { return id > TRM_ROOT_LIMIT; }

/* Dirty bits of a node: the links whose change its record head does not hold yet. */
enum trm_dirty {
  TRM_DIRTY_PARENT = 0x01,
  TRM_DIRTY_PREV = 0x02,
  TRM_DIRTY_NEXT = 0x04,
  TRM_DIRTY_FIRST_CHILD = 0x08,
  TRM_DIRTY_LAST_CHILD = 0x10,
  TRM_DIRTY_CHILD_COUNT = 0x20
};

struct trm_tree;

struct trm_node {
  u32 _id = 0;
  u32 _dirty = 0;
  trm_node* _parent = nullptr;
  trm_node* _prev = nullptr;
  trm_node* _next = nullptr;
  trm_node* _first_child = nullptr;
  trm_node* _last_child = nullptr;
  /* The ids of the five links above (parent, previous, next, first and last child; 0 none) as
   * the node's record head last held them: read by the load, refreshed by every head written.
   * Every link change marks the node dirty, so after a save pass they name live nodes. */
  u32 _link_ids[5] = {};
  u32 _child_count = 0;
  u32 _data_len = 0;
  std::vector<char> _data; /* in memory only for a node created in this run */
  u32 _name_len = 0;
  std::string _name; /* likewise */
  u32 _offset = 0;   /* of its record; 0 while it has none */
  u32 _root_flag = 0;
  u64 _data_hash = 0;
  u64 _name_hash = 0;
  u32 _create_time = 0;
  u32 _save_time = 0;
  u32 _reserved[3] = {};
  u32 _extra_flag = 0;
  u32 _extra_len = 0; /* carried over from the file; the service writes none */
  u32 _in_memory = 0;
  trm_tree* _tree = nullptr;
};

/* Node ids before the ids above 0x80000000, each class in numeric order. */
struct trm_id_less {
  bool operator()(u32 a, u32 b) const {
    const bool ra = trm_is_root_id(a);
    const bool rb = trm_is_root_id(b);
    return ra != rb ? rb : a < b;
  }
};

struct trm_tree {
  trm_node _root;
  u32 _open_count = 0; /* opens beyond the first */
  s32 _open_mode = OB_OPEN_RDWR_CREATE;
  std::map<u32, std::unique_ptr<trm_node>, trm_id_less> _nodes; /* every node but the root */
  ob_file _file = OB_INVALID_FILE;
  u32 _counter = 0; /* the last node id given out */
  std::string _path;
  /* The store's state. */
  u32 _last_access = 0;
  u32 _cursor = TRM_RECORDS_START;
  bool _need_compaction = false;
  bool _busy = false;
  u32 _disabled_in_load = 0;
  bool _changed = false;
  std::vector<u32> _dirty_ids; /* nodes whose dirty bits were set since the last save pass */
  /* The root and every node that has a record, in the order of their records in the file (so by
   * ascending offset: appends only go behind the last record). The check walks it beside the
   * file. */
  std::vector<trm_node*> _by_offset;
  u32 _backup_calls = 0;
};

/* Empties the node map (the root stays). */
inline void trm_clear_nodes(trm_tree* tree) {
  tree->_nodes.clear();
  tree->_by_offset.clear();
  tree->_dirty_ids.clear();
}

/* The node of the tree with that id (the root for ids above 0x80000000), or null. */
inline trm_node* trm_find_node(trm_tree* tree, u32 id) {
  if (trm_is_root_id(id)) return &tree->_root;
  auto it = tree->_nodes.find(id);
  return it == tree->_nodes.end() ? nullptr : it->second.get();
}

#endif
