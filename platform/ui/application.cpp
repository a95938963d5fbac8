/*
 * Moves the application through its states: a transition checks the current state, sets the new
 * one, calls the delegate and then posts the notification. launch must come first, since it stores
 * the delegate that the transitions call. run wraps launch and the main loop with a SIGTERM
 * handler, which sets a flag and wakes the loop; the wake hook then calls terminate. Opening a URL
 * goes through checks, then a replaceable launcher, and ends in a record and a log line.
 */
#include "platform/ui/application.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/ui/bundle.h"
#include "platform/ui/file_manager.h"
#include "platform/ui/notification_center.h"
#include "platform/ui/run_loop.h"
#include "platform/ui/screen.h"
#include "platform/ui/ui_log.h"

namespace ui {

namespace {

std::unique_ptr<Application> g_shared;
std::atomic<bool> g_sigterm{false};
std::atomic<RunLoop*> g_signal_loop{nullptr};

// Only stores a flag and wakes the loop, because a signal can interrupt code at any point; the
// delegate is called later, from the wake hook in run.
void onSigterm(int) {
  g_sigterm.store(true);
  if (RunLoop* loop = g_signal_loop.load()) loop->signalWake();
}

}  // namespace

// The result comes through a close-on-exec pipe: a successful execvp closes the grandchild's write
// end, so the read gives 0 bytes, while a failed one sends errno.
bool launchDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (child == 0) {
    pid_t grandchild = fork();
    if (grandchild == 0) {
      close(fds[0]);
      execvp(args[0], args.data());
      int err = errno;
      ssize_t n = write(fds[1], &err, sizeof err);
      (void)n;
      // _exit skips the exit handlers and the stdio buffers that fork copied from the parent.
      _exit(127);
    }
    _exit(grandchild < 0 ? 1 : 0);
  }
  // The parent must drop its own write end, or the read below would never see the end of the pipe.
  close(fds[1]);
  int status = 0;
  // The child exits right after its own fork, so this wait does not last as long as the launched
  // program.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    n = read(fds[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(fds[0]);
  // Both tests are needed: when the second fork fails, n is 0 as well, and only the exit status 1
  // tells.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
}

Application& Application::shared() {
  if (!g_shared) g_shared = std::make_unique<Application>();
  return *g_shared;
}

void Application::resetShared() { g_shared = std::make_unique<Application>(); }

void Application::post(const char* name) { NotificationCenter::defaultCenter().post(name, this); }

void Application::setStatusBarHidden(bool hidden, int animation) {
  status_bar_hidden_ = hidden;
  status_bar_animation_ = animation;
}

bool Application::launch(const LaunchOptions& options, ApplicationDelegate& delegate) {
  // Launches once per object; resetShared gives one that can launch again.
  if (state_ != ApplicationState::NotRunning) return false;
  options_ = options;
  delegate_ = &delegate;
  // Applied before didFinishLaunching, so the delegate already finds the data directory, bundle
  // and system version in place.
  if (auto d = options.value("data-dir")) FileManager::defaultManager().setDataDirectory(*d);
  if (auto r = options.value("resources")) Bundle::setMain(std::make_shared<Bundle>(*r));
  if (auto v = options.value("system-version")) Device::current().setSystemVersion(*v);
  state_ = ApplicationState::Inactive;
  bool ok = delegate.didFinishLaunching(*this, options);
  post(kApplicationDidFinishLaunchingNotification);
  if (auto open = options.value("open")) handOver(*open);
  state_ = ApplicationState::Active;
  delegate.didBecomeActive(*this);
  post(kApplicationDidBecomeActiveNotification);
  return ok;
}

void Application::handOver(const std::string& text) {
  // A text with a scheme is a URL as it stands; anything else is a path.
  auto url = Url::parse(text);
  // The slash test makes "/tmp/a.txt" a path whatever the parser says of it.
  Url handed = (url && !url->scheme().empty() && !text.starts_with("/")) ? *url
                                                                        : Url::fileURLWithPath(text);
  delegate_->openURL(*this, handed, "");
}

