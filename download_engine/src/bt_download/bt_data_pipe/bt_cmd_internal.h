/* Big-endian field writing and reading for the peer wire messages, over the byte-buffer
 * routines: the first failure sticks and later fields do nothing, so a builder or an extractor
 * looks at the outcome once. The writer's result is 1424 when room is left over (builders
 * allocate exactly); the reader's is -1 on a short read, and done() also wants every byte used.
 * Private to bt_data_pipe. */
#ifndef BT_DOWNLOAD_BT_DATA_PIPE_BT_CMD_INTERNAL_H
#define BT_DOWNLOAD_BT_DATA_PIPE_BT_CMD_INTERNAL_H

#include "common/bytebuffer.h"
#include "common/ob_define.h"

class bt_wire_writer {
 public:
  bt_wire_writer(char* at, u32 room) : cur_(at), left_(static_cast<s32>(room)) {}
  void u8v(u8 v) { step(ob_set_int8(&cur_, &left_, static_cast<s8>(v))); }
  void u16v(u16 v) { step(ob_set_int16_to_bg(&cur_, &left_, static_cast<s16>(v))); }
  void u32v(u32 v) { step(ob_set_int32_to_bg(&cur_, &left_, static_cast<s32>(v))); }
  /* Nothing for n = 0. */
  void bytes(const void* src, u32 n) {
    if (n != 0) step(ob_set_bytes(&cur_, &left_, static_cast<const char*>(src), static_cast<s32>(n)));
  }
  int result() const { return ret_ != SUCCESS ? ret_ : (left_ == 0 ? SUCCESS : OB_ERR_BUFFER_SHORT); }

 private:
  void step(int r) {
    if (ret_ == SUCCESS) ret_ = r;
  }
  char* cur_;
  s32 left_;
  int ret_ = SUCCESS;
};

class bt_wire_reader {
 public:
  bt_wire_reader(const char* at, u32 len)
      : cur_(const_cast<char*>(at)), left_(len > 0x7FFFFFFF ? -1 : static_cast<s32>(len)) {}
  void u8v(u8* v) {
    if (ok_) step(ob_get_int8(&cur_, &left_, v));
  }
  void u16v(u16* v) {
    if (ok_) step(ob_get_int16_from_bg(&cur_, &left_, reinterpret_cast<s16*>(v)));
  }
  void u32v(u32* v) {
    if (ok_) step(ob_get_int32_from_bg(&cur_, &left_, reinterpret_cast<s32*>(v)));
  }
  void bytes(void* dest, u32 n) {
    if (ok_) step(ob_get_bytes(&cur_, &left_, static_cast<char*>(dest), static_cast<s32>(n)));
  }
  /* 0 when every read fitted and no byte is left over, else -1. */
  int done() const { return ok_ && left_ == 0 ? SUCCESS : -1; }

 private:
  void step(int r) {
    if (r != SUCCESS) ok_ = false;
  }
  char* cur_;
  s32 left_;
  bool ok_ = true;
};

#endif
