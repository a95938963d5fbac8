// The application's data directory and the sizes of the file system that holds it.
//
// The data directory is "--data-dir DIR" from the command line, else "$XDG_DATA_HOME/nubisk"
// (XDG_DATA_HOME defaults to "$HOME/.local/share"). Beneath it:
//   Documents/     the application's documents directory (the home path of the services
//                  lies inside it),
//   Preferences/   the user defaults file.
// Sizes come from statvfs of the documents directory through a seam that tests replace.
//
// Threads: configure at start-up on the main thread; the getters may be read from any thread
// afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace ui {

struct FileSystemSizes {
  bool ok = false;
  std::uint64_t total = 0;  // bytes
  std::uint64_t free = 0;   // bytes available to an unprivileged user
};

class FileManager {
 public:
  static FileManager& defaultManager();

  // Sets the data directory (made when missing, with Documents and Preferences); false when
  // it cannot be made.
  bool setDataDirectory(const std::string& dir);
  // The data directory as set, else the default one (made on first use).
  const std::string& dataDirectory();
  // dataDirectory() + "/Documents" and "/Preferences", without a trailing '/'.
  std::string documentsDirectory();
  std::string preferencesDirectory();

  // Of the file system that holds the documents directory; 0 when it cannot be read.
  std::uint64_t totalBytes();
  std::uint64_t freeBytes();

  // Seam: replaces statvfs (an empty function restores it).
  using SizesFn = std::function<FileSystemSizes(const std::string& path)>;
  void setSizesSeam(SizesFn fn) { sizes_ = std::move(fn); }

  // Makes a directory and its parents (mode 0777 before the umask); true when it exists.
  static bool makeDirectories(const std::string& path);
  static bool fileExists(const std::string& path);

 private:
  FileSystemSizes sizes();
  std::string data_dir_;
  SizesFn sizes_;
};

}  // namespace ui
