// The main thread's run loop of the stand-in UI: posted work, timers and delayed performs.
//
// One turn of the loop, in this order:
//   1. wake-up hooks (the application's signal check);
//   2. the work posted before the turn began, in arrival order (work posted during the turn
//      waits for a later turn);
//   3. the timers and delayed performs due at the clock's current time, in order of due time,
//      ties in creation order (a timer or perform made during the turn, even with delay 0,
//      waits for a later turn).
// A callback never runs inside the call that registered it. An invalidated timer is only
// marked; it is dropped after the dispatch, so no callback meets a freed timer.
//
// Time comes from the loop's Clock. With the system clock the loop sleeps (poll on an eventfd)
// until the next due time or a post; with a virtual clock time stands still until advance()
// moves it, and due work runs in time order as the clock passes it.
//
// Threads: post() and stop() may be called from any thread; everything else belongs to the
// thread that runs the loop (the main thread). Ownership: the loop keeps every valid timer
// alive; a TimerRef held by the caller keeps the object after it was invalidated.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "platform/ui/clock.h"

namespace ui {

class RunLoop;

// A one-shot or repeating timer. Its identity reaches its callback, so a callback can ignore a
// tick of a timer that is no longer the one its owner holds.
class Timer {
 public:
  double interval() const { return interval_; }
  bool repeats() const { return repeats_; }
  bool isValid() const { return valid_; }
  // The clock time of the next firing.
  double fireDate() const { return fire_at_; }
  // Stops the timer for good; safe inside its own callback.
  void invalidate();
  // Runs the callback at once. A repeating timer keeps its schedule; a one-shot timer is
  // invalidated afterwards.
  void fire();

 private:
  friend class RunLoop;
  Timer() = default;
  RunLoop* loop_ = nullptr;
  double interval_ = 0;
  bool repeats_ = false;
  bool valid_ = true;
  bool firing_ = false;
  double fire_at_ = 0;
  std::uint64_t seq_ = 0;
  const void* target_ = nullptr;  // delayed performs: the target for cancelPrevious
  std::function<void(Timer&)> fn_;
};

using TimerRef = std::shared_ptr<Timer>;

class RunLoop {
 public:
  explicit RunLoop(std::shared_ptr<Clock> clock = std::make_shared<SystemClock>());
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // The main thread's loop. A default one with the system clock is made on first use; tests
  // install their own (often with a VirtualClock) with setMain before they build any UI.
  static RunLoop& main();
  static std::shared_ptr<RunLoop> mainShared();
  static void setMain(std::shared_ptr<RunLoop> loop);

  Clock& clock() { return *clock_; }
  const std::shared_ptr<Clock>& clockRef() const { return clock_; }
  double now() const { return clock_->now(); }

  // Any thread: runs fn on a later turn of this loop. Posts from one thread keep their order.
  void post(std::function<void()> fn);

  // A timer that fires `interval` seconds from now (a repeating one every interval seconds;
  // an interval of 0 or less counts as 0.0001 s for a repeating timer).
  TimerRef scheduleTimer(double interval, bool repeats, std::function<void(Timer&)> fn);

  // Runs fn after `delay` seconds (0: on the next turn) for the given target, the key by
  // which cancelPrevious finds it.
  void performAfter(const void* target, double delay, std::function<void()> fn);
  // Cancels every pending perform of the target; other targets' performs stay.
  void cancelPrevious(const void* target);
  // Pending performs of a target (for tests and dumps).
  int pendingPerforms(const void* target) const;

  // Called at the start of every turn (the application's signal check), one per owner.
  void setWakeHook(const void* owner, std::function<void()> fn);
  void removeWakeHook(const void* owner);
  // Async-signal-safe: wakes the loop so that the hooks run soon.
  void signalWake();

  // One turn after waiting up to max_wait seconds of real time for work; true when it ran
  // anything. With the system clock the wait also ends at the next due time.
  bool runOnce(double max_wait);
  // Turns until stop() (or until nothing is left to wait for and `until_idle` is set).
  void run();
  void stop();
  bool stopped() const { return stop_.load(); }

  // Runs turns until no posted work and no due timer is left (without moving a virtual clock).
  void runUntilIdle();
  // Virtual clock only: moves time forward by `seconds`, firing due work in time order at
  // each due time, then runs until idle.
  void advance(double seconds);
  // Real time: turns until pred() holds or max_wait seconds have passed; the answer of pred().
  bool runUntil(const std::function<bool()>& pred, double max_wait);

  // Turns that ran any work since the loop was made.
  std::uint64_t turns() const { return turns_; }
  // Valid timers and performs, and posted work not yet run (a test's "nothing left" check).
  int pendingTimers() const;
  bool hasPosted() const;

 private:
  friend class Timer;
  struct Key {
    double at;
    std::uint64_t seq;
    bool operator<(const Key& o) const { return std::tie(at, seq) < std::tie(o.at, o.seq); }
  };
  void schedule(const TimerRef& t);
  void unschedule(Timer* t);
  bool runTurn();
  bool hasDueTimer() const;
  double nextDue() const;  // < 0 when none

  std::shared_ptr<Clock> clock_;
  int wake_fd_ = -1;
  mutable std::mutex mu_;
  std::vector<std::function<void()>> posted_;
  std::map<Key, TimerRef> timers_;
  std::map<const void*, std::function<void()>> wake_hooks_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t turns_ = 0;
  std::atomic<bool> stop_{false};
};

}  // namespace ui
