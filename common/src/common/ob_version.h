/* The engine's version text and its product and partner identifiers.
 *
 * The version is "1.8.0.0", or "1.8.0.0_<suffix>" once set_ko_version() was called.
 * Threads: set the version and the partner id at start-up, before other threads read them;
 * reads are safe from any thread. Callers own every buffer. */
#ifndef OB_VERSION_H
#define OB_VERSION_H

#include "common/ob_define.h"

#define OB_BASE_VERSION "1.8.0.0"
#define OB_VERSION_SIZE 64
#define OB_PRODUCT_FLAG 0x10000000
#define OB_PRODUCT_ID 339967

/* Version text = "1.8.0.0_" + suffix, at most 63 characters. 1624 for a null suffix. */
int set_ko_version(const char* suffix);
/* Copies the version text (cut to size - 1 characters); 1624 for a null buffer or size 0. */
int get_version(char* buffer, u32 size);
s32 get_product_flag(void);
s32 get_product_id(void);
int set_partner_id(s32 partner_id);
/* The partner id as "%d" in at most size - 1 characters; 1624 for a null buffer or size 0. */
int get_partner_id(char* buffer, u32 size);

#endif
