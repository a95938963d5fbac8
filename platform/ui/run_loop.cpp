/*
 * Runs hooks, posted functions and timers in turns on one thread, sleeping in poll() on an eventfd
 * between them. Other threads hand work over through post(), which queues under mu_ and then wakes
 * the loop; the timer map has no lock and belongs to the loop's thread. Timers sit in a map keyed
 * by fire time and sequence number, so the first entry is the next one due. With a virtual clock,
 * advance() moves time from one due timer to the next.
 */
#include "platform/ui/run_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace ui {

namespace {
// Tolerance in seconds for rounding in sums of times, so a timer due at 1.0 also counts as due at
// 0.9999999999.
constexpr double kEpsilon = 1e-9;
constexpr int kIdleTurnLimit = 1000000;

std::mutex g_main_mu;
std::shared_ptr<RunLoop> g_main;
}  // namespace

void Timer::invalidate() {
  if (!valid_) return;
  valid_ = false;
  if (loop_) loop_->unschedule(this);
  // During a callback, clearing is left to the code that runs it, which drops fn_ afterwards if
  // the timer is no longer valid.
  if (!firing_) fn_ = nullptr;
}

void Timer::fire() {
  if (!valid_) return;
  auto keep = fn_;  // the callback may invalidate and so clear fn_
  // A one-shot timer leaves the loop before its callback runs, so it cannot come due again from
  // inside it.
  if (!repeats_) {
    valid_ = false;
    if (loop_) loop_->unschedule(this);
  }
  firing_ = true;
  if (keep) keep(*this);
  firing_ = false;
  if (!valid_) fn_ = nullptr;
}

RunLoop::RunLoop(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {
  // Non-blocking mode lets the drain loop in runTurn() end once the counter is empty instead of
  // hanging.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::runtime_error("eventfd failed");
}

RunLoop::~RunLoop() {
  // Break the loop's hold on its timers first: their callbacks may own objects that hold
  // timers of their own.
  std::map<Key, TimerRef> timers;
  timers.swap(timers_);
  for (auto& [key, t] : timers) {
    // A TimerRef held elsewhere may outlive the loop; once invalid, its fire() and invalidate()
    // return before touching loop_.
    t->valid_ = false;
    t->loop_ = nullptr;
    t->fn_ = nullptr;
  }
  if (wake_fd_ >= 0) close(wake_fd_);
}

RunLoop& RunLoop::main() {
  std::lock_guard<std::mutex> lock(g_main_mu);
  if (!g_main) g_main = std::make_shared<RunLoop>();
  return *g_main;
}

std::shared_ptr<RunLoop> RunLoop::mainShared() {
  // main() creates the loop if needed and takes the same mutex, so it has to finish before the
  // lock below.
  main();
  std::lock_guard<std::mutex> lock(g_main_mu);
  return g_main;
}

void RunLoop::setMain(std::shared_ptr<RunLoop> loop) {
  std::shared_ptr<RunLoop> old;
  {
    std::lock_guard<std::mutex> lock(g_main_mu);
    old.swap(g_main);
    g_main = std::move(loop);
  }
  // old is released here, outside the lock.
}

void RunLoop::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    posted_.push_back(std::move(fn));
  }
  // Signalled after queuing, so a loop that wakes finds the function already there.
  signalWake();
}

void RunLoop::signalWake() {
  std::uint64_t one = 1;
  ssize_t n = write(wake_fd_, &one, sizeof one);
  (void)n;  // a full counter already wakes the loop
}

void RunLoop::setWakeHook(const void* owner, std::function<void()> fn) {
  wake_hooks_[owner] = std::move(fn);
}

void RunLoop::removeWakeHook(const void* owner) { wake_hooks_.erase(owner); }

TimerRef RunLoop::scheduleTimer(double interval, bool repeats, std::function<void(Timer&)> fn) {
  TimerRef t(new Timer());
  t->loop_ = this;
  t->interval_ = interval;
  // runTurn() adds the interval until the fire time has passed, which would never end with zero or
  // a negative step. The first firing is still due immediately.
  if (repeats && interval <= 0) t->interval_ = 0.0001;
  t->repeats_ = repeats;
  t->fire_at_ = now() + (interval > 0 ? interval : 0);
  // Separates timers with equal fire times and lets runTurn() recognise those created during a
  // turn.
  t->seq_ = next_seq_++;
  t->fn_ = std::move(fn);
  schedule(t);
  return t;
}

void RunLoop::performAfter(const void* target, double delay, std::function<void()> fn) {
  TimerRef t = scheduleTimer(delay, false, [fn = std::move(fn)](Timer&) { fn(); });
  t->target_ = target;
}

void RunLoop::cancelPrevious(const void* target) {
  // Collected first because invalidate() erases from timers_, which would break the iteration. A
  // null target cancels nothing.
  std::vector<TimerRef> victims;
  for (auto& [key, t] : timers_)
    if (t->target_ == target && target != nullptr) victims.push_back(t);
  for (auto& t : victims) t->invalidate();
}

int RunLoop::pendingPerforms(const void* target) const {
  int n = 0;
  for (auto& [key, t] : timers_)
    if (t->target_ == target) ++n;
  return n;
}

int RunLoop::pendingTimers() const { return static_cast<int>(timers_.size()); }

