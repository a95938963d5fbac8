/* The desktop profile: settings for a machine with memory and a disk to spare.
 *
 * The modules' built-in values suit a small device (a 2 MiB buffer pool of 80 KiB buffers, one
 * unit per receive, eight units per merged write). A desktop downloads much faster with a larger
 * pool, receives of many units straight into one buffer, larger merged writes and one more pipe
 * per server; docs/desktop-profile.md holds the table, the measurements behind it and why.
 *
 * A program seeds the profile into the settings store before the engine starts and before it
 * stores the user's own values, so that a value the user sets wins over the profile's. Nothing
 * here changes a module's built-in value: without the seed the engine runs as it always did.
 *
 * Threads: any thread, between settings_initialize() and the engine's start. */
#ifndef BUILD_ENGINE_PROFILE_H
#define BUILD_ENGINE_PROFILE_H

#include "common/ob_define.h"

struct engine_profile_item {
  const char* key;
  const char* value;
};

/* The desktop profile's items; *count receives their number. */
const struct engine_profile_item* engine_desktop_profile(u32* count);

/* Stores every item of the desktop profile; the first error of the store (its range 14338...),
 * else 0. */
int engine_seed_desktop_profile(void);

#endif
