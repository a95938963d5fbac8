/*
 * Settles where the application keeps its data and reports the size of the file system beneath.
 * The directory is resolved on first use unless set earlier, and the other paths and the size
 * queries build on it, so asking for a size can create directories.
 */
#include "platform/ui/file_manager.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>

namespace ui {

FileManager& FileManager::defaultManager() {
  static FileManager manager;
  return manager;
}

bool FileManager::makeDirectories(const std::string& path) {
  if (path.empty()) return false;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading '/': "/a/b" makes "/a", then "/a/b" once no slash is
    // left.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  struct stat st{};
  // EEXIST is also reported for a plain file, so the final path is checked to be a directory.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileManager::fileExists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

bool FileManager::setDataDirectory(const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (!makeDirectories(d + "/Documents") || !makeDirectories(d + "/Preferences")) return false;
  // Stored only after both subdirectories exist, so a failure keeps the previous directory.
  data_dir_ = d;
  return true;
}

const std::string& FileManager::dataDirectory() {
  if (data_dir_.empty()) {
    std::string base;
    // A variable that is set but empty counts as unset.
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
      base = x;
    } else if (const char* h = std::getenv("HOME"); h && *h) {
      base = std::string(h) + "/.local/share";
    } else {
      base = "/tmp";
    }
    setDataDirectory(base + "/nubisk");
    // If the directory cannot be made, its path is still kept, so callers get a non-empty path.
    if (data_dir_.empty()) data_dir_ = base + "/nubisk";
  }
  return data_dir_;
}

std::string FileManager::documentsDirectory() { return dataDirectory() + "/Documents"; }
std::string FileManager::preferencesDirectory() { return dataDirectory() + "/Preferences"; }

FileSystemSizes FileManager::sizes() {
  std::string path = documentsDirectory();
  if (sizes_) return sizes_(path);
  struct statvfs st{};
  FileSystemSizes s;
  if (statvfs(path.c_str(), &st) != 0) return s;
  s.ok = true;
  // Block counts are in units of f_frsize, and the cast makes the product 64 bits wide: 1000
  // blocks of 4096 give 4096000 bytes.
  s.total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
  s.free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  return s;
}

std::uint64_t FileManager::totalBytes() {
  FileSystemSizes s = sizes();
  return s.ok ? s.total : 0;
}

std::uint64_t FileManager::freeBytes() {
  FileSystemSizes s = sizes();
  return s.ok ? s.free : 0;
}

}  // namespace ui
