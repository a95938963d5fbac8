/*
 * Keeps the nodes of one tree in a single file: a 12-byte header with the node counter, then from
 * byte 76 a chain of records, each made of an 8-byte prefix, 84 bytes of node info, the data and
 * the name. trm_create_tree_file opens or makes the file, and repeated trm_get_node_from_file
 * calls then move _cursor to the end of the last record, where trm_add_node_to_file appends. Later
 * link changes rewrite a record head in place and a deletion clears its valid flag, so records
 * keep their offsets until trm_clear_file_impl copies the valid ones to a new file. Compaction and
 * conversion set _busy, and touch clears it and reopens a closed file.
 */
#include "kom/tree_manager/trm_tree_store.h"

#include <cstring>
#include <string>
#include <vector>

#include "common/bytebuffer_fields.h"
#include "common/ob_utility.h"
#include "interface/ob_os.h"
#include "kom/em_common/em_file_io.h"
#include "kom/em_common/kom_define.h"

namespace {

constexpr u32 kBusySleepMs = 5;
constexpr u32 kBackupEvery = 10;
constexpr u32 kHeaderSize = 12;
constexpr u32 kOldRecordSize = 44;
constexpr u32 kOldRecordsStart = 12;
constexpr u32 kCopyBlock = 1u << 20;

u32 now_ms() {
  u32 t = 0;
  ob_time_ms(&t);
  return t;
}

// The length stored in the prefix leaves out the 8 prefix bytes: 10 bytes of data and a 5-byte
// name give 84 + 10 + 5 = 99, and the next record starts 107 bytes further on.
u32 body_length(const trm_node& n) { return TRM_NODE_INFO_SIZE + n._data_len + n._name_len + n._extra_len; }

u64 hash_of(const char* bytes, u32 n) {
  return n == 0 ? 0 : ob_generate_hash_from_size_crc_hashvalue(reinterpret_cast<const u8*>(bytes), n);
}

void close_now(trm_tree* t) {
  if (t->_file != OB_INVALID_FILE) ob_close_ex(t->_file);
  t->_file = OB_INVALID_FILE;
  // Stamping the close as well makes the compaction wait in trm_is_tree_file_need_clear_up count
  // from the close, not from the last read or write.
  t->_last_access = now_ms();
}

/* Every access: a running long copy is stopped (but for the counter reader), the access
 * stamped, and the file opened in the tree's mode when it is closed. */
s32 touch(trm_tree* t, bool stop_copy = true) {
  if (stop_copy) trm_stop_clear_file(t);
  t->_last_access = now_ms();
  // The idle close can shut the file between two calls, so tree->_file may be used only after this
  // function has returned 0.
  if (t->_file != OB_INVALID_FILE) return 0;
  ob_file f = OB_INVALID_FILE;
  s32 ret = ob_open_ex(t->_path.c_str(), t->_open_mode, &f);
  if (ret != 0) return ret;
  t->_file = f;
  return 0;
}

struct head {
  u16 valid;
  u32 length;
};

head head_of(const char* p) { return {em_le16(p), em_le32(p + 4)}; }

/* The 92-byte head of a record. */
void encode_head(const trm_node& n, char* out) {
  bb_writer w(out, 8);
  w.u16v(1);
  w.u16v(0xFFFF);
  w.u32v(body_length(n));
  trm_copy_node_to_info_store(&n, out + 8);
}

/* The link ids that a head just written holds. */
void note_links(trm_node* n, const char* head) {
  // Byte 12 is the 8-byte prefix plus the 4-byte id; the five links follow in the order parent,
  // previous, next, first child, last child.
  for (int i = 0; i < 5; ++i) n->_link_ids[i] = em_le32(head + 12 + 4 * i);
}

// Reads the layout that trm_copy_node_to_info_store writes, so the two must change together. Links
// come out as ids only; the node's pointers stay as they were, for the load to resolve once the
// nodes exist.
void decode_info(const char* p, trm_node* n) {
  n->_id = em_le32(p);
  for (int i = 0; i < 5; ++i) n->_link_ids[i] = em_le32(p + 4 + 4 * i);
  n->_child_count = em_le32(p + 24);
  n->_data_len = em_le32(p + 28);
  n->_name_len = em_le32(p + 32);
  n->_root_flag = em_le32(p + 36);
  n->_data_hash = em_le64(p + 40);
  n->_name_hash = em_le64(p + 48);
  n->_create_time = em_le32(p + 56);
  n->_save_time = em_le32(p + 60);
  for (int i = 0; i < 3; ++i) n->_reserved[i] = em_le32(p + 64 + 4 * i);
  n->_extra_flag = em_le32(p + 76);
  n->_extra_len = em_le32(p + 80);
}

/* The record of an in-memory node: head, data, name (the service writes no extra part). */
std::vector<char> record_of(const trm_node& n) {
  // The vector has no room for an extra part although encode_head counts _extra_len in the length,
  // so the node must have _extra_len 0. _data and _name must hold at least _data_len and _name_len
  // bytes, which a node read from the file does not offer.
  std::vector<char> r(TRM_RECORD_HEAD_SIZE + n._data_len + n._name_len);
  encode_head(n, r.data());
  if (n._data_len > 0) std::memcpy(r.data() + TRM_RECORD_HEAD_SIZE, n._data.data(), n._data_len);
  if (n._name_len > 0) std::memcpy(r.data() + TRM_RECORD_HEAD_SIZE + n._data_len, n._name.data(), n._name_len);
  return r;
}

s32 create_sized(const std::string& path, ob_file* out) {
  ob_file f = OB_INVALID_FILE;
  s32 ret = ob_open_ex(path.c_str(), OB_OPEN_RDWR_CREATE, &f);
  if (ret != 0) return ret;
  // One enlarge call may add less than was asked, so it is repeated until the file has 77 bytes,
  // the size at which the walks see a file without records.
  u64 current = em_file_size(f);
  while (ret == 0 && current < TRM_FRESH_FILE_SIZE) ret = ob_enlarge_file(f, TRM_FRESH_FILE_SIZE, &current);
  if (ret != 0) {
    ob_close_ex(f);
    return ret;
  }
  *out = f;
  return 0;
}

/* A new file: the header with counter 1 in one write, 77 bytes long. */
s32 create_new_file(trm_tree* t) {
  ob_file f = OB_INVALID_FILE;
  s32 ret = ob_open_ex(t->_path.c_str(), t->_open_mode, &f);
  if (ret != 0) return ret;
  char header[kHeaderSize];
  bb_writer w(header, sizeof header);
  w.u16v(0);
  w.u16v(TRM_FILE_VERSION);
  w.u32v(0);
  // The header's counter is the last node id given out, so the first node of a new tree gets 2.
  w.u32v(1);
  ret = em_write_at(f, 0, header, sizeof header);
  u64 current = em_file_size(f);
  while (ret == 0 && current < TRM_FRESH_FILE_SIZE) ret = ob_enlarge_file(f, TRM_FRESH_FILE_SIZE, &current);
  if (ret != 0) {
    ob_close_ex(f);
    return ret;
  }
  t->_file = f;
  t->_last_access = now_ms();
  t->_cursor = TRM_RECORDS_START;
  return 0;
}

/* Copies the file into target through target + ".tmp" renamed over it. */
s32 copy_over(const std::string& from, const std::string& target) {
  const std::string tmp = target + ".tmp";
  ob_file in = OB_INVALID_FILE;
  ob_file out = OB_INVALID_FILE;
  s32 ret = ob_open_ex(from.c_str(), OB_OPEN_RDONLY, &in);
  if (ret != 0) return ret;
  if (ob_file_exist(tmp.c_str())) ob_delete_file(tmp.c_str());
  ret = ob_open_ex(tmp.c_str(), OB_OPEN_RDWR_CREATE, &out);
  if (ret != 0) {
    ob_close_ex(in);
    return ret;
  }
  std::vector<char> block(kCopyBlock);
  for (u64 at = 0; ret == 0;) {
    u32 n = 0;
    ret = ob_pread(in, block.data(), kCopyBlock, at, &n);
    if (ret != 0 || n == 0) break;
    ret = em_write_at(out, at, block.data(), n);
    // Advances by what was really read, so a short read in the middle of the file leaves no gap; a
    // read of 0 bytes is the end.
    at += n;
  }
  ob_close_ex(in);
  ob_close_ex(out);
  if (ret == 0) ret = ob_rename_replace_file(tmp.c_str(), target.c_str());
  if (ret != 0) ob_delete_file(tmp.c_str());
  return ret;
}

/* At the end of a load that stopped inside a last record: a copy at ".old", and the file cut at
 * the cursor, so that the check and the next appends see only the good records. */
s32 cut_at_cursor(trm_tree* t) {
  // With good records the file ends exactly behind the last one. When the very first record was
  // the torn one, the cursor is still 76 and 77 bytes are kept, the shape of a fresh file.
  const u64 keep = t->_cursor > TRM_RECORDS_START ? t->_cursor : TRM_FRESH_FILE_SIZE;
  copy_over(t->_path, trm_file_with_suffix(t, ".old"));
  s32 ret = ob_truncate_file(t->_file, keep);
  if (ret == 0 && keep == TRM_FRESH_FILE_SIZE) ret = em_write_at(t->_file, TRM_RECORDS_START, "", 1);
  return ret;
}

// One shared slot each for the record last loaded and the name last read. The next call overwrites
// them, so a caller must copy what it wants to keep.
trm_node g_loaded;
char g_name[TRM_MAX_NAME_LEN + 1];

}  // namespace

