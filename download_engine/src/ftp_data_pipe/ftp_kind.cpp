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

}  // namespace

extern const cm_kind_ops ftp_kind_ops = {
    .server_res_create = create_res,
    .res_destroy = destroy_res,
    .res_is_support_range = is_support_range,
    .res_get_file_name = file_name,
    .pipe_create = ftp_pipe_create,
    .pipe_open = ftp_pipe_open,
    .pipe_close = ftp_pipe_close,
    .pipe_get_speed = ftp_pipe_get_speed,
    .pipe_change_ranges = change_ranges,
};
