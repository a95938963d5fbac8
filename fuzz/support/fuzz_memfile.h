// A fuzz input held as a file in memory, for the readers that take a path: the bytes written to
// an anonymous memory file, reached as /proc/self/fd/N while the record lives.
#ifndef FUZZ_SUPPORT_FUZZ_MEMFILE_H
#define FUZZ_SUPPORT_FUZZ_MEMFILE_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

class FuzzMemFile {
 public:
  FuzzMemFile(const char* name, const uint8_t* data, size_t size) : fd_(memfd_create(name, 0)) {
    if (fd_ < 0) return;
    if (size != 0 && write(fd_, data, size) != static_cast<ssize_t>(size)) {
      close(fd_);
      fd_ = -1;
      return;
    }
    std::snprintf(path_, sizeof path_, "/proc/self/fd/%d", fd_);
  }
  ~FuzzMemFile() {
    if (fd_ >= 0) close(fd_);
  }
  FuzzMemFile(const FuzzMemFile&) = delete;
  FuzzMemFile& operator=(const FuzzMemFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  const char* path() const { return path_; }

 private:
  int fd_;
  char path_[64] = "";
};

#endif