std::string trm_file_with_suffix(const trm_tree* tree, const char* suffix) { return tree->_path + suffix; }

// Clearing the flag is the whole stop signal: trm_clear_file_impl tests it before its rename and
// drops its copy when it finds it cleared.
void trm_stop_clear_file(trm_tree* tree) {
  if (!tree->_busy) return;
  tree->_busy = false;
  ob_sleep(kBusySleepMs);
}

s32 trm_close_file(trm_tree* tree, s32 force) {
  if (force == 1) {
    trm_stop_clear_file(tree);
    close_now(tree);
    return 0;
  }
  if (tree->_file == OB_INVALID_FILE) return 0;
  // The unsigned subtraction survives a wrap of the millisecond clock: a last access at 0xFFFFFF00
  // and a time of 0x100 give 512 ms. Without force the file is closed only after more than 600000
  // ms without access.
  if (static_cast<s32>(now_ms() - tree->_last_access) > static_cast<s32>(TRM_IDLE_CLOSE_MS)) close_now(tree);
  return 0;
}

// Returns 0 with the file open and the cursor at the first record, ready for the load. A file of
// version 2 or above is taken as it is, version 1 is converted, and a missing or headerless file
// is replaced by the backup or, failing that, by a new one.
s32 trm_create_tree_file(trm_tree* tree) {
  tree->_cursor = TRM_RECORDS_START;
  const std::string& path = tree->_path;
  const std::string bak = trm_file_with_suffix(tree, ".bak");
  const std::string old = trm_file_with_suffix(tree, ".old");
  // Each round either ends or consumes the backup, so two rounds more than that always do.
  for (int round = 0; round < 4; ++round) {
    if (!ob_file_exist(path.c_str())) {
      // A recovery cut short between its renames left only the backup.
      if (ob_file_exist(bak.c_str()) && ob_rename_replace_file(bak.c_str(), path.c_str()) == 0) continue;
      break;
    }
    ob_file f = OB_INVALID_FILE;
    if (ob_open_ex(path.c_str(), tree->_open_mode, &f) != 0) return -1;
    char header[kHeaderSize];
    u32 n = 0;
    if (ob_pread(f, header, sizeof header, 0, &n) != 0) n = 0;
    if (n < kHeaderSize) {
      // Without its counter the file can never open: set it aside and take the backup.
      ob_close_ex(f);
      // A result of 1 means that the backup now lies at the path, and the next round examines its
      // header like that of any other file.
      if (trm_recover_file(tree) == 1) continue;
      if (ob_file_exist(path.c_str())) ob_rename_replace_file(path.c_str(), old.c_str());
      break;
    }
    const u16 version = em_le16(header + 2);
    if (version >= TRM_FILE_VERSION) {
      tree->_file = f;
      tree->_last_access = now_ms();
      return 0;
    }
    ob_close_ex(f);
    if (version == 1) return trm_convert_old_ver_to_current(tree);
    // No conversion reads version 0: the file is kept aside, and a later open starts anew.
    ob_rename_replace_file(path.c_str(), old.c_str());
    return -1;
  }
  return create_new_file(tree);
}

