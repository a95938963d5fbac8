// The metadata collectors of a magnet task: one piece file per metadata pipe, checked against
// the info hash once complete.
#include "bt_download/bt_magnet/bt_magnet_data_manager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "bt_download/bt_magnet/bt_magnet_task.h"
#include "common/ob_utility.h"
#include "common/sha1.h"

namespace {

// Collects a torrent's metadata separately for each pipe and hands the first verified copy to the
// magnet task. A pipe's collector must be sized before its pieces are accepted; each piece is then
// written at its own offset and marked in a bitmap. The piece that fills the bitmap triggers the
// SHA-1 check, which ends in a cleared collector, a discarded duplicate or a call to
// bmt_notify_torrent_ok. The map owns the collectors, and the manager reads the info hash through
// its task, which must therefore outlive it.
constexpr u32 kPiece = BT_METADATA_PIECE_SIZE;

void clear_pieces(bt_magnet_logic* logic) {
  for (u32 i = 0, n = bitmap_bit_count(&logic->_pieces); i < n; ++i) bitmap_set(&logic->_pieces, i, 0);
}

// Needs index below the piece count. For 40000 bytes in 3 pieces, indexes 0 and 1 give 16384 and
// index 2 gives 40000 - 32768 = 7232.
u32 expected_length(const bt_magnet_logic* logic, u32 index) {
  const u32 count = bitmap_bit_count(&logic->_pieces);
  if (index + 1 < count) return kPiece;
  return logic->_metadata_size - index * kPiece;
}

bool complete(const bt_magnet_logic* logic) {
  const u32 count = bitmap_bit_count(&logic->_pieces);
  // The zero test comes first because count - 1 would wrap around for an empty bitmap.
  return count != 0 && bitmap_range_is_all_set(&logic->_pieces, 0, count - 1) == 1;
}

void close_file(bt_magnet_logic* logic) {
  if (logic->_file != OB_INVALID_FILE) ob_close_ex(logic->_file);
  // Marking the handle closed makes a second call harmless and lets the next write reopen the
  // file.
  logic->_file = OB_INVALID_FILE;
}

// Whether the piece file's first size bytes hash to the info hash.
int check_hash(const bt_magnet_data_manager* manager, bt_magnet_logic* logic, bool* matches) {
  *matches = false;
  sha1_context ctx;
  sha1_initialize(&ctx);
  char buffer[kPiece];
  // Reads through the collector's open handle, so this has to run before close_file. Only the
  // announced size is hashed, and a short read is an error rather than a mismatch.
  for (u64 at = 0; at < logic->_metadata_size;) {
    const u32 want = static_cast<u32>(std::min<u64>(kPiece, logic->_metadata_size - at));
    u32 got = 0;
    const s32 ret = ob_pread(logic->_file, buffer, want, at, &got);
    if (ret != SUCCESS) return ret;
    if (got != want) return -1;
    sha1_update(&ctx, reinterpret_cast<const u8*>(buffer), got);
    at += got;
  }
  u8 digest[SHA1_DIGEST_SIZE];
  sha1_finish(&ctx, digest);
  *matches = std::memcmp(digest, manager->_task->_info_hash, sizeof digest) == 0;
  return SUCCESS;
}

}  // namespace

int bt_magnet_data_manager_init(bt_magnet_data_manager* manager, bt_magnet_task* task, const char* data_path,
                                u32 data_path_len) {
  if (manager == nullptr || data_path == nullptr || data_path_len == 0) return OB_ERR_INVALID_ARGUMENT;
  const bool slash = data_path[data_path_len - 1] == '/';
  // Leaves room for the added slash and the terminator: in the 512-byte buffer a path without a
  // slash may have 510 characters, one with it 511.
  if (data_path_len + (slash ? 0 : 1) >= sizeof manager->_data_path) return OB_ERR_BUFFER_SHORT;
  // The map is allocated before any field is set, so a failure up to here leaves the manager
  // unchanged.
  auto* logics = new (std::nothrow) std::map<void*, bt_magnet_logic*>();
  if (logics == nullptr) return OB_ERR_NO_MEMORY;
  manager->_task = task;
  std::memcpy(manager->_data_path, data_path, data_path_len);
  manager->_data_path_len = data_path_len;
  if (!slash) manager->_data_path[manager->_data_path_len++] = '/';
  manager->_data_path[manager->_data_path_len] = '\0';
  manager->_logics = logics;
  manager->_next_id = 0;
  return SUCCESS;
}

