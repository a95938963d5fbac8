/* What the eMule pipe asks of the layers around it: the local peer and the task above it, and
 * the file it serves and fetches below it.
 *
 * The peer hooks belong to the eMule module, which fills them at its start
 * (emule_pipe_set_peer_hooks) and empties them at its stop. Until then the defaults stand: a
 * local peer with a fixed user hash that marks an eMule client, client id 0 (a low id), no
 * server, hello tags naming this client (name, version, UDP port, options), found sources go
 * to the task's connect manager, KAD off.
 *
 * The file hooks default to the pipe's user data taken as the task's eMule data manager; a test
 * puts its own file behind the pipe with emule_pipe_set_file_ops.
 *
 * The socket calls default to the eMule socket devices; a fuzz target puts its own stream under
 * the pipe with emule_pipe_set_socket_ops and answers the pipe through
 * g_emule_pipe_device_callback_table.
 *
 * Threads: engine thread only; change the tables while no pipe runs. */
#ifndef EMULE_EMULE_PIPE_EMULE_PIPE_HOOKS_H
#define EMULE_EMULE_PIPE_EMULE_PIPE_HOOKS_H

#include "common/ob_define.h"
#include "common/range.h"
#include "connect_manager/pipe_function_table.h"

struct data_pipe;
struct emule_tag_list;
struct emule_socket_device;
struct emule_socket_device_callback_table;
struct emule_server_encryptor;

struct emule_pipe_peer_hooks {
  void (*user_hash)(u8 out[16]);
  /* The id the server gave (network-order address for a high id), 0 before one. */
  u32 (*client_id)(void);
  /* The server this client is connected to, 0 and 0 when none. */
  void (*server)(u32* ip, u16* port);
  /* Adds the local peer's hello tags to an empty list (the pipe frees them). */
  int (*hello_tags)(struct emule_tag_list* tags);
  /* 0 when the user hash marks an eMule client. */
  s32 (*user_id_type)(const u8 hash[16]);
  /* A source that a peer told of, for the pipe's task. */
  int (*add_source)(struct data_pipe* pipe, u32 client_id, u16 port, u32 server_ip, u16 server_port);
  s32 (*kad_enabled)(void);
  /* A callback request for a low-id source through the connected server. */
  int (*request_callback)(u32 low_id);
};

/* Copied; null entries keep the defaults; null restores every default. */
void emule_pipe_set_peer_hooks(const struct emule_pipe_peer_hooks* hooks);

/* The file behind a pipe: dm is the pipe's user data. */
struct emule_pipe_file_ops {
  u64 (*file_size)(void* dm);
  void (*file_hash)(void* dm, u8 out[16]);
  /* The verified-part bitmap: its bit count and bytes (least significant bit first). */
  void (*part_bitmap)(void* dm, u32* bit_count, const u8** bytes);
  s32 (*part_verified)(void* dm, u32 part);
  /* The stored part-hash set (null and 0 when none) and the offer of one. */
  int (*get_part_hash)(void* dm, u8** hashes, u32* length);
  int (*set_part_hash)(void* dm, const u8* hashes, u32 length);
  s32 (*has_aich_hash)(void* dm);
  int (*set_aich_hash)(void* dm, const u8* hash, u32 length);
  /* The units already taken from the pipes. */
  struct range_list* (*received)(void* dm);
  /* One unit for the upload: 0 copied at once, 1926 the callback follows, else nothing read. */
  int (*read)(void* dm, struct range_data_buffer* buffer, pipe_read_data_callback callback, void* user);
  /* The file's current name (with the unfinished-file suffix while downloading). */
  const char* (*file_name)(void* dm);
};

/* Copied; null restores the eMule data manager's. */
void emule_pipe_set_file_ops(const struct emule_pipe_file_ops* ops);

/* The socket device calls the pipe makes (emule_socket_device.h has their contracts). */
struct emule_pipe_socket_ops {
  int (*create)(struct emule_socket_device** slot, u32 type, struct emule_server_encryptor* encryptor,
                const struct emule_socket_device_callback_table* callbacks, void* user_data);
  int (*connect)(struct emule_socket_device* device, u32 ip, u16 port, const u8* user_hash);
  int (*send)(struct emule_socket_device* device, char* buffer, u32 length);
  int (*recv)(struct emule_socket_device* device, char* buffer, u32 length, s32 data_flag);
  int (*close)(struct emule_socket_device* device);
  int (*destroy)(struct emule_socket_device** slot);
};

/* Copied; null restores the eMule socket devices. */
void emule_pipe_set_socket_ops(const struct emule_pipe_socket_ops* ops);

#endif
