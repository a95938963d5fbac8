/* Field-by-field writing and reading over the byte-buffer routines (bytebuffer.h) for a whole
 * command: the first failure sticks, and every later field operation does nothing, so a builder
 * or a parser writes its fields in a row and looks at the outcome once.
 *
 * bb_writer: u8/u16/u32/u64 little-endian, raw bytes and IPv4 addresses as they lie (network
 * order); result() is 0, the first error, or 1424 when room is left over (a builder allocates
 * exactly its command's length).
 * bb_reader: the same widths, skips and blocks read in place (pointers into the buffer, every
 * length checked against the bytes left first); a short read (or fail()) makes result() the
 * code given at construction, and the variables of the failed and later reads are left alone.
 * bb_writer also writes blocks (u32 length and the bytes) and runs of zeros.
 * bb_writer_bg and bb_reader_bg are the same with 16- and 32-bit fields big-endian (the published
 * protocols, such as the BitTorrent peer wire); there is no 64-bit big-endian field.
 *
 * Threads: no state of its own; one thread uses an instance, over a buffer it owns. */
#ifndef COMMON_BYTEBUFFER_FIELDS_H
#define COMMON_BYTEBUFFER_FIELDS_H

#include <cstring>

#include "common/bytebuffer.h"
#include "common/ob_define.h"

enum class bb_order { little, big };

template <bb_order Order>
class bb_writer_of {
 public:
  bb_writer_of(char* at, u32 room) : cur_(at), left_(static_cast<s32>(room)) {}
  void u8v(u8 v) { step(ob_set_int8(&cur_, &left_, static_cast<s8>(v))); }
  void u16v(u16 v) {
    step(Order == bb_order::little ? ob_set_int16_to_lt(&cur_, &left_, static_cast<s16>(v))
                                   : ob_set_int16_to_bg(&cur_, &left_, static_cast<s16>(v)));
  }
  void u32v(u32 v) {
    step(Order == bb_order::little ? ob_set_int32_to_lt(&cur_, &left_, static_cast<s32>(v))
                                   : ob_set_int32_to_bg(&cur_, &left_, static_cast<s32>(v)));
  }
  void u64v(u64 v)
    requires(Order == bb_order::little)
  {
    step(ob_set_int64_to_lt(&cur_, &left_, static_cast<s64>(v)));
  }
  /* Writes nothing for n = 0. */
  void bytes(const void* src, u32 n) {
    if (n != 0) step(ob_set_bytes(&cur_, &left_, static_cast<const char*>(src), static_cast<s32>(n)));
  }
  /* An address kept in network order, written as its four bytes lie. */
  void ipv4(u32 address) { bytes(&address, 4); }
  /* A block: u32 length, then the bytes. */
  void block(const void* src, u32 n) {
    u32v(n);
    bytes(src, n);
  }
  /* n zero bytes. */
  void zeros(u32 n) {
    if (ret_ != SUCCESS) return;
    if (static_cast<s64>(n) > left_) {
      ret_ = OB_ERR_BUFFER_SHORT;
      return;
    }
    std::memset(cur_, 0, n);
    cur_ += n;
    left_ -= static_cast<s32>(n);
  }
  int result() const { return ret_ != SUCCESS ? ret_ : (left_ == 0 ? SUCCESS : OB_ERR_BUFFER_SHORT); }
  char* cursor() const { return cur_; }

 private:
  void step(int r) {
    if (ret_ == SUCCESS) ret_ = r;
  }
  char* cur_;
  s32 left_;
  int ret_ = SUCCESS;
};

template <bb_order Order>
class bb_reader_of {
 public:
  bb_reader_of(char* at, s32 left, int short_code) : cur_(at), left_(left), code_(short_code) {}
  template <typename T>
  void get(T* v) {
    if (ret_ != SUCCESS) return;
    constexpr bool little = Order == bb_order::little;
    int r;
    if constexpr (sizeof(T) == 1) {
      r = ob_get_int8(&cur_, &left_, reinterpret_cast<u8*>(v));
    } else if constexpr (sizeof(T) == 2) {
      r = little ? ob_get_int16_from_lt(&cur_, &left_, reinterpret_cast<u16*>(v))
                 : ob_get_int16_from_bg(&cur_, &left_, reinterpret_cast<u16*>(v));
    } else if constexpr (sizeof(T) == 4) {
      r = little ? ob_get_int32_from_lt(&cur_, &left_, reinterpret_cast<u32*>(v))
                 : ob_get_int32_from_bg(&cur_, &left_, reinterpret_cast<u32*>(v));
    } else {
      static_assert(sizeof(T) == 8 && little, "no 64-bit big-endian field");
      r = ob_get_int64_from_lt(&cur_, &left_, reinterpret_cast<u64*>(v));
    }
    if (r != SUCCESS) ret_ = code_;
  }
  void bytes(void* dest, u32 n) {
    if (ret_ != SUCCESS) return;
    if (ob_get_bytes(&cur_, &left_, static_cast<char*>(dest), static_cast<s32>(n)) != SUCCESS)
      ret_ = code_;
  }
  /* n bytes passed over. */
  void skip(u64 n) {
    if (ret_ != SUCCESS) return;
    if (static_cast<s64>(n) > left_ || n > 0x7FFFFFFF) {
      ret_ = code_;
      return;
    }
    cur_ += n;
    left_ -= static_cast<s32>(n);
  }
  /* n bytes in place: *at points into the buffer (null for n = 0); left alone on failure. */
  void view(u32 n, const char** at) {
    if (ret_ != SUCCESS) return;
    if (static_cast<s64>(n) > left_) {
      ret_ = code_;
      return;
    }
    *at = n > 0 ? cur_ : nullptr;
    cur_ += n;
    left_ -= static_cast<s32>(n);
  }
  /* A block in place: u32 length, then its bytes, which must all be there before anything is
   * handed out. */
  void block(const char** at, u32* n) {
    u32 len = 0;
    get(&len);
    view(len, at);
    if (ret_ == SUCCESS) *n = len;
  }
  /* Four bytes kept as they lie (an address in network order). */
  void ipv4(u32* address) {
    u32 v = 0;
    bytes(&v, 4);
    if (ret_ == SUCCESS) *address = v;
  }
  /* A field that must hold `want`; any other value fails the read with code. */
  template <typename T>
  void expect(T* v, T want, int code) {
    get(v);
    if (ret_ == SUCCESS && *v != want) ret_ = code;
  }
  void fail() { fail(code_); }
  void fail(int code) {
    if (ret_ == SUCCESS) ret_ = code;
  }
  /* Changes the code that later short reads give. */
  void set_short_code(int code) { code_ = code; }
  bool ok() const { return ret_ == SUCCESS; }
  int result() const { return ret_; }
  char* cursor() const { return cur_; }
  s32 left() const { return left_; }

 private:
  char* cur_;
  s32 left_;
  int code_;
  int ret_ = SUCCESS;
};

using bb_writer = bb_writer_of<bb_order::little>;
using bb_reader = bb_reader_of<bb_order::little>;
using bb_writer_bg = bb_writer_of<bb_order::big>;
using bb_reader_bg = bb_reader_of<bb_order::big>;

#endif