// Rewrites a version 1 file as ".cur" and renames that over the path. Old records have a 44-byte
// head and start at byte 12; new ones have a 92-byte head and start at byte 76, so 10 bytes of
// data and a 5-byte name grow from 59 to 107 bytes. Disabled records are left out.
s32 trm_convert_old_ver_to_current(trm_tree* tree) {
  tree->_busy = true;
  const std::string cur = trm_file_with_suffix(tree, ".cur");
  ob_file out = OB_INVALID_FILE;
  ob_file in = OB_INVALID_FILE;
  s32 ret = 0;
  if (ob_file_exist(cur.c_str())) ret = ob_delete_file(cur.c_str());
  if (ret == 0) ret = create_sized(cur, &out);
  if (ret == 0) ret = ob_open_ex(tree->_path.c_str(), OB_OPEN_RDONLY, &in);
  char header[kHeaderSize];
  if (ret == 0) ret = em_read_at(in, 0, header, sizeof header);
  if (ret == 0 && em_le16(header + 2) != 1) ret = -1;
  if (ret == 0) {
    // Just the version changes; the node counter at byte 8 is carried over, so ids already in use
    // are not given out again.
    header[2] = static_cast<char>(TRM_FILE_VERSION);
    header[3] = 0;
    ret = em_write_at(out, 0, header, sizeof header);
  }
  const u64 in_size = ret == 0 ? em_file_size(in) : 0;
  u64 from = kOldRecordsStart;
  u64 to = TRM_RECORDS_START;
  while (ret == 0) {
    char old[kOldRecordSize];
    u32 n = 0;
    if (ob_pread(in, old, sizeof old, from, &n) != 0 || n < sizeof old) break;
    const u16 valid = em_le16(old);
    trm_node node;
    node._id = em_le32(old + 8);
    for (int i = 0; i < 5; ++i) node._link_ids[i] = em_le32(old + 12 + 4 * i);
    node._child_count = em_le32(old + 32);
    node._data_len = em_le32(old + 36);
    node._name_len = em_le32(old + 40);
    // Summed in 64 bits, because two damaged 32-bit lengths could wrap to a small number and pass
    // the size test below.
    const u64 parts = static_cast<u64>(node._data_len) + node._name_len;
    if (from + kOldRecordSize + parts > in_size) {
      ret = KOM_ERR_SHORT_READ;
      break;
    }
    if (valid != 0) {
      std::vector<char> record(TRM_RECORD_HEAD_SIZE + parts);
      ret = em_read_at(in, from + kOldRecordSize, record.data() + TRM_RECORD_HEAD_SIZE, static_cast<u32>(parts));
      if (ret != 0) break;
      const char* data = record.data() + TRM_RECORD_HEAD_SIZE;
      // The old format gives the root the id 1, while links in memory and in new files name it by
      // an id above 0x80000000. The root's own record keeps 1 and is recognised by its root flag.
      if (node._link_ids[0] == 1) node._link_ids[0] = TRM_ROOT_LIMIT + 1;
      node._root_flag = node._id == 1 ? 1 : 0;
      node._data_hash = hash_of(data, node._data_len);
      node._name_hash = hash_of(data + node._data_len, node._name_len);
      node._create_time = tree->_last_access;
      node._save_time = tree->_last_access;
      // This temporary node has link ids but no link pointers, so encode_head writes zeros for its
      // links; the ids are put over them right after.
      encode_head(node, record.data());
      bb_writer links(record.data() + 12, 20);  // the links as the old record names them
      for (u32 id : node._link_ids) links.u32v(id);
      ret = em_write_at(out, to, record.data(), static_cast<u32>(record.size()));
      to += record.size();
    }
    from += kOldRecordSize + parts;
  }
  if (in != OB_INVALID_FILE) ob_close_ex(in);
  if (out != OB_INVALID_FILE) ob_close_ex(out);
  // Both files are closed before the rename, since some platforms refuse to replace or rename an
  // open file. Up to this point the old file has not been written to.
  if (ret == 0) ret = ob_rename_replace_file(cur.c_str(), tree->_path.c_str());
  tree->_cursor = TRM_RECORDS_START;
  tree->_disabled_in_load = 0;
  tree->_need_compaction = false;
  tree->_busy = false;
  if (ret != 0) {
    // The old file stays for a later try.
    ob_delete_file(cur.c_str());
    return ret;
  }
  return touch(tree);
}

