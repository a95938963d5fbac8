// The service's error catalogue: its own lists' rows; every other code is the engine's.
#include <span>

#include "build/engine_errors.h"
#include "kom/build_em/kom_api.h"
#include "kom/nubisk/nb_protocal_reply.h"
#include "kom/settings/em_settings.h"
#include "kom/tree_manager/trm_tree.h"

namespace {

constexpr nb_error_row kRows[] = {
    KOM_ERRORS(NB_ERROR_ROW)
    EM_SETTINGS_ERRORS(NB_ERROR_ROW)
    TRM_ERRORS(NB_ERROR_ROW)
    NB_ERRORS(NB_ERROR_ROW)
};

// A linear scan in list order, so if two lists carried the same code, the row from the earlier one
// would answer. Null means none of these lists has the code, and both lookups below then hand it
// to the engine's catalogue.
const nb_error_row* find(int code) {
  for (const nb_error_row& row : kRows)
    if (row.code == code) return &row;
  return nullptr;
}

}  // namespace

const char* kom_error_name(int code) {
  const nb_error_row* row = find(code);
  return row ? row->name : nb_error_name(code);
}

const char* kom_error_text(int code) {
  const nb_error_row* row = find(code);
  return row ? row->text : nb_error_text(code);
}
