/* The tree manager: ordered trees of named nodes, each node with an optional data blob, each
 * tree kept in its own tree file (trm_tree_store.h). The application keeps its bookmarks,
 * favourites, history and torrent links in trees through the kom_ tree calls; the scheduler
 * keeps its unsent statistics reports in the tree "report.data".
 *
 * A tree path with "/" (or "\") is used as given (at most 1023 characters); a bare name lies in
 * the service's system directory. Paths compare exactly: names differing in case are two
 * files. Opening an open path again gives its id and one more close to come. Node names hold at
 * most 512 bytes (more: 1624); children keep their insertion order, a new child comes last.
 * Every change reaches the file before its call returns: the new record, then the rewritten
 * heads of the links it changed and the check of the whole file (a failed check raises the
 * service's critical error 103436). Walks over siblings are bounded by the child counts, so a
 * damaged file cannot make a listing run for ever. A damaged record or a link to no record
 * restores the ".bak" copy or starts an empty tree; a file that lists one node under several
 * parents (or twice, or inside its own subtree) is refused with 103438 and left as it is. The
 * listings are the tree: where a kill between head rewrites left a listed node's parent, sibling
 * or count links disagreeing with them, the load makes the links follow the listings (written
 * at the next save pass); records that no listing reaches keep theirs, until a delete takes
 * those whose parent goes and unties the links of the others to what goes.
 *
 * Threads: the service thread only (the kom_ calls post the handlers below and wait). */
#ifndef KOM_TREE_MANAGER_TREE_MANAGER_H
#define KOM_TREE_MANAGER_TREE_MANAGER_H

#include "common/ob_define.h"
#include "kom/tree_manager/trm_tree.h"

/* ---- module ---- */

s32 init_tree_manager_module(void);
/* Closes every tree as trm_clear does. */
s32 uninit_tree_manager_module(void);
/* The per-tick flush of every open tree (save pass, idle close, compaction when due). */
s32 trm_scheduler(void);
/* Saves and closes every tree. */
s32 trm_clear(void);
s32 trm_load_default_tree(void);

/* ---- handlers of the kom_ tree calls (their call records, kom_call_para.h) ---- */

s32 trm_open_tree(void* para);
s32 trm_destroy_tree(void* para);
s32 trm_create_node(void* para);
s32 trm_delete_node(void* para);
s32 trm_set_parent(void* para);
s32 trm_move_up(void* para);
s32 trm_get_children(void* para);
s32 trm_get_data(void* para);
s32 trm_get_name(void* para);
s32 trm_find_first_node(void* para);

/* ---- operations: 0 or an error code ---- */

s32 trm_open_tree_impl(const char* path, s32 mode, u32* tree_id);
s32 trm_close_tree_by_id(u32 tree_id);
s32 trm_destroy_tree_impl(const char* path);
s32 trm_create_node_impl(u32 tree_id, u32 parent_id, const char* name, u32 name_len, const void* data,
                         u32 data_len, u32* node_id);
s32 trm_delete_node_impl(u32 tree_id, u32 node_id);
/* The name and a zero into name (513 bytes); the root's name is the tree's path. */
s32 trm_get_name_impl(u32 tree_id, u32 node_id, char* name);
s32 trm_get_data_impl(u32 tree_id, u32 node_id, void* buffer, u32* length);
s32 trm_set_parent_impl(u32 tree_id, u32 node_id, u32 parent_id);
/* steps 0xFFFFFFFF moves the node to the front. */
s32 trm_move_up_impl(u32 tree_id, u32 node_id, u32 steps);
s32 trm_get_children_impl(u32 tree_id, u32 node_id, u32* ids, u32* count);
/* *id 0 when there is none. */
s32 trm_get_first_child_impl(u32 tree_id, u32 node_id, u32* id);
s32 trm_get_next_brother_impl(u32 tree_id, u32 node_id, u32* id);
s32 trm_find_first_node_impl(u32 tree_id, u32 parent_id, const char* name, u32 name_len, const void* data,
                             u32 data_len, u32* node_id);

/* The save pass of one tree: dirty heads rewritten, then the check and the backup step. */
s32 trm_save_nodes(trm_tree* tree);

/* Test seams: the open tree of that id (or null), and the count of open trees. */
trm_tree* trm_test_tree(u32 tree_id);
u32 trm_test_open_tree_count(void);
/* A kill: every tree dropped with its file closed, nothing written. */
void trm_test_forget_all(void);

#endif