// Leaves a running copy alone, as it changes nothing in the file.
s32 trm_get_total_node_num(trm_tree* tree, u32* count) {
  s32 ret = touch(tree, false);
  if (ret != 0) return ret;
  char word[4];
  ret = em_read_at(tree->_file, 8, word, sizeof word);
  if (ret != 0) return ret;
  *count = em_le32(word);
  return 0;
}

s32 trm_save_total_node_num(trm_tree* tree, u32 count) {
  u32 old = 0;
  // The value read is not used; the call stamps the access and makes sure that the file is open
  // for the write below.
  s32 ret = trm_get_total_node_num(tree, &old);
  if (ret != 0) return ret;
  trm_stop_clear_file(tree);
  char word[4];
  bb_writer w(word, sizeof word);
  w.u32v(count);
  return em_write_at(tree->_file, 8, word, sizeof word);
}

// Writes the 84 bytes in the fixed order that decode_info and the byte offsets in the check rely
// on. Links are stored as the ids of the nodes pointed to, 0 for none.
void trm_copy_node_to_info_store(const trm_node* node, char* out) {
  auto id_of = [](const trm_node* n) { return n ? n->_id : 0u; };
  bb_writer w(out, TRM_NODE_INFO_SIZE);
  w.u32v(node->_id);
  w.u32v(id_of(node->_parent));
  w.u32v(id_of(node->_prev));
  w.u32v(id_of(node->_next));
  w.u32v(id_of(node->_first_child));
  w.u32v(id_of(node->_last_child));
  w.u32v(node->_child_count);
  w.u32v(node->_data_len);
  w.u32v(node->_name_len);
  w.u32v(node->_root_flag);
  w.u64v(node->_data_hash);
  w.u64v(node->_name_hash);
  w.u32v(node->_create_time);
  w.u32v(node->_save_time);
  for (u32 r : node->_reserved) w.u32v(r);
  w.u32v(node->_extra_flag);
  w.u32v(node->_extra_len);
}

