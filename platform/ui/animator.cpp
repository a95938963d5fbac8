/*
 * Keeps a stack of open animation blocks. beginAnimations pushes a block, the setters and
 * noteChange write to the top one, and commitAnimations pops it, adds its record to the history
 * and schedules its end on the main run loop. animate is that same sequence in one call. When the
 * wait is over, the views stop counting as animating, then the completion runs.
 */
#include "platform/ui/animator.h"

#include <algorithm>

#include "platform/ui/run_loop.h"
#include "platform/ui/view.h"

namespace ui {

namespace {

struct Open {
  std::shared_ptr<AnimationRecord> record;
  // Weak, so that finish can skip a view destroyed before the end; the record's own list holds
  // plain pointers.
  std::vector<std::weak_ptr<View>> views;
  Animator::Completion completion;
};

std::vector<Open>& openStack() {
  static std::vector<Open> s;
  return s;
}

std::vector<std::shared_ptr<AnimationRecord>>& records() {
  static std::vector<std::shared_ptr<AnimationRecord>> r;
  return r;
}

void finish(Open open) {
  // With delay 0.5 and duration 0.2, the end comes 0.7 seconds after the commit.
  double wait = open.record->delay + open.record->duration;
  auto rec = open.record;
  auto views = std::move(open.views);
  auto completion = std::move(open.completion);
  RunLoop::main().performAfter(rec.get(), wait, [rec, views, completion] {
    for (const auto& w : views)
      if (auto v = w.lock()) Animator::endAnimating(v.get());
    // Set before the completion, so running() called from it no longer counts this animation.
    rec->finished = true;
    if (completion) completion(true);
  });
}

}  // namespace

void Animator::noteChange(View* v) {
  auto& stack = openStack();
  if (stack.empty()) return;
  Open& top = stack.back();
  // One count per view and block: finish lowers animating_ once, so a second change must not raise
  // it again.
  if (std::find(top.record->views.begin(), top.record->views.end(), v) != top.record->views.end())
    return;
  std::weak_ptr<View> w = v->weak_from_this();
  if (w.expired()) return;  // a view being made, not yet shared
  top.record->views.push_back(v);
  top.views.push_back(w);
  // A counter, not a flag: a view in two overlapping animations counts as animating until both
  // have ended.
  ++v->animating_;
}

void Animator::endAnimating(View* v) {
  if (v->animating_ > 0) --v->animating_;
}

void Animator::animate(double duration, double delay, int curve, const std::function<void()>& changes,
                       Completion completion) {
  beginAnimations("");
  setAnimationDuration(duration);
  setAnimationDelay(delay);
  setAnimationCurve(curve);
  setAnimationDidStop(std::move(completion));
  if (changes) changes();
  commitAnimations();
}

void Animator::beginAnimations(const std::string& name) {
  Open o;
  o.record = std::make_shared<AnimationRecord>();
  o.record->name = name;
  o.record->duration = 0.2;
  openStack().push_back(std::move(o));
}

void Animator::setAnimationDuration(double d) {
  if (!openStack().empty()) openStack().back().record->duration = d;
}
void Animator::setAnimationDelay(double d) {
  if (!openStack().empty()) openStack().back().record->delay = d;
}
void Animator::setAnimationCurve(int c) {
  if (!openStack().empty()) openStack().back().record->curve = c;
}
void Animator::setAnimationTransition(int t, View* view) {
  if (openStack().empty()) return;
  openStack().back().record->transition = t;
  openStack().back().record->transitionView = view;
}
void Animator::setAnimationDidStop(Completion c) {
  if (!openStack().empty()) openStack().back().completion = std::move(c);
}

void Animator::commitAnimations() {
  auto& stack = openStack();
  if (stack.empty()) return;
  // Moved out before the pop destroys the slot; an enclosing block is then on top again.
  Open o = std::move(stack.back());
  stack.pop_back();
  records().push_back(o.record);
  finish(std::move(o));
}

const std::vector<std::shared_ptr<AnimationRecord>>& Animator::history() { return records(); }
// Completions already scheduled still run, as their closures hold the records, but running() no
// longer counts them.
void Animator::clearHistory() { records().clear(); }
int Animator::running() {
  return static_cast<int>(std::count_if(records().begin(), records().end(),
                                        [](const auto& r) { return !r->finished; }));
}

}  // namespace ui
