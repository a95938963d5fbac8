/*
 * Maps names to builder functions, and loads a nib by running its builder with a context that
 * records outlets while passing them to the owner.
 */
#include "platform/ui/nib.h"

#include "platform/ui/view.h"

namespace ui {

namespace {
// A function-local static is constructed on first use, so registration during static
// initialisation works in any order.
std::map<std::string, Nib::Builder>& registry() {
  static std::map<std::string, Nib::Builder> r;
  return r;
}
}  // namespace

void NibContext::outlet(const std::string& name, const NibViewRef& view) {
  if (!view) return;
  // An id the builder has already set is kept.
  if (view->identifier().empty()) view->setIdentifier(name);
  outlets_[name] = view;
  if (owner_) owner_->setOutlet(name, view);
}

void Nib::registerNib(const std::string& name, Builder builder) { registry()[name] = std::move(builder); }

bool Nib::exists(const std::string& name) { return registry().count(name) != 0; }

NibContents Nib::load(const std::string& name, NibOwner* owner) {
  NibContents out;
  auto it = registry().find(name);
  if (it == registry().end()) return out;
  NibContext ctx(owner);
  // The builder must run first, since it fills the outlets copied next.
  out.topLevel = it->second(ctx);
  out.outlets = ctx.outlets();
  return out;
}

void Nib::unregisterAll() { registry().clear(); }

}  // namespace ui
