// The clock seam of the stand-in UI: the run loop's time, wall-clock time and the calendar.
//
// Every timer, delayed perform, animation, time-out and date text of the UI reads time through
// the Clock of the main run loop (RunLoop::main().clock()), never through the system directly.
// The system clock follows CLOCK_MONOTONIC and the real date; the virtual clock stands still
// until a test moves it (RunLoop::advance), so no test waits for a timer.
//
// Threads: now() and wallTime() may be read from any thread; a virtual clock is moved only on
// the main thread.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

namespace ui {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds on a monotonic scale with an arbitrary origin.
  virtual double now() const = 0;
  // Seconds since 1970-01-01 00:00 UTC.
  virtual double wallTime() const = 0;
  virtual bool isVirtual() const = 0;
};

class SystemClock final : public Clock {
 public:
  double now() const override;
  double wallTime() const override;
  bool isVirtual() const override { return false; }
};

class VirtualClock final : public Clock {
 public:
  // Starts at monotonic 0 and at the given wall-clock time (2012-06-01 12:00 UTC by default).
  explicit VirtualClock(double wall_start = 1338552000.0);
  double now() const override { return now_.load(); }
  double wallTime() const override { return wall_start_.load() + now_.load(); }
  bool isVirtual() const override { return true; }

  // Moves both scales forward to `t` on the monotonic scale (never backwards). The run loop
  // calls this while it advances; tests call RunLoop::advance, which also fires due work.
  void setNow(double t);
  // Puts the wall clock at the given local date and time (the process's time zone) without
  // moving the monotonic scale.
  void setLocalTime(int year, int month, int day, int hour, int minute, int second);

 private:
  std::atomic<double> now_{0.0};
  std::atomic<double> wall_start_;
};

// A moment in the Gregorian calendar of the local time zone.
struct DateComponents {
  int year = 0;
  int month = 0;   // 1..12
  int day = 0;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;
  int second = 0;
  int weekday = 0;  // 1 Sunday .. 7 Saturday
};

DateComponents localDateComponents(double wall_time);

// Formats a wall-clock time in the local time zone. Pattern letters: "yyyy" year, "MM" month,
// "dd" day, "HH" hour 00-23, "hh" hour 01-12, "mm" minute, "ss" second, "a" "AM" or "PM";
// text in single quotes and every other character stand as written.
std::string formatDate(double wall_time, std::string_view pattern);

}  // namespace ui
