/*
 * Runs the rounds of a connect manager: it drops failed pipes, moves resources among the idle,
 * using, candidate, retry and discard lists, and opens new pipes within the limits.
 * cm_create_pipes drives a round: CDN pipes first, then, unless those have taken over, the status
 * update, the low-speed filter and new pipes for both sides, and last the sub-managers. When a
 * resource's last pipe fails, its tries decide between retry and discard. The pipe counts of the
 * manager and its resources must follow the list moves, since limits and moves are decided by
 * them.
 */
#include "connect_manager/connect_manager_imp.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/ob_local_ip.h"
#include "common/ob_peer_capability.h"
#include "common/range.h"
#include "connect_manager/cm_kind_table.h"
#include "connect_manager/connect_manager_setting.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/global_connect_manager.h"
#include "connect_manager/resource.h"
#include "interface/ob_network.h"
#include "interface/ob_os.h"

namespace {

// A P2P peer that refused the handshake as busy, or refused it outright.
constexpr u32 kUnlimitedRetries = 0xFFFFFFFFu;
constexpr u32 kMaxCdnPipesBeforeMore = 3;
// Compared with a server's best speed in add_pipes_on_busy_servers: a server that never reached it
// gets no further pipe on account of a working pipe that stands at 0.
constexpr u32 kSlowResourceSpeed = 1024;

// The maps hold their keys as pointers, so the number itself travels in the pointer and no key
// needs memory of its own.
void* hash_key(u32 hash) { return reinterpret_cast<void*>(static_cast<uintptr_t>(hash)); }

// Compares instead of subtracting, because the difference of two hashes need not fit a signed
// result.
s32 compare_u32_key(void* first, void* second) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(first);
  const uintptr_t b = reinterpret_cast<uintptr_t>(second);
  return a < b ? -1 : (a > b ? 1 : 0);
}

// For the sub-manager map, whose keys are signed file indexes widened through intptr_t; an
// unsigned comparison would sort negative keys last.
s32 compare_s32_key(void* first, void* second) {
  const intptr_t a = reinterpret_cast<intptr_t>(first);
  const intptr_t b = reinterpret_cast<intptr_t>(second);
  return a < b ? -1 : (a > b ? 1 : 0);
}

bool is_server_kind(const resource* res) {
  return res->_resource_type == HTTP_RESOURCE || res->_resource_type == FTP_RESOURCE;
}

// Stops at zero: an unsigned count lowered once too often would wrap to its largest value and
// block the limits that are checked against it.
template <typename T>
void dec(T& count) {
  if (count > 0) --count;
}

// The lists of one side (servers or peers) of a manager.
struct cm_side {
  list* idle;
  list* using_list;
  list* candidate;
  list* retry;
  list* discard;
  list* connecting;
  list* working;
  // known leads from a hash to the resource the side holds; destroyed keeps only the hashes of
  // resources that are gone, with null values.
  map* known;
  map* destroyed;
  u32* speed;
  u32* max_speed;
  u32* low_ticks;
  bool is_server;
};

// The side holds pointers into cm, so what is written through it, even through a const cm_side,
// changes the manager. The initializers follow the field order of cm_side, and as most of them
// share the type list*, two swapped entries would still compile.
cm_side server_side(connect_manager* cm) {
  return {&cm->_idle_server_res_list,     &cm->_using_server_res_list,
          &cm->_candidate_server_res_list, &cm->_retry_server_res_list,
          &cm->_discard_server_res_list,   &cm->_connecting_server_pipe_list,
          &cm->_working_server_pipe_list,  &cm->_server_hash_map,
          &cm->_destroy_server_hash_map,   &cm->_server_speed,
          &cm->_max_server_speed,          &cm->_server_low_ticks,
          true};
}

cm_side peer_side(connect_manager* cm) {
  return {&cm->_idle_peer_res_list,     &cm->_using_peer_res_list,
          &cm->_candidate_peer_res_list, &cm->_retry_peer_res_list,
          &cm->_discard_peer_res_list,   &cm->_connecting_peer_pipe_list,
          &cm->_working_peer_pipe_list,  &cm->_peer_hash_map,
          &cm->_destroy_peer_hash_map,   &cm->_peer_speed,
          &cm->_max_peer_speed,          &cm->_peer_low_ticks,
          false};
}

// Both functions put the new pipe on the connecting list themselves; the caller only has to place
// the resource on the list that fits the result.
int create_side_pipe(connect_manager* cm, const cm_side& side, resource* res) {
  return side.is_server ? cm_create_single_server_pipe(cm, res)
                        : cm_create_single_active_peer_pipe(cm, res);
}

// Makes, attaches and opens a pipe of the resource's kind; counted in the manager's pipe count
// unless it is a CDN pipe. On an open failure the pipe is destroyed again.
int make_pipe(connect_manager* cm, resource* res, bool is_cdn, data_pipe** out) {
  *out = nullptr;
  const cm_kind_ops* ops = cm_kind_ops_of_resource(res);
  if (ops == nullptr || ops->pipe_create == nullptr) return -1;
  data_pipe* pipe = nullptr;
  int ret = ops->pipe_create(cm->_data_manager, res, &pipe);
  if (ret != SUCCESS || pipe == nullptr) return ret != SUCCESS ? ret : -1;
  // A magnet pipe is switched to its mode instead of being given the manager's pipe interface. A
  // kind without that function cannot serve the task, so its pipe is closed directly; no count has
  // been raised for it yet.
  if (cm->_pipe_interface._pipe_interface_type == BT_MAGNET_PIPE_INTERFACE) {
    ret = ops->pipe_set_magnet_mode != nullptr ? ops->pipe_set_magnet_mode(pipe) : -1;
    if (ret != SUCCESS) {
      ops->pipe_close(pipe);
      return ret;
    }
  } else {
    dp_set_pipe_interface(pipe, &cm->_pipe_interface);
  }
  // The counts are raised before the open because the destroy functions used on a failed open
  // lower them again. Raising them only after a successful open would leave them one too low after
  // each failure.
  if (!is_cdn) ++cm->_pipe_num;
  ++res->_pipe_num;
  ret = ops->pipe_open != nullptr ? ops->pipe_open(pipe) : -1;
  if (ret != SUCCESS) {
    if (is_cdn) {
      ++cm->_report_para[CM_REPORT_CDN_PIPES_FAILED];
      cm_destroy_single_cdn_pipe(cm, pipe);
    } else {
      cm_destroy_single_pipe(cm, pipe);
    }
    return ret;
  }
  *out = pipe;
  return SUCCESS;
}

