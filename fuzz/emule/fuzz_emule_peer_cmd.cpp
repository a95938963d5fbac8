// Fuzzes the readers of the eMule peer packets over a buffer of exactly the input's size (after
// its first byte, which picks the reader and the peer's version), so that any read past it is
// caught: a sending part that is taken must say exactly how much data follows its header, a
// block handed out lies inside the payload, the units of a part bitmap lie inside the file,
// sorted and apart, and an answer of sources holds no more records than its count.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/set.h"
#include "emule/emule_pipe/emule_pipe_cmd.h"
#include "emule/emule_utility/emule_memory_slab.h"
#include "emule/emule_utility/emule_tag.h"

namespace {

bool setup() {
  set_alloctor_init();
  emule_init_memory_slab();
  return true;
}

const u8 kHash[EMULE_HASH_SIZE] = {};  // the file's hash: sixteen zeros

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setup();
  (void)ready;
  if (size < 1 || size > 65536) return 0;
  const u8 pick = data[0];
  std::vector<u8> buf(data + 1, data + size);
  const u8* p = buf.data();
  const u32 n = static_cast<u32>(buf.size());
  switch (pick % 6) {
    case 0: {
      if (n < EMULE_PEER_HEADER) break;
      u8 protocol = 0, opcode = 0;
      u32 length = 0;
      if (emule_peer_parse_header(p, &protocol, &length, &opcode) == 0 &&
          (length == 0 || length + 5 > EMULE_PEER_MAX_PACKET || emule_peer_dispatch_size(opcode, length) > length + 5))
        __builtin_trap();
      break;
    }
    case 1: {
      emule_hello hello{};
      emule_tag_list tags;
      emule_tag_list_init(&tags);
      emule_read_hello_answer(p, n, &hello, &tags);
      emule_peer_options options{};
      emule_peer_options_from_tags(&tags, &options);
      emule_tag_list_uninit(&tags, 1);
      break;
    }
    case 2: {
      const u8 opcode = pick & 0x40 ? EMULE_PEER_SENDING_PART_64 : EMULE_PEER_SENDING_PART;
      const u32 header = opcode == EMULE_PEER_SENDING_PART_64 ? EMULE_SENDING_PART_HEADER_64 : EMULE_SENDING_PART_HEADER_32;
      if (n < header - EMULE_PEER_HEADER + 4) break;
      u32 length_field = 0;
      std::memcpy(&length_field, p, 4);  // the packet's length field comes first here
      u64 start = 0, end = 0;
      if (emule_read_sending_part(opcode, p + 4, length_field, kHash, &start, &end) == 0 &&
          (end < start || end - start != static_cast<u64>(length_field) + 5 - header))
        __builtin_trap();
      break;
    }
    case 3: {
      u64 starts[3], ends[3];
      emule_read_request_parts(pick & 0x40 ? EMULE_PEER_REQUEST_PARTS_64 : EMULE_PEER_REQUEST_PARTS, p, n, kHash, starts, ends);
      // The answers that hand out a block inside the payload.
      const u8* at = nullptr;
      u32 len = 0;
      if (emule_read_file_name_answer(p, n, kHash, &at, &len) == 0 && len != 0 && (at < p || at + len > p + n))
        __builtin_trap();
      if (emule_read_hash_set_answer(p, n, kHash, &at, &len) == 0 && len != 0 && (at < p || at + len > p + n))
        __builtin_trap();
      if (emule_read_aich_answer(p, n, kHash, &at) == 0 && (at < p || at + 20 > p + n)) __builtin_trap();
      u32 rank = 0;
      emule_read_queue_rank(pick & 0x80 ? EMULE_PEER_EMULE : EMULE_PEER_EDONKEY,
                            pick & 0x40 ? EMULE_PEER_QUEUE_RANKING : EMULE_PEER_REASK_ACK, p, n, &rank);
      break;
    }
    case 4: {
      if (n < 8) break;
      u64 file_size = 0;
      std::memcpy(&file_size, p, 8);
      file_size &= (1ull << 40) - 1;  // up to 1 TiB
      std::vector<range> units;
      u32 consumed = 0;
      if (emule_read_part_bitmap(p + 8, n - 8, file_size, &units, &consumed) == 0) {
        if (consumed > n - 8) __builtin_trap();
        const u64 unit_count = (file_size + EMULE_UNIT_SIZE - 1) / EMULE_UNIT_SIZE;
        u64 last_end = 0;
        for (size_t i = 0; i < units.size(); ++i) {
          const u64 begin = units[i]._index, end = begin + units[i]._num;
          if (units[i]._num == 0 || end > unit_count || (i > 0 && begin <= last_end)) __builtin_trap();
          last_end = end;
        }
      }
      break;
    }
    default: {
      std::vector<emule_exchanged_source> sources;
      emule_read_answer_sources(p, n, kHash, (pick >> 4) % 6, &sources);
      if (n >= 18 && sources.size() > static_cast<size_t>(p[16] | p[17] << 8)) __builtin_trap();
      break;
    }
  }
  if (emule_memory_slab_items_out() != 0) __builtin_trap();
  return 0;
}
