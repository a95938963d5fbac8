/* Device information: system, model, name, hardware version and screen.
 *
 * Any thread may call these. The answers come from the device data of linux_interface
 * (deterministic defaults that a test may override); the few cached texts are filled once with
 * the same value by whichever thread comes first. Buffers belong to the caller; texts are
 * NUL-terminated and cut to fit. */
#ifndef OB_DEVICE_INFO_H
#define OB_DEVICE_INFO_H

#include "common/ob_define.h"

/* "<model>_<system version>"; -1 unless size is at least 64. */
s32 ob_get_os(char* buffer, u32 size);
/* The user-visible device name, without CR, LF or other control characters; 1624 for a null
 * buffer or size 0. */
s32 ob_get_device_name(char* buffer, u32 size);
/* "<model>1", or "<model>2" with more than 300,000,000 bytes of physical memory; 1624 for a
 * null buffer or size 0. */
s32 ob_get_hardware_version(char* buffer, u32 size);
/* The screen size in pixels: the frame times the scale, swapped unless the orientation is a
 * portrait one (1, 2). 0 and both sizes 0 when the screen has no scale. */
s32 ob_get_screen_size(u32* width, u32* height);
/* 1 when the kernel name is "Darwin" (any case) and its release begins "10.3", else 0. */
s32 ob_is_ipad3(void);
/* The fixed device-id text "123456789012345". */
const char* get_imei(void);
/* The hardware type from the machine name: 1 "i386"/"x86_64", 2 "iPad1,1", 3 "iPad3...",
 * 4..12 the phone and player models, 0 anything else. */
s32 ob_get_hardware_type(void);
/* The same mapping for a given machine name. */
s32 ob_hardware_type_of(const char* machine);

#endif
