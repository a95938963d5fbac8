/*
 * Sends usage reports as HTTP requests and holds on to those that do not get through. A new report
 * goes from em_http_report through start() into g_outstanding; the engine's callback only marks
 * its state, and the next list pass closes the request and deletes or creates its tree node as
 * needed. The tick runs that pass first and then resends kept nodes, so a report that failed can
 * go out again in the same tick. The tree is opened on demand, and em_http_report_stop must run
 * while the tree manager is still up.
 */
#include "kom/scheduler/em_http_report.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <set>

#include "common/ob_logger.h"
#include "common/ob_string.h"
#include "interface/ob_fs.h"
#include "interface/ob_random.h"
#include "kom/em_common/em_common.h"
#include "kom/em_common/kom_call_para.h"
#include "kom/em_common/kom_define.h"
#include "kom/ko_interface/ko_interface.h"
#include "kom/scheduler/em_modules.h"
#include "kom/settings/em_settings.h"
#include "kom/tree_manager/tree_manager.h"

namespace {

/* Reports leave running downloads alone. */
constexpr s32 kNoPause = -1;

enum report_state : u8 { kSent = 1, kDelivered = 3, kFailed = 4 };

// The HTTP client is given this object's address as user data and its url and resp as buffers. It
// therefore lives behind a unique_ptr: moving the pointer into the list leaves the address
// unchanged.
struct report_request {
  std::atomic<u32> handle{0};
  u32 node = 0;  // the kept report's node, 0 for a new one
  std::atomic<u8> state{kSent};
  std::atomic<u32> status{0};  // the response's status, 0 before its header
  char url[EM_REPORT_URL_SIZE] = {};
  char resp[EM_REPORT_RESP_SIZE];
};

std::list<std::unique_ptr<report_request>> g_outstanding;
u32 g_tree = 0;

/* The tree, opened on first use; with only_existing, null while no file holds kept reports. */
u32 report_tree(bool only_existing = false) {
  if (g_tree != 0) return g_tree;
  // sizeof the name already counts the terminator; the extra 1 is for the slash.
  char path[EM_SYSTEM_PATH_SIZE + sizeof EM_REPORT_TREE_NAME + 1];
  ob_snprintf(path, sizeof path, "%s/%s", em_get_system_path(), EM_REPORT_TREE_NAME);
  if (only_existing && !ob_file_exist(path)) return 0;
  u32 id = 0;
  // A failed open leaves g_tree at 0, so the next call tries again.
  if (trm_open_tree_impl(path, 1, &id) == 0) g_tree = id;
  return g_tree;
}

u32 kept_count() {
  const u32 tree = report_tree();
  u32 count = 0;
  // Asked without a buffer, the too-small error is the expected answer and brings the number of
  // children. Any other answer, 0 included, reads as none kept.
  if (tree == 0 || trm_get_children_impl(tree, tree, nullptr, &count) != KOM_ERR_BUFFER_TOO_SMALL) return 0;
  return count;
}

/* A new node holding the URL; a full queue drops the report. */
void keep(const report_request& r) {
  const u32 tree = report_tree();
  if (tree == 0) return;
  if (kept_count() >= EM_REPORT_MAX_KEPT) {
    write_urgent_to_file("em_http_report: %u reports kept already, one dropped", EM_REPORT_MAX_KEPT);
    return;
  }
  u32 node = 0;
  // The tree id doubles as the parent node. The whole URL is stored, without its terminator, so a
  // resend uses the host, port and rd number of the first attempt even if the settings have
  // changed since.
  trm_create_node_impl(tree, tree, nullptr, 0, r.url, static_cast<u32>(std::strlen(r.url)), &node);
}

s32 start(report_request* r) {
  t_kom_http_get_para get{};
  get._url = r->url;
  get._url_len = static_cast<u32>(std::strlen(r->url));
  get._recv_buffer = r->resp;
  get._recv_buffer_len = sizeof r->resp;
  get._callback = em_http_report_resp;
  get._user_data = r;
  get._timeout = EM_REPORT_TIMEOUT_S;
  u32 handle = 0;
  const s32 ret = em_modules()->http_get(&get, &handle, kNoPause);
  if (ret == 0) r->handle.store(handle);
  return ret;
}

bool delivered(s32 result) { return result == 0 || result == 54 || result == 104 || result == 304; }

}  // namespace

