/* The account protocol's wire: the commands that travel to the account servers in POST bodies
 * (login, user information, the two server-list queries, logout), the readers of their replies,
 * the membership information text, and the password step (the double digest and its
 * encryption).
 *
 * A command is a 20-byte head (u32 version 100, u32 sequence, u32 length of what follows that
 * field, u32 0, u16 0, u16 command) and the command's fields, little-endian; a text is a u32
 * length and its bytes without terminator. Replies open with the same head (not checked).
 *
 * Readers answer 0 with the reply's result byte (the values only when it is 0), -1 for a
 * malformed reply (short, a text longer than its field, a bad address), 1424 for a login
 * jumpkey longer than the rest of the reply. Texts handed out are terminated copies.
 *
 * Threads: the builders share the one sequence counter (atomic); everything else keeps no
 * state. */
#ifndef KOM_MEMBER_MEMBER_PROTOCAL_CMD_H
#define KOM_MEMBER_MEMBER_PROTOCAL_CMD_H

#include "common/ob_define.h"

#define MEMBER_PROTOCOL_VERSION 100
#define MEMBER_HEAD_LEN 20
#define MEMBER_CMD_LOGIN 1
#define MEMBER_CMD_USER_INFO 3
#define MEMBER_CMD_LOGOUT 9
#define MEMBER_CMD_SERVER_LIST 23
#define MEMBER_SERVER_LIST_LOGIN 3u
#define MEMBER_SERVER_LIST_VIP 4u
#define MEMBER_PRODUCT 9
#define MEMBER_CLIENT_KIND 4
#define MEMBER_MAX_SERVERS 16
#define MEMBER_SEND_BUFFER 16384
#define MEMBER_DEFAULT_MODULUS "3C9E06D1F85B2E7A40C6D19B3E58F7A2"

#define MEMBER_NAME_FIELD 64
#define MEMBER_SESSION_FIELD 64
#define MEMBER_JUMPKEY_FIELD 512
#define MEMBER_AVATAR_URL_FIELD 128
#define MEMBER_SHORT_TEXT_FIELD 32
#define MEMBER_ADDRESS_TEXT_MAX 31
#define MEMBER_DIGEST_LEN 32
#define MEMBER_CIPHER_LEN 64
#define MEMBER_PAD_DIGITS 16

/* The login reply's values (result 0). */
struct member_login_values {
  u64 _user_id;
  char _account_name[MEMBER_NAME_FIELD + 1];
  u32 _account_name_len;
  u64 _account_number;
  u8 _name_kind;  /* 1: the account name is the name; else the account number is */
  char _session_id[MEMBER_SESSION_FIELD + 1];
  u32 _session_id_len;
  u8 _jumpkey[MEMBER_JUMPKEY_FIELD];
  u32 _jumpkey_len;
  char _avatar_url[MEMBER_AVATAR_URL_FIELD + 1];
};

/* The user-information reply's values (result 0). */
struct member_user_info_values {
  char _nickname[MEMBER_NAME_FIELD + 1];
  u32 _points;
  u8 _level;
  u32 _user_value;
};

struct member_server {
  u32 _ip;   /* network order */
  u16 _port;
};

struct member_server_list {
  u32 _count; /* at most 16 */
  struct member_server _servers[MEMBER_MAX_SERVERS];
};

/* The membership information answer. */
struct member_vip_values {
  u32 _has_ret;
  s32 _ret;
  u32 _is_vip;     /* 0 or 1 */
  u32 _vip_level;
  char _expire[MEMBER_SHORT_TEXT_FIELD]; /* at most 31 characters */
  u32 _vas_type;
};

/* ---- commands (*out_len: the bytes written; 1424 when room is short) ---- */

int member_build_login(char* buffer, u32 room, u32* out_len, const char* name, u32 name_len,
                       const char* version, const char cipher[MEMBER_CIPHER_LEN],
                       const char* peer_id, const char digest[MEMBER_DIGEST_LEN]);
int member_build_user_info(char* buffer, u32 room, u32* out_len, u64 user_id,
                           const char* session_id, u32 session_len, const char* version);
int member_build_logout(char* buffer, u32 room, u32* out_len, u64 user_id, const char* session_id,
                        u32 session_len, const char* version);
/* kind: MEMBER_SERVER_LIST_LOGIN (3) or MEMBER_SERVER_LIST_VIP (4); ip in network order. */
int member_build_server_list_query(char* buffer, u32 room, u32* out_len, const char* version,
                                   const char* host, u32 ip, u16 port, u32 kind);
/* The sequence number the next command gets (for checks). */
u32 member_peek_sequence(void);

/* ---- replies ---- */

int member_read_login_reply(const char* reply, u32 length, s8* result, member_login_values* out);
int member_read_user_info_reply(const char* reply, u32 length, s8* result,
                                member_user_info_values* out);
/* A count above 16 counts as 16. */
int member_read_server_list_reply(const char* reply, u32 length, member_server_list* out);
int member_read_logout_reply(const char* reply, u32 length, s8* result);

/* The value of name in a membership answer: found anywhere in the text, from one character
 * after the name to the next '&' or the end. 1 and the value's place when found, else 0. */
int member_find_value(const char* text, u32 length, const char* name, const char** value,
                      u32* value_len);
/* "ret", "isvip", "level", "expire", "vas_type"; an expiry longer than 31 characters is cut. */
int member_parse_vip_text(const char* text, u32 length, member_vip_values* out);

/* ---- the password step ---- */

/* The MD5 digest of the 32 characters, as 32 lower-case hexadecimal digits and a terminator. */
void member_double_md5(const char md5_text[MEMBER_DIGEST_LEN], char out[MEMBER_DIGEST_LEN + 1]);
/* 16 upper-case hexadecimal digits from the system's random source (or the test's digits). */
int member_pad_digits(char out[MEMBER_PAD_DIGITS]);
/* Test seam: the next pads are these 16 digits (null: the random source again). */
void member_set_test_pad_digits(const char* digits);
/* The 64-character encrypted digest: each half of the double digest with 8 pad digits, read as
 * a 24-digit number, raised to 65537 modulo the modulus (hexadecimal text of at most 32
 * digits), written as 32 upper-case digits. -1 for a modulus that is not such a text or is 0. */
int member_rsa(const char digest[MEMBER_DIGEST_LEN], const char pad[MEMBER_PAD_DIGITS],
               const char* modulus_hex, char out[MEMBER_CIPHER_LEN + 1]);

#endif
