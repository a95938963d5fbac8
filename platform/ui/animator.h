// View animations of the stand-in UI.
//
// A block animation sets its final state at once (inside animate), is recorded, and runs its
// completion after delay + duration on the main run loop's clock, never before and never inside
// animate. Until then every view whose frame, bounds, centre, transform or alpha the block
// changed counts as animating: hit tests pass over it (touches are off), as on the platform.
// The older begin/commit form (with a name, a curve and a view transition such as a page curl)
// behaves the same. Layer animations are the views' own (Layer).
//
// Threads: main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ui {

class View;

enum AnimationCurve { kCurveEaseInOut = 0, kCurveEaseIn = 1, kCurveEaseOut = 2, kCurveLinear = 3 };
enum AnimationTransition { kTransitionNone = 0, kTransitionFlipFromLeft = 1,
                           kTransitionFlipFromRight = 2, kTransitionCurlUp = 3,
                           kTransitionCurlDown = 4 };

struct AnimationRecord {
  std::string name;
  double duration = 0;
  double delay = 0;
  int curve = kCurveEaseInOut;
  int transition = kTransitionNone;
  const View* transitionView = nullptr;
  std::vector<const View*> views;  // the views the block changed, in first-change order
  bool finished = false;           // the completion ran
};

class Animator {
 public:
  using Completion = std::function<void(bool finished)>;

  static void animate(double duration, double delay, int curve, const std::function<void()>& changes,
                      Completion completion = {});
  static void animate(double duration, const std::function<void()>& changes,
                      Completion completion = {}) {
    animate(duration, 0, kCurveEaseInOut, changes, std::move(completion));
  }

  static void beginAnimations(const std::string& name);
  static void setAnimationDuration(double d);
  static void setAnimationDelay(double d);
  static void setAnimationCurve(int c);
  static void setAnimationTransition(int transition, View* view);
  static void setAnimationDidStop(Completion completion);
  static void commitAnimations();

  // Called by the views' setters.
  static void noteChange(View* v);
  static void endAnimating(View* v);

  // Every animation made since the last clear, oldest first.
  static const std::vector<std::shared_ptr<AnimationRecord>>& history();
  static void clearHistory();
  // Animations whose completion has not run yet.
  static int running();
};

}  // namespace ui
