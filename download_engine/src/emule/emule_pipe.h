/* The eMule source resource (kind 105) and pipe (type 205) as the connect manager calls them.
 *
 * This build has no eMule sources: creates answer -1 and make nothing, opens answer -1, the
 * other pipe operations do nothing and answer 0. The source key is computed as the real module
 * does. Engine thread only. */
#ifndef EMULE_EMULE_PIPE_H
#define EMULE_EMULE_PIPE_H

#include "common/ob_define.h"

struct resource;
struct data_pipe;
struct emule_data_manager;

struct cm_kind_ops;
/* The kind's entry in the connect manager's kind table (cm_kind_table.h), registered by the
 * module's start; a test that runs the connect manager without the module registers it itself. */
extern const struct cm_kind_ops emule_kind_ops;

int emule_resource_create(struct resource** out, u32 user_id, u16 tcp_port, u32 second_ip,
                          u16 second_port);
/* -1 unless the resource is of kind 105; else the pointer is cleared. */
int emule_resource_destroy(struct resource** res);
/* The 31-bit key of a source (client id and port, least significant byte first), also written
 * to out. */
u32 emule_get_peer_hash_value(u32 user_id, u16 port, u32* out);

int emule_pipe_create(struct data_pipe** out, struct emule_data_manager* edm,
                      struct resource* res);
int emule_pipe_open(struct data_pipe* pipe);
int emule_pipe_close(struct data_pipe* pipe);
int emule_pipe_get_speed(struct data_pipe* pipe);
/* The abandon callback of an eMule connect manager; 1. */
s32 emule_can_abandon_resource(void* data_manager, struct resource* res);

#endif
