/* Body reception of the HTTP data pipe: request spans, length checks, data buffers, the
 * chunked decoder and the bookkeeping after every put range. */
#include "http_data_pipe/http_data_process.h"

#include <string.h>

#include <string_view>

#include "asyn_frame/msg.h"
#include "common/mempool.h"
#include "common/range.h"
#include "connect_manager/pipe_interface.h"
#include "connect_manager/resource.h"
#include "data_manager/data_buffer.h"
#include "data_manager/data_manager.h"
#include "http_data_pipe/http_data_pipe.h"
#include "http_data_pipe/http_pipe_hooks.h"
#include "http_data_pipe/http_protocol.h"
#include "socket_proxy/socket_proxy_speed_limit.h"

namespace {

constexpr u32 kMarkerScan = 254;       /* bytes searched for the page markers */
// One more than the characters that may be stored: with 10 in the line buffer the next one is
// refused, so eight digits and a CR fit with one place to spare.
constexpr u32 kChunkLineMax = 11;      /* the size part of a size line with its CR */
// Both the capacity of the spill area and the length of a receive that starts a fresh size line.
// Such a receive therefore cannot bring more data bytes than the spill area can hold.
constexpr u32 kChunkSpill = 8;
constexpr u32 kChunkMaxDigits = 8;     /* significant hex digits of a u32 */

u32 unit() { return get_data_unit_size(); }

data_pipe* base(http_data_pipe* p) { return &p->_data_pipe; }

// The resource's size wins over the interface's. 0 means that neither knows it, and callers must
// test for that before comparing positions with it.
u64 known_file_size(http_data_pipe* p) {
  u64 size = p->_p_http_server_resource->_file_size;
  return size != 0 ? size : pi_get_file_size(base(p));
}

// The bytes carry no terminator, hence the view with an explicit length. The search is
// case-sensitive, and the third marker needs exactly these line breaks.
bool has_page_marker(const char* bytes, u32 len) {
  std::string_view text(bytes, len < kMarkerScan ? len : kMarkerScan);
  return text.find("<!DOCTYPE HTML") != std::string_view::npos ||
         text.find("<!DOCTYPE html") != std::string_view::npos ||
         text.find("<html>\r\n<head>\r\n") != std::string_view::npos;
}

/* A binary file is expected and the server calls the body a web page. */
bool page_for_file(http_data_pipe* p) {
  return !p->_respn_header._is_not_html && http_pipe_is_binary_file(p);
}

int get_buffer(http_data_pipe* p);
int down_range_success(http_data_pipe* p);
int parse_chunked_data(http_data_pipe* p);

/* A chunk's data bytes that arrived in a size-line receive (or in the temporary bytes): into
 * the data buffer when they fit, else into the spill area. */
int take_chunk_bytes(http_data_pipe* p, const char* bytes, u32 len) {
  http_respn_data* d = &p->_respn_data;
  http_chunked_state* c = d->_chunked;
  // Bytes may go straight to the data buffer only while nothing is spilled, otherwise they would
  // overtake earlier bytes. A piece is never split here: with room for 2 bytes and 5 arriving, all
  // 5 are spilled and move_spill later fills the 2 places.
  if (d->_data_buffer != nullptr && c->_spill_len == 0 && d->_filled_len + len <= d->_to_put_len &&
      d->_recv_len + len <= d->_expected_len) {
    memcpy(d->_data_buffer + d->_filled_len, bytes, len);
    d->_filled_len += len;
    d->_recv_len += len;
  } else if (c->_spill_len + len <= kChunkSpill) {
    memcpy(c->_spill + c->_spill_len, bytes, len);
    c->_spill_len += len;
  } else {
    return HTTP_PIPE_ERR_WRONG_CONTENT;
  }
  // Spilled bytes count as handled too: the counter follows what was taken off the chunk, not what
  // has reached the data buffer.
  c->_chunk_handled += len;
  return SUCCESS;
}

/* Moves spilled chunk bytes into the data buffer as far as they fit. */
void move_spill(http_data_pipe* p) {
  http_respn_data* d = &p->_respn_data;
  http_chunked_state* c = d->_chunked;
  if (c == nullptr || c->_spill_len == 0 || d->_data_buffer == nullptr) return;
  // Two limits apply: the room up to the put length and what the response still owes. What exceeds
  // them stays spilled for the next buffer.
  u32 room = d->_to_put_len - d->_filled_len;
  u64 left = d->_expected_len - d->_recv_len;
  u32 n = c->_spill_len;
  if (n > room) n = room;
  if (n > left) n = (u32)left;
  memcpy(d->_data_buffer + d->_filled_len, c->_spill, n);
  d->_filled_len += n;
  d->_recv_len += n;
  // The remaining bytes move to the front within the same array, so the regions may overlap and
  // memcpy would not do.
  memmove(c->_spill, c->_spill + n, c->_spill_len - n);
  c->_spill_len -= n;
}

/* Reads one complete size line (without its CRLF). */
int read_chunk_size(const char* line, u32 len, u32* size) {
  u32 i = 0;
  while (i < len && line[i] == ' ') ++i;
  u32 value = 0;
  u32 digits = 0;
  // Leading zeros are not counted, so "0000001a" has two significant digits and reads as 26.
  u32 significant = 0;
  for (; i < len; ++i) {
    char ch = line[i];
    u32 v;
    if (ch >= '0' && ch <= '9') {
      v = (u32)(ch - '0');
    } else if (ch >= 'a' && ch <= 'f') {
      v = (u32)(ch - 'a' + 10);
    } else if (ch >= 'A' && ch <= 'F') {
      v = (u32)(ch - 'A' + 10);
    } else {
      break;
    }
    ++digits;
    if (significant != 0 || v != 0) ++significant;
    // Checked before the shift, because a ninth significant digit would push the first one out of
    // the 32-bit value and yield a wrong, smaller size.
    if (significant > kChunkMaxDigits) return HTTP_PIPE_ERR_BAD_CHUNK;
    value = (value << 4) | v;
  }
  while (i < len && (line[i] == ' ' || line[i] == '\t')) ++i;
  // A line without any digit is refused, and so is one with anything but blanks or an extension
  // behind the digits, such as "1g".
  if (digits == 0 || (i < len && line[i] != ';')) return HTTP_PIPE_ERR_BAD_CHUNK;
  *size = value;
  return SUCCESS;
}

/* The trailer behind the last chunk: its lines are skipped up to the empty line that ends the
 * body. A trailer that is not whole in these bytes leaves the connection unfit for reuse. */
int skip_trailer(http_chunked_state* c, const char* bytes, u32 len, u32* i) {
  while (*i < len && !c->_trailer_done) {
    char ch = bytes[(*i)++];
    if (ch == '\n') {
      // The count leaves out CR, so a line made of CRLF alone has length 0. In "X: 1\r\n\r\n" the
      // first LF finds 4 characters and resets the count, the second finds 0 and ends the body.
      if (c->_line_total == 0) c->_trailer_done = 1;
      c->_line_total = 0;
    } else if (ch != '\r' && ++c->_line_total > HTTP_CHUNK_LINE_BOUND) {
      return HTTP_PIPE_ERR_BAD_CHUNK;
    }
  }
  return SUCCESS;
}

/* The chunk decoder over the bytes of one receive or the temporary bytes: size lines, and the
 * chunk data that follows them. A size line may come in pieces; its size part is kept in the
 * line buffer until its LF arrives, and an extension behind ';' is skipped. */
int parse_chunked_header(http_data_pipe* p, const char* bytes, u32 len) {
  http_chunked_state* c = p->_respn_data._chunked;
  u32 i = 0;
  // For "5\r\nhello\r\n0\r\n\r\n" the first LF turns the stored "5\r" into size 5, the data state
  // takes "hello", the CRLF behind it is skipped with the line buffer empty, "0" leads to the last
  // state, and the final CRLF completes the trailer. Since all state lives in the decoder record,
  // the input may be cut at any byte between calls.
  while (i < len) {
    if (c->_state == HTTP_CHUNK_LAST) return skip_trailer(c, bytes, len, &i);
    if (c->_state == HTTP_CHUNK_DATA) {
      // Limited to the current chunk, so that the line break and the next size line behind it are
      // not taken for data.
      u32 take = c->_chunk_size - c->_chunk_handled;
      if (take > len - i) take = len - i;
      int ret = take_chunk_bytes(p, bytes + i, take);
      if (ret != SUCCESS) return ret;
      i += take;
      if (c->_chunk_handled == c->_chunk_size) c->_state = HTTP_CHUNK_SIZE_LINE;
      continue;
    }
    char ch = bytes[i++];
    // Extension characters are counted but not stored. The LF is let through because it still has
    // to end the size line below.
    if (ch != '\n' && c->_in_extension) {
      if (++c->_line_total > HTTP_CHUNK_LINE_BOUND) return HTTP_PIPE_ERR_BAD_CHUNK;
      continue;
    }
    // The extension test matters for a line like ";x": its LF must reach the size reader and fail
    // there for want of digits, instead of being skipped as a blank line.
    if (c->_line_len == 0 && !c->_in_extension && (ch == '\r' || ch == '\n')) {
      continue; /* the CRLF behind a chunk */
    }
    if (ch == '\n') {
      u32 n = c->_line_len;
      // With an extension the CR was dropped along with it, so it is stripped only when it was
      // stored.
      if (n != 0 && c->_line[n - 1] == '\r') --n;
      u32 size = 0;
      int ret = read_chunk_size(c->_line, n, &size);
      if (ret != SUCCESS) return ret;
      c->_line_len = 0;
      c->_line_total = 0;
      c->_in_extension = 0;
      c->_chunk_size = size;
      c->_chunk_handled = 0;
      c->_state = size == 0 ? HTTP_CHUNK_LAST : HTTP_CHUNK_DATA;
      continue;
    }
    if (ch == ';') {
      c->_in_extension = 1;
      // The bound covers the whole line, so counting starts with the stored size part and the
      // semicolon: 3 for "1a;".
      c->_line_total = c->_line_len + 1;
      continue;
    }
    if (c->_line_len + 1 >= kChunkLineMax) return HTTP_PIPE_ERR_BAD_CHUNK;
    c->_line[c->_line_len++] = ch;
  }
  return SUCCESS;
}

// Moves the body bytes that came along with the header into the body's normal path. The caller
// must have obtained a data buffer first, since the plain case copies into it unchecked for null.
int store_temp_data(http_data_pipe* p) {
  http_respn_data* d = &p->_respn_data;
  int ret = SUCCESS;
  if (d->_chunked != nullptr) {
    ret = parse_chunked_header(p, d->_temp_buffer, d->_temp_len);
  } else {
    if (d->_filled_len + d->_temp_len > d->_to_put_len ||
        d->_recv_len + d->_temp_len > d->_expected_len) {
      // The temporary buffer stays in the record on this path and is released by
      // http_pipe_reset_respn_data.
      return HTTP_PIPE_ERR_BODY_OVERFLOW;
    }
    memcpy(d->_data_buffer + d->_filled_len, d->_temp_buffer, d->_temp_len);
    d->_filled_len += d->_temp_len;
    if (d->_recv_len == 0) d->_recv_len = d->_temp_len;
  }
  // The temporary bytes are given up even when the decoder failed, and the error is answered
  // afterwards.
  d->_temp_len = 0;
  http_release_1024_buffer(d->_temp_buffer);
  d->_temp_buffer = nullptr;
  return ret;
}

/* Once per response: a page where a file was expected. */
int parse_file_content(http_data_pipe* p) {
  http_respn_data* d = &p->_respn_data;
  // With an empty buffer the check is not marked as done, so it waits for the first bytes.
  if (d->_content_checked || d->_filled_len == 0) return SUCCESS;
  d->_content_checked = 1;
  if (page_for_file(p) && has_page_marker(d->_data_buffer, d->_filled_len)) {
    return HTTP_PIPE_ERR_WRONG_CONTENT;
  }
  return SUCCESS;
}

// Called when the buffer pool has room. It takes no buffer itself but cancels the wait timer, so
// that the timer's callback does the retry and there is one place that resumes reading.
void room_came(void* arg) {
  auto* p = static_cast<http_data_pipe*>(arg);
  if (p->_b_closing || !p->_b_wait_buffer || p->_get_buffer_timer_id == 0 || p->_b_room_came) return;
  // Set before the cancel: it is how http_pipe_get_buffer_wait_timeout tells this cancellation,
  // after which it must go on, from one that ends the wait. It also keeps a second call from
  // cancelling again.
  p->_b_room_came = 1;
  cancel_timer(p->_get_buffer_timer_id);
}

// Borrows a data buffer for the current download range. A busy pool is no error: the answer is
// then that of starting the timer, with _b_wait_buffer set. Callers must therefore test the flag
// as well as the result before they touch the buffer.
int get_buffer(http_data_pipe* p) {
  http_respn_data* d = &p->_respn_data;
  range dr{0, 0};
  dp_get_download_range(base(p), &dr);
  u64 size = known_file_size(p);
  u64 want = range_to_length(&dr, size);
  // The take is cut to what the response still owes: for a range of 65536 bytes with 1000 left to
  // come, 1000 are wanted.
  if (d->_expected_len - d->_recv_len < want) want = d->_expected_len - d->_recv_len;
  if (want == 0) return HTTP_PIPE_ERR_BODY_OVERFLOW;
  u32 cap = (u32)want;
  char* buffer = nullptr;
  int ret = pi_get_data_buffer(base(p), &buffer, &cap);
  // No buffer class holds the take: waiting would never end.
  if (ret == DATA_BUFFER_INVALID_LENGTH) return ret;
  if (ret != SUCCESS || buffer == nullptr) {
    p->_b_wait_buffer = 1;
    pipe_set_err_get_buffer(base(p), ret != SUCCESS ? (u32)ret : 1u);
    ++p->_get_buffer_retry_count;
    // The retry comes when the pool has room again, at the latest after the interval.
    dm_data_buffer_wait_room(room_came, p);
    return http_pipe_start_timer(p, HTTP_PIPE_GET_BUFFER_INTERVAL_MS, &p->_get_buffer_timer_id,
                                 http_pipe_get_buffer_wait_timeout);
  }
  pipe_set_err_get_buffer(base(p), 0);
  d->_data_buffer = buffer;
  d->_buffer_len = cap;
  // The buffer may be larger than asked for. The put length, not the capacity, marks it as full,
  // so a buffer of 2048 bytes for a take of 1000 is handed over after 1000.
  d->_to_put_len = cap < want ? cap : (u32)want;
  d->_filled_len = 0;
  return SUCCESS;
}

// The smallest of the receive block, the rest of the chunk, the rest of the response and the room
// in the buffer: with 16384, 5000, 100000 and 3000 it is 3000. The subtractions are unsigned, so
// no counter may have passed its limit. Callers treat 0 as an overflow.
u32 receive_len(http_data_pipe* p) {
  http_respn_data* d = &p->_respn_data;
  u64 len = sl_get_p2s_recv_block_size();
  u64 block = len;
  if (d->_chunked != nullptr) len = d->_chunked->_chunk_size - d->_chunked->_chunk_handled;
  if (d->_expected_len - d->_recv_len < len) len = d->_expected_len - d->_recv_len;
  if (d->_to_put_len - d->_filled_len < len) len = d->_to_put_len - d->_filled_len;
  if (len > block) len = block;
  return (u32)len;
}

/* The head of the uncomplete ranges, at most the units of one take. */
int get_down_range(http_data_pipe* p, range* next) {
  range head{0, 0};
  dp_get_uncomplete_ranges_head_range(base(p), &head);
  *next = range{0, 0};
  // Success with an empty range means that nothing is left to fetch; update_down_range then ends
  // the range.
  if (head._num == 0) return SUCCESS;
  u64 size = known_file_size(p);
  if (size != 0 && get_data_pos_from_index(head._index) >= size) return HTTP_PIPE_ERR_BAD_RANGE;
  u32 take = http_get_every_time_reveive_range_num();
  *next = range{head._index, head._num < take ? head._num : take};
  // This take uses up the head range, so the dispatcher is told now, while the take itself is
  // still to be fetched.
  if (head._num <= take) return pi_notify_dispatch_data_finish(base(p));
  return SUCCESS;
}

// Without range support the body starts at byte 0, so the next request has to begin there as well:
// a head of 3 units from index 5 adds the range of 8 units from index 0.
void widen_head_for_no_range_support(http_data_pipe* p) {
  range head{0, 0};
  dp_get_uncomplete_ranges_head_range(base(p), &head);
  if (head._num == 0 || head._index == 0) return;
  range whole{0, head._index + head._num};
  dp_add_uncomplete_ranges(base(p), &whole);
}

/* What follows the end of a download range (step 5): the connection is kept only when nothing
 * of the response is left unread, then the dispatcher is asked for more. */
int range_done(http_data_pipe* p, u64 pos, bool found_next) {
  http_pipe_set_conn_state(p, HTTP_CONN_RANGE_DONE);
  dp_clear_request_range(base(p));
  if (p->_b_connected && p->_b_closing) return SUCCESS;
  if (p->_b_connected && !found_next) {
    // A response may cover more than the pipe was asked to deliver. For a bounded request the rest
    // is unread while the position is short of its end; for an open one it counts as unread unless
    // the file size is known and reached. On a kept connection those bytes would be read as the
    // next response's header.
    u64 size = known_file_size(p);
    bool rest_unread = p->_request_end != HTTP_PIPE_OPEN_END ? pos < p->_request_end
                                                             : (size == 0 || pos < size);
    if (rest_unread || !http_pipe_can_reuse_connection(p)) {
      int ret = http_pipe_close_connection(p);
      // Closing can fail the pipe by itself and still answer success, so the state is checked too,
      // and the dispatcher is not asked on behalf of a failed pipe.
      if (ret != SUCCESS || p->_conn_state == HTTP_CONN_FAILED) return ret;
    }
  }
  // While a file size is still to be accepted, the dispatcher is not asked;
  // http_pipe_file_size_timeout carries on from there.
  if (!p->_b_wait_file_size) return pi_notify_dispatch_data_finish(base(p));
  return SUCCESS;
}

// Tells whether the end of the body is what reveals the file size, in which case the position
// reached becomes that size.
bool length_from_no_header(http_data_pipe* p) {
  http_respn_header* h = &p->_respn_header;
  http_respn_data* d = &p->_respn_data;
  if (d->_chunked != nullptr) {
    /* A chunked body cut by a close tells no size. */
    return d->_chunked->_state == HTTP_CHUNK_LAST && !h->_has_content_length && !h->_has_entity_length;
  }
  return d->_ended_by_close && !h->_has_content_length;
}

// Chooses the way on after a put; pos is the file position right behind the bytes put. Either the
// end of the body gave the file size, or nothing is left, or the running response also carries the
// next take, or a new request is needed, on this connection if it was read to its end and on a new
// one otherwise.
int update_down_range(http_data_pipe* p, const range& put, u64 pos) {
  http_respn_data* d = &p->_respn_data;
  dp_delete_uncomplete_ranges(base(p), &put);
  dp_clear_download_range(base(p));
  if (d->_recv_len == d->_expected_len && length_from_no_header(p)) {
    // Makes offer_file_size report to the task that the size came after the data.
    p->_b_size_after_data = 1;
    int ret = http_pipe_set_file_size(p, pos);
    if (ret != SUCCESS) return ret;
    dp_adjust_uncomplete_2_can_download_ranges(base(p));
    return range_done(p, pos, false);
  }
  range next{0, 0};
  int ret = get_down_range(p, &next);
  if (ret != SUCCESS) return ret;
  // The notification inside get_down_range may have left the pipe failed. Success is answered so
  // that the caller does not fail it a second time.
  if (p->_conn_state == HTTP_CONN_FAILED) return SUCCESS;
  if (next._num == 0) return range_done(p, pos, false);
  u64 q = get_data_pos_from_index(next._index);
  u64 l = range_to_length(&next, known_file_size(p));
  // Shortens a take that crosses the end of a bounded request, provided at least one whole unit
  // lies before it. With units of 1000 bytes, a take of 4 units at 63000 and a request ending at
  // 64000, the take becomes 1 unit.
  if (q == pos && p->_request_end != HTTP_PIPE_OPEN_END && q < p->_request_end &&
      q + l > p->_request_end && (p->_request_end - q) / unit() != 0) {
    /* The take ends with the request: the rest follows on the next one. */
    next._num = (u32)((p->_request_end - q) / unit());
    l = range_to_length(&next, known_file_size(p));
  }
  // The next take must start exactly where the last ended, as skipped bytes would have to be read
  // first. An open request has the largest possible end and passes the second test. The expected
  // length then grows to the bytes received plus the new take.
  if (q == pos && q + l <= p->_request_end) {
    /* The same response carries the next range. */
    d->_expected_len = d->_recv_len == d->_expected_len ? d->_expected_len + l : d->_recv_len + l;
    // The running response serves this range, so no request is due for it.
    p->_b_has_range = 0;
    dp_set_download_range(base(p), &next);
    return SUCCESS;
  }
  dp_clear_request_range(base(p));
  // The bounded response was used up exactly and the next range lies at or behind its end, so
  // another request can follow on the same connection if the server keeps it open.
  if (q >= pos && p->_request_end == pos) {
    if (!http_resource_is_support_range(p->_p_http_server_resource)) {
      return HTTP_PIPE_ERR_RANGE_IGNORED;
    }
    if (http_pipe_can_reuse_connection(p)) {
      http_pipe_set_conn_state(p, HTTP_CONN_REUSABLE);
      p->_b_has_range = 1;
      return SUCCESS;
    }
  }
  // A gap, a step backwards, an unread rest or a server that closes all end here: the connection
  // is given up and the range is asked for again on a new one.
  http_pipe_set_conn_state(p, HTTP_CONN_NEED_RECONNECT);
  p->_b_has_range = 1;
  if (!http_resource_is_support_range(p->_p_http_server_resource)) {
    widen_head_for_no_range_support(p);
  }
  return SUCCESS;
}

/* The body ended (by a close or the last chunk) with nothing of the current range received:
 * the file ends where the range begins. */
int ended_without_data(http_data_pipe* p) {
  http_respn_data* d = &p->_respn_data;
  range dr{0, 0};
  dp_get_download_range(base(p), &dr);
  // Nothing was received into the buffer, so it is given back unused instead of being put.
  if (d->_data_buffer != nullptr) pi_free_data_buffer(base(p), &d->_data_buffer, d->_buffer_len);
  d->_data_buffer = nullptr;
  d->_buffer_len = d->_filled_len = d->_to_put_len = 0;
  u64 pos = get_data_pos_from_index(dr._index);
  dp_clear_download_range(base(p));
  // Position 0 is left out because a size of 0 is not accepted as a file size. If the third take,
  // starting at 131072, brings no byte, the file is 131072 bytes long.
  if (length_from_no_header(p) && pos != 0) {
    p->_b_size_after_data = 1;
    int ret = http_pipe_set_file_size(p, pos);
    if (ret != SUCCESS) return ret;
    dp_adjust_uncomplete_2_can_download_ranges(base(p));
  }
  return range_done(p, pos, false);
}

/* The first data unit of the origin server is held back while the hub has not answered. */
bool must_hold_first_unit(http_data_pipe* p, const range& dr) {
  if (dr._index != 0 || http_pipe_is_mini_http(p) || p->_b_custom_request) return false;
  if (pi_get_pipe_interface_type(base(p)) != COMMON_PIPE_INTERFACE) return false;
  if (!p->_p_http_server_resource->_is_origin) return false;
  const http_pipe_hooks* hooks = http_pipe_get_hooks();
  download_task* task = hooks->get_task(base(p));
  if (task == nullptr || hooks->pt_is_shub_ok(task)) return false;
  // A full first unit is not held, so the hold applies to a first take that came out shorter than
  // a unit.
  return p->_respn_data._filled_len < unit();
}

// Hands the filled buffer to the data side and goes on with update_down_range. It is called when
// the buffer is full or the body has ended, and also sorts out the endings that brought nothing or
// too little.
int down_range_success(http_data_pipe* p) {
  http_respn_data* d = &p->_respn_data;
  http_respn_header* h = &p->_respn_header;
  range dr{0, 0};
  dp_get_download_range(base(p), &dr);
  bool last_chunk = d->_chunked != nullptr && d->_chunked->_state == HTTP_CHUNK_LAST;
  // For a plain body with a Content-Length a close does not count as the end, since the length
  // tells whether bytes are missing. A chunked body or one without a length ends with the close.
  bool by_close = d->_ended_by_close && (d->_chunked != nullptr || !h->_has_content_length);
  bool ended = by_close || last_chunk || d->_recv_len == d->_expected_len;
  if (d->_filled_len == 0) {
    if (by_close || last_chunk) return ended_without_data(p);
    return HTTP_PIPE_ERR_NOTHING_RECEIVED;
  }
  if (ended) {
    // The take is cut to what came: of a range of 4 units with bytes for 2, only 2 are put, and
    // the others stay uncomplete.
    d->_to_put_len = d->_filled_len;
    u32 units = compute_unit_num(d->_filled_len);
    if (units < dr._num) dr._num = units;
    // Makes the received and expected lengths equal, the condition under which update_down_range
    // may take the end of the body as the file size.
    if (by_close || last_chunk) d->_expected_len = d->_recv_len;
  }
  // The bytes are dropped and the same span is asked for again later. The expected length and the
  // range survive the reset, and the next connect waits for the reconnect timer instead of
  // following at once.
  if (must_hold_first_unit(p, dr)) {
    http_reset_respn_header(h);
    http_pipe_reset_respn_data(p, 1);
    p->_b_header_parsed = 0;
    p->_b_hold_reconnect = 1;
    http_pipe_set_conn_state(p, HTTP_CONN_NEED_RECONNECT);
    return SUCCESS;
  }
  u32 put_len = d->_to_put_len;
  const u64 size = known_file_size(p);
  if (put_len < unit() && size != 0 && get_data_pos_from_index(dr._index) + put_len < size &&
      !http_pipe_is_mini_http(p) && !p->_b_custom_request) {
    /* Less than a unit where the file goes on: nothing the data side can take, and the same
     * request would bring the same again. The try ends here, as a failed one. */
    return HTTP_PIPE_ERR_NOTHING_RECEIVED;
  }
  int ret = pi_put_data(base(p), &dr, &d->_data_buffer, put_len, d->_buffer_len,
                        &p->_p_http_server_resource->_base);
  // The record forgets the buffer whatever the put answered; otherwise a later reset would free a
  // buffer that was already handed over.
  d->_data_buffer = nullptr;
  d->_buffer_len = d->_filled_len = d->_to_put_len = 0;
  if (ret != SUCCESS) return ret;
  // The position comes from the bytes put and not from the unit count, since the last unit may be
  // partly filled: with units of 1000, index 2 and 1500 bytes it is 3500.
  return update_down_range(p, dr, get_data_pos_from_index(dr._index) + put_len);
}

int parse_chunked_data(http_data_pipe* p) {
  http_respn_data* d = &p->_respn_data;
  http_chunked_state* c = d->_chunked;
  if (c->_spill_len != 0 && (c->_state == HTTP_CHUNK_LAST || d->_ended_by_close)) {
    /* The body ends: what was spilled belongs to the range too. */
    if (d->_data_buffer == nullptr) {
      int ret = get_buffer(p);
      // If the pool is busy, the spilled bytes stay where they are, and the wait timer's callback
      // comes back here through http_pipe_parse_body.
      if (ret != SUCCESS || p->_b_wait_buffer) return ret;
    }
    move_spill(p);
  }
  if (c->_state == HTTP_CHUNK_DATA && c->_chunk_handled == c->_chunk_size) c->_state = HTTP_CHUNK_SIZE_LINE;
  // Without a buffer both lengths are 0 and would compare as equal, hence the null test.
  bool full = d->_data_buffer != nullptr && d->_filled_len == d->_to_put_len;
  if (full || d->_ended_by_close || c->_state == HTTP_CHUNK_LAST) return down_range_success(p);
  return SUCCESS;
}

/* Requests of a bounded size on a connection that the pipe keeps: what lies beyond a request's
 * end can go to another pipe without cutting this one's connection, and the next request follows
 * on the same connection. A request carries what the pipe fetches in kRequestSeconds at its
 * speed, at least kRequestFloor (kFirstRequestCap while no speed is known), in whole takes. */
constexpr u64 kRequestSeconds = 2;
constexpr u64 kRequestFloor = 1ull << 20;
constexpr u64 kFirstRequestCap = 4ull << 20;

// A bounded request needs a server that honours ranges and a connection that outlives the
// response; otherwise each piece would cost a new connection.
bool request_can_be_capped(http_data_pipe* p) {
  http_resource* res = p->_p_http_server_resource;
  return !http_pipe_is_mini_http(p) && !p->_b_custom_request &&
         http_resource_is_support_range(res) && res->_keep_connection &&
         base(p)->_is_support_long_connect;
}

u32 request_cap_units(http_data_pipe* p, u32 take) {
  u32 speed = base(p)->_speed;
  calculate_speed(&p->_speed_meter, &speed);
  // At 3000000 bytes per second this gives 6000000 bytes. At 200000 it gives 400000, which the
  // floor raises to 1048576.
  u64 bytes = speed == 0 ? kFirstRequestCap : (u64)speed * kRequestSeconds;
  if (bytes < kRequestFloor) bytes = kRequestFloor;
  u64 units = (bytes + unit() - 1) / unit();
  if (take == 0) take = 1;
  // Rounded up to whole takes, so that a request does not normally end inside one. With units of
  // 16384 bytes, 6000000 bytes are 367 units, and takes of 4 make it 368. The line before keeps a
  // take of 0 from dividing by zero.
  units = (units + take - 1) / take * take;
  return units > HTTP_PIPE_ALL_UNITS ? HTTP_PIPE_ALL_UNITS : (u32)units;
}

}  // namespace

