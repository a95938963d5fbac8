/*
 * Turns the statistics of finished, failed or stopped downloads into complete HTTP POST requests
 * for the hub servers. A builder hands its values and a field-writing lambda to one of two frames:
 * classic sizes the body beforehand, checks it and enciphers it, while embedded writes into a
 * scratch buffer, measures the result and lets gzip shrink it. Both end in finish_request, which
 * puts the header for the target device in front and hands a freshly allocated block to the
 * caller. The order and width of the writes are the wire format, so values that do not apply are
 * sent as zeros or empty blocks and not left out. Both frames draw their numbers from one shared
 * sequence counter.
 */
#include "reporter/reporter_cmd_builder.h"

#include <cstring>
#include <initializer_list>
#include <vector>

#include "common/bytebuffer_fields.h"
#include "common/mempool.h"
#include "common/ob_local_ip.h"
#include "common/ob_peerid.h"
#include "common/ob_string.h"
#include "common/ob_version.h"
#include "interface/ob_gz.h"
#include "interface/ob_network.h"
#include "interface/ob_os.h"
#include "reporter/reporter_interface.h"
#include "reporter/reporter_setting.h"
#include "res_query/res_query_packet.h"

namespace {

constexpr u32 kIdLen = 20;
// Seven 32-bit words, which embedded fills in after the fields behind them are complete.
constexpr u32 kEmbHeader = 28;
constexpr u32 kEmbScratch = 64 * 1024;

// Shared by classic and embedded. The number is taken before anything can fail, so a failed build
// uses one up and the sequence may have gaps.
u32 g_seq = 0;

// Length that a text takes in a packet: 0 for null, otherwise cut to max, so a URL of 2000
// characters with max 1024 counts as 1024. The classic builders size their blocks with it and
// text() writes with it, so both sides agree as long as they pass the same max.
u32 len_of(const char* text, u32 max) {
  if (text == nullptr) return 0;
  const u32 n = static_cast<u32>(std::strlen(text));
  return n < max ? n : max;
}
// A missing id becomes an empty block, so the field keeps its place in the layout.
u32 id_len(const u8* id) { return id != nullptr ? kIdLen : 0; }
u32 sum(std::initializer_list<u32> blocks) {
  u32 total = 0;
  for (u32 b : blocks) total += b;
  return total;
}
// Gives 0 when the task never ran past its start, because the unsigned subtraction would otherwise
// wrap to a huge value. Start 100 and last 160 give 60; start 100 and last 0 give 0.
u32 duration_of(u32 start, u32 last) { return last > start ? last - start : 0; }
// Keeps a duration usable as a divisor and is applied by the classic builders that must not report
// zero time.
u32 at_least_1(u32 v) { return v == 0 ? 1 : v; }
// Whole bytes per unit of duration, with 0 for a zero duration in place of a division by zero:
// 3000000 bytes over 60 give 50000.
u32 speed_of(u64 bytes, u32 duration) {
  return duration == 0 ? 0 : static_cast<u32>(bytes / duration);
}

// A block of a text cut to max characters.
void text(bb_writer& w, const char* t, u32 max) { w.block(t, len_of(t, max)); }
void local_ip(bb_writer& w, const rp_local& l) { w.ipv4(l.local_ip); }
// Writes the half-open range from..to-1. A null array still yields zeros for the whole range, so
// the fields behind it do not shift.
void words(bb_writer& w, const u32* v, u32 from, u32 to) {
  for (u32 i = from; i < to; ++i) w.u32v(v != nullptr ? v[i] : 0);
}
void words64(bb_writer& w, const u64* v, u32 n) {
  for (u32 i = 0; i < n; ++i) w.u64v(v != nullptr ? v[i] : 0);
}

// Header text for the device and the enciphered packet behind it, in one block.
int finish_request(u32 device, const char* packet, u32 packet_len, char** out, u32* out_len) {
  // header_len goes in as the capacity of this buffer and comes back as the length of the text,
  // which has no terminator.
  char header[512];
  u32 header_len = sizeof header;
  int ret = build_report_http_header(header, &header_len, packet_len, device);
  if (ret != SUCCESS) return ret;
  void* block = nullptr;
  // On success this block passes to the caller through out, and the caller has to release it. When
  // an earlier step fails nothing has been allocated, and out keeps the null that classic and
  // embedded stored there.
  ret = ob_malloc(header_len + packet_len, &block);
  if (ret != SUCCESS) return ret;
  std::memcpy(block, header, header_len);
  std::memcpy(static_cast<char*>(block) + header_len, packet, packet_len);
  *out = static_cast<char*>(block);
  *out_len = header_len + packet_len;
  return SUCCESS;
}

// A classic command: fixed is the layout's plain body without its blocks, blocks their
// lengths; the fields must fill exactly that.
template <typename Fields>
int classic(u32 device, u16 cmd, u32 fixed, std::initializer_list<u32> blocks, int code,
            Fields fields, char** out, u32* out_len, u32* seq) {
  *out = nullptr;
  *out_len = 0;
  *seq = reporter_get_seq();
  // The body counts what follows the length word, which includes the three header fields written
  // after it (4 + 2 + 2 bytes). Each fixed value therefore contains those 8 bytes and a 4-byte
  // length prefix for each block.
  const u32 body = fixed + sum(blocks);
  // The 16 bytes beyond the body leave room for the cipher to pad the packet in place; the writer
  // below is not given them.
  std::vector<char> packet(HUB_PACKET_HEADER_LEN + body + 16);
  bb_writer w(packet.data(), HUB_PACKET_HEADER_LEN + body);
  w.u32v(HUB_VERSION_SHUB);
  w.u32v(*seq);
  w.u32v(body);
  w.u32v(0);
  w.u16v(0);
  w.u16v(cmd);
  fields(w);
  // Catches a fixed size or block list that no longer matches the fields. When a field is added,
  // removed or given another max, the builder's number or list has to change with it, or the
  // command ends here with its own length error.
  if (w.result() != SUCCESS) return code;
  u32 len = HUB_PACKET_HEADER_LEN + body;
  // len enters as the plain length and is read again afterwards, so that Content-Length and the
  // copied bytes cover the enciphered packet.
  const int ret = aes_encrypt(packet.data(), &len);
  if (ret != SUCCESS) return ret;
  return finish_request(device, packet.data(), len, out, out_len);
}

// An embedded command of one record.
template <typename Fields>
int embedded(u16 cmd, Fields fields, char** out, u32* out_len, u32* seq) {
  *out = nullptr;
  *out_len = 0;
  *seq = reporter_get_seq();
  // The fields get only the first half of the scratch, less the header. No size is computed in
  // advance here, so the embedded builders need no block list.
  std::vector<char> packet(kEmbScratch);
  bb_writer w(packet.data() + kEmbHeader, kEmbScratch / 2 - kEmbHeader);
  fields(w);
  // Measured from the start of the packet, so it includes the 28 header bytes that are still to be
  // written.
  const u32 total = static_cast<u32>(w.cursor() - packet.data());
  // A short result is accepted because the window is meant to be larger than the record. A record
  // that really fills the window is caught by the next check, since its total reaches 32768.
  if (w.result() != SUCCESS && w.result() != OB_ERR_BUFFER_SHORT) return REPORTER_ERR_EMB_LENGTH;
  if (total >= kEmbScratch / 2) return REPORTER_ERR_EMB_LENGTH;
  // The header comes last because two of its words depend on the total. With 100 bytes of fields
  // the total is 128: the word at offset 8 is 116, the bytes behind it, and the word at offset 20
  // is 104, the command word plus the fields.
  bb_writer h(packet.data(), kEmbHeader);
  h.u32v(RP_EMB_VERSION);
  h.u32v(*seq);
  h.u32v(total - HUB_PACKET_HEADER_LEN);
  h.u32v(1);
  // Stays 0 when the packet goes out as it is; emb_reporter_package_stat_cmd sets this word, at
  // offset 16, to 1 when it compresses the rest.
  h.u32v(0);
  h.u32v(total - 24);
  h.u32v(cmd);
  if (h.result() != SUCCESS) return REPORTER_ERR_EMB_LENGTH;
  return emb_reporter_package_stat_cmd(packet.data(), total, out, out_len);
}

// The fields of 2101 up to the final file name.
void p2sp_prefix(bb_writer& w, const rp_p2sp_values& v, const u8* cid, const u8* gcid) {
  // Unlike in the classic commands, these limits have no counterpart in a block list, so a change
  // here affects only what is sent.
  text(w, v.local.version, 63);
  text(w, v.local.partner_id, 15);
  w.block(v.local.peer_id, PEER_ID_SIZE);
  // With a CDN mode set, kind 3 is sent as 5 and kind 2 as 4; other kinds pass unchanged. The test
  // for a URL task below uses the stored kind, not this adjusted one.
  u32 kind = v.creation_kind;
  if (v.cdn_mode != 0 && kind == 3) kind = 5;
  if (v.cdn_mode != 0 && kind == 2) kind = 4;
  w.u32v(kind);
  // Kinds 0 and 1 are the creations by URL. For the others both URLs go out empty, so the loopback
  // placeholder that marks a content-id task is not reported as a source.
  const bool by_url = v.creation_kind <= 1;
  text(w, by_url ? v.origin_url : nullptr, 1024);
  text(w, by_url ? v.ref_url : nullptr, 1024);
  w.block(cid, id_len(cid));
  w.block(gcid, id_len(gcid));
  w.u64v(v.file_size);
  w.u32v(v.block_size);
  text(w, v.final_name, 504);
}

// The fields of 2105 up to the sub-file name.
void bt_file_prefix(bb_writer& w, const rp_bt_values& v, const u8* cid, const u8* gcid) {
  // The first eight fields match bt_task_prefix; from file_index on they describe the single
  // sub-file. The ids come in as parameters, so a caller can choose which ones to report.
  text(w, v.local.version, 63);
  text(w, v.local.partner_id, 15);
  w.block(v.local.peer_id, PEER_ID_SIZE);
  w.block(v.info_hash, id_len(v.info_hash));
  text(w, v.title, 512);
  w.u32v(v.file_num);
  w.u64v(v.total_size);
  w.u32v(v.piece_size);
  w.u32v(v.file_index);
  w.u64v(v.sub_offset);
  w.block(cid, id_len(cid));
  w.block(gcid, id_len(gcid));
  w.u64v(v.sub_size);
  text(w, v.sub_name, 512);
}

void bt_task_prefix(bb_writer& w, const rp_bt_values& v) {
  text(w, v.local.version, 63);
  text(w, v.local.partner_id, 15);
  w.block(v.local.peer_id, PEER_ID_SIZE);
  w.block(v.info_hash, id_len(v.info_hash));
  text(w, v.title, 512);
  w.u32v(v.file_num);
  w.u64v(v.total_size);
  w.u32v(v.piece_size);
}

}  // namespace

