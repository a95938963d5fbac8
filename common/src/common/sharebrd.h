/* Share boards: one data area that a writer thread republishes and reader threads copy, without
 * either side ever seeing the other's half-finished work.
 *
 * Protocol: a board holds a reader count and a writing flag. The writer raises its flag and then
 * looks at the count; with no reader it holds the board, else it lowers the flag again. After
 * two failed attempts it answers 1174 at once: the writer never waits, and skips that
 * publication. A reader raises the count and then looks at the flag; with no writer it holds the
 * board, else it lowers the count again and answers 1174 (cus_rws_begin_read_data) or sleeps
 * 1 ms and tries again (the _block forms). Only the side that holds the board touches the data
 * area. Both words are sequentially consistent atomics, so a raise followed by a look on one side
 * can never pass the other side's raise and look unseen.
 *
 * Threads: one writer thread per board (the engine thread), any number of readers on other
 * threads. The default board is one process-wide record, set up and cleared by the engine's
 * task manager at its start and stop.
 * Ownership: the data area belongs to the board's creator; a custom board record comes from
 * ob_malloc and is freed by uninit_customed_rw_sharebrd (the data is not).
 * Failures: 1174 when the other side holds the board (and *out is null); allocation errors of
 * ob_malloc unchanged.
 */
#ifndef COMMON_SHAREBRD_H
#define COMMON_SHAREBRD_H

#include <atomic>

#include "common/ob_define.h"

#define SHAREBRD_ERRORS(X) X(SHAREBRD_ERR_BUSY, 1174, "the other side holds the board")

enum sharebrd_error {
  SHAREBRD_ERRORS(NB_ERROR_ENUM)
};

struct rw_sharebrd {
  std::atomic<u16> _reading; /* readers that hold the board or are about to look */
  std::atomic<u16> _writing; /* the writer holds the board or is about to look */
  void* _data;
};

int init_customed_rw_sharebrd(void* data, struct rw_sharebrd** out);
int uninit_customed_rw_sharebrd(struct rw_sharebrd* board);

/* Writer side: *out = the data area, or null and 1174 while a reader holds the board. */
int cus_rws_begin_write_data(struct rw_sharebrd* board, void** out);
int cus_rws_end_write_data(struct rw_sharebrd* board);
/* Reader side: without waiting (1174 while the writer holds it) or waiting 1 ms at a time. */
int cus_rws_begin_read_data(struct rw_sharebrd* board, void** out);
int cus_rws_begin_read_data_block(struct rw_sharebrd* board, void** out);
int cus_rws_end_read_data(struct rw_sharebrd* board);

/* The default board. */
int init_default_rw_sharebrd(void* data);
int uninit_default_rw_sharebrd(void);
int begin_write_data(void** out);
int end_write_data(void);
int begin_read_data_block(void** out);
int end_read_data(void);

#endif
