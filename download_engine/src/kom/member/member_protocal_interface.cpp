/*
 * Carries a login through a chain of HTTP requests: login, user information, then the membership
 * query with the avatar download beside it, until end_login reports the outcome. A completion
 * arrives in on_reply, which drops stale ones and passes the rest to handle, and handle sends the
 * next request or ends the login. When a server fails, the switch functions fetch a server list or
 * move on to its next entry. The state sits in one struct without a lock, so calls and completions
 * must not overlap. Init must have succeeded before a login or logout can be sent.
 */
#include "kom/member/member_protocal_interface.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "interface/ob_fs.h"
#include "kom/download_manager/mini_task_interface.h"
#include "kom/em_common/em_common.h"
#include "kom/member/member_client.h"
#include "kom/member/member_protocal_setting.h"

namespace {

enum reply_kind { R_LOGIN, R_USER_INFO, R_SERVER_LIST, R_VIP, R_VIP_SERVER_LIST, R_LOGOUT, R_AVATAR };

// One more than a full list of MEMBER_MAX_SERVERS entries, because listed servers start at
// position 1.
constexpr u32 kListSize = MEMBER_MAX_SERVERS + 1;  // position 0 stays empty

struct server_list {
  member_server servers[kListSize];
  // One past the last used position, the empty position 0 included; 1 therefore means that no list
  // is held.
  u32 count = 1;
  u32 position = 0;
  // Forgets the list by its count and position and leaves the old entries in the array. With the
  // position at 0, account_url goes back to the main host.
  void reset() {
    count = 1;
    position = 0;
  }
};

// One request in flight: what its reply is, for which login, its URL and receive buffer.
struct pending {
  reply_kind kind;
  u32 generation;
  u64 user;  // the avatar's owner
  std::string url;
  char recv[MEMBER_RECV_BUFFER];
};

struct protocol {
  bool up = false;
  member_settings settings{};
  server_list login_servers;
  server_list vip_servers;
  u32 timeout = MEMBER_REQUEST_TIMEOUT_S;
  // 0 is idle, 1 a login in progress, 2 logged in. Replies of the login chain are accepted in
  // state 1 alone.
  u32 state = 0;
  std::unique_ptr<char[]> send_buffer;
  std::unique_ptr<char[]> vip_send_buffer;
  // Raised when a login starts or ends, and at logout, init and uninit. A request remembers the
  // number it was sent under, and on_reply drops it if the number has moved on.
  u32 generation = 0;
  member_login_record record{};
  member_login_outcome outcome{};
  std::string directory;  // ends with '/', empty when none
  std::string avatar_path;
};

protocol g;
const char* g_test_directory = nullptr;

std::string usable_directory(const char* path) {
  // The empty string stands for no usable directory. The length test also turns down a bare "/".
  if (path == nullptr || std::strlen(path) < 2 || !ob_dir_exist(path)) return std::string();
  std::string dir(path);
  // File names are appended to the directory directly, so it has to end in a separator.
  if (dir.back() != '/' && dir.back() != '\\') dir += '/';
  return dir;
}

void on_reply(void* user_data, s32 result, char* recv, u32 recv_len,
              const t_ko_http_resp_header* header, const char* post_data);

// A registered request; the pending record is the request's until its completion.
int start_request(reply_kind kind, std::string url, const char* body, u32 body_len) {
  auto p = std::make_unique<pending>();
  p->kind = kind;
  p->generation = g.generation;
  p->url = std::move(url);
  t_em_mini_request q{};
  // The request points into the pending record for its URL and receive buffer, so the record must
  // live on the heap until the completion.
  q._url = p->url.c_str();
  q._url_len = static_cast<u32>(p->url.size());
  q._post_data = body;
  q._post_data_len = body_len;
  q._recv_buffer = p->recv;
  q._recv_buffer_len = sizeof p->recv;
  q._callback = on_reply;
  q._user_data = p.get();
  q._timeout = g.timeout;
  q._pause_download = EM_MINI_NO_PAUSE;
  // A null body selects a GET. If the request is refused, the unique_ptr frees the record on
  // return, so no completion may follow for it.
  int ret = body != nullptr ? em_post_mini_file_to_url_impl(&q) : em_get_mini_file_from_url_impl(&q);
  if (ret != SUCCESS) return MEMBER_ERR_SEND;
  p.release();  // on_reply frees it
  return SUCCESS;
}

std::string url_of(const char* host, u32 port) {
  char text[MEMBER_HOST_FIELD + 32];
  std::snprintf(text, sizeof text, "http://%s:%u", host, port);
  return text;
}

std::string dotted(u32 ip) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = ip;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// The account command's destination: the current list position once a list is known, else
// the main host.
std::string account_url() {
  const server_list& l = g.login_servers;
  // Position 0 holds no address, so this falls through to the main host until take_list sets the
  // position to 1. The position outlives a successful login, which sends the later logout to the
  // server that accepted it.
  if (l.position != 0 || l.servers[0]._ip != 0) {
    const member_server& s = l.servers[l.position];
    return url_of(dotted(s._ip).c_str(), s._port);
  }
  return url_of(g.settings._main_host, g.settings._main_port);
}

void end_login(s32 result) {
  // State and generation change before the response goes out, so code called from it finds the
  // login already finished.
  g.state = result == SUCCESS ? 2 : 0;
  ++g.generation;  // whatever of this login is still in flight is dropped
  if (result == SUCCESS) {
    // Points into the kept string, which the next login or init clears; the receiver has to copy
    // it. Null means that the picture has not arrived yet, and the login does not wait for it.
    g.outcome._avatar_path = g.avatar_path.empty() ? nullptr : g.avatar_path.c_str();
    member_protocal_interface_login_resp(SUCCESS, &g.outcome);
  } else {
    member_protocal_interface_login_resp(result, nullptr);
  }
}

int send_login() {
  char cipher[MEMBER_CIPHER_LEN + 1];
  char twice[MEMBER_DIGEST_LEN + 1];
  char pad[MEMBER_PAD_DIGITS];
  // Zeroed because member_double_md5 reads exactly 32 characters, and a shorter password text
  // would leave the rest unset.
  char password[MEMBER_DIGEST_LEN] = {};
  std::memcpy(password, g.record._password,
              g.record._password_len < MEMBER_DIGEST_LEN ? g.record._password_len : MEMBER_DIGEST_LEN);
  member_double_md5(password, twice);
  // Asked for on each send, so a retry on another server does not reuse the cipher of the previous
  // attempt unless test digits are set.
  if (member_pad_digits(pad) != SUCCESS) return MEMBER_ERR_SEND;
  if (member_rsa(twice, pad, g.settings._modulus, cipher) != SUCCESS) return MEMBER_ERR_SEND;
  u32 len = 0;
  int ret = member_build_login(g.send_buffer.get(), MEMBER_SEND_BUFFER, &len, g.record._name,
                               g.record._name_len, g.record._version, cipher, g.record._peer_id,
                               twice);
  std::memset(twice, 0, sizeof twice);
  std::memset(cipher, 0, sizeof cipher);
  if (ret != SUCCESS) return MEMBER_ERR_SEND;
  return start_request(R_LOGIN, account_url(), g.send_buffer.get(), len);
}

int send_user_info() {
  u32 len = 0;
  // The user id and session id come from the login reply, so this can follow a successful R_LOGIN
  // only.
  const member_login_values& v = g.outcome._login;
  if (member_build_user_info(g.send_buffer.get(), MEMBER_SEND_BUFFER, &len, v._user_id,
                             v._session_id, v._session_id_len, g.record._version) != SUCCESS) {
    return MEMBER_ERR_SEND;
  }
  return start_request(R_USER_INFO, account_url(), g.send_buffer.get(), len);
}

int send_server_list_query() {
  u32 len = 0;
  const member_server& first = g.login_servers.servers[0];
  if (member_build_server_list_query(g.send_buffer.get(), MEMBER_SEND_BUFFER, &len,
                                     g.record._version, g.settings._main_host, first._ip,
                                     first._port, MEMBER_SERVER_LIST_LOGIN) != SUCCESS) {
    return MEMBER_ERR_SEND;
  }
  return start_request(R_SERVER_LIST, url_of(g.settings._portal_host, g.settings._portal_port),
                       g.send_buffer.get(), len);
}

int send_vip_query() {
  char tail[160];
  std::snprintf(tail, sizeof tail, "/cache?userid=%" PRIu64 "&secure=false&sessionid=",
                g.outcome._login._user_id);
  std::string url = url_of(g.settings._vip_info_host, g.settings._vip_info_port) + tail;
  // Appended by its length instead of being printed into the fixed tail, which needs room for the
  // user id alone.
  url.append(g.outcome._login._session_id, g.outcome._login._session_id_len);
  return start_request(R_VIP, std::move(url), nullptr, 0);
}

int send_vip_server_list_query() {
  u32 len = 0;
  const member_server& first = g.vip_servers.servers[g.vip_servers.count > 1 ? 1 : 0];
  if (member_build_server_list_query(g.vip_send_buffer.get(), MEMBER_SEND_BUFFER, &len,
                                     g.record._version, g.settings._vip_main_host, first._ip,
                                     first._port, MEMBER_SERVER_LIST_VIP) != SUCCESS) {
    return MEMBER_ERR_SEND;
  }
  return start_request(R_VIP_SERVER_LIST,
                       url_of(g.settings._vip_portal_host, g.settings._vip_portal_port),
                       g.vip_send_buffer.get(), len);
}

// The avatar goes into the member directory as "<user id>.tmp", renamed to ".jpg" once whole.
int start_avatar() {
  // Tries again when init found no directory, since it may have been created since then.
  if (g.directory.empty()) g.directory = usable_directory(g_test_directory ? g_test_directory : em_get_system_path());
  if (g.directory.empty()) return MEMBER_ERR_NO_DIRECTORY;
  // An account without a picture is no error; nothing is requested.
  if (g.outcome._login._avatar_url[0] == '\0') return SUCCESS;
  auto p = std::make_unique<pending>();
  p->kind = R_AVATAR;
  p->generation = g.generation;
  // Remembered because on_reply matches a picture by its owner and not by the generation.
  p->user = g.outcome._login._user_id;
  p->url = g.outcome._login._avatar_url;
  t_em_mini_request q{};
  q._url = p->url.c_str();
  q._url_len = static_cast<u32>(p->url.size());
  // The download goes to a file, so unlike start_request no receive buffer is set.
  q._is_file = 1;
  const u32 dir_len = static_cast<u32>(g.directory.size());
  if (dir_len >= sizeof q._file_path) return MEMBER_ERR_NO_DIRECTORY;
  std::memcpy(q._file_path, g.directory.data(), dir_len);
  q._file_path_len = dir_len;
  q._file_name_len = static_cast<u32>(std::snprintf(q._file_name, sizeof q._file_name,
                                                    "%" PRIu64 ".tmp", g.outcome._login._user_id));
  q._callback = on_reply;
  q._user_data = p.get();
  q._timeout = g.timeout;
  q._pause_download = EM_MINI_NO_PAUSE;
  if (em_get_mini_file_from_url_impl(&q) != SUCCESS) return MEMBER_ERR_SEND;
  p.release();
  return SUCCESS;
}

void avatar_done(bool ok) {
  if (!ok) return;  // a failed download is not reported
  char name[32];
  // on_reply has checked that the kept user id is the one the picture was requested for, so these
  // names match the downloaded file.
  std::snprintf(name, sizeof name, "%" PRIu64, g.outcome._login._user_id);
  const std::string tmp = g.directory + name + ".tmp";
  const std::string jpg = g.directory + name + ".jpg";
  if (ob_file_exist(jpg.c_str())) ob_delete_file(jpg.c_str());
  if (ob_rename_replace_file(tmp.c_str(), jpg.c_str()) != SUCCESS) return;
  // Stored before the response: while the login still runs, the client notes only that a picture
  // came and takes the path from end_login.
  g.avatar_path = jpg;
  member_protocal_interface_query_icon_resp(g.avatar_path.c_str());
}

// Login servers: the portal's list first, then each listed server in turn.
void switch_login_servers() {
  server_list& l = g.login_servers;
  // No list is held, so this was the main host: ask the portal for one. Its reply sets the
  // position to 1 and sends the login again.
  if (l.count == 1 && l.position == 0) {
    if (send_server_list_query() != SUCCESS) end_login(MEMBER_ERR_SEND);
    return;
  }
  // With two listed servers the count is 3: a failure at 1 moves on to 2, and a failure there
  // reaches 3 and ends the login. The reset lets the next login start from the main host and fetch
  // a new list.
  if (++l.position >= l.count) {
    l.reset();
    end_login(MEMBER_ERR_NO_SERVER);
    return;
  }
  if (send_login() != SUCCESS) end_login(MEMBER_ERR_SEND);
}

void switch_vip_servers() {
  server_list& l = g.vip_servers;
  // Works like switch_login_servers but on the membership list, and running out of entries fails
  // the whole login as well.
  if (l.count == 1 && l.position == 0) {
    if (send_vip_server_list_query() != SUCCESS) end_login(MEMBER_ERR_SEND);
    return;
  }
  if (++l.position >= l.count) {
    l.reset();
    end_login(MEMBER_ERR_NO_SERVER);
    return;
  }
  if (send_vip_query() != SUCCESS) end_login(MEMBER_ERR_SEND);
}

// A new list at positions 1 to n: the count n + 1, the position 1; 0 when it held a server.
int take_list(server_list& l, const char* reply, u32 len) {
  // Read into a local list first, so a malformed or empty reply leaves the current list as it was.
  // The reader allows at most 16 entries, which fit from position 1.
  member_server_list list;
  int ret = member_read_server_list_reply(reply, len, &list);
  if (ret != SUCCESS) return ret;
  if (list._count == 0) return MEMBER_ERR_NO_SERVER;
  for (u32 i = 0; i < list._count; ++i) l.servers[i + 1] = list._servers[i];
  l.count = list._count + 1;
  l.position = 1;
  return SUCCESS;
}

void handle(reply_kind kind, bool failed, const char* reply, u32 len) {
  s8 result = 0;
  switch (kind) {
    case R_LOGIN: {
      if (failed) return switch_login_servers();
      int ret = member_read_login_reply(reply, len, &result, &g.outcome._login);
      if (ret != SUCCESS) return end_login(ret);
      // These two results are treated like an unreachable server: another one is tried. Other
      // nonzero results end the login and become its error code.
      if (result == 6 || result == 8) return switch_login_servers();
      if (result != 0) return end_login(result);
      if (send_user_info() != SUCCESS) end_login(MEMBER_ERR_SEND);
      return;
    }
    case R_USER_INFO: {
      // Switching servers starts again with the login command, so the next server issues its own
      // session before user information is asked for.
      if (failed) return switch_login_servers();
      int ret = member_read_user_info_reply(reply, len, &result, &g.outcome._user);
      if (ret != SUCCESS) return end_login(-1);
      if (result == 6 || result == 8) return switch_login_servers();
      if (result != 0) return end_login(result);
      // The membership query decides whether the login goes on. The avatar's return value is
      // ignored, so a missing directory or a refused download cannot fail the login.
      if (send_vip_query() != SUCCESS) return end_login(MEMBER_ERR_SEND);
      start_avatar();
      return;
    }
    case R_SERVER_LIST: {
      // A failed list query ends the login instead of switching again, which would ask the portal
      // once more without end.
      if (failed) return end_login(MEMBER_ERR_NO_SERVER);
      int ret = take_list(g.login_servers, reply, len);
      if (ret != SUCCESS) return end_login(ret);
      if (send_login() != SUCCESS) end_login(MEMBER_ERR_SEND);
      return;
    }
    case R_VIP: {
      if (failed) return switch_vip_servers();
      member_parse_vip_text(reply, len, &g.outcome._vip);
      // An answer without "ret" is accepted; one that is present and not 0 fails the login with
      // that number.
      if (g.outcome._vip._has_ret && g.outcome._vip._ret != 0) return end_login(g.outcome._vip._ret);
      return end_login(SUCCESS);
    }
    case R_VIP_SERVER_LIST: {
      if (failed) return end_login(MEMBER_ERR_NO_SERVER);
      int ret = take_list(g.vip_servers, reply, len);
      if (ret != SUCCESS) return end_login(ret);
      if (send_vip_query() != SUCCESS) end_login(MEMBER_ERR_SEND);
      return;
    }
    // on_reply returns before it gets here with these kinds; the cases complete the switch.
    case R_LOGOUT:
    case R_AVATAR:
      return;
  }
}

void on_reply(void* user_data, s32 result, char* recv, u32 recv_len,
              const t_ko_http_resp_header* header, const char*) {
  // Takes the record back first, so it is freed on every return below, including for replies that
  // come in after uninit.
  std::unique_ptr<pending> p(static_cast<pending*>(user_data));
  if (!g.up) return;
  const bool failed = result != SUCCESS || header == nullptr || header->_status_code != 200;
  // Cannot go by the generation: end_login raises it while the picture may still be loading. The
  // state and the owner are compared instead.
  if (p->kind == R_AVATAR) {
    // The picture belongs to the login that asked for it, running or done.
    if ((g.state == 1 || g.state == 2) && g.outcome._login._user_id == p->user) avatar_done(!failed);
    return;
  }
  // Nothing waits for a logout's reply. For the others, a different generation means that the
  // login they belong to is over.
  if (p->kind == R_LOGOUT || p->generation != g.generation || g.state != 1) return;
  // A reply longer than the receive buffer was not kept whole: it cannot be read.
  if (!failed && recv_len > sizeof p->recv) return end_login(-1);
  handle(p->kind, failed, recv, recv_len);
}

}  // namespace

