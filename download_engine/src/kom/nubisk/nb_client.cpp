/*
 * Talks to the remote task service for one user at a time: it builds XML or binary requests from
 * the session, posts them and turns the replies into callbacks. A public request fills an
 * nb_action, and send_action starts it with a file as the reply's destination. The completion only
 * records the outcome; the repeating action timer later takes finished actions out of the list and
 * runs their response steps. The session, the action list and the flags live in the single object
 * g. Apart from page scans, requests need a login, and the binary commands also need a jumpkey.
 */
#include "kom/nubisk/nb_client.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/ob_iconv.h"
#include "common/ob_local_ip.h"
#include "common/ob_string.h"
#include "common/ob_utility.h"
#include "common/url.h"
#include "interface/ob_fs.h"
#include "interface/ob_os.h"
#include "kom/download_manager/mini_task_interface.h"
#include "kom/em_asyn_frame/em_asyn_frame.h"
#include "kom/em_common/em_common.h"
#include "kom/em_common/em_link.h"
#include "kom/em_common/em_webpage.h"
#include "kom/ko_interface/ko_interface.h"
#include "kom/nubisk/nb_found_links.h"
#include "kom/nubisk/nb_protocal_bin.h"
#include "kom/nubisk/nb_protocal_reply.h"
#include "kom/nubisk/nb_protocal_xml.h"
#include "kom/nubisk/nb_setting.h"
#include "kom/nubisk/nb_task_map.h"

namespace {

constexpr u32 kTextField = 64;
constexpr u32 kPostTimeoutS = 10;
constexpr u32 kPictureTimeoutS = 10;
constexpr u32 kPageTimeoutS = 20;
constexpr u32 kRefreshCycle = 10;
constexpr u32 kAutoListCount = 1500;
constexpr u32 kMaxBtReply = 16u << 20;  // a BitTorrent create reply lists every sub-task

// A new action has state 0 and becomes RUNNING once its request has been accepted. action_tick
// collects only the other two.
enum action_state : u32 { RUNNING = 1, FINISHED = 3, FAILED = 4 };

struct shot_job;

/* One outstanding request with what its completion needs. */
struct nb_action {
  u32 type = 0;
  u32 state = 0;
  u32 action_id = 0;
  // Goes to the request service with the request and again to the XML parser with the reply, so
  // both sides agree on the compression.
  u32 zipped = 0;
  s32 error = 0;
  s32 status = 0;
  // The running request points into this array, so the action must stay at one address until its
  // request has ended or been cancelled.
  char body[NB_BUFFER_SIZE];
  u32 body_len = 0;
  char recv[NB_BUFFER_SIZE];
  u32 received = 0;
  std::string url;
  std::string response_dir;
  std::string response_name;
  std::string response_file;

