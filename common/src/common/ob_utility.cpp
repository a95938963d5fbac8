/*
 * Converts numbers, IPv4 addresses, content ids and file names between their binary and text
 * forms. The radix conversions all end in write_digits; the signed ones pass through write_signed,
 * which places the sign and hands on the magnitude. The id decoder tests each character before
 * converting it, because the digit converter answers 0 for a bad one. Failure is reported in
 * different ways: strict number parsing and ob_inet_aton answer OB_ERR codes, while the hex
 * encoders and the id decoder answer -1.
 */
#include "common/ob_utility.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <cstdint>

#include <array>
#include <string_view>

#include "common/crc16.h"
#include "common/ob_string.h"

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

/* Writes the lowest size - 1 digits of value (most significant first) and a terminator. */
int write_digits(u64 value, char* buffer, u32 size, u32 radix) {
  if (radix < 2 || radix > 16) return OB_ERR_INVALID_ARGUMENT;
  if (size == 0) return SUCCESS;
  if (buffer == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // Radix 2 is the longest case: a u64 has at most 64 binary digits.
  char reversed[64];
  u32 count = 0;
  // Testing after the first pass gives the value 0 its one digit.
  do {
    reversed[count++] = kDigits[value % radix];
    value /= radix;
  } while (value != 0);
  // Digits were collected lowest first, so the cut drops the leading ones: 12345 in radix 10 with
  // size 4 keeps 3 digits and gives "345".
  u32 keep = count < size - 1 ? count : size - 1;
  for (u32 i = 0; i < keep; ++i) buffer[i] = reversed[keep - 1 - i];
  buffer[keep] = '\0';
  return SUCCESS;
}

int write_signed(s64 value, char* buffer, u32 size, u32 radix) {
  if (value >= 0) return write_digits(static_cast<u64>(value), buffer, size, radix);
  if (radix < 2 || radix > 16) return OB_ERR_INVALID_ARGUMENT;
  if (size == 0) return SUCCESS;
  if (buffer == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // The sign and the terminator alone take two bytes, so no digit would fit; the buffer is cleared
  // instead of holding a bare '-'.
  if (size <= 2) {
    for (u32 i = 0; i < size; ++i) buffer[i] = '\0';
    return SUCCESS;
  }
  buffer[0] = '-';
  /* The magnitude of the most negative value still fits in u64. */
  u64 magnitude = static_cast<u64>(0) - static_cast<u64>(value);
  return write_digits(magnitude, buffer + 1, size - 1, radix);
}

// Stricter than ob_inet_addr: inet_pton wants all four decimal parts, while inet_addr also takes
// shortened forms such as "127.1".
bool is_dotted_ipv4(const char* text, u32* address) {
  if (text == nullptr) return false;
  struct in_addr parsed;
  if (inet_pton(AF_INET, text, &parsed) != 1) return false;
  *address = parsed.s_addr;
  return true;
}

// The array length is that of the longest row, the movie one; a longer row needs a larger length
// here.
struct file_type_row {
  s32 code;
  std::array<std::string_view, 17> extensions;
};

/* Searched in this order; the first match decides (so "asf" is music, not movie). */
constexpr file_type_row kFileTypes[] = {
    {OB_FILE_TYPE_TEXT, {"txt", "chm"}},
    {OB_FILE_TYPE_DOCUMENT, {"doc", "docx"}},
    {OB_FILE_TYPE_PDF, {"pdf"}},
    {OB_FILE_TYPE_SPREADSHEET, {"xls", "xlsx"}},
    {OB_FILE_TYPE_PRESENTATION, {"ppt", "pptx"}},
    {OB_FILE_TYPE_PICTURE, {"jpg", "bmp", "png", "gif", "jpeg", "tiff", "raw"}},
    {OB_FILE_TYPE_MUSIC,
     {"mp3", "wav", "wma", "aiff", "midi", "amr", "vqf", "asf", "aac", "ape", "ogg"}},
    {OB_FILE_TYPE_MOVIE,
     {"avi", "qz", "rm", "rmvb", "mpg", "mpeg", "flv", "3gp", "mp4", "swf", "mkv", "mov", "f4v",
      "wmv", "mpga", "m3u", "dat"}},
    {OB_FILE_TYPE_PROGRAM, {"exe", "img", "ipa", "apk", "msi", "jar"}},
    {OB_FILE_TYPE_ARCHIVE, {"rar", "zip", "7z", "iso", "bz2", "tar", "ra", "gz"}},
};

}  // namespace

int ob_u64toa(u64 value, char* buffer, u32 size, u32 radix) {
  return write_digits(value, buffer, size, radix);
}

int ob_u32toa(u32 value, char* buffer, u32 size, u32 radix) {
  return write_digits(value, buffer, size, radix);
}

int ob_i32toa(s32 value, char* buffer, u32 size, u32 radix) {
  return write_signed(value, buffer, size, radix);
}

int ob_i64toa(s64 value, char* buffer, u32 size, u32 radix) {
  return write_signed(value, buffer, size, radix);
}

int ob_u64_to_str(u64 value, char* buffer, u32 size) {
  ob_snprintf(buffer, size, "%llu", static_cast<unsigned long long>(value));
  return SUCCESS;
}

int ob_u32_to_str(u32 value, char* buffer, u32 size) {
  ob_snprintf(buffer, size, "%u", value);
  return SUCCESS;
}

int ob_str_to_u64(const char* text, u32 n, u64* value) {
  if (text == nullptr || value == nullptr) return OB_ERR_INVALID_ARGUMENT;
  u64 result = 0;
  // With n = 0 the loop does not run and the call succeeds with 0.
  for (u32 i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return OB_ERR_INVALID_ARGUMENT;
    const u64 digit = static_cast<u64>(text[i] - '0');
    // A number that does not fit is refused rather than wrapped into a smaller one.
    if (result > (~0ULL - digit) / 10) return OB_ERR_INVALID_ARGUMENT;
    // At the limit, 1844674407370955161 may still take the digit 5, which gives 2^64 - 1; for the
    // digit 6 the bound drops to 1844674407370955160 and the number is refused.
    result = result * 10 + digit;
  }
  *value = result;
  return SUCCESS;
}

u32 ob_digit_bit_count(u64 value) {
  u32 count = 1;
  while (value >= 10) {
    value /= 10;
    ++count;
  }
  return count;
}

s32 ob_atoi(const char* text) {
  if (text == nullptr) return 0;
  // atoi leaves a value outside int undefined; strtol saturates, and so does this.
  const long long value = strtoll(text, nullptr, 10);
  // strtoll stops at the ends of long long, so even a text too long for 64 bits arrives here with
  // the right sign and is clamped.
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<s32>(value);
}
s32 ob_abs(s32 value) { return abs(value); }
void ob_srand(u32 seed) { srand(seed); }
s32 ob_rand(void) { return rand(); }

u16 ob_htons(u16 value) { return htons(value); }
u32 ob_htonl(u32 value) { return htonl(value); }
u16 ob_ntohs(u16 value) { return ntohs(value); }
u32 ob_ntohl(u32 value) { return ntohl(value); }

u32 ob_inet_addr(const char* text) {
  return text == nullptr ? static_cast<u32>(INADDR_NONE) : inet_addr(text);
}

int ob_inet_aton(const char* text, u32* address) {
  u32 parsed = 0;
  if (address == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // The broadcast address has the same bits as INADDR_NONE, the value ob_inet_addr answers for a
  // bad text, so it is refused here as well.
  if (!is_dotted_ipv4(text, &parsed) || parsed == static_cast<u32>(INADDR_NONE))
    return OB_ERR_INVALID_IP_ADDRESS;
  *address = parsed;
  return SUCCESS;
}

int ob_inet_ntoa(u32 address, char* buffer, u32 size) {
  if (buffer == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // The address is in network order, so its bytes in memory are already the dotted parts from left
  // to right, whatever the host's byte order.
  const u8* b = reinterpret_cast<const u8*>(&address);
  char text[16];
  int n = ob_snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  if (static_cast<u32>(n) >= size) return OB_ERR_BUFFER_TOO_SMALL;
  ob_memcpy(buffer, text, static_cast<u32>(n) + 1);
  return SUCCESS;
}

int char2hex(u8 byte, char* out, u32 size) {
  if (out == nullptr || size < 3) return -1;
  out[0] = kDigits[byte >> 4];
  out[1] = kDigits[byte & 0x0F];
  out[2] = '\0';
  return SUCCESS;
}

int str2hex(const u8* bytes, u32 n, char* out, u32 size) {
  if (bytes == nullptr || out == nullptr || size % 2 != 0) return -1;
  // A byte is written only when both its digits fit: 3 bytes into size 4 give 4 digits and the
  // third byte is dropped.
  for (u32 i = 0; i < n && 2 * i + 1 < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return SUCCESS;
}

u8 ob_hex_2_int(char character) {
  if (character >= '0' && character <= '9') return static_cast<u8>(character - '0');
  if (character >= 'a' && character <= 'f') return static_cast<u8>(character - 'a' + 10);
  if (character >= 'A' && character <= 'F') return static_cast<u8>(character - 'A' + 10);
  return 0;
}

static bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int ob_string_to_cid(const char* text, u8* cid) {
  if (text == nullptr || cid == nullptr) return -1;
  // Collects the bits of every decoded byte, so it stays 0 only for an all-zero id, which is
  // reported as 1 and not as a failure.
  u8 all = 0;
  for (u32 i = 0; i < CID_SIZE; ++i) {
    char high = text[2 * i];
    if (!is_hex_digit(high)) return -1; /* also stops at the terminator of a short text */
    // Read only after high has passed its test; otherwise a text ending at high would be read past
    // its terminator.
    char low = text[2 * i + 1];
    if (!is_hex_digit(low)) return -1;
    cid[i] = static_cast<u8>(ob_hex_2_int(high) << 4 | ob_hex_2_int(low));
    all |= cid[i];
  }
  return all == 0 ? 1 : 0;
}

s32 ob_is_cid_equal(const u8* a, const u8* b) {
  return a != nullptr && b != nullptr && ob_memcmp(a, b, CID_SIZE) == 0 ? 1 : 0;
}

s32 ob_is_cid_valid(const u8* cid) {
  if (cid == nullptr) return 0;
  for (u32 i = 0; i < CID_SIZE; ++i)
    if (cid[i] != 0) return 1;
  return 0;
}

s32 ob_is_bcid_equal(const u8* a, u32 length_a, const u8* b, u32 length_b) {
  // The lengths are compared before the bytes, so ob_memcmp never runs past the shorter id.
  return a != nullptr && b != nullptr && length_a == length_b && ob_memcmp(a, b, length_a) == 0
             ? 1
             : 0;
}

// Answers 1 for equal, the opposite sense of memcmp, and passes both pointers on without a null
// test.
s32 ob_data_cmp(const u8* a, const u8* b, u32 n) { return ob_memcmp(a, b, n) == 0 ? 1 : 0; }

u64 ob_generate_hash_from_size_crc_hashvalue(const u8* bytes, u32 n) {
  if (bytes == nullptr || n == 0) return 0;
  u32 high = 0xFFFFFFFFu;
  for (u32 i = 0; i < n; ++i) high = ob_elf_hash_add(high, bytes[i]);
  // The length keeps only its low 16 bits, so 5 and 65541 bytes add the same value; the CRC sits
  // in the 16 bits above.
  const u32 low = static_cast<u32>(ob_get_crc16(bytes, n)) << 16 | (n & 0xFFFFu);
  return static_cast<u64>(high) << 32 | low;
}

s32 ob_get_file_type_from_name(const char* name) {
  if (name == nullptr || name[0] == '\0') return -1;
  // Only the last dot counts: "a.tar.gz" is looked up as "gz".
  const char* dot = ob_strrchr(name, '.');
  if (dot == nullptr) return OB_FILE_TYPE_UNKNOWN;
  const char* extension = dot + 1;
  if (*extension == '\0') return OB_FILE_TYPE_UNKNOWN;
  for (const file_type_row& row : kFileTypes) {
    for (std::string_view candidate : row.extensions) {
      // Shorter rows are padded with empty views, so the first one ends the row; the full movie
      // row ends with the array.
      if (candidate.empty()) break;
      // Equal lengths are required because the comparison covers just the candidate's characters;
      // without the test "7zip" would match "7z".
      if (ob_strlen(extension) == candidate.size() &&
          ob_strnicmp(extension, candidate.data(), static_cast<u32>(candidate.size())) == 0)
        return row.code;
    }
  }
  return OB_FILE_TYPE_UNKNOWN;
}
