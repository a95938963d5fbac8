/*
 * Records each addition twice: under its key, where a later one replaces it, and in a history that
 * removals leave untouched.
 */
#include "platform/ui/layer.h"

namespace ui {

void Layer::addAnimation(const LayerAnimation& a, const std::string& key) {
  animations_[key] = a;
  history_.emplace_back(key, a);
}

// The pointer holds until its key is removed.
const LayerAnimation* Layer::animationForKey(const std::string& key) const {
  auto it = animations_.find(key);
  return it == animations_.end() ? nullptr : &it->second;
}

std::vector<std::string> Layer::animationKeys() const {
  std::vector<std::string> keys;
  for (const auto& [k, a] : animations_) keys.push_back(k);
  return keys;
}

}  // namespace ui