  t_enb_task_list_req list_req{};
  t_enb_bt_file_list_req files_req{};
  std::shared_ptr<shot_job> shot;
  // Position in the caller's own GCID array, not in the shorter list of GCIDs that were asked for.
  u32 picture_index = 0;
  t_enb_vod_url_req vod_req{};
  t_enb_create_task_callback create_callback = nullptr;
  void* create_user_data = nullptr;
  std::string created_url;
  u64 task_id = 0;
  // The caller's number, handed back unchanged in the delete or delay response.
  u32 value = 0;
  t_enb_delete_task_callback delete_callback = nullptr;
  t_enb_delay_task_callback delay_callback = nullptr;
  s32 page_user_data = 0;
  t_enb_page_scan_callback page_callback = nullptr;
  std::string page_url;
  // Set when a scan of another page replaces this one. The scan still runs and its links are still
  // stored, but its callback is not made.
  bool superseded = false;
};

/* A screenshot request from its command to its last picture. */
struct shot_job {
  t_enb_screenshot_resp resp{};
  t_enb_screenshot_callback callback = nullptr;
  std::vector<u8> gcids;
  // One entry per GCID of the caller: -1 while undecided, 0 when the picture is on disk, otherwise
  // the error.
  std::vector<s32> results;
  std::vector<u32> needed;  // the GCIDs asked for, by index
  // Guards the callback so that it runs at most once. Cancelling sets it too, which silences the
  // job.
  bool answered = false;
};

struct nb_session {
  u64 user_id = 0;
  char new_no[kTextField]{};
  char name[kTextField]{};
  char session_key[kTextField]{};
  s32 vip_level = 0;
  u32 local_ip = 0;
  // Taken from the latest usable screenshot entry and sent with later XML requests. A logout
  // leaves it as it is.
  s32 section_type = 0;
  char user_cookie[1024]{};
  std::string download_cookie;
  u32 jumpkey_len = 0;
  u8 jumpkey[NB_MAX_JUMPKEY]{};
  u32 action_timer = 0;
  // Number of the next binary command; it starts again from 0 at logout.
  u32 sequence = 0;
  u64 total_space = 0;
  u64 available_space = 0;
  u32 refresh_timer = 0;
};

struct module_state {
  bool loaded = false;
  nb_session session;
  std::list<std::unique_ptr<nb_action>> actions;
  // Allows one task list request at a time. It is set after a successful send and must be cleared
  // wherever that action ends, or later lists would be refused as busy.
  bool list_in_flight = false;
  // Failed lists that may still be repeated. It is filled at login and drops to 0 with the first
  // list that succeeds.
  u32 retries = 0;
  // Points at an action owned by the list above, so it has to be cleared before that action is
  // destroyed.
  nb_action* page_scan = nullptr;
  // Tells whether last_list_ms holds a real time yet; without it the first gated list would be
  // measured against 0.
  bool list_accepted = false;
  u32 last_list_ms = 0;
  u32 file_counter = 0;
  u32 refresh_ticks = 0;
};

module_state g;

// User id 0 stands for nobody, so clearing the id is enough to make the session requests refuse.
bool logged_in() { return g.loaded && g.session.user_id != 0; }

// The target must hold kTextField bytes; a longer text is cut to 63 characters and a null one
// becomes empty.
void copy_text(char* out, const char* text) {
  std::snprintf(out, kTextField, "%s", text != nullptr ? text : "");
}

std::string list_directory() {
  std::string dir = em_get_system_path() != nullptr ? em_get_system_path() : "";
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + NB_LIST_DIRECTORY;
}

nb_xml_session xml_session() {
  const nb_session& s = g.session;
  return nb_xml_session{s.user_id, s.name, s.new_no, s.vip_level, 0, s.local_ip, 2, s.section_type};
}

// Each call uses up a sequence number: with 5 stored, this command carries 5 and the next one 6.
// Callers therefore do their cheap checks, such as the jumpkey test, before they call it.
nb_cmd_session cmd_session() {
  nb_session& s = g.session;
  return nb_cmd_session{s.sequence++, s.user_id, s.vip_level, s.jumpkey, s.jumpkey_len};
}

std::unique_ptr<nb_action> make_action(u32 type) {
  auto a = std::make_unique<nb_action>();
  a->type = type;
  return a;
}

// Compares addresses and never follows the pointer it is given, so it can be asked about an action
// that has already been destroyed.
bool in_list(const nb_action* a) {
  for (const auto& p : g.actions)
    if (p.get() == a) return true;
  return false;
}

void remove_file(const std::string& path) {
  if (!path.empty() && ob_file_exist(path.c_str())) ob_delete_file(path.c_str());
}

// ---- the requests ----

void on_request_end(void* user_data, s32 result, char*, u32 recv_len, const t_ko_http_resp_header* header, const char*);
void action_tick(msg_info*, s32 errcode, s16, u32, u32);

// Does nothing while the timer runs. When the start fails the id stays 0, so the next request
// tries again.
void start_action_timer() {
  if (g.session.action_timer != 0) return;
  u32 id = 0;
  if (em_start_timer(action_tick, MSG_REPEAT_FOREVER, NB_ACTION_TIMER_MS, 0, 0, &id) == 0) g.session.action_timer = id;
}

void stop_action_timer() {
  const u32 id = g.session.action_timer;
  g.session.action_timer = 0;
  if (id != 0) em_cancel_timer(id);
}

/* Starts the action's request (a POST of its body, or a GET of its URL into the response file
 * when it has none) and queues it; on failure nothing is kept. */
s32 send_action(std::unique_ptr<nb_action> a, bool post, u32 timeout, s32 pause_word, u32* action_id) {
  // Without a given name the reply goes to the list directory as counter_milliseconds.xml, for
  // instance 7_52100.xml. The counter keeps two requests of the same millisecond apart. Pictures
  // arrive here with their directory and name already set.
  if (a->response_name.empty()) {
    a->response_dir = list_directory();
    char name[64];
    std::snprintf(name, sizeof name, "%u_%u.xml", g.file_counter++, ob_now_ms());
    a->response_name = name;
  }
  a->response_file = a->response_dir + "/" + a->response_name;
  t_em_mini_request q{};
  q._url = a->url.c_str();
  q._url_len = static_cast<u32>(a->url.size());
  q._is_file = 1;
  // Equal length is refused as well, because the fixed fields need one byte for the terminator.
  // That byte comes from the zeroed request, as the copies below bring none.
  if (a->response_dir.size() >= sizeof q._file_path || a->response_name.size() >= sizeof q._file_name) {
    return KOM_ERR_BAD_PATH;
  }
  std::memcpy(q._file_path, a->response_dir.data(), a->response_dir.size());
  q._file_path_len = static_cast<u32>(a->response_dir.size());
  std::memcpy(q._file_name, a->response_name.data(), a->response_name.size());
  q._file_name_len = static_cast<u32>(a->response_name.size());
  if (post) {
    q._post_data = a->body;
    q._post_data_len = a->body_len;
  }
  q._callback = on_request_end;
  // The raw pointer stays valid when the unique_ptr moves into the list, since the action itself
  // does not move. If the start fails, the action is destroyed on return.
  q._user_data = a.get();
  q._timeout = timeout;
  q._gzip = a->zipped;
  q._pause_download = pause_word;
  const s32 ret = post ? em_post_mini_file_to_url_impl(&q) : em_get_mini_file_from_url_impl(&q);
  if (ret != 0) return ret;
  a->action_id = q._request_handle;
  a->state = RUNNING;
  if (action_id != nullptr) *action_id = a->action_id;
  // The completion has to come after this line, because on_request_end ignores an action that is
  // not in the list.
  g.actions.push_back(std::move(a));
  start_action_timer();
  return 0;
}

// The refresh mark travels as the pause word of the mini request. Only the refresh timer passes a
// mark from here; the commands below send 0.
s32 post_xml(std::unique_ptr<nb_action> a, s32 refresh_mark, u32* action_id) {
  a->url = nb_server_url(NB_SERVER_XML);
  return send_action(std::move(a), true, kPostTimeoutS, refresh_mark, action_id);
}

s32 post_cmd(std::unique_ptr<nb_action> a, u32* action_id) {
  a->url = nb_server_url(NB_SERVER_CMD);
  return send_action(std::move(a), true, kPostTimeoutS, 0, action_id);
}

/* The request service's completion: the outcome is kept for the timer's response step. */
void on_request_end(void* user_data, s32 result, char*, u32 recv_len, const t_ko_http_resp_header* header, const char*) {
  auto* a = static_cast<nb_action*>(user_data);
  if (!in_list(a)) return;  // cancelled: nothing of it is left
  // Without a header the status is 0, which http_result does not count as an error.
  a->status = header != nullptr ? static_cast<s32>(header->_status_code) : 0;
  a->error = result;
  a->received = recv_len;
  // Judges the transport only. A 404 that arrived without a transport error is FINISHED here and
  // is turned into an error by the response step.
  a->state = result != 0 ? FAILED : FINISHED;
}

/* The result of a reply that was read cleanly: an HTTP status other than 200 with the error. */
s32 http_result(const nb_action* a) { return a->status != 0 && a->status != 200 ? a->status + a->error : 0; }

/* A binary reply from the response file into buffer; -1 when it is missing or too long. */
s32 read_reply(const nb_action* a, std::vector<char>* out, u32 limit) {
  u64 size = 0;
  u32 seconds = 0;
  // The size is checked before the buffer is allocated, so an oversized reply costs no memory.
  if (ob_get_file_size_and_modified_time(a->response_file.c_str(), &size, &seconds) != 0 || size > limit) return -1;
  out->assign(static_cast<size_t>(size), '\0');
  ob_file f = OB_INVALID_FILE;
  if (ob_open_ex(a->response_file.c_str(), OB_OPEN_RDONLY, &f) != 0) return -1;
  u32 n = 0;
  // An empty file counts as read and leaves the parser with length 0. For other sizes a short read
  // is a failure, so the parser never sees a half-filled buffer.
  const s32 ret = size == 0 ? 0 : ob_pread(f, out->data(), static_cast<u32>(size), 0, &n);
  ob_close_ex(f);
  return ret == 0 && n == size ? 0 : -1;
}

// ---- response steps ----

void auto_list() {
  // The null request selects the default list without a callback. The result is dropped on purpose
  // of the flow: when a list is already running or nobody is logged in, nothing more has to
  // happen.
  u32 id = 0;
  nb_get_task_list(nullptr, &id, 0);
}

void refresh_sub_files() {
  // Only BitTorrent tasks with status 1 whose files were loaded before are asked for again. The
  // ids are gathered first, so that no request is started while the map is being walked.
  std::vector<u64> ids;
  for (const auto& [id, entry] : nb_task_map()) {
    if (entry->info._res_type == NB_RES_TYPE_BT && entry->info._status == 1 && !entry->files.empty()) ids.push_back(id);
  }
  for (u64 id : ids) {
    t_enb_bt_file_list_req r{id, 0, 0, 0, kAutoListCount, nullptr, nullptr};
    u32 action = 0;
    nb_get_bt_task_file_list(&r, &action, 0);
  }
}

void finish_task_list(nb_action* a) {
  // Must come before everything else here: the callback or the retry below may ask for a new list
  // and would otherwise be told it is busy.
  g.list_in_flight = false;
  t_enb_task_list_resp resp{};
  resp._action_id = a->action_id;
  resp._user_data = a->list_req._user_data;
  s32 r = a->error;
  if (r == 0) {
    // List type 0 rebuilds the map from nothing, while other types leave the present entries in
    // place. A transport error does not reach this line and so keeps the old map.
    if (a->list_req._list_type == 0) nb_clear_task_map();
    s32 status = 0;
    r = nb_parse_resp_task_list(a->response_file.c_str(), a->zipped, nb_public_download_host().c_str(),
                                &g.session.download_cookie, &resp, &status);
    // A reply can parse well and still carry a bad status: 404 without a transport error makes the
    // result 404.
    if (r == 0) r = http_result(a);
    if (r == 0) {
      g.session.total_space = resp._total_space;
      g.session.available_space = resp._available_space;
    }
  }
  resp._result = r;
  std::vector<t_enb_task_info> copies;
  // The callback receives copies held in a local vector, so the pointers are valid only until it
  // returns. At most as many tasks as the reply announced are copied, in map order, and the count
  // is then set to what was really copied: 20 announced with 12 in the map gives 12.
  if (r == 0 && a->list_req._callback != nullptr) {
    for (const auto& [id, entry] : nb_task_map()) {
      if (copies.size() >= resp._list_num) break;
      copies.emplace_back();
      nb_get_task_info(id, &copies.back());
    }
    resp._list_num = static_cast<u32>(copies.size());
    resp._tasks = copies.empty() ? nullptr : copies.data();
  } else if (r == 0) {
    // A list without a callback is an internal one; it goes on to refresh the sub-files of the
    // tasks just read.
    refresh_sub_files();
  }
  if (a->list_req._callback != nullptr) a->list_req._callback(&resp);
  // With 2 retries left, a failed list leaves 1 and asks again, the next failure leaves 0 and asks
  // again, and a third ends it. The repeat is the default list without a callback, so a caller
  // hears only of the attempt it made. Success or NB_RESULT_NO_RETRY drops what is left.
  if (r != 0 && r != NB_RESULT_NO_RETRY && g.retries > 0) {
    --g.retries;
    auto_list();
  } else {
    g.retries = 0;
  }
}

void finish_file_list(nb_action* a) {
  const t_enb_bt_file_list_req& q = a->files_req;
  t_enb_bt_file_list_resp resp{};
  resp._action_id = a->action_id;
  resp._user_data = q._user_data;
  s32 r = a->error;
  if (r == 0) {
    nb_task_entry* entry = nb_get_task_from_map(q._task_id);
    // Only an internal list of type 0 replaces the stored files. A request with a callback leaves
    // the present ones in place.
    if (entry != nullptr && q._callback == nullptr && q._list_type == 0) entry->files.clear();
    s32 status = 0;
    r = nb_parse_resp_bt_task_list(a->response_file.c_str(), a->zipped, q._task_id, nb_public_download_host().c_str(),
                                   &g.session.download_cookie, &resp, &status);
    if (r == 0) r = http_result(a);
  }
  resp._result = r;
  std::vector<t_enb_file_info> copies;
  // Looked up again after the parse. The task may have left the map since the request was sent,
  // and then there are no files to copy.
  nb_task_entry* entry = nb_get_task_from_map(q._task_id);
  if (r == 0 && q._callback != nullptr && entry != nullptr) {
    for (const auto& [id, file] : entry->files) {
      if (copies.size() >= resp._list_num) break;
      copies.push_back(*file);
    }
    resp._list_num = static_cast<u32>(copies.size());
    resp._files = copies.empty() ? nullptr : copies.data();
  }
  if (q._callback != nullptr) q._callback(&resp);
}

// The response points into the job's own vectors, so a receiver that needs the GCIDs or results
// later must copy them during the callback.
void answer_shot(shot_job* job) {
  if (job->answered) return;
  job->answered = true;
  job->resp._gcids = job->gcids.data();
  job->resp._results = job->results.data();
  if (job->callback != nullptr) job->callback(&job->resp);
}

void fail_pending(shot_job* job, s32 error) {
  // Results that are 0 belong to pictures already on disk and stay successful; only the others
  // take the error.
  for (s32& r : job->results)
    if (r != 0) r = error;
}

s32 start_picture(const std::shared_ptr<shot_job>& job, u32 index, const nb_screenshot_entry& e) {
  auto a = make_action(NB_ACTION_PICTURE);
  a->shot = job;
  a->picture_index = index;
  a->url = e.url;
  const size_t slash = e.file.rfind('/');
  // The path from the parser is split at its last slash, because send_action wants directory and
  // name apart. A path without a slash starts nothing.
  if (slash == std::string::npos) return -1;
  a->response_dir = e.file.substr(0, slash);
  a->response_name = e.file.substr(slash + 1);
  return send_action(std::move(a), false, kPictureTimeoutS, 0, nullptr);
}

void finish_screenshot(nb_action* a) {
  std::shared_ptr<shot_job> job = a->shot;
  std::vector<u8> asked;
  // Rebuilds the GCIDs of 20 bytes each in the order in which nb_get_screenshot asked for them.
  for (u32 i : job->needed) asked.insert(asked.end(), &job->gcids[i * 20u], &job->gcids[i * 20u] + 20);
  std::vector<nb_screenshot_entry> entries;
  s32 r = a->error;
  if (r == 0) {
    s32 status = 0;
    r = nb_parse_resp_screenshot(a->response_file.c_str(), a->zipped, asked.data(), static_cast<u32>(job->needed.size()),
                                 job->resp._picture_size, job->resp._file_path, &entries, &status);
    if (r == 0) r = http_result(a);
  }
  if (r != 0) {
    fail_pending(job.get(), r);
    answer_shot(job.get());
    return;
  }
  bool any_clean = false;
  // Entry n answers needed[n]. If the caller gave three GCIDs and the second was on disk, needed
  // is {0, 2}, so entry 1 sets results[2]. Errors are recorded for the whole reply before any
  // picture is started.
  for (size_t n = 0; n < entries.size() && n < job->needed.size(); ++n) {
    if (entries[n].result != 0) job->results[job->needed[n]] = entries[n].result;
    else any_clean = true;
  }
  if (!any_clean) {
    answer_shot(job.get());
    return;
  }
  for (size_t n = 0; n < entries.size() && n < job->needed.size(); ++n) {
    if (entries[n].result != 0) continue;
    g.session.section_type = entries[n].section_type;
    // Only accepted starts are counted. The count is complete before a picture can be finished,
    // because finish_picture runs from a later timer tick.
    if (start_picture(job, job->needed[n], entries[n]) == 0) ++job->resp._started_num;
  }
  // With no picture under way there is no finish_picture to answer the job, so the undecided
  // entries get an error and the callback is made here.
  if (job->resp._started_num == 0) {
    for (s32& res : job->results)
      if (res == -1) res = NB_ERR_NO_PICTURE_STARTED;
    answer_shot(job.get());
  }
}

void finish_picture(nb_action* a) {
  shot_job* job = a->shot.get();
  s32 r = a->error != 0 ? a->error : http_result(a);
  job->results[a->picture_index] = r;
  // A failed download must not leave its file behind, since the next screenshot request would take
  // it for a finished picture.
  if (r != 0) remove_file(a->response_file);
  // The picture that brings the finished count up to the started count answers for the whole job,
  // whatever order they arrive in.
  if (++job->resp._finished_num >= job->resp._started_num) answer_shot(job);
}

void finish_vod(nb_action* a) {
  t_enb_vod_url_resp resp{};
  resp._action_id = a->action_id;
  resp._user_data = a->vod_req._user_data;
  std::vector<t_enb_vod_segment> segments;
  s32 r = a->error;
  if (r == 0) {
    s32 status = 0;
    r = nb_parse_resp_vod_url(a->response_file.c_str(), a->zipped, a->vod_req._video_type, &resp, &segments, &status);
    if (r == 0) r = http_result(a);
  }
  if (r == 0) {
    // The two identifiers come from the request, so the receiver can match the answer to what it
    // asked for.
    std::memcpy(resp._cid, a->vod_req._cid, sizeof resp._cid);
    std::memcpy(resp._gcid, a->vod_req._gcid, sizeof resp._gcid);
    resp._segment_num = static_cast<u32>(segments.size());
    resp._segments = segments.empty() ? nullptr : segments.data();
  } else {
    // A failing parse may already have filled part of the response. A fresh one keeps only the
    // action id and the user data, so no half-read values reach the callback.
    t_enb_vod_url_resp clean{};
    clean._action_id = resp._action_id;
    clean._user_data = resp._user_data;
    resp = clean;
  }
  resp._action_id = a->action_id;
  resp._result = r;
  if (a->vod_req._callback != nullptr) a->vod_req._callback(&resp);
}

/* The binary reply of a command action: the transport error, the reply's own, or the status. */
template <class Parse>
s32 binary_result(nb_action* a, u32 limit, Parse parse) {
  // The first failure wins: the transport error hides the rest, a missing or oversized file gives
  // -1, and the HTTP status counts only after the parser was content.
  if (a->error != 0) return a->error;
  std::vector<char> reply;
  if (read_reply(a, &reply, limit) != 0) return -1;
  const s32 r = parse(reply.data(), static_cast<u32>(reply.size()));
  return r != 0 ? r : http_result(a);
}

void finish_create(nb_action* a) {
  t_enb_create_task_resp resp{};
  const bool bt = a->type == NB_ACTION_BT_CREATE;
  s32 r = binary_result(a, bt ? kMaxBtReply : NB_BUFFER_SIZE, [&](char* d, u32 n) {
    return bt ? nb_parse_bt_resp_commit_task(d, n, &resp) : nb_parse_resp_commit_task(d, n, &resp);
  });
  if (r == 0) {
    g.session.available_space = resp._available_space;
    g.session.total_space = resp._total_space;
    // Lets a later nb_create_task for the same URL be refused as existing. A BitTorrent action
    // records no URL, so there is nothing to mark.
    if (!bt) nb_set_downloadable_url_status_to_nubisk(a->created_url.c_str());
    // Fetches the list again so that the new task reaches the map; the create reply itself adds
    // nothing to it.
    auto_list();
  } else {
    resp = t_enb_create_task_resp{};
  }
  // Filled in after the branch above, because the reset on failure would wipe these fields.
  resp._action_id = a->action_id;
  resp._user_data = a->create_user_data;
  resp._result = r;
  if (a->create_callback != nullptr) a->create_callback(&resp);
}

void finish_delete(nb_action* a) {
  const s32 r = binary_result(a, NB_BUFFER_SIZE, [](char* d, u32 n) { return nb_parse_resp_delete_task(d, n); });
  // The entry goes only once the server has confirmed the deletion; after a failure the task stays
  // visible.
  if (r == 0) nb_remove_task_from_map(a->task_id);
  t_enb_delete_task_resp resp{a->action_id, a->value, r};
  if (a->delete_callback != nullptr) a->delete_callback(&resp);
}

void finish_delay(nb_action* a) {
  u32 days = 0;
  const s32 r = binary_result(a, NB_BUFFER_SIZE, [&](char* d, u32 n) { return nb_parse_resp_delay_task(d, n, &days); });
  if (r == 0) {
    nb_task_entry* entry = nb_get_task_from_map(a->task_id);
    // The task may have left the map while the request was running. The callback still gets the
    // new number of days.
    if (entry != nullptr) entry->info._left_days = days;
  }
  t_enb_delay_task_resp resp{a->action_id, a->value, r, r == 0 ? days : 0};
  if (a->delay_callback != nullptr) a->delay_callback(&resp);
}

void finish_user_info(nb_action* a) {
  u64 total = 0, available = 0;
  const s32 r = binary_result(a, NB_BUFFER_SIZE, [&](char* d, u32 n) {
    return nb_parse_resp_get_user_info_task(d, n, &total, &available);
  });
  // There is no callback: success shows only through nb_get_space, and a failure keeps the earlier
  // figures.
  if (r == 0) {
    g.session.total_space = total;
    g.session.available_space = available;
  }
}

void finish_page(nb_action* a) {
  // A superseded scan may finish while a newer one runs; the comparison keeps it from clearing the
  // newer one's pointer.
  if (g.page_scan == a) g.page_scan = nullptr;
  t_enb_page_scan_resp resp{};
  resp._action_id = a->action_id;
  resp._user_data = a->page_user_data;
  std::snprintf(resp._page_url, sizeof resp._page_url, "%s", a->page_url.c_str());
  u32 count = 0;
  t_enb_downloadable_url* records = nullptr;
  s32 r = a->error != 0 ? a->error : http_result(a);
  if (r == 0) r = em_get_downloadable_url_from_webpage(a->response_file.c_str(), a->page_url.c_str(), &count, &records);
  resp._result = r;
  resp._url_num = r == 0 ? count : 0;
  if (!a->superseded && a->page_callback != nullptr) a->page_callback(&resp);
  // On success the records are passed on to the found links and not freed here; on failure they
  // are freed at once. Storing does not depend on superseded, so a later request for this page can
  // be answered without a scan.
  if (r == 0) {
    nb_found_links_add_page(nb_page_key(a->page_url.c_str()), count, records);
  } else {
    std::free(records);
  }
}

void finish(nb_action* a) {
  switch (a->type) {
    case NB_ACTION_TASK_LIST: finish_task_list(a); break;
    case NB_ACTION_BT_FILE_LIST: finish_file_list(a); break;
    case NB_ACTION_SCREENSHOT: finish_screenshot(a); break;
    case NB_ACTION_VOD_URL: finish_vod(a); break;
    case NB_ACTION_PICTURE: finish_picture(a); break;
    case NB_ACTION_CREATE:
    case NB_ACTION_BT_CREATE: finish_create(a); break;
    case NB_ACTION_DELETE: finish_delete(a); break;
    case NB_ACTION_DELAY: finish_delay(a); break;
    case NB_ACTION_PAGE: finish_page(a); break;
    case NB_ACTION_USER_INFO: finish_user_info(a); break;
    default: break;
  }
  // The reply files are only a stop on the way to the parser. A picture is the result itself and
  // stays where the caller wanted it.
  if (a->type != NB_ACTION_PICTURE) remove_file(a->response_file);
}

void action_tick(msg_info*, s32 errcode, s16, u32, u32) {
  if (errcode == MSG_ERR_CANCELLED) return;
  // Finished actions leave the list before any response step runs. Those steps and their callbacks
  // may start or cancel requests, which would change the list during the walk. The vector owns the
  // actions until all steps are done.
  std::vector<std::unique_ptr<nb_action>> done;
  for (auto it = g.actions.begin(); it != g.actions.end();) {
    if ((*it)->state == FINISHED || (*it)->state == FAILED) {
      done.push_back(std::move(*it));
      it = g.actions.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& a : done) finish(a.get());
  // A response step may have queued a new request, so the timer stops only if the list is still
  // empty now.
  if (g.actions.empty()) stop_action_timer();
}

/* Drops the outstanding actions (the page scan too unless keep_page) without callbacks. */
void cancel_actions(bool keep_page) {
  for (auto it = g.actions.begin(); it != g.actions.end();) {
    nb_action* a = it->get();
    // Page scans do not depend on the login, so a change of user or a logout lets them go on.
    if (keep_page && a->type == NB_ACTION_PAGE) {
      ++it;
      continue;
    }
    // No response step will run for a cancelled action, so the marks it would have cleared are
    // cleared here.
    if (a->type == NB_ACTION_TASK_LIST) g.list_in_flight = false;
    if (a->type == NB_ACTION_PAGE && g.page_scan == a) g.page_scan = nullptr;
    // The job is shared by its pictures; marking it answered keeps every one of them from making
    // the callback.
    if (a->type == NB_ACTION_SCREENSHOT || a->type == NB_ACTION_PICTURE) a->shot->answered = true;
    // Cancelled before the erase, because the request still points at the action's body. A
    // completion that comes anyway finds no such action in the list and is ignored.
    em_mini_cancel(a->action_id);
    remove_file(a->response_file);
    it = g.actions.erase(it);
  }
  if (g.actions.empty()) stop_action_timer();
}

// ---- the refresh ----

void refresh_tick(msg_info*, s32 errcode, s16, u32, u32) {
  if (errcode == MSG_ERR_CANCELLED) return;
  // Ticks 1 to 9 ask for the list; the tenth only sets the count back to 0, so one tick in ten
  // sends nothing.
  if (++g.refresh_ticks >= kRefreshCycle) {
    g.refresh_ticks = 0;
    return;
  }
  // Having no callback, this list is treated as internal and also refreshes the sub-files. A
  // refusal because another list is running is ignored, and the next tick tries again.
  t_enb_task_list_req r{0, 1, 0, kAutoListCount, nullptr, nullptr};
  u32 id = 0;
  nb_get_task_list(&r, &id, NB_REFRESH_MARK);
}

void start_refresh() {
  if (g.session.refresh_timer != 0) return;
  u32 id = 0;
  g.refresh_ticks = 0;
  if (em_start_timer(refresh_tick, MSG_REPEAT_FOREVER, NB_REFRESH_TIMER_MS, 0, 0, &id) == 0) g.session.refresh_timer = id;
}

void stop_refresh() {
  const u32 id = g.session.refresh_timer;
  g.session.refresh_timer = 0;
  if (id != 0) em_cancel_timer(id);
}

// Wipes what belongs to the user, the jumpkey and the cookies included. The local address, the
// section type and the timers are left alone.
void clear_identity() {
  nb_session& s = g.session;
  s.user_id = 0;
  std::memset(s.new_no, 0, sizeof s.new_no);
  std::memset(s.name, 0, sizeof s.name);
  std::memset(s.session_key, 0, sizeof s.session_key);
  s.vip_level = 0;
  std::memset(s.user_cookie, 0, sizeof s.user_cookie);
  s.download_cookie.clear();
  s.jumpkey_len = 0;
  std::memset(s.jumpkey, 0, sizeof s.jumpkey);
  s.sequence = 0;
  s.total_space = s.available_space = 0;
  nb_set_cache_logged_in(0);
}

bool starts_with(const char* text, const char* head) { return std::strncmp(text, head, std::strlen(head)) == 0; }

/* The ed2k name as UTF-8: kept when it is valid UTF-8 or does not convert. */
void utf8_name(const char* name, char* out, u32 size) {
  const u32 len = static_cast<u32>(std::strlen(name));
  // The whole name is valid UTF-8 when the valid part is as long as the name itself.
  if (ob_get_sub_utf8_str_len(name, len) == len) {
    std::snprintf(out, size, "%s", name);
    return;
  }
  // Three output bytes for each input byte are ample: a GBK character of two bytes becomes at most
  // three in UTF-8. A name of 10 bytes gets 31, with the terminator.
  std::vector<char> buf(static_cast<size_t>(len) * 3 + 1, '\0');
  u32 n = static_cast<u32>(buf.size());
  // A converted name that does not fit together with its terminator is not cut; the unconverted
  // name is used instead, shortened if need be.
  if (ob_gbk_2_utf8(name, len, buf.data(), &n) == 0 && n < size) {
    std::memcpy(out, buf.data(), n);
    out[n] = '\0';
  } else {
    std::snprintf(out, size, "%s", name);
  }
}

}  // namespace

// ---- module ----

s32 init_nubisk_module(void) {
  if (g.loaded) return 0;
  g.session = nb_session{};
  g.actions.clear();
  nb_clear_task_map();
  const std::string dir = list_directory();
  // Clears out reply files that an earlier run left behind. A failing mkdir is accepted below as
  // long as the directory is there.
  if (ob_dir_exist(dir.c_str())) ob_recursive_rmdir(dir.c_str());
  const s32 ret = ob_mkdir(dir.c_str());
  if (ret != 0 && !ob_dir_exist(dir.c_str())) return ret;
  nb_set_refresh_hooks(start_refresh, stop_refresh);
  g.list_in_flight = false;
  g.page_scan = nullptr;
  g.list_accepted = false;
  g.retries = 0;
  // Set last, so that an init which failed on the directory can simply be called again.
  g.loaded = true;
  return 0;
}

s32 uninit_nubisk_module(void) {
  if (!g.loaded) return 0;
  // Comes first, while the actions still exist: their ids are needed to cancel the requests and
  // their paths to delete the files.
  cancel_actions(false);
  stop_action_timer();
  nb_clear_task_map();
  stop_refresh();
  nb_found_links_free();
  clear_identity();
  nb_set_refresh_hooks(nullptr, nullptr);
  g.loaded = false;
  return 0;
}

// ---- session ----

s32 nb_set_user_info(u64 user_id, const char* new_no, const char* name, s32 vip_level, const char* session_key) {
  s32 ret = init_nubisk_module();
  if (ret != 0) return ret;
  // Replies meant for the previous user must not fill the new user's map, so they are dropped
  // before the identity changes.
  cancel_actions(true);
  nb_clear_task_map();
  nb_session& s = g.session;
  s.user_id = user_id;
  copy_text(s.new_no, new_no);
  copy_text(s.name, name);
  copy_text(s.session_key, session_key);
  s.vip_level = vip_level;
  s.local_ip = ob_get_local_ip();
  std::snprintf(s.user_cookie, sizeof s.user_cookie, "Cookie: userid=%" PRIu64, user_id);
  nb_set_cache_logged_in(1);
  // Gives the first list after a login its retries; a list started later, once one has succeeded,
  // gets none.
  g.retries = NB_LIST_RETRIES;
  u32 id = 0;
  // The result tells only whether the list could be started. The user stays logged in here even
  // when it could not.
  return nb_get_task_list(nullptr, &id, 0);
}

s32 nb_set_jumpkey(const char* jumpkey, u32 length) {
  if (length > NB_MAX_JUMPKEY || (jumpkey == nullptr && length != 0)) return -1;
  g.session.jumpkey_len = length;
  // The whole field is zeroed first, so no tail of a longer earlier key remains. Length 0 removes
  // the key, and the commands then refuse.
  std::memset(g.session.jumpkey, 0, sizeof g.session.jumpkey);
  if (length != 0) std::memcpy(g.session.jumpkey, jumpkey, length);
  // Gets the space figures as soon as commands are possible. Before a login or with an empty key
  // it sends nothing, which is no error here.
  nb_get_user_info_req();
  return 0;
}

s32 nb_logout(void) {
  if (!logged_in()) return 0;
  // The module stays loaded. A running refresh timer goes on ticking, but its list requests are
  // refused until somebody logs in.
  clear_identity();
  cancel_actions(true);
  nb_clear_task_map();
  return 0;
}

s32 nb_get_cookie(char* cookie) {
  if (!logged_in() || g.session.user_cookie[0] == '\0') return -1;
  // Copies the full 1024 bytes whatever the text's length, so the caller's buffer must be that
  // large.
  std::memcpy(cookie, g.session.user_cookie, sizeof g.session.user_cookie);
  return 0;
}

// Answers from memory with the figures of the latest successful list, create or user information
// reply; no request is made.
s32 nb_get_space(u64* total, u64* available) {
  if (!logged_in()) return -1;
  *total = g.session.total_space;
  *available = g.session.available_space;
  return 0;
}

u32 nb_is_logged_in(void) { return logged_in() ? 1 : 0; }
u32 nb_is_loaded(void) { return g.loaded ? 1 : 0; }

// ---- requests ----

s32 nb_get_task_list(const t_enb_task_list_req* request, u32* action_id, s32 refresh_mark) {
  if (!logged_in()) return -1;
  if (g.list_in_flight) return KOM_ERR_BUSY;
  auto a = make_action(NB_ACTION_TASK_LIST);
  a->list_req = request != nullptr ? *request : t_enb_task_list_req{0, 0, 0, kAutoListCount, nullptr, nullptr};
  a->zipped = 1;
  const nb_xml_session s = xml_session();
  if (nb_build_req_task_ls(&s, &a->list_req, 1, a->body, sizeof a->body, &a->body_len) != 0) return -1;
  const s32 ret = post_xml(std::move(a), refresh_mark, action_id);
  // Set only after the send succeeded; a failed build or start must not block the next list.
  if (ret == 0) g.list_in_flight = true;
  return ret;
}

s32 nb_get_task_list_gated(const t_enb_task_list_req* request, u32* action_id) {
  if (!logged_in()) return -1;
  const u32 now = ob_now_ms();
  if (g.list_accepted && (now < g.last_list_ms || now - g.last_list_ms < NB_LIST_GATE_MS)) return KOM_ERR_BUSY;
  const s32 ret = nb_get_task_list(request, action_id, 0);
  // Only an accepted request starts a new waiting time, so a failed attempt may be repeated at
  // once. The automatic lists call nb_get_task_list directly and neither obey the gate nor move
  // it.
  if (ret == 0) {
    g.list_accepted = true;
    g.last_list_ms = now;
  }
  return ret;
}

s32 nb_get_bt_task_file_list(const t_enb_bt_file_list_req* request, u32* action_id, s32 refresh_mark) {
  if (!logged_in()) return -1;
  nb_task_entry* entry = nb_get_task_from_map(request->_task_id);
  if (entry == nullptr) return KOM_ERR_NO_SUCH_TASK;
  // Files that are already known are delivered at once: the callback runs before this function
  // returns, action_id is not written, and the response carries NB_FROM_CACHE_ACTION_ID. A request
  // without a callback goes to the server instead, which is how the stored files get refreshed.
  if (request->_callback != nullptr && !entry->files.empty()) {
    std::vector<t_enb_file_info> copies;
    for (const auto& [id, file] : entry->files) copies.push_back(*file);
    t_enb_bt_file_list_resp resp{};
    resp._action_id = NB_FROM_CACHE_ACTION_ID;
    resp._task_id = request->_task_id;
    resp._user_data = request->_user_data;
    resp._total_num = resp._list_num = static_cast<u32>(copies.size());
    resp._files = copies.data();
    request->_callback(&resp);
    return 0;
  }
  auto a = make_action(NB_ACTION_BT_FILE_LIST);
  a->files_req = *request;
  a->zipped = 1;
  const nb_xml_session s = xml_session();
  if (nb_build_req_bt_task_ls(&s, &a->files_req, 1, a->body, sizeof a->body, &a->body_len) != 0) return -1;
  return post_xml(std::move(a), refresh_mark, action_id);
}

s32 nb_get_screenshot(const t_enb_screenshot_req* request, u32* action_id) {
  if (!logged_in()) return -1;
  if (request->_gcid_num == 0 || request->_gcids == nullptr || request->_file_path == nullptr) return KOM_ERR_INVALID_ARGUMENT;
  auto job = std::make_shared<shot_job>();
  job->callback = request->_callback;
  job->resp._user_data = request->_user_data;
  job->resp._picture_size = request->_picture_size;
  job->resp._gcid_num = request->_gcid_num;
  std::snprintf(job->resp._file_path, sizeof job->resp._file_path, "%s", request->_file_path);
  std::string dir = job->resp._file_path;
  if (dir.empty() || dir.back() != '/') dir += '/';
  if (!ob_dir_exist(dir.c_str()) || ob_test_path_writable(dir.c_str()) != 0) return KOM_ERR_BAD_PATH;
  job->gcids.assign(request->_gcids, request->_gcids + static_cast<size_t>(request->_gcid_num) * 20u);
  // Starts out undecided. The loop below sets 0 for pictures found on disk and collects the
  // indices of the rest.
  job->results.assign(request->_gcid_num, -1);
  for (u32 i = 0; i < request->_gcid_num; ++i) {
    if (request->_skip_existing_check == 0) {
      char hex[41];
      // Each write puts two digits and a terminator, and the next pair overwrites that terminator;
      // 20 pairs fill 40 characters and the last terminator takes the 41st.
      for (u32 k = 0; k < 20; ++k) std::snprintf(hex + k * 2, 3, "%02X", job->gcids[i * 20u + k]);
      if (ob_file_exist((dir + hex + ".jpg").c_str())) {
        job->results[i] = 0;
        continue;
      }
    }
    job->needed.push_back(i);
  }
  // Nothing has to be asked for: the caller learns it from the return value, and the callback is
  // not made.
  if (job->needed.empty()) return NB_ALL_PICTURES_ON_DISK;
  std::vector<u8> asked;
  for (u32 i : job->needed) asked.insert(asked.end(), &job->gcids[i * 20u], &job->gcids[i * 20u] + 20);
  auto a = make_action(NB_ACTION_SCREENSHOT);
  a->zipped = 1;
  a->shot = job;
  const nb_xml_session s = xml_session();
  if (nb_build_req_screenshot(&s, asked.data(), static_cast<u32>(job->needed.size()), 1, a->body, sizeof a->body,
                              &a->body_len) != 0) {
    return -1;
  }
  u32 id = 0;
  const s32 ret = post_xml(std::move(a), 0, &id);
  if (ret != 0) return ret;
  // The job outlives the moved action because both share it. The callback reports this id for the
  // whole job; the picture requests get ids of their own that no caller sees.
  job->resp._action_id = id;
  *action_id = id;
  return 0;
}

s32 nb_get_vod_url(const t_enb_vod_url_req* request, u32* action_id) {
  if (!logged_in()) return -1;
  auto a = make_action(NB_ACTION_VOD_URL);
  a->vod_req = *request;
  a->zipped = 1;
  const nb_xml_session s = xml_session();
  if (nb_build_req_vod_url(&s, &a->vod_req, 1, a->body, sizeof a->body, &a->body_len) != 0) return -1;
  return post_xml(std::move(a), 0, action_id);
}

s32 nb_create_task(const t_enb_create_task_req* request, u32* action_id) {
  if (!logged_in()) return -1;
  if (request->_url[0] == '\0') return KOM_ERR_INVALID_ARGUMENT;
  // Works on a copy, since the URL and the title may be changed below and the caller's request is
  // const. The terminators bound texts that fill their fields.
  auto req = std::make_unique<t_enb_create_task_req>(*request);
  req->_url[sizeof req->_url - 1] = '\0';
  req->_title[sizeof req->_title - 1] = '\0';
  u32 url_type = 0;
  if (starts_with(req->_url, "ed2k://")) {
    url_type = 3;
    // The escaped separators have to be turned back before the link is taken apart.
    if (starts_with(req->_url, "ed2k://%7")) em_replace_7c(req->_url);
    t_kom_ed2k_url_info info{};
    const s32 ret = iko_extract_ed2k_url(req->_url, &info);
    if (ret != 0) return ret;
    // Only an ed2k link can supply a missing title. For the other kinds an empty title is refused
    // further down.
    if (req->_title[0] == '\0') utf8_name(info._file_name, req->_title, sizeof req->_title);
  } else if (starts_with(req->_url, "brevand://")) {
    url_type = 2;
  } else {
    url_object parsed{};
    const s32 ret = ob_url_to_object(req->_url, static_cast<u32>(std::strlen(req->_url)), &parsed);
    // The parsed URL itself is not used; parsing serves to refuse a malformed address before
    // anything is sent.
    if (ret != 0) return ret;
  }
  auto record = std::make_unique<t_enb_downloadable_url>();
  record->_url_type = url_type;
  std::snprintf(record->_url, sizeof record->_url, "%s", req->_url);
  // Status 0 means that the URL is already a task there, so no second one is created.
  if (nb_get_downloadable_url_status_in_nubisk(record.get()) == 0) return KOM_ERR_TASK_EXIST;
  if (req->_title[0] == '\0') return KOM_ERR_INVALID_ARGUMENT;
  if (g.session.jumpkey_len == 0) return NB_ERR_NO_JUMPKEY;
  auto a = make_action(NB_ACTION_CREATE);
  a->create_callback = req->_callback;
  a->create_user_data = req->_user_data;
  a->created_url = req->_url;
  const nb_cmd_session s = cmd_session();
  if (nb_build_req_commit_task(&s, req.get(), a->body, sizeof a->body, &a->body_len) != 0) return -1;
  return post_cmd(std::move(a), action_id);
}

s32 nb_create_bt_task(const t_enb_create_bt_task_req* request, u32* action_id) {
  if (!logged_in()) return -1;
  if (g.session.jumpkey_len == 0) return NB_ERR_NO_JUMPKEY;
  auto a = make_action(NB_ACTION_BT_CREATE);
  a->create_callback = request->_callback;
  a->create_user_data = request->_user_data;
  nb_cmd_session s = cmd_session();
  const s32 ret = nb_build_bt_req_commit_task(&s, request, a->body, sizeof a->body, &a->body_len);
  if (ret != 0) {
    // No command went out with this number, so it is given back and the next command uses it. The
    // builder's own error goes to the caller.
    --g.session.sequence;
    return ret;
  }
  return post_cmd(std::move(a), action_id);
}

s32 nb_delete_task(u64 task_id, u32 value, t_enb_delete_task_callback callback, u32* action_id) {
  if (!logged_in()) return -1;
  if (g.session.jumpkey_len == 0) return NB_ERR_NO_JUMPKEY;
  // Unlike a delay, a deletion does not require the task to be in the local map.
  auto a = make_action(NB_ACTION_DELETE);
  a->task_id = task_id;
  a->value = value;
  a->delete_callback = callback;
  const nb_cmd_session s = cmd_session();
  if (nb_build_req_delete_task(&s, task_id, a->body, sizeof a->body, &a->body_len) != 0) return -1;
  return post_cmd(std::move(a), action_id);
}

s32 nb_delay_task(u64 task_id, u32 value, t_enb_delay_task_callback callback, u32* action_id) {
  if (!logged_in()) return -1;
  if (nb_get_task_from_map(task_id) == nullptr) return KOM_ERR_NO_SUCH_TASK;
  if (g.session.jumpkey_len == 0) return NB_ERR_NO_JUMPKEY;
  auto a = make_action(NB_ACTION_DELAY);
  a->task_id = task_id;
  a->value = value;
  a->delay_callback = callback;
  const nb_cmd_session s = cmd_session();
  if (nb_build_req_delay_task(&s, task_id, a->body, sizeof a->body, &a->body_len) != 0) return -1;
  return post_cmd(std::move(a), action_id);
}

s32 nb_get_user_info_req(void) {
  if (!logged_in()) return -1;
  if (g.session.jumpkey_len == 0) return NB_ERR_NO_JUMPKEY;
  auto a = make_action(NB_ACTION_USER_INFO);
  const nb_cmd_session s = cmd_session();
  if (nb_build_req_get_user_info_task(&s, a->body, sizeof a->body, &a->body_len) != 0) return -1;
  // Nobody waits for this action by its id; the response step only updates the session.
  return post_cmd(std::move(a), nullptr);
}

s32 nb_get_downloadable_url_from_webpage(const char* page_url, s32 user_data, t_enb_page_scan_callback callback,
                                         u32* action_id) {
  if (!g.loaded) return -1;
  if (page_url == nullptr || ob_strlen(page_url) >= 1024 || !starts_with(page_url, "http://")) return KOM_ERR_BAD_URL;
  const std::string url(page_url);
  u32 count = 0;
  // A page that was scanned before is answered from the stored links. The callback runs before
  // action_id is written, and both carry -1 as the id.
  if (nb_found_links_has_page(nb_page_key(url.c_str()), &count) == 1) {
    t_enb_page_scan_resp resp{};
    resp._action_id = static_cast<u32>(-1);
    resp._user_data = user_data;
    std::snprintf(resp._page_url, sizeof resp._page_url, "%s", url.c_str());
    resp._url_num = count;
    if (callback != nullptr) callback(&resp);
    *action_id = static_cast<u32>(-1);
    return 0;
  }
  if (g.page_scan != nullptr) {
    // The same page is not scanned twice at once. A different page takes over, and the older scan
    // finishes silently.
    if (g.page_scan->page_url == url) return KOM_ERR_BUSY;
    g.page_scan->superseded = true;
  }
  auto a = make_action(NB_ACTION_PAGE);
  a->page_url = url;
  a->url = url;
  a->page_user_data = user_data;
  a->page_callback = callback;
  // Taken before the move, which leaves a empty. The pointer is kept only if the action really
  // entered the list.
  nb_action* raw = a.get();
  const s32 ret = send_action(std::move(a), false, kPageTimeoutS, 0, action_id);
  if (ret == 0) g.page_scan = raw;
  return ret;
}

u32 nb_action_count(void) { return static_cast<u32>(g.actions.size()); }
u32 nb_task_list_in_flight(void) { return g.list_in_flight ? 1 : 0; }
