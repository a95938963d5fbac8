// The DHT and KAD queries of a build without DHT and KAD.
#include "res_query/dk_res_query/dk_res_query.h"

int dk_init_module(void) { return SUCCESS; }

int dk_uninit_module(void) { return SUCCESS; }

int dk_register_qeury(const u8* /*key*/, u32 /*key_len*/, void* /*requester*/,
                      u64 /*file_size*/, u32 /*kind*/) {
  return SUCCESS;
}

int dk_unregister_qeury(void* /*requester*/, u32 /*kind*/) { return SUCCESS; }

int dht_add_routing_nodes(void* /*requester*/, list* /*nodes*/) { return SUCCESS; }

int kad_add_routing_node(u32 /*ip*/, u16 /*udp_port*/, u8 /*version*/) { return SUCCESS; }

int dht_register_res_handler(dht_res_handler /*handler*/) { return SUCCESS; }

int kad_register_res_handler(kad_res_handler /*handler*/) { return SUCCESS; }
