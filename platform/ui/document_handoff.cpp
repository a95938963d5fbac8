/*
 * Simulates handing a file to other applications by recording each presentation and tracking the
 * one on screen. The three public present calls go through one routine, which consults the table
 * of allowed extensions and the delegate before it sets the showing kind. Dismissal by code only
 * clears that kind, while dismissal by the user also tells the delegate.
 */
#include "platform/ui/document_handoff.h"

#include "platform/ui/ui_text.h"

namespace ui {

namespace {
// The table is shared by all controllers and built on first use, keyed by lower-case extension and
// kind.
std::map<std::pair<std::string, int>, bool>& canShowTable() {
  static std::map<std::pair<std::string, int>, bool> t;
  return t;
}
}  // namespace

std::shared_ptr<DocumentHandoff> DocumentHandoff::withURL(const Url& url) {
  auto d = std::make_shared<DocumentHandoff>();
  d->url_ = url;
  return d;
}

void DocumentHandoff::setCanShow(const std::string& extension, int kind, bool can) {
  canShowTable()[{asciiLowercase(extension), kind}] = can;
}

void DocumentHandoff::resetCanShow() { canShowTable().clear(); }

bool DocumentHandoff::present(int kind, const Rect& rect, View* in_view, bool animated) {
  HandoffPresentation p;
  p.kind = kind;
  p.url = url_.absoluteString();
  p.rect = rect;
  p.view = in_view;
  p.animated = animated;
  // The controller is asked for before the decision, because a preview without one is refused even
  // when the table allows it.
  if (kind == kHandoffPreview && delegate_) p.controller = delegate_->viewControllerForPreview(*this);
  auto it = canShowTable().find({asciiLowercase(url_.pathExtension()), kind});
  p.shown = it == canShowTable().end() ? true : it->second;
  if (kind == kHandoffPreview && !p.controller) p.shown = false;  // nowhere to show it
  // Refused attempts are recorded too, with shown false, and the record exists before the delegate
  // hears of the presentation.
  presentations_.push_back(p);
  if (!p.shown) return false;
  if (delegate_) {
    if (kind == kHandoffPreview) delegate_->willBeginPreview(*this);
    if (kind == kHandoffOptionsMenu) delegate_->willPresentOptionsMenu(*this);
    if (kind == kHandoffOpenInMenu) delegate_->willPresentOpenInMenu(*this);
  }
  // Set after the delegate calls, so showing() still gives the earlier value inside them.
  showing_ = kind;
  return true;
}

bool DocumentHandoff::presentPreview(bool animated) { return present(kHandoffPreview, {}, nullptr, animated); }

bool DocumentHandoff::presentOptionsMenu(const Rect& rect, View* in_view, bool animated) {
  return present(kHandoffOptionsMenu, rect, in_view, animated);
}

bool DocumentHandoff::presentOpenInMenu(const Rect& rect, View* in_view, bool animated) {
  return present(kHandoffOpenInMenu, rect, in_view, animated);
}

void DocumentHandoff::dismissMenu(bool) {
  // A preview on screen is left alone here, as a menu is by dismissPreview().
  if (showing_ == kHandoffOptionsMenu || showing_ == kHandoffOpenInMenu) showing_ = -1;
}

void DocumentHandoff::dismissPreview(bool) {
  if (showing_ == kHandoffPreview) showing_ = -1;
}

void DocumentHandoff::endPreviewByUser() {
  if (showing_ != kHandoffPreview) return;
  // Cleared before the call, so the delegate sees nothing showing and can present again without
  // that being overwritten.
  showing_ = -1;
  if (delegate_) delegate_->didEndPreview(*this);
}

void DocumentHandoff::dismissMenuByUser() {
  // The kind is kept aside because the member is cleared before it selects the callback.
  int was = showing_;
  if (was != kHandoffOptionsMenu && was != kHandoffOpenInMenu) return;
  showing_ = -1;
  if (!delegate_) return;
  if (was == kHandoffOptionsMenu) delegate_->didDismissOptionsMenu(*this);
  else delegate_->didDismissOpenInMenu(*this);
}

}  // namespace ui
