// The eMule data manager of a build without eMule download.
#include "emule/emule_data_manager.h"

namespace {

// Value-initialised, so each slot is 0. emule_get_report_para hands out this same read-only array
// for whichever manager is passed, and it lives until the process ends.
constexpr u64 kNoReport[EMULE_REPORT_PARA_COUNT] = {};

// Stores T{}: null for a pointer result, 0 for a count. A null out is skipped, so a caller may
// pass null for a result it does not want.
template <typename T>
void clear_out(T* out) {
  if (out != nullptr) *out = T{};
}

}  // namespace

u64 emule_get_file_size(emule_data_manager* /*edm*/) { return 0; }

// Returns -1 and leaves file_id unwritten, so the result has to be checked before the buffer is
// read.
int emule_get_file_id(emule_data_manager* /*edm*/, u8* /*file_id*/) { return -1; }

s32 emule_get_gcid(emule_data_manager* /*edm*/, u8* /*gcid*/) { return 0; }

s32 emule_get_cid(emule_data_manager* /*edm*/, u8* /*cid*/) { return 0; }

s32 emule_get_calc_gcid(emule_data_manager* /*edm*/, u8* /*gcid*/) { return 0; }

// Success here still means no hash: the pointer becomes null and the length 0.
int emule_get_aich_hash(emule_data_manager* /*edm*/, u8** hash, u32* length) {
  clear_out(hash);
  clear_out(length);
  return SUCCESS;
}

int emule_get_part_hash(emule_data_manager* /*edm*/, u8** hashes, u32* length) {
  clear_out(hashes);
  clear_out(length);
  return SUCCESS;
}

u32 emule_get_block_size(emule_data_manager* /*edm*/) { return 0; }

s32 emule_get_bcids(emule_data_manager* /*edm*/, u32* count, u8** bcids) {
  clear_out(count);
  clear_out(bcids);
  return 0;
}

int emule_get_dl_bytes(emule_data_manager* /*edm*/, u64* server_bytes, u64* peer_bytes,
                       u64* emule_bytes, u64* cdn_bytes, u64* cloud_bytes) {
  clear_out(server_bytes);
  clear_out(peer_bytes);
  clear_out(emule_bytes);
  clear_out(cdn_bytes);
  clear_out(cloud_bytes);
  return SUCCESS;
}

const u64* emule_get_report_para(emule_data_manager* /*edm*/) { return kNoReport; }