int member_protocal_interface_init(const char* directory) {
  g.settings = member_settings{};
  member_read_settings(&g.settings);
  g.send_buffer.reset(new (std::nothrow) char[MEMBER_SEND_BUFFER]);
  g.vip_send_buffer.reset(new (std::nothrow) char[MEMBER_SEND_BUFFER]);
  // Both buffers or neither: if one allocation failed, the other is released too.
  if (!g.send_buffer || !g.vip_send_buffer) {
    g.send_buffer.reset();
    g.vip_send_buffer.reset();
    return OB_ERR_NO_MEMORY;
  }
  g.login_servers = server_list{};
  g.vip_servers = server_list{};
  g.timeout = MEMBER_REQUEST_TIMEOUT_S;
  g.state = 0;
  // Replies still under way from before this start no longer match.
  ++g.generation;
  g.outcome = member_login_outcome{};
  g.avatar_path.clear();
  g.directory = usable_directory(g_test_directory ? g_test_directory : directory);
  // Set last, since login, logout and on_reply take it as the sign that the buffers and settings
  // are ready.
  g.up = true;
  return SUCCESS;
}

int member_protocal_interface_uninit(void) {
  // Requests in flight are not cancelled here; on_reply sees the flag, frees their records and
  // does nothing more.
  g.up = false;
  ++g.generation;
  g.state = 0;
  g.record = member_login_record{};
  g.outcome = member_login_outcome{};
  g.send_buffer.reset();
  g.vip_send_buffer.reset();
  return SUCCESS;
}