int Application::run(int argc, const char* const* argv, ApplicationDelegate& delegate) {
  LaunchOptions options = LaunchOptions::parse(argc, argv);
  for (const auto& e : options.errors()) log(e);
  // Bad options end here, before the signal handler and the hook are set up.
  if (!options.errors().empty()) return 2;
  RunLoop& loop = RunLoop::main();
  g_sigterm.store(false);
  g_signal_loop.store(&loop);
  // The loop pointer and this hook are in place before the handler, so a SIGTERM right after
  // sigaction finds both. exchange clears the flag as it reads it.
  loop.setWakeHook(this, [this] {
    if (g_sigterm.exchange(false)) terminate();
  });
  struct sigaction sa{}, old{};
  sa.sa_handler = onSigterm;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, &old);
  launch(options, delegate);
  // If the delegate terminated in didBecomeActive, the loop must not be entered any more.
  if (state_ != ApplicationState::Terminated) loop.run();
  // Undone in reverse order: the old handler comes back before the hook and the pointer go.
  sigaction(SIGTERM, &old, nullptr);
  loop.removeWakeHook(this);
  g_signal_loop.store(nullptr);
  return 0;
}

void Application::enterBackground() {
  if (state_ != ApplicationState::Active && state_ != ApplicationState::Inactive) return;
  // From Inactive, as after interrupt(), willResignActive has already run and is not repeated.
  if (state_ == ApplicationState::Active) {
    state_ = ApplicationState::Inactive;
    delegate_->willResignActive(*this);
    post(kApplicationWillResignActiveNotification);
  }
  state_ = ApplicationState::Background;
  delegate_->didEnterBackground(*this);
  post(kApplicationDidEnterBackgroundNotification);
}

void Application::enterForeground() {
  if (state_ != ApplicationState::Background) return;
  state_ = ApplicationState::Inactive;
  delegate_->willEnterForeground(*this);
  post(kApplicationWillEnterForegroundNotification);
  state_ = ApplicationState::Active;
  delegate_->didBecomeActive(*this);
  post(kApplicationDidBecomeActiveNotification);
}

void Application::interrupt() {
  if (state_ != ApplicationState::Active) return;
  state_ = ApplicationState::Inactive;
  delegate_->willResignActive(*this);
  post(kApplicationWillResignActiveNotification);
}

void Application::endInterruption() {
  if (state_ != ApplicationState::Inactive) return;
  state_ = ApplicationState::Active;
  delegate_->didBecomeActive(*this);
  post(kApplicationDidBecomeActiveNotification);
}

void Application::terminate() {
  if (state_ == ApplicationState::Terminated || state_ == ApplicationState::NotRunning) return;
  // Set before the delegate call, so a terminate from within willTerminate returns at the check
  // above.
  state_ = ApplicationState::Terminated;
  ++terminate_count_;
  delegate_->willTerminate(*this);
  post(kApplicationWillTerminateNotification);
  RunLoop::main().stop();
}

bool Application::openURL(const std::string& text) {
  OpenURLRecord rec;
  rec.text = text;
  auto url = Url::parse(text);
  if (!url) {
    rec.reason = "not a URL";
  } else if (url->scheme() != "http" && url->scheme() != "https") {
    rec.reason = "scheme not allowed";
  } else if (url->host().empty()) {
    rec.reason = "no host";
  }
  if (!rec.reason.empty()) {
    log("openURL refused (" + rec.reason + "): " + text);
    opened_.push_back(rec);
    return false;
  }
  // The launcher gets the parsed URL's text, while the record and the log keep the caller's.
  std::vector<std::string> argv{"xdg-open", url->absoluteString()};
  bool ok = launcher_ ? launcher_(argv) : launchDetached(argv);
  rec.launched = ok;
  if (!ok) rec.reason = "launch failed";
  log(std::string(ok ? "openURL launched xdg-open: " : "openURL could not start xdg-open: ") +
      text);
  opened_.push_back(rec);
  return ok;
}

}  // namespace ui
