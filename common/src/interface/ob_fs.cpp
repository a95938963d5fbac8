/*
 * Wraps the POSIX file, directory and disk calls behind status codes: SUCCESS, an errno value, an
 * OB_ERR code, or -1 in some calls. Path arguments are usually turned into a normalised copy on
 * the stack before they reach the kernel. A function with an override slot consults it first, even
 * before checking its arguments. Descriptors opened here are moved away from 0. Apart from the
 * override table, the one piece of shared state is the fixed free-disk figure for tests.
 */
#include "interface/ob_fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "interface/ob_customed_interface.h"
#include "interface/ob_io_util.h"

namespace {

// Negative means that no figure is fixed and the volume is asked; 0 is a valid figure and plays a
// full disk.
std::atomic<s64> g_test_free_disk_kib{-1};

// The most that one ob_enlarge_file call adds, 1 MiB.
constexpr u64 k_enlarge_step = 1024 * 1024;
// Space that must stay free beyond what a caller asks for: 10240 KiB, or 10 MiB.
constexpr u64 k_free_disk_reserve_kib = 10240;
constexpr u32 k_copy_chunk = 1024;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Normalises path into out: both separators become '/', runs collapse into one.
s32 normalize(const char* path, char* out, u32 out_size, bool dir_form, u32* out_len) {
  if (path == nullptr || path[0] == '\0' || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // The scan stops after OB_MAX_PATH bytes, however long the text is.
  size_t in_len = strnlen(path, OB_MAX_PATH);
  if (in_len > OB_MAX_PATH_LEN) return OB_ERR_INVALID_ARGUMENT;
  u32 len = 0;
  for (size_t i = 0; i < in_len; ++i) {
    char c = path[i];
    if (is_separator(c)) {
      // Looks at what was already written, not at the input, so mixed runs collapse too: "a\/b//c"
      // becomes "a/b/c".
      if (len > 0 && out[len - 1] == '/') continue;
      c = '/';
    }
    // One byte stays free for the terminator: an out_size of 4 holds at most three characters.
    if (len + 1 >= out_size) return OB_ERR_BUFFER_SHORT;
    out[len++] = c;
  }
  if (len == 0) return OB_ERR_PATH_EMPTY;
  // "logs" and "logs/" both end up as "logs/" in the directory form.
  if (dir_form && out[len - 1] != '/') {
    if (len + 1 >= out_size) return OB_ERR_PATH_EMPTY;
    out[len++] = '/';
  }
  out[len] = '\0';
  if (out_len != nullptr) *out_len = len;
  return SUCCESS;
}

// Builds the result in a local buffer, so out stays untouched on failure and may even be the same
// memory as path. An out that is too short gives OB_ERR_BUFFER_TOO_SMALL here, where normalize
// would say OB_ERR_BUFFER_SHORT.
s32 conv_normalize(const char* path, char* out, u32 out_size, bool dir_form, u32* out_len) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  char tmp[OB_MAX_PATH + 1];
  u32 len = 0;
  s32 ret = normalize(path, tmp, sizeof(tmp), dir_form, &len);
  if (ret != SUCCESS) return ret;
  if (len + 1 > out_size) return OB_ERR_BUFFER_TOO_SMALL;
  memcpy(out, tmp, len + 1);
  if (out_len != nullptr) *out_len = len;
  return SUCCESS;
}

// A normalised path on the stack of the calling function.
struct norm_path {
  char buf[OB_MAX_PATH + 1];
  u32 len = 0;
  // The contents of buf count only after this answered SUCCESS, so callers check it before using
  // the path.
  s32 init(const char* path, bool dir_form = false) {
    return normalize(path, buf, sizeof(buf), dir_form, &len);
  }
  // The path without trailing separators (the root stays "/"), so that a final symbolic
  // link is named and not resolved.
  const char* without_trailing_slash() {
    while (len > 1 && buf[len - 1] == '/') buf[--len] = '\0';
    return buf;
  }
};

// The descriptor, never 0; -1 with errno set on failure.
int open_retry(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    // Setting close-on-exec within open leaves no moment in which another thread's fork and exec
    // could inherit the descriptor.
    fd = open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  // Moving the descriptor ends with a close that may change errno, so a failed move is given a
  // definite one.
  if (fd >= 0 && (fd = ob_avoid_fd_zero(fd)) < 0) errno = EMFILE;
  return fd;
}

// 0, or the errno of a failed fsync; descriptors that cannot be synced (pipes) answer 0.
s32 sync_retry(int fd, int (*sync_call)(int)) {
  int ret;
  do {
    ret = sync_call(fd);
  } while (ret != 0 && errno == EINTR);
  return (ret == 0 || errno == EINVAL) ? SUCCESS : errno;
}

s32 fsync_retry(int fd) { return sync_retry(fd, fsync); }

// The write of ob_pwrite: 0 or the errno, the count stored on success.
s32 pwrite_retry(ob_file file, const char* data, u32 size, u64 offset, u32* out_count) {
  // Null pointers pass only with size 0.
  if ((data == nullptr || out_count == nullptr) && size != 0) return OB_ERR_INVALID_ARGUMENT;
  if (out_count != nullptr) *out_count = 0;
  ssize_t n;
  do {
    // One write at an explicit offset, which leaves the file position alone. A short write is not
    // continued; the caller sees it by comparing the count with size.
    n = pwrite(file, data, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  if (out_count != nullptr) *out_count = static_cast<u32>(n);
  return SUCCESS;
}

// Removes every entry of the open directory dfd (which this call closes), never following
// symbolic links. Answers the count of entries that stayed.
int remove_below(int dfd) {
  // From here the stream owns dfd: closedir closes it, and the calls relative to dfd must come
  // before that.
  DIR* dir = fdopendir(dfd);
  if (dir == nullptr) {
    close(dfd);
    return 1;
  }
  int left = 0;
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    struct stat st;
    // The entry itself is examined, so a link to a directory goes to the plain unlink branch and
    // its target is left alone.
    if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ++left;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes this fail if the entry has become a link since fstatat.
      int child = openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) child = ob_avoid_fd_zero(child);
      if (child < 0) {
        ++left;
        continue;
      }
      // Contents go first, because only an empty directory can be removed. One stuck file is
      // counted again for each directory it keeps alive: with f stuck in d/e, emptying d answers
      // 2, one for f and one for e. Each level of nesting holds a descriptor open.
      left += remove_below(child);
      if (unlinkat(dfd, name, AT_REMOVEDIR) != 0) ++left;
    } else if (unlinkat(dfd, name, 0) != 0) {
      ++left;
    }
  }
  closedir(dir);
  return left;
}

}  // namespace

