/* Private helpers of the platform layer: whole reads and writes on a descriptor, retried after
 * signals. Any thread. */
#ifndef OB_IO_UTIL_H
#define OB_IO_UTIL_H

#include <errno.h>
#include <unistd.h>

#include "common/ob_define.h"

/* Writes all of data; 0 or errno. */
inline s32 ob_fd_write_all(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, at, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    at += n;
    size -= static_cast<size_t>(n);
  }
  return SUCCESS;
}

/* Reads up to size bytes, fewer only at the end of the file; the count, or -1 on an error. */
inline ssize_t ob_fd_read_full(int fd, void* buffer, size_t size) {
  char* at = static_cast<char*>(buffer);
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, at + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

#endif
