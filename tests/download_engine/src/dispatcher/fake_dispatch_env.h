// Fake pipes, connect managers and data managers for dispatcher tests and benchmarks: each pipe
// records what its slot 0 is offered and answers as scripted; the connect manager is a set of
// pipe lists behind the dispatcher's seam.
#ifndef TESTS_DISPATCHER_FAKE_DISPATCH_ENV_H
#define TESTS_DISPATCHER_FAKE_DISPATCH_ENV_H

#include <deque>
#include <memory>
#include <vector>

#include "common/list.h"
#include "common/range.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/pipe_function_table.h"
#include "connect_manager/pipe_interface.h"
#include "connect_manager/resource.h"
#include "dispatcher/dispatcher.h"

namespace dstest {

struct Offer {
  range r;
  s32 reset;
};

struct FakePipe {
  data_pipe base;  // first: the table's callbacks get the data_pipe pointer
  std::vector<Offer> offers;
  std::deque<s32> answers;  // change_range's answers in turn; then `otherwise`
  // Zero accepts the offer and anything else refuses it. With answers {1} and this at 0, the first
  // offer is refused and later ones are taken.
  s32 otherwise = 0;
  bool take_assigns = false;  // a taken range becomes the assigned range
};

// Records the offer before choosing the answer, so refused ranges show up in offers too.
inline s32 fake_change_range(data_pipe* pipe, const range* r, s32 reset) {
  FakePipe* p = reinterpret_cast<FakePipe*>(pipe);
  p->offers.push_back(Offer{*r, reset});
  s32 answer = p->otherwise;
  if (!p->answers.empty()) {
    answer = p->answers.front();
    p->answers.pop_front();
  }
  if (answer == 0) {  // a taken range is what the pipe asks for, as a real pipe's
    // Clearing first makes the new range replace the old work: after taking 0-4 and then 5-9, only
    // 5-9 is left.
    range_list_clear(&pipe->_uncomplete_ranges);
    range_list_add_range(&pipe->_uncomplete_ranges, r, nullptr, nullptr);
    if (p->take_assigns) pipe->_assigned_range = *r;
  }
  return answer;
}

// Stands in for a connect_manager only by address: cm() is a bare cast, so the pointer may be used
// only through fake_cm_ops().
struct FakeConnectManager {
  // Indexed directly by the pipe list kind with no bounds check, so a kind must stay below 5.
  list lists[5];
  std::vector<FakeConnectManager*> subs;
  int rounds = 0;
  FakeConnectManager() {
    for (list& l : lists) list_init(&l);
  }
  ~FakeConnectManager() {
    // The entries are borrowed. DispatcherTest destroys its PipeFactory before this object, so
    // clearing must not touch the pipes.
    for (list& l : lists) list_clear(&l);
  }
  connect_manager* cm() { return reinterpret_cast<connect_manager*>(this); }
};

inline FakeConnectManager* fake_of(connect_manager* cm) {
  return reinterpret_cast<FakeConnectManager*>(cm);
}

inline const ds_connect_manager_ops* fake_cm_ops() {
  static const ds_connect_manager_ops ops = {
      [](connect_manager* cm) {
        // Tests read this count as the number of dispatch cycles run.
        ++fake_of(cm)->rounds;
        return 0;
      },
      [](connect_manager* cm, list* out) {
        list_push(out, cm);
        // Goes one level down only: the subs of a sub are not listed.
        for (FakeConnectManager* s : fake_of(cm)->subs) list_push(out, s->cm());
        return 0;
      },
      [](connect_manager* cm, u32 kind) { return &fake_of(cm)->lists[kind]; }};
  return &ops;
}

// The callbacks read these fields at call time through _user_data, so a test may change them after
// ds_init_dispatcher, but the object must stay at its address while the dispatcher uses it.
struct FakeDataManager {
  u64 file_size = 0;
  s32 origin_only = 0;
  resource* origin = nullptr;
  range_list priority;
  range_list uncomplete;
  s32 priority_answer = 0;
  s32 uncomplete_answer = 0;
  list* error_blocks = nullptr;
  FakeDataManager() {
    range_list_init(&priority);
    range_list_init(&uncomplete);
  }
  ~FakeDataManager() {
    range_list_clear(&priority);
    range_list_clear(&uncomplete);
  }
  static FakeDataManager* of(void* user) { return static_cast<FakeDataManager*>(user); }
  dispatcher_data_info info() {
    dispatcher_data_info i{};
    i._get_file_size = [](void* u) { return of(u)->file_size; };
    i._is_only_using_origin_res = [](void* u) { return of(u)->origin_only; };
    i._is_origin_resource = [](void* u, resource* r) {
      // The null check keeps a null resource from matching an unset origin.
      return (s32)(of(u)->origin != nullptr && of(u)->origin == r);
    };
    i._get_priority_range = [](void* u, range_list* out) {
      if (range_list_size(&of(u)->priority) != 0) range_list_cp_range_list(&of(u)->priority, out);
      return of(u)->priority_answer;
    };
    i._get_uncomplete_range = [](void* u, range_list* out) {
      // With size 0 the list is left untouched, whatever need() has added.
      if (of(u)->file_size != 0) range_list_cp_range_list(&of(u)->uncomplete, out);
      return of(u)->uncomplete_answer;
    };
    // An empty list is reported as null, the same as no list.
    i._get_error_range_block_list = [](void* u, list** out) {
      *out = of(u)->error_blocks != nullptr && list_size(of(u)->error_blocks) != 0
                 ? of(u)->error_blocks
                 : nullptr;
      return 0;
    };
    i._is_vod_mod = [](void*) { return 0; };
    i._user_data = this;
    return i;
  }
  // Adds to the work already there; tests that start over clear uncomplete first.
  void need(u32 index, u32 num) {
    range r{index, num};
    range_list_add_range(&uncomplete, &r, nullptr, nullptr);
  }
};

enum PipeKind { RANGE_REUSE, RANGE_ONCE, NO_RANGE };

// Owns the pipes and resources of one test.
struct PipeFactory {
  pipe_function_table table{};
  pipe_interface iface{};
  // Held by pointer so that a pipe's address survives growth of the vector; tests and pipe lists
  // keep raw pointers.
  std::vector<std::unique_ptr<FakePipe>> pipes;
  std::vector<std::unique_ptr<resource>> resources;

