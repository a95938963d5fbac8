// The query functions: argument checks, the command built, committed to its hub's device.
#include "res_query/res_query_interface.h"

#include <cstring>

#include "common/mempool.h"
#include "common/url.h"
#include "res_query/res_query_bt_tracker.h"
#include "res_query/res_query_cmd_builder.h"
#include "res_query/res_query_impl.h"
#include "res_query/res_query_setting.h"
#include "res_query/res_query_test.h"

namespace {

// Length in bytes of the content ids, GCIDs and BitTorrent info hashes handled here. KAD file
// hashes are 16 bytes and do not use it.
constexpr u32 kIdLen = 20;

// Starts a test record with every byte zero, so a field the query does not fill in, or an id
// passed as null, reads as zeros.
res_query_test_query record_of(u32 kind, void* user_data, void* callback) {
  res_query_test_query q;
  std::memset(&q, 0, sizeof q);
  q._kind = kind;
  q._user_data = user_data;
  q._callback = callback;
  return q;
}

// A null id leaves the zeros from record_of in place. The peer hub and tracker queries rely on
// this, since they check only the callback before recording.
void copy_id(u8* out, const u8* id) {
  if (id != nullptr) std::memcpy(out, id, kIdLen);
}

// The destination must hold 1024 bytes: at most 1023 characters are copied, and the last byte is
// set because strncpy adds no terminator when it cuts a text.
void copy_url(char* out, const char* text) {
  if (text == nullptr) return;
  std::strncpy(out, text, 1023);
  out[1023] = '\0';
}

// Builds with build(), then commits to the kind's device.
template <typename Build>
int commit(u32 kind, u16 cmd_id, void* callback, void* user_data, Build build) {
  char* request = nullptr;
  u32 len = 0;
  u32 seq = 0;
  // The builder runs before commit returns, so the lambdas may capture arguments and locals such
  // as plain by reference. Keeping one for later would leave those references dangling.
  int ret = build(&request, &len, &seq);
  // After a failed build nothing is queued and the request is not freed here, so a builder must
  // release its own memory before it reports an error.
  if (ret != SUCCESS) return ret;
  // The request changes owner with this call, which frees it even on failure; freeing it here as
  // well would be a double free.
  return res_query_commit_cmd(rq_device(kind), cmd_id, request, len, callback, user_data, seq);
}

}  // namespace

int init_res_query_module(void) {
  rq_devices_init();
  int ret = init_res_query_setting();
  if (ret != SUCCESS) return ret;
  ret = init_bt_tracker();
  if (ret != SUCCESS) return ret;
  return dk_init_module();
}

// The devices stop first, and commands still in flight outlive this call until their cancellation
// comes back or the forced close frees them. Only the result of the last step is returned.
int uninit_res_query_module(void) {
  rq_devices_uninit();
  res_query_test_module_stop();
  uninit_bt_tracker();
  return dk_uninit_module();
}

int res_query_update_hub(void) {
  rq_devices_check_timeout();
  return SUCCESS;
}

int force_close_res_query_module_res(void) {
  rq_devices_force_close();
  dk_force_release();
  return SUCCESS;
}

int res_query_register_add_resource_handler(res_query_add_server_res_handler server_handler,
                                            res_query_add_peer_res_handler peer_handler) {
  rq_set_add_resource_handlers(server_handler, peer_handler);
  return SUCCESS;
}

int res_query_shub_by_cid(void* user_data, res_query_shub_handler callback, const u8* cid,
                          u64 file_size, u32 by_gcid, const void* url_or_gcid, u32 flag,
                          u32 count, u8 bonus, u32 query_times, u8 extra) {
  if (callback == nullptr || cid == nullptr || url_or_gcid == nullptr) {
    return RQ_ERR_INVALID_ARGUMENT;
  }
  const char* url = static_cast<const char*>(url_or_gcid);
  // The length is measured only for a URL, because a GCID is 20 raw bytes with no terminator for
  // strlen to find. Exactly RQ_MAX_QUERY_URL_LEN characters are allowed, as the text is not copied
  // into a fixed buffer on the way to the builder.
  if (!by_gcid && std::strlen(url) > RQ_MAX_QUERY_URL_LEN) return -1;
  void* cb = reinterpret_cast<void*>(callback);
  // When the test recorder takes queries, the call ends with a record and nothing reaches a
  // device. The argument checks come first, so a bad call is refused the same way in both modes.
  if (res_query_test_takes()) {
    res_query_test_query q = record_of(RQ_KIND_SHUB, user_data, cb);
    copy_id(q._cid, cid);
    q._file_size = file_size;
    q._by_gcid = by_gcid;
    if (by_gcid) {
      copy_id(q._gcid, static_cast<const u8*>(url_or_gcid));
    } else {
      copy_url(q._url, url);
    }
    return res_query_test_record(&q);
  }
  rq_shub_query q{};
  // Bit 0 marks a query by content id, bit 1 is set when flag is 0, and bit 2 says that first
  // holds a GCID instead of a URL. With flag 0 and a GCID the type is 1 + 2 + 4 = 7; with flag 1
  // and a URL it is 1.
  q.query_type = static_cast<u8>(1 | (flag == 0 ? 2 : 0) | (by_gcid ? 4 : 0));
  q.first = url;
  q.first_len = by_gcid ? kIdLen : static_cast<u32>(std::strlen(url));
  q.cid = cid;
  q.file_size = file_size;
  q.second = q.ref = RQ_PLACEHOLDER_URL;
  // sizeof counts the terminating zero, so 1 is taken off to send the text alone.
  q.second_len = q.ref_len = sizeof(RQ_PLACEHOLDER_URL) - 1;
  q.count = count;
  q.bonus = bonus;
  q.query_times = query_times;
  q.extra = extra;
  return commit(RQ_KIND_SHUB, RQ_CMD_SHUB_QUERY, cb, user_data, [&](char** out, u32* len, u32* seq) {
    return rq_build_shub_query(&q, out, len, seq);
  });
}

