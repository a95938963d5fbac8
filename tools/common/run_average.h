// How a download's run went, for the line that a download program prints once the download has
// ended: the bytes this run received (less what an earlier run of a continued download had) over
// the time from the run's start to the end seen. The engine's last refresh, read after the end,
// holds the speed of the pipes' last moments (0 once they are closed) and the connections it was
// still closing, which is not how the download went.
#pragma once

#include <chrono>
#include <string>

#include "common/ob_define.h"

namespace nbtool {

struct RunFigures {
  u64 bytes = 0;       // received by this run
  double seconds = 0;  // from the run's start to the end seen
  double bytes_per_second() const { return seconds > 0 ? static_cast<double>(bytes) / seconds : 0; }
  std::string took() const;  // "average over 3.2 s"
};

class RunAverage {
 public:
  using Clock = std::chrono::steady_clock;

  // The run starts now; had: the bytes received before it.
  void restart(u64 had = 0) {
    started_ = Clock::now();
    had_ = had;
  }
  // What the download held when the run started, learnt after restart().
  void set_had(u64 had) { had_ = had; }
  // The figures of the run when `received` bytes in all are there at `now`.
  RunFigures figures(u64 received, Clock::time_point now = Clock::now()) const;

 private:
  Clock::time_point started_ = Clock::now();
  u64 had_ = 0;
};

}  // namespace nbtool
