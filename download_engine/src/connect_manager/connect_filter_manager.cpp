// The low-speed pipe filter of a round.
#include "connect_manager/connect_filter_manager.h"

#include <algorithm>
#include <vector>

#include "connect_manager/connect_manager_imp.h"
#include "connect_manager/connect_manager_setting.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/resource.h"
#include "interface/ob_os.h"

namespace {

// Descending score; equal scores keep their order. The pipes are rewritten into the list's own
// nodes, so nothing is allocated.
void order_by_score(list* pipes) {
  std::vector<data_pipe*> sorted;
  sorted.reserve(list_size(pipes));
  for (list_node* n = list_begin(pipes); n != list_end(pipes); n = n->_next)
    sorted.push_back(static_cast<data_pipe*>(n->_data));
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const data_pipe* a, const data_pipe* b) { return a->_score > b->_score; });
  size_t i = 0;
  for (list_node* n = list_begin(pipes); n != list_end(pipes); n = n->_next) n->_data = sorted[i++];
}

}  // namespace

int cm_init_filter_para(connect_manager* cm) {
  filter_para& para = cm->_filter_para;
  para._task_speed = cm->_server_speed + cm->_peer_speed;
  para._threshold = (u32)((u64)para._task_speed * cm_task_speed_filter_ratio() / 100u);
  u32 now = 0;
  ob_time_ms(&now);
  para._filter_time = now;
  return SUCCESS;
}

int cm_order_using_pipes(connect_manager* cm) {
  order_by_score(&cm->_working_server_pipe_list);
  order_by_score(&cm->_working_peer_pipe_list);
  return SUCCESS;
}

s32 cm_is_lower_speed_pipe(const filter_para* para, data_pipe* pipe) {
  const u32 speed = pipe->_speed;
  const bool candidate =
      (speed == 0 || para->_task_speed - speed > para->_threshold) && speed <= cm_filt_speed();
  if (!candidate) {
    pipe->_low_speed_count = 0;
    return 0;
  }
  if (pipe->_max_speed <= cm_filt_max_speed()) return 1;
  if (pipe->_low_speed_count >= cm_filt_max_speed_time()) return 1;
  ++pipe->_low_speed_count;
  return 0;
}

int cm_filter_speed_list(connect_manager* cm, list* pipes, u32* side_speed, list* using_res,
                         list* candidate_res) {
  const filter_para& para = cm->_filter_para;
  for (list_node* node = list_end(pipes)->_prev; node != list_end(pipes);) {
    if (cm->_pipe_num <= cm_pipes_num_low_limit()) break;
    list_node* prev = node->_prev;
    data_pipe* pipe = static_cast<data_pipe*>(node->_data);
    // A start time of 0 was never stamped by a connect: the pipe's age is unknown, so it has
    // not yet been tested long enough.
    const u32 age = para._filter_time > pipe->_start_time ? para._filter_time - pipe->_start_time : 0;
    if (pipe->_pipe_state != PIPE_DOWNLOADING || pipe->_start_time == 0 ||
        age < cm_pipe_speed_test_time()) {
      node = prev;
      continue;
    }
    if (!cm_is_lower_speed_pipe(&para, pipe)) break;
    *side_speed = *side_speed > pipe->_speed ? *side_speed - pipe->_speed : 0;
    resource* res = pipe->_p_resource;
    const u32 tries = cm_failed_try_weight(pipe, para._filter_time);
    list_erase(pipes, node);
    cm_destroy_single_pipe(cm, pipe);
    node = prev;
    if (res == nullptr) continue;
    // A server pipe closed for its speed that brought the resource no new unit was a failed try
    // too, weighted by its age as the failures are: a server that trickles below a unit per
    // try runs out of tries instead of being reconnected to for ever (busy servers, whose
    // tries are unlimited, excepted).
    const bool counted = pipes == &cm->_working_server_pipe_list &&
                         res->_max_retry_time != 0xFFFFFFFFu;
    if (counted && res->_new_units == 0 && res->_retry_time < res->_max_retry_time) {
      const u64 sum = static_cast<u64>(res->_retry_time) + tries;
      res->_retry_time = static_cast<u32>(sum < res->_max_retry_time ? sum : res->_max_retry_time);
      res->_last_failed_time = para._filter_time;
    }
    if (res->_pipe_num != 0) continue;
    if (counted && res->_new_units == 0 && res->_retry_time >= res->_max_retry_time) {
      if (cm_move_res(using_res, &cm->_discard_server_res_list, res)) ++cm->_failed_res_num;
      continue;
    }
    cm_move_res(using_res, candidate_res, res);
  }
  return SUCCESS;
}

int cm_do_filter_dispatch(connect_manager* cm) {
  auto servers = [cm] {
    cm_filter_speed_list(cm, &cm->_working_server_pipe_list, &cm->_server_speed,
                         &cm->_using_server_res_list, &cm->_candidate_server_res_list);
  };
  auto peers = [cm] {
    cm_filter_speed_list(cm, &cm->_working_peer_pipe_list, &cm->_peer_speed,
                         &cm->_using_peer_res_list, &cm->_candidate_peer_res_list);
  };
  if ((cm->_round_count & 1u) != 0) {
    peers();
    servers();
  } else {
    servers();
    peers();
  }
  return SUCCESS;
}

int cm_filter_pipes(connect_manager* cm) {
  if (cm == nullptr) return SUCCESS;
  cm_init_filter_para(cm);
  cm_order_using_pipes(cm);
  return cm_do_filter_dispatch(cm);
}
