/* The account protocol's flow: the login (login command, user information, membership
 * information, the avatar picture), the switching between login servers and between membership
 * servers, and the logout. Every request is a registered request of the mini HTTP request
 * service (kom/download_manager/mini_task_interface.h), so every answer arrives on the service
 * thread.
 *
 * Protocol state: 0 idle, 1 logging in, 2 logged in. The server lists and counts persist between
 * logins and are reset (count 1, position 0) after an exhausted list.
 *
 * The outcome of a login goes once to member_protocal_interface_login_resp (member_client.h);
 * the avatar to member_protocal_interface_query_icon_resp.
 *
 * Threads: the service thread only. Nothing here logs or stores the password text, its digests,
 * the session id or the jumpkey. */
#ifndef KOM_MEMBER_MEMBER_PROTOCAL_INTERFACE_H
#define KOM_MEMBER_MEMBER_PROTOCAL_INTERFACE_H

#include "common/ob_define.h"
#include "kom/member/member_protocal_cmd.h"

#define MEMBER_ERR_NO_SERVER (-103)
#define MEMBER_ERR_SEND (-105)
#define MEMBER_ERR_STATE (-106)
#define MEMBER_ERR_NO_DIRECTORY (-109)
#define MEMBER_REQUEST_TIMEOUT_S 30
#define MEMBER_RECV_BUFFER 16384

/* What a login hands the protocol (the account client's login record). */
struct member_login_record {
  char _name[64];
  u32 _name_len;      /* at most 63 */
  u8 _name_kind;      /* sent as 0 */
  u8 _product;        /* 9 */
  char _password[65]; /* the 32 lower-case hexadecimal digits of the password's MD5 digest */
  u32 _password_len;
  char _peer_id[17];
  u32 _peer_id_len;   /* 16 */
  char _version[64];
};

/* What a successful login collected. */
struct member_login_outcome {
  member_login_values _login;
  member_user_info_values _user;
  member_vip_values _vip;
  const char* _avatar_path; /* null until the picture is on disk */
};

/* Reads the settings, makes the two send buffers, resets the lists and keeps the member
 * directory (the system directory when its path has at least 2 characters and exists). */
int member_protocal_interface_init(const char* directory);
/* Frees the buffers; the requests in flight are dropped when they come back. */
int member_protocal_interface_uninit(void);
/* 0, -103 (the server list is exhausted) or -105 (the request could not be started). */
int member_protocal_interface_login(const member_login_record* record);
/* 1624 without a session id; -105 when the request could not be started. */
int member_protocal_interface_logout(u64 user_id, const char* session_id, u32 session_len);
u32 member_protocal_state(void);

/* Test seam: a member directory to use in place of the system directory (null: none). */
void member_protocal_test_directory(const char* directory);

#endif