// Turns the head of the uncomplete ranges into the byte span of the next request, with an
// exclusive end, and resets the counters for its response. The request may cover far more than one
// take: the first take becomes the download range here, and update_down_range moves it along as
// the response comes in.
int http_pipe_get_request_range(http_data_pipe* p, u64* start, u64* end) {
  http_respn_data* d = &p->_respn_data;
  range head{0, 0};
  dp_get_uncomplete_ranges_head_range(base(p), &head);
  if (head._num == 0) return HTTP_PIPE_ERR_BAD_RANGE;
  u64 size = known_file_size(p);
  u64 s = get_data_pos_from_index(head._index);
  if (size != 0 && s >= size) return HTTP_PIPE_ERR_BAD_RANGE;
  u64 len = range_to_length(&head, size);
  const bool whole = head._index == 0 && head._num == HTTP_PIPE_ALL_UNITS;
  const bool kept = !whole && size != 0 && request_can_be_capped(p);
  u32 take = http_get_every_time_reveive_range_num();
  if (kept) {
    // Widened before the multiplication, because units times the unit size can exceed 32 bits.
    const u64 cap = (u64)request_cap_units(p, take) * unit();
    if (len > cap) len = cap;
  }
  // The end is left open when it is unknown, when the span reaches the end of the file, or when
  // the server would ignore it. For a file of 10000000 bytes, a span of 1000000 from 9000000 is
  // sent open.
  bool open = whole || size == 0 || s + len >= size ||
              !http_resource_is_support_range(p->_p_http_server_resource);
  *start = s;
  *end = open ? HTTP_PIPE_OPEN_END : s + len;
  // The span's length is expected even of an open request; the value is raised take by take while
  // the response goes on.
  d->_expected_len = len;
  d->_recv_len = 0;
  d->_down_range = head;
  p->_b_has_range = 0;
  p->_request_end = *end;
  // The unit count is filled in for a request of bounded size and is 0 for the others.
  range asked{head._index, kept ? compute_unit_num(len) : 0};
  dp_set_request_range(base(p), &asked);
  range first{head._index, head._num < take ? head._num : take};
  return dp_set_download_range(base(p), &first);
}

