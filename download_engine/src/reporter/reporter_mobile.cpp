/*
 * Appends user actions to a file and uploads them in batches, so that they survive until the
 * server has them. reporter_mobile_user_action_to_file only adds at the end; reporter_from_file
 * reads from the header's start, packs what fits and notes where the batch ends.
 * reporter_from_file_callback then moves the start to that end and sends the next batch, or
 * empties the file. Since the start moves only on acknowledgement, an unacknowledged batch is read
 * and sent again. Every step depends on the path set by reporter_init.
 */
#include "reporter/reporter_mobile.h"

#include <cstring>
#include <string>
#include <vector>

#include "asyn_frame/device.h"
#include "common/bytebuffer_fields.h"
#include "common/ob_peerid.h"
#include "common/ob_string.h"
#include "common/ob_version.h"
#include "interface/ob_device_info.h"
#include "interface/ob_fs.h"
#include "interface/ob_os.h"
#include "reporter/reporter_cmd_builder.h"
#include "reporter/reporter_impl.h"
#include "reporter/reporter_interface.h"
#include "reporter/reporter_setting.h"

namespace {

constexpr u32 kUploadBuffer = 2048;
// Five u32 words, written last, once the record count and total length are known.
constexpr u32 kUploadHeader = 20;
constexpr u32 kRecordHead = 12;     // u32 1, u32 0, u32 L
constexpr u32 kMinRecordLeft = 13;  // a record leaves at least this many bytes before the end
// The 2048-byte buffer less the 20-byte header and the record's own 4-byte length word.
constexpr u32 kLargestFitting = 2024;

std::string g_dir;
std::string g_file;
s32 g_partner = 0;

// Closes the file on every return path. Closing early is allowed, as the handle is then marked
// invalid and the destructor does nothing.
struct file_closer {
  ob_file f = OB_INVALID_FILE;
  void close() {
    if (f != OB_INVALID_FILE) ob_close_ex(f);
    f = OB_INVALID_FILE;
  }
  ~file_closer() { close(); }
};

int write_header(ob_file f, u64 start, u64 end) {
  char h[RP_UAC_HEADER_LEN];
  bb_writer w(h, sizeof h);
  w.u64v(start);
  w.u64v(end);
  u32 n = 0;
  return ob_pwrite(f, h, sizeof h, 0, &n);
}

// got tells the caller an empty read from a short one: fewer than 16 bytes make the reader fail,
// with got showing how many there were.
int read_header(ob_file f, u64* start, u64* end, u32* got) {
  char h[RP_UAC_HEADER_LEN] = {};
  int ret = ob_pread(f, h, sizeof h, 0, got);
  if (ret != SUCCESS) return ret;
  bb_reader r(h, static_cast<s32>(*got), OB_ERR_BUFFER_SHORT);
  r.get(start);
  r.get(end);
  return r.result();
}

// The file emptied to its header (re-created when it held more than that).
int reset_file(u64 size) {
  if (size > RP_UAC_HEADER_LEN) ob_delete_file(g_file.c_str());
  file_closer fc;
  int ret = ob_open_ex(g_file.c_str(), OB_OPEN_RDWR_CREATE, &fc.f);
  if (ret != SUCCESS) return ret;
  return write_header(fc.f, RP_UAC_HEADER_LEN, 0);
}

// The place of the peer id inside a record's bytes from its offset 12 on: after the command id
// and the version block, past the block's length word.
s64 peer_id_place(const char* from12, u32 n) {
  bb_reader r(const_cast<char*>(from12), static_cast<s32>(n), -1);
  u32 cmd = 0, version_len = 0, id_len = 0;
  r.get(&cmd);
  r.get(&version_len);
  r.skip(version_len);
  r.get(&id_len);
  if (!r.ok() || id_len != PEER_ID_SIZE || r.left() < static_cast<s32>(PEER_ID_SIZE)) return -1;
  return r.cursor() - from12;
}

}  // namespace

int reporter_init(const char* directory, u32 length) {
  if (directory == nullptr || length > RP_MAX_DIR_LEN) return -1;
  g_dir.assign(directory, length);
  // The slash lets the file name be appended directly, and also makes g_dir non-empty, which
  // reporter_uninit takes as the sign that a directory is set.
  if (g_dir.empty() || g_dir.back() != '/') g_dir += '/';
  g_file = g_dir + "uac";
  return SUCCESS;
}

int reporter_uninit(void) {
  if (g_dir.empty()) return SUCCESS;
  // Must run before the path is cleared. The directory is forgotten even if this write fails, and
  // the error is still returned.
  const int ret = reporter_mobile_user_action_to_file(0, RP_ACTION_EXIT, nullptr, 0);
  g_dir.clear();
  g_file.clear();
  return ret;
}