int bt_magnet_data_manager_uninit(bt_magnet_data_manager* manager) {
  if (manager == nullptr || manager->_logics == nullptr) return SUCCESS;
  // The pipes serve only as keys and are not touched; the map's pointers dangle until the map
  // itself is deleted just below.
  for (auto& [pipe, logic] : *manager->_logics) bt_magnet_logic_destory(manager, logic);
  delete manager->_logics;
  manager->_logics = nullptr;
  return SUCCESS;
}

int bt_magnet_logic_create(bt_magnet_data_manager* manager, bt_magnet_logic** out) {
  auto* logic = new (std::nothrow) bt_magnet_logic();
  if (logic == nullptr) return OB_ERR_NO_MEMORY;
  // The counter is not reused when a collector goes, so collectors of one manager get different
  // piece file names.
  logic->_id = manager->_next_id++;
  logic->_file = OB_INVALID_FILE;
  bitmap_init(&logic->_pieces);
  logic->_metadata_size = 0;
  logic->_metadata_type = 0;
  *out = logic;
  return SUCCESS;
}

int bt_magnet_logic_get_file_name(bt_magnet_data_manager* manager, u32 id, char* out, u32 room) {
  // sizeof does not evaluate its operand, so the task is not read here; 20 hash bytes become 40
  // digits.
  constexpr u32 kHashLen = sizeof manager->_task->_info_hash;
  char hex[2 * kHashLen + 1];
  str2hex(manager->_task->_info_hash, kHashLen, hex, 2 * kHashLen);
  hex[2 * kHashLen] = '\0';
  const int n = std::snprintf(out, room, "%s%s.meta.%u", manager->_data_path, hex, id);
  // snprintf returns the length it wanted, so a result equal to room already means a truncated
  // path.
  return n > 0 && static_cast<u32>(n) < room ? static_cast<int>(SUCCESS) : -1;
}

int bt_magnet_logic_destory(bt_magnet_data_manager* manager, bt_magnet_logic* logic) {
  if (logic == nullptr) return SUCCESS;
  bitmap_uninit(&logic->_pieces);
  // The file is closed before it is deleted. Building its name reads the task's info hash, so the
  // task must still exist.
  close_file(logic);
  char path[OB_MAX_PATH];
  if (bt_magnet_logic_get_file_name(manager, logic->_id, path, sizeof path) == SUCCESS && ob_file_exist(path) == 1) {
    ob_delete_file(path);
  }
  delete logic;
  return SUCCESS;
}

int bt_magnet_data_manager_get_pipe_logic(bt_magnet_data_manager* manager, void* pipe, bt_magnet_logic** out,
                                          u32 create) {
  *out = nullptr;
  if (manager == nullptr || manager->_logics == nullptr) return OB_ERR_INVALID_ARGUMENT;
  auto it = manager->_logics->find(pipe);
  if (it != manager->_logics->end()) {
    *out = it->second;
    return SUCCESS;
  }
  // Without create, a missing collector is reported as -1 and the map stays as it was.
  if (create == 0) return -1;
  bt_magnet_logic* logic = nullptr;
  int ret = bt_magnet_logic_create(manager, &logic);
  if (ret != SUCCESS) return ret;
  try {
    manager->_logics->emplace(pipe, logic);
  } catch (const std::bad_alloc&) {
    // The map did not take the collector, so it is freed here or it would leak.
    bt_magnet_logic_destory(manager, logic);
    return OB_ERR_NO_MEMORY;
  }
  *out = logic;
  return SUCCESS;
}

int bt_magnet_data_manager_set_metadata_size(bt_magnet_data_manager* manager, void* pipe, u32 metadata_size,
                                             u32 piece_count) {
  // Rounds up to whole pieces: 16384 bytes give 16383 / 16384 + 1 = 1 piece, 16385 give 2. Zero is
  // excluded first since the subtraction would wrap.
  if (metadata_size == 0 || piece_count != (metadata_size - 1) / kPiece + 1) return BT_ERR_CMD_TOO_LONG;
  bt_magnet_logic* logic = nullptr;
  int ret = bt_magnet_data_manager_get_pipe_logic(manager, pipe, &logic, 1);
  if (ret != SUCCESS) return ret;
  ret = bitmap_resize(&logic->_pieces, piece_count);
  if (ret != SUCCESS) return ret;
  logic->_metadata_size = metadata_size;
  return SUCCESS;
}

