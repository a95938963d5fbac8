/* Compression of buffers for requests that travel zipped.
 *
 * Any thread may call these. Output buffers belong to the caller; a failure leaves them
 * unspecified and the inputs untouched. */
#ifndef OB_ZLIB_H
#define OB_ZLIB_H

#include "common/ob_define.h"

#define OB_ZLIB_ERRORS(X) \
  X(OB_ERR_UNCOMPRESS_UNAVAILABLE, 19463, "the data does not inflate within its bound")

enum ob_zlib_error {
  OB_ZLIB_ERRORS(NB_ERROR_ENUM)
};

/* Gzip-encodes data into out when that makes it shorter than the input and fits the
 * capacity: *capacity then holds the size and the answer is 0. 1624 for bad arguments or
 * capacity 0; -1 when the encoding would not be shorter or does not fit. */
s32 ob_zip_data(const char* data, u32 length, char* out, u32* capacity);

/* The smallest output room of ob_zlib_uncompress, and its factor on the input length. */
#define OB_ZLIB_MIN_OUTPUT 184320u
#define OB_ZLIB_OUTPUT_FACTOR 16u

/* Inflates one zlib-format stream (RFC 1950) into a new buffer of max(16 x length, 184,320)
 * bytes (ob_block_alloc, ob_mem.h; the caller frees it with ob_free): *out and *out_length receive it and the
 * inflated length, and the answer is 0. A damaged or unfinished stream, or one whose output
 * would pass the buffer, answers 19463 with *out null (bytes after the stream's end are
 * ignored). 1624 for missing arguments or an empty input. The override slot 14, when set,
 * receives the same arguments instead. */
s32 ob_zlib_uncompress(const char* data, u32 length, char** out, u32* out_length);

#endif
