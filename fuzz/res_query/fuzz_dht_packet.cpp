// Fuzzes the DHT socket's receive handling with a routing table in place and no socket: every
// datagram is read as bencode, queries are answered from the table (the sends fail and their
// bytes are freed), answers find no lookup, and senders may enter the table. Nothing may leak
// or read past the datagram.
#include <cstdint>
#include <vector>

#include "bt_download/torrent_parser/bencode.h"
#include "common/list.h"
#include "common/map.h"
#include "common/ob_settings.h"
#include "common/set.h"
#include "res_query/dk_res_query/dht_task.h"
#include "res_query/dk_res_query/dk_res_query.h"
#include "res_query/dk_res_query/routing_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  static const bool ready = [] {
    if (settings_initialize() != 0 || list_alloctor_init() != 0 || set_alloctor_init() != 0 ||
        map_alloctor_init() != 0 || init_bc_slabs() != 0) {
      return false;
    }
    settings_set_str_item("dk_setting._dht_boot_list", "");
    settings_set_str_item("dk_setting._dht_cfg_path", "");
    return dk_init_module() == 0 && dk_routing_table_create(DK_TYPE_DHT) == 0;
  }();
  if (!ready) return 0;
  std::vector<char> datagram(data, data + size);
  dht_recv_handle_recv_packet(0x0100007F, 6881, datagram.data(), static_cast<u32>(size));
  return 0;
}
