// The stand-in UI's log: one line per event the platform itself reports (refused URLs,
// launched programs, resources that are missing). Lines go to standard error with the prefix
// "ui: ", or to the sink a test installs.
//
// Threads: any thread; the sink is called under a lock, one line at a time.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ui {

void log(std::string_view line);
// Replaces the destination; an empty function restores standard error.
void setLogSink(std::function<void(const std::string&)> sink);

}  // namespace ui
