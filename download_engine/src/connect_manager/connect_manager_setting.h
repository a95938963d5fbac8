/* The connect managers' settings: one module-wide record of limits, switches and thresholds,
 * filled once when the connect-manager module starts from the engine settings store, then
 * adjusted for this device (six pipes per task; stricter switches and thresholds on a network
 * type below 0x40000, which is also what the platform reports while no network is up).
 *
 * Every value has a getter named cm_ plus the value's name. The adjusted values are kept in the
 * record only; the run-time pipe limit setters below are the only writers after the start.
 *
 * Threads: the engine thread only (the record is read without a lock).
 * Failure: a read of a missing key keeps its default; nothing here fails once the store is up.
 */
#ifndef CONNECT_MANAGER_CONNECT_MANAGER_SETTING_H
#define CONNECT_MANAGER_CONNECT_MANAGER_SETTING_H

#include "common/ob_define.h"

/* X(name, key suffix after "connect_manager.", default, is_bool), in the record's order. */
#define CM_SETTING_ITEMS(X)                                                   \
  X(max_pipe_num, "max_pipe_num", 15, 0)                                      \
  X(max_server_pipe_num, "max_server_pipe_num", 15, 0)                        \
  X(max_peer_pipe_num, "max_peer_pipe_num", 15, 0)                            \
  X(max_pipe_num_each_server, "max_pipe_num_each_server", 5, 0)               \
  X(max_connecting_num, "max_connecting_num", 15, 0)                          \
  X(max_connecting_server_pipe_num, "max_connecting_server_pipe_num", 15, 0)  \
  X(max_connecting_peer_pipe_num, "max_connecting_peer_pipe_num", 15, 0)      \
  X(max_res_retry_times, "max_res_retry_times", 3, 0)                         \
  X(max_orgin_res_retry_times, "max_orgin_res_retry_times", 10, 0)            \
  X(status_idle_ticks, "status_idle_ticks", 60, 0)                            \
  X(retry_res_init_score, "retry_res_init_score", 2000, 0)                    \
  X(retry_res_score_ratio, "retry_res_score_ratio", 2048, 0)                  \
  X(is_enable_peer_download, "enable_peer_download", 1, 1)                    \
  X(is_enable_server_download, "enable_server_download", 1, 1)                \
  X(is_enable_http_download, "enable_http_download", 1, 1)                    \
  X(is_enable_ftp_download, "enable_ftp_download", 1, 1)                      \
  X(is_enable_p2p_download, "enable_p2p_download", 1, 1)                      \
  X(is_enable_bt_download, "enable_bt_download", 1, 1)                        \
  X(is_enable_p2p_tcp, "enable_p2p_tcp", 1, 1)                                \
  X(is_enable_same_nat, "enable_p2p_same_nat", 1, 1)                          \
  X(is_enable_tcp_broker, "enable_p2p_tcp_broker", 1, 1)                      \
  X(is_enable_udp_broker, "enable_p2p_udp_broker", 1, 1)                      \
  X(is_enable_udt, "enable_p2p_udt", 1, 1)                                    \
  X(is_enable_punch_hole, "enable_p2p_punch_hole", 1, 1)                      \
  X(is_only_using_origin_server, "is_only_using_origin_server", 0, 1)         \
  X(clear_hash_map_speed_ratio, "clear_hash_map_speed_ratio", 4, 0)           \
  X(clear_hash_map_ticks, "clear_hash_map_ticks", 10, 0)                      \
  X(discard_res_max_use_num, "discard_res_max_use_num", 3, 0)                 \
  X(discard_res_use_limit, "discard_res_use_limit", 10, 0)                    \
  X(filt_max_speed, "filt_max_speed", 10240, 0)                               \
  X(filt_speed, "filt_speed", 40960, 0)                                       \
  X(filt_max_speed_time, "filt_max_speed_time", 3, 0)                         \
  X(pipe_speed_test_time, "pipe_speed_test_time", 20000, 0)                   \
  X(pipe_retry_interval_time, "pipe_retry_interval", 2, 0)                    \
  X(task_speed_filter_ratio, "task_speed_filter_ratio", 90, 0)                \
  X(pipes_num_low_limit, "pipes_num_low_limit", 5, 0)                         \
  X(need_idle_server_res_num, "need_idle_server_res_num", 25, 0)              \
  X(need_idle_peer_res_num, "need_idle_peer_res_num", 25, 0)                  \
  X(need_retry_peer_res_num, "need_retry_peer_res_num", 50, 0)                \
  X(refuse_more_res_speed_limit, "refuse_more_res_speed_limit", 2097152, 0)   \
  X(choke_res_level_standard, "choke_res_level_standard", 8, 0)               \
  X(choke_res_time_span, "choke_res_time_span", 20000, 0)                     \
  X(excellent_choke_res_speed, "excellent_choke_res_speed", 30720, 0)         \
  X(choke_res_speed_span, "choke_res_speed_span", 10240, 0)                   \
  X(max_res_num, "max_res_num", 400, 0)                                       \
  X(min_res_num, "min_res_num", 20, 0)

struct connect_manager_setting {
#define CM_SETTING_FIELD(name, key, def, is_bool) u32 _##name;
  CM_SETTING_ITEMS(CM_SETTING_FIELD)
#undef CM_SETTING_FIELD
};

#define CM_DEFAULT_CDN_RES_NUM 6

/* Reads every key, applies "system.p2p_mode" and the device overrides. Answers 0. */
int cm_init_connect_manager_setting(void);
/* Zeroes the record. */
int cm_uninit_connect_manager_setting(void);

#define CM_SETTING_GETTER(name, key, def, is_bool) u32 cm_##name(void);
CM_SETTING_ITEMS(CM_SETTING_GETTER)
#undef CM_SETTING_GETTER

/* "connect_manager.cdn_res_num" (6), read from the store at each call. */
u32 cm_cdn_res_num(void);

/* Pipe, server and peer limits to count, in the record and in the store; the low limit falls to
 * at most count / 3 and max_connecting_num / 3. */
int cm_set_settings_max_pipe(u32 count);
/* All six pipe and connecting limits to count, in the record only; the low limit falls to at
 * most count / 3. */
int cm_set_normal_dispatch_pipe(u32 count);

#endif
