/* The signed-in user's record as the account client fills it from the protocol's values: the
 * name by the reply's name kind, the level title, the points thresholds and the days to the next
 * level.
 *
 * Threads: no state; any thread. */
#ifndef KOM_MEMBER_MEMBER_INFO_H
#define KOM_MEMBER_MEMBER_INFO_H

#include "common/ob_define.h"
#include "kom/em_common/kom_define.h"
#include "kom/member/member_protocal_cmd.h"

#define MEMBER_POINTS_POSITIONS 55
#define MEMBER_POINTS_BEYOND 99999999u

/* The title of a level (UTF-8; level 0 has an empty title). */
const char* member_level_title(u32 level);
/* The points-table value at the position; 99999999 above 54. */
u32 get_member_account(u32 position);
/* Days to the next threshold at the VIP level's daily points, rounded up. */
u32 get_update_days(u32 points, u32 vip_level);

/* Zeroes the record and fills it from a successful login's values; avatar_path may be null. */
void member_fill_info(tagKOM_MEMBER_INFO* info, const member_login_values* login,
                      const member_user_info_values* user, const member_vip_values* vip,
                      const char* avatar_path);

#endif