// Writes straight into out, so after a failure it may hold an unterminated part of the path.
s32 ob_format_filepath(const char* path, char* out, u32 out_size, u32* out_len) {
  return normalize(path, out, out_size, false, out_len);
}

s32 ob_format_dirpath(const char* path, char* out, u32 out_size, u32* out_len) {
  return normalize(path, out, out_size, true, out_len);
}

s32 ob_format_conv_filepath(const char* path, char* out, u32 out_size, u32* out_len) {
  return conv_normalize(path, out, out_size, false, out_len);
}

s32 ob_format_conv_dirpath(const char* path, char* out, u32 out_size, u32* out_len) {
  return conv_normalize(path, out, out_size, true, out_len);
}

s32 ob_avoid_fd_zero(s32 fd) {
  if (fd != 0) return fd;
  // Takes the lowest free descriptor from 1 up. Descriptor 0 is closed in either case, so when no
  // other is free the file is closed and the answer is -1.
  int moved = fcntl(0, F_DUPFD_CLOEXEC, 1);
  close(0);
  return moved < 0 ? -1 : moved;
}

s32 ob_open_ex(const char* path, s32 flags, ob_file* out_file) {
  OB_CI_OVERRIDE(CI_FS_OPEN, s32 (*)(const char*, s32, ob_file*), path, flags, out_file);
  if (out_file == nullptr) return OB_ERR_INVALID_ARGUMENT;
  norm_path p;
  s32 ret = p.init(path);
  if (ret != SUCCESS) return ret;
  int mode;
  // The low byte selects the access; any value but the two named ones opens for reading and
  // writing.
  switch (flags & 0xFF) {
    case OB_OPEN_RDONLY: mode = O_RDONLY; break;
    case OB_OPEN_WRONLY: mode = O_WRONLY; break;
    default: mode = O_RDWR; break;
  }
  if (flags & OB_OPEN_CREATE) mode |= O_CREAT;
  // The mode matters only when the file is created, and the umask still cuts it. Without O_TRUNC
  // an existing file keeps its content.
  int fd = open_retry(p.buf, mode, 0644);
  if (fd < 0) return errno;
  *out_file = fd;
  return SUCCESS;
}

