/* Compression of buffers for requests that travel zipped.
 *
 * Any thread may call these. Output buffers belong to the caller; a failure leaves them
 * unspecified and the inputs untouched. */
#ifndef OB_ZLIB_H
#define OB_ZLIB_H

#include "common/ob_define.h"

#define OB_ZLIB_ERRORS(X) X(OB_ERR_UNCOMPRESS_UNAVAILABLE, 19463, "no uncompressor is installed")

enum ob_zlib_error {
  OB_ZLIB_ERRORS(NB_ERROR_ENUM)
};

/* Gzip-encodes data into out when that makes it shorter than the input and fits the
 * capacity: *capacity then holds the size and the answer is 0. 1624 for bad arguments or
 * capacity 0; -1 when the encoding would not be shorter or does not fit. */
s32 ob_zip_data(const char* data, u32 length, char* out, u32* capacity);

/* Has no default: answers 19463 unless the override slot 14 is set, which then receives the
 * same arguments. Callers treat 19463 as data that cannot be decompressed. */
s32 ob_zlib_uncompress(const char* data, u32 length, char** out, u32* out_length);

#endif
