/*
 * Supplies time in two scales, monotonic for the run loop and wall-clock for dates, from the
 * system or from a clock moved by hand. The virtual clock stores only an offset and its monotonic
 * time, so moving one moves both scales. Date texts are built by splitting a wall time into local
 * components and walking the pattern over them.
 */
#include "platform/ui/clock.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace ui {

double SystemClock::now() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double SystemClock::wallTime() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

VirtualClock::VirtualClock(double wall_start) : wall_start_(wall_start) {}

void VirtualClock::setNow(double t) {
  // An earlier or equal time is ignored, so the clock never runs backwards.
  if (t > now_.load()) now_.store(t);
}

void VirtualClock::setLocalTime(int year, int month, int day, int hour, int minute, int second) {
  tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // Lets mktime work out whether daylight saving time applies on that date.
  parts.tm_isdst = -1;
  time_t t = mktime(&parts);
  // wallTime() adds now_ back: at now 100, a target of 5000 stores 4900.
  wall_start_.store(static_cast<double>(t) - now_.load());
}

DateComponents localDateComponents(double wall_time) {
  // floor, as a plain cast would round times before 1970 up: -0.5 belongs to second -1, not 0.
  time_t t = static_cast<time_t>(std::floor(wall_time));
  tm parts{};
  localtime_r(&t, &parts);
  DateComponents c;
  c.year = parts.tm_year + 1900;
  c.month = parts.tm_mon + 1;
  c.day = parts.tm_mday;
  c.hour = parts.tm_hour;
  c.minute = parts.tm_min;
  c.second = parts.tm_sec;
  c.weekday = parts.tm_wday + 1;
  return c;
}

std::string formatDate(double wall_time, std::string_view pattern) {
  DateComponents c = localDateComponents(wall_time);
  std::string out;
  auto two = [&out](int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", v);
    out += buf;
  };
  for (size_t i = 0; i < pattern.size();) {
    auto run = [&](char letter) {
      size_t n = 0;
      while (i + n < pattern.size() && pattern[i + n] == letter) ++n;
      return n;
    };
    char ch = pattern[i];
    if (ch == '\'') {
      // Without a closing quote, the rest of the pattern is literal.
      size_t end = pattern.find('\'', i + 1);
      if (end == std::string_view::npos) end = pattern.size();
      out.append(pattern.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    // A run of one letter is one field, so "M" and "MM" both give "06" for June.
    size_t n = run(ch);
    switch (ch) {
      case 'y': {
        char buf[16];
        // For 2012, "yy" gives "12"; a run of another length gives "2012".
        std::snprintf(buf, sizeof buf, n == 2 ? "%02d" : "%04d", n == 2 ? c.year % 100 : c.year);
        out += buf;
        break;
      }
      case 'M': two(c.month); break;
      case 'd': two(c.day); break;
      case 'H': two(c.hour); break;
      // Hours 0 and 12 both show as 12, and 13 as 01.
      case 'h': two(c.hour % 12 == 0 ? 12 : c.hour % 12); break;
      case 'm': two(c.minute); break;
      case 's': two(c.second); break;
      case 'a': out += c.hour < 12 ? "AM" : "PM"; break;
      default: out.append(n, ch); break;
    }
    i += n;
  }
  return out;
}

}  // namespace ui
