// The application's life cycle, its launch options, openURL and the screen and device values.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ui/application.h"
#include "platform/ui/notification_center.h"
#include "platform/ui/screen.h"
#include "platform/ui/ui_log.h"
#include "ui_test_env.h"

namespace {

// Records every delegate call and every application notification in one list.
class RecordingDelegate : public ui::ApplicationDelegate {
 public:
  // Notifications are logged in parentheses and delegate calls as bare words, so one list keeps
  // the order of both and calls() can tell them apart by the first character. The delegate's
  // address is the observer key.
  RecordingDelegate() {
    for (const char* n : {ui::kApplicationWillResignActiveNotification,
                          ui::kApplicationDidEnterBackgroundNotification,
                          ui::kApplicationWillEnterForegroundNotification,
                          ui::kApplicationDidBecomeActiveNotification,
                          ui::kApplicationWillTerminateNotification})
      ui::NotificationCenter::defaultCenter().addObserver(
          this, n, [this](const ui::Notification& note) { log.push_back("(" + note.name + ")"); });
  }
  // The handlers hold this pointer and the notification centre outlives the delegate, so they must
  // be removed here.
  ~RecordingDelegate() override { ui::NotificationCenter::defaultCenter().removeObserver(this); }
  bool didFinishLaunching(ui::Application&, const ui::LaunchOptions&) override {
    log.push_back("launch");
    return true;
  }
  void willResignActive(ui::Application&) override { log.push_back("resign"); }
  void didEnterBackground(ui::Application&) override { log.push_back("background"); }
  void willEnterForeground(ui::Application&) override { log.push_back("foreground"); }
  void didBecomeActive(ui::Application&) override { log.push_back("active"); }
  void willTerminate(ui::Application&) override { log.push_back("terminate"); }
  bool openURL(ui::Application&, const ui::Url& url, const std::string&) override {
    log.push_back("open " + url.absoluteString());
    return true;
  }
  // The delegate calls alone, without the notifications.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& l : log)
      if (l[0] != '(') out.push_back(l);
    return out;
  }
  std::vector<std::string> log;
};

using Calls = std::vector<std::string>;