// A connecting pipe goes on its side's list; on a list failure it is destroyed.
int add_connecting_pipe(connect_manager* cm, list* connecting, data_pipe* pipe) {
  resource* res = pipe->_p_resource;
  ++res->_connecting_pipe_num;
  const int ret = list_push(connecting, pipe);
  // make_pipe has already counted the pipe, so cm_destroy_single_pipe balances that count, while
  // the connecting count raised here has to be lowered here.
  if (ret != SUCCESS) {
    dec(res->_connecting_pipe_num);
    cm_destroy_single_pipe(cm, pipe);
  }
  return ret;
}

// The offset selects the block of counters: 0 for peers that were offered, CM_REPORT_CONNECTED for
// those that connected. One peer raises a counter for its kind, if that is 0 to 3, and another for
// the NAT state of the two ends.
void peer_report(connect_manager* cm, u8 capability, u32 kind, u32 offset) {
  u32* r = cm->_report_para;
  switch (kind) {
    case 2: ++r[CM_REPORT_KIND_2_PEERS + offset]; break;
    case 3: ++r[CM_REPORT_KIND_3_PEERS + offset]; break;
    case 1: ++r[CM_REPORT_KIND_1_PEERS + offset]; break;
    case 0: ++r[CM_REPORT_KIND_0_PEERS + offset]; break;
    default: break;
  }
  const bool local_nat = ob_is_in_nat(ob_get_local_ip()) == 1;
  const bool peer_nat = is_nated(capability) != 0;
  if (local_nat && !peer_nat) {
    ++r[CM_REPORT_NAT_OPEN_PEERS + offset];
  } else if (local_nat && peer_nat) {
    ++r[CM_REPORT_NAT_NAT_PEERS + offset];
    // Counted in addition to the NAT-to-NAT counter, so the same-NAT peers are a part of that
    // number and not a group beside it.
    if (is_same_nat(capability) != 0) ++r[CM_REPORT_SAME_NAT_PEERS + offset];
  } else if (!local_nat && !peer_nat) {
    ++r[CM_REPORT_OPEN_OPEN_PEERS + offset];
  } else {
    ++r[CM_REPORT_OPEN_NAT_PEERS + offset];
  }
}

// Moves the resource's hash from the known map to the destroyed map of its side.
void forget_hash(map* known, map* destroyed, resource* res) {
  // The map is keyed by hash and only the resource is at hand, so the walk compares values. It
  // ends at the first match, because the node it stands on has just been erased. The hash lives on
  // in the destroyed map, which makes cm_is_hash_known go on answering 1 for it.
  for (set_node* node = map_begin(known); node != map_end(known); node = successor(known, node)) {
    pair* p = map_node_pair(node);
    if (p->_value != res) continue;
    pair moved{p->_key, nullptr};
    map_erase_iterator(known, node);
    map_insert_node(destroyed, &moved);
    return;
  }
}

int destroy_res_through_kind(resource* res) {
  const cm_kind_ops* ops = cm_kind_ops_of_resource(res);
  return ops != nullptr && ops->res_destroy != nullptr ? ops->res_destroy(&res) : -1;
}

void destroy_res_list(connect_manager* cm, list* l) {
  void* data = nullptr;
  while (list_size(l) > 0 && list_pop(l, &data) == SUCCESS) {
    cm_destroy_res(cm, static_cast<resource*>(data));
  }
}

// ---- the status update ----

void destroy_discarded(connect_manager* cm, list* discard) {
  for (list_node* node = list_begin(discard); node != list_end(discard);) {
    list_node* next = node->_next;
    resource* res = static_cast<resource*>(node->_data);
    // The origin resource stays on the discard list, where update_hash_map may take it up again.
    // For the others the data manager's callback runs before the destruction, while the pointer
    // still leads to a live resource.
    if (res != cm->_origin_res) {
      if (cm->_abandon_func != nullptr) cm->_abandon_func(cm->_data_manager, res);
      list_erase(discard, node);
      cm_destroy_res(cm, res);
    }
    node = next;
  }
}

void update_failure_pipes(connect_manager* cm, const cm_side& side, list* pipes,
                          bool is_connecting) {
  const u32 now = ob_now_ms();
  for (list_node* node = list_begin(pipes); node != list_end(pipes);) {
    list_node* next = node->_next;
    data_pipe* pipe = static_cast<data_pipe*>(node->_data);
    resource* res = pipe->_p_resource;
    const bool abandoned = res != nullptr && res->_resource_state == RESOURCE_ABANDON;
    if (pipe->_pipe_state != PIPE_FAILURE && !abandoned) {
      node = next;
      continue;
    }
    // The weight is worked out from the pipe's start time, so it must be taken before the pipe is
    // destroyed.
    const u32 tries = cm_failed_try_weight(pipe, now);
    list_erase(pipes, node);
    if (is_connecting && res != nullptr) dec(res->_connecting_pipe_num);
    cm_destroy_single_pipe(cm, pipe);
    node = next;
    if (res == nullptr) continue;
    // An abandoned resource loses its pipes whatever state they are in, and no try is counted. It
    // moves to the discard list only when its last pipe is gone, since the remaining pipes still
    // point to it.
    if (abandoned) {
      if (res->_pipe_num == 0 && cm_move_res(side.using_list, side.discard, res)) {
        ++cm->_failed_res_num;
      }
      continue;
    }
    // Only tries that brought nothing add up: a resource that delivered new units since its
    // last counted failure starts afresh, whatever its connections lasted.
    const bool progressed = res->_new_units != 0;
    if (progressed) {
      res->_new_units = 0;
      res->_revived = 0;
      res->_retry_time = 0;
      res->_retry_wait = 0;
    }
    // The failure is counted first, so that a resource gets exactly its maximum of tries.
    cm_calc_res_retry_para(cm, res);
    // cm_calc_res_retry_para has already added one try, so only the rest of the weight is added
    // here. A count of 1 becomes 2 there, and a weight of 3 then makes it 4, or the maximum if
    // that is lower. Resources with unlimited tries are left out, as their count must not grow
    // towards a limit.
    if (!progressed && tries > 1 && res->_max_retry_time != kUnlimitedRetries) {
      res->_retry_time = static_cast<u32>(
          std::min<u64>(static_cast<u64>(res->_retry_time) + tries - 1, res->_max_retry_time));
    }
    res->_last_failed_time = now;
    // The resource still has other pipes and stays on its using list; the failure of the last one
    // decides where it goes.
    if (res->_pipe_num != 0) continue;
    if (res->_retry_time < res->_max_retry_time) {
      // The resource leaves the using list before it is sorted into the retry list, so it is never
      // on both. If the sorted insert fails it goes to the discard list instead of being lost.
      if (cm_list_remove(side.using_list, res) == 1) {
        res->_retry_score = cm_calc_res_retry_score(side.retry, res);
        if (cm_move_res_to_order_list(side.retry, res) != SUCCESS) list_push(side.discard, res);
      }
    } else if (cm_move_res(side.using_list, side.discard, res)) {
      ++cm->_failed_res_num;
    }
  }
}

