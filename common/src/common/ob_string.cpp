/*
 * Formats text, wraps the C string and memory routines with 32-bit lengths, and adds trimming,
 * splitting, replacing and UTF-8 cutting. Formatting calls all end in ob_vsnprintf, which converts
 * numbers directly inside the output buffer; the file variants pass it a stack buffer and write
 * the result. Splitting allocates through push_piece, and free_pieces empties the list when a
 * piece fails.
 */
#include "common/ob_string.h"

#include <string.h>

#include <string>

#include "common/list.h"
#include "common/mempool.h"
#include "common/ob_utility.h"
#include "interface/ob_fs.h"

namespace {

bool is_lws(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Independent of the locale; bytes of multi-byte UTF-8 characters pass through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

int ob_vsnprintf(char* buffer, u32 size, const char* format, va_list arguments) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[size - 1] = '\0';
  if (format == nullptr) {
    buffer[0] = '\0';
    return 0;
  }
  const u32 limit = size - 1;
  u32 written = 0;
  const char* p = format;
  // written never exceeds limit, which keeps one byte for the terminator. Once the buffer is full,
  // the rest of the format and its arguments are ignored.
  while (*p != '\0' && written < limit) {
    if (*p != '%') {
      buffer[written++] = *p++;
      continue;
    }
    const char* c = p + 1;
    char* out = buffer + written;
    // Includes the terminator's byte, because a converter leaves NUL-terminated text that strlen
    // measures below.
    const u32 room = size - written;
    int ret = SUCCESS;
    switch (*c) {
      case 'd':
        ret = ob_i32toa(va_arg(arguments, s32), out, room, 10);
        p = c + 1;
        break;
      case 'u':
        ret = ob_u32toa(va_arg(arguments, u32), out, room, 10);
        p = c + 1;
        break;
      case 'x':
      case 'X':
        ret = ob_u32toa(va_arg(arguments, u32), out, room, 16);
        p = c + 1;
        break;
      case 's': {
        const char* text = va_arg(arguments, const char*);
        // A null text prints nothing. The characters are counted as they are copied, so this case
        // skips the strlen step at the end of the loop.
        if (text != nullptr)
          while (*text != '\0' && written < limit) buffer[written++] = *text++;
        p = c + 1;
        continue;
      }
      case 'l':
        // Each length needs its own va_arg type, since long and long long may differ in size and a
        // wrong type would misread the arguments that follow. c[2] is read only after c[1]
        // matched, so the test stops at the format's end.
        if (c[1] == 'd') {
          ret = ob_i64toa(va_arg(arguments, long), out, room, 10);
          p = c + 2;
        } else if (c[1] == 'u') {
          ret = ob_u64toa(va_arg(arguments, unsigned long), out, room, 10);
          p = c + 2;
        } else if (c[1] == 'l' && c[2] == 'd') {
          ret = ob_i64toa(va_arg(arguments, long long), out, room, 10);
          p = c + 3;
        } else if (c[1] == 'l' && c[2] == 'u') {
          ret = ob_u64toa(va_arg(arguments, unsigned long long), out, room, 10);
          p = c + 3;
        } else {
          // No argument is consumed: p returns to the 'l', so "%lx" comes out as "%lx".
          buffer[written++] = '%';
          p = c;
          continue;
        }
        break;
      // A '%' that ends the format lands here too; it is written, and the loop then stops at the
      // NUL.
      default: /* '%' before anything else is text; formatting goes on at that character */
        buffer[written++] = '%';
        p = c;
        continue;
    }
    if (ret != SUCCESS) {
      // Cuts the text before the number that failed, dropping any digits it left.
      buffer[written] = '\0';
      return ret;
    }
    written += static_cast<u32>(strlen(out));
  }
  buffer[written] = '\0';
  return static_cast<int>(written);
}

int ob_snprintf(char* buffer, u32 size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int ret = ob_vsnprintf(buffer, size, format, arguments);
  va_end(arguments);
  return ret;
}

int ob_vfprintf(ob_file file, const char* format, va_list arguments) {
  char text[512];
  // The whole text is formatted first, so the file receives it in one ob_write call.
  int length = ob_vsnprintf(text, sizeof text, format, arguments);
  if (length < 0) return length;
  u32 written = 0;
  return ob_write(file, text, static_cast<u32>(length), &written);
}

int ob_fprintf(ob_file file, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int ret = ob_vfprintf(file, format, arguments);
  va_end(arguments);
  return ret;
}

int ob_strncpy(char* destination, const char* source, u32 n) {
  // Tested before the pointers, so a zero count succeeds even with null ones.
  if (n == 0) return SUCCESS;
  if (destination == nullptr || source == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // Unlike strncpy, the rest is not padded: copying "a" with n = 4 writes two bytes.
  for (u32 i = 0; i < n; ++i) {
    destination[i] = source[i];
    if (source[i] == '\0') break;
  }
  return SUCCESS;
}

u32 ob_strlen(const char* text) { return text == nullptr ? 0 : static_cast<u32>(strlen(text)); }

int ob_strcat(char* destination, const char* source, u32 n) {
  if (destination == nullptr || source == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // n limits the appended characters, not the total: a destination holding "ab" with n = 3 needs
  // up to 6 bytes.
  strncat(destination, source, n);
  return SUCCESS;
}

// Neither pointer is checked in the comparison functions, so callers must pass real strings.
s32 ob_strcmp(const char* a, const char* b) { return strcmp(a, b); }

s32 ob_strncmp(const char* a, const char* b, u32 n) { return strncmp(a, b, n); }

s32 ob_strnicmp(const char* a, const char* b, u32 n) {
  for (u32 i = 0; i < n; ++i) {
    // Compared as unsigned, so bytes above 127 sort after ASCII whether or not char is signed.
    const unsigned char ca = static_cast<unsigned char>(ascii_lower(a[i]));
    const unsigned char cb = static_cast<unsigned char>(ascii_lower(b[i]));
    if (ca != cb) return ca - cb;
    if (ca == '\0') return 0;
  }
  return 0;
}

// The huge count stands for no limit; the terminator ends the comparison.
s32 ob_stricmp(const char* a, const char* b) { return ob_strnicmp(a, b, 0xFFFFFFFFu); }

char* ob_strchr(const char* text, char character, u32 offset) {
  if (text == nullptr) return nullptr;
  // The result points into the caller's text, so writing through it is valid only when that text
  // is writable.
  return const_cast<char*>(strchr(text + offset, character));
}

char* ob_strstr(const char* text, const char* pattern, u32 offset) {
  if (text == nullptr || pattern == nullptr) return nullptr;
  return const_cast<char*>(strstr(text + offset, pattern));
}

char* ob_strrchr(const char* text, char character) {
  if (text == nullptr) return nullptr;
  return const_cast<char*>(strrchr(text, character));
}

int ob_memset(void* block, s32 fill, u32 n) {
  if (n == 0) return SUCCESS;
  if (block == nullptr) return OB_ERR_INVALID_ARGUMENT;
  memset(block, fill, n);
  return SUCCESS;
}

int ob_memcpy(void* destination, const void* source, u32 n) {
  if (n == 0) return SUCCESS;
  if (destination == nullptr || source == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // The blocks must not overlap; ob_memmove is the one for overlapping blocks.
  memcpy(destination, source, n);
  return SUCCESS;
}

int ob_memmove(void* destination, const void* source, u32 n) {
  if (n == 0) return SUCCESS;
  if (destination == nullptr || source == nullptr) return OB_ERR_INVALID_ARGUMENT;
  memmove(destination, source, n);
  return SUCCESS;
}

s32 ob_memcmp(const void* a, const void* b, u32 n) {
  // Signed bytes give another order than memcmp: 0x80 against 0x01 answers -129, where memcmp
  // would be positive. Tests for equality agree.
  const signed char* x = static_cast<const signed char*>(a);
  const signed char* y = static_cast<const signed char*>(b);
  for (u32 i = 0; i < n; ++i)
    if (x[i] != y[i]) return x[i] - y[i];
  return 0;
}

s32 ob_toupper(s32 character) {
  return character >= 'a' && character <= 'z' ? character - 'a' + 'A' : character;
}

int ob_trim_prefix_lws(char* text) {
  if (text == nullptr) return SUCCESS;
  u32 skip = 0;
  while (is_lws(text[skip])) ++skip;
  // The regions overlap, so memcpy would not do. For "  ab" three bytes move, the NUL included; an
  // all-blank text moves only its NUL and becomes empty.
  if (skip != 0) memmove(text, text + skip, strlen(text + skip) + 1);
  return SUCCESS;
}

int ob_trim_postfix_lws(char* text) {
  if (text == nullptr) return SUCCESS;
  size_t length = strlen(text);
  while (length > 0 && is_lws(text[length - 1])) --length;
  text[length] = '\0';
  return SUCCESS;
}

int ob_string_to_low_case(char* text) {
  if (text == nullptr) return SUCCESS;
  for (; *text != '\0'; ++text) *text = ascii_lower(*text);
  return SUCCESS;
}

namespace {

/* Pops and frees every element of the list. */
void free_pieces(list* pieces) {
  void* piece = nullptr;
  // Every element must be a block from ob_malloc, since each is passed to ob_free.
  while (list_size(pieces) > 0) {
    list_pop(pieces, &piece);
    ob_free(piece);
  }
}

// On success the list holds the block and its later owner must free it; on failure the block is
// already freed here.
int push_piece(list* pieces, const char* start, u32 length) {
  void* block = nullptr;
  int ret = ob_malloc(length + 1, &block);
  if (ret != SUCCESS) return ret;
  char* piece = static_cast<char*>(block);
  ob_memcpy(piece, start, length);
  piece[length] = '\0';
  ret = list_push(pieces, piece);
  if (ret != SUCCESS) ob_free(piece);
  return ret;
}

}  // namespace

int ob_divide_str(const char* text, char separator, list* pieces) {
  if (text == nullptr || pieces == nullptr) return OB_ERR_INVALID_ARGUMENT;
  const char* start = text;
  // strchr finds the terminator when asked for NUL, so without the separator test start would step
  // past the end of the text.
  for (const char* hit = strchr(start, separator); hit != nullptr && separator != '\0';
       hit = strchr(start, separator)) {
    int ret = push_piece(pieces, start, static_cast<u32>(hit - start));
    if (ret != SUCCESS) {
      free_pieces(pieces);
      return ret;
    }
    start = hit + 1;
  }
  // start differs from text only after a separator was found. "a,,b" gives "a", "" and "b"; "a,"
  // gives just "a"; "a" gives nothing.
  if (start != text && *start != '\0') {
    int ret = push_piece(pieces, start, ob_strlen(start));
    if (ret != SUCCESS) {
      free_pieces(pieces);
      return ret;
    }
  }
  return SUCCESS;
}

int ob_replace_str(char* text, u32 capacity, const char* pattern, const char* replacement) {
  // An empty pattern is refused because strstr would match it at once and the loop would never
  // advance.
  if (text == nullptr || pattern == nullptr || replacement == nullptr || pattern[0] == '\0')
    return OB_ERR_INVALID_ARGUMENT;
  const size_t text_length = strlen(text);
  const size_t pattern_length = strlen(pattern);
  const size_t replacement_length = strlen(replacement);
  if (replacement_length > pattern_length && text_length >= 1024) return -1;
  const char* hit = strstr(text, pattern);
  if (hit == nullptr) return SUCCESS;
  // Built aside so that the text stays intact if the result does not fit. Replacing "-" by "--" in
  // "a-b-c" gives 7 characters and needs a capacity of 8.
  std::string result;
  const char* from = text;
  for (; hit != nullptr; hit = strstr(from, pattern)) {
    result.append(from, static_cast<size_t>(hit - from));
    result.append(replacement, replacement_length);
    from = hit + pattern_length;
  }
  result.append(from);
  if (result.size() + 1 > capacity) return -1;
  memcpy(text, result.c_str(), result.size() + 1);
  return SUCCESS;
}

u32 ob_get_sub_utf8_str_len(const char* text, u32 n) {
  if (text == nullptr) return 0;
  u32 position = 0;
  while (text[position] != '\0') {
    const u8 lead = static_cast<u8>(text[position]);
    u32 sequence = 1;
    // A lead byte's leading one bits give the sequence length: 0xE2 is 11100010, so 3 bytes. ASCII
    // and bytes 0x80 to 0xBF count as 1.
    if ((lead & 0xC0) == 0xC0) {
      sequence = 0;
      for (u8 bits = lead; bits & 0x80; bits = static_cast<u8>(bits << 1)) ++sequence;
    }
    // For the bytes 61 C3 A9 and n = 2, the first fits but 1 + 2 exceeds 2, so the answer is 1.
    if (position + sequence > n) break;
    // Looks only for an early NUL, which keeps the scan inside the text; the following bytes are
    // not checked to be continuation bytes.
    u32 i = 1;
    while (i < sequence && text[position + i] != '\0') ++i;
    if (i < sequence) break; /* the text ends inside this character */
    position += sequence;
  }
  return position;
}
