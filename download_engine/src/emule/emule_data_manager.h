/* The eMule data manager as the engine core's reporter and hub queries read it.
 *
 * This build has no eMule data manager: nothing is known; getters write null or 0 into their
 * outs, answer 0 (the file hash -1) and the report block is all zeros. Engine thread only. */
#ifndef EMULE_EMULE_DATA_MANAGER_H
#define EMULE_EMULE_DATA_MANAGER_H

#include "common/ob_define.h"

struct emule_data_manager;

#define EMULE_REPORT_PARA_COUNT 17

u64 emule_get_file_size(struct emule_data_manager* edm);
/* The 16-byte eD2k file hash. */
int emule_get_file_id(struct emule_data_manager* edm, u8* file_id);
/* 1 when known (copied), else 0. */
s32 emule_get_gcid(struct emule_data_manager* edm, u8* gcid);
s32 emule_get_cid(struct emule_data_manager* edm, u8* cid);
s32 emule_get_calc_gcid(struct emule_data_manager* edm, u8* gcid);
int emule_get_aich_hash(struct emule_data_manager* edm, u8** hash, u32* length);
int emule_get_part_hash(struct emule_data_manager* edm, u8** hashes, u32* length);
u32 emule_get_block_size(struct emule_data_manager* edm);
/* 1 when the block CIDs are available. */
s32 emule_get_bcids(struct emule_data_manager* edm, u32* count, u8** bcids);
/* Byte counters by source; any out may be null. */
int emule_get_dl_bytes(struct emule_data_manager* edm, u64* server_bytes, u64* peer_bytes,
                       u64* emule_bytes, u64* cdn_bytes, u64* cloud_bytes);
const u64* emule_get_report_para(struct emule_data_manager* edm);

#endif
