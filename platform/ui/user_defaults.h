// The user defaults: string values by key, kept in <data directory>/Preferences/defaults.cfg.
//
// File format: one "key=value" line per entry, in key order, UTF-8. In keys and values a
// backslash, a line feed, a carriage return and "=" are written "\\", "\n", "\r" and "\=", so
// any text survives. A line without an unescaped "=", or with another escape, is damaged: it is
// skipped when the file is read and the other lines count. Every set or removal rewrites the
// whole file: a temporary file beside it ("defaults.cfg.tmp") is written and synced, then
// renamed over the old one, so a crash leaves either file whole.
//
// Threads: main thread only. Failure: a set whose file write fails keeps the new value for the
// run and answers false; the file keeps its old content.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace ui {

class UserDefaults {
 public:
  // The defaults of the data directory (FileManager), read on first use.
  static UserDefaults& standard();
  static void resetStandard();

  // Reads the file at path (a missing file gives no entries).
  explicit UserDefaults(std::string path);

  std::optional<std::string> stringForKey(const std::string& key) const;
  bool setString(const std::string& key, const std::string& value);
  bool removeObject(const std::string& key);

  // Lines of the file that were skipped as damaged when it was read.
  int damagedLines() const { return damaged_; }
  const std::string& path() const { return path_; }

  // Seam: runs after the temporary file is written and before the rename; answering false
  // stops the rewrite there (the temporary file is removed).
  static void setBeforeRenameSeam(std::function<bool(const std::string& tmp_path)> seam);

  // The line codec, shared with tests.
  static std::string escape(const std::string& text);
  // One line into key and value; nothing for a damaged line.
  static std::optional<std::pair<std::string, std::string>> parseLine(const std::string& line);

 private:
  bool save();

  std::string path_;
  std::map<std::string, std::string> values_;
  int damaged_ = 0;
};

}  // namespace ui
