// Named notifications of the stand-in UI, delivered synchronously on the main thread.
//
// Observers register for a name (from any sender) and get every post of that name, in the
// order they registered, inside the post call. An observer removed during a delivery (by
// itself or by another observer) gets nothing more, not even the rest of that delivery; one
// added during a delivery gets the next post. A notification posted inside a handler is
// delivered at once, before the outer post goes on.
//
// Threads: main thread only (post from other threads through RunLoop::post).
// Ownership: the centre holds the handlers; the observer key is only compared, never used.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ui {

struct Notification {
  std::string name;
  const void* object = nullptr;  // the sender, or none
  std::map<std::string, std::any> userInfo;

  // The value under key when it holds a T, else fallback.
  template <class T>
  T info(const std::string& key, T fallback = T()) const {
    auto it = userInfo.find(key);
    if (it == userInfo.end()) return fallback;
    if (const T* v = std::any_cast<T>(&it->second)) return *v;
    return fallback;
  }
};

class NotificationCenter {
 public:
  using Handler = std::function<void(const Notification&)>;

  // The process's default centre; resetDefault() gives tests a fresh one.
  static NotificationCenter& defaultCenter();
  static void resetDefault();

  void addObserver(const void* observer, const std::string& name, Handler handler);
  // Every registration of the observer for that name.
  void removeObserver(const void* observer, const std::string& name);
  // Every registration of the observer.
  void removeObserver(const void* observer);
  void post(const std::string& name, const void* object = nullptr,
            std::map<std::string, std::any> userInfo = {});
  void post(const Notification& n);

  // Registrations of a name (for tests).
  int observerCount(const std::string& name) const;

 private:
  struct Entry {
    const void* observer;
    std::string name;
    Handler handler;
    bool alive = true;
  };
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace ui