// Appends the node's record at the cursor. A node that already has an offset is left alone with
// result 0, so a repeated call adds no second record.
s32 trm_add_node_to_file(trm_tree* tree, trm_node* node) {
  if (node->_offset != 0) return 0;
  s32 ret = touch(tree);
  if (ret != 0) return ret;
  const std::vector<char> record = record_of(*node);
  ret = em_write_at(tree->_file, tree->_cursor, record.data(), static_cast<u32>(record.size()));
  if (ret != 0) return ret;
  note_links(node, record.data());
  // Offset, cursor and _by_offset move only after the write succeeded: after a failed write the
  // node still counts as unsaved, and the next append starts at the same place. Pushing at the
  // back keeps _by_offset in ascending order.
  node->_offset = tree->_cursor;
  tree->_cursor += static_cast<u32>(record.size());
  tree->_by_offset.push_back(node);
  node->_dirty = 0;
  return 0;
}

/* The head at the node's record, when it is valid and the node's (the root's for the root). */
s32 read_own_head(trm_tree* tree, const trm_node* node, char* head) {
  if (node->_offset < TRM_RECORDS_START) return TRM_ERR_NO_NODE;
  s32 ret = em_read_at(tree->_file, node->_offset, head, TRM_RECORD_HEAD_SIZE);
  if (ret != 0) return ret;
  if (em_le16(head) == 0) return TRM_ERR_NO_NODE;
  // The root's id is not compared, because its record can hold another one than the open tree has,
  // such as the 1 of a converted file.
  if (node->_root_flag == 0 && em_le32(head + 8) != node->_id) return TRM_ERR_NO_NODE;
  return 0;
}

// Rewrites only the 92-byte head, so the data and name lengths must still be those of the record
// on disk; other lengths would shift where each later walk looks for the next record. The dirty
// bits stay set on failure, so a later save tries again.
s32 trm_save_node_to_file(trm_tree* tree, trm_node* node) {
  if (node->_dirty == 0) return 0;
  s32 ret = touch(tree);
  if (ret != 0) return ret;
  node->_save_time = now_ms();
  char head[TRM_RECORD_HEAD_SIZE];
  ret = read_own_head(tree, node, head);
  if (ret != 0) return ret;
  encode_head(*node, head);
  ret = em_write_at(tree->_file, node->_offset, head, sizeof head);
  if (ret != 0) return ret;
  note_links(node, head);
  node->_dirty = 0;
  return 0;
}

