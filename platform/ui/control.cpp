/*
 * Runs the target-action list of a control and picks what a button shows. The touch handlers
 * update the tracking and highlight flags first and then send the matching event, which runs the
 * actions whose mask shares a bit with it. A button reduces the same flags to one display state,
 * looks that up in its per-state maps, and derives its size and dump text from the results.
 */
#include "platform/ui/control.h"

#include <string_view>
#include <algorithm>

namespace ui {

// Entries are appended without merging, so an owner added twice for one event has both actions
// run, in the order added.
void Control::addTarget(const void* owner, unsigned events, Action action) {
  targets_.push_back({owner, events, std::move(action)});
}

// A null owner matches every entry. Only the given bits are cleared: an entry for touch-down and
// touch-up-inside (1 + 64 = 65) that loses 64 stays with 1.
void Control::removeTarget(const void* owner, unsigned events) {
  for (auto& t : targets_)
    if (owner == nullptr || t.owner == owner) t.events &= ~events;
  // An entry with no bits left could not fire again, so it is dropped.
  std::erase_if(targets_, [](const Target& t) { return t.events == 0; });
}

int Control::actionCount(unsigned events) const {
  return static_cast<int>(std::count_if(targets_.begin(), targets_.end(),
                                        [events](const Target& t) { return (t.events & events) != 0; }));
}

void Control::sendActionsForControlEvents(unsigned events, const Touch* touch) {
  ViewRef keep = weak_from_this().lock();  // an action may remove the control
  // Actions may add or remove targets, which would invalidate a loop over the member list. With
  // the copy, a target removed during the send still gets this event, and one added waits for the
  // next.
  auto targets = targets_;
  for (auto& t : targets)
    if (t.events & events) t.action(*this, touch);
}

// Flags combine here, so highlighted and selected together give 1 + 4 = 5, whereas displayState()
// settles on one.
unsigned Control::state() const {
  unsigned s = kStateNormal;
  if (highlighted_) s |= kStateHighlighted;
  if (!enabled_) s |= kStateDisabled;
  if (selected_) s |= kStateSelected;
  return s;
}

void Control::touchesBegan(const Touches& t) {
  // Tracking stays off for a disabled control, so the end or cancel of that touch is ignored too.
  if (!enabled_ || t.empty()) return;
  tracking_ = true;
  setHighlighted(true);
  sendActionsForControlEvents(kEventTouchDown, &t.front());
}

void Control::touchesEnded(const Touches& t) {
  if (!tracking_ || t.empty()) return;
  tracking_ = false;
  setHighlighted(false);
  // A control disabled during the touch still loses its highlight above, but sends no touch-up.
  if (!enabled_) return;
  bool inside = bounds().contains(t.front().locationInView(this));
  sendActionsForControlEvents(inside ? kEventTouchUpInside : kEventTouchUpOutside, &t.front());
}

void Control::touchesCancelled(const Touches& t) {
  if (!tracking_) return;
  tracking_ = false;
  setHighlighted(false);
  // The cancel may come without touches, and the actions then get a null touch.
  sendActionsForControlEvents(kEventTouchCancel, t.empty() ? nullptr : &t.front());
}

Button::Button(const Rect& frame, int type) : Control(frame), type_(type) {}

void Button::setImage(ImageRef img, unsigned state) { images_[state] = std::move(img); }
void Button::setBackgroundImage(ImageRef img, unsigned state) { backgrounds_[state] = std::move(img); }
void Button::setTitle(const std::string& title, unsigned state) { titles_[state] = title; }
void Button::setTitleColor(const Color& c, unsigned state) { title_colors_[state] = c; }

ImageRef Button::imageForState(unsigned state) const {
  auto it = images_.find(state);
  return it == images_.end() ? nullptr : it->second;
}
ImageRef Button::backgroundImageForState(unsigned state) const {
  auto it = backgrounds_.find(state);
  return it == backgrounds_.end() ? nullptr : it->second;
}
std::string Button::titleForState(unsigned state) const {
  auto it = titles_.find(state);
  return it == titles_.end() ? std::string() : it->second;
}

// The order of the tests is the priority: a disabled and selected button gives 2 here, while
// state() gives 6.
unsigned Button::displayState() const {
  if (!isEnabled()) return kStateDisabled;
  if (isHighlighted()) return kStateHighlighted;
  if (isSelected()) return kStateSelected;
  return kStateNormal;
}

// Tries the exact state, then the normal one, then the fallback. A null image stored for a state
// counts as found and hides the normal image.
template <class T>
T Button::pick(const std::map<unsigned, T>& m, unsigned state, T fallback) {
  auto it = m.find(state);
  if (it != m.end()) return it->second;
  it = m.find(kStateNormal);
  return it != m.end() ? it->second : fallback;
}

ImageRef Button::currentImage() const { return pick<ImageRef>(images_, displayState(), nullptr); }
ImageRef Button::currentBackgroundImage() const {
  return pick<ImageRef>(backgrounds_, displayState(), nullptr);
}
std::string Button::currentTitle() const { return pick<std::string>(titles_, displayState(), ""); }
Color Button::currentTitleColor() const {
  return pick<Color>(title_colors_, displayState(),
                     type_ == kButtonTypeRoundedRect ? Color::rgb255(50, 79, 133) : Color::white());
}

// Takes the largest width and height among background, image and padded title; the proposed size
// is ignored. With no images, "OK" in the default 15-point font measures 17 by 18, which gives 41
// by 34.
Size Button::sizeThatFits(Size) const {
  Size s{0, 0};
  if (ImageRef bg = currentBackgroundImage()) s = bg->size();
  if (ImageRef img = currentImage()) {
    s.width = std::max(s.width, img->size().width);
    s.height = std::max(s.height, img->size().height);
  }
  std::string title = currentTitle();
  if (!title.empty()) {
    Size t = textSize(title, font_);
    s.width = std::max(s.width, t.width + 24);
    s.height = std::max(s.height, t.height + 16);
  }
  return s;
}

std::string Button::dumpDetails() const {
  std::string out;
  // Each detail after the first is set off by a blank.
  auto add = [&out](std::string_view key, const std::string& value = {}) {
    if (!out.empty()) out += ' ';
    out += key;
    out += value;
  };
  // The current values are dumped, so a title or image taken over from the normal state appears as
  // well.
  std::string title = currentTitle();
  if (!title.empty()) add("title=\"", title + '"');
  if (ImageRef img = currentImage()) add("image=", img->source());
  if (ImageRef bg = currentBackgroundImage()) add("background=", bg->source());
  if (!isEnabled()) add("disabled");
  if (isSelected()) add("selected");
  return out;
}

}  // namespace ui
