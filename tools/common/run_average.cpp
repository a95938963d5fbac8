/*
 * Turns a running byte count and the clock into bytes and seconds since a starting point, and
 * words the seconds for display.
 */
#include "run_average.h"

#include <stdio.h>

namespace nbtool {

std::string RunFigures::took() const {
  char text[48];
  snprintf(text, sizeof text, "average over %.1f s", seconds);
  return text;
}

RunFigures RunAverage::figures(u64 received, Clock::time_point now) const {
  RunFigures f;
  // A count below had_ gives 0, where the unsigned subtraction would wrap.
  f.bytes = received > had_ ? received - had_ : 0;
  const std::chrono::duration<double> took = now - started_;
  f.seconds = took.count() > 0 ? took.count() : 0;
  return f;
}

}  // namespace nbtool
