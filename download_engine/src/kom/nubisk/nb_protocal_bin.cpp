/*
 * Builds the binary commands for the cloud server and reads the replies to them. A builder checks
 * its arguments, sizes its fields, lets begin write the head and session fields, appends its own
 * fields in wire order and ends in finish, which enciphers the buffer in place. A parser deciphers
 * through open_reply and then reads strictly in order, since a field's position is known only from
 * the fields before it; results are handed out once the reads have succeeded. Nothing is kept
 * between calls, though the BitTorrent builder also consults the task cache.
 */
#include "kom/nubisk/nb_protocal_bin.h"

#include <cstring>
#include <string>
#include <vector>

#include "common/bytebuffer_fields.h"
#include "common/ob_iconv.h"
#include "common/ob_utility.h"
#include "interface/ob_fs.h"
#include "kom/em_common/em_file_io.h"
#include "kom/em_common/em_link.h"
#include "kom/em_torrent_parser/em_torrent_parser.h"
#include "kom/nubisk/nb_task_map.h"
#include "res_query/res_query_packet.h"

namespace {

// PKCS#7 adds 1 to 16 bytes; the full 16 are needed when the plain body already ends on a block
// boundary.
constexpr u32 kPadRoom = 16;
constexpr u32 kMaxGbkText = 1024;
constexpr u32 kMaxUserInfoKey = 64;
constexpr u32 kMaxUserInfoText = 1024;
constexpr u32 kMaxBtTitle = 512;
constexpr u64 kSmallestChosenFile = 5120;
constexpr char kPaddingFile[] = "_____padding_file";
constexpr u32 kMagnetIndexes = 1500;

/* A text as the command sends it: converted to GBK when that succeeds (at most max bytes), else
 * as it is. */
std::string gbk_text(const char* text, u32 max) {
  // Bytes past max are never read, so the text need not be terminated within them. Null is not
  // accepted here; callers rule it out.
  const u32 n = static_cast<u32>(strnlen(text, max));
  if (n == 0) return "";
  std::string out(max, '\0');
  u32 len = max;
  if (ob_any_format_to_gbk(text, n, out.data(), &len) != 0 || len == 0 || len > max) return std::string(text, n);
  out.resize(len);
  return out;
}

/* The head and the session's fields of a command whose fields after the VIP level take rest
 * bytes: the writer positioned after them, or false when the packet cannot fit. */
bool begin(const nb_cmd_session* s, u16 command, u32 rest, char* out, u32 room, u32* plain, bb_writer* w) {
  // rest must equal exactly the bytes the caller writes afterwards, because the plain length and
  // the head are fixed from it now. With a 16-byte jumpkey and rest 0, n is 20 + 4 + 16 + 8 + 1 =
  // 49, the head gets 37, and padding the 37-byte body to 48 gives a 60-byte packet. The 4ull
  // keeps the sum in 64 bits, so large lengths cannot wrap past the room check.
  const u64 n = NB_HEAD_LEN + 4ull + s->jumpkey_len + 8 + 1 + rest;
  if (n + kPadRoom > room) return false;
  *plain = static_cast<u32>(n);
  const nb_pt_header h = {NB_PROTOCOL_VERSION, s->sequence, static_cast<u32>(n - 12), NB_PRODUCT_FLAG, 0, command};
  nb_pt_set_header(out, room, &h);
  *w = bb_writer(out + NB_HEAD_LEN, static_cast<u32>(n - NB_HEAD_LEN));
  w->block(s->jumpkey, s->jumpkey_len);
  w->u64v(s->user_id);
  // Only the low byte is sent, as a signed value: -1 goes out as 0xFF.
  w->u8v(static_cast<u8>(static_cast<s8>(s->vip_level)));
  return true;
}

// A writer error is caught here, so builders need not check each field. The plain length is stored
// first because the cipher takes it as input and replaces it with the enciphered length.
s32 finish(const bb_writer& w, char* out, u32 plain, u32* length) {
  if (w.result() != SUCCESS) return -1;
  *length = plain;
  return nb_aes_encrypt(out, length) == SUCCESS ? SUCCESS : -1;
}

// A null jumpkey is accepted only with length 0, which sends an empty block.
bool valid(const nb_cmd_session* s, char* out, u32* length) {
  return s != nullptr && out != nullptr && length != nullptr && (s->jumpkey != nullptr || s->jumpkey_len == 0);
}

/* Deciphers a reply and gives a reader after its 20 leading bytes; -1 when it is malformed. */
s32 open_reply(char* reply, u32 length, u32 max, bb_reader* r) {
  // Deciphering overwrites the buffer, so a reply can be opened only once. The callers choose max:
  // the receive buffer's size, or no real limit for the BitTorrent create reply.
  if (reply == nullptr || length > max) return -1;
  u32 n = length;
  if (nb_aes_decrypt(reply, &n) != SUCCESS || n < NB_HEAD_LEN) return -1;
  *r = bb_reader(reply + NB_HEAD_LEN, static_cast<s32>(n - NB_HEAD_LEN), -1);
  return SUCCESS;
}

// Reports nothing itself: a bad length or a text running past the end is meant to show in the
// caller's later r.ok().
void skip_text(bb_reader* r) {
  u32 n = 0;
  r->get(&n);
  r->skip(n);
}

// As skip_text, but a length above max marks the whole reply malformed even if the bytes are
// there.
void skip_block(bb_reader* r, u32 max) {
  u32 n = 0;
  r->get(&n);
  if (n > max) r->fail();
  r->skip(n);
}

}  // namespace

