// THROWAWAY fake task manager for local testing of the API only.
#include <mutex>
#include <vector>
#include <algorithm>
#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/msg.h"
#include "asyn_frame/notice.h"
#include "common/ob_settings.h"
#include "common/mempool.h"
#include "task_manager/task_manager.h"
#include "reporter/reporter_interface.h"
#include "http_data_pipe/mini_http.h"
// Answers engine API calls from a plain list of task ids, with fixed codes for much of the rest. A
// waiting call posts its parameter block through tm_post_function and sleeps on an event; the
// handler writes the result into that block and signals. Task creation, deletion and listing work
// on g_tasks, while the speed limit goes through the settings.
static std::mutex g_lock;
static std::vector<u32> g_tasks;
static u32 g_last = 0;
int tm_post_function(tm_handler h, tm_post_para* p) {
  // Waiting here on the loop thread would block the very thread that has to run the handler.
  if (asyn_frame_on_loop_thread()) return -1;
  // Held until the answer arrives, so waiting calls from several threads go through one at a time.
  std::lock_guard<std::mutex> l(g_lock);
  // The event lives on this stack frame, which is sound because the function does not return
  // before the handler has signalled or the post has failed.
  simple_event ev; init_simple_event(&ev);
  p->_event = &ev;
  int r = post_message_from_other_thread(h, p);
  if (r) { uninit_simple_event(&ev); return r == 268435455 ? -1 : r; }
  wait_sevent_handle(&ev); uninit_simple_event(&ev); p->_event = nullptr;
  return p->_result;
}
int tm_post_function_unblock(tm_handler h, void* p, s32* result) {
  // On success *result only says that the message was posted; on failure it is left untouched.
  int r = post_message_from_other_thread(h, p); if (r) return r; *result = 0; return 0;
}
// The result is stored before the signal, since the woken caller reads it at once and may then
// release the block.
static s32 answer(void* p, s32 r) { auto* h = (tm_post_para*)p; h->_result = r; signal_sevent_handle(h->_event); return 0; }
// With five ids in the list the next create answers 4103 and uses up no id. Ids come from a
// counter that deletion does not wind back, so after 1 and 2, deleting 2 makes the next id 3.
static s32 create(void* p) { auto* c = (tm_create_p2sp_para*)p; if (g_tasks.size()>=5) return answer(p,4103); g_tasks.push_back(++g_last); *c->_task_id = g_last; return answer(p, 0); }
s32 tm_create_new_task_by_url(void* p) { return create(p); }
s32 tm_create_continue_task_by_url(void* p) { return create(p); }
s32 tm_create_new_task_by_tcid(void* p) { return create(p); }
s32 tm_create_continue_task_by_tcid(void* p) { return create(p); }
s32 tm_create_task_by_tcid_file_size_gcid(void* p) { return create(p); }
s32 tm_create_bt_task(void* p) { return answer(p, 15365); }
s32 tm_create_emule_task(void* p) { return answer(p, 20483); }
s32 tm_start_task(void* p) { return answer(p, 4107); }
s32 tm_stop_task(void* p) { return answer(p, 4110); }
// An empty list answers 4113 before the id is looked at; 4107 means other tasks exist but not this
// one.
s32 tm_delete_task(void* p) { auto* t=(tm_task_id_para*)p; if (g_tasks.empty()) return answer(p,4113); auto it=std::find(g_tasks.begin(),g_tasks.end(),t->_task_id); if(it==g_tasks.end()) return answer(p,4107); g_tasks.erase(it); return answer(p,0); }
s32 tm_get_task_file_name(void* p) { return answer(p, 4107); }
s32 tm_get_task_tcid(void* p) { return answer(p, 4107); }
s32 tm_add_task_resource(void* p) { return answer(p, 0); }
// *_buffer_len is the capacity on entry and the task count on return. With three tasks and room
// for two it becomes 3, no id is copied and the answer is 4115.
s32 tm_get_all_task_id(void* p) { auto* a=(tm_get_all_task_id_para*)p; if (g_tasks.empty()) return answer(p,4113); if (*a->_buffer_len < g_tasks.size()) { *a->_buffer_len=g_tasks.size(); return answer(p,4115);} *a->_buffer_len=g_tasks.size(); for (size_t i=0;i<g_tasks.size();++i) a->_task_id_buffer[i]=g_tasks[i]; return answer(p,0); }
s32 tm_set_task_num(void* p) { return answer(p, 0); }
// Nobody waits for this message, so the handler signals nothing and frees the posted block itself,
// after reading both limits.
s32 tm_set_speed_limit(void* p) { auto* s=(tm_speed_limit_para*)p; settings_set_int_item("system.download_limit_speed", s->_download_limit_speed); settings_set_int_item("system.upload_limit_speed", s->_upload_limit_speed); ob_free(p); return 0; }
s32 tm_set_task_connection_limit(void* p) { return answer(p, 0); }
s32 tm_set_seed_switch_type(void* p) { return answer(p, 0); }
s32 tm_set_system_path(void* p) { return answer(p, 0); }
s32 tm_http_get(void* p) { return answer(p, -1); }
s32 tm_http_post(void* p) { return answer(p, -1); }
s32 tm_http_close(void* p) { return answer(p, -1); }
s32 tm_http_clear(void* p) { return answer(p, 0); }
s32 tm_logout(void* p) { return answer(p, 0); }
s32 reporter_set_version_handle(void* p) { return answer(p, 0); }
s32 reporter_new_install_handle(void* p) { return answer(p, 0); }
s32 tm_init(void*) { return 0; }
s32 tm_uninit(void*) { g_tasks.clear(); return 0; }
int tm_get_task_info(u32, t_ko_task_info*) { return 4107; }
int tm_get_bt_file_info(u32, s32, bt_file_info*) { return 4107; }
int tm_force_close_resource(void) { return 0; }
