/* Files, directories and paths.
 *
 * Any thread may call these; the file workers call them for the engine. Every path argument is
 * first normalised: '\' and '/' both become '/', runs of separators collapse into one, and a
 * path longer than 2047 characters answers 1624. Functions answer 0 or an error code (errno
 * values pass through; 1624 for null or empty arguments), except the predicates, which answer
 * 1 or 0. An open file belongs to the caller until ob_close_ex(). A failed call leaves the
 * files as they were unless its entry says otherwise. Descriptor 0 is never handed out.
 *
 * Test seam: ob_test_set_free_disk_kib() fixes the free space that ob_get_free_disk() and
 * ob_check_enough_free_disk() see (-1 returns to the real volume's answer). */
#ifndef OB_FS_H
#define OB_FS_H

#include "common/ob_define.h"

typedef s32 ob_file;
#define OB_INVALID_FILE (-1)

/* Paths hold at most 2047 characters; buffers of OB_MAX_PATH bytes hold any of them. */
#define OB_MAX_PATH_LEN 2047
#define OB_MAX_PATH 2048

/* Open flags: the low byte exactly 2 opens read-only, exactly 4 write-only, anything else
 * read-write; bit 0 adds create (so 5 opens read-write and creates). Files are never
 * truncated; new files get mode 0644. */
#define OB_OPEN_CREATE 0x01
#define OB_OPEN_RDONLY 0x02
#define OB_OPEN_WRONLY 0x04
#define OB_OPEN_RDWR 0x00
#define OB_OPEN_RDWR_CREATE 0x05

#define OB_FS_ERRORS(X)                                                                   \
  X(OB_ERR_NO_PARENT, 3082, "ob_ensure_path_exist: no '/' left to climb")                 \
  X(OB_ERR_NO_DISK_SPACE, 3173, "less free space than needed + 10240 KiB")                \
  X(OB_ERR_PATH_EMPTY, 6163, "a path that normalises to nothing, or no room for the '/'")

enum ob_fs_error {
  OB_FS_ERRORS(NB_ERROR_ENUM)
};

s32 ob_open_ex(const char* path, s32 flags, ob_file* out_file);
/* Closes; always 0. */
s32 ob_close_ex(ob_file file);
/* At the current position; a read of 0 bytes means the end of the file. A write is followed by
 * fsync (also when it failed); a failed fsync answers its errno, the count still stored. */
s32 ob_read(ob_file file, char* buffer, u32 size, u32* out_count);
s32 ob_write(ob_file file, const char* data, u32 size, u32* out_count);
/* At an absolute offset; 1624 when the buffer or the count pointer is null and size is not 0.
 * A pwrite is followed by fsync, answered as for ob_write. */
s32 ob_pread(ob_file file, char* buffer, u32 size, u64 offset, u32* out_count);
s32 ob_pwrite(ob_file file, const char* data, u32 size, u64 offset, u32* out_count);
/* The positioned write without the fsync, for a caller that orders durability itself: it makes
 * the data durable with ob_fdatasync before anything claims it (the file manager's writes, whose
 * bytes a resume file lists only after such a sync). Arguments and answers as ob_pwrite. */
s32 ob_pwrite_nosync(ob_file file, const char* data, u32 size, u64 offset, u32* out_count);
/* One piece of a gathered write. */
struct ob_iovec {
  const char* data;
  u32 size;
};
/* The pieces written back to back from offset on (pwritev, without fsync), in calls of at most
 * OB_IOV_BATCH pieces; *out_count receives the bytes written. A short write, or an error after
 * some bytes were written, ends the call with 0 and that count (a caller asks again for the
 * rest); an error before any byte answers its errno. 1624 when pieces or out_count is null and
 * count is not 0. */
#define OB_IOV_BATCH 64
s32 ob_pwritev_nosync(ob_file file, const struct ob_iovec* pieces, u32 count, u64 offset,
                      u32* out_count);
/* Makes the data written so far durable (fdatasync, EINTR retried): 0 or the errno; a
 * descriptor that cannot be synced (a pipe) answers 0. */
s32 ob_fdatasync(ob_file file);
s32 ob_setfilepos(ob_file file, u64 position);
s32 ob_filesize(ob_file file, u64* out_size);
/* Grows the file toward target by at most 1 MiB per call, allocating the new blocks
 * (posix_fallocate, or zero writes where the file system cannot allocate; no sparse file), and
 * stores the new size in *current. A volume without room answers its errno (28). */
