// Fuzzes the KAD socket's receive handling with a routing table in place and no socket: every
// packet is read field by field, requests are answered from the table (the sends fail and their
// bytes are freed) and senders and contacts may enter the table. Nothing may leak or read past
// the packet.
#include <cstdint>
#include <vector>

#include "common/list.h"
#include "common/map.h"
#include "common/ob_settings.h"
#include "common/set.h"
#include "emule/emule_utility/emule_memory_slab.h"
#include "res_query/dk_res_query/dk_res_query.h"
#include "res_query/dk_res_query/kad_task.h"
#include "res_query/dk_res_query/routing_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  static const bool ready = [] {
    if (settings_initialize() != 0 || list_alloctor_init() != 0 || set_alloctor_init() != 0 ||
        map_alloctor_init() != 0 || emule_init_memory_slab() != 0) {
      return false;
    }
    settings_set_str_item("dk_setting._kad_cfg_path", "");
    return dk_init_module() == 0 && dk_routing_table_create(DK_TYPE_KAD) == 0;
  }();
  if (!ready) return 0;
  std::vector<char> packet(data, data + size);
  kad_recv_handle_recv_packet(0x0100007F, 4672, packet.data(), static_cast<u32>(size));
  return 0;
}
