/*
 * Builds and releases the parameter record that travels with a device message. The low byte of the
 * operation code picks the record type; the copy is shallow, except that the host name of a
 * look-up and the path of an open are duplicated. The release reads the same operation code to
 * know whether an inner string has to go too, so a record must be released under the operation it
 * was copied for.
 */
#include "asyn_frame/device.h"

#include <string.h>

#include "asyn_frame/msg.h"
#include "common/mempool.h"

namespace {

/* A NUL-terminated copy of at most `len` characters of `text` (stopping at a NUL). */
int dup_text(const char* text, u32 len, char** out) {
  *out = nullptr;
  if (!text) return SUCCESS;
  // A length that already counts the NUL does no harm: for "localhost" with len 10, n is 9 and ten
  // bytes are allocated.
  size_t n = strnlen(text, len);
  void* block = nullptr;
  int r = ob_malloc(static_cast<u32>(n + 1), &block);
  if (r != SUCCESS) return r;
  memcpy(block, text, n);
  static_cast<char*>(block)[n] = '\0';
  *out = static_cast<char*>(block);
  return SUCCESS;
}

template <typename Record>
int copy_record(const void* para, void** out, bool zeroed = false) {
  void* block = nullptr;
  int r = ob_malloc(sizeof(Record), &block);
  if (r != SUCCESS) return r;
  if (zeroed || !para) memset(block, 0, sizeof(Record));
  else memcpy(block, para, sizeof(Record));
  *out = block;
  return SUCCESS;
}

}  // namespace

int device_copy_para(u16 op, const void* para, void** out) {
  *out = nullptr;
  if (DEVICE_OP_INDEX(op) > DEVICE_OP_COUNT) return DEVICE_ERR_BAD_OP;
  int r = SUCCESS;
  switch (DEVICE_OP_INDEX(op)) {
    case 0:
    case DEVICE_OP_INDEX(OP_CLOSE):
    case DEVICE_OP_INDEX(OP_SYNC):
      return SUCCESS;
    case DEVICE_OP_INDEX(OP_DNS): {
      r = copy_record<para_dns>(para, out);
      if (r != SUCCESS) return r;
      auto* copy = static_cast<para_dns*>(*out);
      // The field still holds the poster's pointer, which is passed by value before dup_text nulls
      // the field. It therefore ends as a private duplicate or null, and the free never touches
      // the poster's string.
      r = dup_text(copy->host_name, copy->name_len, &copy->host_name);
      break;
    }
    case DEVICE_OP_INDEX(OP_ACCEPT): return copy_record<para_accept>(para, out, true);
    case DEVICE_OP_INDEX(OP_RECV):
    case DEVICE_OP_INDEX(OP_SEND): return copy_record<para_connsock_rw>(para, out);
    case DEVICE_OP_INDEX(OP_RECVFROM):
    case DEVICE_OP_INDEX(OP_SENDTO): return copy_record<para_noconnsock_rw>(para, out);
    case DEVICE_OP_INDEX(OP_CONNECT): return copy_record<para_sockaddr>(para, out);
    case DEVICE_OP_INDEX(OP_OPEN): {
      r = copy_record<para_fsopen>(para, out);
      if (r != SUCCESS) return r;
      auto* copy = static_cast<para_fsopen*>(*out);
      r = dup_text(copy->path, copy->path_len, &copy->path);
      break;
    }
    case DEVICE_OP_INDEX(OP_READ):
    case DEVICE_OP_INDEX(OP_WRITE): return copy_record<para_fsrw>(para, out);
    default: return DEVICE_ERR_BAD_OP;
  }
  // Reached with an error only when the string could not be duplicated; the record goes too, so
  // the caller gets null and has nothing to free.
  if (r != SUCCESS) {
    ob_free(*out);
    *out = nullptr;
  }
  return r;
}

void device_free_para(u16 op, void* para) {
  if (!para) return;
  if (DEVICE_OP_INDEX(op) == OP_DNS) ob_free(static_cast<para_dns*>(para)->host_name);
  if (DEVICE_OP_INDEX(op) == DEVICE_OP_INDEX(OP_OPEN)) ob_free(static_cast<para_fsopen*>(para)->path);
  ob_free(para);
}

int alloc_and_copy_para(msg_info* copy, const msg_info* poster) {
  return device_copy_para(poster->device_op, poster->para, &copy->para);
}

// Clearing the pointer turns a second call into a no-op, since device_free_para returns at once on
// null.
int dealloc_parameter(msg_info* info) {
  device_free_para(info->device_op, info->para);
  info->para = nullptr;
  return SUCCESS;
}