// Must run after update_failure_pipes: a failed pipe is not PIPE_CONNECTING either and would be
// taken for one that connected. A pipe is pushed on its new list before it is erased from the old
// one, so a failed push leaves it where it was for the next round.
void update_to_connecting_pipes(connect_manager* cm, const cm_side& side) {
  list* connecting = side.connecting;
  for (list_node* node = list_begin(connecting); node != list_end(connecting);) {
    list_node* next = node->_next;
    data_pipe* pipe = static_cast<data_pipe*>(node->_data);
    if (pipe->_pipe_state != PIPE_CONNECTING && list_push(side.working, pipe) == SUCCESS) {
      list_erase(connecting, node);
      resource* res = pipe->_p_resource;
      if (res != nullptr) {
        // Only the first connection of a resource is reported; afterwards its state is
        // RESOURCE_USING, and a resource that failed before has a retry count.
        if (res->_retry_time == 0 && res->_resource_state == RESOURCE_IDLE) {
          cm_valid_res_report_para(cm, res);
        }
        // A connection alone is no progress: the tries start afresh only once the resource
        // delivers data (update_failure_pipes).
        res->_resource_state = RESOURCE_USING;
        dec(res->_connecting_pipe_num);
      }
    }
    node = next;
  }
  // The way back: a working pipe that is connecting again returns to the connecting list and
  // counts as such. Pipes moved by the loop above are in another state and are passed over.
  list* working = side.working;
  for (list_node* node = list_begin(working); node != list_end(working);) {
    list_node* next = node->_next;
    data_pipe* pipe = static_cast<data_pipe*>(node->_data);
    if (pipe->_pipe_state == PIPE_CONNECTING && list_push(connecting, pipe) == SUCCESS) {
      list_erase(working, node);
      if (pipe->_p_resource != nullptr) ++pipe->_p_resource->_connecting_pipe_num;
    }
    node = next;
  }
}

// A choked pipe adds nothing to the sum but gets a score from its past, so that it is ordered by
// what it may bring; a downloading pipe's score is its speed. The sum becomes the side's speed,
// which the hash-map update and the low-speed filter then use.
u32 update_list_pipe_score(list* pipes) {
  const u32 now = ob_now_ms();
  u32 sum = 0;
  for (list_node* node = list_begin(pipes); node != list_end(pipes); node = node->_next) {
    data_pipe* pipe = static_cast<data_pipe*>(node->_data);
    if (pipe->_pipe_state == PIPE_CHOKED) {
      pipe->_score = cm_get_choke_pipe_score(pipe, now);
      pipe->_speed = 0;
    } else if (pipe->_pipe_state == PIPE_DOWNLOADING) {
      cm_update_data_pipe_speed(pipe);
      pipe->_score = pipe->_speed;
    }
    pipe->_max_speed = std::max(pipe->_max_speed, pipe->_speed);
    if (pipe->_p_resource != nullptr) {
      pipe->_p_resource->_max_speed = std::max(pipe->_p_resource->_max_speed, pipe->_max_speed);
    }
    sum += pipe->_speed;
  }
  return sum;
}

// After enough rounds well below the side's best speed the destroyed map is cleared (those
// sources may be offered again) and a few discarded resources get another pipe. When nothing
// else is left (every resource failed for good), a resource given one at an earlier clearing
// that delivered no unit since stays discarded: a source that trickles below a unit per try
// would otherwise be taken back at every clearing, and the task would never end.
void update_hash_map(connect_manager* cm, const cm_side& side) {
  *side.max_speed = std::max(*side.max_speed, *side.speed);
  // Were the ratio 10 and the best speed 1000, a speed of 100 would end the low period and 99
  // would count as a low round. A side that never had any speed stops here as well, since 0 >= 0.
  // The product is formed in 64 bits so that it cannot wrap.
  if (static_cast<u64>(cm_clear_hash_map_speed_ratio()) * *side.speed >= *side.max_speed) {
    *side.low_ticks = 0;
    return;
  }
  if (++*side.low_ticks <= cm_clear_hash_map_ticks()) return;
  map_clear(side.destroyed);
  *side.low_ticks = 0;
  if (cm->_res_num >= cm_discard_res_use_limit()) return;
  const u32 most = cm_discard_res_max_use_num();
  // Asked once before any resource is taken, because the first new pipe would already change the
  // answer for the resources after it.
  const bool nothing_else = cm_is_all_res_failed(cm) != 0;
  // The resources are collected first and given pipes afterwards. One whose pipe fails goes back
  // to the end of the discard list, where a single loop would meet it again.
  std::vector<resource*> taken;
  for (list_node* node = list_begin(side.discard);
       node != list_end(side.discard) && taken.size() < most;) {
    list_node* next = node->_next;
    resource* res = static_cast<resource*>(node->_data);
    if (res != nullptr && (!nothing_else || res->_revived == 0 || res->_new_units != 0)) {
      taken.push_back(res);
      list_erase(side.discard, node);
    }
    node = next;
  }
  for (resource* res : taken) {
    res->_revived = 1;
    if (create_side_pipe(cm, side, res) == SUCCESS && list_push(side.using_list, res) == SUCCESS) {
      continue;
    }
    list_push(side.discard, res);
  }
}

// The order matters: failed pipes go first so that they are neither moved nor measured, the moves
// settle which pipes are working, and only then is the speed summed that update_hash_map compares.
void update_side(connect_manager* cm, const cm_side& side) {
  update_failure_pipes(cm, side, side.working, false);
  update_failure_pipes(cm, side, side.connecting, true);
  update_to_connecting_pipes(cm, side);
  *side.speed = update_list_pipe_score(side.working);
  update_hash_map(cm, side);
}

// ---- new pipes ----

u32 new_pipe_num(connect_manager* cm, u32 mine_connecting, u32 mine_working,
                 u32 other_connecting, u32 max_side, u32 max_connecting_side) {
  const u32 total = cm->_pipe_num;
  if (total >= cm_max_pipe_num() || mine_connecting > max_connecting_side ||
      mine_connecting + other_connecting > cm_max_connecting_num()) {
    return 0;
  }
  // Answers 0 once the limit is reached, where a plain unsigned subtraction would wrap to a huge
  // number of pipes.
  const auto room = [](u32 limit, u64 used) -> u32 {
    return used >= limit ? 0u : static_cast<u32>(limit - used);
  };
  // The tightest of four limits wins: all pipes of the manager, this side's connecting pipes, this
  // side's pipes, and the connecting pipes of both sides. With a side limit of 10, 3 connecting
  // and 4 working pipes leave room for at most 3.
  return std::min({room(cm_max_pipe_num(), total), room(max_connecting_side, mine_connecting),
                   room(max_side, static_cast<u64>(mine_connecting) + mine_working),
                   room(cm_max_connecting_num(),
                        static_cast<u64>(mine_connecting) + other_connecting)});
}

