#include "connect_manager/cm_kind_table.h"

#include <array>

#include "bt_download/bt_data_pipe.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/resource.h"
#include "emule/emule_pipe.h"
#include "ftp_data_pipe/ftp_data_pipe.h"
#include "http_data_pipe/http_data_pipe.h"
#include "http_data_pipe/http_resource.h"
#include "p2p_data_pipe/p2p_data_pipe.h"

namespace {

u32 no_range(resource*) { return 0; }
s32 no_file_name(resource*, char*, u32, u32) { return 0; }

int http_res_create(const char* url, u32 url_len, const char* ref, u32 ref_len, u32 is_origin,
                    resource** out) {
  http_resource* res = nullptr;
  const int ret = http_resource_create(url, url_len, ref, ref_len, is_origin, &res);
  *out = ret == SUCCESS ? &res->_base : nullptr;
  return ret;
}
int http_res_destroy(resource** res) {
  http_resource* http = reinterpret_cast<http_resource*>(*res);
  const int ret = http_resource_destroy(&http);
  *res = nullptr;
  return ret;
}
u32 http_res_range(resource* res) {
  return http_resource_is_support_range(reinterpret_cast<http_resource*>(res));
}
s32 http_res_file_name(resource* res, char* buffer, u32 size, u32 must) {
  return http_resource_get_file_name(reinterpret_cast<http_resource*>(res), buffer, size, must);
}

// FTP sources have no referrer.
int ftp_res_create(const char* url, u32 url_len, const char*, u32, u32 is_origin, resource** out) {
  ftp_resource* res = nullptr;
  const int ret = ftp_resource_create(url, url_len, is_origin, &res);
  *out = ret == SUCCESS ? &res->_base : nullptr;
  return ret;
}
int ftp_res_destroy(resource** res) {
  ftp_resource* ftp = reinterpret_cast<ftp_resource*>(*res);
  const int ret = ftp_resource_destroy(&ftp);
  *res = nullptr;
  return ret;
}
u32 ftp_res_range(resource* res) {
  return ftp_resource_is_support_range(reinterpret_cast<ftp_resource*>(res));
}
s32 ftp_res_file_name(resource* res, char* buffer, u32 size, u32 must) {
  return ftp_resource_get_file_name(reinterpret_cast<ftp_resource*>(res), buffer, size, must);
}

int p2p_create(void* dm, resource* res, data_pipe** out) {
  return p2p_pipe_create(dm, res, out, nullptr);
}
int bt_create(void* dm, resource* res, data_pipe** out) {
  return bt_pipe_create(static_cast<bt_data_manager*>(dm), res, out);
}
int emule_create(void* dm, resource* res, data_pipe** out) {
  return emule_pipe_create(out, static_cast<emule_data_manager*>(dm), res);
}

constexpr cm_kind_ops kP2p{nullptr,         p2p_resource_create, nullptr,           nullptr,
                           p2p_resource_destroy, no_range,       no_file_name,      p2p_create,
                           p2p_pipe_open,   p2p_pipe_close,      p2p_pipe_get_speed};
constexpr cm_kind_ops kHttp{http_res_create,  nullptr,          nullptr,
                            nullptr,          http_res_destroy, http_res_range,
                            http_res_file_name, http_pipe_create, http_pipe_open,
                            http_pipe_close,  http_pipe_get_speed};
constexpr cm_kind_ops kFtp{ftp_res_create,  nullptr,         nullptr,
                           nullptr,         ftp_res_destroy, ftp_res_range,
                           ftp_res_file_name, ftp_pipe_create, ftp_pipe_open,
                           ftp_pipe_close,  ftp_pipe_get_speed};
constexpr cm_kind_ops kBt{nullptr,          nullptr,             bt_resource_create, nullptr,
                          bt_resource_destroy, no_range,         no_file_name,       bt_create,
                          bt_pipe_open,     bt_pipe_close,       bt_pipe_get_speed};
constexpr cm_kind_ops kEmule{nullptr,       nullptr,             nullptr,
                             emule_resource_create, emule_resource_destroy, no_range,
                             no_file_name,  emule_create,        emule_pipe_open,
                             emule_pipe_close, emule_pipe_get_speed};

constexpr std::array<cm_kind_ops, CM_KIND_COUNT> kDefaults{kP2p, kHttp, kFtp, kBt, kEmule};

std::array<cm_kind_ops, CM_KIND_COUNT> g_kinds = kDefaults;

}  // namespace

s32 cm_kind_index_of_resource(u32 resource_kind) {
  return resource_kind >= P2P_RESOURCE && resource_kind <= EMULE_RESOURCE_TYPE
             ? static_cast<s32>(resource_kind - P2P_RESOURCE)
             : -1;
}

s32 cm_kind_index_of_pipe(u32 pipe_kind) {
  return pipe_kind >= P2P_PIPE && pipe_kind <= EMULE_PIPE ? static_cast<s32>(pipe_kind - P2P_PIPE)
                                                          : -1;
}

const cm_kind_ops* cm_kind_ops_at(s32 index) {
  return index >= 0 && index < CM_KIND_COUNT ? &g_kinds[static_cast<size_t>(index)] : nullptr;
}

const cm_kind_ops* cm_kind_ops_of_resource(const resource* res) {
  return res != nullptr ? cm_kind_ops_at(cm_kind_index_of_resource(res->_resource_type))
                        : nullptr;
}

const cm_kind_ops* cm_kind_ops_of_pipe(const data_pipe* pipe) {
  return pipe != nullptr ? cm_kind_ops_at(cm_kind_index_of_pipe(pipe->_data_pipe_type))
                         : nullptr;
}

void cm_kind_table_set(s32 index, const cm_kind_ops* ops) {
  if (index < 0 || index >= CM_KIND_COUNT) return;
  g_kinds[static_cast<size_t>(index)] = ops != nullptr ? *ops : kDefaults[static_cast<size_t>(index)];
}

void cm_kind_table_reset(void) { g_kinds = kDefaults; }

