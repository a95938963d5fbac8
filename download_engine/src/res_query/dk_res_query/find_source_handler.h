/* The KAD search for sources of a file: a KAD lookup of type 4 toward the file's hash whose
 * answering nodes become source nodes, each asked for sources (and told of this client as one)
 * up to "dk_setting._find_node_retry_times" times. Found sources go to kad_res_nofity with the
 * requester. Threads: engine thread only. */
#ifndef DK_RES_QUERY_FIND_SOURCE_HANDLER_H
#define DK_RES_QUERY_FIND_SOURCE_HANDLER_H

#include <deque>

#include "common/ob_define.h"
#include "res_query/dk_res_query/find_node_handler.h"

struct emule_tag_list;
struct find_source_res;

/* A source entry of an answer: the result record, the sender, the entry's id and tags. */
typedef int (*find_source_res_fn)(find_source_res* res, u32 ip, u16 port, const u8* id,
                                  emule_tag_list* tags);

/* What the source requests are registered for. */
struct find_source_res {
  find_source_res_fn _callback;
  void* _requester;
  find_node_handler* _lookup;
};

struct find_source_handler {
  find_node_handler _lookup;
  find_source_res _res;
  std::deque<node_info*>* _sources;
  u64 _file_size;
};

int find_source_init(find_source_handler* search, const u8* key, u32 key_len, void* requester);
/* A lookup step, then a source round while the lookup runs. */
int find_source_update(find_source_handler* search);
int find_source_uninit(find_source_handler* search);
u32 find_source_count(const find_source_handler* search);
/* The tags that announce this client as a source of a file of that size: none from a private
 * address; else 0x02 the size (u32 up to 4,290,048,000 bytes, else u64), 0xFF its type (1 or
 * 4) and 0xFD the u16 0. */
int find_source_fill_announce_tag_list(u64 file_size, emule_tag_list* tags);

#endif
