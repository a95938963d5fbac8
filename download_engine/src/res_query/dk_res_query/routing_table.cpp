/*
 * Holds one routing table per Kademlia kind in a global slot and drives it from a periodic tick.
 * Creation reads the saved file, which gives the local id and queues pings to the saved nodes, and
 * then builds the bucket tree around that id. Each tick works from one node count: it moves the
 * state on, queues and sends pings, adds lookups for buckets the tree picks and advances the
 * running lookups. Searches and saves go through the tree by XOR distance from the local id. The
 * slot is filled only after creation succeeds and cleared before the table is freed, so rt_ptr
 * gives a whole table or null.
 */
#include "res_query/dk_res_query/routing_table.h"

#include <vector>

#include "common/bytebuffer.h"
#include "interface/ob_fs.h"
#include "interface/ob_os.h"
#include "res_query/dk_res_query/dk_res_query.h"
#include "res_query/dk_res_query/dk_setting.h"

namespace {

// Indexed by kind; a null slot means that no table of that kind is up.
dk_routing_table* g_tables[2] = {nullptr, nullptr};

u32 id_length(u32 kind) { return kind == DK_TYPE_DHT ? DK_DHT_ID_LEN : DK_KAD_ID_LEN; }

const char* cfg_path(u32 kind) {
  return kind == DK_TYPE_DHT ? g_dk_setting._dht_cfg_path : g_dk_setting._kad_cfg_path;
}

u32 save_count(u32 kind) {
  return kind == DK_TYPE_DHT ? g_dk_setting._dht_peer_save_num : g_dk_setting._kad_peer_save_num;
}

// Starts a lookup that the table owns: it joins _lookups only after fnh_init succeeds, and a
// failed one is destroyed here. The target's length goes over in bytes, so a 160-bit id is passed
// as 20.
int add_lookup(dk_routing_table* table, const k_distance* target) {
  find_node_handler* lookup = nullptr;
  int ret = fnh_create(&lookup);
  if (ret != SUCCESS) return ret;
  ret = fnh_init(table->_kind, lookup, k_distance_bytes(target), k_distance_bit_count(target) / 8,
                 FNH_TYPE_TABLE);
  if (ret != SUCCESS) {
    fnh_destory(lookup);
    return ret;
  }
  table->_lookups.push_back(lookup);
  return SUCCESS;
}

int rt_find_myself(dk_routing_table* table) { return add_lookup(table, &table->_local_id); }

// Keeps two lookups from chasing the same bucket target. The bit counts are compared first, so
// only targets of equal length are compared by value.
bool rt_is_target_exist(const dk_routing_table* table, const k_distance* target) {
  for (const find_node_handler* lookup : table->_lookups) {
    if (k_distance_bit_count(fnh_get_target(lookup)) == k_distance_bit_count(target) &&
        k_distance_compare(fnh_get_target(lookup), target) == 0) {
      return true;
    }
  }
  return false;
}

// Once the table has left the starting state this is just the periodic save. Before that it
// repeats the boot: reloading the file queues its nodes for another ping but leaves the local id
// alone. Creation already counts as one attempt, so a maximum of 3 leaves two rounds here, after
// which a table still starting does nothing more.
int rt_handle_root_node(dk_routing_table* table) {
  if (table->_state != RT_STARTING) return rt_save_to_cfg(table);
  if (table->_boot_attempts >= g_dk_setting._ping_root_node_max_times) return SUCCESS;
  rt_load_from_cfg(table);
  if (table->_kind == DK_TYPE_DHT) ph_ping_dht_boot_host();
  ++table->_boot_attempts;
  return SUCCESS;
}

// Two rhythms meet here: ageing nodes are collected only every _ping_tick_cycle ticks, while the
// queue is flushed on every call, so pings queued from elsewhere do not wait for the cycle. A
// cycle of 0 turns the collecting off and also keeps the modulo from dividing by zero.
int rt_update_ping_handler(dk_routing_table* table) {
  if (g_dk_setting._ping_tick_cycle != 0 && table->_tick_count % g_dk_setting._ping_tick_cycle == 0 &&
      g_dk_setting._once_ping_num != 0) {
    u32 now = 0;
    ob_time(&now);
    std::vector<k_node*> old;
    kb_get_old_node_list(table->_root, now, g_dk_setting._node_old_time,
                         g_dk_setting._node_max_old_time, &old);
    for (const k_node* node : old) {
      // Only KAD nodes carry a version; DHT pings are queued with 0.
      ph_ping_node(&table->_ping, node->_ip, node->_port,
                   table->_kind == DK_TYPE_KAD ? node->_version : 0);
    }
  }
  return ph_update(&table->_ping);
}

int rt_add_find_node_list(dk_routing_table* table) {
  const u32 cycle = g_dk_setting._find_empty_bucket_cycle;
  // Runs in the middle of the cycle: with a cycle of 10 it acts on ticks 5, 15 and 25, and with a
  // cycle of 1 on every tick. The test for 0 must come first because of the modulo.
  if (cycle == 0 || table->_tick_count % cycle != cycle / 2) return SUCCESS;
  const u32 most = g_dk_setting._empty_bucket_find_node_max_num;
  if (table->_lookups.size() >= most) return SUCCESS;
  std::vector<k_bucket*> empty;
  kb_get_bucket_list(table->_root, most, &empty);
  for (k_bucket* leaf : empty) {
    k_distance target{};
    if (kb_get_bucket_find_node_id(leaf, &target) != SUCCESS) continue;
    if (!rt_is_target_exist(table, &target)) add_lookup(table, &target);
    k_distance_uninit(&target);
  }
  return SUCCESS;
}

void rt_update_find_node_list(dk_routing_table* table) {
  for (find_node_handler* lookup : table->_lookups) fnh_update(lookup);
  // The predicate also destroys the lookup. That works because erase_if applies it exactly once to
  // each element and then drops the pointers for which it answered true.
  std::erase_if(table->_lookups, [](find_node_handler* lookup) {
    if (fnh_get_status(lookup) != FNH_ENDED) return false;
    fnh_destory(lookup);
    return true;
  });
}

// Also serves a creation that failed halfway. The tree was created with the addresses of _local_id
// and _setting, so it goes before the id and before the table that holds both.
void free_table(dk_routing_table* table) {
  for (find_node_handler* lookup : table->_lookups) fnh_destory(lookup);
  table->_lookups.clear();
  ph_uninit(&table->_ping);
  kb_destory(table->_root);
  k_distance_uninit(&table->_local_id);
  delete table;
}

}  // namespace