// Compares the parsed header with the request before body bytes are used: where the body begins,
// how long it is, and what it says about the file size. It may lower the expected length and may
// set the file size.
int http_pipe_check_content_lengths(http_data_pipe* p) {
  http_respn_header* h = &p->_respn_header;
  http_respn_data* d = &p->_respn_data;
  http_resource* res = p->_p_http_server_resource;
  range dr{0, 0};
  dp_get_download_range(base(p), &dr);
  u64 pos = get_data_pos_from_index(dr._index);
  // A ready-made request text does not come from the recorded span, so its start is taken from the
  // download range.
  u64 req_start = p->_b_custom_request ? pos : get_data_pos_from_index(d->_down_range._index);
  /* Bytes that do not begin where the request asked would land at the wrong offset. */
  bool misplaced = (h->_status_code == 200 && req_start != 0 && !p->_b_custom_request) ||
                   (h->_status_code == 206 && h->_has_range_start && h->_range_start != req_start);
  // A 200 answer to a request from 65536 brings the file from byte 0, and a 206 that names another
  // start is no better. Range support is withdrawn in the header, the resource and the pipe alike,
  // as later decisions read different ones of them.
  if (misplaced) {
    h->_has_accept_ranges = 0;
    res->_is_support_range = 0;
    base(p)->_is_support_range = 0;
    return HTTP_PIPE_ERR_RANGE_IGNORED;
  }
  if (h->_has_content_length) {
    u64 cl = h->_content_length;
    if (cl == 0) return HTTP_PIPE_ERR_WRONG_CONTENT;
    // Content-Length equals the file size only when the response runs from the first byte to the
    // end of the file, so a bounded request does not qualify unless the interface has no size yet.
    if (!h->_has_entity_length && dr._index == 0 &&
        (p->_request_end == HTTP_PIPE_OPEN_END || pi_get_file_size(base(p)) == 0)) {
      int ret = http_pipe_set_file_size(p, cl);
      if (ret != SUCCESS) return ret;
    } else if (dr._index != 0) {
      u64 size = h->_has_entity_length ? h->_entity_length : pi_get_file_size(base(p));
      if (size == 0) size = res->_file_size;
      if (size > pos) {
        // More bytes than the file holds from here on show that the server did not start at the
        // position asked: with a size of 10000 and position 4000, a length of 10000 exceeds the
        // 6000 left.
        if (size - pos < cl) {
          h->_has_accept_ranges = 0;
          res->_is_support_range = 0;
          base(p)->_is_support_range = 0;
          return HTTP_PIPE_ERR_RANGE_IGNORED;
        }
        // The file holds all that was expected, yet the server announces less. With 6000 left,
        // 5000 expected and 2000 announced, the content does not match.
        if (d->_expected_len <= size - pos && cl < d->_expected_len) {
          return HTTP_PIPE_ERR_WRONG_CONTENT;
        }
      }
    }
    // The length is only ever lowered here. A longer body is normal, as a take may need just a
    // part of it.
    if (cl < d->_expected_len) d->_expected_len = cl;
  }
  if (h->_has_entity_length) {
    if (h->_entity_length == 0) return HTTP_PIPE_ERR_WRONG_CONTENT;
    if (pi_get_file_size(base(p)) != h->_entity_length) {
      return http_pipe_set_file_size(p, h->_entity_length);
    }
  }
  return SUCCESS;
}