// One pipe per resource from the front of the list while pipes are wanted; a resource whose
// pipe could not be made goes to the discard list. ready skips resources still waiting.
int drain_res_list(connect_manager* cm, const cm_side& side, list* from, u32 wanted,
                   u32* created, bool (*ready)(resource*, u32), u32 now) {
  // created runs on across the calls for several lists, so that they share one allowance. The next
  // node is read first because the current one is erased.
  for (list_node* node = list_begin(from); node != list_end(from) && *created < wanted;) {
    list_node* next = node->_next;
    resource* res = static_cast<resource*>(node->_data);
    if (ready != nullptr && !ready(res, now)) {
      node = next;
      continue;
    }
    list_erase(from, node);
    list* to = side.discard;
    if (create_side_pipe(cm, side, res) == SUCCESS) {
      to = side.using_list;
      ++*created;
    } else {
      // A resource that cannot even get a pipe is counted as failed and is not retried; the
      // discard list is destroyed at a later round's status update.
      ++cm->_failed_res_num;
    }
    const int ret = list_push(to, res);
    if (ret != SUCCESS) return ret;
    node = next;
  }
  return SUCCESS;
}

// The unsigned difference stays right when the millisecond clock wraps. The wait is in seconds: a
// wait of 5 is over once 5000 ms have passed since the last failure.
bool retry_wait_over(resource* res, u32 now) {
  return static_cast<u64>(now - res->_last_failed_time) >=
         static_cast<u64>(res->_retry_wait) * 1000u;
}

// Ends the side's round when the pipes still wanted are fewer than the resources still idle on
// both sides, so that untried resources come before extra pipes and retries. With 5 wanted, 2
// created and 4 idle peers, 3 < 4 stops it. The first test also keeps the subtraction from
// wrapping.
bool should_stop(connect_manager* cm, u32 wanted, u32 created) {
  return created >= wanted ||
         wanted - created < list_size(&cm->_idle_server_res_list) +
                                list_size(&cm->_idle_peer_res_list);
}

// Extra pipes on servers that already have one and can serve ranges.
void add_pipes_on_busy_servers(connect_manager* cm, u32 wanted, u32* created) {
  list* working = &cm->_working_server_pipe_list;
  for (list_node* node = list_begin(working); node != list_end(working) && *created < wanted;
       node = node->_next) {
    data_pipe* pipe = static_cast<data_pipe*>(node->_data);
    resource* res = pipe->_p_resource;
    // A server that used up its tries without delivering a unit since gets no further pipe:
    // each new pipe would outlive the failures of the others, and a server that trickles would
    // never be given up.
    const bool tries_used_up = res != nullptr && res->_new_units == 0 &&
                               res->_max_retry_time != kUnlimitedRetries &&
                               res->_retry_time >= res->_max_retry_time;
    // A server with several working pipes is met once for each of them. The first new pipe raises
    // its connecting count, which rules the server out for the rest of the walk, so it gains at
    // most one pipe per call.
    if (res == nullptr || tries_used_up || res->_pipe_num >= cm_max_pipe_num_each_server() ||
        res->_connecting_pipe_num > 0 ||
        (pipe->_speed == 0 && res->_max_speed < kSlowResourceSpeed)) {
      continue;
    }
    const cm_kind_ops* ops = cm_kind_ops_of_resource(res);
    if (ops == nullptr || ops->res_is_support_range == nullptr || ops->res_is_support_range(res) == 0) {
      continue;
    }
    // The new pipe goes on the connecting list, so the working list under the walk does not
    // change.
    if (cm_create_single_server_pipe(cm, res) == SUCCESS) ++*created;
  }
}

}  // namespace

// ---- records and lists ----

int cm_init_struct(connect_manager* cm) {
  *cm = connect_manager{};
  list* lists[] = {&cm->_idle_server_res_list,      &cm->_idle_peer_res_list,
                   &cm->_using_server_res_list,     &cm->_using_peer_res_list,
                   &cm->_candidate_server_res_list, &cm->_candidate_peer_res_list,
                   &cm->_retry_server_res_list,     &cm->_retry_peer_res_list,
                   &cm->_discard_server_res_list,   &cm->_discard_peer_res_list,
                   &cm->_connecting_server_pipe_list, &cm->_connecting_peer_pipe_list,
                   &cm->_working_server_pipe_list,  &cm->_working_peer_pipe_list,
                   &cm->_cdn_res_list,              &cm->_cdn_pipe_list};
  // The assignment above only zeroes the lists and maps; each needs its own init before the first
  // push or lookup. A list added to the manager has to be entered in this array too.
  for (list* l : lists) list_init(l);
  map_init(&cm->_server_hash_map, compare_u32_key);
  map_init(&cm->_peer_hash_map, compare_u32_key);
  map_init(&cm->_destroy_server_hash_map, compare_u32_key);
  map_init(&cm->_destroy_peer_hash_map, compare_u32_key);
  map_init(&cm->_sub_manager_map, compare_s32_key);
  // Both sides ask for sources from the start, until cm_update_connect_status works the two flags
  // out from the list lengths.
  cm->_need_more_server = 1;
  cm->_need_more_peer = 1;
  cm->_start_time = ob_now_ms();
  return SUCCESS;
}

connect_manager* cm_get_target_manager(connect_manager* cm, s32 file_index) {
  if (cm == nullptr) return nullptr;
  // -1 names the manager itself; any other index is looked up among its direct sub-managers only.
  if (file_index == -1) return cm;
  void* sub = nullptr;
  map_find_node(&cm->_sub_manager_map, reinterpret_cast<void*>(static_cast<intptr_t>(file_index)),
                &sub);
  return static_cast<connect_manager*>(sub);
}

// Removes the first match only and answers 0 when there is none, which cm_move_res and
// update_failure_pipes use as the test whether the resource was on the list.
s32 cm_list_remove(list* l, void* data) {
  for (list_node* node = list_begin(l); node != list_end(l); node = node->_next) {
    if (node->_data == data) {
      list_erase(l, node);
      return 1;
    }
  }
  return 0;
}

// A resource that is not on the first list is not added to the second, so a wrong source list
// cannot create a double entry. When the push fails the resource goes back to the end of its old
// list and the answer is 0, which keeps callers from counting a move that did not happen.
s32 cm_move_res(list* from, list* to, resource* res) {
  if (cm_list_remove(from, res) == 0) return 0;
  if (list_push(to, res) != SUCCESS) {
    list_push(from, res);
    return 0;
  }
  return 1;
}