int dk_routing_table_create(u32 kind) {
  // Must come before the slot is read, since kind is the array index. A second create for the same
  // kind is a success that changes nothing.
  if (kind > DK_TYPE_KAD) return -1;
  if (g_tables[kind] != nullptr) return SUCCESS;
  auto* table = new dk_routing_table;
  table->_kind = kind;
  if (kind == DK_TYPE_DHT) {
    table->_setting = {g_dk_setting._dht_bucket_max_level, g_dk_setting._dht_bucket_min_level,
                       g_dk_setting._dht_bucket_k, g_dk_setting._can_split_max_distance, kind};
  } else {
    table->_setting = {g_dk_setting._kad_bucket_max_level, g_dk_setting._kad_bucket_min_level,
                       g_dk_setting._kad_bucket_k, g_dk_setting._can_split_max_distance, kind};
  }
  // The queue has to be ready before the load, which puts the file's nodes into it.
  ph_init(&table->_ping, kind);
  // The id comes from the file, or is made; the tree measures against it.
  int ret = rt_load_from_cfg(table);
  if (ret == SUCCESS) ret = kb_create_root(&table->_setting, &table->_local_id, &table->_root);
  if (ret != SUCCESS) {
    free_table(table);
    return ret;
  }
  g_tables[kind] = table;
  if (kind == DK_TYPE_DHT) ph_ping_dht_boot_host();
  ++table->_boot_attempts;
  return SUCCESS;
}

// The save needs the tree, so it comes first; its result is ignored and the table goes away even
// if the file could not be written. A kind without a table is a success.
int dk_routing_table_destory(u32 kind) {
  dk_routing_table* table = rt_ptr(kind);
  if (table == nullptr) return SUCCESS;
  rt_save_to_cfg(table);
  g_tables[kind] = nullptr;
  free_table(table);
  return SUCCESS;
}