/* The checks and the hand-over of a new file size to the interface; 6160 waits. */
static int offer_file_size(http_data_pipe* p, u64 size) {
  http_resource* res = p->_p_http_server_resource;
  http_respn_data* d = &p->_respn_data;
  u64 isize = pi_get_file_size(base(p));
  if (size == isize) return SUCCESS;
  // Another source that reports a different size serves a different file, so it may not change the
  // size already agreed on.
  if (!res->_is_origin && !http_resource_is_nubisk(res)) return HTTP_PIPE_ERR_WRONG_CONTENT;
  if (page_for_file(p)) {
    // The first body bytes are still in the temporary buffer or have already moved to the data
    // buffer, depending on how far the reception is, so the markers are looked for in whichever
    // holds enough.
    if ((d->_temp_len > 14 && has_page_marker(d->_temp_buffer, d->_temp_len)) ||
        (d->_temp_len <= 14 && d->_filled_len > 14 &&
         has_page_marker(d->_data_buffer, d->_filled_len))) {
      return HTTP_PIPE_ERR_WRONG_CONTENT;
    }
  }
  // A size that collapses, say from 5000000 to 300, points to an error page and not to the file.
  if (isize > 10240 && size < 1024) return HTTP_PIPE_ERR_WRONG_CONTENT;
  int ret = pi_set_file_size(base(p), size);
  if (ret == DM_ERR_FIRST_SIZE_TOO_SMALL) {  // the data manager cannot take the size now
    p->_b_wait_file_size = 1;
    // The answer is that of starting the timer, so the wait shows in _b_wait_file_size and not in
    // the result. The timer's callback offers the size again, and a renewed refusal starts another
    // wait.
    return http_pipe_start_timer(p, HTTP_PIPE_FILE_SIZE_INTERVAL_MS, &p->_file_size_timer_id,
                                 http_pipe_file_size_timeout);
  }
  if (ret != SUCCESS) return HTTP_PIPE_ERR_WRONG_CONTENT;
  if (p->_b_size_after_data && !p->_b_custom_request) {
    const http_pipe_hooks* hooks = http_pipe_get_hooks();
    download_task* task = hooks->get_task(base(p));
    if (task != nullptr) hooks->pt_get_file_size_after_data(task);
  }
  return SUCCESS;
}

