// The application object of the stand-in UI: the life cycle, the launch hand-over, the
// recorded status bar, badge and idle timer, and opening URLs in the desktop's browser.
//
// Life cycle. run() launches (didFinishLaunching, then a file handed over with --open, then
// didBecomeActive) and turns the main run loop until terminate. The other transitions are
// called by tests or by drivers of a session:
//   enterBackground(): willResignActive, didEnterBackground;
//   enterForeground(): willEnterForeground, didBecomeActive;
//   interrupt() then endInterruption(): willResignActive, then didBecomeActive (a short
//     interruption, nothing goes to the background);
//   terminate() or SIGTERM: willTerminate, once, then the loop stops.
// After each delegate call the matching notification (the names below) is posted on the
// default centre. A transition that does not fit the state is ignored.
//
// Opening URLs: openURL accepts only http and https URLs that parse; it starts the desktop's
// opener ("xdg-open URL", fork and execvp, no shell; the child is reaped) through a launcher
// that tests replace. Every refusal and launch is recorded and logged.
//
// Threads: main thread only, except the SIGTERM handler, which only wakes the loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/launch_options.h"
#include "platform/ui/url.h"

namespace ui {

class Application;

inline constexpr const char* kApplicationDidFinishLaunchingNotification =
    "UIApplicationDidFinishLaunchingNotification";
inline constexpr const char* kApplicationWillResignActiveNotification =
    "UIApplicationWillResignActiveNotification";
inline constexpr const char* kApplicationDidEnterBackgroundNotification =
    "UIApplicationDidEnterBackgroundNotification";
inline constexpr const char* kApplicationWillEnterForegroundNotification =
    "UIApplicationWillEnterForegroundNotification";
inline constexpr const char* kApplicationDidBecomeActiveNotification =
    "UIApplicationDidBecomeActiveNotification";
inline constexpr const char* kApplicationWillTerminateNotification =
    "UIApplicationWillTerminateNotification";

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual bool didFinishLaunching(Application&, const LaunchOptions&) { return true; }
  virtual void willResignActive(Application&) {}
  virtual void didEnterBackground(Application&) {}
  virtual void willEnterForeground(Application&) {}
  virtual void didBecomeActive(Application&) {}
  virtual void willTerminate(Application&) {}
  // A file (or URL) that another application handed over.
  virtual bool openURL(Application&, const Url&, const std::string& /*source_application*/) {
    return false;
  }
};

enum class ApplicationState { NotRunning, Inactive, Active, Background, Terminated };

// How the status bar changed last: 0 none, 1 fade, 2 slide.
enum StatusBarAnimation { kStatusBarAnimationNone = 0, kStatusBarAnimationFade = 1,
                          kStatusBarAnimationSlide = 2 };

struct OpenURLRecord {
  std::string text;
  bool launched = false;
  std::string reason;  // why it was refused, empty when launched
};

class Application {
 public:
  using Launcher = std::function<bool(const std::vector<std::string>& argv)>;

  static Application& shared();
  // A fresh shared application for the next test (the old one's delegate is dropped).
  static void resetShared();

  // Applies the options (data directory, resources, system version), launches and runs the
  // main loop until terminate. Answers the exit status: 0, or 2 for bad options.
  int run(int argc, const char* const* argv, ApplicationDelegate& delegate);
  // The launch steps alone, without turning the loop.
  bool launch(const LaunchOptions& options, ApplicationDelegate& delegate);

  void enterBackground();
  void enterForeground();
  void interrupt();
  void endInterruption();
  void terminate();

  ApplicationState state() const { return state_; }
  ApplicationDelegate* delegate() const { return delegate_; }
  const LaunchOptions& options() const { return options_; }

  // Recorded device state.
  void setApplicationIconBadgeNumber(int n) { badge_ = n; }
  int applicationIconBadgeNumber() const { return badge_; }
  void setIdleTimerDisabled(bool d) { idle_timer_disabled_ = d; }
  bool isIdleTimerDisabled() const { return idle_timer_disabled_; }
  void setStatusBarHidden(bool hidden, int animation = kStatusBarAnimationNone);
  bool isStatusBarHidden() const { return status_bar_hidden_; }
  int lastStatusBarAnimation() const { return status_bar_animation_; }
  void setNetworkActivityIndicatorVisible(bool v) { network_activity_ = v; }
  bool isNetworkActivityIndicatorVisible() const { return network_activity_; }
  int statusBarOrientation() const { return 3; }

  // Opens an http or https URL in the desktop's browser; false when refused or the launch
  // failed.
  bool openURL(const std::string& text);
  bool openURL(const Url& url) { return openURL(url.absoluteString()); }
  const std::vector<OpenURLRecord>& openedURLs() const { return opened_; }
  // Replaces how programs are started (an empty function restores fork and execvp).
  void setLauncher(Launcher launcher) { launcher_ = std::move(launcher); }

  // Times willTerminate ran (for tests of SIGTERM).
  int terminateCount() const { return terminate_count_; }

 private:
  void post(const char* name);
  void handOver(const std::string& text);

  ApplicationDelegate* delegate_ = nullptr;
  LaunchOptions options_;
  ApplicationState state_ = ApplicationState::NotRunning;
  int badge_ = 0;
  bool idle_timer_disabled_ = false;
  bool status_bar_hidden_ = false;
  int status_bar_animation_ = kStatusBarAnimationNone;
  bool network_activity_ = false;
  int terminate_count_ = 0;
  std::vector<OpenURLRecord> opened_;
  Launcher launcher_;
};

// The default launcher: fork, execvp(argv[0], argv) in a grandchild (so nothing is left to
// reap later), waits for the child; true when the child could be started.
bool launchDetached(const std::vector<std::string>& argv);

}  // namespace ui
