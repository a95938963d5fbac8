/* The tree store: each tree of the tree manager in its own tree file.
 *
 * Layout, version 2 (little-endian): u16 reserved, u16 version 2, u32 0; u32 the node id counter
 * (offset 8); 64 reserved bytes; node records from offset 76, one behind the other. A new file
 * is 77 bytes long. A record: u16 valid flag (1 valid, 0 disabled, other values are damage),
 * u16 0xFFFF, u32 body length L = 84 + data + name + extra, the 84 bytes of node information
 * (id, the five link ids, child count, data and name lengths, root flag, the data and name
 * hashes, creation and rewrite times, three reserved words, extra flag and length), then the
 * data, the name and the extra part. Files of version 1 (44-byte records from offset 12, root id
 * 1) are converted once through ".cur".
 *
 * A record goes out in one write; a structural change rewrites only its 92-byte head; a deleted
 * node's record is disabled. Every rename over a file replaces it in one step, so that a crash
 * leaves the old file or the new one: the compaction (through ".tmp") once a load skipped 50
 * disabled records, the conversion, the backup copy to ".bak" every eleventh save pass (through
 * ".bak.tmp"), and the recovery, which sets the file aside as ".old" and takes the backup (an
 * open that finds no file but a backup takes it too). A load that ends inside a last record (a
 * crash during an append) copies the file to ".old", cuts it there and ends with every earlier
 * node; other damage answers 103437.
 *
 * Threads: the service thread only. Readers answer a static node or name buffer, valid until
 * the same reader runs again. */
#ifndef KOM_TREE_MANAGER_TRM_TREE_STORE_H
#define KOM_TREE_MANAGER_TRM_TREE_STORE_H

#include "common/ob_define.h"
#include "kom/tree_manager/trm_tree.h"

/* Opens the tree's file: converts a version-1 file, sets a file shorter than its header aside
 * and takes the backup, or makes a new file. -1 for a file of version 0 (set aside as ".old"),
 * or when the file cannot be opened. The cursor stands at the first record. */
s32 trm_create_tree_file(trm_tree* tree);
/* A version-1 file kept for a later try when its conversion fails. */
s32 trm_convert_old_ver_to_current(trm_tree* tree);
/* force 1 closes now; 0 only after more than 600,000 ms without access. */
s32 trm_close_file(trm_tree* tree, s32 force);
void trm_stop_clear_file(trm_tree* tree);

s32 trm_get_total_node_num(trm_tree* tree, u32* count);
s32 trm_save_total_node_num(trm_tree* tree, u32 count);

/* Appends the node's record at the cursor (nothing for a node that has one). */
s32 trm_add_node_to_file(trm_tree* tree, trm_node* node);
/* Rewrites the head of a node with dirty bits in place. */
s32 trm_save_node_to_file(trm_tree* tree, trm_node* node);
s32 trm_disable_node_in_file(trm_tree* tree, trm_node* node);
/* The 84 bytes of node information, links as ids (0 none). */
void trm_copy_node_to_info_store(const trm_node* node, char* out);

/* The next valid record as a static node (its links in _link_ids), or null: at the end (*error
 * 0) or on damage (*error 103437, the cursor back at the damaged record). */
trm_node* trm_get_node_from_file(trm_tree* tree, s32* error);
/* The name in a static zero-terminated buffer, or null (no name, or a short read). */
const char* trm_get_name_from_file(trm_tree* tree, const trm_node* node);
/* 102411 with the data length when *length is smaller. */
s32 trm_get_data_from_file(trm_tree* tree, const trm_node* node, char* buffer, u32* length);

/* 0 when the file holds exactly count valid records, each a node of the tree at its offset with
 * links into the tree. 103435 for a valid flag other than 0 and 1. */
s32 trm_check_node_file(trm_tree* tree, u32 count);
s32 trm_backup_file(trm_tree* tree);
/* 1 when the backup replaced the file. */
s32 trm_recover_file(trm_tree* tree);
s32 trm_is_tree_file_need_clear_up(trm_tree* tree);
s32 trm_clear_file_impl(trm_tree* tree);

/* The tree file's name with a suffix (".bak", ".old", ".tmp", ".cur"). */
std::string trm_file_with_suffix(const trm_tree* tree, const char* suffix);

#endif