// A destroyed resource's hash still counts as known, so the same source is not taken in again
// right after it failed. That lasts until update_hash_map clears the destroyed map after a long
// slow period.
s32 cm_is_hash_known(connect_manager* cm, u32 hash, s32 is_server) {
  map* known = is_server ? &cm->_server_hash_map : &cm->_peer_hash_map;
  map* destroyed = is_server ? &cm->_destroy_server_hash_map : &cm->_destroy_peer_hash_map;
  set_node* node = nullptr;
  map_find_iterator(known, hash_key(hash), &node);
  if (node != map_end(known)) return 1;
  map_find_iterator(destroyed, hash_key(hash), &node);
  return node != map_end(destroyed) ? 1 : 0;
}

// The caller must have taken the resource off its list. The origin pointer and the hash entry are
// cleared before the kind destroys it, because both are found by comparing the resource's address.
int cm_destroy_res(connect_manager* cm, resource* res) {
  if (res == nullptr) return SUCCESS;
  if (cm->_origin_res == res) cm->_origin_res = nullptr;
  if (is_server_kind(res)) {
    forget_hash(&cm->_server_hash_map, &cm->_destroy_server_hash_map, res);
  } else {
    forget_hash(&cm->_peer_hash_map, &cm->_destroy_peer_hash_map, res);
  }
  const int ret = destroy_res_through_kind(res);
  dec(cm->_res_num);
  gcm_sub_res_num();
  return ret;
}

// Leaves the manager's and the global resource counts alone, unlike cm_destroy_res, in the same
// way as make_pipe leaves _pipe_num alone for a CDN pipe.
int cm_destroy_cdn_res(connect_manager* cm, resource* res) {
  if (res == nullptr) return SUCCESS;
  if (is_server_kind(res)) forget_hash(&cm->_server_hash_map, &cm->_destroy_server_hash_map, res);
  return destroy_res_through_kind(res);
}

// ---- single pipes ----

int cm_create_single_server_pipe(connect_manager* cm, resource* res) {
  data_pipe* pipe = nullptr;
  int ret = make_pipe(cm, res, false, &pipe);
  if (ret != SUCCESS) return ret;
  // With the speedup interface the pipe is offered the whole file, from position 0 over its full
  // size, before it joins the connecting list.
  if (cm->_pipe_interface._pipe_interface_type == SPEEDUP_PIPE_INTERFACE) {
    const u64 size = pi_get_file_size(pipe);
    range whole{0, 0};
    pos_length_to_range(&whole, 0, size, size);
    dp_add_can_download_ranges(pipe, &whole);
  }
  return add_connecting_pipe(cm, &cm->_connecting_server_pipe_list, pipe);
}

int cm_create_single_active_peer_pipe(connect_manager* cm, resource* res) {
  data_pipe* pipe = nullptr;
  const int ret = make_pipe(cm, res, false, &pipe);
  if (ret != SUCCESS) return ret;
  return add_connecting_pipe(cm, &cm->_connecting_peer_pipe_list, pipe);
}

int cm_create_single_cdn_pipe(connect_manager* cm, resource* res) {
  const u32 kind = res->_resource_type;
  // Other kinds cannot serve as CDN sources; they are passed over without an error and without a
  // pipe.
  if (kind != FTP_RESOURCE && kind != HTTP_RESOURCE && kind != P2P_RESOURCE) return SUCCESS;
  data_pipe* pipe = nullptr;
  int ret = make_pipe(cm, res, true, &pipe);
  if (ret != SUCCESS) return ret;
  // CDN pipes have one list for all their states, so the resource's connecting count is not
  // touched here.
  ret = list_push(&cm->_cdn_pipe_list, pipe);
  if (ret != SUCCESS) cm_destroy_single_cdn_pipe(cm, pipe);
  return ret;
}

static int close_through_kind(data_pipe* pipe) {
  const cm_kind_ops* ops = cm_kind_ops_of_pipe(pipe);
  return ops != nullptr && ops->pipe_close != nullptr ? ops->pipe_close(pipe) : -1;
}

// The caller must have erased the pipe from its list and, for a connecting pipe, lowered the
// resource's connecting count. The resource and the best speed are read before the close, after
// which the pipe must not be used.
int cm_destroy_single_pipe(connect_manager* cm, data_pipe* pipe) {
  resource* res = pipe->_p_resource;
  if (res != nullptr) res->_max_speed = std::max(res->_max_speed, pipe->_max_speed);
  // The pipe leaves the lists whatever the close answers, so the counts follow it.
  const int ret = close_through_kind(pipe);
  if (res != nullptr) dec(res->_pipe_num);
  dec(cm->_pipe_num);
  return ret;
}

int cm_destroy_single_cdn_pipe(connect_manager*, data_pipe* pipe) {
  resource* res = pipe->_p_resource;
  const int ret = close_through_kind(pipe);
  if (res != nullptr) dec(res->_pipe_num);
  return ret;
}

int cm_update_data_pipe_speed(data_pipe* pipe) {
  const cm_kind_ops* ops = cm_kind_ops_of_pipe(pipe);
  return ops != nullptr && ops->pipe_get_speed != nullptr ? ops->pipe_get_speed(pipe) : -1;
}

// Only a downloading pipe is measured; in any other state the last measured speed would linger in
// the sums, so it is set to 0.
u32 cm_refresh_pipe_speed(data_pipe* pipe) {
  if (pipe->_pipe_state == PIPE_DOWNLOADING) {
    cm_update_data_pipe_speed(pipe);
  } else {
    pipe->_speed = 0;
  }
  return pipe->_speed;
}

// is_connecting must fit the list given, or the resources' connecting counts drift. keep may spare
// single pipes; null destroys them all. The resources stay on their own lists, and the caller has
// to move them if they are to be used again.
int cm_destroy_pipe_list(connect_manager* cm, list* pipes, s32 is_connecting,
                         cm_keep_pipe_func keep, void* context) {
  for (list_node* node = list_begin(pipes); node != list_end(pipes);) {
    list_node* next = node->_next;
    data_pipe* pipe = static_cast<data_pipe*>(node->_data);
    if (keep == nullptr || keep(context, pipe) == 0) {
      list_erase(pipes, node);
      if (is_connecting && pipe->_p_resource != nullptr) {
        dec(pipe->_p_resource->_connecting_pipe_num);
      }
      cm_destroy_single_pipe(cm, pipe);
    }
    node = next;
  }
  return SUCCESS;
}

int cm_destroy_cdn_pipe_list(connect_manager* cm) {
  void* data = nullptr;
  // The loop also ends when a pop fails, as the size would then stay above zero for ever.
  while (list_size(&cm->_cdn_pipe_list) > 0 && list_pop(&cm->_cdn_pipe_list, &data) == SUCCESS) {
    cm_destroy_single_cdn_pipe(cm, static_cast<data_pipe*>(data));
  }
  return SUCCESS;
}

