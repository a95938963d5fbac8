// The HTTP kind's entry in the connect manager's kind table.
#include "connect_manager/cm_kind_table.h"
#include "http_data_pipe/http_data_pipe.h"
#include "http_data_pipe/http_resource.h"

namespace {

// Valid only while _base is the first member of http_resource: create_res hands out &res->_base,
// and the resource entries below turn that pointer straight back into an http_resource.
http_resource* as_http(resource* res) { return reinterpret_cast<http_resource*>(res); }

// On failure *out is null, so the caller never holds a resource that was not created.
int create_res(const char* url, u32 url_len, const char* ref, u32 ref_len, u32 is_origin,
               resource** out) {
  http_resource* res = nullptr;
  const int ret = http_resource_create(url, url_len, ref, ref_len, is_origin, &res);
  *out = ret == SUCCESS ? &res->_base : nullptr;
  return ret;
}
// The caller's pointer is nulled even when the destroy call answers an error, so a second attempt
// through it is not possible.
int destroy_res(resource** res) {
  http_resource* http = as_http(*res);
  const int ret = http_resource_destroy(&http);
  *res = nullptr;
  return ret;
}
u32 is_support_range(resource* res) { return http_resource_is_support_range(as_http(res)); }
s32 file_name(resource* res, char* buffer, u32 size, u32 must) {
  return http_resource_get_file_name(as_http(res), buffer, size, must);
}
// Adapts the signature to the table: the third argument is dropped, and the pipe sees only the new
// ranges.
s32 change_ranges(data_pipe* pipe, const range* r, s32) { return http_pipe_change_ranges(pipe, r); }
int set_task_cdn(resource* res, const char* cookie, u32 cookie_len) {
  http_resource_set_cookies(as_http(res), cookie, cookie_len);
  return http_resource_set_nubisk(as_http(res), 1);
}
s32 is_task_cdn(resource* res) { return http_resource_is_nubisk(as_http(res)) != 0 ? 1 : 0; }
url_object* url_of(resource* res) { return http_resource_get_url_object(as_http(res)); }

// Fields not set stay null: the connect manager asks this kind nothing there.
constexpr cm_kind_ops make_ops() {
  cm_kind_ops ops{};
  ops.server_res_create = create_res;
  ops.res_destroy = destroy_res;
  ops.res_is_support_range = is_support_range;
  ops.res_get_file_name = file_name;
  ops.pipe_create = http_pipe_create;
  ops.pipe_open = http_pipe_open;
  ops.pipe_close = http_pipe_close;
  ops.pipe_records_in_use = http_pipe_records_in_use;
  ops.pipe_get_speed = http_pipe_get_speed;
  ops.pipe_change_ranges = change_ranges;
  ops.server_set_task_cdn = set_task_cdn;
  ops.server_is_task_cdn = is_task_cdn;
  ops.server_get_url_object = url_of;
  return ops;
}

}  // namespace

// A const at namespace scope has internal linkage by default; extern makes the table visible to
// other files. make_ops is constexpr, so no start-up code has to run first.
extern const cm_kind_ops http_kind_ops = make_ops();