int res_query_shub_by_url(void* user_data, res_query_shub_handler callback, const char* url,
                          const char* ref_url, u32 flag, u32 count, u8 bonus, u32 query_times) {
  // The limit is one character tighter than in res_query_shub_by_cid, because the URL must fit
  // into plain together with its terminator. These checks precede the callback check, so a bad URL
  // without a callback answers -1, not 8194.
  if (url == nullptr || std::strlen(url) >= RQ_MAX_QUERY_URL_LEN ||
      (ref_url != nullptr && std::strlen(ref_url) >= RQ_MAX_QUERY_URL_LEN)) {
    return -1;
  }
  if (callback == nullptr) return RQ_ERR_INVALID_ARGUMENT;
  void* cb = reinterpret_cast<void*>(callback);
  if (res_query_test_takes()) {
    res_query_test_query q = record_of(RQ_KIND_SHUB, user_data, cb);
    copy_url(q._url, url);
    return res_query_test_record(&q);
  }
  // The hub learns the address, never the credentials in it.
  char plain[RQ_MAX_QUERY_URL_LEN];
  if (url_object_to_noauth_string(url, plain, sizeof plain) != 0) copy_url(plain, url);
  rq_shub_query q{};
  // Bit 0 stays clear since there is no content id, and q.cid keeps the null from the initialiser.
  // The type is therefore 2 for flag 0, else 0.
  q.query_type = static_cast<u8>(flag == 0 ? 2 : 0);
  q.first = q.second = plain;
  q.first_len = q.second_len = static_cast<u32>(std::strlen(plain));
  // A missing referrer is replaced by a real string because the next line calls strlen on it.
  q.ref = ref_url != nullptr ? ref_url : "";
  q.ref_len = static_cast<u32>(std::strlen(q.ref));
  q.count = count;
  q.bonus = bonus;
  q.query_times = query_times;
  return commit(RQ_KIND_SHUB, RQ_CMD_SHUB_QUERY, cb, user_data, [&](char** out, u32* len, u32* seq) {
    return rq_build_shub_query(&q, out, len, seq);
  });
}

int res_query_phub(void* user_data, res_query_phub_handler callback, const u8* cid,
                   const u8* gcid, u64 file_size, u8 count, u8 net_kind) {
  if (callback == nullptr) return RQ_ERR_INVALID_ARGUMENT;
  void* cb = reinterpret_cast<void*>(callback);
  if (res_query_test_takes()) {
    res_query_test_query q = record_of(RQ_KIND_PHUB, user_data, cb);
    copy_id(q._cid, cid);
    copy_id(q._gcid, gcid);
    q._file_size = file_size;
    return res_query_test_record(&q);
  }
  return commit(RQ_KIND_PHUB, RQ_CMD_PHUB_QUERY, cb, user_data, [&](char** out, u32* len, u32* seq) {
    return rq_build_phub_query(cid, gcid, file_size, count, net_kind, out, len, seq);
  });
}

int res_query_tracker(void* user_data, res_query_tracker_handler callback, u32 cookie,
                      const u8* gcid, u64 file_size, u8 count, u32, u32 four_bytes, u16 last) {
  if (callback == nullptr) return RQ_ERR_INVALID_ARGUMENT;
  void* cb = reinterpret_cast<void*>(callback);
  if (res_query_test_takes()) {
    res_query_test_query q = record_of(RQ_KIND_TRACKER, user_data, cb);
    copy_id(q._gcid, gcid);
    q._file_size = file_size;
    return res_query_test_record(&q);
  }
  return commit(RQ_KIND_TRACKER, RQ_CMD_TRACKER_QUERY, cb, user_data,
                [&](char** out, u32* len, u32* seq) {
                  return rq_build_tracker_query(cookie, gcid, file_size, count, four_bytes, last,
                                                out, len, seq);
                });
}

