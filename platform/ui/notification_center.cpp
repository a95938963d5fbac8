/*
 * Keeps registrations in one list in order of arrival and delivers a post by calling the matching
 * handlers directly. Entries are shared so that a delivery can work on its own snapshot while
 * handlers add or remove registrations; the alive flag carries a removal into snapshots already
 * taken.
 */
#include "platform/ui/notification_center.h"

#include <algorithm>

namespace ui {

namespace {
std::unique_ptr<NotificationCenter> g_default;
}

NotificationCenter& NotificationCenter::defaultCenter() {
  if (!g_default) g_default = std::make_unique<NotificationCenter>();
  return *g_default;
}

// Replaces the centre with all its registrations; references obtained earlier from defaultCenter()
// become dangling.
void NotificationCenter::resetDefault() { g_default = std::make_unique<NotificationCenter>(); }

void NotificationCenter::addObserver(const void* observer, const std::string& name,
                                     Handler handler) {
  auto e = std::make_shared<Entry>();
  e->observer = observer;
  e->name = name;
  e->handler = std::move(handler);
  entries_.push_back(std::move(e));
}

void NotificationCenter::removeObserver(const void* observer, const std::string& name) {
  std::erase_if(entries_, [&](const std::shared_ptr<Entry>& e) {
    if (e->observer != observer || e->name != name) return false;
    // Erasing alone would not stop a delivery in progress, whose snapshot still holds this entry.
    e->alive = false;
    return true;
  });
}

void NotificationCenter::removeObserver(const void* observer) {
  std::erase_if(entries_, [&](const std::shared_ptr<Entry>& e) {
    if (e->observer != observer) return false;
    e->alive = false;
    return true;
  });
}

void NotificationCenter::post(const std::string& name, const void* object,
                              std::map<std::string, std::any> userInfo) {
  Notification n;
  n.name = name;
  n.object = object;
  n.userInfo = std::move(userInfo);
  post(n);
}

void NotificationCenter::post(const Notification& n) {
  // Handlers may change entries_, which would invalidate iterators over it. The shared pointers
  // also keep a handler alive while it runs, even if it removes itself.
  std::vector<std::shared_ptr<Entry>> targets;
  for (auto& e : entries_)
    if (e->name == n.name) targets.push_back(e);
  for (auto& e : targets)
    if (e->alive) e->handler(n);
}

int NotificationCenter::observerCount(const std::string& name) const {
  return static_cast<int>(std::count_if(entries_.begin(), entries_.end(),
                                        [&](const auto& e) { return e->name == name; }));
}

}  // namespace ui
