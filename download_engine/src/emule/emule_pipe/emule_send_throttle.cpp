// The shared send throttle of the eMule connections. See emule_send_throttle.h.
#include "emule/emule_pipe/emule_send_throttle.h"

#include <algorithm>
#include <deque>
#include <utility>

namespace {

// Counts large sends in three module-wide variables and queues the uploads that were refused. A
// connection asks begin_send first, waits if it is refused, and must report each accepted send to
// send_done with the same size, or the count drifts. send_done frees the slot, then pops waiters
// for as long as slots remain.
u32 g_in_flight = 0;  // large sends
u32 g_stalls = 0;
std::deque<std::pair<void*, emule_throttle_resume>> g_waiting;

}  // namespace

void emule_throttle_reset(void) {
  g_in_flight = 0;
  g_stalls = 0;
  g_waiting.clear();
}

int emule_throttle_begin_send(u32 size) {
  if (size <= EMULE_LARGE_SEND) return SUCCESS;
  if (g_in_flight >= EMULE_LARGE_SENDS_IN_FLIGHT) return EMULE_ERR_SEND_BUSY;
  ++g_in_flight;
  return SUCCESS;
}

void emule_throttle_send_done(u32 size) {
  if (size > EMULE_LARGE_SEND && g_in_flight > 0) --g_in_flight;
  // The count never passes three, so a large completion brings it to two at most; only a small
  // send finishing while three large ones are out lands here.
  if (g_in_flight == EMULE_LARGE_SENDS_IN_FLIGHT) {
    if (++g_stalls > EMULE_THROTTLE_STALLS) emule_throttle_reset();
  } else {
    g_stalls = 0;
  }
  // A resumed waiter may send (and count) or wait again at the end: each is resumed once here.
  for (size_t n = g_waiting.size(); n > 0 && g_in_flight < EMULE_LARGE_SENDS_IN_FLIGHT && !g_waiting.empty(); --n) {
    const auto [waiter, resume] = g_waiting.front();
    // Popped before the call, so a waiter refused again can rejoin at the end of the list.
    g_waiting.pop_front();
    resume(waiter);
  }
}

void emule_throttle_wait(void* waiter, emule_throttle_resume resume) {
  if (waiter == nullptr || resume == nullptr) return;
  const bool there = std::any_of(g_waiting.begin(), g_waiting.end(), [&](const auto& w) { return w.first == waiter; });
  if (!there) g_waiting.emplace_back(waiter, resume);
}

void emule_throttle_leave(void* waiter) {
  g_waiting.erase(std::remove_if(g_waiting.begin(), g_waiting.end(), [&](const auto& w) { return w.first == waiter; }),
                  g_waiting.end());
}

u32 emule_throttle_in_flight(void) { return g_in_flight; }
u32 emule_throttle_waiting(void) { return static_cast<u32>(g_waiting.size()); }
