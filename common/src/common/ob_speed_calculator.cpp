/*
 * Measures throughput with byte counts in a ring of half-second buckets. Recording and reading
 * both first advance the meter through move_to, which empties the buckets of the ticks that
 * passed, so an idle meter fades to zero when read. init_speed_calculator must run first, because
 * it ties the window to the current clock.
 */
#include "common/ob_speed_calculator.h"

#include "interface/ob_os.h"

namespace {

// Half of SPEED_TICK_MODULUS: the shorter way round the circle decides between forward and
// backward.
constexpr u32 kBackwards = 4294960; /* differences above this count as negative */

u32 current_tick() {
  u32 ms = 0;
  ob_time_ms(&ms);
  return (ms / SPEED_TICK_MS) % SPEED_TICK_MODULUS;
}

u32 tick_add(u32 tick, u32 n) { return (tick + n) % SPEED_TICK_MODULUS; }

/* later - earlier on the tick circle, in 0 .. modulus - 1. */
u32 tick_diff(u32 later, u32 earlier) {
  // Adding the modulus first keeps the unsigned subtraction from wrapping: later 2 and earlier
  // 8589919 give 3.
  return (later + SPEED_TICK_MODULUS - earlier) % SPEED_TICK_MODULUS;
}

// With start 97 and end 101, moving to tick 103 makes the end 104, clears the buckets of ticks 101
// to 103, and pulls the start up to 98 so that the window stays at six ticks.
void move_to(speed_calculator* meter, u32 tick) {
  const u32 new_end = tick_add(tick, 1);
  const u32 ahead = tick_diff(new_end, meter->_end_tick);
  if (ahead == 0 || ahead > kBackwards) return;
  const u32 cleared = ahead < SPEED_TICK_COUNT ? ahead : SPEED_TICK_COUNT;
  for (u32 i = 0; i < cleared; ++i)
    meter->_bytes[tick_add(meter->_end_tick, i) % SPEED_TICK_COUNT] = 0;
  meter->_end_tick = new_end;
  const u32 window = tick_diff(new_end, meter->_start_tick);
  if (window > SPEED_TICK_COUNT && window <= kBackwards)
    meter->_start_tick = tick_diff(new_end, SPEED_TICK_COUNT);
}

}  // namespace

int init_speed_calculator(speed_calculator* meter) {
  const u32 tick = current_tick();
  *meter = speed_calculator{};
  meter->_start_tick = tick;
  meter->_end_tick = tick_add(tick, 1);
  return SUCCESS;
}

int uninit_speed_calculator(speed_calculator* /*meter*/) { return SUCCESS; }

int add_speed_record(speed_calculator* meter, u32 bytes) {
  const u32 tick = current_tick();
  move_to(meter, tick);
  meter->_bytes[tick % SPEED_TICK_COUNT] += bytes;
  return SUCCESS;
}

int calculate_speed(speed_calculator* meter, u32* speed) {
  move_to(meter, current_tick());
  const u32 window = tick_diff(meter->_end_tick, meter->_start_tick);
  if (window < 1 || window > SPEED_TICK_COUNT) return SUCCESS;
  u64 sum = 0;
  for (u32 i = 0; i < window; ++i)
    sum += meter->_bytes[tick_add(meter->_start_tick, i) % SPEED_TICK_COUNT];
  // The current tick counts as a full 500 ms: 3000 bytes in a window of 6 give 1000 per second.
  // 64-bit arithmetic keeps the product from overflowing.
  const u64 rate = sum * 1000 / (static_cast<u64>(window) * SPEED_TICK_MS);
  *speed = rate > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(rate);
  return SUCCESS;
}
