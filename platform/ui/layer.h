// A view's layer in the stand-in UI: its keyed animations, recorded and never drawn.
//
// Basic animations {key path, from, to, duration, repeat count, autoreverse} and transitions
// (fade, move-in, curl) are kept under their key: adding under a key replaces what was there,
// removing by key or all at once forgets them. Nothing runs or expires on its own; tests read
// what is attached and the history of additions.
//
// Threads: main thread only.
#pragma once

#include <any>
#include <map>
#include <string>
#include <vector>

namespace ui {

struct LayerAnimation {
  enum Kind { kBasic, kTransition };
  Kind kind = kBasic;
  std::string keyPath;  // basic: "transform", "opacity", "position" ...
  std::any from, to;    // an AffineTransform, a double or a Point, by key path
  double duration = 0.25;
  double repeatCount = 0;
  bool autoreverses = false;
  std::string timing = "default";  // "default", "easeIn", "easeOut", "easeInEaseOut", "linear"
  std::string type;                // transition: "fade", "moveIn", "curlUp", "curlDown", "push"
  std::string subtype;             // transition: "fromBottom", "fromTop", "fromLeft", "fromRight"
  double startProgress = 0, endProgress = 1;
  const void* delegate = nullptr;

  static LayerAnimation basic(std::string key_path, std::any from, std::any to, double duration) {
    LayerAnimation a;
    a.keyPath = std::move(key_path);
    a.from = std::move(from);
    a.to = std::move(to);
    a.duration = duration;
    return a;
  }
  static LayerAnimation transition(std::string type, double duration, std::string subtype = "") {
    LayerAnimation a;
    a.kind = kTransition;
    a.type = std::move(type);
    a.subtype = std::move(subtype);
    a.duration = duration;
    return a;
  }
};

class Layer {
 public:
  void addAnimation(const LayerAnimation& a, const std::string& key);
  void removeAnimation(const std::string& key) { animations_.erase(key); }
  void removeAllAnimations() { animations_.clear(); }
  const LayerAnimation* animationForKey(const std::string& key) const;
  std::vector<std::string> animationKeys() const;
  // Every addition, in order, with its key.
  const std::vector<std::pair<std::string, LayerAnimation>>& history() const { return history_; }

 private:
  std::map<std::string, LayerAnimation> animations_;
  std::vector<std::pair<std::string, LayerAnimation>> history_;
};

}  // namespace ui