// Returns the current number and then advances, so the first command gets 0; the counter wraps to
// 0 after the largest u32.
u32 reporter_get_seq(void) { return g_seq++; }

// Fills the record even when the peer id cannot be read: only that call's result is returned, and
// the other values are still collected. The record is cleared first, so a field that a getter
// leaves alone reads as zero.
int rp_local_values(rp_local* out) {
  std::memset(out, 0, sizeof *out);
  const int ret = get_peerid(out->peer_id, sizeof out->peer_id);
  get_version(out->version, sizeof out->version);
  get_partner_id(out->partner_id, sizeof out->partner_id);
  out->local_ip = ob_get_local_ip();
  out->product_flag = static_cast<u32>(get_product_flag());
  out->net_type = ob_get_net_type();
  ob_time(&out->now);
  return ret;
}

// size is in and out: the capacity of buffer on entry, the length of the text on success. It is
// left unchanged on failure, and an unknown device ends in REPORTER_ERR_BAD_DEVICE.
int build_report_http_header(char* buffer, u32* size, u32 content_length, u32 device) {
  if (buffer == nullptr || size == nullptr) return OB_ERR_INVALID_ARGUMENT;
  const reporter_host* h = reporter_device_host(device);
  if (h == nullptr) return REPORTER_ERR_BAD_DEVICE;
  char text[512];
  const int n = ob_snprintf(text, sizeof text,
                            "POST http://%s:%u/ HTTP/1.1\r\n"
                            "Content-Length: %u\r\n"
                            "Content-Type: application/octet-stream\r\n"
                            "Connection: Close\r\n\r\n",
                            h->host, h->port, content_length);
  // A text that fills the buffer exactly is accepted, because only the characters are copied and
  // no terminator.
  if (n < 0 || static_cast<u32>(n) > *size) return OB_ERR_BUFFER_SHORT;
  std::memcpy(buffer, text, static_cast<u32>(n));
  *size = static_cast<u32>(n);
  return SUCCESS;
}