int bt_magnet_logic_set_metadata_type(bt_magnet_data_manager* manager, void* pipe, u32 type) {
  bt_magnet_logic* logic = nullptr;
  const int ret = bt_magnet_data_manager_get_pipe_logic(manager, pipe, &logic, 0);
  if (ret != SUCCESS) return ret;
  logic->_metadata_type = type;
  return SUCCESS;
}

int bt_magnet_logic_get_metadata_type(bt_magnet_data_manager* manager, void* pipe, u32* type) {
  bt_magnet_logic* logic = nullptr;
  const int ret = bt_magnet_data_manager_get_pipe_logic(manager, pipe, &logic, 0);
  if (ret != SUCCESS) return ret;
  *type = logic->_metadata_type;
  return SUCCESS;
}

int bt_magnet_data_manager_get_infohash(bt_magnet_data_manager* manager, const u8** out) {
  if (manager == nullptr || manager->_task == nullptr || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *out = manager->_task->_info_hash;
  return SUCCESS;
}

int bt_magnet_data_manager_remove_pipe(bt_magnet_data_manager* manager, void* pipe) {
  if (manager == nullptr || manager->_logics == nullptr) return SUCCESS;
  auto it = manager->_logics->find(pipe);
  if (it == manager->_logics->end()) return SUCCESS;
  bt_magnet_logic* logic = it->second;
  // The collector's pointer was copied out beforehand because erasing invalidates the iterator.
  manager->_logics->erase(it);
  return bt_magnet_logic_destory(manager, logic);
}

int bt_magnet_data_manager_write_data(bt_magnet_data_manager* manager, void* pipe, u32 piece_index,
                                      const char* data, u32 length) {
  bt_magnet_logic* logic = nullptr;
  int ret = bt_magnet_data_manager_get_pipe_logic(manager, pipe, &logic, 1);
  if (ret != SUCCESS) return ret;
  // What the peer sends is checked against what it announced before anything is stored.
  if (piece_index >= bitmap_bit_count(&logic->_pieces) || data == nullptr ||
      length != expected_length(logic, piece_index)) {
    return BT_ERR_CMD_TOO_LONG;
  }
  char path[OB_MAX_PATH];
  ret = bt_magnet_logic_get_file_name(manager, logic->_id, path, sizeof path);
  if (ret != SUCCESS) return ret;
  // Opened at the first accepted piece, and again after a failed check has closed and deleted the
  // file.
  if (logic->_file == OB_INVALID_FILE) {
    ret = ob_open_ex(path, OB_OPEN_RDWR_CREATE, &logic->_file);
    if (ret != SUCCESS) {
      logic->_file = OB_INVALID_FILE;
      return ret;
    }
  }
  u32 written = 0;
  // Each piece has a fixed offset, so pieces may come in any order and a repeated one overwrites
  // itself. The bit is set only after a full write.
  ret = ob_pwrite(logic->_file, data, length, static_cast<u64>(piece_index) * kPiece, &written);
  if (ret == SUCCESS && written != length) ret = -1;
  if (ret != SUCCESS) return ret;
  bitmap_set(&logic->_pieces, piece_index, 1);
  if (!complete(logic)) return SUCCESS;
  bool matches = false;
  ret = check_hash(manager, logic, &matches);
  // Closed on every outcome, since the file is next either deleted or opened by path in the magnet
  // task.
  close_file(logic);
  if (ret != SUCCESS || !matches) {
    // Pieces of another torrent, or a bad peer: every piece is asked again.
    ob_delete_file(path);
    clear_pieces(logic);
    // A read error clears the pieces just as a mismatch does, but keeps its own code.
    return ret != SUCCESS ? ret : static_cast<int>(BT_ERR_METADATA_HASH);
  }
  // Another pipe's collector may have finished first; this copy is then surplus, and the peer that
  // sent it is not failed.
  if (manager->_task->_status != BM_FETCHING) {
    ob_delete_file(path);
    return SUCCESS;
  }
  return bmt_notify_torrent_ok(manager->_task, path);
}
