/*
 * Sorts command-line words into option values, plain arguments and errors in one left-to-right
 * pass, where a repeated option keeps its last value.
 */
#include "platform/ui/launch_options.h"

namespace ui {

namespace {
bool takesValue(const std::string& key) {
  return key == "data-dir" || key == "resources" || key == "open" || key == "system-version";
}
}  // namespace

LaunchOptions LaunchOptions::parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return parse(args);
}

LaunchOptions LaunchOptions::parse(const std::vector<std::string>& args) {
  LaunchOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A bare "--" is too short to name an option and counts as a plain argument.
    if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
      o.arguments_.push_back(a);
      continue;
    }
    std::string body = a.substr(2);
    auto eq = body.find('=');
    if (eq != std::string::npos) {
      // Splits at the first '=', so "--open=a=b" stores "a=b" under "open".
      o.values_[body.substr(0, eq)] = body.substr(eq + 1);
    } else if (takesValue(body)) {
      if (i + 1 >= args.size()) {
        o.errors_.push_back("--" + body + " needs a value");
      } else {
        // Takes the next word whatever it looks like, even one starting with "--", and skips it in
        // the loop.
        o.values_[body] = args[++i];
      }
    } else {
      o.values_[body] = "";
    }
  }
  return o;
}

std::optional<std::string> LaunchOptions::value(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

}  // namespace ui