// Takes a plain embedded packet and compresses everything from offset 20, that is the inner
// length, the command and the fields. The first 20 bytes stay readable and tell the receiver how
// to treat the rest. Compression is optional: if it fails or saves nothing, the packet is sent
// unchanged.
int emb_reporter_package_stat_cmd(const char* packet, u32 len, char** out, u32* out_len) {
  // 24 bytes is the header without its command word, so the tail computed below is at least 4 and
  // cannot wrap.
  if (packet == nullptr || len < kEmbHeader - 4 || out == nullptr || out_len == nullptr) {
    return OB_ERR_INVALID_ARGUMENT;
  }
  const u32 tail = len - 20;
  // The extra 64 bytes allow for gzip's own header and trailer, which can make a small tail grow.
  std::vector<char> zipped(tail + 64);
  u32 zipped_len = 0;
  std::vector<char> result(packet, packet + len);
  if (ob_gz_encode_buffer(packet + 20, tail, zipped.data(), static_cast<u32>(zipped.size()),
                          &zipped_len) == SUCCESS &&
      zipped_len < tail) {
    // For a packet of 520 bytes the tail is 500. If it shrinks to 300, the result has 320 bytes
    // and the word at offset 8 becomes 308, again the count of bytes behind that word.
    result.resize(20 + zipped_len);
    std::memcpy(result.data() + 20, zipped.data(), zipped_len);
    // Covers the words at offsets 8, 12 and 16. The last one marks the tail as compressed; the
    // middle one is put back from the packet afterwards.
    bb_writer w(result.data() + 8, 12);
    w.u32v(zipped_len + 8);
    w.u32v(1);
    w.u32v(1);
    (void)w;
    // the record count at 12 stays as it was
    std::memcpy(result.data() + 12, packet + 12, 4);
  }
  return finish_request(REPORTER_DEVICE_EMBED, result.data(), static_cast<u32>(result.size()), out,
                        out_len);
}

// ---- classic ----

