// Fuzzes the reader of the DHT and KAD routing-table files: the first byte picks the kind, the
// rest is the file. The reader never reads past the bytes, takes an id only when the bytes hold
// one, reads no more entries than fit, and queues a ping for each (up to the queue's bound).
#include <cstdint>
#include <vector>

#include "res_query/dk_res_query/dk_res_query.h"
#include "res_query/dk_res_query/dk_setting.h"
#include "res_query/dk_res_query/k_node.h"
#include "res_query/dk_res_query/ping_handler.h"
#include "res_query/dk_res_query/routing_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  static const bool ready = [] {
    g_dk_setting._max_wait_ping_num = 150;
    return k_node_init_slabs() == 0;
  }();
  if (!ready) return 0;
  const u32 kind = data[0] & 1;
  const std::vector<char> file(data + 1, data + size);
  const u32 id_len = kind == DK_TYPE_DHT ? DK_DHT_ID_LEN : DK_KAD_ID_LEN;
  const u32 entry = kind == DK_TYPE_DHT ? 6 : 7;
  ping_handler queue;
  ph_init(&queue, kind);
  u8 id[DK_DHT_ID_LEN] = {};
  u32 has_id = 0;
  const u32 read = rt_parse_cfg(kind, file.data(), static_cast<u32>(file.size()), id, &has_id,
                                &queue);
  if ((has_id != 0) != (file.size() >= id_len)) __builtin_trap();
  const u32 fit = file.size() >= id_len + 4 ? static_cast<u32>(file.size() - id_len - 4) / entry : 0;
  if (read > fit) __builtin_trap();
  if (ph_waiting(&queue) != (read < 151 ? read : 151)) __builtin_trap();
  ph_uninit(&queue);
  return 0;
}
