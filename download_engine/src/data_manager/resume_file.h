/* The resume file's byte image: what a ".bv.cfg" file says, how its bytes are laid out, and how
 * a new image replaces the old one on disk without ever leaving a mix of the two.
 *
 * Layout (little-endian, strings without terminator; docs/resume-file.md has the full table):
 * version, unit size (versions 5 and 6), file size, temporary-suffix flag, name, origin URL,
 * referrer URL, block size, content-id length (20), CID valid and CID, the written ranges, the
 * checked-map flag with the map, and (version 6) the block-index flag, which the file manager's
 * block index array follows. Versions 3 to 6 are read; 5 and 6 are written.
 *
 * A save never rewrites the file in place: the whole image is written to the path followed by
 * ".tmp", which is then renamed over the path. A crash at any step leaves the old file or the new
 * one, and at worst a stray ".tmp", which resume_file_remove_stray removes when the download is
 * opened again.
 *
 * Threads: no state but the I/O table; a save and a parse run on the caller's thread (the engine
 * thread for downloads). Install an I/O table only while no save runs.
 * Ownership: the caller owns every record and buffer passed in; the parse copies what it keeps.
 * Failures: a refused parse answers 1424 (the file ends inside a field) or 6177 (a field out of
 * bounds: unknown version, unit size 0, a name or URL too long, a content-id length other than
 * 20) and the record then holds partial values. A failed save leaves the file at path as it was
 * and removes its ".tmp" when it can. */
#ifndef DATA_MANAGER_RESUME_FILE_H
#define DATA_MANAGER_RESUME_FILE_H

#include <string>
#include <vector>

#include "common/ob_define.h"
#include "common/range.h"

#define RESUME_FILE_VERSION 5             /* every new download */
#define RESUME_FILE_VERSION_BLOCK_INDEX 6 /* a download kept in the block-index layout */
#define RESUME_FILE_OLDEST_VERSION 3
#define RESUME_FILE_OLD_UNIT_SIZE 65536u  /* versions 3 and 4 store no unit size */
#define RESUME_FILE_CID_LENGTH 20u
#define RESUME_FILE_MAX_NAME 504u
#define RESUME_FILE_MAX_URL 1024u
#define RESUME_FILE_TMP_SUFFIX ".tmp"

#define RESUME_FILE_ERRORS(X)                                                 \
  X(RESUME_FILE_DAMAGED, 6177, "the resume file holds a field out of bounds")

enum resume_file_error {
  RESUME_FILE_ERRORS(NB_ERROR_ENUM)
};

/* Everything a resume file holds, in the file's own terms (ranges in units of unit_size). */
struct resume_file_fields {
  u32 _version = RESUME_FILE_VERSION;
  u32 _unit_size = 0;
  u64 _file_size = 0;
  u32 _bv_flag = 0;
  std::string _name;
  std::string _origin_url;
  std::string _ref_url;
  u32 _block_size = 0;
  u32 _cid_valid = 0;
  u8 _cid[RESUME_FILE_CID_LENGTH] = {};
  std::vector<range> _ranges;
  u32 _map_flag = 0;
  std::vector<u8> _map;          /* the checked-block map, present when _map_flag is 1 */
  u32 _block_index_flag = 0;     /* version 6 only */
};

/* The image of the fields (the version decides whether the unit size and the block-index flag
 * are written). 0, or 6177 for a version other than 5 or 6. */
int resume_file_build_image(const resume_file_fields* fields, std::vector<char>* out);

/* Reads an image field by field. *consumed receives the offset where the fields end (where a
 * version-6 block index array begins). 0, 1424 or 6177 (see above). */
int resume_file_parse(const char* data, u32 length, resume_file_fields* out, u32* consumed);

/* Converts a stored range of unit_size-byte units to the data units of u bytes wholly inside it,
 * cut at total_units (0: no cut). The empty range when nothing is left. */
struct range resume_file_convert_range(const struct range* stored, u32 unit_size, u32 u,
                                       u32 total_units);

/* Called with a descriptor of the ".tmp" file, placed after the image, once the image is in it:
 * appends what follows the image (the block index array). 0 or an error, which ends the save. */
typedef s32 (*resume_file_append_func)(void* arg, s32 fd);

/* Writes image to path + ".tmp" (made afresh), lets append add its part, and renames the ".tmp"
 * over path. 0, or the first failing step's error (path untouched, the ".tmp" removed). The
 * image is not synced: the rename keeps the file whole across a crash of the process, and the
 * common file systems write a file's data before they commit a rename that replaces another. */
int resume_file_save(const char* path, const char* image, u32 length, resume_file_append_func append,
                     void* arg);

/* Removes path + ".tmp" when it exists. */
int resume_file_remove_stray(const char* path);

/* The calls a save makes for its image, so that a test can stop it at any step. */
struct resume_file_io {
  s32 (*open_create)(const char* path, void** handle); /* created empty */
  s32 (*write)(void* handle, const char* data, u32 length, u32* written);
  s32 (*close)(void* handle); /* hands what was written to the file system */
  s32 (*rename_replace)(const char* from, const char* to); /* replaces the target */
  s32 (*remove)(const char* path);
};

/* Installs a table (copied); null restores the default (the platform layer's files). */
void resume_file_set_io(const struct resume_file_io* io);
const struct resume_file_io* resume_file_get_io(void);

#endif