// The range test protects the array index, so an unknown kind gives null just like a table that
// was not created.
dk_routing_table* rt_ptr(u32 kind) { return kind > DK_TYPE_KAD ? nullptr : g_tables[kind]; }

u32 rt_node_count(const dk_routing_table* table) { return kb_node_count(table->_root); }

// The count is taken once, so one tick decides everything on the same number. With limits of, say,
// 10 and 100 nodes, a count of 11 to 99 starts the lookup for the local id once, on leaving the
// starting state, and 100 makes the table ready, even straight from starting. Nothing here lowers
// the state again, but bucket lookups resume if a ready table falls below 100.
int rt_update(dk_routing_table* table) {
  const u32 count = rt_node_count(table);
  ++table->_tick_count;
  if (table->_state == RT_STARTING && count > g_dk_setting._ping_inited_node_num &&
      count < g_dk_setting._avg_node_num) {
    rt_find_myself(table);
    table->_state = RT_SEARCHING;
  }
  if (g_dk_setting._root_node_interval != 0 &&
      table->_tick_count % g_dk_setting._root_node_interval == 0) {
    rt_handle_root_node(table);
  }
  rt_update_ping_handler(table);
  if (count >= g_dk_setting._avg_node_num) {
    table->_state = RT_READY;
  } else if (count > g_dk_setting._ping_inited_node_num) {
    rt_add_find_node_list(table);
  }
  // Comes after the adding step, so a lookup added in this tick also gets its first update in it.
  rt_update_find_node_list(table);
  return SUCCESS;
}

int rt_add_rout_node(dk_routing_table* table, k_node* node) {
  if (table == nullptr || node == nullptr) return -1;
  return kb_add_node(table->_root, node, 1);
}

int rt_get_nearest_nodes(dk_routing_table* table, const k_distance* target,
                         std::vector<k_node*>* out, u32* count) {
  k_distance distance{};
  // The tree is searched by distance from the local id, not by id, so the target is converted
  // first: local id 0101 and target 0110 give distance 0011.
  int ret = k_distance_xor(&table->_local_id, target, &distance);
  if (ret != SUCCESS) return ret;
  ret = kb_get_nearst_node(table->_root, &distance, out, count);
  k_distance_uninit(&distance);
  return ret;
}

const k_distance* rt_get_local_id(const dk_routing_table* table) { return &table->_local_id; }

int rt_ping_node(u32 kind, u32 ip, u16 port, u8 version, u32 force) {
  dk_routing_table* table = rt_ptr(kind);
  if (table == nullptr) return DK_ERR_NO_ROUTING_TABLE;
  // The caller gets success here although nothing was queued.
  if (force != 1 && table->_state == RT_READY) return SUCCESS;
  return ph_ping_node(&table->_ping, ip, port, version);
}

int rt_distance_calc(u32 kind, const k_distance* id, k_distance* out) {
  dk_routing_table* table = rt_ptr(kind);
  if (table == nullptr || id == nullptr) return -1;
  return k_distance_xor(&table->_local_id, id, out) == SUCCESS ? SUCCESS : -1;
}

int rt_is_ready(u32 kind) {
  const dk_routing_table* table = rt_ptr(kind);
  return table != nullptr && table->_state == RT_READY ? 1 : 0;
}