// Makes the whole file available for download again under its new size and fits the uncomplete
// ranges and the expected length to it.
static int cover_whole_file(http_data_pipe* p, u64 size) {
  http_respn_data* d = &p->_respn_data;
  dp_clear_can_download_ranges_list(base(p));
  range whole{0, compute_unit_num(size)};
  int ret = dp_add_can_download_ranges(base(p), &whole);
  if (ret == SUCCESS) ret = dp_adjust_uncomplete_2_can_download_ranges(base(p));
  if (ret != SUCCESS) return ret;
  u64 start = get_data_pos_from_index(d->_down_range._index);
  // Guards the unsigned subtraction when the request began behind the new end. For a size of
  // 100000 and a start of 65536, at most 34464 bytes remain expected.
  u64 rest = size > start ? size - start : 0;
  if (d->_expected_len > rest) d->_expected_len = rest;
  return SUCCESS;
}

int http_pipe_set_file_size(http_data_pipe* p, u64 size) {
  if (size == 0) return HTTP_PIPE_ERR_WRONG_CONTENT;
  http_resource* res = p->_p_http_server_resource;
  // Stored before the offer, because a delayed offer reads the size back from the resource when
  // its timer fires.
  if (res->_file_size != size) res->_file_size = size;
  int ret = offer_file_size(p, size);
  if (ret != SUCCESS) return ret;
  return cover_whole_file(p, size);
}

