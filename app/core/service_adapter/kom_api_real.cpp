/*
 * Implements KomApi on the real service by expanding the function list into one forwarding
 * override per row, and hands out a single shared instance.
 */
#include "app/core/service_adapter/kom_api_real.h"

#include "kom/build_em/kom_api.h"

namespace {

class KomApiReal final : public KomApi {
 public:
// The :: before the name picks the global kom_ function. Without it the name would resolve to this
// member itself and the call would recurse without end.
#define KOM_API_FORWARD(result, name, params, args) \
  result name params override { return ::name args; }
  KOM_API_FUNCTIONS(KOM_API_FORWARD)
#undef KOM_API_FORWARD
};

}  // namespace

KomApi* kom_api_real(void) {
  // Built on the first call, which C++ makes thread-safe for a local static. The object has static
  // storage, so callers borrow the pointer and must not delete it.
  static KomApiReal api;
  return &api;
}
