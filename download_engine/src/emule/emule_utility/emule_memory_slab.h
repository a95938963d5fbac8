/* The eMule record pools: one allocation class per kind of eMule record, created in this order
 * at the module's start and destroyed in the same order at its stop. A pool keeps only its
 * record size and a nominal count (no limit): every record is a plain allocation from the
 * engine heap. Engine thread only.
 *
 *   tag 128 (zero-filled)          server 20           UDP buffer 8 (1,600 bytes)
 *   upload request 32 (zero-filled) socket device 128  TCP device 64
 *   UDT device 64                  UDT send buffer 64  UDT receive buffer 128
 *   UDT receive queue 32           UDT send queue 32   UDT send request 32
 *
 * Gets answer 0 and the record, or 1025 (also when the pools are not created); frees take back
 * a record of their pool (null ignored) and answer 0. */
#ifndef EMULE_EMULE_UTILITY_EMULE_MEMORY_SLAB_H
#define EMULE_EMULE_UTILITY_EMULE_MEMORY_SLAB_H

#include "common/ob_define.h"

#define EMULE_UDP_BUFFER_SIZE 1600

/* The record sizes of the pools whose records later modules define; each module that defines
 * its record checks its size against these (static_assert), so a pool never hands out less. */
#define EMULE_SERVER_RECORD_SIZE 256
#define EMULE_UPLOAD_REQ_RECORD_SIZE 64
#define EMULE_SOCKET_DEVICE_RECORD_SIZE 256
#define EMULE_TCP_DEVICE_RECORD_SIZE 256
#define EMULE_UDT_DEVICE_RECORD_SIZE 512
#define EMULE_UDT_SEND_BUFFER_RECORD_SIZE 1600
#define EMULE_UDT_RECV_BUFFER_RECORD_SIZE 1600
#define EMULE_UDT_RECV_QUEUE_RECORD_SIZE 128
#define EMULE_UDT_SEND_QUEUE_RECORD_SIZE 128
#define EMULE_UDT_SEND_REQ_RECORD_SIZE 64

struct emule_tag;

/* Creates the twelve pools (0 when they exist); the first failure's code, the pools made before
 * it destroyed again. */
int emule_init_memory_slab(void);
/* Destroys the pools (nothing when there are none); 0. */
int emule_uninit_memory_slab(void);

int emule_get_emule_tag_slip(struct emule_tag** out);
int emule_free_emule_tag_slip(struct emule_tag* tag);
int emule_get_emule_server_slip(void** out);
int emule_free_emule_server_slip(void* record);
int emule_get_udp_buffer_slip(char** out);
int emule_free_udp_buffer_slip(char* buffer);
int emule_get_emule_upload_req_slip(void** out);
int emule_free_emule_upload_req_slip(void* record);
int emule_get_emule_socket_device_slip(void** out);
int emule_free_emule_socket_device_slip(void* record);
int emule_get_emule_tcp_device_slip(void** out);
int emule_free_emule_tcp_device_slip(void* record);
int emule_get_emule_udt_device_slip(void** out);
int emule_free_emule_udt_device_slip(void* record);
int emule_get_emule_udt_send_buffer_slip(void** out);
int emule_free_emule_udt_send_buffer_slip(void* record);
int emule_get_emule_udt_recv_buffer_slip(void** out);
int emule_free_emule_udt_recv_buffer_slip(void* record);
int emule_get_emule_udt_recv_queue_slip(void** out);
int emule_free_emule_udt_recv_queue_slip(void* record);
int emule_get_emule_udt_send_queue_slip(void** out);
int emule_free_emule_udt_send_queue_slip(void* record);
int emule_get_emule_udt_send_req_slip(void** out);
int emule_free_emule_udt_send_req_slip(void* record);

/* Records of every pool taken and not yet returned (tests: nothing leaks). */
s32 emule_memory_slab_items_out(void);

#endif