int res_query_bt_info(void* user_data, res_query_bt_info_handler callback, const u8* info_hash,
                      u32 file_index, u32 flag, u32 query_times) {
  if (callback == nullptr || info_hash == nullptr) return RQ_ERR_INVALID_ARGUMENT;
  void* cb = reinterpret_cast<void*>(callback);
  if (res_query_test_takes()) {
    res_query_test_query q = record_of(RQ_KIND_BT_HUB, user_data, cb);
    // The record keeps the info hash in its content id field.
    copy_id(q._cid, info_hash);
    return res_query_test_record(&q);
  }
  return commit(RQ_KIND_BT_HUB, RQ_CMD_BT_INFO_QUERY, cb, user_data,
                [&](char** out, u32* len, u32* seq) {
                  // The builder takes query_times before flag, the reverse of this function's own
                  // order. Both are u32, so the compiler would not notice a swap.
                  return rq_build_bt_info_query(info_hash, file_index, query_times, flag, out,
                                                len, seq);
                });
}

int res_query_cdn_manager(u32, const u8* gcid, u64 file_size, res_query_cdn_handler callback,
                          void* user_data) {
  if (callback == nullptr || gcid == nullptr) return RQ_ERR_INVALID_ARGUMENT;
  void* cb = reinterpret_cast<void*>(callback);
  if (res_query_test_takes()) {
    res_query_test_query q = record_of(RQ_KIND_CDN_MANAGER, user_data, cb);
    copy_id(q._gcid, gcid);
    q._file_size = file_size;
    return res_query_test_record(&q);
  }
  return commit(RQ_KIND_CDN_MANAGER, RQ_CMD_CDN_MANAGER_QUERY, cb, user_data,
                [&](char** out, u32* len, u32* seq) {
                  // Only the GCID goes into the request; the file size is used just for the test
                  // record.
                  return rq_build_cdn_manager_query(gcid, out, len, seq);
                });
}

int res_query_commit_request(u32 kind, u32 sequence, char** request, u32 length,
                             res_query_emule_handler callback, void* user_data) {
  if (request == nullptr) return RQ_ERR_INVALID_ARGUMENT;
  // The block is taken from the caller before the checks, so *request is null afterwards on
  // success and failure alike and the caller cannot free it twice. Only a null request pointer
  // leaves nothing to take.
  char* owned = *request;
  *request = nullptr;
  if (kind != RQ_KIND_EMULE_HUB || callback == nullptr || owned == nullptr || length == 0) {
    ob_free(owned);
    // A wrong kind wins over the other faults: it answers -1 even when the callback is missing
    // too.
    return kind != RQ_KIND_EMULE_HUB ? -1 : RQ_ERR_INVALID_ARGUMENT;
  }
  return res_query_commit_cmd(rq_device(RQ_KIND_EMULE_HUB), 0, owned, length,
                              reinterpret_cast<void*>(callback), user_data, sequence);
}

int res_query_cancel(void* user_data, u32 kind) {
  switch (kind) {
    case RQ_KIND_BT_TRACKER:
      return bt_tracker_cancel_query(user_data);
    case RQ_KIND_DHT:
      return dk_unregister_qeury(user_data, DK_TYPE_DHT);
    case RQ_KIND_KAD:
      return dk_unregister_qeury(user_data, DK_TYPE_KAD);
    default: {
      // Both places are asked before the result is formed, so a match in the recorder does not
      // keep the device's commands from being cancelled. The conventions differ: the recorder
      // reports a match as non-zero, the device as 0.
      const s32 recorded = res_query_test_cancel(user_data, kind);
      const int on_device = rq_device_cancel(rq_device(kind), user_data);
      return recorded != 0 || on_device == SUCCESS ? SUCCESS : -1;
    }
  }
}

int res_query_dht(void* user_data, const u8* info_hash) {
  // A DHT search has no file size, so 0 is passed; the type argument tells it from a KAD search.
  return dk_register_qeury(info_hash, kIdLen, user_data, 0, DK_TYPE_DHT);
}

int res_query_kad(void* user_data, const u8* file_hash, u64 file_size) {
  return dk_register_qeury(file_hash, 16, user_data, file_size, DK_TYPE_KAD);
}

int res_query_add_dht_nodes(void* task, list* nodes) { return dht_add_routing_nodes(task, nodes); }

int res_query_add_kad_node(u32 ip, u16 port, u8 version) {
  return kad_add_routing_node(ip, port, version);
}

// res_query_dht takes no callback, so this one handler receives the peers of all DHT searches and
// tells them apart by user data.
int res_query_register_dht_res_handler(dht_res_handler handler) {
  return dht_register_res_handler(handler);
}

int res_query_register_kad_res_handler(kad_res_handler handler) {
  return kad_register_res_handler(handler);
}
