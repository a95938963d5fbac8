/*
 * Fills buffers from getrandom and builds the fixed-size random values on the same loop.
 */
#include "interface/ob_random.h"

#include <sys/random.h>

#include <cerrno>

s32 ob_random_bytes(void* buffer, u32 len) {
  auto* at = static_cast<char*>(buffer);
  while (len > 0) {
    const ssize_t got = getrandom(at, len, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // getrandom may deliver fewer bytes than asked, so the loop continues behind those received.
    at += got;
    len -= static_cast<u32>(got);
  }
  return SUCCESS;
}

u16 ob_random_u16(void) {
  u16 v = 0;
  ob_random_bytes(&v, sizeof v);
  return v;
}

u32 ob_random_u32(void) {
  u32 v = 0;
  ob_random_bytes(&v, sizeof v);
  return v;
}