// Zeroes only the valid flag. The length stays, so walks can still step over the record. The node
// remains in _by_offset and has to be taken out before the next trm_check_node_file, which expects
// a valid record for each entry there.
s32 trm_disable_node_in_file(trm_tree* tree, trm_node* node) {
  s32 ret = touch(tree);
  if (ret != 0) return ret;
  char head[TRM_RECORD_HEAD_SIZE];
  ret = read_own_head(tree, node, head);
  if (ret != 0) return ret;
  return em_write_at(tree->_file, node->_offset, "\0\0", 2);
}

// Returns the next valid record from the cursor on, in the shared g_loaded, skipping disabled
// ones. Null with *error 0 is the end of the file; null with an error means a damaged record or a
// failed file call. After a complete load the cursor stands where the next append goes.
trm_node* trm_get_node_from_file(trm_tree* tree, s32* error) {
  *error = 0;
  s32 ret = touch(tree);
  u64 size = 0;
  if (ret == 0) ret = ob_filesize(tree->_file, &size);
  if (ret != 0) {
    *error = ret;
    return nullptr;
  }
  auto end = [&]() -> trm_node* {
    // The 50th disabled record of one load makes a compaction due; with 49 the flag stays as it
    // was.
    if (tree->_disabled_in_load >= TRM_COMPACT_DISABLED) tree->_need_compaction = true;
    tree->_disabled_in_load = 0;
    return nullptr;
  };
  auto cut_short = [&]() -> trm_node* {
    s32 r = cut_at_cursor(tree);
    if (r != 0) {
      *error = r;
      return nullptr;
    }
    return end();
  };
  for (;;) {
    const u64 at = tree->_cursor;
    if (at >= size) return end();
    const u64 left = size - at;
    // The one byte past the header of a file without records.
    if (at == TRM_RECORDS_START && left == 1) return end();
    if (left < 8) return cut_short();
    char head_bytes[TRM_RECORD_HEAD_SIZE];
    if (em_read_at(tree->_file, at, head_bytes, 8) != 0) return end();
    const head h = head_of(head_bytes);
    // A valid flag above 1, or a valid record too short for its 84 info bytes, leaves no length to
    // trust for finding the next record, so the load stops here instead of skipping ahead.
    if (h.valid > 1 || (h.valid == 1 && h.length < TRM_NODE_INFO_SIZE)) {
      tree->_disabled_in_load = 0;
      *error = TRM_ERR_DAMAGED;
      return nullptr;
    }
    if (at + 8 + h.length > size) return cut_short();
    if (h.valid == 0) {
      tree->_cursor = static_cast<u32>(at + 8 + h.length);
      ++tree->_disabled_in_load;
      continue;
    }
    if (em_read_at(tree->_file, at + 8, head_bytes + 8, TRM_NODE_INFO_SIZE) != 0) {
      tree->_disabled_in_load = 0;
      *error = TRM_ERR_DAMAGED;
      return nullptr;
    }
    g_loaded = trm_node{};
    decode_info(head_bytes + 8, &g_loaded);
    // The parts must add up to the prefix length exactly: a length of 99 fits 84 + 10 + 5 + 0. The
    // sum is 64 bits wide so that huge part lengths cannot wrap into a match.
    if (static_cast<u64>(TRM_NODE_INFO_SIZE) + g_loaded._data_len + g_loaded._name_len + g_loaded._extra_len !=
        h.length) {
      tree->_disabled_in_load = 0;
      *error = TRM_ERR_DAMAGED;
      return nullptr;
    }
    g_loaded._offset = static_cast<u32>(at);
    g_loaded._tree = tree;
    tree->_cursor = static_cast<u32>(at + 8 + h.length);
    return &g_loaded;
  }
}

// Gives null for a nameless node, a name above 512 bytes or a failed read. The buffer is one byte
// longer than the longest name and is zeroed first, so the result ends with a zero.
const char* trm_get_name_from_file(trm_tree* tree, const trm_node* node) {
  std::memset(g_name, 0, sizeof g_name);
  if (node->_name_len == 0 || node->_name_len > TRM_MAX_NAME_LEN) return nullptr;
  if (touch(tree) != 0) return nullptr;
  if (em_read_at(tree->_file, static_cast<u64>(node->_offset) + TRM_RECORD_HEAD_SIZE + node->_data_len, g_name,
                 node->_name_len) != 0) {
    return nullptr;
  }
  return g_name;
}