void http_pipe_file_size_timeout(msg_info* info, s32 errcode, s16, u32, u32) {
  auto* p = reinterpret_cast<http_data_pipe*>(info->user_data);
  // The timer is gone once its callback runs, so its id is cleared before anything else looks at
  // it.
  p->_file_size_timer_id = 0;
  if (p->_b_closing) {
    // The record may be destroyed in this call, so nothing of the pipe may be touched after it.
    http_pipe_timer_came_back(p);
    return;
  }
  if (errcode == MSG_ERR_CANCELLED || !p->_b_wait_file_size) return;
  p->_b_wait_file_size = 0;
  if (p->_conn_state != HTTP_CONN_RECEIVING && p->_conn_state != HTTP_CONN_RANGE_DONE) {
    http_pipe_failure_exit(p, HTTP_PIPE_ERR_SIZE_RETRY_STATE);
    return;
  }
  u64 size = p->_p_http_server_resource->_file_size;
  int ret = offer_file_size(p, size);
  if (ret == SUCCESS && p->_b_wait_file_size) return;
  if (ret == SUCCESS) ret = cover_whole_file(p, size);
  // Body bytes that were held back during the wait are taken up now, before the next receive is
  // started.
  if (ret == SUCCESS && p->_conn_state == HTTP_CONN_RECEIVING && p->_b_header_parsed) {
    ret = http_pipe_parse_body(p);
  }
  if (ret != SUCCESS) {
    // Some steps, such as closing the connection, fail the pipe themselves; a second failure exit
    // must not follow.
    if (p->_conn_state != HTTP_CONN_FAILED) http_pipe_failure_exit(p, ret);
    return;
  }
  http_pipe_do_next(p);
}

