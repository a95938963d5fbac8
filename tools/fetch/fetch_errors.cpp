/*
 * Turns a failure code into its number followed by a text in brackets. fetch_describe_code() first
 * settles the special forms, -1 and a stalled download's code with bit 31 set, and hands the plain
 * number to text_of(). That one looks in two constant tables, then tries the HTTP statuses and the
 * system's error numbers. The order of these tests matters, because the number ranges overlap.
 */
#include "fetch_errors.h"

#include <string.h>

#include <string>

namespace {

struct code_text {
  u32 code;
  const char* text;
};

// What a download or the engine API can answer; the engine's own ranges only.
constexpr code_text kTexts[] = {
    {130, "the download stalled: no source delivered data"},
    {2249, "the server closed the connection"},
    {4103, "too many tasks"},
    {4107, "no such task"},
    {4112, "invalid argument"},
    {4119, "another task is being created or deleted"},
    {4199, "nothing to continue: no unfinished download of that name"},
    {4200, "invalid URL"},
    {4201, "invalid directory"},
    {4202, "invalid file name"},
    {4205, "invalid content id"},
    {4216, "another task already downloads this URL or file"},
    {4218, "the unfinished download has neither an origin URL nor a content id"},
    {4219, "the unfinished download's resume file holds no usable content id"},
    {4221, "the URL cannot be decoded"},
    {4222, "the finished file already exists"},
    {6153, "the file's size differs from the one already known"},
    {6159, "the unfinished download could not be read"},
    {6160, "the file is too small to be taken before the hub answers"},
    {6177, "the resume file is damaged"},
    {9217, "the server broke the protocol (header too long, unexpected data)"},
    {9223, "the URL is not an http URL this build can fetch"},
    {9228, "a range beyond the end of the file"},
    {9230, "the server's status line is unreadable"},
    {9231, "the server answered status 0"},
    {9233, "the server's lengths cannot be right (too large, not a number, or differing)"},
    {9237, "a redirect without a usable Location, or too many redirects"},
    {9238, "the server's answers bring less than the data asked for"},
    {9239, "the server sent more data than it announced"},
    {9241, "the server closed the connection with nothing left to fetch"},
    {9244, "the server sends a web page instead of the file"},
    {9245, "the proxy asks for authentication (407)"},
    {9246, "the server cannot satisfy the range (416)"},
    {9247, "wrong content: a web page, an empty file or a size that does not match"},
    {9249, "the request path is too long"},
    {9250, "the server ignores ranges where one is needed"},
    {9251, "bad chunked coding"},
    {9252, "the server redirects to FTP"},
    {9262, "the server is busy (502 or 503)"},
    {12289, "out of memory for a socket operation"},
};

// The data manager's failures (101 to 114), which share their numbers with system errors.
constexpr code_text kDataTexts[] = {
    {102, "a block failed its check too often"},
    {103, "the content id could not be computed"},
    {104, "the GCID could not be computed"},
    {105, "the file's content id differs from the expected one"},
    {106, "the file's GCID differs from the expected one"},
    {107, "the file could not be created"},
    {108, "the file could not be written"},
    {110, "out of memory for the block hashes"},
    {112, "no free disk space"},
    {113, "the file could not be read back for its content id"},
};

// Goes through the table from the start, so entries need no order and the first match would win
// over a later duplicate. A null pointer means that the code is not listed.
const char* find(const code_text* table, size_t n, u32 code) {
  for (size_t i = 0; i < n; ++i)
    if (table[i].code == code) return table[i].text;
  return nullptr;
}

// A match in kTexts is final: 130 is the stall and not the system's error 130. A match in
// kDataTexts is only kept, since the same number may be a system error, and both texts are then
// given: on Linux, 112 reads "no free disk space, or Host is down".
std::string text_of(u32 code) {
  if (const char* t = find(kTexts, sizeof kTexts / sizeof kTexts[0], code)) return t;
  std::string text;
  if (const char* t = find(kDataTexts, sizeof kDataTexts / sizeof kDataTexts[0], code)) text = t;
  // Tested before the system's numbers, whose range below takes in 300 to 599 as well: 404 is an
  // HTTP status here.
  if (code >= 300 && code < 600) return "the server answered HTTP " + std::to_string(code);
  if (code > 0 && code < 1024) {
    // The system's error number of a connection or a file operation.
    const std::string system = strerror(static_cast<int>(code));
    return text.empty() ? system : text + ", or " + system;
  }
  // Reached by 0 and by numbers from 1024 up that kTexts does not list.
  return text.empty() ? "no text for this code" : text;
}

}  // namespace

std::string fetch_describe_code(s64 code) {
  // The same -1 may arrive sign-extended or as an unsigned 32-bit number. It has to be caught
  // first: it has bit 31 set and would otherwise be read as a stall with origin error 65535.
  if (code == -1 || code == 0xFFFFFFFFll) return "-1 (no answer in time, or a failure inside the engine)";
  // Only the low 32 bits count, so a negative code gives the same result whether it was widened
  // with its sign or without.
  const u32 value = static_cast<u32>(code);
  if ((value & 0x80000000u) != 0) {
    // The stalled download's detailed code: its low 16 bits hold the origin's last error.
    const u32 origin = value & 0xFFFFu;
    // For 0x8000242E the low bits are 9262, the busy server, and that number is shown. For
    // 0x80000000 they are 0, no origin error is known, and the stall's own 130 stands in.
    if (origin == 0) return "130 (" + text_of(130) + ")";
    return std::to_string(origin) + " (" + text_of(origin) + "; nothing else delivered data)";
  }
  return std::to_string(value) + " (" + text_of(value) + ")";
}
