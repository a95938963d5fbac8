// The movie player (scripted and probing nginx) and the document hand-off.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nb_nginx.h"
#include "platform/ui/cookie_store.h"
#include "platform/ui/document_handoff.h"
#include "platform/ui/movie_player.h"
#include "platform/ui/notification_center.h"
#include "platform/ui/view_controller.h"
#include "ui_test_env.h"

namespace {

using Log = std::vector<std::string>;

// The player's four notifications, in order, with a finish's reason and error code.
struct PlayerLog {
  // Registers with the shared default center under this object's address, so the object must stay
  // in place until its destructor runs. The handlers do not look at the sender: a notification
  // from another live player would be logged too.
  PlayerLog() {
    auto& nc = ui::NotificationCenter::defaultCenter();
    nc.addObserver(this, ui::kMoviePlayerLoadStateDidChangeNotification, [this](const ui::Notification&) { log.push_back("load"); });
    nc.addObserver(this, ui::kMoviePlayerPlaybackStateDidChangeNotification, [this](const ui::Notification&) { log.push_back("state"); });
    nc.addObserver(this, ui::kMediaPlaybackIsPreparedToPlayDidChangeNotification, [this](const ui::Notification&) { log.push_back("prepared"); });
    nc.addObserver(this, ui::kMoviePlayerPlaybackDidFinishNotification, [this](const ui::Notification& n) {
      // A finish with reason 1 and error code -11828 becomes "finish 1 -11828"; a missing reason
      // shows as -1.
      log.push_back("finish " + std::to_string(n.info<int>(ui::kMoviePlayerFinishReasonKey, -1)) + " " +
                    std::to_string(n.info<ui::UrlError>(ui::kMoviePlayerErrorKey).code));
    });
  }
  // One call drops all four registrations. Their handlers capture this and would otherwise write
  // to a destroyed log.
  ~PlayerLog() { ui::NotificationCenter::defaultCenter().removeObserver(this); }
  // True once a probe has an outcome, good or bad, so waiting on it ends for both. rfind with
  // position 0 is a prefix test and accepts whatever reason and code follow "finish".
  bool finished() const {
    for (const auto& l : log)
      if (l == "load" || l.rfind("finish", 0) == 0) return true;
    return false;
  }
  Log log;
};

TEST(MoviePlayer, Scripted) {
  uitest::UiEnv env;
  EXPECT_EQ(ui::MoviePlayerController::make(ui::Url()), nullptr) << "none without a URL";
  PlayerLog pl;
  auto p = ui::MoviePlayerController::make(*ui::Url::parse("http://h.test/m.mp4"), ui::kMovieBackendScripted);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->view()->subviews().front(), p->backgroundView());
  // With autoplay off, the playable report below starts nothing, and the first "state" entry comes
  // from play().
  p->setShouldAutoplay(false);
  p->prepareToPlay();
  EXPECT_TRUE(pl.log.empty()) << "the scripted backend does nothing by itself";
  p->reportLoadState(ui::kMovieLoadPlayable);
  p->reportLoadState(ui::kMovieLoadPlayable);
  EXPECT_EQ(pl.log, (Log{"load"})) << "posted once";
  p->reportPreparedToPlay(true);
  p->play();
  EXPECT_EQ(p->playbackState(), ui::kMoviePlaybackPlaying);
  // Playback time follows the virtual clock only while playing: these 12.5 s count, the 5 s
  // advanced after the pause do not.
  env.advance(12.5);
  EXPECT_DOUBLE_EQ(p->currentPlaybackTime(), 12.5);
  p->pause();
  env.advance(5);
  EXPECT_DOUBLE_EQ(p->currentPlaybackTime(), 12.5);
  // The three "state" entries come from play, pause and the stop that this finish brings; the stop
  // is posted before the finish itself.
  p->reportFinished(ui::kMovieFinishError, ui::kMovieErrorCannotOpen);
  EXPECT_EQ(pl.log, (Log{"load", "prepared", "state", "state", "state", "finish 1 -11828"}));
  EXPECT_EQ(p->playbackState(), ui::kMoviePlaybackStopped);
}

class PlayerProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NBTEST_REQUIRE_NGINX(nginx);
    ASSERT_TRUE(nbtest::write_file(nginx.www("files/m.mp4"), std::string(200000, 'm')));
    ASSERT_TRUE(nbtest::write_file(nginx.www("files/list.m3u8"),
                                   "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nseg0.ts\n#EXTINF:10,\nseg1.ts\n"));
    ASSERT_TRUE(nbtest::write_file(nginx.www("files/seg0.ts"), std::string(1000, 't')));
    ASSERT_TRUE(nbtest::write_file(local.file("movie.mp4"), "local movie"));
  }
  // Prepares a player for the URL and runs the loop until pl holds a load or finish entry, or 30
  // seconds pass. Create pl before the call, since it hears only what is posted after its
  // registration. A timeout fails the expectation but still returns the player.
  std::shared_ptr<ui::MoviePlayerController> probe(const ui::Url& url, PlayerLog& pl) {
    auto p = ui::MoviePlayerController::make(url);
    p->prepareToPlay();
    EXPECT_TRUE(env.loop->runUntil([&] { return pl.finished(); }, 30));
    return p;
  }
  uitest::UiEnv env;
  nbtest::Nginx nginx;
  nbtest::TempDir local;
};

TEST_F(PlayerProbeTest, AStreamWithTheStoredCookieBecomesPlayable) {
  // Set before the probe sends its request. Host and path cover the server's URL, so the request
  // must carry the cookie.
  ui::CookieStore::shared().setCookie({"sessionid", "abc", "127.0.0.1", "/", 0});
  PlayerLog pl;
  auto p = probe(*ui::Url::parse(nginx.url("/files/m.mp4")), pl);
  // The wait ends once "load" is logged, so "state" must also have arrived by the time runUntil
  // returns.
  EXPECT_EQ(pl.log, (Log{"prepared", "load", "state"})) << "autoplay plays once playable";
  EXPECT_EQ(p->loadState(), ui::kMovieLoadPlayable | ui::kMovieLoadPlaythroughOK);
  EXPECT_EQ(p->movieSourceType(), ui::kMovieSourceStreaming);
  EXPECT_EQ(p->movieMediaTypes(), ui::kMovieMediaVideo);
  // nginx logs a request when it has ended, which can be after the client has its answer, so wait
  // for the entry before reading it.
  ASSERT_TRUE(env.waitForLog(nginx, 1));
  auto reqs = nginx.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Both ends of a byte range are included: 0-65535 asks for 65536 of the file's 200000 bytes, and
  // 206 marks the partial answer.
  EXPECT_EQ(reqs[0].range, "bytes=0-65535");
  EXPECT_EQ(reqs[0].cookie, "sessionid=abc");
  EXPECT_EQ(reqs[0].status, 206);
}

TEST_F(PlayerProbeTest, APlaylistAndItsFirstSegmentAreFetched) {
  PlayerLog pl;
  auto p = probe(*ui::Url::parse(nginx.url("/files/list.m3u8")), pl);
  EXPECT_EQ(p->loadState(), ui::kMovieLoadPlayable | ui::kMovieLoadPlaythroughOK);
  ASSERT_TRUE(env.waitForLog(nginx, 2));
  auto reqs = nginx.requests();
  // The playlist names two segments, yet only the first is requested. Becoming playable does not
  // depend on seg1.ts, for which SetUp writes no file.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].uri, "/files/list.m3u8");
  EXPECT_EQ(reqs[1].uri, "/files/seg0.ts");
}