s32 ob_close_ex(ob_file file) {
  OB_CI_OVERRIDE(CI_FS_CLOSE, s32 (*)(ob_file), file);
  // Linux releases the descriptor even when close() is interrupted: never retried.
  close(file);
  return SUCCESS;
}

s32 ob_read(ob_file file, char* buffer, u32 size, u32* out_count) {
  OB_CI_OVERRIDE(CI_FS_READ, s32 (*)(ob_file, char*, u32, u32*), file, buffer, size, out_count);
  if (out_count == nullptr || (buffer == nullptr && size != 0)) return OB_ERR_INVALID_ARGUMENT;
  *out_count = 0;
  ssize_t n;
  do {
    // A single read, so fewer bytes than asked may come back; for a nonzero size, SUCCESS with
    // count 0 means the end of the file.
    n = read(file, buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  *out_count = static_cast<u32>(n);
  return SUCCESS;
}

s32 ob_write(ob_file file, const char* data, u32 size, u32* out_count) {
  OB_CI_OVERRIDE(CI_FS_WRITE, s32 (*)(ob_file, const char*, u32, u32*), file, data, size, out_count);
  if (out_count == nullptr || (data == nullptr && size != 0)) return OB_ERR_INVALID_ARGUMENT;
  *out_count = 0;
  ssize_t n;
  do {
    n = write(file, data, size);
  } while (n < 0 && errno == EINTR);
  // Taken before the sync can change errno. A write error wins over a sync error; if only the sync
  // fails, the caller gets its errno together with the byte count.
  s32 ret = n < 0 ? errno : SUCCESS;
  s32 sync = fsync_retry(file);
  if (ret != SUCCESS) return ret;
  *out_count = static_cast<u32>(n);
  return sync;  // data that may not have reached the disk is not reported as written
}

s32 ob_pread(ob_file file, char* buffer, u32 size, u64 offset, u32* out_count) {
  OB_CI_OVERRIDE(CI_FS_PREAD, s32 (*)(ob_file, char*, u32, u64, u32*), file, buffer, size, offset, out_count);
  if ((buffer == nullptr || out_count == nullptr) && size != 0) return OB_ERR_INVALID_ARGUMENT;
  // Only size 0 gets here with a null count, so there is nothing to read or report.
  if (out_count == nullptr) return SUCCESS;
  *out_count = 0;
  ssize_t n;
  do {
    n = pread(file, buffer, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  *out_count = static_cast<u32>(n);
  return SUCCESS;
}

s32 ob_pwrite(ob_file file, const char* data, u32 size, u64 offset, u32* out_count) {
  OB_CI_OVERRIDE(CI_FS_PWRITE, s32 (*)(ob_file, const char*, u32, u64, u32*), file, data, size, offset, out_count);
  if ((data == nullptr || out_count == nullptr) && size != 0) return OB_ERR_INVALID_ARGUMENT;
  if (out_count != nullptr) *out_count = 0;
  u32 count = 0;
  s32 ret = pwrite_retry(file, data, size, offset, &count);
  s32 sync = fsync_retry(file);
  if (ret != SUCCESS) return ret;
  if (out_count != nullptr) *out_count = count;
  return sync;
}

s32 ob_pwrite_nosync(ob_file file, const char* data, u32 size, u64 offset, u32* out_count) {
  // SUCCESS means that the kernel took the bytes, not that they are on the disk; a later
  // ob_fdatasync sees to that.
  return pwrite_retry(file, data, size, offset, out_count);
}

s32 ob_pwritev_nosync(ob_file file, const ob_iovec* pieces, u32 count, u64 offset,
                      u32* out_count) {
  if ((pieces == nullptr || out_count == nullptr) && count != 0) return OB_ERR_INVALID_ARGUMENT;
  if (out_count != nullptr) *out_count = 0;
  u64 written = 0;
  // Pieces go out in batches of at most OB_IOV_BATCH, each starting where the bytes written so far
  // end. If the limit were 4, ten pieces would take rounds of 4, 4 and 2.
  for (u32 first = 0; first < count;) {
    struct iovec batch[OB_IOV_BATCH];
    u32 n = 0;
    size_t asked = 0;
    for (; n < OB_IOV_BATCH && first + n < count; ++n) {
      // An iovec has no const form; pwritev only reads through the pointer.
      batch[n].iov_base = const_cast<char*>(pieces[first + n].data);
      batch[n].iov_len = pieces[first + n].size;
      asked += pieces[first + n].size;
    }
    ssize_t put;
    do {
      put = pwritev(file, batch, static_cast<int>(n), static_cast<off_t>(offset + written));
    } while (put < 0 && errno == EINTR);
    if (put < 0) {
      // The errno is reported only when nothing was written: if 4096 bytes went out and the next
      // batch fails, the answer is SUCCESS with 4096.
      if (written == 0) return errno;
      break;  // what was written stands; the caller asks again for the rest
    }
    written += static_cast<u64>(put);
    // After a short batch the data ends somewhere inside these pieces. Going on with the next
    // batch would skip the unwritten rest and put later pieces at wrong offsets.
    if (static_cast<size_t>(put) < asked) break;
    first += n;
  }
  if (out_count != nullptr) *out_count = static_cast<u32>(written);
  return SUCCESS;
}

// Flushes the data and the metadata needed to read it back, such as a new size, but not
// necessarily the timestamps.
s32 ob_fdatasync(ob_file file) { return sync_retry(file, fdatasync); }

s32 ob_setfilepos(ob_file file, u64 position) {
  OB_CI_OVERRIDE(CI_FS_SETFILEPOS, s32 (*)(ob_file, u64), file, position);
  // A position past the end is accepted and does not change the file size by itself.
  if (lseek(file, static_cast<off_t>(position), SEEK_SET) < 0) return errno;
  return SUCCESS;
}

s32 ob_filesize(ob_file file, u64* out_size) {
  OB_CI_OVERRIDE(CI_FS_FILESIZE, s32 (*)(ob_file, u64*), file, out_size);
  if (out_size == nullptr) return OB_ERR_INVALID_ARGUMENT;
  struct stat st;
  if (fstat(file, &st) != 0) return errno;
  *out_size = static_cast<u64>(st.st_size);
  return SUCCESS;
}

s32 ob_truncate_file(ob_file file, u64 size) {
  OB_CI_OVERRIDE(CI_FS_TRUNCATE, s32 (*)(ob_file, u64), file, size);
  int ret;
  do {
    // Growing the file this way gives a range that reads as zeros but has no blocks reserved,
    // unlike ob_enlarge_file.
    ret = ftruncate(file, static_cast<off_t>(size));
  } while (ret != 0 && errno == EINTR);
  if (ret != 0) return errno;
  return fsync(file) == 0 ? SUCCESS : errno;
}

s32 ob_enlarge_file(ob_file file, u64 target, u64* current) {
  OB_CI_OVERRIDE(CI_FS_ENLARGE_FILE, s32 (*)(ob_file, u64, u64*), file, target, current);
  if (current == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // The size comes from the caller's *current and not from the file. Each call adds one step, so
  // the caller repeats it until *current reaches target.
  if (*current >= target) return SUCCESS;
  // From 0 to a target of 2621440 the calls stop at 1048576, 2097152 and 2621440. Comparing the
  // difference avoids a sum that could wrap near the top of the range.
  u64 next = target - *current > k_enlarge_step ? *current + k_enlarge_step : target;
  // The blocks are reserved for real, so that a full volume shows here and not in a later write.
  int err;
  do {
    // posix_fallocate returns its error and does not set errno.
    err = posix_fallocate(file, static_cast<off_t>(*current), static_cast<off_t>(next - *current));
  } while (err == EINTR);
  if (err == EOPNOTSUPP || err == EINVAL) {
    // A file system without allocation: write the zeros.
    static const char zeros[65536] = {};
    for (u64 pos = *current; pos < next;) {
      u64 left = next - pos;
      ssize_t n = pwrite(file, zeros, left < sizeof zeros ? left : sizeof zeros, static_cast<off_t>(pos));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      // Without progress pos would stay the same and the loop would never end.
      if (n == 0) return EIO;
      pos += static_cast<u64>(n);
    }
    err = 0;
  }
  // *current moves only once the whole step is in place, so a failed call can be repeated from the
  // same point.
  if (err != 0) return err;
  *current = next;
  return SUCCESS;
}

s32 ob_rename_file(const char* from, const char* to) {
  OB_CI_OVERRIDE(CI_FS_RENAME, s32 (*)(const char*, const char*), from, to);
  norm_path a, b;
  s32 ret = a.init(from);
  if (ret == SUCCESS) ret = b.init(to);
  if (ret != SUCCESS) return ret;
  // The target is never replaced, also not by a file that appears during the call.
  if (renameat2(AT_FDCWD, a.buf, AT_FDCWD, b.buf, RENAME_NOREPLACE) == 0) return SUCCESS;
  // -1 marks an existing target and cannot be confused with an errno, which is positive.
  if (errno == EEXIST) return -1;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace rename: a hard link cannot replace either.
  if (link(a.buf, b.buf) == 0) {
    // For a moment the file has both names. If the old one cannot be removed, the new one is taken
    // back so that the file stays where it was; errno is saved first because that unlink may
    // change it.
    if (unlink(a.buf) == 0) return SUCCESS;
    int err = errno;
    unlink(b.buf);
    return err;
  }
  if (errno == EEXIST) return -1;
  // Reached when linking failed for another reason, for instance because the source is a
  // directory, which cannot be hard-linked.
  if (ob_file_exist(b.buf)) return -1;
  if (rename(a.buf, b.buf) != 0) return errno;
  return SUCCESS;
}

s32 ob_rename_replace_file(const char* from, const char* to) {
  OB_CI_OVERRIDE(CI_FS_RENAME_REPLACE, s32 (*)(const char*, const char*), from, to);
  norm_path a, b;
  s32 ret = a.init(from);
  if (ret == SUCCESS) ret = b.init(to);
  if (ret != SUCCESS) return ret;
  // The target is replaced in one step, so others see either the old or the new file under that
  // name. Both paths must lie on the same file system.
  if (rename(a.buf, b.buf) != 0) return errno != 0 ? errno : -1;
  return SUCCESS;
}

s32 ob_file_exist(const char* path) {
  OB_CI_OVERRIDE(CI_FS_EXIST, s32 (*)(const char*), path);
  return ob_file_exist_ex(path, 0);
}

s32 ob_file_exist_ex(const char* path, s32 want_dir) {
  norm_path p;
  if (p.init(path) != SUCCESS) return 0;
  struct stat st;
  // A directory query keeps a trailing slash as given: "link/" resolves the link, while "link"
  // names the link itself and answers 0. A file query strips the slash, so even a dangling link
  // exists.
  if (lstat(want_dir ? p.buf : p.without_trailing_slash(), &st) != 0) return 0;
  if (want_dir && !S_ISDIR(st.st_mode)) return 0;
  return 1;
}

s32 ob_dir_exist(const char* path) { return ob_file_exist_ex(path, 1); }

s32 ob_copy_file(const char* from, const char* to) {
  norm_path a, b;
  if (a.init(from) != SUCCESS || b.init(to) != SUCCESS) return -1;
  // Catches equal names early; the device and inode comparison below catches different names of
  // one file.
  if (strcmp(a.buf, b.buf) == 0) return -1;
  int src = open_retry(a.buf, O_RDONLY, 0);
  if (src < 0) return -1;
  struct stat sst, dst_st;
  if (fstat(src, &sst) != 0 || !S_ISREG(sst.st_mode) ||
      (stat(b.buf, &dst_st) == 0 && dst_st.st_dev == sst.st_dev && dst_st.st_ino == sst.st_ino)) {
    close(src);  // not a file, or both names are the same file: truncating would lose it
    return -1;
  }
  int dst = open_retry(b.buf, O_WRONLY | O_CREAT | O_TRUNC, sst.st_mode & 07777);
  if (dst < 0) {
    close(src);
    return -1;
  }
  // The mode given to open is cut by the umask and ignored for an existing target, so the exact
  // bits are set here.
  bool ok = fchmod(dst, sst.st_mode & 07777) == 0;
  char chunk[k_copy_chunk];
  while (ok) {
    ssize_t n = read(src, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // 0 is the end of the source and a success; a negative count is a read error.
      ok = n == 0;
      break;
    }
    ok = ob_fd_write_all(dst, chunk, static_cast<size_t>(n)) == SUCCESS;
  }
  if (ok) ok = fsync_retry(dst) == SUCCESS;
  close(src);
  // close can still report a delayed write error, as on network file systems. EINTR is no failure,
  // since the descriptor is already released.
  if (dst >= 0 && close(dst) != 0 && errno != EINTR) ok = false;
  if (!ok) {
    // An incomplete copy is not left behind. An earlier target was already truncated at the open,
    // so its content is lost too.
    unlink(b.buf);
    return -1;
  }
  return SUCCESS;
}

s32 ob_delete_file(const char* path) {
  OB_CI_OVERRIDE(CI_FS_DELETE, s32 (*)(const char*), path);
  norm_path p;
  s32 ret = p.init(path);
  if (ret != SUCCESS) return ret;
  // Removes a symbolic link itself, not its target, and fails for a directory.
  if (unlink(p.buf) != 0) return errno;
  return SUCCESS;
}

s32 ob_mkdir(const char* path) {
  OB_CI_OVERRIDE(CI_FS_MKDIR, s32 (*)(const char*), path);
  norm_path p;
  s32 ret = p.init(path);
  if (ret != SUCCESS) return ret;
  p.without_trailing_slash();
  // Each prefix that ends before a '/' is a parent, made when missing; then the directory.
  for (u32 i = 1; i <= p.len; ++i) {
    // For "a/b/c" the prefixes are "a" at i = 1, "a/b" at 3 and the whole path at 5. Starting at 1
    // skips the empty prefix before a leading '/'.
    if (i < p.len && p.buf[i] != '/') continue;
    std::string part(p.buf, i);
    struct stat st;
    // stat follows links, so a link to a directory serves as a parent.
    if (stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (mkdir(part.c_str(), 0777) == 0) continue;
    int err = errno;
    // Someone else may have made the directory since the stat above, which is just as good.
    if (err == EEXIST && stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return (err == EEXIST && i < p.len) ? ENOTDIR : err;  // a parent that is no directory
  }
  return SUCCESS;
}

s32 ob_ensure_path_exist(const char* path) {
  norm_path p;
  // The directory form guarantees the final '/' on which the searches below rely.
  s32 ret = p.init(path, true);
  if (ret != SUCCESS) return ret;
  if (ob_dir_exist(p.buf)) return SUCCESS;
  // Climb until an existing directory, then create the missing ones from the top down.
  std::string dir(p.buf, p.len);
  size_t top = dir.size();
  for (;;) {
    // top is the length of a prefix that ends in '/', and starting at top - 2 steps over that
    // slash. For "/a/b/" it goes from 5 to 3 ("/a/") and then to 1 ("/").
    size_t cut = dir.find_last_of('/', top >= 2 ? top - 2 : std::string::npos);
    // A relative path needs an existing first directory: "x/y/" fails here when "x" is missing,
    // whereas ob_mkdir would create it.
    if (top < 2 || cut == std::string::npos) return OB_ERR_NO_PARENT;
    top = cut + 1;
    if (ob_dir_exist(dir.substr(0, top).c_str())) break;
  }
  while (top < dir.size()) {
    // Continuing "/a/b/" from top 3, next is 4, part is "/a/b", and top becomes 5, which ends the
    // loop.
    size_t next = dir.find('/', top);
    std::string part = dir.substr(0, next);
    if (mkdir(part.c_str(), 0777) != 0 && !(errno == EEXIST && ob_dir_exist(part.c_str()))) return errno;
    top = next + 1;
  }
  return SUCCESS;
}

s32 ob_rmdir(const char* path) {
  OB_CI_OVERRIDE(CI_FS_RMDIR, s32 (*)(const char*), path);
  norm_path p;
  if (p.init(path) != SUCCESS) return -1;
  // Only an empty directory can go, and every failure is answered as -1. Without the slash a link
  // to a directory is refused.
  return rmdir(p.without_trailing_slash()) == 0 ? SUCCESS : -1;
}

s32 ob_recursive_rmdir(const char* path) {
  norm_path p;
  s32 ret = p.init(path);
  if (ret != SUCCESS) return ret;
  const char* name = p.without_trailing_slash();
  // With the slash stripped, O_NOFOLLOW refuses a link to a directory, so the link's target is not
  // emptied.
  int dfd = open_retry(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (dfd < 0) return -1;
  // remove_below closes dfd, so it must not be closed here again.
  int left = remove_below(dfd);
  if (rmdir(name) != 0) ++left;
  return left == 0 ? SUCCESS : -1;
}

s32 ob_delete_dir(const char* path) {
  norm_path p;
  s32 ret = p.init(path);
  if (ret != SUCCESS) return ret;
  const char* name = p.without_trailing_slash();
  struct stat st;
  if (lstat(name, &st) != 0) return errno;
  // Files and links are simply unlinked, so this call takes entries that ob_recursive_rmdir
  // refuses.
  if (!S_ISDIR(st.st_mode)) return unlink(name) == 0 ? SUCCESS : errno;
  return ob_recursive_rmdir(name) == SUCCESS ? SUCCESS : -1;
}

s32 ob_get_file_size_and_modified_time(const char* path, u64* out_size, u32* out_seconds) {
  OB_CI_OVERRIDE(CI_FS_STAT, s32 (*)(const char*, u64*, u32*), path, out_size, out_seconds);
  norm_path p;
  s32 ret = p.init(path);
  if (ret != SUCCESS) return ret;
  struct stat st;
  // Follows a link, so size and time are those of its target; either output may be null.
  if (stat(p.buf, &st) != 0) return -1;
  if (out_size != nullptr) *out_size = static_cast<u64>(st.st_size);
  if (out_seconds != nullptr) *out_seconds = static_cast<u32>(st.st_mtime);
  return SUCCESS;
}

s32 ob_get_free_disk(const char* path, u64* out_kib) {
  if (out_kib == nullptr) return OB_ERR_INVALID_ARGUMENT;
  norm_path p;
  s32 ret = p.init(path);
  if (ret != SUCCESS) return ret;
  // Read after the path checks, so a bad path fails even with a fixed figure.
  s64 fixed = g_test_free_disk_kib.load();
  if (fixed >= 0) {
    *out_kib = static_cast<u64>(fixed);
    return SUCCESS;
  }
  struct statvfs vfs;
  // f_bavail leaves out blocks reserved for privileged users and counts in units of f_frsize:
  // 25600 blocks of 4096 bytes give 102400 KiB.
  if (statvfs(p.buf, &vfs) != 0) return errno;
  *out_kib = static_cast<u64>(vfs.f_frsize) * static_cast<u64>(vfs.f_bavail) / 1024u;
  return SUCCESS;
}

s32 ob_check_enough_free_disk(const char* path, u64 needed_kib) {
  u64 free_kib = 0;
  s32 ret = ob_get_free_disk(path, &free_kib);
  if (ret != SUCCESS) return ret;
  // A request for 5000 KiB needs 15240 KiB free; exactly that much passes.
  if (free_kib < needed_kib + k_free_disk_reserve_kib) return OB_ERR_NO_DISK_SPACE;
  return SUCCESS;
}

s32 ob_test_path_writable(const char* directory) {
  if (directory == nullptr || directory[0] == '\0') return -1;
  // The directory is used as a plain prefix and needs its final separator: "/tmp/" probes
  // "/tmp/kom_test_0", but "/tmp" probes "/tmpkom_test_0".
  std::string probe = std::string(directory) + "kom_test_" + std::to_string(0u);
  ob_file file = OB_INVALID_FILE;
  s32 ret = ob_open_ex(probe.c_str(), OB_OPEN_RDWR_CREATE, &file);
  if (ret != SUCCESS) return ret;
  ob_close_ex(file);
  ob_delete_file(probe.c_str());
  return SUCCESS;
}

const char OB_BAD_FILE_NAME_CHARS[] = "<>/\\|:\"*?\t\r\n";

s32 ob_is_file_name_valid(const char* name) {
  if (name == nullptr || name[0] == '\0') return 0;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
  // Both separators are in the set, so a valid name is a single path component.
  return strpbrk(name, OB_BAD_FILE_NAME_CHARS) == nullptr ? 1 : 0;
}

s32 ob_write_save_to_buffer(ob_file file, char* buffer, u32 capacity, u32* used, const char* data,
                            u32 length) {
  if (buffer == nullptr || used == nullptr || (data == nullptr && length != 0)) return OB_ERR_INVALID_ARGUMENT;
  u32 count = 0;
  // The sum is taken in 64 bits and cannot wrap. With capacity 100, 80 bytes used and 30 new ones,
  // the 80 are written out and the 30 start the buffer again; an exact fit stays buffered.
  if (static_cast<u64>(*used) + length > capacity) {
    s32 ret = ob_write(file, buffer, *used, &count);
    if (ret != SUCCESS) return ret;
    if (count != *used) return EIO;
    *used = 0;
  }
  // A length above the capacity has forced the flush above, so the buffer is empty and writing
  // directly keeps the bytes in order.
  if (length > capacity) {
    s32 ret = ob_write(file, data, length, &count);
    if (ret != SUCCESS) return ret;
    return count == length ? SUCCESS : EIO;
  }
  // These bytes reach the file only when a later call overflows the buffer; after the last call
  // the caller must write the remaining *used bytes itself.
  memcpy(buffer + *used, data, length);
  *used += length;
  return SUCCESS;
}

// Any negative value returns to the real figure of the volume.
void ob_test_set_free_disk_kib(s64 kib) { g_test_free_disk_kib.store(kib < 0 ? -1 : kib); }