// Four u32 and two u16 make the 20 bytes of NB_HEAD_LEN; a new field would have to change that
// constant and the reader below together.
s32 nb_pt_set_header(char* buffer, u32 size, const nb_pt_header* h) {
  if (buffer == nullptr || h == nullptr || size < NB_HEAD_LEN) return -1;
  bb_writer w(buffer, NB_HEAD_LEN);
  w.u32v(h->version);
  w.u32v(h->sequence);
  w.u32v(h->length);
  w.u32v(h->product_flag);
  w.u16v(h->reserved);
  w.u16v(h->command);
  return w.result() == SUCCESS ? SUCCESS : -1;
}

// Must read in the order nb_pt_set_header writes. The const_cast only satisfies the reader's
// constructor; the buffer is just read.
s32 nb_pt_get_header(const char* buffer, u32 size, nb_pt_header* h) {
  if (buffer == nullptr || h == nullptr || size < NB_HEAD_LEN) return -1;
  bb_reader r(const_cast<char*>(buffer), NB_HEAD_LEN, -1);
  r.get(&h->version);
  r.get(&h->sequence);
  r.get(&h->length);
  r.get(&h->product_flag);
  r.get(&h->reserved);
  r.get(&h->command);
  return r.result();
}

s32 nb_aes_encrypt(char* packet, u32* length) { return res_query_aes_encrypt(packet, length); }

// The smallest accepted length is 28, a 12-byte head and one block; 44 passes too, while 40 is
// refused because 40 % 16 is 8, not 12.
s32 nb_aes_decrypt(char* packet, u32* length) {
  if (packet == nullptr || length == nullptr) return -1;
  // Unlike the hub's replies, a reply here is always enciphered: at least one whole block.
  if (*length < HUB_PACKET_HEADER_LEN + 16 || *length % 16 != HUB_PACKET_HEADER_LEN) return -1;
  return aes_decrypt(packet, length) == SUCCESS ? SUCCESS : -1;
}

s32 nb_build_req_commit_task(const nb_cmd_session* s, const t_enb_create_task_req* req, char* out, u32 room, u32* length) {
  if (!valid(s, out, length) || req == nullptr) return -1;
  const std::string url = gbk_text(req->_url, kMaxGbkText);
  const u32 second = static_cast<u32>(strnlen(req->_second_url, sizeof req->_second_url));
  const std::string title = gbk_text(req->_title, kMaxGbkText);
  // Counts every field written after the tail length itself: 36 fixed bytes plus the three texts.
  // A 30-byte URL, no second URL and a 10-byte title give 76, and rest is then 1 + 4 + 4 + 76 =
  // 85.
  const u32 tail = 4 + static_cast<u32>(url.size()) + 4 + second + 4 + 4 + static_cast<u32>(title.size()) + 4 + 4 + 8 + 4;
  bb_writer w(nullptr, 0);
  u32 plain = 0;
  if (!begin(s, NB_CMD_CREATE, 1 + 4 + 4 + tail, out, room, &plain, &w)) return -1;
  w.u8v(static_cast<u8>(static_cast<s8>(req->_flag)));
  w.u32v(1);
  w.u32v(tail);
  w.block(url.data(), static_cast<u32>(url.size()));
  // Unlike the URL and the title, the second URL goes out as given, without conversion to GBK.
  w.block(req->_second_url, second);
  w.u32v(0);
  w.block(title.data(), static_cast<u32>(title.size()));
  w.u32v(0);
  w.u32v(0);
  w.u64v(req->_value);
  w.u32v(1);
  return finish(w, out, plain, length);
}