s32 em_http_report(void* para) {
  auto* p = static_cast<kom_text_para*>(para);
  if (p->_length > EM_REPORT_MAX_QUERY_LEN) return em_post_answer(&p->_head, KOM_ERR_INVALID_ARGUMENT);
  char host[EM_SETTINGS_ITEM_SIZE] = "localhost";
  em_settings_get_str_item("system.report_server_host", host);
  s32 port = 80;
  em_settings_get_int_item("system.report_server_port", &port);
  auto r = std::make_unique<report_request>();
  char text[EM_REPORT_MAX_QUERY_LEN + 1];
  // The text is taken by its length; the copy gets the terminator that %s needs.
  std::memcpy(text, p->_text, p->_length);
  text[p->_length] = '\0';
  ob_snprintf(r->url, sizeof r->url, "http://%s:%u/?%s&rd=%u", host, static_cast<u32>(port), text,
              ob_random_u32() % 1000);
  // A report that cannot start goes to the tree at once and the caller is still answered 0.
  if (start(r.get()) != 0) {
    keep(*r);
  } else {
    g_outstanding.push_back(std::move(r));
  }
  return em_post_answer(&p->_head, 0);
}

s32 em_http_report_resp(t_ko_http_event* event) {
  auto* r = static_cast<report_request*>(event->_user_data);
  if (r == nullptr) return 0;
  if (event->_type == KO_HTTP_EVENT_HEADER && event->_header != nullptr) {
    r->status.store(event->_header->_status_code);
    return 0;
  }
  if (event->_type != KO_HTTP_EVENT_FINISHED) return 0;
  // The handle is stored once the start returns: a finish before that is this request's too.
  const u32 handle = r->handle.load();
  if (handle != 0 && handle != event->_request_id) return 0;
  s32 result = event->_result;
  const u32 status = r->status.load();
  // An engine error wins; only a finish with result 0 takes over the response's status. Status 200
  // leaves 0, which is delivered; 304 becomes 304, delivered too; 404 becomes 404 and fails. With
  // no header seen the status is 0 and the result stays 0.
  if (result == 0 && status != 0 && (status < 200 || status > 299)) result = static_cast<s32>(status);
  r->state.store(delivered(result) ? kDelivered : kFailed);
  return 0;
}

void em_http_report_handle_action_list(s32 final) {
  for (auto it = g_outstanding.begin(); it != g_outstanding.end();) {
    report_request* r = it->get();
    u8 state = r->state.load();
    if (state != kDelivered && state != kFailed) {
      if (final != 1) {
        ++it;
        continue;
      }
      // On the final pass an unfinished request counts as failed, so a new report is handed to
      // keep() before it leaves the list.
      state = kFailed;
    }
    // Closed before the erase frees the buffers and the state that the client was given.
    iko_http_close(r->handle.load());
    if (state == kDelivered && r->node != 0 && report_tree() != 0) trm_delete_node_impl(report_tree(), r->node);
    // A kept report keeps its node; a new one is kept now.
    if (state == kFailed && r->node == 0) keep(*r);
    it = g_outstanding.erase(it);
  }
}

void em_http_report_from_file(void) {
  em_http_report_handle_action_list(0);
  const u32 tree = report_tree(true);
  if (tree == 0) return;
  // Filled after the list pass, so it holds just the nodes still on their way; one whose resend
  // has failed is free for another try now.
  std::set<u32> out;
  for (const auto& r : g_outstanding)
    if (r->node != 0) out.insert(r->node);
  u32 node = 0;
  trm_get_first_child_impl(tree, tree, &node);
  for (u32 handled = 0; node != 0 && handled < EM_REPORT_RESEND_PER_TICK;) {
    u32 next = 0;
    // Read first, because the node may be deleted below.
    trm_get_next_brother_impl(tree, node, &next);
    if (out.count(node) == 0) {
      auto r = std::make_unique<report_request>();
      // Goes in as the room, one byte less than the array for the terminator, and comes back as
      // the stored length. A node that is empty or cannot be read is deleted and does not count
      // toward the 16.
      u32 len = sizeof r->url - 1;
      if (trm_get_data_impl(tree, node, r->url, &len) != 0 || len == 0) {
        trm_delete_node_impl(tree, node);
      } else {
        // Counted before the start, so failing starts use up the tick's share too. A report that
        // does not start stays in its node for a later tick.
        ++handled;
        r->url[len] = '\0';
        r->node = node;
        if (start(r.get()) == 0) g_outstanding.push_back(std::move(r));
      }
    }
    node = next;
  }
}

void em_http_report_stop(void) {
  // The pass may still create or delete nodes, so it comes before the tree is closed.
  em_http_report_handle_action_list(1);
  g_outstanding.clear();
  if (g_tree != 0) trm_close_tree_by_id(g_tree);
  g_tree = 0;
}

u32 em_http_report_outstanding(void) { return static_cast<u32>(g_outstanding.size()); }

s32 em_http_report_kept(void) { return report_tree(true) == 0 ? -1 : static_cast<s32>(kept_count()); }
