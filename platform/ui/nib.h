// Nibs of the stand-in UI: named builders written in C++ in place of interface files.
//
// A builder makes a nib's top-level views for an owner and connects its outlets: each outlet
// gets its name as the view's id (for the driver and dumps) and reaches the owner's
// setOutlet. load() answers the top-level views; a controller takes the "view" outlet, else the
// first top-level view, as its view.
//
// Threads: main thread only; register the builders at start-up.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ui {

class View;
using NibViewRef = std::shared_ptr<View>;

class NibOwner {
 public:
  virtual ~NibOwner() = default;
  // An outlet of a nib loaded with this owner; the default keeps nothing.
  virtual void setOutlet(const std::string& /*name*/, const NibViewRef& /*view*/) {}
};

class NibContext {
 public:
  explicit NibContext(NibOwner* owner) : owner_(owner) {}
  NibOwner* owner() const { return owner_; }
  // Connects an outlet: names the view and hands it to the owner.
  void outlet(const std::string& name, const NibViewRef& view);
  const std::map<std::string, NibViewRef>& outlets() const { return outlets_; }

 private:
  NibOwner* owner_;
  std::map<std::string, NibViewRef> outlets_;
};

struct NibContents {
  std::vector<NibViewRef> topLevel;
  std::map<std::string, NibViewRef> outlets;
};

class Nib {
 public:
  using Builder = std::function<std::vector<NibViewRef>(NibContext& context)>;
  static void registerNib(const std::string& name, Builder builder);
  static bool exists(const std::string& name);
  // The nib's views for the owner; empty when no nib has that name.
  static NibContents load(const std::string& name, NibOwner* owner);
  static void unregisterAll();
};

}  // namespace ui
