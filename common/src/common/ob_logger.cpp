/*
 * Appends urgent messages and call-stack dumps to one log file whose path is shared under a lock.
 * set_urgent_file_path() derives that path and registers the message writer with
 * ob_set_urgent_log(); before that, and after clear_urgent_file_path(), both writers answer -1
 * without opening a file. Each message or dump opens the file anew through a local urgent_file,
 * whose destructor closes it. The first write error sticks and turns later writes into no-ops, so
 * the result of the last write stands for the whole record.
 */
#include "common/ob_logger.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "common/ob_string.h"
#include "interface/ob_fs.h"
#include "interface/ob_os.h"
#include "common/ob_utility.h"

namespace {

std::mutex g_path_lock;
char g_path[OB_URGENT_PATH_SIZE];

constexpr int kMaxFrames = 20;
constexpr u32 kMessageSize = 512;

// Hands out a copy so that the lock is not held while the file is opened and written.
bool copy_path(char* out) {
  std::lock_guard<std::mutex> hold(g_path_lock);
  if (g_path[0] == '\0') return false;
  ob_memcpy(out, g_path, OB_URGENT_PATH_SIZE);
  return true;
}

/* The log file, open for appending: every piece lands at the end even when two threads write
 * at once. Closed when the line is done. */
class urgent_file {
 public:
  urgent_file() {
    char path[OB_URGENT_PATH_SIZE];
    if (!copy_path(path)) {
      error_ = -1;
      return;
    }
    do {
      fd_ = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
      error_ = errno;
    } else if ((fd_ = ob_avoid_fd_zero(fd_)) < 0) {
      error_ = EMFILE;
    }
  }
  ~urgent_file() {
    if (fd_ >= 0) close(fd_);
  }
  urgent_file(const urgent_file&) = delete;
  urgent_file& operator=(const urgent_file&) = delete;

  int error() const { return error_; }

  int write_text(const char* text, u32 length) {
    // write() may take only part of the text, so the loop advances by what was taken. EINTR leaves
    // error_ clear and tries again; another error ends the loop.
    while (error_ == SUCCESS && length > 0) {
      ssize_t n = write(fd_, text, length);
      if (n < 0) {
        if (errno != EINTR) error_ = errno;
        continue;
      }
      text += n;
      length -= static_cast<u32>(n);
    }
    return error_;
  }
  int write_text(const char* text) { return write_text(text, ob_strlen(text)); }

 private:
  int fd_ = -1;
  int error_ = SUCCESS;
};

}  // namespace

int set_urgent_file_path(const char* log_conf_path) {
  if (log_conf_path == nullptr || log_conf_path[0] == '\0') return OB_ERR_INVALID_ARGUMENT;
  char directory[OB_URGENT_PATH_SIZE];
  ob_memset(directory, 0, sizeof directory);
  ob_strncpy(directory, log_conf_path, OB_URGENT_PATH_SIZE - 1);
  u32 length = ob_strlen(directory);
  // Only the directory part is kept: "/data/app.conf" gives "/data/", a bare "app.conf" gives
  // "./", and "logs/" stays as it is. The index is valid because an empty path was refused above.
  if (directory[length - 1] != '/') {
    char* slash = ob_strrchr(directory, '/');
    if (slash != nullptr) {
      slash[1] = '\0';
    } else {
      ob_strncpy(directory, "./", 3);
    }
    length = ob_strlen(directory);
  }
  /* A path that would be cut would name another file: keep the one set before. */
  if (length + sizeof(OB_URGENT_FILE_NAME) > OB_URGENT_PATH_SIZE) return OB_ERR_BUFFER_TOO_SMALL;
  std::lock_guard<std::mutex> hold(g_path_lock);
  ob_memcpy(g_path, directory, length);
  // sizeof counts the terminator, so this copy also ends the joined path.
  ob_memcpy(g_path + length, OB_URGENT_FILE_NAME, sizeof(OB_URGENT_FILE_NAME));
  // Registered while the lock is held, so path and hook change together, as they do in
  // clear_urgent_file_path().
  ob_set_urgent_log(write_urgent_to_file);
  return SUCCESS;
}

int get_urgent_file_path(char* buffer, u32 size) {
  if (buffer == nullptr || size == 0) return OB_ERR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> hold(g_path_lock);
  ob_snprintf(buffer, size, "%s", g_path);
  return SUCCESS;
}

void clear_urgent_file_path(void) {
  std::lock_guard<std::mutex> hold(g_path_lock);
  g_path[0] = '\0';
  ob_set_urgent_log(nullptr);
}

int write_urgent_to_file(const char* format, ...) {
  urgent_file file;
  if (file.error() != SUCCESS) return file.error();

  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char piece[64];
  // The last number is whole milliseconds: 41999999 ns prints as 41.
  ob_snprintf(piece, sizeof piece, "[%d-%d-%d %d:%d:%d:%ld", local.tm_year + 1900,
              local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
              now.tv_nsec / 1000000L);
  file.write_text(piece);
  ob_snprintf(piece, sizeof piece, ",tid:%u]: ", static_cast<u32>(getpid()));
  file.write_text(piece);

  char message[kMessageSize];
  va_list arguments;
  va_start(arguments, format);
  int length = ob_vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  if (length > 0) file.write_text(message, static_cast<u32>(length));
  return file.write_text("\n");
}

int print_strace_to_file(void) {
  urgent_file file;
  if (file.error() != SUCCESS) return file.error();
  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  char** names = backtrace_symbols(frames, count);
  file.write_text("***************print_strace start ********************\n");
  // Frame 0 is this function itself, so the dump starts at its caller and holds at most 19 frames.
  for (int i = 1; i < count; ++i) {
    if (names != nullptr) {
      file.write_text(names[i]);
    } else {
      char address[32] = "0x";
      ob_u64toa(reinterpret_cast<uintptr_t>(frames[i]), address + 2, sizeof address - 2, 16);
      file.write_text(address);
    }
    file.write_text("\n");
  }
  // backtrace_symbols() returns the array and its strings in one allocation, so a single free
  // releases all of it; null is accepted.
  free(names);
  return file.write_text("***************print_strace end!********************\n\n");
}