namespace {

// Frees the parsed seed on every return path of the builder below; for a magnet link the release
// is called with info still null.
struct seed_holder {
  t_kom_seed_info* info = nullptr;
  ~seed_holder() { em_tp_release_seed_info(info); }
};

// Closes the seed file on the early returns too, and does nothing when the open failed.
struct file_holder {
  ob_file f = OB_INVALID_FILE;
  ~file_holder() {
    if (f != OB_INVALID_FILE) ob_close_ex(f);
  }
};

}  // namespace

s32 nb_build_bt_req_commit_task(const nb_cmd_session* s, const t_enb_create_bt_task_req* req, char* out, u32 room,
                                u32* length) {
  if (!valid(s, out, length) || req == nullptr) return -1;
  // A seed path wins over a magnet link when both are given; the link is then not looked at.
  const bool by_seed = req->_seed_path != nullptr && req->_seed_path[0] != '\0';
  seed_holder seed;
  u8 info_hash[20] = {};
  char magnet_name[EM_LINK_NAME_SIZE] = {};
  if (by_seed) {
    if (const s32 ret = em_tp_get_seed_info(req->_seed_path, 2, &seed.info); ret != 0) return ret;
    std::memcpy(info_hash, seed.info->_info_hash, sizeof info_hash);
  } else if (req->_magnet_url != nullptr && req->_magnet_url[0] != '\0') {
    if (const s32 ret = em_parse_magnet_url(req->_magnet_url, info_hash, magnet_name, nullptr); ret != 0) return ret;
  } else {
    return KOM_ERR_BAD_SEED_PATH;
  }
  // The cache is searched by info hash in hex, 40 digits for 20 bytes, with the terminator set by
  // hand. A hit with a nonzero id ends the call before anything is written to out.
  t_enb_eigenvalue_key key{1, nullptr, 0, ""};
  str2hex(info_hash, 20, key._hex, 40);
  key._hex[40] = '\0';
  u64 cached = 0;
  if (nb_get_task_id_by_eigenvalue(&key, &cached) == 0 && cached != 0) return KOM_ERR_TASK_EXIST;

  const char* title_text = req->_title != nullptr && req->_title[0] != '\0' ? req->_title
                           : by_seed                                        ? seed.info->_title
                                                                            : magnet_name;
  const std::string title = gbk_text(title_text, kMaxBtTitle);
  const u32 file_num = by_seed ? seed.info->_file_num : 0;
  // The upper bound on the number of indexes holds only for a seed, as a magnet link does not tell
  // its file count.
  if (req->_file_index_num != 0 && (req->_file_indexes == nullptr || (by_seed && req->_file_index_num > file_num))) {
    return OB_ERR_INVALID_ARGUMENT;
  }
  // What goes before the torrent block; the room left keeps the 16 bytes of padding.
  const u64 before = NB_HEAD_LEN + 4ull + s->jumpkey_len + 8 + 1 + 1 + 4 + 40 + 4 + title.size() + 4;
  if (before + kPadRoom > room) return -1;
  // With no jumpkey and a 10-byte title, before is 96, so a 16,384-byte room leaves 16,384 - 16 -
  // 96 = 16,272 bytes for the torrent block and the indexes.
  u64 left = room - kPadRoom - before;

  std::string torrent;
  if (by_seed) {
    file_holder file;
    if (ob_open_ex(req->_seed_path, OB_OPEN_RDONLY, &file.f) != 0) return KOM_ERR_BAD_SEED_PATH;
    const u64 size = em_file_size(file.f);
    if (size == 0) return KOM_ERR_NO_SIZE;
    // The 8 covers the torrent's length and the index count, and 4 bytes are reserved per file.
    // With 16,272 left and 100 files, a seed up to 15,864 bytes is sent whole; a larger one leaves
    // torrent empty.
    if (size + 8 + 4ull * file_num <= left) {
      torrent.resize(static_cast<size_t>(size));
      if (const s32 ret = em_read_at(file.f, 0, torrent.data(), static_cast<u32>(size)); ret != 0) return ret;
    }
  }
  left -= 4 + torrent.size();

  std::vector<u32> indexes;
  // For a seed this reserves space for all its files, even when the request names fewer.
  const u64 index_room = 4 + 4ull * (by_seed ? file_num : req->_file_index_num);
  if (index_room > left) return KOM_ERR_BUFFER_TOO_SMALL;
  if (req->_file_index_num != 0) {
    indexes.assign(req->_file_indexes, req->_file_indexes + req->_file_index_num);
  } else if (by_seed) {
    for (u32 i = 0; i < file_num; ++i) {
      const t_kom_seed_file& f = seed.info->_files[i];
      // Compares the prefix only, so names with anything after it count as padding too. The size
      // test is strict: 5,120 bytes is left out, 5,121 is chosen.
      const bool padding = f._file_name != nullptr && std::strncmp(f._file_name, kPaddingFile, sizeof kPaddingFile - 1) == 0;
      if (f._file_size > kSmallestChosenFile && !padding) indexes.push_back(f._file_index);
    }
    if (indexes.empty()) return KOM_ERR_BAD_SEED_PATH;
  } else {
    const u64 spare = left >= 36 ? left - 36 : 0;
    // 6003 / 4 is still 1,500, so the two branches meet without a jump: a spare of 400 gives
    // indexes 0 to 99, and 6,000 or more gives 0 to 1,499. Less than 36 bytes left gives none.
    const u32 n = spare <= 6003 ? static_cast<u32>(spare / 4) : kMagnetIndexes;
    for (u32 i = 0; i < n; ++i) indexes.push_back(i);
  }

  // Repeats the field sizes summed in before, now with the real torrent and index lengths; a field
  // added to one sum must be added to the other and to the writes below.
  const u64 rest = 1 + 4 + 40 + 4 + title.size() + 4 + 4 + torrent.size() + 4 + 4ull * indexes.size();
  bb_writer w(nullptr, 0);
  u32 plain = 0;
  if (!begin(s, NB_CMD_BT_CREATE, static_cast<u32>(rest), out, room, &plain, &w)) return -1;
  w.u8v(static_cast<u8>(static_cast<s8>(req->_flag)));
  w.block(key._hex, 40);
  w.block(title.data(), static_cast<u32>(title.size()));
  w.u32v(0);
  w.block(torrent.data(), static_cast<u32>(torrent.size()));
  w.u32v(static_cast<u32>(indexes.size()));
  for (u32 i : indexes) w.u32v(i);
  return finish(w, out, plain, length);
}