// On entry *length is the room in buffer, on success the data length. With too little room or a
// null buffer it receives the length needed, so a caller can ask for the size first; a null buffer
// is answered this way even for a node without data.
s32 trm_get_data_from_file(trm_tree* tree, const trm_node* node, char* buffer, u32* length) {
  if (*length < node->_data_len || buffer == nullptr) {
    *length = node->_data_len;
    return KOM_ERR_BUFFER_TOO_SMALL;
  }
  s32 ret = touch(tree);
  if (ret != 0) return ret;
  std::memset(buffer, 0, *length);
  ret = em_read_at(tree->_file, static_cast<u64>(node->_offset) + TRM_RECORD_HEAD_SIZE, buffer, node->_data_len);
  if (ret != 0) return ret;
  *length = node->_data_len;
  return 0;
}

// Walks the file and _by_offset side by side, so each valid record must lie at the offset of the
// next listed node, carry its id and link only to known nodes. count is the number of valid
// records the caller expects.
s32 trm_check_node_file(trm_tree* tree, u32 count) {
  s32 ret = touch(tree);
  if (ret != 0) return ret;
  const u64 size = em_file_size(tree->_file);
  em_window_reader window(tree->_file);
  u32 found = 0;
  // The nodes with records, in file order: each valid record must be the next of them.
  const std::vector<trm_node*>& order = tree->_by_offset;
  size_t next = 0;
  auto node_of = [&](u32 at) -> trm_node* {
    if (next >= order.size() || order[next]->_offset != at) return nullptr;
    return order[next++];
  };
  // A link id is in the tree when it is the one the node's last written head held (those name
  // live nodes, see trm_node), else when the map has it.
  auto linked = [&](u32 id, u32 written) {
    // Comparing with the last written id first spares a map lookup for most links; the map is
    // asked only when the file differs from what was noted.
    return id == 0 || id == written || trm_is_root_id(id) || tree->_nodes.count(id) == 1;
  };
  // The + 1 leaves out the single byte behind the header of a file without records: for 77 bytes,
  // 76 + 1 < 77 is false and nothing is read.
  for (u64 at = TRM_RECORDS_START; at + 1 < size;) {
    const char* p = window.at(at, TRM_RECORD_HEAD_SIZE);
    if (p == nullptr) return KOM_ERR_SHORT_READ;
    const head h = head_of(p);
    if (h.valid > 1) return TRM_ERR_NO_MATCH;
    if (h.valid == 1) {
      const char* info = p + 8;
      trm_node* n = node_of(static_cast<u32>(at));
      const u32 id = em_le32(info);
      // Either mark makes the record the root's: a converted root has the id 1 with root flag 1.
      const bool is_root = em_le32(info + 36) == 1 || trm_is_root_id(id);
      if (n == nullptr || (is_root ? n != &tree->_root : n->_id != id)) return TRM_ERR_NO_NODE;
      for (int i = 0; i < 5; ++i)
        if (!linked(em_le32(info + 4 + 4 * i), n->_link_ids[i])) return TRM_ERR_NO_NODE;
      ++found;
    }
    at += 8 + static_cast<u64>(h.length);
  }
  // The second condition catches nodes in memory whose records the file no longer has as valid,
  // even when the number of records fits.
  return found == count && next == order.size() ? 0 : TRM_ERR_NO_NODE;
}

s32 trm_backup_file(trm_tree* tree) {
  if (tree->_busy) return 0;
  // The test sees the value before the increment: ten calls find 0 to 9 and return, and the
  // eleventh finds 10, resets the count and copies.
  if (tree->_backup_calls++ < kBackupEvery) return 0;
  tree->_backup_calls = 0;
  // The file is closed for the copy and stays closed; the next touch opens it again.
  trm_close_file(tree, 1);
  tree->_busy = true;
  s32 ret = copy_over(tree->_path, trm_file_with_suffix(tree, ".bak"));
  tree->_busy = false;
  return ret;
}

// Sets the current file aside as ".old" and moves the backup to its place. Returns 1 when the
// backup is now the tree file, otherwise 0. The rename uses the backup up, so a second recovery
// finds none until trm_backup_file has made another.
s32 trm_recover_file(trm_tree* tree) {
  if (tree->_busy) return 0;
  trm_close_file(tree, 1);
  const std::string bak = trm_file_with_suffix(tree, ".bak");
  if (ob_file_exist(tree->_path.c_str()))
    ob_rename_replace_file(tree->_path.c_str(), trm_file_with_suffix(tree, ".old").c_str());
  tree->_cursor = TRM_RECORDS_START;
  if (!ob_file_exist(bak.c_str())) return 0;
  tree->_busy = true;
  const s32 ret = ob_rename_replace_file(bak.c_str(), tree->_path.c_str());
  tree->_busy = false;
  return ret == 0 ? 1 : 0;
}

