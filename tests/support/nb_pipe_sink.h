// The data manager's side of a pipe under test: the unit buffers it hands out (counted, so a test
// sees none left out at its end), the units the pipe puts, by index, and the first run of units
// still missing. A test's own sink derives from it and makes itself the current one; the pipe
// function table takes the functions below (loop thread only).
#pragma once

#include <cstdlib>
#include <map>
#include <string>

#include "common/ob_define.h"
#include "common/range.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/resource.h"

namespace nbtest {

struct PipeSink {
  static constexpr u32 kUnit = 16384;

  u64 file_size = 0;
  std::map<u32, std::string> units;  // unit index -> its bytes
  u32 buffers_out = 0;
  u32 buffer_requests = 0;
  u32 refuse_buffers = 0;  // answer OB_ERR_NO_MEMORY to this many buffer requests

  u32 unit_count() const { return static_cast<u32>((file_size + kUnit - 1) / kUnit); }
  bool complete() const { return units.size() == unit_count(); }
  // The first run of units not yet received, or the empty range.
  range missing() const {
    u32 i = 0;
    while (i < unit_count() && units.count(i)) ++i;
    u32 j = i;
    while (j < unit_count() && !units.count(j)) ++j;
    return range{i, j - i};
  }
};

// The sink the functions below serve.
inline PipeSink*& current_pipe_sink() {
  static PipeSink* sink = nullptr;
  return sink;
}

inline u64 pipe_sink_file_size(data_pipe*) { return current_pipe_sink()->file_size; }

inline s32 pipe_sink_get_buffer(data_pipe*, char** buffer, u32* length) {
  PipeSink* sink = current_pipe_sink();
  ++sink->buffer_requests;
  if (sink->refuse_buffers != 0) {
    --sink->refuse_buffers;
    return OB_ERR_NO_MEMORY;
  }
  *buffer = static_cast<char*>(std::malloc(*length));
  ++sink->buffers_out;
  return 0;
}

inline s32 pipe_sink_free_buffer(data_pipe*, char** buffer, u32) {
  std::free(*buffer);
  *buffer = nullptr;
  --current_pipe_sink()->buffers_out;
  return 0;
}

inline s32 pipe_sink_put_data(data_pipe* pipe, const range* r, char** buffer, u32 data_length, u32,
                              resource*) {
  current_pipe_sink()->units[r->_index] = std::string(*buffer, data_length);
  return pipe_sink_free_buffer(pipe, buffer, 0);
}

}  // namespace nbtest
