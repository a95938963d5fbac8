// Share boards.
#include "common/sharebrd.h"

#include <new>

#include "common/mempool.h"
#include "interface/ob_os.h"

namespace {

rw_sharebrd g_default_board{};

constexpr auto kOrder = std::memory_order_seq_cst;

// On success the count stays raised; that is the hold, and cus_rws_end_read_data gives it back. On
// failure the reader's own raise is withdrawn so it does not keep the writer out.
int try_read(rw_sharebrd* board, void** out) {
  board->_reading.fetch_add(1, kOrder);
  if (board->_writing.load(kOrder) == 0) {
    if (out != nullptr) *out = board->_data;
    return SUCCESS;
  }
  board->_reading.fetch_sub(1, kOrder);
  if (out != nullptr) *out = nullptr;
  return SHAREBRD_ERR_BUSY;
}

}  // namespace

int init_customed_rw_sharebrd(void* data, rw_sharebrd** out) {
  void* p = nullptr;
  int ret = ob_malloc(sizeof(rw_sharebrd), &p);
  if (ret != SUCCESS) return ret;
  // The memory is raw, so the atomics are constructed in place before values are stored. This is
  // also why the destructor is called by hand before ob_free.
  rw_sharebrd* board = new (p) rw_sharebrd;
  board->_reading.store(0, kOrder);
  board->_writing.store(0, kOrder);
  board->_data = data;
  *out = board;
  return SUCCESS;
}

int uninit_customed_rw_sharebrd(rw_sharebrd* board) {
  if (board != nullptr) {
    board->~rw_sharebrd();
    ob_free(board);
  }
  return SUCCESS;
}

int cus_rws_begin_write_data(rw_sharebrd* board, void** out) {
  // The second attempt helps when a reader was just leaving. The flag is lowered between attempts,
  // so a reader can get in there.
  for (int attempt = 0; attempt < 2; ++attempt) {
    board->_writing.store(1, kOrder);
    if (board->_reading.load(kOrder) == 0) {
      if (out != nullptr) *out = board->_data;
      return SUCCESS;
    }
    board->_writing.store(0, kOrder);
  }
  if (out != nullptr) *out = nullptr;
  return SHAREBRD_ERR_BUSY;
}

// Clears the flag unconditionally, so call it only after a begin that succeeded.
int cus_rws_end_write_data(rw_sharebrd* board) {
  board->_writing.store(0, kOrder);
  return SUCCESS;
}

int cus_rws_begin_read_data(rw_sharebrd* board, void** out) { return try_read(board, out); }

// Has no time limit: it returns only once the writer's flag is seen down.
int cus_rws_begin_read_data_block(rw_sharebrd* board, void** out) {
  while (try_read(board, out) != SUCCESS) ob_sleep(1);
  return SUCCESS;
}

int cus_rws_end_read_data(rw_sharebrd* board) {
  // An end without a begin must not wrap the count and lock the writer out for good.
  u16 readers = board->_reading.load(kOrder);
  // A failed exchange reloads readers, so the zero test is repeated against the current count.
  while (readers != 0 &&
         !board->_reading.compare_exchange_weak(readers, static_cast<u16>(readers - 1), kOrder)) {
  }
  return SUCCESS;
}

// The data pointer is not atomic, so call this while no other thread uses the board.
int init_default_rw_sharebrd(void* data) {
  g_default_board._reading.store(0, kOrder);
  g_default_board._writing.store(0, kOrder);
  g_default_board._data = data;
  return SUCCESS;
}

// Afterwards a begin still succeeds but hands out a null data area.
int uninit_default_rw_sharebrd(void) { return init_default_rw_sharebrd(nullptr); }

int begin_write_data(void** out) { return cus_rws_begin_write_data(&g_default_board, out); }
int end_write_data(void) { return cus_rws_end_write_data(&g_default_board); }
int begin_read_data_block(void** out) {
  return cus_rws_begin_read_data_block(&g_default_board, out);
}
int end_read_data(void) { return cus_rws_end_read_data(&g_default_board); }