const char* get_action_filename(void) { return g_file.c_str(); }

int reporter_set_version(const char* version, u32 length, s32 product, s32 partner) {
  if (version == nullptr) return OB_ERR_INVALID_ARGUMENT;
  g_partner = partner;
  char os[64] = {};
  ob_get_os(os, sizeof os);
  char suffix[OB_VERSION_SIZE];
  // Stops at a NUL or at length, whichever comes first, so the text need not be terminated.
  const std::string text(version, strnlen(version, length));
  ob_snprintf(suffix, sizeof suffix, "%d_%s@%s", product, text.c_str(), os);
  return set_ko_version(suffix);
}

int reporter_new_install(s32 force) {
  if (g_file.empty()) return -1;
  // Tested before anything is appended, since appending creates the file. reset_file creates it
  // again after emptying, so uploaded records don't bring a second install record.
  if (force != 0 || ob_file_exist(g_file.c_str()) == 0) {
    const int ret = reporter_mobile_user_action_to_file(0, RP_ACTION_INSTALL, nullptr, 0);
    if (ret != SUCCESS) return ret;
  }
  return reporter_mobile_user_action_to_file(0, RP_ACTION_LAUNCH, nullptr, 0);
}

int reporter_mobile_user_action_to_file(u32 argument, u32 action, const char* data, u32 length) {
  if (g_file.empty() || (data == nullptr && length != 0)) return -1;
  char version[OB_VERSION_SIZE] = {};
  get_version(version, sizeof version);
  const u32 version_len = static_cast<u32>(std::strlen(version));
  u32 now = 0;
  ob_time(&now);
  // Comes to 60 bytes plus the version and the data: a 20-byte version without data gives 80, and
  // L is then 68. The sum is 64-bit so that a huge length can't wrap past the limit.
  const u64 size = kRecordHead + 4 + 4 + version_len + 4 + PEER_ID_SIZE + 4 + 4 + 4 + 4 +
                   static_cast<u64>(length) + 4;
  if (size > RP_UAC_MAX_RECORD) return -1;
  std::vector<char> record(size);
  bb_writer w(record.data(), static_cast<u32>(size));
  w.u32v(1);
  w.u32v(0);
  w.u32v(static_cast<u32>(size) - kRecordHead);
  w.u32v(RP_CMD_USER_ACTION);
  w.block(version, version_len);
  w.u32v(PEER_ID_SIZE);
  w.zeros(PEER_ID_SIZE);
  w.u32v(now);
  w.u32v(action);
  w.u32v(argument);
  w.block(data, length);
  w.u32v(static_cast<u32>(g_partner));
  if (w.result() != SUCCESS) return -1;

  file_closer fc;
  int ret = ob_open_ex(g_file.c_str(), OB_OPEN_RDWR_CREATE, &fc.f);
  if (ret != SUCCESS) return ret;
  u64 file_size = 0;
  ret = ob_filesize(fc.f, &file_size);
  if (ret != SUCCESS) return ret;
  // Tested before appending, so a file of exactly 1,023,999 bytes still takes one more record.
  if (file_size > RP_UAC_MAX_FILE) return REPORTER_ERR_UAC_FULL;
  // A new file, or one with no more than a header, gets a fresh header before its first record.
  if (file_size <= RP_UAC_HEADER_LEN) {
    ret = write_header(fc.f, RP_UAC_HEADER_LEN, 0);
    if (ret != SUCCESS) return ret;
    file_size = RP_UAC_HEADER_LEN;
  }
  u32 written = 0;
  // The header is left alone, so appending doesn't disturb a batch already on its way.
  return ob_pwrite(fc.f, record.data(), static_cast<u32>(size), file_size, &written);
}

