/* The table of optional overrides of platform functions.
 *
 * A set slot replaces the default of its function, which then calls the override with the
 * same arguments and answers its result. Nothing in the system installs an override; tests use
 * the table to make system calls fail. Slots are set before the threads that use them start
 * (reads and writes are atomic, so a late change is safe but may be seen late). */
#ifndef OB_CUSTOMED_INTERFACE_H
#define OB_CUSTOMED_INTERFACE_H

#include "common/ob_define.h"

enum ob_ci_slot {
  CI_FS_OPEN = 0,            /* ob_open_ex */
  CI_FS_ENLARGE_FILE = 1,    /* ob_enlarge_file */
  CI_FS_CLOSE = 2,           /* ob_close_ex */
  CI_FS_READ = 3,            /* ob_read */
  CI_FS_WRITE = 4,           /* ob_write */
  CI_FS_PREAD = 5,           /* ob_pread */
  CI_FS_PWRITE = 6,          /* ob_pwrite */
  CI_FS_SETFILEPOS = 8,      /* ob_setfilepos */
  CI_FS_FILESIZE = 9,        /* ob_filesize */
  CI_SOCKET_CHECK = 11,      /* s32 (*)(ob_socket): a check after create and accept */
  CI_MEM_GET = 12,           /* ob_get_mem_from_os */
  CI_MEM_FREE = 13,          /* ob_free_mem_to_os */
  CI_ZLIB_UNCOMPRESS = 14,   /* ob_zlib_uncompress */
  CI_FS_STAT = 15,           /* ob_get_file_size_and_modified_time */
  CI_FS_DELETE = 16,         /* ob_delete_file */
  CI_FS_RMDIR = 17,          /* ob_rmdir */
  CI_FS_MKDIR = 18,          /* ob_mkdir */
  CI_FS_RENAME = 19,         /* ob_rename_file */
  CI_SOCKET_CREATE = 20,     /* ob_create_socket */
  CI_SOCKET_CLOSE = 21,      /* ob_close_socket */
  CI_FS_EXIST = 22,          /* ob_file_exist */
  CI_FS_RENAME_REPLACE = 23, /* ob_rename_replace_file */
  CI_FS_TRUNCATE = 24,       /* ob_truncate_file */
  CI_SLOT_COUNT = 27
};

/* 1 when the slot holds an override, else 0 (also for slots out of range). */
s32 is_available_ci(u32 slot);
/* The slot's override, or null. */
void* ci_ptr(u32 slot);
/* Installs (or, with null, removes) an override; 1624 for a slot out of range. */
s32 ci_set(u32 slot, void* fn);

#ifdef __cplusplus
/* Calls the override of the slot with the arguments when one is set: the enclosing function
 * then answers its result. */
#define OB_CI_OVERRIDE(slot, fn_type, ...)                              \
  do {                                                                  \
    if (is_available_ci(slot))                                          \
      return reinterpret_cast<fn_type>(ci_ptr(slot))(__VA_ARGS__);      \
  } while (0)
#endif

#endif
