// Bar button items and navigation items of the stand-in UI (toolbars, navigation bars).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/image.h"

namespace ui {

// Plain data for the buttons and titles of bars, with two factories for the usual kinds of button.
// Items are shared, so a navigation item and other holders see the same button; a press reaches
// the action through press().
class View;

enum BarButtonItemStyle { kBarButtonItemPlain = 0, kBarButtonItemBordered = 1,
                          kBarButtonItemDone = 2 };

struct BarButtonItem {
  std::string title;
  int style = kBarButtonItemPlain;
  std::shared_ptr<View> customView;
  ImageRef image;
  bool enabled = true;
  int tag = 0;
  // Gets the pressed item itself, so one function can serve several buttons and tell them apart,
  // for instance by tag.
  std::function<void(BarButtonItem&)> action;

  static std::shared_ptr<BarButtonItem> withTitle(std::string title, int style,
                                                  std::function<void(BarButtonItem&)> action) {
    auto b = std::make_shared<BarButtonItem>();
    b->title = std::move(title);
    b->style = style;
    b->action = std::move(action);
    return b;
  }
  // Leaves the action empty, so press() does nothing until the caller sets one.
  static std::shared_ptr<BarButtonItem> withCustomView(std::shared_ptr<View> v) {
    auto b = std::make_shared<BarButtonItem>();
    b->customView = std::move(v);
    return b;
  }
  // Runs the action when the item is enabled.
  void press() {
    if (enabled && action) action(*this);
  }
};

using BarButtonItemRef = std::shared_ptr<BarButtonItem>;

struct NavigationItem {
  std::string title;
  BarButtonItemRef leftBarButtonItem;
  BarButtonItemRef rightBarButtonItem;
  BarButtonItemRef backBarButtonItem;
  std::shared_ptr<View> titleView;
  bool hidesBackButton = false;
};

}  // namespace ui