int reporter_build_report_dw_stat_cmd(const rp_p2sp_values* v, char** out, u32* out_len, u32* seq) {
  const bool by_url = v->creation_kind <= 1;
  const char* origin = by_url ? v->origin_url : nullptr;
  const char* ref = by_url ? v->ref_url : nullptr;
  // Only this classic form raises a zero duration to 1; the embedded report of the same task sends
  // the 0.
  const u32 duration = at_least_1(duration_of(v->start_time, v->last_running_time));
  // The lambda captures the locals by reference, which holds because classic runs it before
  // returning. The lengths in the list may stand in any order, since only their sum counts, but
  // each needs the same limit as its write in the lambda.
  return classic(
      REPORTER_DEVICE_STAT_HUB, RP_CMD_DW_STAT, 278,
      {PEER_ID_SIZE, id_len(v->cid), len_of(origin, 1024), len_of(ref, 1024),
       len_of(v->suffix, 15), len_of(v->local.version, 63), len_of(v->local.partner_id, 15),
       id_len(v->gcid), len_of(v->final_name, 503)},
      REPORTER_ERR_DW_STAT_LENGTH,
      [&](bb_writer& w) {
        w.block(v->local.peer_id, PEER_ID_SIZE);
        w.block(v->cid, id_len(v->cid));
        text(w, origin, 1024);
        text(w, ref, 1024);
        // 0 for a task created by URL, 2 for every other kind; the CDN mode plays no part here.
        w.u32v(by_url ? 0 : 2);
        w.u64v(v->file_size);
        w.u64v(v->server_bytes);
        w.u64v(v->peer_bytes);
        w.u64v(v->cdn_bytes);
        w.u32v(v->per_run[4]);
        w.u32v(duration);
        text(w, v->suffix, 15);
        // The per-run counters are sent as single bytes in places, so only their low 8 bits
        // arrive.
        w.u8v(static_cast<u8>(v->per_run[0]));
        w.u8v(static_cast<u8>(v->per_run[1]));
        w.u8v(static_cast<u8>(v->per_run[7]));
        // Five empty entries of 1 + 1 + 8 + 8 = 18 bytes, 90 of the 278 fixed bytes. The loop
        // count and the fixed size have to change together.
        for (int i = 0; i < 5; ++i) {
          w.u8v(0);
          w.u8v(0);
          w.u64v(0);
          w.u64v(0);
        }
        w.u32v(v->per_run[6]);
        w.u32v(v->local.product_flag);
        text(w, v->local.version, 63);
        text(w, v->local.partner_id, 15);
        w.u64v(0);
        w.u64v(0);
        w.block(nullptr, 0);
        // Goes out as four plain bytes without a length prefix, so it is counted in the fixed size
        // and not in the block list.
        w.bytes(&v->p2sp_value[0], 4);
        local_ip(w, v->local);
        w.u32v(0);
        w.u32v(v->per_run[5]);
        w.block(v->gcid, id_len(v->gcid));
        w.u8v(static_cast<u8>(v->per_run[3]));
        w.block(nullptr, 0);
        w.u32v(v->flags);
        w.u32v(0);
        w.block(nullptr, 0);
        text(w, v->final_name, 503);
        for (int i = 0; i < 4; ++i) w.u64v(0);
        w.block(nullptr, 0);
      },
      out, out_len, seq);
}

int reporter_build_report_dw_fail_cmd(const rp_p2sp_values* v, char** out, u32* out_len, u32* seq) {
  const bool by_url = v->creation_kind <= 1;
  const char* origin = by_url ? v->origin_url : nullptr;
  const char* ref = by_url ? v->ref_url : nullptr;
  // The same per-run counters as in the success report appear here in another order and partly
  // with another width, so the two lambdas cannot be merged.
  return classic(
      REPORTER_DEVICE_STAT_HUB, RP_CMD_DW_FAIL, 93,
      {PEER_ID_SIZE, len_of(origin, 1024), len_of(ref, 1024), id_len(v->cid),
       len_of(v->local.version, 63), len_of(v->local.partner_id, 15)},
      REPORTER_ERR_DW_FAIL_LENGTH,
      [&](bb_writer& w) {
        w.block(v->local.peer_id, PEER_ID_SIZE);
        text(w, origin, 1024);
        w.u32v(v->failure_code);
        text(w, ref, 1024);
        w.block(v->cid, id_len(v->cid));
        w.u64v(v->file_size);
        w.u32v(v->per_run[6]);
        w.u32v(v->local.product_flag);
        text(w, v->local.version, 63);
        text(w, v->local.partner_id, 15);
        w.block(nullptr, 0);
        w.bytes(&v->p2sp_value[0], 4);
        local_ip(w, v->local);
        w.u32v(0);
        w.u32v(v->per_run[5]);
        w.u32v(v->per_run[0]);
        w.u32v(v->per_run[2]);
        w.u8v(static_cast<u8>(v->per_run[3]));
        w.block(nullptr, 0);
        w.u32v(0);
        w.u32v(v->percent);
      },
      out, out_len, seq);
}

