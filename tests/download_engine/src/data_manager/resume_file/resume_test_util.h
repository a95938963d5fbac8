// Shared by the resume-file tests: the Python reader's view of a file and the same text made
// from the engine's fields, so that the two readers can be compared line by line.
#ifndef TESTS_RESUME_TEST_UTIL_H
#define TESTS_RESUME_TEST_UTIL_H

#include <cstdio>
#include <string>

#include "data_manager/resume_file.h"
#include "nb_test_support.h"

namespace resumetest {

// Little-endian fields, as the file stores them.
inline std::string le32(u32 v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}
inline std::string le64(u64 v) { return le32(static_cast<u32>(v)) + le32(static_cast<u32>(v >> 32)); }

inline std::string hex(const u8* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// The lines the Python reader prints for these fields; end is the offset where they stop.
inline std::string fields_text(const resume_file_fields& f, u32 end) {
  std::string s;
  s += "version=" + std::to_string(f._version) + "\n";
  s += "unit=" + std::to_string(f._unit_size) + "\n";
  s += "size=" + std::to_string(f._file_size) + "\n";
  s += "bv=" + std::to_string(f._bv_flag != 0 ? 1 : 0) + "\n";
  s += "name=" + f._name + "\n";
  s += "url=" + f._origin_url + "\n";
  s += "ref=" + f._ref_url + "\n";
  s += "block=" + std::to_string(f._block_size) + "\n";
  s += "cid=" + (f._cid_valid != 0 ? hex(f._cid, sizeof f._cid) : std::string("-")) + "\n";
  std::string ranges;
  for (const range& r : f._ranges) {
    if (!ranges.empty()) ranges += ",";
    ranges += std::to_string(r._index) + ":" + std::to_string(r._num);
  }
  s += "ranges=" + (ranges.empty() ? std::string("-") : ranges) + "\n";
  s += "map=" + (f._map_flag != 0 ? hex(f._map.data(), f._map.size()) : std::string("-")) + "\n";
  s += "bi_flag=" + (f._version == 6 ? std::to_string(f._block_index_flag) : std::string("-")) + "\n";
  s += "end=" + std::to_string(end) + "\n";
  return s;
}

inline std::string python_read(const std::string& path) {
  const std::string script = nbtest::source_dir() + "/tests/support/resume_file_reader.py";
  int status = 0;
  std::string out =
      nbtest::run_command("/usr/bin/python3 '" + script + "' fields '" + path + "' </dev/null", &status);
  return out;
}

}  // namespace resumetest

#endif