bool RunLoop::hasPosted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !posted_.empty();
}

void RunLoop::schedule(const TimerRef& t) { timers_.emplace(Key{t->fire_at_, t->seq_}, t); }

// Finds the entry by the timer's current fire time, so this must run before fire_at_ is changed.
void RunLoop::unschedule(Timer* t) {
  auto it = timers_.find(Key{t->fire_at_, t->seq_});
  if (it != timers_.end() && it->second.get() == t) timers_.erase(it);
}

double RunLoop::nextDue() const { return timers_.empty() ? -1 : timers_.begin()->first.at; }

bool RunLoop::hasDueTimer() const {
  double nd = nextDue();
  return nd >= 0 && nd <= now() + kEpsilon;
}

bool RunLoop::runTurn() {
  bool ran = false;
  // Timers created from here on by hooks, posted functions or callbacks wait for a later turn, so
  // a zero-delay timer that reschedules itself cannot trap this one.
  std::uint64_t first_new_seq = next_seq_;
  if (!wake_hooks_.empty()) {
    // Iterates over a copy, since a hook may add or remove hooks.
    auto hooks = wake_hooks_;
    for (auto& [owner, h] : hooks) h();
  }
  std::uint64_t counter = 0;
  // Drained before the queue is taken: a post that arrives after the swap then leaves the counter
  // set and wakes the next poll.
  while (read(wake_fd_, &counter, sizeof counter) > 0) {
  }

  std::vector<std::function<void()>> work;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The functions run without the lock, so they may call post() themselves; what they add runs
    // in the next turn.
    work.swap(posted_);
  }
  for (auto& fn : work) {
    ran = true;
    fn();
  }

  double t = now();
  std::vector<TimerRef> due;
  for (auto it = timers_.begin(); it != timers_.end() && it->first.at <= t + kEpsilon; ++it)
    if (it->second->seq_ < first_new_seq) due.push_back(it->second);
  for (auto& tm : due) {
    // An earlier callback in this turn may have invalidated this timer.
    if (!tm->valid_ || tm->loop_ != this) continue;
    ran = true;
    if (tm->repeats_) {
      // Removed under its old key, moved on and put back before the callback, so that invalidate()
      // inside the callback finds it. Missed firings are merged: due at 5 with interval 1 and now
      // 7.5, it fires once and is next due at 8.
      unschedule(tm.get());
      while (tm->fire_at_ <= t + kEpsilon) tm->fire_at_ += tm->interval_;
      schedule(tm);
    } else {
      tm->valid_ = false;
      unschedule(tm.get());
    }
    tm->firing_ = true;
    auto fn = tm->fn_;
    if (fn) fn(*tm);
    tm->firing_ = false;
    if (!tm->valid_) tm->fn_ = nullptr;
  }
  if (ran) ++turns_;
  return ran;
}

bool RunLoop::runOnce(double max_wait) {
  double wait = max_wait < 0 ? 0 : max_wait;
  // Work that is ready needs no sleep. Otherwise a real clock shortens the wait to the next timer,
  // while with a virtual clock waiting brings no timer closer.
  if (hasPosted() || hasDueTimer()) {
    wait = 0;
  } else if (!clock_->isVirtual()) {
    double nd = nextDue();
    if (nd >= 0) wait = std::min(wait, std::max(0.0, nd - now()));
  }
  pollfd p{wake_fd_, POLLIN, 0};
  // Rounded up, so 0.4 ms becomes 1 ms and not a zero wait that would spin until the timer is due.
  int ms = static_cast<int>(std::ceil(wait * 1000.0));
  poll(&p, 1, ms);  // EINTR only ends the wait early
  return runTurn();
}

void RunLoop::run() {
  while (!stop_.load()) runOnce(3600);
}

void RunLoop::stop() {
  // The flag is set before the wake, so the woken loop sees it when it tests again.
  stop_.store(true);
  signalWake();
}

void RunLoop::runUntilIdle() {
  for (int i = 0; i < kIdleTurnLimit; ++i)
    if (!runTurn() && !hasPosted() && !hasDueTimer()) return;
  // Reached when work keeps producing more work, for instance a function that always posts itself
  // again.
  throw std::runtime_error("run loop never became idle");
}

void RunLoop::advance(double seconds) {
  auto* vc = dynamic_cast<VirtualClock*>(clock_.get());
  if (!vc) throw std::logic_error("advance needs a virtual clock");
  // Fixed before anything runs, so callbacks that move the clock do not shift the end point.
  double target = now() + seconds;
  runUntilIdle();
  for (;;) {
    double nd = nextDue();
    if (nd < 0 || nd > target + kEpsilon) break;
    // Stopping at each due time lets callbacks see their own time. From 10, advance(3) with a
    // one-second repeating timer due at 11 stops at 11, 12 and 13.
    vc->setNow(nd);
    runUntilIdle();
  }
  vc->setNow(target);
  runUntilIdle();
}

bool RunLoop::runUntil(const std::function<bool()>& pred, double max_wait) {
  // Measured in real time even when the loop has a virtual clock.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(max_wait);
  while (!pred()) {
    auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return pred();
    // Sleeps at most 50 ms at a time, so a condition that changes without waking the loop is still
    // noticed.
    runOnce(std::min(left, 0.05));
  }
  return true;
}

}  // namespace ui