s32 nb_build_req_delete_task(const nb_cmd_session* s, u64 task_id, char* out, u32 room, u32* length) {
  if (!valid(s, out, length)) return -1;
  bb_writer w(nullptr, 0);
  u32 plain = 0;
  if (!begin(s, NB_CMD_DELETE, 1 + 4 + 8, out, room, &plain, &w)) return -1;
  w.u8v(2);
  w.u32v(1);
  w.u64v(task_id);
  return finish(w, out, plain, length);
}

s32 nb_build_req_delay_task(const nb_cmd_session* s, u64 task_id, char* out, u32 room, u32* length) {
  if (!valid(s, out, length)) return -1;
  bb_writer w(nullptr, 0);
  u32 plain = 0;
  if (!begin(s, NB_CMD_RENEW, 4 + 8, out, room, &plain, &w)) return -1;
  w.u32v(1);
  w.u64v(task_id);
  return finish(w, out, plain, length);
}

s32 nb_build_req_get_user_info_task(const nb_cmd_session* s, char* out, u32 room, u32* length) {
  if (!valid(s, out, length)) return -1;
  bb_writer w(nullptr, 0);
  u32 plain = 0;
  if (!begin(s, NB_CMD_USER_INFO, 0, out, room, &plain, &w)) return -1;
  return finish(w, out, plain, length);
}