int reporter_from_file(void) {
  // The header can describe only one batch, so a second must not start while a 9101 is pending.
  if (g_file.empty() || reporter_device_has_cmd(REPORTER_DEVICE_EMBED, RP_CMD_USER_ACTION)) {
    return SUCCESS;
  }
  std::vector<char> packet(kUploadBuffer);
  u32 used = kUploadHeader;
  u32 count = 0;
  u64 file_size = 0;
  u64 start = 0, end = 0;
  {
    file_closer fc;
    // Opened without creating: an absent file means no records, and making one here would hide a
    // first install from reporter_new_install.
    if (ob_open_ex(g_file.c_str(), OB_OPEN_RDWR, &fc.f) != SUCCESS) return SUCCESS;
    if (ob_filesize(fc.f, &file_size) != SUCCESS || file_size == 0) return SUCCESS;
    u32 got = 0;
    if (read_header(fc.f, &start, &end, &got) != SUCCESS) {
      if (got == 0) return SUCCESS;
      fc.close();
      return reset_file(file_size);
    }
    u64 pos = start;
    bool damaged = false;
    char char_peer_id[PEER_ID_SIZE + 1] = {};
    get_peerid(char_peer_id, sizeof char_peer_id);
    while (count < RP_UAC_BATCH && pos != file_size) {
      // pos is compared with file_size before the subtraction, which would wrap if pos lay beyond
      // the end.
      if (pos < RP_UAC_HEADER_LEN || pos > file_size || file_size - pos < kMinRecordLeft) {
        damaged = true;
        break;
      }
      char head[kRecordHead];
      u32 got_head = 0;
      if (ob_pread(fc.f, head, kRecordHead, pos, &got_head) != SUCCESS || got_head != kRecordHead) {
        damaged = true;
        break;
      }
      bb_reader hr(head, kRecordHead, -1);
      u32 one = 0, zero = 0, l = 0;
      hr.get(&one);
      hr.get(&zero);
      hr.get(&l);
      if (pos + kRecordHead + l > file_size) {
        damaged = true;
        break;
      }
      if (used + 4 + l > kUploadBuffer) {
        // A record that merely doesn't fit now waits for the next batch. One too long even for an
        // empty packet would block the queue for good, so it counts as damage.
        if (l > kLargestFitting) damaged = true;
        break;
      }
      bb_writer lw(packet.data() + used, 4);
      lw.u32v(l);
      char* body = packet.data() + used + 4;
      u32 got_body = 0;
      if (l > 0 && (ob_pread(fc.f, body, l, pos + kRecordHead, &got_body) != SUCCESS ||
                    got_body != l)) {
        damaged = true;
        break;
      }
      const s64 place = peer_id_place(body, l);
      // Only the copy in the packet gets the peer id; the file keeps its zeros.
      if (place >= 0) std::memcpy(body + place, char_peer_id, PEER_ID_SIZE);
      used += 4 + l;
      pos += kRecordHead + l;
      ++count;
    }
    // Damage empties the file, but records already copied into the packet are still sent below.
    if (damaged) {
      fc.close();
      reset_file(file_size);
    } else if (pos > start) {
      // Only the end, at offset 8, is written, and before the commit, so that the callback finds
      // it.
      end = pos;
      char h[8];
      bb_writer ew(h, sizeof h);
      ew.u64v(end);
      u32 n = 0;
      ob_pwrite(fc.f, h, sizeof h, 8, &n);
    }
  }
  if (count == 0) return SUCCESS;
  const u32 seq = reporter_get_seq();
  bb_writer w(packet.data(), kUploadHeader);
  w.u32v(RP_EMB_VERSION);
  w.u32v(seq);
  // Counts the bytes after the first three words: one record with L 68 gives used 92 and a length
  // of 80.
  w.u32v(used - 12);
  w.u32v(count);
  w.u32v(0);
  char* request = nullptr;
  u32 request_len = 0;
  int ret = emb_reporter_package_stat_cmd(packet.data(), used, &request, &request_len);
  if (ret != SUCCESS) return ret;
  return reporter_commit_cmd(REPORTER_DEVICE_EMBED, RP_CMD_USER_ACTION, request, request_len,
                             nullptr, seq);
}

// The acknowledged command must be off the device's list by now, or reporter_from_file returns
// without sending.
int reporter_from_file_callback(void) {
  if (g_file.empty()) return SUCCESS;
  u64 file_size = 0, start = 0, end = 0;
  {
    file_closer fc;
    if (ob_open_ex(g_file.c_str(), OB_OPEN_RDWR, &fc.f) != SUCCESS) return SUCCESS;
    u32 got = 0;
    if (ob_filesize(fc.f, &file_size) != SUCCESS ||
        read_header(fc.f, &start, &end, &got) != SUCCESS) {
      fc.close();
      return reset_file(file_size);
    }
    // With twelve 80-byte records the file is 976 bytes and the first batch ends at 816, so the
    // start moves there. The second ends at 976, the file's end, and the file is emptied.
    if (end < file_size && end >= start + kRecordHead) {
      const int ret = write_header(fc.f, end < RP_UAC_HEADER_LEN ? RP_UAC_HEADER_LEN : end, 0);
      if (ret != SUCCESS) return ret;
      // reporter_from_file opens the file itself, so this handle is closed first.
      fc.close();
      return reporter_from_file();
    }
  }
  return reset_file(file_size);
}
