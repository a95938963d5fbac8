/* Gzip members (RFC 1952) around zlib's raw deflate and inflate.
 *
 * Any thread may call these. Encoding writes one member with the fixed header
 * 1F 8B 08 00 00 00 00 00 00 03, raw deflate at the default level, then the CRC-32 and the
 * length of the input (little-endian). Decoding takes every member of the file in order (as
 * gzip -d does), accepts the optional header fields (extra, name, comment, header CRC) of any
 * length, and checks each member's magic bytes, stream end and trailer. */
#ifndef OB_GZ_H
#define OB_GZ_H

#include "common/ob_define.h"

/* Encodes data into out (capacity bytes); *out_size receives the member's size. -1 when the
 * capacity is below length + 18 or deflate does not finish; 1624 for null pointers. */
s32 ob_gz_encode_buffer(const char* data, u32 length, char* out, u32 capacity, u32* out_size);

/* Decodes the gzip file at src into a new file dst (created, or overwritten). -1 for an empty
 * file, a damaged or truncated member (bad magic, inflate error, missing stream end, CRC-32 or
 * length not matching), bytes after the last member that are not a member, or more than
 * max_size decoded bytes in all (0: no bound; outside data, such as a page or a reply, is
 * decoded with a bound, so that a small file cannot fill the disk); dst is then removed. Both
 * files are closed on every path. */
s32 ob_gz_decode_file(const char* src, const char* dst, u64 max_size = 0);

/* Decodes the gzip file in place through "<path>.tmp", with the bound of ob_gz_decode_file: on
 * success the compressed file is replaced by the decoded one; on failure the ".tmp" file is
 * deleted, the original is left as it was, and the answer is -1. */
s32 ob_unzip_file(const char* path, u64 max_size = 0);

#endif
