/* The account client: signs the user in through the account protocol, keeps the signed-in
 * user's record and reports to the application's account callback.
 *
 * Login state: 0 idle, 1 logging in, 2 logged in, 3 logged out, 4 login failed. A login starts
 * only in states 0, 3 and 4 (else -106). The callback gets (0, 0) when the login succeeded, (1,
 * code) when it failed, (2, 0) when the avatar is on disk (after (0, 0)).
 *
 * Threads: the service thread only; the handlers are posted there by the kom_member_ calls. */
#ifndef KOM_MEMBER_MEMBER_CLIENT_H
#define KOM_MEMBER_MEMBER_CLIENT_H

#include "common/ob_define.h"
#include "kom/em_common/kom_define.h"
#include "kom/member/member_protocal_interface.h"

s32 init_member_modular(void);
s32 uninit_member_modular(void);

/* Handlers of kom_member_set_callback_func, kom_member_login, kom_member_logout and
 * kom_member_get_info (their parameter records, kom_call_para.h). */
s32 member_set_callback(void* para);
s32 member_login(void* para);
s32 member_logout(void* para);
s32 member_get_info(void* para);

/* The login with the password's MD5 text: -106 unless the state is 0, 3 or 4; else the
 * protocol's answer (state 1 on success). */
s32 member_login_impl(const char* name, const char* password_md5);
const char* member_get_version(void);
u32 member_login_state(void);

/* From the protocol: a login's outcome (null unless result is 0), and the avatar's path. */
void member_protocal_interface_login_resp(s32 result, const member_login_outcome* outcome);
void member_protocal_interface_query_icon_resp(const char* path);

/* The password's MD5 digest as 32 lower-case hexadecimal digits (33 bytes with the NUL). */
void encode_password_by_md5(const char* password, char out[33]);

#endif