int reporter_build_report_insertsres_cmd(const rp_p2sp_values* v, char** out, u32* out_len,
                                         u32* seq) {
  // The block ids lie back to back, 20 bytes each, so 50 of them make a block of 1000 bytes. The
  // same value sizes the packet and bounds the write.
  const u32 bcid_bytes = v->bcid_count * kIdLen;
  return classic(
      REPORTER_DEVICE_SHUB, RP_CMD_INSERTSRES, 82,
      {PEER_ID_SIZE, len_of(v->origin_url, 1024), len_of(v->ref_url, 1024), id_len(v->cid),
       id_len(v->gcid), bcid_bytes, len_of(v->suffix, 15), len_of(v->local.partner_id, 15)},
      REPORTER_ERR_INSERTSRES_LENGTH,
      [&](bb_writer& w) {
        w.block(v->local.peer_id, PEER_ID_SIZE);
        // The URLs are sent whatever the creation kind is, unlike in the two reports above.
        text(w, v->origin_url, 1024);
        text(w, v->ref_url, 1024);
        w.block(nullptr, 0);
        w.u64v(v->file_size);
        w.block(v->cid, id_len(v->cid));
        w.block(v->gcid, id_len(v->gcid));
        w.u32v(v->report_level);
        w.u32v(v->block_size);
        w.block(v->bcids, bcid_bytes);
        text(w, v->suffix, 15);
        w.u32v(v->p2sp_value[1]);
        w.u8v(v->origin_has_user != 0 ? 1 : 0);
        local_ip(w, v->local);
        w.u32v(v->per_run[5]);
        w.u32v(v->p2sp_value[2]);
        text(w, v->local.partner_id, 15);
        w.u32v(v->local.product_flag);
        w.u8v(0);
      },
      out, out_len, seq);
}

int reporter_build_report_bt_insert_res_cmd(const rp_bt_values* v, char** out, u32* out_len,
                                            u32* seq) {
  const u32 bcid_bytes = v->bcid_count * kIdLen;
  // The fixed size can be checked by hand: 8 header bytes counted in the body, six block prefixes
  // (24), six 32-bit words before the product flag plus that flag (28 in all, with piece_size
  // among them) less none, and three 64-bit values (24) do not add up alone; count every write in
  // turn when changing it.
  return classic(
      REPORTER_DEVICE_BT_HUB, RP_CMD_BT_INSERT_RES, 80,
      {PEER_ID_SIZE, id_len(v->info_hash), id_len(v->cid), id_len(v->gcid), bcid_bytes,
       len_of(v->local.partner_id, 15)},
      REPORTER_ERR_BT_EMULE_LENGTH,
      [&](bb_writer& w) {
        w.block(v->local.peer_id, PEER_ID_SIZE);
        w.block(v->info_hash, id_len(v->info_hash));
        w.u32v(v->file_index);
        w.u32v(1);
        w.u64v(v->sub_size);
        w.block(v->cid, id_len(v->cid));
        w.block(v->gcid, id_len(v->gcid));
        w.u32v(1);
        w.u32v(v->block_size);
        w.block(v->bcids, bcid_bytes);
        w.u64v(v->total_size);
        w.u64v(v->sub_offset);
        w.u32v(v->piece_size);
        text(w, v->local.partner_id, 15);
        w.u32v(v->local.product_flag);
      },
      out, out_len, seq);
}

int reporter_build_report_bt_download_stat_cmd(const rp_bt_values* v, char** out, u32* out_len,
                                               u32* seq) {
  // Guards the speed: with a download time of 0 and 5000 bytes received, the command reports time
  // 1 and speed 5000.
  const u32 time = at_least_1(v->download_time);
  return classic(
      REPORTER_DEVICE_STAT_HUB, RP_CMD_BT_DOWNLOAD_STAT, 124,
      {PEER_ID_SIZE, id_len(v->info_hash), len_of(v->title, 511), id_len(v->cid),
       id_len(v->gcid), len_of(v->sub_name, 511), len_of(v->local.version, 63),
       len_of(v->local.partner_id, 15)},
      REPORTER_ERR_BT_EMULE_LENGTH,
      [&](bb_writer& w) {
        w.block(v->local.peer_id, PEER_ID_SIZE);
        w.block(v->info_hash, id_len(v->info_hash));
        w.u32v(v->file_index);
        text(w, v->title, 511);
        w.u64v(v->sub_size);
        w.block(v->cid, id_len(v->cid));
        w.block(v->gcid, id_len(v->gcid));
        text(w, v->sub_name, 511);
        w.u64v(v->sub_size);
        w.u64v(0);
        w.u64v(0);
        w.u32v(time);
        w.u32v(speed_of(v->sub_server_bytes + v->sub_peer_bytes + v->sub_cdn_bytes, time));
        w.u32v(v->local.product_flag);
        text(w, v->local.version, 63);
        text(w, v->local.partner_id, 15);
        w.u64v(v->total_size);
        w.u64v(v->sub_offset);
        w.u32v(v->piece_size);
        w.u64v(0);
        w.u64v(0);
      },
      out, out_len, seq);
}

