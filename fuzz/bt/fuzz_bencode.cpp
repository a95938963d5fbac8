// Fuzzes the bencode reader on any bytes, from memory (a buffer of exactly the input's size, so
// any read past it is caught) and streamed from a file through a small window chosen by the
// first byte. A value that parses is written back, and that encoding must parse again and write
// itself unchanged; the memory and file parses must agree unless the file's window is too small
// for a token.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bt_download/torrent_parser/bencode.h"
#include "common/list.h"
#include "common/map.h"
#include "common/set.h"
#include "fuzz/support/fuzz_memfile.h"

namespace {

bool setup() {
  list_alloctor_init();
  set_alloctor_init();
  map_alloctor_init();
  init_bc_slabs();
  return true;
}

std::string write_back(bc_obj* value) {
  static std::vector<char> out(1 << 20);
  u32 n = 0;
  const int ret = bc_obj_to_str(value, out.data(), static_cast<u32>(out.size()), &n);
  if (ret == OB_ERR_BUFFER_SHORT) return std::string();
  if (ret != 0 || n > out.size()) __builtin_trap();
  return std::string(out.data(), n);
}

// Parses from memory; the encoding written back, or "" with *ret set.
std::string parse_memory(const std::string& bytes, int* ret) {
  std::vector<char> window(bytes.begin(), bytes.end());
  if (window.size() < BC_MIN_WINDOW) window.resize(BC_MIN_WINDOW);
  bc_parser* parser = nullptr;
  if (bc_parser_create(window.data(), static_cast<u32>(window.size()),
                       static_cast<u32>(bytes.size()), &parser) != 0) {
    __builtin_trap();
  }
  bc_obj* value = nullptr;
  *ret = bc_parser_str(parser, &value);
  std::string out;
  if (*ret == 0) {
    u32 used = 0;
    bc_parser_get_used_str_len(parser, &used);
    if (used == 0 || used > bytes.size()) __builtin_trap();
    out = write_back(value);
    bc_obj_uninit(value);
  } else if (value != nullptr) {
    __builtin_trap();
  }
  bc_parser_destory(parser);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setup();
  (void)ready;
  if (size < 1 || size > 100000) return 0;
  const u32 capacity = BC_MIN_WINDOW + data[0] % 64;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  int memory_ret = 0;
  const std::string encoded = parse_memory(bytes, &memory_ret);
  if (memory_ret == 0 && !encoded.empty()) {
    int again_ret = 0;
    if (parse_memory(encoded, &again_ret) != encoded || again_ret != 0) __builtin_trap();
  }

  // The same bytes streamed from a file (in memory) through the small window, hashing and
  // dropping piece hashes and file entries as the torrent parser does.
  const FuzzMemFile file("fuzz_bencode", reinterpret_cast<const uint8_t*>(bytes.data()),
                         bytes.size());
  if (!file.ok()) return 0;
  const char* path = file.path();
  std::vector<char> window(capacity);
  bc_parser* parser = nullptr;
  bc_parser_create(window.data(), capacity, 0, &parser);
  int file_ret = bc_parser_init_file_para(parser, path);
  bc_obj* value = nullptr;
  if (file_ret == 0) {
    bc_parser_init_sha1_para(parser);
    bc_parser_set_pre_parser(parser, data[0] & 0x40);
    bc_parser_piece_hash_set(parser, data[0] & 0x80 ? 0 : 1);
    file_ret = bc_parser_str(parser, &value);
    u8 hash[20];
    bc_parser_get_info_hash(parser, hash);
  }
  if (file_ret == 0) {
    if (memory_ret != 0) __builtin_trap();
    bc_obj_uninit(value);
  } else if (file_ret != BT_ERR_WINDOW_REFILL && !bytes.empty() && memory_ret == 0 &&
             (data[0] & 0xC0) == 0) {
    __builtin_trap();  // with nothing dropped, only a token too long for the window may differ
  }
  bc_parser_destory(parser);
  return 0;
}
