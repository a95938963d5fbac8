/* The user-action file: a persistent queue of user actions (install, launch, exit) in the file
 * "uac" of the reporter directory, uploaded to the embedded-report host in batches of at most 10
 * records (command 9101) and emptied as the uploads are acknowledged (docs/user-action-file.md).
 *
 * File: u64 start (the first record not yet acknowledged; 16 when empty), u64 end (just after
 * the batch being uploaded; 0 when none), then records of at most 2047 bytes: u32 1, u32 0, u32
 * L (the rest's length), u32 9101, block version, u32 16 and 16 zero bytes (the peer id's place,
 * filled at upload), u32 time, u32 action, u32 argument, block extra data, u32 partner number.
 *
 * Threads: the engine thread, except reporter_init (before the service thread runs) and
 * reporter_uninit (after the service and engine threads have stopped). */
#ifndef REPORTER_REPORTER_MOBILE_H
#define REPORTER_REPORTER_MOBILE_H

#include "common/ob_define.h"
#include "reporter/reporter_interface.h"

#define RP_ACTION_INSTALL 1
#define RP_ACTION_LAUNCH 2
#define RP_ACTION_EXIT 3
#define RP_UAC_HEADER_LEN 16
#define RP_UAC_MAX_RECORD 2047
#define RP_UAC_MAX_FILE 1023999
#define RP_UAC_BATCH 10
#define RP_MAX_DIR_LEN 492

/* reporter_init and reporter_uninit (the service's) are in reporter_interface.h. */
/* The file's path; empty while no directory is set. */
const char* get_action_filename(void);

/* Keeps the partner number for records and makes the engine's version "<base>_<product>_<text>@<os>". */
int reporter_set_version(const char* version, u32 length, s32 product, s32 partner);
/* An install record when the file does not exist yet or force is set, then a launch record. */
int reporter_new_install(s32 force);
/* Appends one record: -1 over 2047 bytes or without directory, 2298 when the file holds more
 * than 1,023,999 bytes, else the platform's error. */
int reporter_mobile_user_action_to_file(u32 argument, u32 action, const char* data, u32 length);

/* Uploads the next batch (nothing when the file is empty or a 9101 is already on its way). */
int reporter_from_file(void);
/* After a 9101 was acknowledged: moves the start past the batch and uploads the next one, or
 * empties the file. */
int reporter_from_file_callback(void);

#endif