int reporter_build_report_bt_task_download_stat_cmd(const rp_bt_values* v, char** out,
                                                    u32* out_len, u32* seq) {
  const u32 duration = at_least_1(v->duration);
  return classic(
      REPORTER_DEVICE_STAT_HUB, RP_CMD_BT_TASK_DOWNLOAD_STAT, 76,
      {PEER_ID_SIZE, id_len(v->info_hash), len_of(v->title, 511), len_of(v->local.version, 63),
       len_of(v->local.partner_id, 15)},
      REPORTER_ERR_BT_EMULE_LENGTH,
      [&](bb_writer& w) {
        w.block(v->local.peer_id, PEER_ID_SIZE);
        w.block(v->info_hash, id_len(v->info_hash));
        text(w, v->title, 511);
        w.u32v(v->file_num);
        w.u64v(v->total_size);
        w.u32v(v->piece_size);
        w.u32v(duration);
        // Derived from the size of the whole torrent, not from the bytes received; the embedded
        // task report divides the received bytes instead.
        w.u32v(speed_of(v->total_size, duration));
        for (int i = 0; i < 3; ++i) w.block(nullptr, 0);
        w.u32v(v->local.product_flag);
        text(w, v->local.version, 63);
        text(w, v->local.partner_id, 15);
        w.u32v(0);
        w.u32v(v->per_run7);
      },
      out, out_len, seq);
}

int reporter_build_emule_report_insertsres_cmd(const rp_emule_values* v, char** out,
                                               u32* out_len, u32* seq) {
  const u32 bcid_bytes = v->bcid_count * kIdLen;
  // The file id is 16 bytes, not the 20 of the other ids, so id_len does not fit it; null gives an
  // empty block.
  const u32 file_id = v->file_id != nullptr ? 16 : 0;
  return classic(
      REPORTER_DEVICE_EMULE_HUB, RP_CMD_EMULE_INSERTSRES, 72,
      {PEER_ID_SIZE, file_id, len_of(v->file_name, 512), v->aich.n, v->part_hashes.n,
       id_len(v->cid), id_len(v->gcid), bcid_bytes, len_of(v->local.partner_id, 15)},
      REPORTER_ERR_BT_EMULE_LENGTH,
      [&](bb_writer& w) {
        w.block(v->local.peer_id, PEER_ID_SIZE);
        w.block(v->file_id, file_id);
        w.u64v(v->file_size);
        w.u32v(1);
        text(w, v->file_name, 512);
        w.block(v->aich.p, v->aich.n);
        w.block(v->part_hashes.p, v->part_hashes.n);
        w.block(v->cid, id_len(v->cid));
        w.block(v->gcid, id_len(v->gcid));
        w.u32v(81);
        w.u32v(v->block_size);
        w.block(v->bcids, bcid_bytes);
        w.block(nullptr, 0);
        text(w, v->local.partner_id, 15);
        w.u32v(v->local.product_flag);
      },
      out, out_len, seq);
}

int reporter_build_report_emule_dl_cmd(const rp_emule_values* v, char** out, u32* out_len,
                                       u32* seq) {
  const u32 file_id = v->file_id != nullptr ? 16 : 0;
  // The CDN bytes count towards the speed, although this command has no field of their own for
  // them.
  const u64 all = v->emule_bytes + v->server_bytes + v->peer_bytes + v->cdn_bytes;
  return classic(
      REPORTER_DEVICE_STAT_HUB, RP_CMD_EMULE_DL, 125,
      {PEER_ID_SIZE, file_id, len_of(v->file_name, 512), v->aich.n, v->part_hashes.n,
       id_len(v->cid), id_len(v->gcid), len_of(v->local.version, 63),
       len_of(v->local.partner_id, 15)},
      REPORTER_ERR_BT_EMULE_LENGTH,
      [&](bb_writer& w) {
        w.block(v->local.peer_id, PEER_ID_SIZE);
        w.block(v->file_id, file_id);
        w.u64v(v->file_size);
        text(w, v->file_name, 512);
        w.block(v->aich.p, v->aich.n);
        w.block(v->part_hashes.p, v->part_hashes.n);
        w.block(v->cid, id_len(v->cid));
        w.block(v->gcid, id_len(v->gcid));
        w.u64v(v->emule_bytes);
        w.u64v(v->server_bytes);
        w.u64v(v->peer_bytes);
        w.u32v(v->duration);
        // The duration is not raised to 1 here, so a zero duration is sent as 0 with speed 0.
        w.u32v(speed_of(all, v->duration));
        w.u32v(v->local.product_flag);
        text(w, v->local.version, 63);
        text(w, v->local.partner_id, 15);
        w.block(nullptr, 0);
        w.block(nullptr, 0);
        w.u32v(0);
        w.u64v(0);
        w.u32v(0);
        w.u64v(0);
        // Inverted on the wire: a set flag is sent as 0, a clear one as 1.
        w.u8v(v->own_flag != 0 ? 0 : 1);
        w.u32v(0);
      },
      out, out_len, seq);
}