// Cloud codes 3 and 4 fall to the default as well, so a cloud 3 becomes 4 while a cloud 2 becomes
// 3. The mapping must therefore be applied once only.
u32 nb_map_task_status(u32 status) {
  switch (status) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 3;
    case 5: return 2;
    default: return 4;
  }
}

// Takes the cloud's raw statuses but gives a status already in the records' numbering, so the
// result must not go through nb_map_task_status. No sub-tasks count as finished at 10000, which
// also avoids dividing by zero.
void nb_bt_sub_task_summary(const u32* statuses, const u32* progresses, u32 count, u32* status, u32* progress) {
  if (count == 0) {
    *status = 3;
    *progress = 10000;
    return;
  }
  // Precedence is running, failed, waiting, all done, else 0. Statuses 2, 5, 3 with progresses
  // 10000, 0, 2000 give status 4 and progress 4000; statuses 0 and 2 give 0, as one is not done
  // and no other flag is set.
  bool running = false, failed = false, waiting = false, all_done = true;
  u64 sum = 0;
  for (u32 i = 0; i < count; ++i) {
    const u32 st = statuses[i];
    running |= st == 1;
    failed |= st == 3 || st == 4 || st > 5;
    waiting |= st == 5;
    all_done &= st == 2;
    sum += progresses[i];
  }
  *status = running ? 1 : failed ? 4 : waiting ? 2 : all_done ? 3 : 0;
  *progress = static_cast<u32>(sum / count);
}

s32 nb_parse_resp_commit_task(char* reply, u32 length, t_enb_create_task_resp* resp) {
  bb_reader r(nullptr, 0, -1);
  if (resp == nullptr || open_reply(reply, length, NB_BUFFER_SIZE, &r) != SUCCESS) return -1;
  u32 result = 0, skipped = 0, second = 0, status = 0, last = 0;
  // Works on a copy, so an error code or a cut-off reply leaves the caller's record unchanged.
  t_enb_create_task_resp v = *resp;
  r.get(&result);
  if (r.ok() && result != 0) return static_cast<s32>(result);
  skip_text(&r);
  r.get(&v._available_space);
  r.get(&v._total_space);
  r.get(&v._values_a[0]);
  r.get(&v._values_a[1]);
  r.get(&v._value_b);
  for (u64& c : v._values_c) r.get(&c);
  r.get(&skipped);
  r.get(&skipped);
  r.get(&second);
  // The reply carries two result codes, and either one ends the parse; the second is only
  // reachable by reading everything before it.
  if (r.ok() && second != 0) return static_cast<s32>(second);
  skip_text(&r);
  r.get(&v._task_id);
  for (int i = 0; i < 4; ++i) skip_text(&r);
  r.get(&v._value_d);
  r.get(&skipped);
  r.get(&status);
  r.get(&last);
  if (!r.ok()) return -1;
  v._task_status = nb_map_task_status(status);
  v._progress = last;
  *resp = v;
  return SUCCESS;
}

