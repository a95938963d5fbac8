/* What the fake's source files share: the call log's argument texts and the entry macros. */
#ifndef APP_FAKE_SERVICE_FAKE_KOM_INTERNAL_H
#define APP_FAKE_SERVICE_FAKE_KOM_INTERNAL_H

#include <cstring>
#include <string>

#include "app/fake_service/fake_kom.h"

namespace fakekom {

/* The fake whose thread this is (null on other threads). */
extern thread_local const FakeKom* tl_fake_thread;

inline std::string num(unsigned long long v) { return std::to_string(v); }
inline std::string snum(long long v) { return std::to_string(v); }
inline std::string text(const char* p) { return p ? std::string(p) : std::string("(null)"); }
inline std::string bytes(const void* p, u32 n) {
  return p ? std::string(static_cast<const char*>(p), n) : std::string("(null)");
}
inline std::string ptr(const void* p) { return p ? std::string("(set)") : std::string("(null)"); }
inline std::string field(const char* name, const std::string& value) {
  return std::string(name) + "=" + value;
}
/* A fixed-size text field up to its zero byte. */
template <size_t N>
std::string fixed(const char (&f)[N]) {
  return std::string(f, strnlen(f, N));
}
/* The text of at most n bytes up to a zero byte. */
inline std::string text_n(const char* p, u32 n) { return p ? std::string(p, strnlen(p, n)) : ""; }

/* Clears the caller's array over *count entries (when both are given). */
template <class T>
void clear_array(T* ids, const u32* count) {
  if (ids && count && *count > 0) std::memset(ids, 0, sizeof(T) * *count);
}

/* Writes the ids into the caller's array up to its room; *count becomes the number of ids. */
template <class T, class List>
void give_ids(const List& list, T* ids, u32* count) {
  if (ids) {
    u32 n = 0;
    for (auto id : list) {
      if (n == *count) break;
      ids[n++] = id;
    }
  }
  *count = static_cast<u32>(list.size());
}

}  // namespace fakekom

/* Logs the call with its arguments and answers a scripted code (in a function answering int). */
#define FAKE_ENTER(...)                                                  \
  do {                                                                   \
    bool scripted_ = false;                                              \
    int code_ = enter(fakekom::Call{__func__, {__VA_ARGS__}}, &scripted_); \
    if (scripted_) return code_;                                         \
  } while (0)
/* The same for a function answering a pointer or a number: a scripted call answers none. */
#define FAKE_ENTER_OR(none, ...)                                         \
  do {                                                                   \
    bool scripted_ = false;                                              \
    enter(fakekom::Call{__func__, {__VA_ARGS__}}, &scripted_);           \
    if (scripted_) return none;                                          \
  } while (0)

#endif