s32 ob_enlarge_file(ob_file file, u64 target, u64* current);

/* Renames; -1 when the target exists (the target is never replaced). */
s32 ob_rename_file(const char* from, const char* to);
/* Cuts (or extends with zeros) the file to size bytes and syncs it. */
s32 ob_truncate_file(ob_file file, u64 size);
/* Renames, replacing the target in one step when it exists (so a reader finds the old file or
 * the new one, never none): the way a store saves a new copy over its file. errno on failure. */
s32 ob_rename_replace_file(const char* from, const char* to);
/* 1 when the path exists (lstat, links are not followed), else 0. */
s32 ob_file_exist(const char* path);
/* 1 when the path exists and, if want_dir is non-zero, is a directory. */
s32 ob_file_exist_ex(const char* path, s32 want_dir);
s32 ob_dir_exist(const char* path);
/* Copies in 1024-byte chunks into the target (created with the source's mode, or replaced
 * when it exists); -1 when both paths are equal or on any failure, and a partial target is
 * then removed. */
s32 ob_copy_file(const char* from, const char* to);
s32 ob_delete_file(const char* path);
/* Mode 0777 under the creation mask; an existing directory is success; missing parents are
 * created. */
s32 ob_mkdir(const char* path);
/* Makes sure the directory exists, creating missing parents from the top down. */
s32 ob_ensure_path_exist(const char* path);
/* Removes an empty directory: 0 or -1. */
s32 ob_rmdir(const char* path);
/* Removes everything below the directory and the directory itself; symbolic links are removed,
 * never followed. 0 on success, non-zero when something stayed. */
s32 ob_recursive_rmdir(const char* path);
/* A file (or link) is unlinked; a directory is emptied recursively and removed; errno or -1. */
s32 ob_delete_dir(const char* path);
/* stat; -1 when it fails. */
s32 ob_get_file_size_and_modified_time(const char* path, u64* out_size, u32* out_seconds);
/* Free space, in KiB, available to the user on the volume holding the path. */
s32 ob_get_free_disk(const char* path, u64* out_kib);
/* 3173 when the free space is below needed + 10240 KiB, else 0. */
s32 ob_check_enough_free_disk(const char* path, u64 needed_kib);
/* Creates and deletes "<directory>kom_test_0"; -1 for an empty directory, else 0 or the open
 * error. Nothing is left behind. */
s32 ob_test_path_writable(const char* directory);
/* 1 when the name is non-empty, is not "." or "..", and holds none of < > / \ | : " * ? TAB CR
 * LF; else 0. */
s32 ob_is_file_name_valid(const char* name);
/* The characters that a file name may not hold (what ob_is_file_name_valid refuses besides the
 * empty name, "." and ".."). */
extern const char OB_BAD_FILE_NAME_CHARS[];
/* Buffered writer: when *used + length exceeds the capacity the buffer is written out first;
 * data longer than the capacity is written directly, else appended to the buffer. */
s32 ob_write_save_to_buffer(ob_file file, char* buffer, u32 capacity, u32* used, const char* data,
                            u32 length);

/* Normalisation into out (out_size bytes, the result NUL-terminated; *out_len, when given,
 * receives its length). The dir forms end the result in '/'. 1624 for a null, empty or too
 * long path; 1424 when out is too small; 6163 for an empty result or no room for the '/'. */
s32 ob_format_filepath(const char* path, char* out, u32 out_size, u32* out_len);
s32 ob_format_dirpath(const char* path, char* out, u32 out_size, u32* out_len);
/* The same, normalised into a path buffer of the library first and then copied to the
 * caller's buffer: 1026 when that buffer is too small for the result. */
s32 ob_format_conv_filepath(const char* path, char* out, u32 out_size, u32* out_len);
s32 ob_format_conv_dirpath(const char* path, char* out, u32 out_size, u32* out_len);

/* Keeps descriptor 0 free ("not open" in this system): when fd is 0 it is moved to the lowest
 * free descriptor above 0 and 0 is closed. Answers the descriptor to use, or -1 (fd closed)
 * when it cannot be moved. Every module that makes descriptors itself (pipes) calls this. */
s32 ob_avoid_fd_zero(s32 fd);

/* Test seam: the free space on every volume, in KiB; -1 = the real answer. */
void ob_test_set_free_disk_kib(s64 kib);

#endif
