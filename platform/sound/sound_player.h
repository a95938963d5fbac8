// System sounds of the stand-in platform.
//
// play(path) records the path of every sound played; a path that names no file plays nothing
// and is not recorded. Only in a run with --sound does a sound reach the speakers: it is played
// with "aplay -q PATH" (fork and execvp, no shell), through a launcher that tests replace.
//
// Threads: main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/launch_options.h"

namespace ui {

class SoundPlayer {
 public:
  using Launcher = std::function<bool(const std::vector<std::string>& argv)>;

  static SoundPlayer& shared();
  static void resetShared();

  // False when the file is missing (nothing played).
  bool play(const std::string& path);
  const std::vector<std::string>& played() const { return played_; }
  // Whether sounds go to the speakers (the run's --sound).
  void setAudible(bool a) { audible_ = a; }
  // --sound in a run's options makes the sounds audible.
  void applyLaunchOptions(const LaunchOptions& options) { audible_ = options.has("sound"); }
  bool isAudible() const { return audible_; }
  void setLauncher(Launcher l) { launcher_ = std::move(l); }

 private:
  std::vector<std::string> played_;
  bool audible_ = false;
  Launcher launcher_;
};

}  // namespace ui