int cm_destroy_all_pipes_except_cdn(connect_manager* cm) {
  cm_destroy_pipe_list(cm, &cm->_working_server_pipe_list, 0, nullptr, nullptr);
  cm_destroy_pipe_list(cm, &cm->_connecting_server_pipe_list, 1, nullptr, nullptr);
  cm_destroy_pipe_list(cm, &cm->_working_peer_pipe_list, 0, nullptr, nullptr);
  cm_destroy_pipe_list(cm, &cm->_connecting_peer_pipe_list, 1, nullptr, nullptr);
  return SUCCESS;
}

int cm_destroy_all_pipes(connect_manager* cm) {
  cm_destroy_all_pipes_except_cdn(cm);
  return cm_destroy_cdn_pipe_list(cm);
}

// Meant for resources whose pipes were just destroyed: nothing else would take them off the using
// list, because only a failing or filtered pipe does. keep, if not null, stays where it is, and so
// does a resource whose push fails.
int cm_move_using_to_candidate(connect_manager* cm, resource* keep) {
  const cm_side sides[] = {peer_side(cm), server_side(cm)};
  for (const cm_side& side : sides) {
    for (list_node* node = list_begin(side.using_list); node != list_end(side.using_list);) {
      list_node* next = node->_next;
      if (node->_data != keep && list_push(side.candidate, node->_data) == SUCCESS) {
        list_erase(side.using_list, node);
      }
      node = next;
    }
  }
  return SUCCESS;
}

// The pipes must be destroyed first, since closing a pipe still lowers the count in its resource.
int cm_destroy_all_res(connect_manager* cm) {
  const cm_side sides[] = {server_side(cm), peer_side(cm)};
  for (const cm_side& side : sides) {
    list* lists[] = {side.idle, side.using_list, side.candidate, side.retry, side.discard};
    for (list* l : lists) destroy_res_list(cm, l);
  }
  void* data = nullptr;
  while (list_size(&cm->_cdn_res_list) > 0 && list_pop(&cm->_cdn_res_list, &data) == SUCCESS) {
    cm_destroy_cdn_res(cm, static_cast<resource*>(data));
  }
  // Cleared after the resources, because destroying each of them moves its hash into a destroyed
  // map.
  map_clear(&cm->_server_hash_map);
  map_clear(&cm->_peer_hash_map);
  map_clear(&cm->_destroy_server_hash_map);
  map_clear(&cm->_destroy_peer_hash_map);
  cm->_origin_res = nullptr;
  return SUCCESS;
}

// ---- report counters ----

int cm_add_peer_res_report_para(connect_manager* cm, u8 capability, u8 kind) {
  peer_report(cm, capability, kind, 0);
  return SUCCESS;
}

// Servers share one counter and P2P peers are split by origin and NAT state; BitTorrent and eMule
// peers are not counted.
int cm_valid_res_report_para(connect_manager* cm, resource* res) {
  if (is_server_kind(res)) {
    ++cm->_report_para[CM_REPORT_SERVERS + CM_REPORT_CONNECTED];
  } else if (res->_resource_type == P2P_RESOURCE) {
    peer_report(cm, cm_peer_capability(res), cm_peer_from(res), CM_REPORT_CONNECTED);
  }
  return SUCCESS;
}

// ---- the round ----

int cm_update_cdn_pipes(connect_manager* cm) {
  const u32 now = ob_now_ms();
  list* pipes = &cm->_cdn_pipe_list;
  for (list_node* node = list_begin(pipes); node != list_end(pipes);) {
    list_node* next = node->_next;
    data_pipe* pipe = static_cast<data_pipe*>(node->_data);
    resource* res = pipe->_p_resource;
    cm_refresh_pipe_speed(pipe);
    if (pipe->_pipe_state == PIPE_DOWNLOADING) {
      // On a network type below cellular, a downloading CDN pipe makes the manager CDN-only, and
      // cm_create_pipes then closes the other pipes. The flag stays set while the CDN pipe list
      // holds any pipe, even one that is no longer downloading.
      if (ob_get_net_type() < OB_NET_TYPE_CELLULAR) cm->_is_cdn_only = 1;
      if (res != nullptr && res->_retry_time == 0 && res->_resource_state == RESOURCE_IDLE) {
        cm_valid_res_report_para(cm, res);
        res->_resource_state = RESOURCE_USING;
      }
    }
    // A downloading pipe without speed is given up once its last data is older than the speed test
    // time. A last data time of -1 is left out, as it is no time to measure from.
    const bool idle = pipe->_pipe_state == PIPE_DOWNLOADING && pipe->_last_data_time != -1 &&
                      pipe->_speed == 0 &&
                      now - static_cast<u32>(pipe->_last_data_time) > cm_pipe_speed_test_time();
    if (pipe->_pipe_state == PIPE_FAILURE || idle) {
      list_erase(pipes, node);
      ++cm->_report_para[CM_REPORT_CDN_PIPES_FAILED];
      if (res != nullptr) ++res->_retry_time;
      // The resource's pipe count is lowered once, by the close.
      cm_destroy_single_cdn_pipe(cm, pipe);
    }
    node = next;
  }
  // Tested before new CDN pipes are made below, so a round in which the last one failed lets the
  // ordinary sources back in.
  if (list_size(pipes) == 0) cm->_is_cdn_only = 0;

  int ret = SUCCESS;
  list* cdn = &cm->_cdn_res_list;
  for (list_node* node = list_begin(cdn); node != list_end(cdn); node = node->_next) {
    resource* res = static_cast<resource*>(node->_data);
    // An HTTP resource gains one pipe per round up to four: with 3 pipes it still passes this
    // test, with 4 it does not.
    if (res->_pipe_num > kMaxCdnPipesBeforeMore) continue;
    bool wanted = res->_resource_type == HTTP_RESOURCE;
    // FTP and P2P resources get a pipe only when they have none. A peer that refused is not asked
    // again, and one that came from the CDN manager is used only in CDN mode 1.
    if (!wanted && res->_pipe_num == 0) {
      const bool p2p = res->_resource_type == P2P_RESOURCE;
      wanted = !(p2p && res->_err_code == RES_ERR_P2P_REFUSED) &&
               !(p2p && cm_peer_from(res) == P2P_FROM_CDN_MANAGER && cm->_cdn_mode != 1);
    }
    if (wanted) ret = cm_create_single_cdn_pipe(cm, res);
  }
  return ret;
}