TEST_F(PlayerProbeTest, FailuresFinishWithReasonOneAndCannotOpen) {
  const nbtest::RefusedPort refused;
  // Three different failures, a file the server lacks, a refused connection and a missing local
  // file, must all end with the same reason and code.
  std::vector<ui::Url> bad = {*ui::Url::parse(nginx.url("/files/none.mp4")),
                              *ui::Url::parse("http://127.0.0.1:" + std::to_string(refused.port()) + "/m.mp4"),
                              ui::Url::fileURLWithPath(local.file("missing.mp4"))};
  for (const auto& u : bad) {
    SCOPED_TRACE(u.absoluteString());
    // A log for each URL starts empty, and the previous one has already left the shared center
    // through its destructor.
    PlayerLog pl;
    auto p = probe(u, pl);
    EXPECT_EQ(pl.log, (Log{"finish 1 -11828"}));
    EXPECT_FALSE(p->isPreparedToPlay());
  }
  PlayerLog pl;
  auto file = probe(ui::Url::fileURLWithPath(local.file("movie.mp4")), pl);
  EXPECT_EQ(file->movieSourceType(), ui::kMovieSourceFile);
  EXPECT_TRUE(file->isPreparedToPlay());
}

// Delegate that offers its own host as the controller to preview in and logs the callbacks about
// endings. The test declares it before the handoff, so it outlives the pointer given to
// setDelegate.
class HandoffRecorder : public ui::DocumentHandoffDelegate {
 public:
  ui::ViewController* viewControllerForPreview(ui::DocumentHandoff&) override { return &host; }
  void didEndPreview(ui::DocumentHandoff&) override { log.push_back("end preview"); }
  void didDismissOptionsMenu(ui::DocumentHandoff&) override { log.push_back("options dismissed"); }
  void didDismissOpenInMenu(ui::DocumentHandoff&) override { log.push_back("open-in dismissed"); }
  ui::ViewController host;
  Log log;
};

TEST(DocumentHandoff, PresentationsAreRecordedAndAnswered) {
  uitest::UiEnv env;
  // These settings are static and outlast the test's objects. The reset here clears earlier ones,
  // and the reset at the end keeps the pdf refusal from reaching later tests.
  ui::DocumentHandoff::resetCanShow();
  ui::DocumentHandoff::setCanShow("pdf", ui::kHandoffPreview, false);
  HandoffRecorder rec;
  auto d = ui::DocumentHandoff::withURL(ui::Url::fileURLWithPath("/d/a.pdf"));
  d->setDelegate(&rec);
  EXPECT_FALSE(d->presentPreview(false));
  EXPECT_EQ(d->showing(), -1) << "a preview set to fail shows nothing";
  auto view = ui::View::make(ui::Rect(0, 0, 1024, 748));
  ui::Rect rect(11, 300, 174, 217);
  EXPECT_TRUE(d->presentOptionsMenu(rect, view.get(), false));
  // The refused preview was recorded as well, so the options menu is at index 1 and the later
  // preview at index 2.
  ASSERT_EQ(d->presentations().size(), 2u);
  EXPECT_EQ(d->presentations()[1].rect, rect);
  EXPECT_EQ(d->presentations()[1].view, view.get());
  d->dismissMenuByUser();
  // The refusal was set for "pdf" alone, so the preview of a .doc file goes ahead.
  d->setURL(ui::Url::fileURLWithPath("/d/b.doc"));  // the same controller for a second file
  EXPECT_TRUE(d->presentPreview(false));
  EXPECT_EQ(d->presentations()[2].controller, &rec.host);
  EXPECT_EQ(d->presentations()[2].url, "file:///d/b.doc");
  d->endPreviewByUser();
  EXPECT_TRUE(d->presentOpenInMenu(rect, view.get(), false));
  // A dismissal from code does not call the delegate: the expected log has no "open-in dismissed".
  d->dismissMenu(false);
  d->dismissMenuByUser();  // nothing shown any more
  EXPECT_EQ(rec.log, (Log{"options dismissed", "end preview"}));
  ui::DocumentHandoff::resetCanShow();
}

}  // namespace