int member_protocal_interface_login(const member_login_record* record) {
  if (!g.up || record == nullptr) return MEMBER_ERR_SEND;
  if (g.login_servers.position >= g.login_servers.count) return MEMBER_ERR_NO_SERVER;
  // Copied because later steps and retries read the record long after the caller's own is gone.
  g.record = *record;
  g.outcome = member_login_outcome{};
  g.avatar_path.clear();
  ++g.generation;
  g.state = 1;
  // The failure goes back as the return value and end_login is not called, so the caller does not
  // hear of it twice.
  if (send_login() != SUCCESS) {
    g.state = 0;
    return MEMBER_ERR_SEND;
  }
  return SUCCESS;
}

int member_protocal_interface_logout(u64 user_id, const char* session_id, u32 session_len) {
  if (session_id == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (!g.up) return MEMBER_ERR_SEND;
  u32 len = 0;
  // Done before the command is built, so replies to older requests are dropped even if the logout
  // cannot be sent.
  g.state = 0;
  ++g.generation;
  if (member_build_logout(g.send_buffer.get(), MEMBER_SEND_BUFFER, &len, user_id, session_id,
                          session_len, g.record._version) != SUCCESS) {
    return MEMBER_ERR_SEND;
  }
  g.outcome = member_login_outcome{};
  return start_request(R_LOGOUT, account_url(), g.send_buffer.get(), len);
}

u32 member_protocal_state(void) { return g.state; }

// Keeps the pointer, not a copy, so the text must stay valid while it is set; null brings back the
// normal directory.
void member_protocal_test_directory(const char* directory) { g_test_directory = directory; }
