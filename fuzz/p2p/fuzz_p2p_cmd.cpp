// Fuzzes the readers of the peer protocol, of the transfer layer's commands and of UDT's packets
// over a buffer of exactly the input's size (after its first byte, which picks the reader), so
// that any read past it is caught; the pointers a reader hands back must lie inside the buffer,
// and an interested response's entries go into a pipe's range lists, whose invariants must hold.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/ob_settings.h"
#include "common/range.h"
#include "connect_manager/data_pipe.h"
#include "p2p_data_pipe/p2p_cmd_define.h"
#include "p2p_transfer_layer/ptl_cmd_define.h"
#include "p2p_transfer_layer/udt/udt_define.h"

namespace {

bool setup() {
  settings_initialize();
  init_range_module();
  return true;
}

// Checks only where a pointer starts; callers that know a length check the end themselves. Null
// passes, and so does the position just past the last byte, where an empty part may begin.
void inside(const char* p, const std::vector<char>& buf) {
  if (p != nullptr && (p < buf.data() || p > buf.data() + buf.size())) __builtin_trap();
}

// Each range must begin strictly after the end of the one before. After index 0 with count 10, a
// range at 10 traps because the two should have been merged, while one at 11 passes.
void check_ranges(const range_list& list) {
  u64 last_end = 0;
  bool first = true;
  for (const range_list_node* n = list._head_node; n != nullptr; n = n->_next_node) {
    if (n->_range._num == 0) __builtin_trap();
    const u64 begin = n->_range._index;
    if (!first && begin <= last_end) __builtin_trap();  // sorted, apart and merged
    last_end = begin + n->_range._num;
    first = false;
  }
}

// Cmd is deduced from the reader's signature. The result is ignored, since refusing a packet is as
// good as reading it; only the memory the reader touches matters here.
template <typename Cmd>
void read(int (*reader)(char*, u32, Cmd*), std::vector<char>& buf) {
  Cmd cmd;
  reader(buf.data(), static_cast<u32>(buf.size()), &cmd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setup();
  (void)ready;
  if (size < 1 || size > 70000) return 0;
  // A one-byte input gives an empty buffer, so the readers also meet a length of 0.
  std::vector<char> buf(data + 1, data + size);
  char* b = buf.data();
  const u32 n = static_cast<u32>(buf.size());
  switch (data[0] % 21) {
    case 0: read(extract_handshake_cmd, buf); break;
    case 1: read(extract_handshake_resp_cmd, buf); break;
    case 2: {
      interested_resp_cmd cmd;
      // The fields are looked at only after a successful read.
      if (extract_interested_resp_cmd(b, n, &cmd) != 0) break;
      inside(cmd._ranges, buf);
      if (cmd._ranges != nullptr && cmd._ranges + cmd._ranges_remaining > buf.data() + buf.size())
        __builtin_trap();
      data_pipe pipe{};
      init_pipe_info(&pipe, P2P_PIPE, nullptr, nullptr);
      // The pipe is given a range to want, indexes 0 to 999, before the response's entries are
      // added.
      range wanted{0, 1000};
      dp_add_uncomplete_ranges(&pipe, &wanted);
      // The top bit of the first byte picks the last argument without closing off this case: 2 and
      // 128 both leave 2 modulo 21, the first passing 10000000 and the second 0.
      p2p_add_interested_resp_ranges(&pipe, &cmd, data[0] & 0x80 ? 0 : 10000000);
      check_ranges(pipe._can_download_ranges);
      check_ranges(pipe._uncomplete_ranges);
      // Runs only after both lists have been walked, as they belong to the pipe.
      uninit_pipe_info(&pipe);
      break;
    }
    case 3: {
      request_resp_cmd cmd;
      if (extract_request_resp_cmd(b, n, &cmd) == 0) inside(cmd._data, buf);
      break;
    }
    case 4: read(extract_cancel_resp_cmd, buf); break;
    case 5: read(ptl_extract_someonecallyou_cmd, buf); break;
    case 6: read(ptl_extract_punch_hole_cmd, buf); break;
    case 7: read(ptl_extract_sn2nn_logout_cmd, buf); break;
    case 8: read(ptl_extract_broker2_cmd, buf); break;
    case 9: read(ptl_extract_udp_broker_cmd, buf); break;
    case 10: read(ptl_extract_icallsomeone_resp_cmd, buf); break;
    case 11: read(ptl_extract_ping_sn_resp_cmd, buf); break;
    case 12: read(ptl_extract_get_mysn_resp_cmd, buf); break;
    case 13: read(ptl_extract_get_peersn_resp_cmd, buf); break;
    case 14: read(ptl_extract_transfer_layer_control_cmd, buf); break;
    case 15: read(ptl_extract_transfer_layer_control_resp_cmd, buf); break;
    case 17: {
      udt_syn_packet p;
      udt_extract_syn_cmd(b, n, &p);
      break;
    }
    case 18: {
      udt_data_packet p;
      if (udt_extract_advanced_data_cmd(b, n, &p) != 0) break;
      inside(p._payload, buf);
      // The payload must end exactly where the packet does, neither past it nor short of it.
      if (p._payload + p._payload_len != buf.data() + buf.size()) __builtin_trap();
      break;
    }
    case 19: {
      udt_ack_packet p;
      if (udt_extract_advanced_ack_cmd(b, n, &p) != 0) break;
      const char* map = reinterpret_cast<const char*>(p._map);
      inside(map, buf);
      // Bits are rounded up to whole bytes, so 9 bits need 2. The cast makes the sum 64-bit, so a
      // count near the 32-bit limit cannot wrap to a small size and pass.
      if (map + (static_cast<u64>(p._bits) + 7) / 8 != buf.data() + buf.size()) __builtin_trap();
      break;
    }
    case 20: {
      udt_short_packet p;
      // Both readers get the same bytes, whatever the first one answers.
      udt_extract_reset_cmd(b, n, &p);
      udt_extract_keepalive_cmd(b, n, &p);
      break;
    }
    // Only the remainder 16 comes here.
    default: {
      p2p_cmd_header h;
      p2p_read_cmd_header(b, n, &h);
      break;
    }
  }
  return 0;
}