// Works on the body bytes at hand without starting a receive: first those that came with the
// header, then the page check, then the decoder or the put. It can be called again after a wait
// for a buffer, since the temporary bytes stay in place until they are stored.
int http_pipe_parse_body(http_data_pipe* p) {
  http_respn_data* d = &p->_respn_data;
  if (d->_temp_len != 0) {
    if (d->_data_buffer == nullptr) {
      int ret = get_buffer(p);
      if (ret != SUCCESS || p->_b_wait_buffer) return ret;
    }
    int ret = store_temp_data(p);
    if (ret != SUCCESS) return ret;
  }
  if (d->_chunked != nullptr) {
    if (d->_data_buffer != nullptr) {
      int ret = parse_file_content(p);
      if (ret != SUCCESS) return ret;
    }
    return parse_chunked_data(p);
  }
  if (d->_data_buffer == nullptr) return SUCCESS;
  int ret = parse_file_content(p);
  if (ret != SUCCESS) return ret;
  // The take is handed over when the buffer is full, when the response has brought all it should,
  // or when the close is the only mark of the body's end.
  if (d->_filled_len == d->_to_put_len || d->_recv_len == d->_expected_len ||
      (d->_ended_by_close && !p->_respn_header._has_content_length)) {
    return down_range_success(p);
  }
  return SUCCESS;
}

// Starts the next receive for the state the response is in: header, plain body, chunk data or size
// line. It may start none, when a buffer is awaited or the last chunk was seen.
int http_pipe_continue_reading(http_data_pipe* p) {
  http_respn_header* h = &p->_respn_header;
  http_respn_data* d = &p->_respn_data;
  if (!p->_b_header_parsed) {
    http_header_discard_excrescent(h);
    // The last byte of the header buffer is never offered to the socket. A header that fills the
    // rest without being complete ends the try.
    if (h->_header_buffer_len >= HTTP_HEADER_BUFFER_SIZE - 1) return HTTP_PIPE_ERR_STATE;
    return http_pipe_recv_partial(p, h->_header_buffer + h->_header_buffer_len,
                                  HTTP_HEADER_BUFFER_SIZE - 1 - h->_header_buffer_len);
  }
  if (p->_b_wait_buffer) return SUCCESS;
  http_chunked_state* c = d->_chunked;
  // A size line goes into the decoder's own buffer, so a chunked body needs a data buffer just for
  // chunk data or for spilled bytes that wait for one.
  if (d->_data_buffer == nullptr && (c == nullptr || c->_state == HTTP_CHUNK_DATA || c->_spill_len != 0)) {
    int ret = get_buffer(p);
    if (ret != SUCCESS || p->_b_wait_buffer) return ret;
  }
  if (c == nullptr) {
    u32 len = receive_len(p);
    if (len == 0) return HTTP_PIPE_ERR_BODY_OVERFLOW;
    char* at = d->_data_buffer + d->_filled_len;
    /* A mini HTTP request's time-out runs from its last byte, so its body comes in partial
     * receives, each of which shows that bytes still arrive. */
    return h->_has_content_length && !http_pipe_is_mini_http(p)
               ? http_pipe_recv_whole(p, at, len)
               : http_pipe_recv_partial(p, at, len);
  }
  if (c->_state == HTTP_CHUNK_LAST) return SUCCESS;
  if (c->_spill_len != 0) {
    move_spill(p);
    // The spilled bytes alone completed the take, so it is put before anything is received.
    // Reading goes on through http_pipe_do_next, unless the put changed the connection state.
    if (d->_data_buffer != nullptr && d->_filled_len == d->_to_put_len) {
      int ret = parse_chunked_data(p);
      if (ret != SUCCESS || p->_conn_state != HTTP_CONN_RECEIVING) return ret;
      return http_pipe_do_next(p);
    }
  }
  if (c->_state == HTTP_CHUNK_DATA) {
    if (c->_chunk_handled == c->_chunk_size) {
      c->_state = HTTP_CHUNK_SIZE_LINE;
    } else {
      u32 len = receive_len(p);
      if (len == 0) return HTTP_PIPE_ERR_BODY_OVERFLOW;
      return http_pipe_recv_whole(p, d->_data_buffer + d->_filled_len, len);
    }
  }
  u32 n = c->_line_len;
  // A receive behind n stored characters brings at most 11 - n bytes, 9 for n = 2, which stays
  // inside the line buffer. The short lengths also limit how much chunk data can arrive together
  // with a size line.
  u32 len = n != 0 ? kChunkLineMax - n : kChunkSpill;
  return http_pipe_recv_partial(p, c->_line + n, len);
}

