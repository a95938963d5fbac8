/*
 * Keeps string settings in memory and mirrors them in a text file with one escaped "key=value"
 * line per entry. The constructor reads the file once; each accepted change then rewrites it whole
 * through save. Escaping and parsing are inverses and must be changed together, or existing files
 * stop loading. A new file is completed under a temporary name before it replaces the old one, so
 * a failed write leaves the previous settings on disk.
 */
#include "platform/ui/user_defaults.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "platform/ui/file_manager.h"

namespace ui {

namespace {
std::unique_ptr<UserDefaults> g_standard;
std::function<bool(const std::string&)> g_before_rename;

bool writeAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

UserDefaults& UserDefaults::standard() {
  if (!g_standard)
    g_standard = std::make_unique<UserDefaults>(
        FileManager::defaultManager().preferencesDirectory() + "/defaults.cfg");
  return *g_standard;
}

// References obtained from standard() become invalid here; the next call to it reads the file
// again.
void UserDefaults::resetStandard() { g_standard.reset(); }

void UserDefaults::setBeforeRenameSeam(std::function<bool(const std::string&)> seam) {
  // The function gets the temporary file's path just before the rename; returning false makes save
  // fail and leaves the old file in place. An empty function switches it off.
  g_before_rename = std::move(seam);
}

// Line ends are escaped so an entry stays on one line, and "=" so the first bare one ends the key:
// key "a=b" with value "c" is written as a\=b=c.
std::string UserDefaults::escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '=': out += "\\="; break;
      default: out += ch; break;
    }
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> UserDefaults::parseLine(
    const std::string& line) {
  std::string key, value;
  std::string* cur = &key;
  bool seen_eq = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char ch = line[i];
    if (ch == '\\') {
      // A backslash at the end of the line has nothing to escape, so the line counts as damaged.
      if (++i >= line.size()) return std::nullopt;
      switch (line[i]) {
        case '\\': *cur += '\\'; break;
        case 'n': *cur += '\n'; break;
        case 'r': *cur += '\r'; break;
        case '=': *cur += '='; break;
        default: return std::nullopt;
      }
    } else if (ch == '=' && !seen_eq) {
      seen_eq = true;
      cur = &value;
    } else if (ch == '\r' || ch == '\n') {
      return std::nullopt;
    } else {
      *cur += ch;
    }
  }
  if (!seen_eq || key.empty()) return std::nullopt;
  return std::make_pair(std::move(key), std::move(value));
}

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {
  std::ifstream in(path_, std::ios::binary);
  std::string line;
  // A missing file gives no lines and thus no settings. Of two lines with the same key the later
  // wins. Damaged lines are counted but not kept, so the next save writes the file without them.
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto kv = parseLine(line);
    if (!kv) {
      ++damaged_;
      continue;
    }
    values_[kv->first] = kv->second;
  }
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool UserDefaults::setString(const std::string& key, const std::string& value) {
  if (key.empty()) return false;
  // The value changes in memory even when save then fails; the result tells whether it reached the
  // disk.
  values_[key] = value;
  return save();
}

bool UserDefaults::removeObject(const std::string& key) {
  values_.erase(key);
  return save();
}

bool UserDefaults::save() {
  std::string bytes;
  for (auto& [k, v] : values_) bytes += escape(k) + "=" + escape(v) + "\n";
  auto slash = path_.rfind('/');
  if (slash != std::string::npos) FileManager::makeDirectories(path_.substr(0, slash));
  // The temporary file sits in the same directory because rename cannot cross file systems.
  std::string tmp = path_ + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The data is flushed to disk before the rename, so the final name does not come to stand for
  // unwritten contents.
  bool ok = writeAll(fd, bytes) && fsync(fd) == 0;
  // close stands first in the condition so that the descriptor is released even after a failed
  // write.
  ok = close(fd) == 0 && ok;
  if (ok && g_before_rename && !g_before_rename(tmp)) ok = false;
  if (!ok || std::rename(tmp.c_str(), path_.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace ui
