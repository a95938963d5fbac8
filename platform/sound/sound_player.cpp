/*
 * Checks that a path names a regular file, records it, and starts an external player for it when
 * sound is on.
 */
#include "platform/sound/sound_player.h"

#include <sys/stat.h>

#include <memory>

#include "platform/ui/application.h"
#include "platform/ui/ui_log.h"

namespace ui {

namespace {
std::unique_ptr<SoundPlayer> g_shared;
}

SoundPlayer& SoundPlayer::shared() {
  if (!g_shared) g_shared = std::make_unique<SoundPlayer>();
  return *g_shared;
}

void SoundPlayer::resetShared() { g_shared.reset(); }

bool SoundPlayer::play(const std::string& path) {
  struct stat st{};
  // A directory is refused; stat follows links, so a link to a regular file is accepted.
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  played_.push_back(path);
  if (!audible_) return true;
  std::vector<std::string> argv{"aplay", "-q", path};
  bool ok = launcher_ ? launcher_(argv) : launchDetached(argv);
  // A failed launch is only logged: the path is already recorded, so play still returns true.
  if (!ok) log("cannot start aplay for " + path);
  return true;
}

}  // namespace ui
