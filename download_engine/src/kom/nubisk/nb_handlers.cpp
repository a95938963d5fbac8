// The handlers of the posted kom_nubisk_ calls: each runs the client's or the cache's function
// on the service thread and answers through the posted record.
#include "kom/em_common/em_post.h"
#include "kom/em_common/kom_call_para.h"
#include "kom/nubisk/nb_client.h"
#include "kom/nubisk/nb_found_links.h"
#include "kom/nubisk/nb_task_map.h"

namespace {

// The cast is unchecked: the service thread hands over only an untyped pointer, so the type named
// by a handler must be the record its poster built. A change to that pairing has to be made on
// both sides.
template <class Para>
Para* para_of(void* p) {
  return static_cast<Para*>(p);
}

// A second untyped step: the request hangs off the record, so the type named here must match what
// the poster stored. A null request passes through unchanged to the nb_ function.
template <class Request>
const Request* request_of(const kom_request_para* p) {
  return static_cast<const Request*>(p->_request);
}

}  // namespace

// As in all the handlers below, the nb_ function runs to its return before em_post_answer is
// entered, and its result is the answer. The handler does not touch the record after answering.
s32 nubisk_set_user_info(void* para) {
  auto* p = para_of<kom_nubisk_set_user_info_para>(para);
  return em_post_answer(&p->_head, nb_set_user_info(p->_user_id, p->_new_no, p->_name, p->_vip_level, p->_session_id));
}

// The id travels in the record beside the request, not inside it, so both are passed on; the other
// request_of handlers do the same.
s32 nubisk_get_task_list(void* para) {
  auto* p = para_of<kom_request_para>(para);
  return em_post_answer(&p->_head, nb_get_task_list_gated(request_of<t_enb_task_list_req>(p), p->_id));
}

s32 nubisk_get_task_ids_by_state(void* para) {
  auto* p = para_of<kom_nubisk_ids_by_state_para>(para);
  return em_post_answer(&p->_head, nb_get_task_ids_by_state(static_cast<u32>(p->_state), p->_ids, p->_count));
}

s32 nubisk_get_task_info(void* para) {
  auto* p = para_of<kom_nubisk_get_task_info_para>(para);
  return em_post_answer(&p->_head, nb_get_task_info(p->_task_id, p->_info));
}

s32 nubisk_get_bt_task_file_list(void* para) {
  auto* p = para_of<kom_request_para>(para);
  return em_post_answer(&p->_head, nb_get_bt_task_file_list(request_of<t_enb_bt_file_list_req>(p), p->_id, 0));
}

// Shares its record type with nubisk_get_task_ids_by_state, but here _task_id counts as well; that
// handler does not read it.
s32 nubisk_get_bt_sub_file_ids(void* para) {
  auto* p = para_of<kom_nubisk_ids_by_state_para>(para);
  return em_post_answer(&p->_head, nb_get_bt_sub_file_ids(p->_task_id, static_cast<u32>(p->_state), p->_ids, p->_count));
}

s32 nubisk_get_bt_sub_file_info(void* para) {
  auto* p = para_of<kom_nubisk_get_sub_file_info_para>(para);
  return em_post_answer(&p->_head, nb_get_bt_sub_file_info(p->_task_id, p->_file_id, p->_info));
}

s32 nubisk_get_screenshot(void* para) {
  auto* p = para_of<kom_request_para>(para);
  return em_post_answer(&p->_head, nb_get_screenshot(request_of<t_enb_screenshot_req>(p), p->_id));
}

s32 nubisk_get_vod_url(void* para) {
  auto* p = para_of<kom_request_para>(para);
  return em_post_answer(&p->_head, nb_get_vod_url(request_of<t_enb_vod_url_req>(p), p->_id));
}

s32 nubisk_create_task(void* para) {
  auto* p = para_of<kom_request_para>(para);
  return em_post_answer(&p->_head, nb_create_task(request_of<t_enb_create_task_req>(p), p->_id));
}

s32 nubisk_create_bt_task(void* para) {
  auto* p = para_of<kom_request_para>(para);
  return em_post_answer(&p->_head, nb_create_bt_task(request_of<t_enb_create_bt_task_req>(p), p->_id));
}

// The posted answer is just what nb_delete_task returns. The callback and action id are handed to
// that function, and this handler never calls the callback itself.
s32 nubisk_delete_task(void* para) {
  auto* p = para_of<kom_nubisk_delete_task_para>(para);
  return em_post_answer(&p->_head, nb_delete_task(p->_task_id, static_cast<u32>(p->_task_type), p->_callback, p->_action_id));
}

s32 nubisk_delay_task(void* para) {
  auto* p = para_of<kom_nubisk_delay_task_para>(para);
  return em_post_answer(&p->_head, nb_delay_task(p->_task_id, static_cast<u32>(p->_task_type), p->_callback, p->_action_id));
}

s32 nubisk_get_task_id_by_eigenvalue(void* para) {
  auto* p = para_of<kom_nubisk_eigenvalue_para>(para);
  return em_post_answer(&p->_head, nb_get_task_id_by_eigenvalue(p->_key, p->_task_id));
}

s32 nubisk_set_jumpkey(void* para) {
  auto* p = para_of<kom_text_para>(para);
  return em_post_answer(&p->_head, nb_set_jumpkey(p->_text, p->_length));
}

s32 nubisk_get_cookie(void* para) {
  auto* p = para_of<kom_nubisk_get_cookie_para>(para);
  return em_post_answer(&p->_head, nb_get_cookie(p->_cookie));
}

s32 nubisk_get_space(void* para) {
  auto* p = para_of<kom_nubisk_get_space_para>(para);
  return em_post_answer(&p->_head, nb_get_space(p->_total, p->_available));
}

// This call has no arguments, so its record is the bare em_post_para and p is answered directly
// instead of through a _head member.
s32 nubisk_logout(void* para) {
  auto* p = para_of<em_post_para>(para);
  return em_post_answer(p, nb_logout());
}

s32 nubisk_get_downloadable_url_from_webpage(void* para) {
  auto* p = para_of<kom_nubisk_page_scan_para>(para);
  return em_post_answer(&p->_head,
                        nb_get_downloadable_url_from_webpage(p->_page_url, p->_user_data, p->_callback, p->_action_id));
}

// When nb_is_loaded says no, the lookup is not made, the answer is -1 and this handler leaves the
// caller's ids and count as they were.
s32 nubisk_get_downloadable_url_ids(void* para) {
  auto* p = para_of<kom_nubisk_url_ids_para>(para);
  return em_post_answer(&p->_head, nb_is_loaded() ? nb_get_downloadable_url_ids(p->_page_url, p->_ids, p->_count) : -1);
}

// Gated like the id lookup above: -1 without a call while not loaded, with the info untouched by
// this handler.
s32 nubisk_get_downloadable_url_info(void* para) {
  auto* p = para_of<kom_nubisk_url_info_para>(para);
  return em_post_answer(&p->_head, nb_is_loaded() ? nb_get_downloadable_url_info(p->_url_id, p->_info) : -1);
}