  PipeFactory() {
    pft_register_change_range_handler(&table, fake_change_range);
    pi_init_pipe_interface(&iface, COMMON_PIPE_INTERFACE, -1, nullptr, &table);
  }
  ~PipeFactory() {
    // Done in the destructor body, while the resources and the interface the pipes were given
    // still exist.
    for (auto& p : pipes) uninit_pipe_info(&p->base);
  }
  resource* new_resource(u32 kind = HTTP_RESOURCE) {
    resources.push_back(std::make_unique<resource>());
    init_resource_info(resources.back().get(), kind);
    return resources.back().get();
  }
  // A downloading server pipe that can fetch anything, idle unless given an assigned range.
  FakePipe* make(PipeKind kind, resource* res = nullptr, u32 type = HTTP_PIPE) {
    pipes.push_back(std::make_unique<FakePipe>());
    FakePipe* p = pipes.back().get();
    // Without a given resource each pipe gets its own, so two pipes share a source only when a
    // test asks for it.
    init_pipe_info(&p->base, type, res != nullptr ? res : new_resource(), nullptr);
    dp_set_pipe_interface(&p->base, &iface);
    p->base._pipe_state = PIPE_DOWNLOADING;
    p->base._speed = 1000;
    p->base._is_support_range = kind != NO_RANGE;
    p->base._is_support_long_connect = kind == RANGE_REUSE;
    range all{0, DS_NO_SIZE_RANGE_NUM};
    dp_add_can_download_ranges(&p->base, &all);
    return p;
  }
  // Sets the assigned range only; a test that also needs ranges left to fetch adds them with
  // dp_add_uncomplete_ranges.
  void busy(FakePipe* p, u32 index, u32 num) { p->base._assigned_range = range{index, num}; }
};

inline void put(FakeConnectManager& cm, u32 kind, FakePipe* p) {
  list_push(&cm.lists[kind], &p->base);
}

}  // namespace dstest

#endif
