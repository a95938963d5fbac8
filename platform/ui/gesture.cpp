/*
 * Keeps the target list of a recogniser and runs it on each performed gesture, storing state and
 * point first so that targets can read them back. A disabled recogniser ignores the gesture
 * entirely.
 */
#include "platform/ui/gesture.h"

#include <algorithm>

#include "platform/ui/view.h"

namespace ui {

void GestureRecognizer::addTarget(const void* owner, Action action) {
  targets_.emplace_back(owner, std::move(action));
}

void GestureRecognizer::removeTarget(const void* owner) {
  std::erase_if(targets_, [owner](const auto& t) { return t.first == owner; });
}

Point GestureRecognizer::locationInView(const View* v) const {
  return v ? v->convertPointFrom(window_point_, nullptr) : window_point_;
}

void GestureRecognizer::perform(State state, Point window_point) {
  if (!enabled_) return;
  state_ = state;
  window_point_ = window_point;
  auto targets = targets_;  // a target may remove itself or the recogniser
  for (auto& [owner, action] : targets) action(*this);
  // Finished gestures return to kPossible once the targets have run; kBegan and kChanged persist.
  if (state == kEnded || state == kCancelled || state == kFailed) state_ = kPossible;
}

}  // namespace ui
