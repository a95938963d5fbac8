#include "p2sp_fixture.h"

#include <cstring>

#include "connect_manager/cm_kind_table.h"
#include "connect_manager/connect_manager_interface.h"
#include "data_manager/data_manager.h"
#include "http_data_pipe/http_data_pipe.h"
#include "http_data_pipe/http_resource.h"
#include "interface/ob_os.h"
#include "nb_hex.h"

namespace pttest {

std::map<u32, fake_timer>& timers() {
  static std::map<u32, fake_timer> t;
  return t;
}
std::set<std::string>& other_tasks() {
  static std::set<std::string> s;
  return s;
}

// Tests insert ids through this function and has_id looks them up through it, so both sides use
// the same 40 upper-case digits.
std::string hex_id(const u8* id) { return nbtest::to_upper_hex(id, 20); }

namespace {

// Ids start at 101 and go on counting across tests, which keeps them apart from 0, the value tests
// read as "no timer".
u32 g_next_timer = 100;

// Nothing runs by itself: the entry waits until a test fires it, and stays until it is cancelled
// or the map is cleared.
int fake_start(msg_handler handler, s16, u32, u32 tag, uintptr_t user_data, u32* msgid) {
  *msgid = ++g_next_timer;
  timers()[*msgid] = {handler, user_data, tag};
  return 0;
}
int fake_cancel(u32 msgid) {
  timers().erase(msgid);
  return 0;
}
int no_pipe(void*, resource*, data_pipe**) { return -1; }

// Serves both id lookups of the task manager, so one entry in the set counts as a content id and
// as a GCID alike.
s32 has_id(const u8* id) { return other_tasks().count(hex_id(id)) ? 1 : 0; }
s32 has_url(const char* url) { return other_tasks().count(url) ? 1 : 0; }

}  // namespace

void P2spTest::SetUp() {
  EngineTest::SetUp();
  ob_test_clock_enable(90'000'000);
  timers().clear();
  other_tasks().clear();
  ASSERT_EQ(init_http_resource_module(), 0);
  ASSERT_EQ(init_connect_manager_module(), 0);
  ASSERT_EQ(init_dispatcher_module(), 0);
  ASSERT_EQ(init_data_manager_module(), 0);
  ASSERT_EQ(init_p2sp_task_module(), 0);
  // A copy of the real HTTP operations with only pipe creation replaced; resources are still
  // handled by the real code.
  cm_kind_ops http = http_kind_ops;
  http.pipe_create = no_pipe;
  cm_kind_table_set(CM_KIND_HTTP, &http);
  // The P2SP module and the dispatcher share these fakes, so an empty timers() means that neither
  // has a timer left.
  const ds_timer_ops t = {fake_start, fake_cancel};
  pt_set_timer_ops(&t);
  ds_set_timer_ops(&t);
  const pt_task_manager_ops tm = {has_id, has_url, has_id, nullptr, nullptr};
  pt_set_task_manager_ops(&tm);
  // Queries now wait in a list until the test answers or fails them.
  res_query_test_hold(1);
}

void P2spTest::TearDown() {
  // Waiting queries are dropped while the modules are still up; the modules then go down in the
  // reverse order of SetUp.
  res_query_test_reset();
  pt_set_task_manager_ops(nullptr);
  pt_set_timer_ops(nullptr);
  ds_set_timer_ops(nullptr);
  cm_kind_table_reset();
  uninit_p2sp_task_module();
  uninit_data_manager_module();
  uninit_dispatcher_module();
  uninit_connect_manager_module();
  uninit_http_resource_module();
  ob_test_clock_disable();
  EngineTest::TearDown();
}

int P2spTest::create_url(u32 kind, const std::string& url, const std::string& name,
                         download_task** out) {
  // The record holds raw pointers, so the directory needs a named string that outlives the create
  // call.
  const std::string d = dir();
  p2sp_create_para p{};
  p._url = url.c_str();
  p._url_len = static_cast<u32>(url.size());
  p._ref_url = "";
  p._file_path = d.c_str();
  p._file_path_len = static_cast<u32>(d.size());
  p._file_name = name.c_str();
  p._file_name_len = static_cast<u32>(name.size());
  return kind == PT_NEW_BY_URL ? pt_create_new_task_by_url(&p, out)
                               : pt_create_continue_task_by_url(&p, out);
}

int P2spTest::create_tcid(u32 kind, const u8* cid, const u8* gcid, u64 size,
                          const std::string& name, download_task** out) {
  const std::string d = dir();
  p2sp_create_para p{};
  p._file_path = d.c_str();
  p._file_path_len = static_cast<u32>(d.size());
  p._file_name = name.c_str();
  p._file_name_len = static_cast<u32>(name.size());
  p._tcid = cid;
  p._gcid = gcid;
  p._file_size = size;
  switch (kind) {
    case PT_BY_TCID: return pt_create_new_task_by_tcid(&p, out);
    case PT_CONTINUE_BY_TCID: return pt_create_continue_task_by_tcid(&p, out);
    default: return pt_create_task_by_tcid_file_size_gcid(&p, out);
  }
}

void P2spTest::destroy(download_task* task) {
  if (task == nullptr) return;
  pt_stop_task(task);
  // PT_ERR_DEFERRED is the expected result: files are still open, and the pump completes the
  // close.
  EXPECT_EQ(pt_delete_task(task), PT_ERR_DEFERRED);
  io_.pump();
}

void P2spTest::fire(download_task* task, u32 msgid) {
  auto it = timers().find(msgid);
  ASSERT_NE(it, timers().end());
  msg_info info{};
  info.user_data = reinterpret_cast<uintptr_t>(task);
  // The handler may cancel this timer and so erase the entry; nothing reads the iterator after the
  // call.
  it->second.handler(&info, 0, -1, PT_REQUERY_INTERVAL_MS, msgid);
}

void P2spTest::answer_shub(u64 size, const u8* cid, const u8* gcid, u32 no_result) {
  res_query_test_query q;
  // Takes the oldest waiting query, which must be a shub query; the test fails if another kind is
  // first.
  ASSERT_EQ(res_query_test_take(0, &q), 0);
  ASSERT_EQ(q._kind, static_cast<u32>(RQ_KIND_SHUB));
  pt_notify_res_query_shub(q._user_data, 0, no_result, size, cid, gcid, 1, nullptr, 0, 0, 0, "",
                           7);
}

}  // namespace pttest