int cm_update_connect_status(connect_manager* cm) {
  if (cm->_is_paused) return SUCCESS;
  // The discard lists are emptied before the sides are updated, so a resource that fails for good
  // in this round stays there until the next one and update_hash_map can still take it back.
  destroy_discarded(cm, &cm->_discard_server_res_list);
  destroy_discarded(cm, &cm->_discard_peer_res_list);
  update_side(cm, server_side(cm));
  cm->_need_more_server = list_size(&cm->_idle_server_res_list) <= cm_need_idle_server_res_num();
  update_side(cm, peer_side(cm));
  // Peers waiting for a retry count against the need for new ones as well; for servers only the
  // idle list is looked at.
  cm->_need_more_peer = list_size(&cm->_idle_peer_res_list) <= cm_need_idle_peer_res_num() &&
                        list_size(&cm->_retry_peer_res_list) <= cm_need_retry_peer_res_num();
  const u64 speed = static_cast<u64>(cm->_server_speed) + cm->_peer_speed;
  cm->_is_refuse = speed > cm_refuse_more_res_speed_limit() ? 1 : 0;
  // Idle means no speed and nothing left to try on the idle or retry lists. The rounds must follow
  // each other without a break, since one that is not idle sets the count back to 0; _is_idle
  // itself is not cleared here.
  const bool idle = speed == 0 && cm->_max_cdn_speed == 0 &&
                    list_size(&cm->_idle_server_res_list) == 0 &&
                    list_size(&cm->_idle_peer_res_list) == 0 &&
                    list_size(&cm->_retry_server_res_list) == 0 &&
                    list_size(&cm->_retry_peer_res_list) == 0 && cm->_is_stalled == 0;
  if (idle) {
    if (++cm->_idle_ticks > cm_status_idle_ticks()) cm->_is_idle = 1;
  } else {
    cm->_idle_ticks = 0;
  }
  return SUCCESS;
}

u32 cm_get_new_server_pipe_num(connect_manager* cm) {
  return new_pipe_num(cm, list_size(&cm->_connecting_server_pipe_list),
                      list_size(&cm->_working_server_pipe_list),
                      list_size(&cm->_connecting_peer_pipe_list), cm_max_server_pipe_num(),
                      cm_max_connecting_server_pipe_num());
}

u32 cm_get_new_peer_pipe_num(connect_manager* cm) {
  return new_pipe_num(cm, list_size(&cm->_connecting_peer_pipe_list),
                      list_size(&cm->_working_peer_pipe_list),
                      list_size(&cm->_connecting_server_pipe_list), cm_max_peer_pipe_num(),
                      cm_max_connecting_peer_pipe_num());
}

int cm_create_server_pipes(connect_manager* cm) {
  const u32 wanted = cm_get_new_server_pipe_num(cm);
  if (wanted == 0) return SUCCESS;
  const cm_side side = server_side(cm);
  u32 created = 0;
  int ret = drain_res_list(cm, side, side.idle, wanted, &created, nullptr, 0);
  // With untried resources enough for the remaining pipes the round ends here, and the busy
  // servers, candidates and retries wait for a later one.
  if (ret != SUCCESS || should_stop(cm, wanted, created)) return ret;
  add_pipes_on_busy_servers(cm, wanted, &created);
  ret = drain_res_list(cm, side, side.candidate, wanted, &created, nullptr, 0);
  if (ret != SUCCESS) return ret;
  // Servers are retried without waiting for their retry wait.
  return drain_res_list(cm, side, side.retry, wanted, &created, nullptr, 0);
}

int cm_create_active_peer_pipes(connect_manager* cm) {
  // A task bound to its origin server opens no connections to peers.
  if (cm->_is_only_using_origin_server) return SUCCESS;
  const u32 wanted = cm_get_new_peer_pipe_num(cm);
  if (wanted == 0) return SUCCESS;
  const cm_side side = peer_side(cm);
  u32 created = 0;
  int ret = drain_res_list(cm, side, side.idle, wanted, &created, nullptr, 0);
  if (ret != SUCCESS || should_stop(cm, wanted, created)) return ret;
  ret = drain_res_list(cm, side, side.candidate, wanted, &created, nullptr, 0);
  if (ret != SUCCESS) return ret;
  // The retry list is sorted by score and not by time, so a peer still waiting is skipped and
  // those behind it are looked at too.
  return drain_res_list(cm, side, side.retry, wanted, &created, retry_wait_over, ob_now_ms());
}

// A lower score is tried earlier. A resource is placed one behind the last in the list and then
// moved forward for its best speed: with a last score of 50, a best speed of 3000 and a ratio of
// 1000 it gets 51 - 3 = 48. The result stops at 0 and at the largest u32 value.
u32 cm_calc_res_retry_score(list* retry_list, resource* res) {
  u64 score = cm_retry_res_init_score();
  if (list_size(retry_list) > 0) {
    score = static_cast<u64>(static_cast<resource*>(list_end(retry_list)->_prev->_data)->_retry_score) + 1;
  }
  const u32 ratio = cm_retry_res_score_ratio();
  const u64 minus = ratio != 0 ? res->_max_speed / ratio : 0;
  return minus >= score ? 0u : static_cast<u32>(std::min<u64>(score - minus, 0xFFFFFFFFu));
}

int cm_move_res_to_order_list(list* retry_list, resource* res) {
  list_node* node = list_begin(retry_list);
  // Passing equal scores as well keeps resources of the same score in the order of their arrival.
  while (node != list_end(retry_list) &&
         static_cast<resource*>(node->_data)->_retry_score <= res->_retry_score) {
    node = node->_next;
  }
  return list_insert(retry_list, res, node);
}

int cm_calc_res_retry_para(connect_manager* cm, resource* res) {
  const u32 interval = cm_pipe_retry_interval_time();
  // With an interval of 10, ordinary failures in a row wait 10, 20, 30 seconds. A busy HTTP server
  // waits its retry count times the interval and is allowed three times as many tries. A busy peer
  // waits one interval each time, and its tries are neither counted nor limited.
  switch (res->_err_code) {
    case RES_ERR_HTTP_SERVER_BUSY:
      ++res->_retry_time;
      res->_retry_wait = res->_retry_time * interval;
      res->_max_retry_time = 3 * cm_max_res_retry_times();
      break;
    case RES_ERR_P2P_BUSY:
      res->_retry_wait = interval;
      res->_max_retry_time = kUnlimitedRetries;
      break;
    default:
      ++res->_retry_time;
      res->_retry_wait += interval;
      res->_max_retry_time = cm_max_res_retry_times();
      break;
  }
  // Comes last so that the origin's own limit replaces whatever the error code chose, the
  // unlimited one included.
  if (res == cm->_origin_res) res->_max_retry_time = cm_max_orgin_res_retry_times();
  return SUCCESS;
}

