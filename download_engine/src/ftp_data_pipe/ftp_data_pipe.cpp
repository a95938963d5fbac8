// The FTP pipe's two connections: the control connection's command and reply sequence, the
// passive data connection, the buffers it fills, and the close.
#include "ftp_data_pipe/ftp_data_pipe.h"

#include <stdio.h>
#include <string.h>

#include <set>
#include <string>
#include <string_view>

#include "asyn_frame/asyn_frame.h"
#include "common/mempool.h"
#include "common/ob_settings.h"
#include "connect_manager/cm_kind_table.h"
#include "connect_manager/pipe_interface.h"
#include "data_manager/data_buffer.h"
#include "data_manager/data_manager.h"
#include "http_data_pipe/http_pipe_hooks.h"
#include "interface/ob_os.h"
#include "socket_proxy/socket_proxy_interface.h"
#include "socket_proxy/socket_proxy_speed_limit.h"

// Downloads ranges of a file over FTP with two sockets, moved along by callbacks. On the control
// socket a command is sent, its send callback starts the receive, and the parsed reply picks the
// next command, from login through CWD, SIZE and PASV to RETR. The data socket then fills borrowed
// buffers that go to the data manager, and the end of a range leads to more data, a new transfer
// or a stop. Errors meet in fail, which marks the pipe without closing its sockets. A close waits
// for timers and socket operations, because their callbacks hold the record's address.
int init_ftp_resource_slab(void);
void uninit_ftp_resource_slab(void);

