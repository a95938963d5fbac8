/*
 * Keeps two copies of each kind's function entry, the one its module registered and the one in
 * effect, and a single table of sink entries. A resource or pipe kind is first turned into an
 * index, which then selects the entry in effect. A registration writes both copies unless a test's
 * entry holds the place. For an index out of range the lookups answer null and the setters do
 * nothing.
 */
#include "connect_manager/cm_kind_table.h"

#include <array>

#include "connect_manager/data_pipe.h"
#include "connect_manager/resource.h"

namespace {

std::array<cm_kind_ops, CM_KIND_COUNT> g_registered{};
std::array<cm_kind_ops, CM_KIND_COUNT> g_kinds{};
// A test's entry stays in place while the kind's module registers or leaves.
std::array<bool, CM_KIND_COUNT> g_set_by_test{};
std::array<cm_sink_ops, CM_SINK_COUNT> g_sinks{};

bool in_range(s32 index, s32 count) { return index >= 0 && index < count; }

}  // namespace

s32 cm_kind_index_of_resource(u32 resource_kind) {
  // The lower bound is tested before the unsigned subtraction, which would wrap for a smaller
  // kind. The values run in the order of cm_kind_index: 103 - 101 gives 2, CM_KIND_FTP.
  return resource_kind >= P2P_RESOURCE && resource_kind <= EMULE_RESOURCE_TYPE
             ? static_cast<s32>(resource_kind - P2P_RESOURCE)
             : -1;
}

s32 cm_kind_index_of_pipe(u32 pipe_kind) {
  return pipe_kind >= P2P_PIPE && pipe_kind <= EMULE_PIPE ? static_cast<s32>(pipe_kind - P2P_PIPE)
                                                          : -1;
}

const cm_kind_ops* cm_kind_ops_at(s32 index) {
  return in_range(index, CM_KIND_COUNT) ? &g_kinds[static_cast<size_t>(index)] : nullptr;
}

const cm_kind_ops* cm_kind_ops_of_resource(const resource* res) {
  return res != nullptr ? cm_kind_ops_at(cm_kind_index_of_resource(res->_resource_type))
                        : nullptr;
}

const cm_kind_ops* cm_kind_ops_of_pipe(const data_pipe* pipe) {
  return pipe != nullptr ? cm_kind_ops_at(cm_kind_index_of_pipe(pipe->_data_pipe_type))
                         : nullptr;
}

void cm_kind_register(s32 index, const cm_kind_ops* ops) {
  if (!in_range(index, CM_KIND_COUNT)) return;
  const auto i = static_cast<size_t>(index);
  g_registered[i] = ops != nullptr ? *ops : cm_kind_ops{};
  // While a test's entry is in place only the registered copy changes; cm_kind_table_set with null
  // or cm_kind_table_reset brings it into effect later.
  if (!g_set_by_test[i]) g_kinds[i] = g_registered[i];
}

const cm_kind_ops* cm_kind_registered_at(s32 index) {
  return in_range(index, CM_KIND_COUNT) ? &g_registered[static_cast<size_t>(index)] : nullptr;
}

void cm_kind_table_set(s32 index, const cm_kind_ops* ops) {
  if (!in_range(index, CM_KIND_COUNT)) return;
  const auto i = static_cast<size_t>(index);
  g_kinds[i] = ops != nullptr ? *ops : g_registered[i];
  // Clearing the mark on null lets later registrations reach the table in effect again.
  g_set_by_test[i] = ops != nullptr;
}

void cm_kind_table_reset(void) {
  g_kinds = g_registered;
  g_set_by_test = {};
}

u8 cm_peer_capability(resource* res) {
  const cm_kind_ops* ops = cm_kind_ops_of_resource(res);
  return ops != nullptr && ops->peer_get_capability != nullptr ? ops->peer_get_capability(res) : 0;
}

u32 cm_peer_from(resource* res) {
  const cm_kind_ops* ops = cm_kind_ops_of_resource(res);
  return ops != nullptr && ops->peer_get_from != nullptr ? ops->peer_get_from(res)
                                                         : static_cast<u32>(P2P_FROM_UNKNOWN);
}

void cm_sink_register(s32 index, const cm_sink_ops* ops) {
  if (!in_range(index, CM_SINK_COUNT)) return;
  g_sinks[static_cast<size_t>(index)] = ops != nullptr ? *ops : cm_sink_ops{};
}

const cm_sink_ops* cm_sink_ops_at(s32 index) {
  return in_range(index, CM_SINK_COUNT) ? &g_sinks[static_cast<size_t>(index)] : nullptr;
}