s32 trm_is_tree_file_need_clear_up(trm_tree* tree) {
  // Compaction waits for a file that is closed and has been left alone for more than 300000 ms, so
  // it does not compete with running accesses.
  const bool idle = static_cast<s32>(now_ms() - tree->_last_access) > static_cast<s32>(TRM_COMPACT_AFTER_MS);
  return tree->_file == OB_INVALID_FILE && idle && tree->_need_compaction && !tree->_busy ? 1 : 0;
}

// Copies the header and the valid records to ".tmp" and renames it over the tree file, which drops
// the disabled records. Records change their offsets, but the _offset values of nodes in memory
// are not adjusted, so the tree has to be loaded again afterwards.
s32 trm_clear_file_impl(trm_tree* tree) {
  trm_close_file(tree, 1);
  tree->_busy = true;
  const std::string tmp = trm_file_with_suffix(tree, ".tmp");
  ob_file in = OB_INVALID_FILE;
  ob_file out = OB_INVALID_FILE;
  s32 ret = 0;
  if (ob_file_exist(tmp.c_str())) ret = ob_delete_file(tmp.c_str());
  if (ret == 0) ret = create_sized(tmp, &out);
  if (ret == 0) ret = ob_open_ex(tree->_path.c_str(), OB_OPEN_RDONLY, &in);
  const u64 size = ret == 0 ? em_file_size(in) : 0;
  // Whole records gather in a block that goes out in one write.
  std::vector<char> block;
  u64 written = 0;
  auto flush = [&]() {
    if (ret == 0 && !block.empty()) ret = em_write_at(out, written, block.data(), static_cast<u32>(block.size()));
    written += block.size();
    block.clear();
  };
  if (ret == 0) {
    // The first 76 bytes go over unchanged, version and counter included. With no valid record the
    // new file keeps the 77 bytes that create_sized gave it.
    block.resize(TRM_RECORDS_START);
    ret = em_read_at(in, 0, block.data(), TRM_RECORDS_START);
  }
  em_window_reader window(in);
  for (u64 at = TRM_RECORDS_START; ret == 0 && at + 1 < size;) {
    const char* p = window.at(at, 8);
    if (p == nullptr) break;
    const head h = head_of(p);
    const u64 whole = 8 + static_cast<u64>(h.length);
    if (at + whole > size) {
      ret = KOM_ERR_SHORT_READ;
      break;
    }
    if (h.valid != 0) {
      // Flushing before a record that would pass 1 MiB keeps records whole within a block. A
      // single record larger than that gets a block of its own and is read directly instead of
      // through the window.
      if (block.size() + whole > kCopyBlock) flush();
      if (ret != 0) break;
      const size_t from = block.size();
      block.resize(from + whole);
      if (whole <= kCopyBlock) {
        const char* rec = window.at(at, static_cast<u32>(whole));
        if (rec == nullptr) ret = KOM_ERR_SHORT_READ;
        else std::memcpy(block.data() + from, rec, whole);
      } else {
        ret = em_read_at(in, at, block.data() + from, static_cast<u32>(whole));
      }
    }
    at += whole;
  }
  flush();
  if (in != OB_INVALID_FILE) ob_close_ex(in);
  if (out != OB_INVALID_FILE) ob_close_ex(out);
  // _busy was set at the start; finding it cleared means that an access stopped the copy, so the
  // result is dropped and the tree file stays as it is.
  if (ret == 0 && !tree->_busy) ret = -1;
  if (ret == 0) ret = ob_rename_replace_file(tmp.c_str(), tree->_path.c_str());
  // The cursor returns to the first record whatever the outcome, so a load must walk the file
  // before the next append, which would otherwise overwrite that record. After a failure
  // _need_compaction stays set, and the new access stamp delays the next try.
  tree->_cursor = TRM_RECORDS_START;
  tree->_busy = false;
  tree->_last_access = now_ms();
  if (ret != 0) return ret;
  tree->_need_compaction = false;
  return 0;
}
