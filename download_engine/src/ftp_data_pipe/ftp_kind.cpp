// The FTP kind's entry in the connect manager's kind table.
#include "connect_manager/cm_kind_table.h"
#include "ftp_data_pipe/ftp_data_pipe.h"

namespace {

ftp_resource* as_ftp(resource* res) { return reinterpret_cast<ftp_resource*>(res); }

// FTP sources have no referrer.
int create_res(const char* url, u32 url_len, const char*, u32, u32 is_origin, resource** out) {
  ftp_resource* res = nullptr;
  const int ret = ftp_resource_create(url, url_len, is_origin, &res);
  *out = ret == SUCCESS ? &res->_base : nullptr;
  return ret;
}
int destroy_res(resource** res) {
  ftp_resource* ftp = as_ftp(*res);
  const int ret = ftp_resource_destroy(&ftp);
  *res = nullptr;
  return ret;
}
u32 is_support_range(resource* res) { return ftp_resource_is_support_range(as_ftp(res)); }
s32 file_name(resource* res, char* buffer, u32 size, u32 must) {
  return ftp_resource_get_file_name(as_ftp(res), buffer, size, must);
}
s32 change_ranges(data_pipe* pipe, const range* r, s32) { return ftp_pipe_change_ranges(pipe, r); }

// Fields not set stay null: the connect manager asks this kind nothing there.
constexpr cm_kind_ops make_ops() {
  cm_kind_ops ops{};
  ops.server_res_create = create_res;
  ops.res_destroy = destroy_res;
  ops.res_is_support_range = is_support_range;
  ops.res_get_file_name = file_name;
  ops.pipe_create = ftp_pipe_create;
  ops.pipe_open = ftp_pipe_open;
  ops.pipe_close = ftp_pipe_close;
  ops.pipe_records_in_use = ftp_pipe_records_in_use;
  ops.pipe_get_speed = ftp_pipe_get_speed;
  ops.pipe_change_ranges = change_ranges;
  return ops;
}

}  // namespace

extern const cm_kind_ops ftp_kind_ops = make_ops();
