// The command line of an application run, as the stand-in UI reads it.
//
//   --data-dir DIR        the data directory (FileManager)
//   --resources DIR       the bundle's resource directory
//   --open TEXT           a file path (handed over as a file URL) or a URL, handed to the
//                         delegate as a file another application opened with it
//   --system-version V    the device's system version ("6.0" by default)
//   --KEY=VALUE, --KEY    any other option, kept for the modules that read it (--network,
//                         --sound, --service)
// The options that take a value accept both "--key value" and "--key=value".
//
// Threads: a value; read anywhere.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ui {

class LaunchOptions {
 public:
  LaunchOptions() = default;
  // Parses argv[1..argc-1]; an option that needs a value and has none is an error.
  static LaunchOptions parse(int argc, const char* const* argv);
  static LaunchOptions parse(const std::vector<std::string>& args);

  bool has(const std::string& key) const { return values_.count(key) != 0; }
  // The value of --key ("" for a bare flag), none when absent.
  std::optional<std::string> value(const std::string& key) const;
  void set(const std::string& key, const std::string& value) { values_[key] = value; }
  // Words that are not options, in order.
  const std::vector<std::string>& arguments() const { return arguments_; }
  // Parse errors ("--data-dir needs a value"), empty when none.
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> arguments_;
  std::vector<std::string> errors_;
};

}  // namespace ui