s32 nb_parse_bt_resp_commit_task(char* reply, u32 length, t_enb_create_task_resp* resp) {
  bb_reader r(nullptr, 0, -1);
  if (resp == nullptr || open_reply(reply, length, 0xFFFFFFFFu, &r) != SUCCESS) return -1;
  t_enb_create_task_resp v = *resp;
  u32 result = 0;
  r.get(&result);
  if (r.ok() && result != 0) return static_cast<s32>(result);
  skip_text(&r);
  skip_text(&r);
  r.get(&v._available_space);
  r.get(&v._total_space);
  r.get(&v._value_d);  // the third u64 goes to the slot after the task id
  r.get(&v._values_a[0]);
  r.get(&v._values_a[1]);
  r.get(&v._value_b);
  for (u64& c : v._values_c) r.get(&c);
  r.get(&v._task_id);
  u32 values = 0;
  r.get(&values);
  r.skip(static_cast<u64>(values) * 8);
  u32 count = 0;
  r.get(&count);
  // An entry takes at least 12 bytes: its length, status and progress. Testing the count against
  // the bytes left, before allocating, bounds the arrays: 120 bytes left allow 10 entries at most.
  if (!r.ok() || static_cast<u64>(count) * 12 > static_cast<u64>(r.left())) return -1;
  std::string statuses(count * 4ull, '\0'), progresses(count * 4ull, '\0');
  auto* st = reinterpret_cast<u32*>(statuses.data());
  auto* pr = reinterpret_cast<u32*>(progresses.data());
  for (u32 i = 0; i < count && r.ok(); ++i) {
    u32 entry = 0;
    r.get(&entry);
    r.get(&st[i]);
    r.get(&pr[i]);
    // The entry length counts the bytes after itself, of which status and progress use 8. An entry
    // of 20 has 12 more to skip; below 8 it cannot hold the two fields and is malformed.
    if (entry < 8) r.fail();
    r.skip(entry - 8ull);
  }
  if (!r.ok()) return -1;
  nb_bt_sub_task_summary(st, pr, count, &v._task_status, &v._progress);
  *resp = v;
  return SUCCESS;
}

s32 nb_parse_resp_delete_task(char* reply, u32 length) {
  bb_reader r(nullptr, 0, -1);
  if (open_reply(reply, length, NB_BUFFER_SIZE, &r) != SUCCESS) return -1;
  // The first two values are read only to reach the outcome, which is returned as it is, zero or
  // not.
  u32 a = 0, b = 0, outcome = 0;
  r.get(&a);
  r.get(&b);
  r.get(&outcome);
  if (!r.ok()) return -1;
  return static_cast<s32>(outcome);
}

// Days are whole days rounded down from the low 32 bits of the seconds: 172,799 gives 1 and
// 172,800 gives 2.
s32 nb_parse_resp_delay_task(char* reply, u32 length, u32* left_days) {
  bb_reader r(nullptr, 0, -1);
  if (left_days == nullptr || open_reply(reply, length, NB_BUFFER_SIZE, &r) != SUCCESS) return -1;
  u32 result = 0, skipped = 0;
  u64 skipped64 = 0, seconds = 0;
  r.get(&result);
  if (r.ok() && result != 0) return static_cast<s32>(result);
  skip_text(&r);
  r.get(&skipped);
  r.get(&skipped);
  r.get(&skipped64);
  r.get(&seconds);
  if (!r.ok()) return -1;
  *left_days = static_cast<u32>(seconds & 0xFFFFFFFFu) / 86400u;
  return SUCCESS;
}

// The two wanted totals lie far apart, so each unused field between them must be read with its
// exact width or the available space would come from the wrong bytes.
s32 nb_parse_resp_get_user_info_task(char* reply, u32 length, u64* total_space, u64* available_space) {
  bb_reader r(nullptr, 0, -1);
  if (total_space == nullptr || available_space == nullptr || open_reply(reply, length, NB_BUFFER_SIZE, &r) != SUCCESS)
    return -1;
  u32 result = 0, u32v = 0;
  u64 total = 0, available = 0, u64v = 0;
  s8 i8v = 0;
  r.get(&result);
  if (r.ok() && result != 0) return static_cast<s32>(result);
  skip_text(&r);
  r.get(&u32v);
  r.get(&total);
  r.get(&u64v);
  r.get(&u64v);
  r.get(&i8v);
  r.get(&i8v);
  r.get(&u32v);
  r.get(&u32v);
  skip_block(&r, kMaxUserInfoKey);
  r.get(&available);
  for (int i = 0; i < 6; ++i) r.get(&u32v);
  // Both totals are known by now, but the remaining fields are still read so that a reply cut off
  // at its end gives -1 and leaves the outputs unset.
  r.get(&u64v);
  skip_block(&r, kMaxUserInfoText);
  r.get(&i8v);
  r.get(&i8v);
  r.get(&u64v);
  r.get(&u64v);
  if (!r.ok()) return -1;
  *total_space = total;
  *available_space = available;
  return SUCCESS;
}