namespace {

using sv = std::string_view;

slab* g_pipe_slab = nullptr;
// Counts records between create and destroy; it is for reporting and does not limit how many are
// made.
u32 g_pipes_in_use = 0;
// The records not yet destroyed: a pipe whose close still waits on its sockets when the engine
// stops gives its heap parts back at the module's stop.
std::set<ftp_data_pipe*> g_live;
// Sent with PASS when the URL names no user; init_ftp_pipe_module may replace it with the
// configured text.
char g_password[256] = FTP_DEFAULT_PASSWORD;

constexpr u16 kTcp = SOCKET_PROXY_TCP;

// The cast back relies on _data_pipe lying at the start of ftp_data_pipe. The type check keeps
// pipes of another kind out.
ftp_data_pipe* as_ftp(data_pipe* pipe) {
  if (pipe == nullptr || pipe->_data_pipe_type != FTP_PIPE) return nullptr;
  return reinterpret_cast<ftp_data_pipe*>(pipe);
}

data_pipe* base(ftp_data_pipe* p) { return &p->_data_pipe; }
resource* res_base(ftp_data_pipe* p) { return &p->_res->_base; }
u32 unit() { return get_data_unit_size(); }

bool any_timer_pending(const ftp_data_pipe* p) {
  return p->_buffer_timer_id != 0 || p->_file_size_timer_id != 0;
}

// Zero counts as unknown just like the all-ones value, so a resource that reports 0 bytes falls
// back to the task's size.
bool size_known(u64 size) { return size != 0 && size != FTP_SIZE_UNKNOWN; }

// The resource's size, else the task's, else all ones.
u64 known_size(ftp_data_pipe* p) {
  if (size_known(p->_res->_file_size)) return p->_res->_file_size;
  const u64 task = pi_get_file_size(base(p));
  return size_known(task) ? task : FTP_SIZE_UNKNOWN;
}

int fail(ftp_data_pipe* p, int error);
int send_command(ftp_data_pipe* p, u32 kind);
int close_connection(ftp_data_pipe* p);
int close_pasv(ftp_data_pipe* p);
int continue_close(ftp_data_pipe* p);
int start_ctrl_recv(ftp_data_pipe* p);
int start_data_recv(ftp_data_pipe* p);
int get_buffer(ftp_data_pipe* p);
int stop_transfer(ftp_data_pipe* p);
int after_data(ftp_data_pipe* p, int ret);
int handle_connect(int errcode, u32 pending, void* user_data);
int handle_send(int errcode, u32 pending, const char* buffer, u32 sent, void* user_data);
int handle_ctrl_recv(int errcode, u32 pending, char* buffer, u32 got, void* user_data);
int handle_pasv_connect(int errcode, u32 pending, void* user_data);
int handle_data_recv(int errcode, u32 pending, char* buffer, u32 got, void* user_data);
void buffer_timeout(msg_info* info, s32 errcode, s16 remain, u32 elapsed, u32 msgid);
void file_size_timeout(msg_info* info, s32 errcode, s16 remain, u32 elapsed, u32 msgid);

int start_timer_for(ftp_data_pipe* p, u32 interval, u32* id,
                    void (*handler)(msg_info*, s32, s16, u32, u32)) {
  // The handler gets the bare pipe address back as user_data, so the record must not be destroyed
  // while the timer is pending. This is why continue_close waits for the timer ids to become 0.
  return start_timer(handler, 1, interval, 0, reinterpret_cast<uintptr_t>(p), id);
}

// A timer that came back to a closing pipe: the last one continues the close.
void timer_came_back(ftp_data_pipe* p) {
  // The handlers zero their own id before they call this; otherwise the last timer would still
  // count as pending and the close would stop here.
  if (!any_timer_pending(p)) continue_close(p);
}

// A control socket callback after the close began: what it brings is dropped; once nothing of
// the pipe is pending any more the close goes on.
int ctrl_came_back(ftp_data_pipe* p) {
  // In FTP_CTRL_CLOSING this callback is the cancelled operation itself, so the socket can be
  // closed now. In another state a timer or the open data socket still has to come back, and that
  // one resumes the close.
  if (p->_ctrl_state != FTP_CTRL_CLOSING &&
      (any_timer_pending(p) || p->_data._socket >= 0)) {
    return SUCCESS;
  }
  return close_connection(p);
}

int data_came_back(ftp_data_pipe* p) {
  // Same rule as for the control socket: a cancelled operation finishes the close at once, while a
  // callback that just happened to arrive waits for pending timers.
  if (p->_data._state != FTP_DATA_CLOSING && any_timer_pending(p)) return SUCCESS;
  return close_pasv(p);
}

/* ---- the data record ---- */

void free_data_buffer(ftp_data_pipe* p) {
  ftp_data* d = &p->_data;
  // The buffer is returned through the pipe's interface, so that interface must still be set when
  // a buffer is held. ftp_pipe_destroy puts a temporary one in place for this.
  if (d->_buffer != nullptr) pi_free_data_buffer(base(p), &d->_buffer, d->_capacity);
  d->_buffer = nullptr;
  d->_capacity = d->_filled = d->_to_put = 0;
}

// Clears the transfer's bookkeeping (the data connection itself stays).
void reset_data(ftp_data_pipe* p) {
  free_data_buffer(p);
  ftp_data* d = &p->_data;
  d->_buffer_range = range{0, 0};
  d->_down_range = range{0, 0};
  d->_expected = d->_received = 0;
  d->_b_eof_check = 0;
  dp_clear_download_range(base(p));
}

// The expected length of a transfer of the range: up to the file's end when it reaches
// beyond, else its units.
u64 transfer_length(ftp_data_pipe* p, const range& r) {
  const u64 size = known_size(p);
  const u64 start = get_data_pos_from_index(r._index);
  const u64 end = start + (u64)r._num * unit();
  // With a file of 2.5 units, the range of unit 2 alone starts at 2 and would end at 3, so 0.5
  // units are expected. A range that starts at or behind the end gives 0, which get_buffer
  // refuses.
  if (size != FTP_SIZE_UNKNOWN && end > size) return size > start ? size - start : 0;
  return end - start;
}

// The head of the uncomplete ranges, at most one take.
range next_take(ftp_data_pipe* p) {
  range head{0, 0};
  dp_get_uncomplete_ranges_head_range(base(p), &head);
  // The range is only looked at here and stays in the uncomplete list until range_success deletes
  // it, so a broken transfer leaves it there to be fetched again.
  if (head._num > p->_ranges_per_take) head._num = p->_ranges_per_take;
  return head;
}

// Starts the count for a new piece of the transfer. Clearing _b_has_range marks the requested
// range as taken up; the end of a transfer tests that flag to decide whether another PASV is
// needed.
void set_down_range(ftp_data_pipe* p, const range& r) {
  p->_data._down_range = r;
  p->_data._expected = transfer_length(p, r);
  p->_data._received = 0;
  p->_b_has_range = 0;
  dp_set_download_range(base(p), &r);
}

/* ---- reply record ---- */

void clear_reply(ftp_data_pipe* p) {
  p->_reply._len = 0;
  p->_reply._code = 0;
  if (p->_reply._buffer != nullptr) p->_reply._buffer[0] = 0;
  ob_free(p->_reply._text);
  p->_reply._text = nullptr;
}

// Copies the line because in the receive buffer it ends with a line break and not a NUL, while the
// reply handlers use strlen on it.
int keep_reply_text(ftp_data_pipe* p, const char* text, u32 len) {
  ob_free(p->_reply._text);
  p->_reply._text = nullptr;
  void* mem = nullptr;
  if (ob_malloc(len + 1, &mem) != SUCCESS) return OB_ERR_NO_MEMORY;
  memcpy(mem, text, len);
  static_cast<char*>(mem)[len] = 0;
  p->_reply._text = static_cast<char*>(mem);
  return SUCCESS;
}

/* ---- commands ---- */

// The directory for CWD: a trailing '/' removed, and a single remaining '/' too; "./" without
// a directory.
std::string_view cwd_dir(const url_object& url, char* work, u32 size) {
  const char* dir = url_object_dir(&url);
  if (dir == nullptr || url.dir_len == 0) return "./";
  u32 len = url.dir_len < size ? url.dir_len : size - 1;
  memcpy(work, dir, len);
  work[len] = 0;
  if (len > 1 && work[len - 1] == '/') work[--len] = 0;
  u32 slashes = 0;
  u32 at = 0;
  for (u32 i = 0; i < len; ++i) {
    if (work[i] == '/') {
      ++slashes;
      at = i;
    }
  }
  // "/pub/" has become "/pub" and now turns into "pub", relative to the login directory; "/a/b/"
  // has become "/a/b" and keeps its slashes; "/" alone ends up empty and is sent as "./". The move
  // takes the NUL along.
  if (slashes == 1) {
    memmove(work + at, work + at + 1, len - at);
    --len;
  }
  if (len == 0) return "./";
  return sv(work, len);
}

// The text of a path part for CWD or RETR: the next variant during a format retry, the one
// that worked before, or the text as it stands.
int converted_part(ftp_data_pipe* p, sv text, u32 recorded, char* out, u32 size, sv* result) {
  if (p->_b_format_retry) {
    // The flag is used up here, so one refusal leads to one new variant. The step is passed in and
    // stored back, which lets the next refusal go on from there.
    p->_b_format_retry = 0;
    u32 step = p->_format_step;
    if (url_convert_format(text.data(), (u32)text.size(), out, size, &step) != 0) return -1;
    p->_format_step = step;
    *result = sv(out);
    return SUCCESS;
  }
  // A step recorded on the resource worked for an earlier command. If the conversion to it fails
  // now, the text is sent as it stands.
  if (recorded != 0 && recorded != FTP_FORMAT_NO_MORE &&
      url_convert_format_to_step(text.data(), (u32)text.size(), out, size, recorded) == 0) {
    *result = sv(out);
    return SUCCESS;
  }
  *result = text;
  return SUCCESS;
}

// Writes the command with its line end into text and returns its length. The converted path is a
// view into the local conv array, so it has to be printed before this function returns.
int build_command(ftp_data_pipe* p, u32 kind, char* text, u32 size) {
  const url_object& url = p->_res->_url;
  const char* name = url_object_file_name(&url);
  const sv file = name != nullptr ? sv(name, url.file_name_len) : sv();
  char work[MAX_URL_LEN];
  char conv[MAX_URL_LEN];
  sv part;
  int n = -1;
  switch (kind) {
    case FTP_CMD_USER:
      n = snprintf(text, size, "USER %s\r\n", url.user[0] != 0 ? url.user : "anonymous");
      break;
    case FTP_CMD_PASS:
      // The URL's password goes out just with the URL's own user; an anonymous login uses the
      // shared one.
      n = snprintf(text, size, "PASS %s\r\n", url.user[0] != 0 ? url.password : g_password);
      break;
    case FTP_CMD_FEAT: n = snprintf(text, size, "FEAT\r\n"); break;
    case FTP_CMD_CWD: {
      sv dir = cwd_dir(url, work, sizeof work);
      if (converted_part(p, dir, p->_res->_dir_step, conv, sizeof conv, &part) != SUCCESS) {
        return FTP_ERR_NO_DIRECTORY;
      }
      n = snprintf(text, size, "CWD %.*s\r\n", (int)part.size(), part.data());
      break;
    }
    case FTP_CMD_TYPE: n = snprintf(text, size, "TYPE I\r\n"); break;
    case FTP_CMD_MDTM:
    case FTP_CMD_SIZE:
      if (file.empty()) return FTP_ERR_NO_FILE_NAME;
      n = snprintf(text, size, "%s %.*s\r\n", kind == FTP_CMD_MDTM ? "MDTM" : "SIZE",
                   (int)file.size(), file.data());
      break;
    case FTP_CMD_PASV: n = snprintf(text, size, "PASV\r\n"); break;
    case FTP_CMD_REST:
      // Reads the start from _down_range, so set_down_range must have run before this command is
      // sent.
      n = snprintf(text, size, "REST %llu\r\n",
                   (unsigned long long)get_data_pos_from_index(p->_data._down_range._index));
      break;
    case FTP_CMD_RETR:
      if (file.empty()) return FTP_ERR_NO_FILE_NAME;
      if (converted_part(p, file, p->_res->_file_step, conv, sizeof conv, &part) != SUCCESS) {
        return FTP_ERR_NO_FILE;
      }
      n = snprintf(text, size, "RETR %.*s\r\n", (int)part.size(), part.data());
      break;
    case FTP_CMD_ABOR: n = snprintf(text, size, "ABOR\r\n"); break;
    case FTP_CMD_QUIT: n = snprintf(text, size, "QUIT\r\n"); break;
    default: return FTP_ERR_COMMAND;
  }
  // snprintf returns the length it would have needed, so a cut command is refused here instead of
  // being sent with part of a path.
  if (n < 0 || (u32)n >= size) return FTP_ERR_BAD_URL;
  // A decoded part must not end the command early and add one of its own.
  for (int i = 0; i < n - 2; ++i) {
    // The loop leaves out the last two bytes, which are the command's own CR LF.
    if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0') return FTP_ERR_BAD_URL;
  }
  return n;
}

// The pipe has one command buffer, and the socket layer is given a pointer into it, so a second
// command must wait for handle_send. The kind is recorded because several reply codes mean
// different things by command: 213 answers both MDTM and SIZE.
int send_command(ftp_data_pipe* p, u32 kind) {
  int n = build_command(p, kind, p->_cmd, p->_cmd_capacity);
  if (n < 0 || n > (int)p->_cmd_capacity) return n < 0 ? n : FTP_ERR_BAD_URL;
  p->_last_cmd = kind;
  p->_ctrl_state = FTP_CTRL_SENDING;
  base(p)->_last_data_time = (s32)ob_now_ms();
  return socket_proxy_send(p->_ctrl_socket, p->_cmd, (u32)n, handle_send, p);
}

/* ---- reply parsing ---- */

bool all_digits(sv text) {
  if (text.empty()) return false;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// Decimal digits that fit 64 bits.
bool read_u64(sv digits, u64* out) {
  if (!all_digits(digits)) return false;
  u64 v = 0;
  for (char ch : digits) {
    const u64 d = (u64)(ch - '0');
    // Tests for overflow before multiplying. The largest value ends in 5: at v =
    // 1844674407370955161 the digit 5 still fits, since (max - 5) / 10 equals v, while for 6 the
    // quotient is one lower and the number is refused.
    if (v > (0xFFFFFFFFFFFFFFFFull - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

sv trim(sv t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

}  // namespace

// Recognises the line that ends a reply: three digits, then a space or nothing. "211-Features" and
// the indented lines after it give 0, and "211 End" gives 211 with "End" as its text. The text
// points into the caller's line and is not NUL-terminated.
u32 ftp_parse_line(const char* line, u32 len, const char** text, u32* text_len) {
  if (len < 3 || !all_digits(sv(line, 3))) return 0;
  if (len > 3 && line[3] != ' ') return 0;
  const u32 code = (u32)((line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'));
  if (text != nullptr) *text = len > 4 ? line + 4 : line + len;
  if (text_len != nullptr) *text_len = len > 4 ? len - 4 : 0;
  return code;
}

int ftp_parse_pasv(const char* text, u32 len, char* host, u32 host_size, u16* port) {
  const sv t(text, len);
  const size_t open = t.find('(');
  const size_t close = open == sv::npos ? sv::npos : t.find(')', open);
  if (close == sv::npos) return FTP_ERR_BAD_PASV;
  sv fields = t.substr(open + 1, close - open - 1);
  sv parts[6];
  u32 count = 0;
  while (count < 6) {
    const size_t comma = fields.find(',');
    parts[count++] = trim(fields.substr(0, comma));
    if (comma == sv::npos) break;
    fields.remove_prefix(comma + 1);
    // Reached when the sixth field was followed by another comma.
    if (count == 6) return FTP_ERR_BAD_PASV;  // a seventh field
  }
  if (count != 6) return FTP_ERR_BAD_PASV;
  u32 used = 0;
  for (u32 i = 0; i < 4; ++i) {
    if (parts[i].size() > 3) return FTP_ERR_PASV_FIELD;
    if (!all_digits(parts[i])) return FTP_ERR_BAD_PASV;
    // Leaves room for the field and the dot or NUL behind it, so host is terminated inside its
    // array.
    if (used + parts[i].size() + 1 >= host_size) return FTP_ERR_PASV_FIELD;
    memcpy(host + used, parts[i].data(), parts[i].size());
    used += (u32)parts[i].size();
    host[used++] = i < 3 ? '.' : '\0';
  }
  u64 hi = 0;
  u64 lo = 0;
  // The bound of 255 is checked before the two are joined, so the port fits 16 bits: 19 and 137
  // give 19 * 256 + 137 = 5001.
  if (!read_u64(parts[4], &hi) || !read_u64(parts[5], &lo) || hi > 255 || lo > 255) {
    return FTP_ERR_BAD_PASV;
  }
  *port = (u16)(hi * 256 + lo);
  return SUCCESS;
}

int ftp_parse_size(const char* text, u32 len, u64* size) {
  if (!read_u64(trim(sv(text, len)), size)) return FTP_ERR_BAD_SIZE;
  return SUCCESS;
}

// Has three outcomes: 1 with the size for "(1234 bytes)", 0 when there is no parenthesis and so no
// size to judge, and an error when a parenthesis holds something else. The caller needs 0 and the
// error apart, since the first lets the transfer go on.
int ftp_parse_150_size(const char* text, u32 len, u64* size) {
  const sv t(text, len);
  const size_t open = t.find('(');
  if (open == sv::npos) return 0;
  const size_t close = t.find(')', open);
  if (close == sv::npos) return FTP_ERR_WRONG_SIZE;
  sv inner = t.substr(open + 1, close - open - 1);
  size_t digits = 0;
  while (digits < inner.size() && inner[digits] >= '0' && inner[digits] <= '9') ++digits;
  // The longest 64-bit number has 20 digits, and a space must follow, so "(1234)" is not accepted.
  // A 20-digit number that is still too large fails in read_u64.
  if (digits == 0 || digits > 20 || digits >= inner.size() || inner[digits] != ' ') {
    return FTP_ERR_WRONG_SIZE;
  }
  return read_u64(inner.substr(0, digits), size) ? 1 : FTP_ERR_WRONG_SIZE;
}

namespace {

/* ---- replies ---- */

// The size that SIZE or a 150 told. 1 when the pipe now waits for the task to take it.
int take_size(ftp_data_pipe* p, u64 size, bool from_150) {
  // Brings the resource's size and the task's into agreement, then cuts the ranges to the file.
  // Callers must treat the answer 1 as neither success nor error: the file-size timer will call
  // again and send PASV itself.
  ftp_resource* res = p->_res;
  if (size != res->_file_size) res->_file_size = size;
  res->_size_known = 1;
  const u64 task = pi_get_file_size(base(p));
  if (task != size) {
    // A source that is not the origin may not contradict a size the task already has. The origin
    // may, and its size is offered to the task.
    if (!res->_is_origin && size_known(task)) return FTP_ERR_WRONG_SIZE;
    if (p->_b_wait_file_size) return from_150 ? FTP_ERR_WRONG_SIZE : 1;
    const s32 ret = pi_set_file_size(base(p), size);
    if (ret == DM_ERR_FIRST_SIZE_TOO_SMALL) {
      if (from_150) return FTP_ERR_WRONG_SIZE;
      // The size stays recorded on the resource, and file_size_timeout offers the same number
      // again until the data manager takes it. A 150 reply cannot wait like this, because its
      // transfer is already running.
      p->_b_wait_file_size = 1;
      const int t = start_timer_for(p, FTP_FILE_SIZE_INTERVAL_MS, &p->_file_size_timer_id,
                                    file_size_timeout);
      return t != SUCCESS ? t : 1;
    }
    if (ret != SUCCESS) return FTP_ERR_WRONG_SIZE;
  }
  // The whole file can come from here; what was asked is cut to it.
  dp_clear_can_download_ranges_list(base(p));
  range whole{0, compute_unit_num(size)};
  int ret = dp_add_can_download_ranges(base(p), &whole);
  if (ret == SUCCESS) ret = dp_adjust_uncomplete_2_can_download_ranges(base(p));
  if (ret != SUCCESS) return ret;
  range dr{0, 0};
  dp_get_download_range(base(p), &dr);
  // This is the placeholder set while the size was unknown. It shrinks to one take, so the pipe
  // stops claiming units behind the file's end.
  if (dr._index == 0 && dr._num == FTP_ALL_UNITS) {
    range cut{0, whole._num < p->_ranges_per_take ? whole._num : p->_ranges_per_take};
    dp_set_download_range(base(p), &cut);
  }
  return SUCCESS;
}

int logged_in(ftp_data_pipe* p, bool rest) {
  data_pipe* b = base(p);
  // Set before the branches below, because ftp_pipe_change_ranges sends CWD just for a pipe that
  // is downloading and logged in.
  b->_pipe_state = PIPE_DOWNLOADING;
  p->_ctrl_state = FTP_CTRL_LOGGED_IN;
  b->_is_support_long_connect = 1;
  // A server that does not announce REST is taken for one that cannot restart until a REST is
  // accepted: the dispatcher then gives the pipe ranges from the start only.
  if (rest) p->_res->_rest_support = 1;
  b->_is_support_range = p->_res->_rest_support;
  // A range given while the login was running has waited in the uncomplete list; the command chain
  // picks it up now. Without one, the last branch asks the dispatcher for work.
  if (p->_b_has_range) return send_command(p, FTP_CMD_CWD);
  if (dp_get_uncomplete_ranges_list_size(b) == 0 && known_size(p) == FTP_SIZE_UNKNOWN) {
    // Nothing tells the size yet: fetch from the start until SIZE or the transfer says more.
    range all{0, FTP_ALL_UNITS};
    return ftp_pipe_change_ranges(b, &all);
  }
  return pi_notify_dispatch_data_finish(b);
}

// 550 to CWD: another encoding of the path, or once per resource the directory that the reply
// names ("/the/path/name.bin: No such file"), else the directory is missing.
int cwd_refused(ftp_data_pipe* p) {
  ftp_resource* res = p->_res;
  url_object* url = &res->_url;
  // A step already recorded on the resource, or a pipe that has run out of variants, ends the
  // encoding attempts. When the conversion itself finds no further variant, build_command reports
  // the missing directory.
  if (url->dir_encode_mode != UEM_ASCII && res->_dir_step == 0 &&
      p->_format_step != FTP_FORMAT_NO_MORE) {
    p->_b_format_retry = 1;
    return send_command(p, FTP_CMD_CWD);
  }
  const sv text = p->_reply._text != nullptr ? sv(p->_reply._text) : sv();
  const sv head = text.substr(0, 1021);
  if (!res->_path_replaced && head.find(':') != sv::npos) {
    // Cuts at the last colon, so a colon inside the path survives and just the message behind it
    // is dropped.
    sv named = trim(text.substr(0, text.rfind(':')));
    const size_t slash = named.rfind('/');
    // Without a slash the whole text is taken as the directory: "pub" becomes "pub/" and then
    // "/pub/".
    std::string dir(slash == sv::npos ? named : named.substr(0, slash + 1));
    if (dir.empty() || dir.back() != '/') dir += '/';
    if (dir.front() != '/') dir.insert(dir.begin(), '/');
    const char* name = url_object_file_name(url);
    const std::string file = name != nullptr ? std::string(name, url->file_name_len) : "";
    const char* cur = url_object_dir(url);
    const std::string cur_dir = cur != nullptr ? std::string(cur, url->dir_len) : "/";
    const std::string path = dir + file;
    // The same directory again would bring the same refusal, so the path is replaced only by a
    // different one.
    if (dir != cur_dir && path.size() < MAX_URL_LEN &&
        ob_url_object_set_path(url, path.c_str(), (u32)path.size()) == 0) {
      // The steps belonged to the old path. _path_replaced is kept on the resource, so a second
      // refusal cannot swap the path again and loop.
      res->_dir_step = res->_file_step = 0;
      res->_path_replaced = 1;
      p->_format_step = 0;
      return send_command(p, FTP_CMD_CWD);
    }
  }
  // Recorded on the resource, so another pipe using it does not go through the encodings again.
  res->_dir_step = FTP_FORMAT_NO_MORE;
  return FTP_ERR_NO_DIRECTORY;
}

// Starts the data connection, or puts it off when the previous one is still closing; close_pasv
// then calls here again. SUCCESS therefore does not mean that a connect is under way.
int open_pasv(ftp_data_pipe* p) {
  ftp_data* d = &p->_data;
  if (d->_socket >= 0) {
    if (d->_state != FTP_DATA_CLOSING) return FTP_ERR_BAD_PASV;
    d->_b_open_after_close = 1;  // the connection closing now opens the next one
    return SUCCESS;
  }
  // handle_connect leaves the family at 0 when the peer's address could not be read, and then
  // there is nowhere to connect to.
  if (p->_ctrl_peer.family != 2) return FTP_ERR_BAD_PASV;
  int ret = socket_proxy_create(&d->_socket, 1);
  if (ret != SUCCESS) {
    d->_socket = -1;
    return ret;
  }
  d->_state = FTP_DATA_CONNECTING;
  // The data connection goes to the control connection's peer, whatever host the 227 named.
  ob_sockaddr to = p->_ctrl_peer;
  // Swaps the two bytes into network order on a little-endian host: 5001 is 0x1389 and is stored
  // as 0x8913.
  to.port = (u16)((p->_data_port >> 8) | (p->_data_port << 8));
  ret = socket_proxy_connect(d->_socket, &to, handle_pasv_connect, p);
  if (ret != SUCCESS) {
    socket_proxy_close(d->_socket);
    d->_socket = -1;
    d->_state = FTP_DATA_NONE;
  }
  return ret;
}

// REST for the head range; FTP_ERR_REST_AT_0 when it starts at 0 (no command is sent then).
int send_rest(ftp_data_pipe* p) {
  // Drops what the previous transfer left behind, including a half-filled buffer, before the new
  // range and its counters are set.
  reset_data(p);
  if (dp_get_uncomplete_ranges_list_size(base(p)) == 0) return FTP_ERR_NO_RANGE;
  const range take = next_take(p);
  if (take._num == 0) return FTP_ERR_NO_RANGE;
  const u64 size = known_size(p);
  const u64 start = get_data_pos_from_index(take._index);
  if (size != FTP_SIZE_UNKNOWN && start > size) return FTP_ERR_REST_BEYOND_SIZE;
  range want = take;
  if (!base(p)->_is_support_range && size != FTP_SIZE_UNKNOWN) {
    // No restart later: this transfer runs to the file's end.
    want._num = compute_unit_num(size) - want._index;
  }
  // Must come before both exits: build_command takes the REST position from this range, and the
  // path without REST needs the expected length for its buffers.
  set_down_range(p, want);
  if (start == 0) return FTP_ERR_REST_AT_0;
  return send_command(p, FTP_CMD_REST);
}

int open_data_for_transfer(ftp_data_pipe* p) {
  // In this state handle_ctrl_recv starts no further receive, so the control connection rests
  // until handle_pasv_connect sends RETR.
  p->_ctrl_state = FTP_CTRL_TRANSFER;
  return open_pasv(p);
}

int transfer_starting(ftp_data_pipe* p) {
  ftp_resource* res = p->_res;
  if (!size_known(res->_file_size)) {
    u64 size = 0;
    const char* text = p->_reply._text != nullptr ? p->_reply._text : "";
    // Answers like "150 Opening data connection" carry no size and give 0; the transfer then runs
    // with the length it already has.
    int found = ftp_parse_150_size(text, (u32)strlen(text), &size);
    if (found < 0 || found > 1) return found;
    if (found == 1) {
      int ret = take_size(p, size, true);
      if (ret == 1) return FTP_ERR_WRONG_SIZE;
      if (ret != SUCCESS) return ret;
      // The transfer asked for everything: it now ends at the file's end.
      p->_data._expected = transfer_length(p, p->_data._down_range);
    }
  }
  res->_size_known = 1;
  // No control receive is started during a transfer. The server's closing reply stays unread until
  // stop_transfer has sent its command and handle_send starts to read.
  p->_ctrl_state = FTP_CTRL_TRANSFER;
  p->_data._state = FTP_DATA_RECEIVING;
  // The file opened under this variant of its name, so it is kept for later RETR commands on the
  // same resource.
  if (res->_file_step == 0 && p->_format_step != 0) res->_file_step = p->_format_step;
  int ret = get_buffer(p);
  // While the pipe waits for a buffer nothing is received; buffer_timeout starts the first receive
  // later.
  if (ret != SUCCESS || p->_b_wait_buffer) return ret;
  return start_data_recv(p);
}

int no_restart(ftp_data_pipe* p) {
  base(p)->_is_support_range = 0;
  p->_res->_rest_support = 0;
  range head{0, 0};
  dp_get_uncomplete_ranges_head_range(base(p), &head);
  // REST is sent only for a start beyond 0, so the head can be at 0 here just when
  // ftp_pipe_change_ranges replaced the list in the meantime. Otherwise this server cannot deliver
  // the range.
  if (head._index != 0) return FTP_ERR_NO_RESTART;
  reset_data(p);
  if (head._num == 0) return FTP_ERR_NO_RANGE;
  // One transfer from the start: it runs to the file's end when the size is known (the only
  // way this server gives the rest), else over the head range.
  range whole = head;
  const u64 size = known_size(p);
  if (size != FTP_SIZE_UNKNOWN && compute_unit_num(size) > whole._num) {
    whole._num = compute_unit_num(size);
  }
  set_down_range(p, whole);
  return open_data_for_transfer(p);
}

// 226 (and 225, which servers send to an ABOR that found the transfer over): the data
// connection's end.
int transfer_closed(ftp_data_pipe* p) {
  int ret = close_pasv(p);
  if (ret != SUCCESS) return ret;
  const sv rest(p->_reply._buffer);
  // parse_response handles one reply and stops, so a 221 that arrived behind the 226 in the same
  // buffer would go unnoticed. Finding it here ends the session right away.
  if (p->_last_cmd == FTP_CMD_QUIT && rest.find("221") != sv::npos) {
    p->_ctrl_state = FTP_CTRL_IDLE;
    return p->_b_has_range ? close_connection(p) : SUCCESS;
  }
  if (p->_last_cmd == FTP_CMD_ABOR) {
    // The control connection survives an abort, so a waiting range goes on with PASV and skips
    // login and CWD.
    if (p->_b_has_range) return send_command(p, FTP_CMD_PASV);
    p->_ctrl_state = FTP_CTRL_IDLE;
    return SUCCESS;
  }
  // The reply that belongs to the last command is still to come. The READING state makes
  // handle_ctrl_recv receive again, now into an empty buffer.
  p->_ctrl_state = FTP_CTRL_READING;
  clear_reply(p);
  return SUCCESS;
}

// Chooses the next step from the reply code and the command it answers. Codes whose command does
// not match break out to the refusal rules and end as an unexpected reply. An answer of SUCCESS
// without a new command leaves the pipe idle, waiting for a timer or reading on, as _ctrl_state
// tells.
int handle_reply(ftp_data_pipe* p, u32 code) {
  const u32 cmd = p->_last_cmd;
  const char* text = p->_reply._text != nullptr ? p->_reply._text : "";
  switch (code) {
    case 331: return send_command(p, FTP_CMD_PASS);
    case 230: return send_command(p, FTP_CMD_FEAT);
    // Searches the whole buffer, since the features stand on the lines before the final 211 line
    // and the kept text is that last line alone.
    case 211: return logged_in(p, strstr(p->_reply._buffer, "REST") != nullptr);
    case 250:
      if (cmd != FTP_CMD_CWD) break;
      if (p->_format_step != 0 && p->_format_step != FTP_FORMAT_NO_MORE && p->_res->_dir_step == 0) {
        p->_res->_dir_step = p->_format_step;
      }
      // The pipe's step is shared by directory and file name. It starts over here so that the file
      // name tries its own encodings from the beginning.
      p->_format_step = 0;
      return send_command(p, FTP_CMD_TYPE);
    case 200:
      if (cmd != FTP_CMD_TYPE) break;
      return send_command(p, FTP_CMD_MDTM);
    case 213:
      // The time itself is not used; the reply just moves the chain on to SIZE.
      if (cmd == FTP_CMD_MDTM) return send_command(p, FTP_CMD_SIZE);
      if (cmd == FTP_CMD_SIZE) {
        u64 size = 0;
        int ret = ftp_parse_size(text, (u32)strlen(text), &size);
        if (ret != SUCCESS) return ret;
        ret = take_size(p, size, false);
        if (ret == 1) return SUCCESS;  // the file-size timer sends PASV
        if (ret != SUCCESS) return ret;
        return send_command(p, FTP_CMD_PASV);
      }
      break;
    case 227: {
      int ret = ftp_parse_pasv(text, (u32)strlen(text), p->_data_host, sizeof p->_data_host,
                               &p->_data_port);
      if (ret != SUCCESS) return ret;
      ret = send_rest(p);
      // A transfer from byte 0 needs no REST, so the data connection is opened without waiting for
      // a 350.
      if (ret == FTP_ERR_REST_AT_0) return open_data_for_transfer(p);
      return ret;
    }
    case 350:
      base(p)->_is_support_range = 1;
      p->_res->_rest_support = 1;
      return open_data_for_transfer(p);
    case 125:
    case 150: return transfer_starting(p);
    case 225:
    case 226: return transfer_closed(p);
    case 221: {
      int ret = close_pasv(p);
      if (ret != SUCCESS) return ret;
      p->_ctrl_state = FTP_CTRL_IDLE;
      return p->_b_has_range ? close_connection(p) : SUCCESS;
    }
    case 426: {
      int ret = close_pasv(p);
      if (ret != SUCCESS) return ret;
      if (!p->_b_has_range) {
        p->_ctrl_state = FTP_CTRL_IDLE;
        return SUCCESS;
      }
      // After an aborted transfer the login is still good for a server that keeps its connection.
      // Otherwise the control connection is closed, and close_connection reopens it for the ranges
      // left.
      if (base(p)->_is_support_long_connect) return send_command(p, FTP_CMD_PASV);
      return close_connection(p);
    }
    default: break;
  }
  // Refusals, by the command they answer.
  const bool refused = code >= 500 && code <= 599;
  // A server without FEAT is logged in all the same; the refusal just means that REST is not
  // announced.
  if (refused && cmd == FTP_CMD_FEAT) return logged_in(p, false);
  if (refused && cmd == FTP_CMD_MDTM) return send_command(p, FTP_CMD_SIZE);
  // The size stays unknown here, and the 150 reply gets a second chance to tell it.
  if ((code == 502 || code == 550) && cmd == FTP_CMD_SIZE) return send_command(p, FTP_CMD_PASV);
  if (code == 550 && cmd == FTP_CMD_CWD) return cwd_refused(p);
  if (code == 502 && cmd == FTP_CMD_REST) return no_restart(p);
  if (code == 502 && cmd == FTP_CMD_ABOR) {
    // Remembered so that stop_transfer uses QUIT from now on. With a range waiting, QUIT also
    // leads to the reopened connection that will fetch it.
    base(p)->_is_support_long_connect = 0;
    if (p->_b_has_range) return send_command(p, FTP_CMD_QUIT);
    p->_ctrl_state = FTP_CTRL_IDLE;
    return SUCCESS;
  }
  if (code == 550 && cmd == FTP_CMD_RETR) {
    const url_object& url = p->_res->_url;
    if (url.file_name_encode_mode != UEM_ASCII && p->_res->_file_step == 0 &&
        p->_format_step != FTP_FORMAT_NO_MORE) {
      // The data connection was opened for the refused RETR, so the retry starts again from PASV.
      // The flag waits until the next RETR is built, and the new variant is chosen there.
      p->_b_format_retry = 1;
      int ret = close_pasv(p);
      if (ret != SUCCESS) return ret;
      return send_command(p, FTP_CMD_PASV);
    }
    p->_res->_file_step = FTP_FORMAT_NO_MORE;
    return FTP_ERR_NO_FILE;
  }
  // 530 means a failed login after whatever command it comes; 550 counts as one just for USER and
  // PASS.
  if (code == 530 || (code == 550 && (cmd == FTP_CMD_USER || cmd == FTP_CMD_PASS))) {
    return FTP_ERR_LOGIN;
  }
  if (code == 502) return FTP_ERR_COMMAND;
  return FTP_ERR_UNEXPECTED_REPLY;
}

// Walks the complete lines of the reply buffer and handles the first reply line that counts.
int parse_response(ftp_data_pipe* p) {
  // Scans from the start of the buffer each time, so a reply that came in pieces is found once its
  // last line is whole. One reply is handled per call, and what lies behind it is dropped when
  // handle_send clears the buffer for the next command.
  ftp_reply* r = &p->_reply;
  for (;;) {
    u32 pos = 0;
    bool restart = false;
    while (pos < r->_len) {
      const char* line = r->_buffer + pos;
      const char* eol = static_cast<const char*>(memchr(line, '\n', r->_len - pos));
      if (eol == nullptr) break;
      u32 len = (u32)(eol - line);
      if (len != 0 && line[len - 1] == '\r') --len;
      const u32 next = (u32)(eol - r->_buffer) + 1;
      const char* text = nullptr;
      u32 text_len = 0;
      const u32 code = ftp_parse_line(line, len, &text, &text_len);
      // Continuation lines and 451 are passed over; the scan goes on to the next complete line.
      if (code == 0 || code == 451) {
        pos = next;
        continue;
      }
      if (code == 220) {  // a welcome, also one that came late: dropped
        memmove(r->_buffer, r->_buffer + next, r->_len - next);
        r->_len -= next;
        r->_buffer[r->_len] = 0;
        // The rest of the buffer has moved to the front, so the outer loop must begin again at
        // position 0.
        restart = true;
        break;
      }
      // After ABOR a server may send both 426 and 226. The late one can then arrive together with
      // the answer to PASV, and taking it as that answer would make the pipe wait for a 227 it
      // already has.
      if ((code == 226 || code == 225) && p->_last_cmd == FTP_CMD_PASV &&
          strstr(r->_buffer + next, "227") != nullptr) {
        pos = next;
        continue;
      }
      if (keep_reply_text(p, text, text_len) != SUCCESS) return OB_ERR_NO_MEMORY;
      r->_code = code;
      return handle_reply(p, code);
    }
    // Tells handle_ctrl_recv to receive more; it is not a failure of the pipe.
    if (!restart) return FTP_ERR_REPLY_INCOMPLETE;
  }
}

/* ---- the control connection ---- */

int start_ctrl_recv(ftp_data_pipe* p) {
  ftp_reply* r = &p->_reply;
  // A reply that fills the buffer without a usable line cannot be completed, and a receive of 0
  // bytes would bring nothing.
  if (r->_len >= r->_size) return FTP_ERR_BUFFER_STATE;
  return socket_proxy_uncomplete_recv(p->_ctrl_socket, r->_buffer + r->_len, r->_size - r->_len,
                                      handle_ctrl_recv, p);
}

int handle_connect(int errcode, u32, void* user_data) {
  auto* p = static_cast<ftp_data_pipe*>(user_data);
  // Tested before errcode, because a cancelled operation also comes back with an error, which must
  // continue the close and not fail the pipe.
  if (p->_b_closing || p->_ctrl_state == FTP_CTRL_CLOSING) return ctrl_came_back(p);
  if (p->_ctrl_state != FTP_CTRL_CONNECTING) return FTP_ERR_WRONG_STATE;
  if (errcode != SUCCESS) {
    socket_proxy_close(p->_ctrl_socket);
    p->_ctrl_socket = -1;
    p->_ctrl_state = FTP_CTRL_NONE;
    return fail(p, errcode);
  }
  data_pipe* b = base(p);
  p->_ctrl_peer = ob_sockaddr{};
  // Kept for open_pasv, which connects the data socket to this address.
  if (ob_getpeername(p->_ctrl_socket, &p->_ctrl_peer) != 0) p->_ctrl_peer.family = 0;
  p->_ctrl_state = FTP_CTRL_READING;
  p->_last_cmd = FTP_CMD_NONE;
  p->_b_connected = 1;
  b->_start_time = ob_now_ms();
  clear_reply(p);
  int ret = SUCCESS;
  // Until the size is known the source is assumed to have everything; take_size replaces this with
  // the real extent.
  if (dp_get_can_download_ranges_list_size(b) == 0) {
    range all{0, FTP_ALL_UNITS};
    ret = dp_add_can_download_ranges(b, &all);
  }
  // The welcome is not awaited: it is dropped wherever it comes.
  if (ret == SUCCESS) ret = send_command(p, FTP_CMD_USER);
  return ret != SUCCESS ? fail(p, ret) : SUCCESS;
}

int handle_send(int errcode, u32, const char*, u32, void* user_data) {
  auto* p = static_cast<ftp_data_pipe*>(user_data);
  if (p->_b_closing || p->_ctrl_state == FTP_CTRL_CLOSING) return ctrl_came_back(p);
  if (p->_ctrl_state != FTP_CTRL_SENDING) return FTP_ERR_WRONG_STATE;
  if (errcode != SUCCESS) return fail(p, errcode == DEVICE_ERR_PEER_CLOSED ? FTP_ERR_PEER_CLOSED : errcode);
  p->_ctrl_state = FTP_CTRL_READING;
  // The previous reply is kept up to this point, as its text may still be needed while the next
  // command is being built.
  clear_reply(p);
  int ret = start_ctrl_recv(p);
  return ret != SUCCESS ? fail(p, ret) : SUCCESS;
}

int handle_ctrl_recv(int errcode, u32, char*, u32 got, void* user_data) {
  auto* p = static_cast<ftp_data_pipe*>(user_data);
  if (p->_b_closing || p->_ctrl_state == FTP_CTRL_CLOSING) return ctrl_came_back(p);
  if (p->_ctrl_state != FTP_CTRL_READING) return FTP_ERR_WRONG_STATE;
  if (errcode == DEVICE_ERR_PEER_CLOSED || (errcode == SUCCESS && got == 0)) {
    return fail(p, FTP_ERR_PEER_CLOSED);
  }
  if (errcode != SUCCESS) return fail(p, errcode);
  ftp_reply* r = &p->_reply;
  r->_len += got;
  // The buffer is allocated two bytes larger than _size, so the NUL fits even when it is full. The
  // strstr searches in the reply handlers depend on it.
  r->_buffer[r->_len] = 0;
  p->_total_recv += got;
  base(p)->_last_data_time = (s32)ob_now_ms();
  int ret = parse_response(p);
  // The failure is already recorded, so the code is passed on without starting another receive.
  if (p->_ctrl_state == FTP_CTRL_FAILED) return ret;
  if (ret != SUCCESS && ret != FTP_ERR_REPLY_INCOMPLETE) return fail(p, ret);
  if (p->_ctrl_state == FTP_CTRL_NEW_TRANSFER) {
    ret = send_command(p, FTP_CMD_PASV);
  } else if (p->_ctrl_state == FTP_CTRL_READING) {
    // Still READING means that no new command was sent. After a command the state is SENDING, and
    // handle_send starts the next receive instead.
    ret = start_ctrl_recv(p);
  }
  return ret != SUCCESS ? fail(p, ret) : SUCCESS;
}

// Closes the control connection once its operations are back; then reopens it for ranges
// still to fetch, or destroys a closing pipe.
int close_connection(ftp_data_pipe* p) {
  if (p->_ctrl_socket >= 0) {
    // The socket may be closed only when no operation is pending, since these still point into the
    // pipe's buffers. With some pending they are cancelled once, and SUCCESS just means that the
    // close is under way: the callback comes back here through ctrl_came_back.
    u32 count = 0;
    int ret = socket_proxy_peek_op_count(p->_ctrl_socket, kTcp, &count);
    if (ret == SUCCESS && count > 0) {
      if (p->_ctrl_state != FTP_CTRL_CLOSING) {
        p->_ctrl_state = FTP_CTRL_CLOSING;
        ret = socket_proxy_cancel(p->_ctrl_socket, kTcp);
      }
      if (ret == SUCCESS) return SUCCESS;
    }
    if (ret != SUCCESS) {
      // When the sockets cannot be wound down in order, a closing pipe is destroyed right away
      // instead of waiting for a callback that may not come.
      if (p->_b_closing) return ftp_pipe_destroy(base(p));
      return fail(p, ret);
    }
    socket_proxy_close(p->_ctrl_socket);
    p->_ctrl_socket = -1;
  }
  const bool failed = base(p)->_pipe_state == PIPE_FAILURE;
  // Cleared before the reopening below, because ftp_pipe_open refuses a pipe that is still
  // connected or not idle.
  p->_b_connected = 0;
  p->_ctrl_state = failed ? FTP_CTRL_FAILED : FTP_CTRL_NONE;
  if (p->_b_closing) return continue_close(p);
  if (!failed && dp_get_uncomplete_ranges_list_size(base(p)) != 0) {
    base(p)->_pipe_state = PIPE_IDLE;
    return ftp_pipe_open(base(p));
  }
  return SUCCESS;
}

/* ---- the data connection ---- */

int handle_pasv_connect(int errcode, u32, void* user_data) {
  auto* p = static_cast<ftp_data_pipe*>(user_data);
  ftp_data* d = &p->_data;
  if (p->_b_closing || d->_state == FTP_DATA_CLOSING) return data_came_back(p);
  if (d->_state != FTP_DATA_CONNECTING) return FTP_ERR_WRONG_STATE;
  if (errcode != SUCCESS) {
    socket_proxy_close(d->_socket);
    d->_socket = -1;
    d->_state = FTP_DATA_NONE;
    return fail(p, errcode);
  }
  d->_b_connected = 1;
  // RETR waits for this connect, so the data socket is already there when the server begins to
  // send.
  int ret = send_command(p, FTP_CMD_RETR);
  return ret != SUCCESS ? fail(p, ret) : SUCCESS;
}

// Works like close_connection, in two rounds when an operation is pending. Callers go on to send
// the next command after SUCCESS although the socket may still be closing; open_pasv copes with
// that by queueing the new connection.
int close_pasv(ftp_data_pipe* p) {
  ftp_data* d = &p->_data;
  if (d->_socket >= 0) {
    u32 count = 0;
    int ret = socket_proxy_peek_op_count(d->_socket, kTcp, &count);
    if (ret == SUCCESS && count > 0) {
      if (d->_state != FTP_DATA_CLOSING) {
        d->_state = FTP_DATA_CLOSING;
        ret = socket_proxy_cancel(d->_socket, kTcp);
      }
      if (ret == SUCCESS) return SUCCESS;
    }
    if (ret != SUCCESS) {
      if (p->_b_closing) return ftp_pipe_destroy(base(p));
      return fail(p, ret);
    }
    socket_proxy_close(d->_socket);
    d->_socket = -1;
  }
  const bool failed = base(p)->_pipe_state == PIPE_FAILURE;
  d->_state = failed ? FTP_DATA_FAILED : FTP_DATA_NONE;
  d->_b_connected = 0;
  d->_b_eof_check = 0;
  if (p->_b_closing) return continue_close(p);
  if (d->_b_open_after_close) {
    d->_b_open_after_close = 0;
    // The flag is used up even on a failed pipe, which must not open another connection.
    if (!failed) {
      int ret = open_pasv(p);
      if (ret != SUCCESS) return fail(p, ret);
    }
  }
  return SUCCESS;
}

u32 buffer_retry_interval(ftp_data_pipe* p) {
  u32 speed = 0;
  calculate_speed(&p->_speed_meter, &speed);
  return ftp_pipe_buffer_retry_ms(speed);
}

int get_buffer(ftp_data_pipe* p) {
  ftp_data* d = &p->_data;
  if (d->_expected == 0) return FTP_ERR_NO_TRANSFER_LENGTH;
  const u64 take = (u64)p->_ranges_per_take * unit();
  // Bytes are fetched in pieces of at most one take: with 2 units per take and 4.5 units expected,
  // to_put is 2, 2 and then 0.5 units.
  const u64 rest = d->_expected - d->_received;
  u32 to_put = (u32)(rest < take ? rest : take);
  char* buffer = nullptr;
  u32 cap = to_put;
  s32 ret = pi_get_data_buffer(base(p), &buffer, &cap);
  if (ret == SUCCESS && buffer != nullptr && cap < to_put) {
    // A smaller buffer holds whole units only.
    const u32 fit = cap - cap % unit();
    if (fit == 0) {
      pi_free_data_buffer(base(p), &buffer, cap);
      buffer = nullptr;
    } else {
      to_put = fit;
    }
  }
  if (ret != SUCCESS || buffer == nullptr) {
    if (p->_b_wait_buffer) return FTP_ERR_ALREADY_WAITING;
    // Waiting is reported as SUCCESS from the timer start, so callers must look at this flag
    // before they receive into a buffer that is not there.
    p->_b_wait_buffer = 1;
    pipe_set_err_get_buffer(base(p), ret != SUCCESS ? (u32)ret : 1u);
    return start_timer_for(p, buffer_retry_interval(p), &p->_buffer_timer_id, buffer_timeout);
  }
  pipe_set_err_get_buffer(base(p), 0);
  d->_buffer = buffer;
  d->_capacity = cap;
  d->_to_put = to_put;
  d->_filled = 0;
  // Earlier pieces were whole units, so the division is exact: a transfer from unit 10 with 3
  // units received continues at unit 13.
  d->_buffer_range = range{d->_down_range._index + (u32)(d->_received / unit()),
                           compute_unit_num(to_put)};
  return SUCCESS;
}

void buffer_timeout(msg_info* info, s32 errcode, s16, u32, u32) {
  auto* p = reinterpret_cast<ftp_data_pipe*>(info->user_data);
  // Zeroed first in every case, as both timer_came_back and ftp_pipe_close take a non-zero id for
  // a pending timer.
  p->_buffer_timer_id = 0;
  if (p->_b_closing) {
    timer_came_back(p);
    return;
  }
  if (errcode == MSG_ERR_CANCELLED) return;
  if (p->_data._state != FTP_DATA_RECEIVING || !p->_b_wait_buffer) {
    fail(p, FTP_ERR_TIMER_STATE);
    return;
  }
  p->_b_wait_buffer = 0;
  // May find no buffer again; it then sets the flag and starts a new timer, and the receive below
  // is skipped.
  int ret = get_buffer(p);
  if (ret == SUCCESS && !p->_b_wait_buffer) ret = start_data_recv(p);
  if (ret != SUCCESS) fail(p, ret);
}

void file_size_timeout(msg_info* info, s32 errcode, s16, u32, u32) {
  auto* p = reinterpret_cast<ftp_data_pipe*>(info->user_data);
  p->_file_size_timer_id = 0;
  if (p->_b_closing) {
    timer_came_back(p);
    return;
  }
  if (errcode == MSG_ERR_CANCELLED) return;
  if (!p->_b_wait_file_size) {
    fail(p, FTP_ERR_TIMER_STATE);
    return;
  }
  // Cleared before the call, because with the flag set take_size would answer 1 without offering
  // the size again or starting a timer.
  p->_b_wait_file_size = 0;
  int ret = take_size(p, p->_res->_file_size, false);
  if (ret == 1) return;  // waits again
  if (ret == SUCCESS) ret = send_command(p, FTP_CMD_PASV);
  if (ret != SUCCESS) fail(p, ret);
}

int start_data_recv(ftp_data_pipe* p) {
  ftp_data* d = &p->_data;
  if (d->_buffer == nullptr || d->_filled >= d->_to_put) return FTP_ERR_BUFFER_STATE;
  u32 len = d->_to_put - d->_filled;
  // Caps a single receive at the block size of the speed limiter; 0 means no cap.
  const u32 block = sl_get_p2s_recv_block_size();
  if (block != 0 && len > block) len = block;
  return socket_proxy_recv(d->_socket, d->_buffer + d->_filled, len, handle_data_recv, p);
}

int put_buffer(ftp_data_pipe* p) {
  ftp_data* d = &p->_data;
  const range r = d->_buffer_range;
  s32 ret = pi_put_data(base(p), &r, &d->_buffer, d->_to_put, d->_capacity, res_base(p));
  // The pipe lets go of the buffer whatever the answer was, so a later free_data_buffer does not
  // return it a second time.
  d->_buffer = nullptr;
  d->_capacity = d->_filled = d->_to_put = 0;
  return ret;
}

// The transfer's download range is whole: the next one goes on on the same transfer when it
// begins where this one ended, else a new transfer is needed.
int range_success(ftp_data_pipe* p) {
  ftp_data* d = &p->_data;
  const range done = d->_down_range;
  // Taken before the range is cleared, since it decides below whether the next range can follow on
  // the same connection.
  const u64 end = get_data_pos_from_index(done._index) + d->_expected;
  dp_delete_uncomplete_ranges(base(p), &done);
  dp_clear_download_range(base(p));
  d->_down_range = range{0, 0};
  if (dp_get_uncomplete_ranges_list_size(base(p)) == 0) {
    d->_state = FTP_DATA_ALL_DONE;
    const u64 size = known_size(p);
    if (p->_b_closing && p->_b_connected && (size == FTP_SIZE_UNKNOWN || end < size)) {
      return SUCCESS;
    }
    return pi_notify_dispatch_data_finish(base(p));
  }
  const range next = next_take(p);
  const u64 size = known_size(p);
  const u64 start = get_data_pos_from_index(next._index);
  // Going on needs a known size; without one there is no telling whether the next range exists.
  if (size == FTP_SIZE_UNKNOWN || start >= size) return FTP_ERR_NO_RANGE;
  if (start == end) {
    set_down_range(p, next);
    range head{0, 0};
    dp_get_uncomplete_ranges_head_range(base(p), &head);
    // What is left at the head is what this transfer now fetches, so the dispatcher is asked early
    // and can add ranges before the data runs out.
    if (head._num <= p->_ranges_per_take) {
      int ret = pi_notify_dispatch_data_finish(base(p));
      if (ret != SUCCESS) return ret;
    }
    return get_buffer(p);
  }
  // The server would go on sending bytes that are not wanted, so the transfer has to be ended.
  // after_data sees the new state and calls stop_transfer, and _b_has_range makes the reply to
  // ABOR lead to a new PASV.
  p->_ctrl_state = FTP_CTRL_NEW_TRANSFER;
  d->_state = FTP_DATA_NEW_TRANSFER;
  p->_b_has_range = 1;
  return SUCCESS;
}

// A full buffer: a last one at the file's end waits for the server's close first.
int buffer_full(ftp_data_pipe* p) {
  ftp_data* d = &p->_data;
  if (d->_received == d->_expected) {
    const u64 end = get_data_pos_from_index(d->_down_range._index) + d->_expected;
    if (end == known_size(p) && !d->_b_eof_check) {
      d->_b_eof_check = 1;
      // The data buffer is full and not yet handed over, so the probe reads into a small array of
      // its own. handle_data_recv puts the buffer once the close has come.
      return socket_proxy_uncomplete_recv(d->_socket, p->_eof_probe, sizeof p->_eof_probe,
                                          handle_data_recv, p);
    }
  }
  int ret = put_buffer(p);
  if (ret != SUCCESS) return ret;
  if (d->_received < d->_expected) return get_buffer(p);
  return range_success(p);
}

int handle_data_recv(int errcode, u32, char*, u32 got, void* user_data) {
  auto* p = static_cast<ftp_data_pipe*>(user_data);
  ftp_data* d = &p->_data;
  if (p->_b_closing || d->_state == FTP_DATA_CLOSING) return data_came_back(p);
  if (d->_state != FTP_DATA_RECEIVING) return FTP_ERR_WRONG_STATE;
  // The end of the connection can show as an error code or as a successful receive of 0 bytes.
  const bool closed = errcode == DEVICE_ERR_PEER_CLOSED || (errcode == SUCCESS && got == 0);
  if (d->_b_eof_check) {
    // Behind the file's last byte only the close may come: more means the size was wrong.
    if (closed) {
      d->_b_eof_check = 0;
      int ret = put_buffer(p);
      if (ret == SUCCESS) ret = range_success(p);
      return after_data(p, ret);
    }
    return fail(p, errcode != SUCCESS ? errcode : FTP_ERR_WRONG_SIZE);
  }
  // Outside the probe bytes are still expected, so a close here means a file cut short.
  if (closed) return fail(p, FTP_ERR_PEER_CLOSED);
  if (errcode != SUCCESS) return fail(p, errcode);
  p->_total_recv += got;
  d->_filled += got;
  d->_received += got;
  add_speed_record(&p->_speed_meter, got);
  base(p)->_last_data_time = (s32)ob_now_ms();
  int ret = SUCCESS;
  if (d->_filled == d->_to_put) {
    ret = buffer_full(p);
    // With the probe running a receive is already pending, so after_data must not start another.
    if (ret != SUCCESS || d->_b_eof_check) return ret != SUCCESS ? fail(p, ret) : SUCCESS;
  }
  return after_data(p, ret);
}

// Decides how the data side goes on: stop when the range state asks for it, receive when there is
// a buffer, or do nothing when the buffer timer will carry on.
int after_data(ftp_data_pipe* p, int ret) {
  if (p->_ctrl_state == FTP_CTRL_FAILED) return ret;
  if (ret != SUCCESS) return fail(p, ret);
  ftp_data* d = &p->_data;
  if (d->_state == FTP_DATA_ALL_DONE || d->_state == FTP_DATA_NEW_TRANSFER) {
    ret = stop_transfer(p);
  } else if (d->_state == FTP_DATA_RECEIVING && !p->_b_wait_buffer) {
    ret = start_data_recv(p);
  }
  return ret != SUCCESS ? fail(p, ret) : SUCCESS;
}

// Ends the running transfer: the data connection is closed first (a server that does not read
// its control connection during a transfer then sees the abort), then ABOR, or QUIT on a
// server that cannot abort.
int stop_transfer(ftp_data_pipe* p) {
  int ret = close_pasv(p);
  if (ret != SUCCESS || p->_ctrl_state == FTP_CTRL_FAILED) return ret;
  // A command is already on its way or its reply is awaited, and that reply moves the pipe on.
  // Sending now would overwrite the command buffer.
  if (p->_ctrl_state == FTP_CTRL_SENDING || p->_ctrl_state == FTP_CTRL_READING) return SUCCESS;
  return send_command(p, base(p)->_is_support_long_connect ? FTP_CMD_ABOR : FTP_CMD_QUIT);
}

// Hands its error back so that callers can end with it. The first error wins: later calls return
// their own code but leave the recorded one, the resource and the task alone.
int fail(ftp_data_pipe* p, int error) {
  if (p->_ctrl_state == FTP_CTRL_FAILED) return error;
  p->_last_error = (u32)error;
  resource* res = res_base(p);
  set_resource_err_code(res, (u32)error);
  if (error == FTP_ERR_WRONG_SIZE) set_resource_state(res, RESOURCE_ABANDON);
  // On the origin's last try the task is taken out of origin mode. With _retry_time 2 and
  // _max_retry_time 3 the test is 2 + 1 >= 3 and holds.
  if (p->_res->_is_origin && res->_retry_time + 1 >= res->_max_retry_time) {
    const http_pipe_hooks* hooks = http_pipe_get_hooks();
    download_task* task = hooks->get_task(base(p));
    if (task != nullptr) hooks->pt_set_origin_mode(task, 0);
  }
  base(p)->_pipe_state = PIPE_FAILURE;
  p->_ctrl_state = FTP_CTRL_FAILED;
  // A data socket in the middle of closing keeps its state, so that the callback of its cancelled
  // operation still finishes the close.
  if (p->_data._state != FTP_DATA_CLOSING) p->_data._state = FTP_DATA_FAILED;
  return error;
}

// The close once the timers are back: the data connection, then the control connection,
// then the record.
int continue_close(ftp_data_pipe* p) {
  // Entered again after each part has come back, and looks for the next one still open. The record
  // is destroyed when neither a timer nor a socket is left, since their callbacks would otherwise
  // reach freed memory.
  if (any_timer_pending(p)) return SUCCESS;
  if (p->_data._socket >= 0) return close_pasv(p);
  if (p->_b_connected || p->_ctrl_socket >= 0) return close_connection(p);
  return ftp_pipe_destroy(base(p));
}

}  // namespace

/* ---- module ---- */

int init_ftp_pipe_module(void) {
  int ret = init_ftp_resource_slab();
  if (ret != SUCCESS) return ret;
  ret = mpool_create_slab_once(&g_pipe_slab, sizeof(ftp_data_pipe), FTP_SLAB_SIZE);
  if (ret != SUCCESS) {
    uninit_ftp_resource_slab();
    return ret;
  }
  char password[256] = FTP_DEFAULT_PASSWORD;
  // The array already holds the default, which stands when the key is absent.
  settings_get_str_item(FTP_DEFAULT_PASSWORD_KEY, password);
  password[sizeof password - 1] = 0;
  // A line break would split the PASS command, so such a text is replaced by the default, as is an
  // empty one.
  if (password[0] == 0 || strpbrk(password, "\r\n") != nullptr) {
    snprintf(g_password, sizeof g_password, "%s", FTP_DEFAULT_PASSWORD);
  } else {
    snprintf(g_password, sizeof g_password, "%s", password);
  }
  g_pipes_in_use = 0;
  // Registered last, when the pools and the password are ready for the first pipe.
  cm_kind_register(CM_KIND_FTP, &ftp_kind_ops);
  return SUCCESS;
}

int uninit_ftp_pipe_module(void) {
  cm_kind_register(CM_KIND_FTP, nullptr);
  // Frees just the parts that live on the heap; the records themselves go with the slab below.
  // Their sockets and timers are not touched here.
  for (ftp_data_pipe* p : g_live) {
    ob_free(p->_reply._buffer);
    ob_free(p->_reply._text);
    ob_free(p->_cmd);
  }
  g_live.clear();
  mpool_destroy_slab_once(&g_pipe_slab);
  uninit_ftp_resource_slab();
  return SUCCESS;
}

/* ---- pipes ---- */

int ftp_pipe_create(void* data_manager, resource* res, data_pipe** out) {
  if (out == nullptr) return FTP_ERR_NOT_FTP_PIPE;
  if (*out != nullptr) return FTP_ERR_PIPE_EXISTS;
  if (res == nullptr || get_resource_type(res) != FTP_RESOURCE) return FTP_ERR_NO_RESOURCE;
  if (data_manager == nullptr) return FTP_ERR_NO_DATA_MANAGER;
  auto* fres = reinterpret_cast<ftp_resource*>(res);
  if (fres->_url.host[0] == 0) return FTP_ERR_NOT_FTP_RESOURCE;
  void* item = nullptr;
  int ret = mpool_get_slip(g_pipe_slab, &item);
  if (ret != SUCCESS) return ret;
  memset(item, 0, sizeof(ftp_data_pipe));
  auto* p = static_cast<ftp_data_pipe*>(item);
  init_pipe_info(&p->_data_pipe, FTP_PIPE, res, data_manager);
  init_speed_calculator(&p->_speed_meter);
  p->_res = fres;
  // After the zero fill the sockets would read 0, which counts as open in the tests for >= 0.
  p->_ctrl_socket = -1;
  p->_data._socket = -1;
  p->_reply._size = FTP_REPLY_BUFFER_SIZE;
  void* mem = nullptr;
  // Two bytes more than _size, for the NUL that follows a completely filled buffer.
  ret = ob_malloc(FTP_REPLY_BUFFER_SIZE + 2, &mem);
  if (ret == SUCCESS) {
    p->_reply._buffer = static_cast<char*>(mem);
    p->_reply._buffer[0] = 0;
    p->_cmd_capacity = MAX_URL_LEN + 16;
    ret = ob_malloc(p->_cmd_capacity, &mem);
    if (ret == SUCCESS) p->_cmd = static_cast<char*>(mem);
  }
  u32 take = 1;
  settings_get_int_item("ftp_data_pipe.receive_ranges_number", &take);
  p->_ranges_per_take = dm_data_buffer_fit_take(take);
  // Done even when an allocation failed, because ftp_pipe_destroy takes the pipe off both the
  // count and the set again.
  ++g_pipes_in_use;
  g_live.insert(p);
  if (ret != SUCCESS) {
    ftp_pipe_destroy(&p->_data_pipe);
    return ret;
  }
  *out = &p->_data_pipe;
  return SUCCESS;
}

int ftp_pipe_open(data_pipe* pipe) {
  ftp_data_pipe* p = as_ftp(pipe);
  if (p == nullptr) return FTP_ERR_NOT_FTP_PIPE;
  if (p->_b_closing) return FTP_ERR_CLOSING;
  const u32 gs = pipe->_pipe_state;
  const s32 cs = p->_ctrl_state;
  // Opening starts from a pipe without a live control connection. Both a fresh pipe and one that
  // close_connection has just set back to idle pass this test.
  if ((gs != PIPE_IDLE && gs != PIPE_DOWNLOADING) ||
      (cs != FTP_CTRL_NONE && cs != FTP_CTRL_NEW_TRANSFER && cs != FTP_CTRL_IDLE) ||
      p->_b_connected) {
    return FTP_ERR_OPEN_CLOSE_STATE;
  }
  int ret = socket_proxy_create(&p->_ctrl_socket, 1);
  if (ret != SUCCESS) {
    p->_ctrl_socket = -1;
    return fail(p, ret);
  }
  pipe->_last_data_time = -1;
  pipe->_pipe_state = PIPE_CONNECTING;
  p->_ctrl_state = FTP_CTRL_CONNECTING;
  const url_object& url = p->_res->_url;
  const u16 port = url.port != 0 ? (u16)url.port : (u16)FTP_DEFAULT_PORT;
  ret = socket_proxy_connect_by_domain(p->_ctrl_socket, url.host, port, handle_connect, p);
  if (ret != SUCCESS) {
    socket_proxy_close(p->_ctrl_socket);
    // The socket is already closed, so the later close must not find its number here.
    p->_ctrl_socket = -1;
    p->_ctrl_state = FTP_CTRL_NONE;
    return fail(p, ret);
  }
  return SUCCESS;
}

int ftp_pipe_close(data_pipe* pipe) {
  ftp_data_pipe* p = as_ftp(pipe);
  if (p == nullptr) return FTP_ERR_NOT_FTP_PIPE;
  if (p->_b_closing) return FTP_ERR_CLOSING;
  // Set before the timers are cancelled, since their handlers look at it to tell a close from an
  // ordinary cancellation. Clearing _b_has_range as well keeps a late reply from starting a new
  // transfer.
  p->_b_closing = 1;
  p->_b_has_range = 0;
  // A receive may still be filling the data buffer: it goes back, through the table of the
  // interface that lent it, when the record is destroyed.
  p->_lender_table = pipe->_p_pipe_interface != nullptr ? pipe->_p_pipe_interface->_func_table
                                                         : nullptr;
  dp_set_pipe_interface(pipe, nullptr);
  // Noted before the cancellations, because a handler that runs zeroes its id.
  const bool timers = any_timer_pending(p);
  if (p->_buffer_timer_id != 0) cancel_timer(p->_buffer_timer_id);
  if (p->_file_size_timer_id != 0) cancel_timer(p->_file_size_timer_id);
  if (timers) return SUCCESS;  // the cancellations continue the close
  // The control socket already has a cancelled operation on its way, and its callback continues
  // the close.
  if (p->_ctrl_state == FTP_CTRL_CLOSING && p->_data._socket < 0) return SUCCESS;
  return continue_close(p);
}

int ftp_pipe_change_ranges(data_pipe* pipe, const range* r) {
  ftp_data_pipe* p = as_ftp(pipe);
  if (p == nullptr) return FTP_ERR_NOT_FTP_PIPE;
  if (p->_b_closing) return FTP_ERR_CLOSING;
  if (r == nullptr || r->_num == 0) return FTP_ERR_NO_RANGE;
  if (pipe->_pipe_state == PIPE_FAILURE) return FTP_ERR_WRONG_STATE;
  if (!pipe->_is_support_range && r->_index != 0) return FTP_ERR_RANGE_NOT_AT_0;
  // The new range replaces what was asked before; it is not added to it.
  int ret = dp_clear_uncomplete_ranges_list(pipe);
  if (ret == SUCCESS) ret = dp_add_uncomplete_ranges(pipe, r);
  if (ret != SUCCESS) return fail(p, ret);
  p->_b_has_range = 1;
  const s32 cs = p->_ctrl_state;
  // The branches start work for a pipe that is resting. In a state not listed here a command or
  // transfer is under way, so the range just waits in the list with _b_has_range set, and the
  // running chain comes to it.
  if (pipe->_pipe_state == PIPE_DOWNLOADING && cs == FTP_CTRL_LOGGED_IN) {
    ret = send_command(p, FTP_CMD_CWD);
  } else if (p->_b_connected && (cs == FTP_CTRL_NONE || cs == FTP_CTRL_IDLE)) {
    // An idle connection that stays logged in goes straight to PASV.
    ret = pipe->_is_support_long_connect ? send_command(p, FTP_CMD_PASV) : ftp_pipe_open(pipe);
  } else if (!p->_b_connected && cs == FTP_CTRL_NONE && pipe->_pipe_state == PIPE_IDLE) {
    return ftp_pipe_open(pipe);
  }
  return ret != SUCCESS ? fail(p, ret) : SUCCESS;
}

int ftp_pipe_get_speed(data_pipe* pipe) {
  ftp_data_pipe* p = as_ftp(pipe);
  if (p == nullptr) return FTP_ERR_NOT_FTP_PIPE;
  calculate_speed(&p->_speed_meter, &pipe->_speed);
  return SUCCESS;
}

int ftp_pipe_destroy(data_pipe* pipe) {
  ftp_data_pipe* p = as_ftp(pipe);
  if (p == nullptr) return FTP_ERR_NOT_FTP_PIPE;
  // ftp_pipe_close has removed the pipe's interface, so a short-lived one is built on the stack
  // from the saved function table, just to return the buffer. It is unset again before it goes out
  // of scope.
  if (p->_data._buffer != nullptr) {
    pipe_interface lender{};
    if (pipe->_p_pipe_interface == nullptr && p->_lender_table != nullptr) {
      pi_init_pipe_interface(&lender, NO_PIPE_INTERFACE, -1, nullptr, p->_lender_table);
      dp_set_pipe_interface(pipe, &lender);
    }
    free_data_buffer(p);
    dp_set_pipe_interface(pipe, nullptr);
  }
  uninit_pipe_info(pipe);
  uninit_speed_calculator(&p->_speed_meter);
  ob_free(p->_reply._buffer);
  ob_free(p->_reply._text);
  ob_free(p->_cmd);
  g_live.erase(p);
  // Wipes the record before it returns to the pool, so the old socket numbers and pointers do not
  // linger in it.
  memset(p, 0, sizeof(ftp_data_pipe));
  mpool_free_slip(g_pipe_slab, p);
  if (g_pipes_in_use != 0) --g_pipes_in_use;
  return SUCCESS;
}

s32 ftp_pipe_get_ctrl_state(const data_pipe* pipe) {
  // Reads the field without a type check, so the caller must pass an FTP pipe that is not null.
  return reinterpret_cast<const ftp_data_pipe*>(pipe)->_ctrl_state;
}

u32 ftp_pipe_get_last_error(const data_pipe* pipe) {
  return reinterpret_cast<const ftp_data_pipe*>(pipe)->_last_error;
}

u32 ftp_pipe_records_in_use(void) { return g_pipes_in_use; }

// The faster the pipe was, the sooner it asks again for a buffer: 60000 gives 100 ms, 30000 gives
// 200 and exactly 20000 gives 300.
u32 ftp_pipe_buffer_retry_ms(u32 speed) {
  if (speed > 100000) return 50;
  if (speed > 50000) return 100;
  if (speed <= 20000) return 300;
  return 200;
}