// Builds the whole file in memory and writes it at offset 0. The size is known beforehand: 10 DHT
// nodes take 20 + 4 + 6 * 10 = 84 bytes, 10 KAD nodes 16 + 4 + 7 * 10 = 90.
int rt_save_to_cfg(dk_routing_table* table) {
  const u32 id_len = id_length(table->_kind);
  const u32 entry = table->_kind == DK_TYPE_KAD ? 7 : 6;
  std::vector<k_node*> nodes;
  u32 missing = save_count(table->_kind);
  // The nodes nearest to the local id: those at the distance nearest to 0.
  const std::vector<u8> zero(id_len, 0);
  k_distance distance{};
  if (k_distance_init_with_bytes(&distance, zero.data(), id_len) == SUCCESS) {
    kb_get_nearst_node(table->_root, &distance, &nodes, &missing);
  }
  k_distance_uninit(&distance);
  std::vector<char> bytes(id_len + 4 + entry * nodes.size());
  char* cursor = bytes.data();
  s32 room = static_cast<s32>(bytes.size());
  ob_set_bytes(&cursor, &room, reinterpret_cast<const char*>(k_distance_bytes(&table->_local_id)),
               static_cast<s32>(id_len));
  ob_set_int32_to_lt(&cursor, &room, static_cast<s32>(nodes.size()));
  for (const k_node* node : nodes) {
    ob_set_bytes(&cursor, &room, reinterpret_cast<const char*>(&node->_ip), 4);
    // The cast keeps the bits: port 50000 passes as -15536 and reads back as 50000.
    ob_set_int16_to_lt(&cursor, &room, static_cast<s16>(node->_port));
    if (table->_kind == DK_TYPE_KAD) ob_set_int8(&cursor, &room, static_cast<s8>(node->_version));
  }
  ob_file file{};
  int ret = ob_open_ex(cfg_path(table->_kind), OB_OPEN_RDWR_CREATE, &file);
  if (ret != SUCCESS) return ret;
  u32 written = 0;
  ret = ob_pwrite(file, bytes.data(), static_cast<u32>(bytes.size()), 0, &written);
  // Cuts off the tail of an older, longer file, which would otherwise stay behind the new entries.
  if (ret == SUCCESS) ret = ob_truncate_file(file, bytes.size());
  ob_close_ex(file);
  return ret;
}

// A file that cannot be opened or read, or that has 1048576 bytes or more, counts as empty. That
// is no error: without an id in the file a new one is generated.
int rt_load_from_cfg(dk_routing_table* table) {
  const u32 kind = table->_kind;
  const u32 id_len = id_length(kind);
  std::vector<char> bytes;
  ob_file file{};
  if (ob_open_ex(cfg_path(kind), OB_OPEN_RDONLY, &file) == SUCCESS) {
    u64 size = 0;
    if (ob_filesize(file, &size) == SUCCESS && size < (1u << 20)) {
      bytes.resize(size);
      u32 got = 0;
      if (size != 0 && ob_pread(file, bytes.data(), static_cast<u32>(size), 0, &got) == SUCCESS) {
        bytes.resize(got);
      } else {
        bytes.clear();
      }
    }
    ob_close_ex(file);
  }
  // Sized for the longer DHT id, so it holds the id of either kind.
  u8 id[DK_DHT_ID_LEN] = {};
  u32 has_id = 0;
  rt_parse_cfg(kind, bytes.data(), static_cast<u32>(bytes.size()), id, &has_id, &table->_ping);
  // A table that already has its id keeps it, since the tree is built on it; a reload only queues
  // pings.
  if (k_distance_bit_count(&table->_local_id) != 0) return SUCCESS;
  if (has_id == 0) {
    const int ret = k_node_generate_id(id, id_len);
    if (ret != SUCCESS) return ret;
  }
  return k_distance_init_with_bytes(&table->_local_id, id, id_len);
}

// The stored count is only an upper limit, as the loop also ends at the first entry that is cut
// short. A DHT file with count 3 but only 15 bytes after it queues two nodes of 6 bytes, finds 3
// bytes where an address needs 4, and answers 2.
u32 rt_parse_cfg(u32 kind, const char* bytes, u32 length, u8* id, u32* has_id,
                 ping_handler* queue) {
  char* cursor = const_cast<char*>(bytes);
  s32 left = static_cast<s32>(length);
  *has_id = ob_get_bytes(&cursor, &left, reinterpret_cast<char*>(id),
                         static_cast<s32>(id_length(kind))) == SUCCESS ? 1 : 0;
  u32 count = 0;
  if (*has_id == 0 || ob_get_int32_from_lt(&cursor, &left, &count) != SUCCESS) return 0;
  u32 read = 0;
  for (; read < count; ++read) {
    u32 ip = 0;
    u16 port = 0;
    u8 version = 0;
    if (ob_get_bytes(&cursor, &left, reinterpret_cast<char*>(&ip), 4) != SUCCESS) break;
    if (ob_get_int16_from_lt(&cursor, &left, &port) != SUCCESS) break;
    if (kind == DK_TYPE_KAD && ob_get_int8(&cursor, &left, &version) != SUCCESS) break;
    ph_ping_node(queue, ip, port, version);
  }
  return read;
}