// ---- embedded ----

int emb_reporter_build_common_task_download_stat_cmd(const rp_p2sp_values* v, char** out,
                                                     u32* out_len, u32* seq) {
  const u32 duration = duration_of(v->start_time, v->last_running_time);
  return embedded(
      RP_CMD_EMB_P2SP_STAT,
      [&](bb_writer& w) {
        p2sp_prefix(w, *v, v->cid, v->gcid);
        w.u32v(duration);
        w.u32v(speed_of(v->server_bytes + v->peer_bytes + v->cdn_bytes, duration));
        w.u32v(0);
      },
      out, out_len, seq);
}

int emb_reporter_build_common_task_download_fail_cmd(const rp_p2sp_values* v, char** out,
                                                     u32* out_len, u32* seq) {
  const u32 duration = duration_of(v->start_time, v->last_running_time);
  char ip[16] = {};
  const u8* b = reinterpret_cast<const u8*>(&v->local.local_ip);
  ob_snprintf(ip, sizeof ip, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return embedded(
      RP_CMD_EMB_P2SP_FAIL,
      [&](bb_writer& w) {
        // The failure report passes hub_gcid where the success and stop reports pass gcid.
        p2sp_prefix(w, *v, v->cid, v->hub_gcid);
        w.u32v(v->failure_code);
        w.u32v(v->percent);
        text(w, ip, 15);
        w.u32v(duration);
        w.u32v(speed_of(v->server_bytes + v->peer_bytes + v->cdn_bytes, duration));
        w.u32v(0);
      },
      out, out_len, seq);
}

int emb_reporter_build_common_stop_task_cmd(const rp_p2sp_values* v, char** out, u32* out_len,
                                            u32* seq) {
  const u32 duration = duration_of(v->start_time, v->last_running_time);
  const u32* stop = v->stop_record;
  return embedded(
      RP_CMD_EMB_P2SP_STOP,
      [&](bb_writer& w) {
        p2sp_prefix(w, *v, v->cid, v->gcid);
        w.u32v(duration);
        w.u32v(speed_of(v->server_bytes + v->peer_bytes + v->cdn_bytes, duration));
        // A flag derived from the first stop word, which is also sent in full as the first of the
        // six words that follow. Without a stop record the flag and those words are all 0.
        w.u32v(stop != nullptr && stop[0] != 0 ? 1 : 0);
        words(w, stop, 0, 6);
        w.u64v(v->server_bytes);
        w.u64v(v->peer_bytes);
        w.u64v(v->cdn_bytes);
        w.u32v(v->result);
        w.u32v(v->failure_code);
        w.u32v(v->percent);
        // The stop record is sent in two parts, words 0 to 5 before the byte counts and the rest
        // here; both calls have to keep 6 as the common boundary.
        words(w, stop, 6, RP_STOP_WORDS);
        words64(w, v->dm_report, RP_DM_REPORT_WORDS);
        words(w, v->cm_report, 0, RP_CM_REPORT_WORDS);
        words(w, v->hub_counters, 0, RP_HUB_COUNTER_WORDS);
        w.u32v(v->local.net_type);
      },
      out, out_len, seq);
}

int emb_reporter_build_bt_task_download_stat_cmd(const rp_bt_values* v, char** out, u32* out_len,
                                                 u32* seq) {
  return embedded(
      RP_CMD_EMB_BT_TASK_STAT,
      [&](bb_writer& w) {
        bt_task_prefix(w, *v);
        w.u32v(v->duration);
        w.u32v(speed_of(v->server_bytes + v->peer_bytes + v->cdn_bytes, v->duration));
      },
      out, out_len, seq);
}

int emb_reporter_build_bt_file_download_stat_cmd(const rp_bt_values* v, char** out, u32* out_len,
                                                 u32* seq) {
  return embedded(
      RP_CMD_EMB_BT_FILE_STAT,
      [&](bb_writer& w) {
        bt_file_prefix(w, *v, v->cid, v->gcid);
        w.u32v(v->download_time);
        // Uses the counters of this sub-file, not those of the whole torrent, to match the
        // sub-file's own download time.
        w.u32v(speed_of(v->sub_server_bytes + v->sub_peer_bytes + v->sub_cdn_bytes,
                        v->download_time));
        w.u32v(0);
      },
      out, out_len, seq);
}

int emb_reporter_build_bt_file_download_fail_cmd(const rp_bt_values* v, char** out, u32* out_len,
                                                 u32* seq) {
  char ip[16] = {};
  const u8* b = reinterpret_cast<const u8*>(&v->local.local_ip);
  ob_snprintf(ip, sizeof ip, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return embedded(
      RP_CMD_EMB_BT_FILE_FAIL,
      [&](bb_writer& w) {
        bt_file_prefix(w, *v, v->cid, v->gcid);
        w.u32v(v->sub_error);
        w.u32v(v->sub_percent);
        text(w, ip, 15);
        w.u32v(v->download_time);
        w.u32v(speed_of(v->sub_server_bytes + v->sub_peer_bytes + v->sub_cdn_bytes,
                        v->download_time));
        w.u32v(0);
      },
      out, out_len, seq);
}

int emb_reporter_build_bt_stop_task_cmd(const rp_bt_values* v, char** out, u32* out_len,
                                        u32* seq) {
  return embedded(
      RP_CMD_EMB_BT_STOP,
      [&](bb_writer& w) {
        bt_task_prefix(w, *v);
        w.u32v(v->duration);
        w.u32v(speed_of(v->server_bytes + v->peer_bytes + v->cdn_bytes, v->duration));
        w.u32v(v->vod_mode != 0 ? 1 : 0);
        w.u64v(v->server_bytes);
        w.u64v(v->peer_bytes);
        w.u64v(v->cdn_bytes);
        w.u32v(v->result);
        w.u32v(v->failure_code);
        w.u32v(v->percent);
        w.u32v(v->local.net_type);
      },
      out, out_len, seq);
}

int emb_reporter_build_bt_stop_file_cmd(const rp_bt_values* v, char** out, u32* out_len,
                                        u32* seq) {
  const u32* stop = v->stop_record;
  return embedded(
      RP_CMD_EMB_BT_FILE_STOP,
      [&](bb_writer& w) {
        bt_file_prefix(w, *v, v->cid, v->gcid);
        w.u32v(v->download_time);
        w.u32v(speed_of(v->sub_server_bytes + v->sub_peer_bytes + v->sub_cdn_bytes,
                        v->download_time));
        // Taken from a field of its own here, not from the first stop word as in the P2SP stop
        // report.
        w.u32v(v->stop_flag != 0 ? 1 : 0);
        words(w, stop, 0, 6);
        w.u64v(v->sub_server_bytes);
        w.u64v(v->sub_peer_bytes);
        w.u64v(v->sub_cdn_bytes);
        w.u32v(v->sub_result);
        w.u32v(v->sub_error);
        w.u32v(v->sub_percent);
        words(w, stop, 6, RP_STOP_WORDS);
        words64(w, v->sub_report, RP_DM_REPORT_WORDS);
        words(w, v->cm_report, 0, RP_CM_REPORT_WORDS);
        words(w, v->hub_counters, 0, RP_HUB_COUNTER_WORDS);
        w.u32v(v->local.net_type);
      },
      out, out_len, seq);
}

int emb_reporter_build_emule_stop_task_cmd(const rp_emule_values* v, char** out, u32* out_len,
                                           u32* seq) {
  const u32* stop = v->stop_record;
  const u64 all = v->emule_bytes + v->server_bytes + v->peer_bytes + v->cdn_bytes;
  const u32 file_id = v->file_id != nullptr ? 16 : 0;
  return embedded(
      RP_CMD_EMB_EMULE_STOP,
      [&](bb_writer& w) {
        text(w, v->local.version, 63);
        text(w, v->local.partner_id, 16);
        w.block(v->local.peer_id, PEER_ID_SIZE);
        w.block(v->file_id, file_id);
        // The part hashes come before the aich block here, the reverse of the two classic eMule
        // commands.
        w.block(v->part_hashes.p, v->part_hashes.n);
        w.block(v->aich.p, v->aich.n);
        w.block(v->cid, id_len(v->cid));
        w.block(v->gcid, id_len(v->gcid));
        w.u64v(v->file_size);
        text(w, v->file_name, 512);
        w.u32v(v->duration);
        w.u32v(speed_of(all, v->duration));
        w.u32v(0);
        words(w, stop, 0, 6);
        w.u64v(v->server_bytes);
        w.u64v(v->peer_bytes);
        w.u64v(v->emule_bytes);
        w.u64v(v->cdn_bytes);
        // Maps the result to the values sent: 1 gives 0, 2 and 3 give 1, 4 gives 2, and anything
        // else gives 0.
        w.u32v(v->result == 1 ? 0 : (v->result == 2 || v->result == 3) ? 1 : v->result == 4 ? 2 : 0);
        w.u32v(v->failure_code);
        w.u32v(v->percent);
        words(w, stop, 6, RP_STOP_WORDS);
        words64(w, v->report, RP_DM_REPORT_WORDS);
        words(w, v->cm_report, 0, RP_CM_REPORT_WORDS);
        words(w, v->hub_counters, 0, RP_HUB_COUNTER_WORDS);
        w.u32v(v->local.net_type);
      },
      out, out_len, seq);
}

// Needs only the local values and no task. The time sent is the one stored in the record when it
// was filled, not the time of this call.
int reporter_build_mobile_network_cmd(const rp_local* v, char** out, u32* out_len, u32* seq) {
  return embedded(
      RP_CMD_MOBILE_NETWORK,
      [&](bb_writer& w) {
        text(w, v->version, 63);
        w.block(v->peer_id, PEER_ID_SIZE);
        w.u32v(v->now);
        w.ipv4(v->local_ip);
        w.u32v(v->net_type);
        w.u64v(0);
        w.u64v(0);
      },
      out, out_len, seq);
}
