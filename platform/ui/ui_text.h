// Text helpers with the platform's string rules, for UTF-8 texts.
//
// The platform counts and indexes strings in UTF-16 code units: a character outside the
// Basic Multilingual Plane counts two, a byte that does not belong to a valid UTF-8 sequence
// counts one (as U+FFFD). Lower-casing touches ASCII letters only; trimming removes blanks and
// line ends at both ends. Paths use "/" as the separator.
//
// Threads: pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

// The code points of a UTF-8 text (invalid bytes as U+FFFD).
std::vector<char32_t> codePoints(std::string_view utf8);
std::string utf8FromCodePoint(char32_t cp);

// Length in UTF-16 code units.
std::size_t utf16Length(std::string_view utf8);
// The UTF-16 code unit at index (0 past the end).
char16_t utf16At(std::string_view utf8, std::size_t index);

std::string asciiLowercase(std::string_view text);
// Without the blanks and line ends (space, tab, CR, LF, VT, FF, U+0085, U+00A0, U+2028, U+2029,
// U+3000) at both ends.
std::string trimWhitespace(std::string_view text);

// "a/b.M3U8" -> "M3U8"; "" when the last component has no dot after its first character.
std::string pathExtension(std::string_view path);
// "a/b.txt" -> "b.txt"; a trailing "/" is ignored; "/" stays "/".
std::string lastPathComponent(std::string_view path);

bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
// Case-insensitive (ASCII) equality.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace ui
