/* Basic types and the error codes shared by every module of the library.
 *
 * Every function of the library answers an int: 0 on success, else an error code from its
 * module's range. The codes below are the ones that many modules share; each module lists its
 * own codes in its header. Any thread may include this. */
#ifndef OB_DEFINE_H
#define OB_DEFINE_H

#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* Error codes by name. A module keeps its codes in one list, NAME_ERRORS(X), whose entries read
 * X(NAME, CODE, "short text"); its enum is made from the list with NB_ERROR_ENUM, and the
 * engine's catalogue (build/engine_errors.h) names and explains every code from the same lists.
 * A value is listed once, by the lowest module that answers it; a module above that answers it
 * too gives it a name of its own as an alias in its enum (MY_NAME = THE_LISTED_NAME), outside its
 * list. */
#define NB_ERROR_ENUM(name, code, text) name = (code),

/* The codes that many modules share (the platform range starts at 1025). */
#define OB_COMMON_ERRORS(X)                                                                  \
  X(OB_ERR_NO_MEMORY, 1025, "no memory from the operating system or the heap")               \
  X(OB_ERR_BUFFER_TOO_SMALL, 1026,                                                           \
    "a caller's buffer cannot hold the answer, or a mailbox slot that is not one of the 16") \
  X(OB_ERR_BUFFER_SHORT, 1424, "the output or input buffer is shorter than needed")          \
  X(OB_ERR_INVALID_ARGUMENT, 1624, "a null or empty argument, or one out of range")          \
  X(OB_ERR_GENERIC, 268435455, "an internal generic failure (API callers see -1)")

enum ob_common_error { SUCCESS = 0, OB_COMMON_ERRORS(NB_ERROR_ENUM) };

/* The generic internal failure is handed to callers as -1. A function, so that a call in its
 * argument runs once. */
static inline int OB_PASS_UP(int ret) { return ret == OB_ERR_GENERIC ? -1 : ret; }

/* printf-style checking for the library's own format routine. */
#if defined(__GNUC__)
#define OB_PRINTF_LIKE(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define OB_PRINTF_LIKE(fmt_index, first_arg)
#endif

#endif
