/* The sliding-window speed meter of the pipes, the data manager and the speed limiter.
 *
 * Time is counted in ticks of 500 ms of the platform clock (ob_time_ms), modulo 8,589,920;
 * bytes are summed per tick in six buckets, so a meter covers at most the last 6 ticks (3
 * seconds), the current partial tick included. A tick difference above 4,294,960 counts as a
 * clock that went back, which moves nothing.
 *
 * Threads: a meter belongs to one thread (its owner's); the functions keep no other state.
 * Ownership: the caller owns the record; init/uninit hold nothing. Every call answers 0. */
#ifndef OB_SPEED_CALCULATOR_H
#define OB_SPEED_CALCULATOR_H

#include "common/ob_define.h"

#define SPEED_TICK_MS 500
#define SPEED_TICK_COUNT 6
#define SPEED_TICK_MODULUS 8589920u

struct speed_calculator {
  u32 _start_tick;                /* first tick of the window */
  u32 _end_tick;                  /* one past the current tick */
  u32 _bytes[SPEED_TICK_COUNT];   /* bytes of tick t in bucket t mod 6 */
};

/* Clears the meter: start = the current tick, end = start + 1. */
int init_speed_calculator(speed_calculator* meter);
int uninit_speed_calculator(speed_calculator* meter);
/* Moves the meter to the current tick and adds the bytes to its bucket. */
int add_speed_record(speed_calculator* meter, u32 bytes);
/* Moves the meter to the current tick; when the window holds 1 to 6 ticks writes its bytes per
 * second (sum x 1000 / (ticks x 500), at most 4,294,967,295), else leaves *speed alone. */
int calculate_speed(speed_calculator* meter, u32* speed);

#endif
