// Fuzzes every peer wire extractor on any bytes (a heap copy of exactly the input's size, so any
// read past it is caught). The first byte picks the extractor. Fixed-size messages must succeed
// exactly when their size is right, and what they read must build back into the same bytes; the
// extension extractors must hand out only bytes inside the message.
#include <cstdint>
#include <cstring>
#include <vector>

#include "bt_download/bt_data_pipe/bt_cmd.h"
#include "bt_download/torrent_parser/bencode.h"
#include "common/list.h"
#include "common/map.h"
#include "common/mempool.h"
#include "common/set.h"

namespace {

bool setup() {
  list_alloctor_init();
  set_alloctor_init();
  map_alloctor_init();
  init_bc_slabs();
  return true;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The built message without its length prefix equals the input.
void same_as_built(int ret, char* built, u32 built_len, const char* data, u32 len) {
  check(ret == 0 && built_len == len + 4 && std::memcmp(built + 4, data, len) == 0);
  ob_free(built);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool ready = setup();
  (void)ready;
  if (size < 1 || size > 1 << 16) return 0;
  const u8 which = bytes[0] % 8;
  const u32 len = static_cast<u32>(size - 1);
  char* data = new char[len > 0 ? len : 1];
  if (len > 0) std::memcpy(data, bytes + 1, len);
  char* built = nullptr;
  u32 built_len = 0;
  switch (which) {
    case 0: {
      u8 reserved[8], hash[20], peer[20];
      const int ret = bt_extract_handshake_cmd(data, len, reserved, hash, peer);
      if (ret == 0) check(len == 68 && data[0] == 19 && std::memcmp(data + 28, hash, 20) == 0);
      break;
    }
    case 1: {
      u32 piece = 0;
      const int ret = bt_extract_have_cmd(data, len, &piece);
      check((ret == 0) == (len == 5));
      if (ret == 0 && data[0] == BT_CMD_HAVE) {
        same_as_built(bt_build_have_cmd(&built, &built_len, piece), built, built_len, data, len);
      }
      break;
    }
    case 2: {
      const char* bits = nullptr;
      u32 n = 0;
      check(bt_extract_bitfield_cmd(data, len, &bits, &n) == 0);
      check(n == (len > 0 ? len - 1 : 0) && (n == 0 || bits == data + 1));
      break;
    }
    case 3:
    case 4: {
      bt_piece_data block{};
      const int ret = which == 3
                          ? bt_extract_request_cmd(data, len, &block._index, &block._begin, &block._length)
                          : bt_extract_cancel_cmd(data, len, &block._index, &block._begin, &block._length);
      check((ret == 0) == (len == 13));
      if (ret == 0 && data[0] == BT_CMD_REQUEST) {
        same_as_built(bt_build_request_cmd(&built, &built_len, &block), built, built_len, data, len);
      } else if (ret == 0 && data[0] == BT_CMD_CANCEL) {
        same_as_built(bt_build_cancel_cmd(&built, &built_len, &block), built, built_len, data, len);
      }
      break;
    }
    case 5: {
      u32 index = 0, begin = 0;
      u16 port = 0;
      check((bt_extract_piece_cmd(data, len, &index, &begin) == 0) == (len == 9));
      check((bt_extract_port_cmd(data, len, &port) == 0) == (len == 3));
      break;
    }
    case 6: {
      u32 number = 0, metadata_size = 0;
      bt_extract_ex_handshake_cmd(data, len, &number, &metadata_size);
      break;
    }
    case 7: {
      u32 piece = 0;
      const char* at = nullptr;
      u32 n = 0;
      if (bt_extract_metadata(data, len, &piece, &at, &n) == 0) {
        check(n <= len && (n == 0 || (at >= data && at + n == data + len)));
      }
      break;
    }
  }
  delete[] data;
  return 0;
}