// The bytes are already in the data buffer, where the receive put them, so just the counters move
// before the body is examined.
int http_pipe_body_arrived(http_data_pipe* p, u32 bytes) {
  http_respn_data* d = &p->_respn_data;
  d->_recv_len += bytes;
  d->_filled_len += bytes;
  d->_body_consumed += bytes;
  p->_total_recv_len += bytes;
  add_speed_record(&p->_speed_meter, bytes);
  return http_pipe_parse_body(p);
}

int http_pipe_handle_recv_chunked(http_data_pipe* p, u32 bytes) {
  http_chunked_state* c = p->_respn_data._chunked;
  if (c == nullptr || bytes == 0) return HTTP_PIPE_ERR_BAD_CHUNK;
  p->_total_recv_len += bytes;
  add_speed_record(&p->_speed_meter, bytes);
  /* The bytes sit behind the partial line; decode them from there. */
  char got[kChunkLineMax + 1];
  u32 n = c->_line_len;
  memcpy(got, c->_line + n, bytes);
  int ret = parse_chunked_header(p, got, bytes);
  if (ret != SUCCESS) return ret;
  return http_pipe_parse_body(p);
}

int http_pipe_body_ended_by_close(http_data_pipe* p, u32 bytes) {
  // Set before the bytes are examined, because the flag decides whether a partly filled buffer is
  // handed over now.
  p->_respn_data._ended_by_close = 1;
  if (bytes != 0) return http_pipe_body_arrived(p, bytes);
  return http_pipe_parse_body(p);
}

int http_pipe_reset_respn_data(http_data_pipe* p, int keep_expected) {
  http_respn_data* d = &p->_respn_data;
  // Everything borrowed or allocated goes back before the memset below wipes the pointers to it.
  if (d->_data_buffer != nullptr) pi_free_data_buffer(base(p), &d->_data_buffer, d->_buffer_len);
  if (d->_temp_buffer != nullptr) http_release_1024_buffer(d->_temp_buffer);
  ob_free(d->_chunked);
  u64 expected = d->_expected_len;
  range down = d->_down_range;
  memset(d, 0, sizeof(*d));
  // Kept for a request that is to be repeated for the same span, as when the first unit is held
  // back.
  if (keep_expected) {
    d->_expected_len = expected;
    d->_down_range = down;
  }
  return SUCCESS;
}

int http_pipe_force_put_data(http_data_pipe* p) {
  http_respn_data* d = &p->_respn_data;
  if (d->_data_buffer == nullptr) return SUCCESS;
  range dr{0, 0};
  dp_get_download_range(base(p), &dr);
  // The buffer may be filled only in part, so it is put as a single unit with its real length, and
  // the record lets go of it whatever the result.
  dr._num = 1;
  int ret = pi_put_data(base(p), &dr, &d->_data_buffer, d->_filled_len, d->_buffer_len,
                        &p->_p_http_server_resource->_base);
  d->_data_buffer = nullptr;
  d->_buffer_len = d->_filled_len = d->_to_put_len = 0;
  return ret;
}

int http_pipe_response_read_to_end(const http_data_pipe* p) {
  const http_respn_data* d = &p->_respn_data;
  const http_respn_header* h = &p->_respn_header;
  if (d->_chunked != nullptr) return d->_chunked->_state == HTTP_CHUNK_LAST && d->_chunked->_trailer_done ? 1 : 0;
  // Counts what left the socket over the whole response, which is what matters for the next
  // header's place in the stream, however the bytes were divided into takes.
  if (h->_has_content_length) return d->_body_consumed >= h->_content_length ? 1 : 0;
  return 0;
}

// Unlike http_pipe_response_read_to_end, this accepts a body whose end is marked by the close
// alone: such a body is complete, though its connection cannot be used again.
int http_pipe_body_complete(const http_data_pipe* p) {
  if (!p->_b_header_parsed) return 0;
  const http_respn_data* d = &p->_respn_data;
  if (d->_chunked != nullptr || p->_respn_header._has_content_length) {
    return http_pipe_response_read_to_end(p);
  }
  return d->_ended_by_close ? 1 : 0;
}

// The resource, the pipe and the response header must all allow a kept connection, and nothing of
// the response may be left unread, or it would be mistaken for the start of the next one.
int http_pipe_can_reuse_connection(const http_data_pipe* p) {
  return p->_p_http_server_resource->_keep_connection &&
                 p->_data_pipe._is_support_long_connect && p->_respn_header._is_keep_alive &&
                 http_pipe_response_read_to_end(p)
             ? 1
             : 0;
}

void http_pipe_get_buffer_wait_timeout(msg_info* info, s32 errcode, s16, u32, u32) {
  auto* p = reinterpret_cast<http_data_pipe*>(info->user_data);
  p->_get_buffer_timer_id = 0;
  if (p->_b_closing) {
    http_pipe_timer_came_back(p);
    return;
  }
  const bool room = p->_b_room_came != 0;  // cut short by room_came, not cancelled
  p->_b_room_came = 0;
  // A real cancellation, or a pipe that has left the receiving state, no longer wants the buffer.
  if ((errcode == MSG_ERR_CANCELLED && !room) || p->_conn_state != HTTP_CONN_RECEIVING ||
      !p->_b_wait_buffer) {
    return;
  }
  // Cleared first, because get_buffer sets it again when the pool is still empty; the flag then
  // tells that a new wait has begun.
  p->_b_wait_buffer = 0;
  pipe_set_err_get_buffer(base(p), 0);
  int ret = get_buffer(p);
  if (ret == SUCCESS && p->_b_wait_buffer) return;
  if (ret == SUCCESS) ret = http_pipe_parse_body(p);
  if (ret != SUCCESS) {
    if (p->_conn_state != HTTP_CONN_FAILED) http_pipe_failure_exit(p, ret);
    return;
  }
  http_pipe_do_next(p);
}
