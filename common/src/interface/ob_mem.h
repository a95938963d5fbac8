/* Memory straight from the operating system, for the library's allocator pools.
 *
 * Any thread may call these. A block belongs to the caller until it is handed back with the
 * matching free function and the size it was taken with. A failure leaves *out untouched. */
#ifndef OB_MEM_H
#define OB_MEM_H

#include "common/ob_define.h"

/* Anonymous private read-write pages (zero-filled); 1025 when the mapping fails, 1624 for a
 * null out-pointer or size 0. */
s32 ob_get_mem_from_os(u32 size, void** out);
s32 ob_free_mem_to_os(void* block, u32 size);
/* A heap block; 1025 when none is left, 1624 for a null out-pointer or size 0. */
s32 ob_get_extent_mem_from_os(u32 size, void** out);
s32 ob_free_extent_mem_to_os(void* block, u32 size);

#endif