u32 cm_failed_try_weight(const data_pipe* pipe, u32 now) {
  // A peer's connection lives long by design (it waits in a queue, is choked, reasks), so its
  // age says nothing of how many tries it stood for: one failure is one try.
  if (pipe->_p_resource == nullptr || !is_server_kind(pipe->_p_resource)) return 1;
  const u32 step_ms = cm_pipe_retry_interval_time() * 1000u;
  if (pipe->_start_time == 0 || step_ms == 0) return 1;  // never connected: one try
  const u32 lasted = now - pipe->_start_time;
  if (lasted > 0x7FFFFFFFu) return 1;                       // a clock that went back
  // With a retry interval of 5 seconds, a server pipe that lasted 17000 ms counts as 17000 / 5000
  // = 3 tries, and one that lasted 3000 ms still as one.
  return std::max<u32>(1, lasted / step_ms);
}

u32 cm_is_all_res_failed(connect_manager* cm) {
  // Without a counted failure the answer is 0, so a manager that has not been given any resource
  // yet does not pass for one whose resources all failed. The discard lists are not looked at,
  // since what lies there has already failed.
  if (cm == nullptr || cm->_failed_res_num == 0) return 0;
  list* alive[] = {&cm->_idle_server_res_list,       &cm->_idle_peer_res_list,
                   &cm->_using_server_res_list,      &cm->_using_peer_res_list,
                   &cm->_candidate_server_res_list,  &cm->_candidate_peer_res_list,
                   &cm->_retry_server_res_list,      &cm->_retry_peer_res_list,
                   &cm->_connecting_server_pipe_list, &cm->_connecting_peer_pipe_list,
                   &cm->_working_server_pipe_list,   &cm->_working_peer_pipe_list,
                   &cm->_cdn_res_list,               &cm->_cdn_pipe_list};
  for (list* l : alive) {
    if (list_size(l) != 0) return 0;
  }
  return 1;
}

u32 cm_get_choke_pipe_score(data_pipe* pipe, u32 now) {
  const u32 span = cm_choke_res_speed_span();
  const u32 standard = cm_choke_res_level_standard();
  const u32 time_span = cm_choke_res_time_span();
  u32 level = 0;
  bool ever_unchoked = true;
  const cm_kind_ops* ops = cm_kind_ops_of_pipe(pipe);
  if (pipe->_data_pipe_type == BT_PIPE) {
    level = standard;
  } else if (pipe->_data_pipe_type == P2P_PIPE) {
    level = static_cast<u8>(ops->peer_get_level != nullptr ? ops->peer_get_level(pipe->_p_resource) : 0);
  }
  if (pipe->_data_pipe_type == BT_PIPE || pipe->_data_pipe_type == P2P_PIPE) {
    ever_unchoked = ops->pipe_is_ever_unchoke == nullptr || ops->pipe_is_ever_unchoke(pipe) != 0;
  }
  // A pipe that was unchoked before starts from its best speed rounded down to whole spans, with a
  // span of 1024 and a best speed of 5000 that is 4096. A pipe never unchoked starts from a fixed
  // speed, which gives an untested peer a chance.
  const u32 base = ever_unchoked ? (span != 0 ? pipe->_max_speed / span * span : pipe->_max_speed)
                                 : cm_excellent_choke_res_speed();
  // The signed difference turns a start time later than now into 0 instead of a huge age.
  const s64 diff = static_cast<s64>(static_cast<s32>(now - pipe->_start_time));
  const u64 elapsed = diff > 0 ? static_cast<u64>(diff) : 0;
  // A P2P peer below the standard level that never unchoked the pipe gets one span at first and
  // nothing once time_span has passed. BitTorrent pipes are given the standard level above, so
  // this does not touch them.
  if (level < standard && !ever_unchoked) return elapsed < time_span ? span : 0;
  // The score falls by one span for each full time_span: a base of 4096 with a span of 1024 is
  // down to 2048 after two of them, and it stops at 0.
  const u64 k = time_span != 0 ? elapsed / time_span : 0;
  const u64 drop = k * span;
  return drop >= base ? 0u : static_cast<u32>(base - drop);
}

u32 cm_update_list_pipe_speed(list* pipes, s32* stalled) {
  u32 sum = 0;
  bool all_waiting = true;
  for (list_node* node = list_begin(pipes); node != list_end(pipes); node = node->_next) {
    data_pipe* pipe = static_cast<data_pipe*>(node->_data);
    cm_refresh_pipe_speed(pipe);
    // One pipe that is not downloading, or that has its buffer, is enough to deny a stall. An
    // empty list has no such pipe and answers 1.
    if (pipe->_pipe_state != PIPE_DOWNLOADING || pipe_is_err_get_buffer(pipe) == 0) {
      all_waiting = false;
    }
    pipe->_max_speed = std::max(pipe->_max_speed, pipe->_speed);
    sum += pipe->_speed;
  }
  if (stalled != nullptr) *stalled = all_waiting ? 1 : 0;
  return sum;
}

int cm_create_pipes(connect_manager* cm) {
  // A paused manager also leaves its sub-managers without a round, because they are reached only
  // at the end of this function.
  if (cm == nullptr || is_pause_global_pipes() != 0 || cm->_is_paused != 0) return SUCCESS;
  cm_update_cdn_pipes(cm);
  if (cm->_is_cdn_only != 0) {
    cm_destroy_all_pipes_except_cdn(cm);
    // Their resources wait on the candidate lists until the CDN pipes are gone.
    cm_move_using_to_candidate(cm, nullptr);
  } else {
    cm_update_connect_status(cm);
    // With more idle servers than idle peers the count goes back to 0, and an even round serves
    // the servers first. Otherwise the sides take turns, so neither can use up the shared pipe
    // limit in every round.
    if (list_size(&cm->_idle_server_res_list) > list_size(&cm->_idle_peer_res_list)) {
      cm->_round_count = 0;
    }
    // Runs after the status update, whose speeds and scores it sorts and judges by, and before the
    // new pipes, which can take the places it frees.
    cm_filter_pipes(cm);
    int ret = SUCCESS;
    if ((cm->_round_count & 1u) != 0) {
      ret = cm_create_active_peer_pipes(cm);
      if (ret == SUCCESS) ret = cm_create_server_pipes(cm);
    } else {
      ret = cm_create_server_pipes(cm);
      if (ret == SUCCESS) ret = cm_create_active_peer_pipes(cm);
    }
    // An error ends the round here: the count does not advance, so the same side goes first next
    // time, and the sub-managers are not reached.
    if (ret != SUCCESS) return ret;
    ++cm->_round_count;
  }
  map* subs = &cm->_sub_manager_map;
  for (set_node* node = map_begin(subs); node != map_end(subs); node = successor(subs, node)) {
    cm_create_pipes(static_cast<connect_manager*>(map_node_pair(node)->_value));
  }
  return SUCCESS;
}
