// System sounds: what is played, and the player launched only in an audible run.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nb_test_support.h"
#include "platform/sound/sound_player.h"

namespace {

// Plays files through a sound player whose launcher is replaced by a recorder, and checks that a
// playable path is noted in every run while the external player starts only after --sound.
TEST(SoundPlayer, PlayedPathsAreRecordedAndAMissingFilePlaysNothing) {
  nbtest::TempDir dir;
  ASSERT_TRUE(nbtest::write_file(dir.file("download_complete.wav"), "RIFF"));
  ui::SoundPlayer player;
  std::vector<std::vector<std::string>> launched;
  player.setLauncher([&](const std::vector<std::string>& argv) {
    launched.push_back(argv);
    return true;
  });
  EXPECT_TRUE(player.play(dir.file("download_complete.wav")));
  EXPECT_FALSE(player.play(dir.file("missing.wav")));
  // A directory is refused just like a missing file, and neither enters the played list.
  EXPECT_FALSE(player.play(dir.path()));
  EXPECT_EQ(player.played(), (std::vector<std::string>{dir.file("download_complete.wav")}));
  // play() returned true although nothing was launched: its result doesn't mean that a sound was
  // heard.
  EXPECT_TRUE(launched.empty()) << "silent unless the run has --sound";
  player.applyLaunchOptions(ui::LaunchOptions::parse(std::vector<std::string>{"--sound"}));
  EXPECT_TRUE(player.isAudible());
  player.play(dir.file("download_complete.wav"));
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0], (std::vector<std::string>{"aplay", "-q", dir.file("download_complete.wav")}));
}

}  // namespace
