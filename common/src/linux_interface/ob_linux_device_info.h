/* The device half of the platform layer on Linux: what the device queries answer.
 *
 * The answers are deterministic defaults, except the physical memory (sysconf) and the
 * machine, kernel name and kernel release (uname): model "Linux", system version "1.0",
 * device name "Linux device", a screen frame of 768 x 1024 points at scale 1 in landscape
 * orientation 3 (so the screen size is 1024 x 768). A test may replace the whole record with
 * ob_test_set_device_data() and return to the defaults with ob_test_reset_device_data().
 * Any thread may read; setting is meant for tests, between their threads' lifetimes. */
#ifndef OB_LINUX_DEVICE_INFO_H
#define OB_LINUX_DEVICE_INFO_H

#include "common/ob_define.h"

#define OB_DEVICE_TEXT 64

struct ob_device_data {
  char model[OB_DEVICE_TEXT];          /* e.g. "Linux" */
  char system_version[OB_DEVICE_TEXT]; /* e.g. "1.0" */
  char device_name[OB_DEVICE_TEXT];    /* the user-visible name (may hold anything) */
  char machine[OB_DEVICE_TEXT];        /* uname machine, e.g. "x86_64" */
  char kernel_name[OB_DEVICE_TEXT];    /* uname sysname, e.g. "Linux" */
  char kernel_release[OB_DEVICE_TEXT]; /* uname release */
  u32 frame_width;                     /* application frame in portrait points */
  u32 frame_height;
  u32 scale;                           /* 0 = the screen has no scale */
  s32 orientation;                     /* 1, 2 portrait; 3, 4 landscape */
  u64 physical_memory;                 /* bytes */
};

/* Copies the current device data (the override, or the defaults). */
void ob_linux_get_device_data(ob_device_data* out);
/* The defaults, whatever is overridden. */
void ob_linux_default_device_data(ob_device_data* out);

/* Test seam: device data. */
void ob_test_set_device_data(const ob_device_data* data);
void ob_test_reset_device_data(void);

#endif
