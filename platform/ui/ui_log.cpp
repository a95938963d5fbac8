/*
 * Sends each log line to the installed sink, or to standard error without one, holding one mutex
 * throughout; since that mutex is not recursive, a sink must not call log or setLogSink.
 */
#include "platform/ui/ui_log.h"

#include <cstdio>
#include <mutex>

namespace ui {

namespace {
std::mutex g_log_mu;
std::function<void(const std::string&)> g_sink;
}  // namespace

void log(std::string_view line) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  std::string text(line);
  if (g_sink) {
    g_sink(text);
    return;
  }
  std::fprintf(stderr, "ui: %s\n", text.c_str());
}

void setLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  g_sink = std::move(sink);
}

}  // namespace ui
