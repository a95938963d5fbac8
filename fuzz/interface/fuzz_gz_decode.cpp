// Gzip decoding of arbitrary files: every input either decodes (every member, within the bound)
// or answers -1 with the original file left as it was; no companion file is left behind.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "interface/ob_fs.h"
#include "interface/ob_gz.h"

namespace {

// Large inputs add nothing that 64 KiB do not show and slow every run down.
constexpr size_t k_max_input = 64 * 1024;
// The bound on the decoded size, as the readers of outside data pass it: 64 KiB can inflate
// to 64 MiB, which only slows the run.
constexpr u64 k_max_output = 1024 * 1024;

const std::string& work_path() {
  static const std::string path = [] {
    const char* base = getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/fuzz_gz_decode." + std::to_string(getpid());
  }();
  return path;
}

bool put(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

std::string get(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > k_max_input) return 0;
  const std::string& path = work_path();
  if (!put(path, data, size)) return 0;
  if (ob_unzip_file(path.c_str(), k_max_output) != 0) {
    if (get(path) != std::string(reinterpret_cast<const char*>(data), size)) abort();
  } else if (get(path).size() > k_max_output) {
    abort();
  }
  if (ob_file_exist((path + ".tmp").c_str())) abort();
  unlink(path.c_str());
  return 0;
}