TEST(Application, LifeCycleCallsComeInThePlatformsOrder) {
  struct Case {
    const char* name;
    void (*drive)(ui::Application&);
    Calls calls;
  } cases[] = {
      {"background and back",
       [](ui::Application& a) {
         // Going to the background passes through "resign" first, and coming back ends with
         // "active".
         a.enterBackground();
         a.enterForeground();
       },
       {"resign", "background", "foreground", "active"}},
      {"a short interruption",
       [](ui::Application& a) {
         // An interruption stops at "resign": the background and foreground calls don't appear.
         a.interrupt();
         a.endInterruption();
       },
       {"resign", "active"}},
      {"terminate twice",
       [](ui::Application& a) {
         // After the first terminate, neither a second one nor a move to the background reaches
         // the delegate.
         a.terminate();
         a.terminate();
         a.enterBackground();
       },
       {"terminate"}},
      {"foreground while active does nothing", [](ui::Application& a) { a.enterForeground(); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The application object is shared, so each case sets up its own environment before launching
    // it.
    uitest::UiEnv env;
    RecordingDelegate d;
    auto& app = ui::Application::shared();
    ASSERT_TRUE(app.launch(ui::LaunchOptions(), d));
    EXPECT_EQ(d.calls(), (Calls{"launch", "active"}));
    // Launching logs "launch" without a notification, which would put the pairs out of step. From
    // an empty log, even positions are calls and odd ones their notifications.
    d.log.clear();
    c.drive(app);
    EXPECT_EQ(d.calls(), c.calls);
    // Each delegate call is followed by its notification.
    for (size_t i = 0; i + 1 < d.log.size(); i += 2) EXPECT_EQ(d.log[i + 1][0], '(') << d.log[i];
  }
}

TEST(Application, SigtermTerminatesOnce) {
  uitest::UiEnv env;
  RecordingDelegate d;
  auto& app = ui::Application::shared();
  // Posted so that the signals are raised once run() is turning the loop. Raised here directly,
  // with the default action in place, SIGTERM would end the test process. The second one must not
  // cause a second terminate call.
  env.loop->post([] {
    raise(SIGTERM);
    raise(SIGTERM);
  });
  // The count passed to run() is 3: the closing null pointer isn't an argument.
  const char* argv[] = {"app", "--system-version", "4.3", nullptr};
  EXPECT_EQ(app.run(3, argv, d), 0);
  EXPECT_EQ(d.calls(), (Calls{"launch", "active", "terminate"}));
  EXPECT_EQ(app.terminateCount(), 1);
  EXPECT_EQ(ui::Device::current().systemVersion(), "4.3");
}

TEST(Application, OpenHandsAFileOrAUrlOver) {
  struct Case {
    const char* text;
    const char* handed;
  } cases[] = {
      {"/tmp/a b.torrent", "open file:///tmp/a%20b.torrent"},
      {"http://127.0.0.1/x", "open http://127.0.0.1/x"},
  };
  for (const auto& c : cases) {
    uitest::UiEnv env;
    RecordingDelegate d;
    auto opts = ui::LaunchOptions::parse(std::vector<std::string>{"--open", c.text});
    ui::Application::shared().launch(opts, d);
    // The URL is handed over after the launch call and before the application becomes active. A
    // plain path turns into a file URL, with its space written as %20.
    EXPECT_EQ(d.calls(), (Calls{"launch", c.handed, "active"}));
  }
}

TEST(Application, OpenUrlAcceptsOnlyHttpAndHttps) {
  uitest::UiEnv env;
  std::vector<std::string> logged;
  ui::setLogSink([&](const std::string& l) { logged.push_back(l); });
  auto& app = ui::Application::shared();
  // Refused in turn: two other schemes, a space in the host, an empty string, and http without the
  // two slashes.
  for (const char* refused : {"file:/etc/passwd", "javascript:x", "http://a b", "", "http:x"})
    EXPECT_FALSE(app.openURL(std::string(refused))) << refused;
  EXPECT_TRUE(env.launched.empty());
  EXPECT_TRUE(app.openURL(std::string("http://127.0.0.1/x")));
  // The space is what gets this refused; the same address up to the semicolon part without it
  // passes next. The launcher receives a list of arguments, so the semicolon stays part of one
  // argument.
  EXPECT_TRUE(app.openURL(std::string("https://127.0.0.1/y?a=1;rm -rf")) == false);
  EXPECT_TRUE(app.openURL(std::string("https://127.0.0.1/y?a=1;rm")));
  // The sink writes into logged, a local, so it is taken out before the test ends.
  ui::setLogSink(nullptr);
  ASSERT_EQ(env.launched.size(), 2u);
  EXPECT_EQ(env.launched[0], (std::vector<std::string>{"xdg-open", "http://127.0.0.1/x"}));
  EXPECT_EQ(env.launched[1], (std::vector<std::string>{"xdg-open", "https://127.0.0.1/y?a=1;rm"}));
  // Five refused addresses plus three more make eight attempts, all recorded and each logged once,
  // while two were launched. Index 5 is the first one accepted.
  ASSERT_EQ(app.openedURLs().size(), 8u);
  EXPECT_EQ(logged.size(), 8u);
  EXPECT_FALSE(app.openedURLs()[0].launched);
  EXPECT_EQ(app.openedURLs()[0].reason, "scheme not allowed");
  EXPECT_TRUE(app.openedURLs()[5].launched);
}

TEST(Application, TheDefaultLauncherStartsAndReapsAProgram) {
  EXPECT_TRUE(ui::launchDetached({"true"}));
  // A program that can't be started must be reported as false to the caller, and so must an empty
  // argument list.
  EXPECT_FALSE(ui::launchDetached({"/nonexistent/program"}));
  EXPECT_FALSE(ui::launchDetached({}));
}

TEST(Application, RecordedDeviceState) {
  uitest::UiEnv env;
  auto& app = ui::Application::shared();
  app.setApplicationIconBadgeNumber(3);
  app.setIdleTimerDisabled(true);
  app.setStatusBarHidden(false, ui::kStatusBarAnimationFade);
  app.setNetworkActivityIndicatorVisible(true);
  EXPECT_EQ(app.applicationIconBadgeNumber(), 3);
  EXPECT_TRUE(app.isIdleTimerDisabled());
  EXPECT_FALSE(app.isStatusBarHidden());
  EXPECT_EQ(app.lastStatusBarAnimation(), ui::kStatusBarAnimationFade);
  EXPECT_TRUE(app.isNetworkActivityIndicatorVisible());
}

TEST(Screen, BoundsInterfaceAndVersion) {
  uitest::UiEnv env;
  ui::Rect b = ui::Screen::main().bounds();
  EXPECT_EQ(b, ui::Rect(0, 0, 768, 1024));
  // The bounds are portrait, so the middle of the landscape interface comes from swapping them:
  // 1024 / 2 = 512 across and 768 / 2 = 384 down.
  EXPECT_EQ((ui::Point{b.height() / 2, b.width() / 2}), (ui::Point{512, 384}));
  EXPECT_EQ(ui::Screen::main().interfaceBounds(3), ui::Rect(0, 0, 1024, 768));
  EXPECT_EQ(ui::Application::shared().statusBarOrientation(), 3);
  EXPECT_FLOAT_EQ(ui::Device::current().systemVersionNumber(), 6.0f);
  ui::Device::current().setSystemVersion("4.3");
  EXPECT_FLOAT_EQ(ui::Device::current().systemVersionNumber(), 4.3f);
  // The number keeps the first two parts, so "4.3.3" compares equal to 4.3.
  ui::Device::current().setSystemVersion("4.3.3");
  EXPECT_FLOAT_EQ(ui::Device::current().systemVersionNumber(), 4.3f);
}

TEST(LaunchOptions, ValuesFlagsAndErrors) {
  // A value may follow as the next word or after an equals sign. --sound is a flag, present with
  // an empty value, and a word that belongs to no option goes to arguments().
  auto o = ui::LaunchOptions::parse(std::vector<std::string>{
      "--data-dir", "/d", "--network=2", "--sound", "--service=fake:x.xml", "word"});
  EXPECT_EQ(o.value("data-dir"), "/d");
  EXPECT_EQ(o.value("network"), "2");
  EXPECT_EQ(o.value("sound"), "");
  EXPECT_EQ(o.value("service"), "fake:x.xml");
  EXPECT_FALSE(o.has("open"));
  EXPECT_EQ(o.arguments(), (std::vector<std::string>{"word"}));
  // --open needs a value and none follows, which is recorded as one error.
  auto bad = ui::LaunchOptions::parse(std::vector<std::string>{"--open"});
  EXPECT_EQ(bad.errors().size(), 1u);
}

}  // namespace
