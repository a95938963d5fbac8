// The driver of the stand-in UI: user input performed on a window, and the window's dump.
//
// Touches are hit-tested at the centre of the view they name (or at a point of the window):
// a control under the point takes the touch; otherwise the innermost tap recogniser of the
// view under the point or of its superviews gets it; otherwise the view under the point gets
// touches-began and touches-ended, which unhandled go up the responder chain. Gestures go to
// the innermost recogniser of their kind (a swipe only to one whose direction matches). Views
// are named by their outlet ids (View::identifier), searched in the window's tree and then on
// its alert layer.
//
// dumpTree() prints one line per view, depth first, indented by two spaces a level:
//   ClassName[#id] (x, y, w, h)[ hidden][ alpha=A][ details]
// frames in the superview's coordinates; the alert layer follows under "alerts:".
//
// Threads: main thread only.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/bar_items.h"
#include "platform/ui/geometry.h"
#include "platform/ui/responder.h"

namespace ui {

class View;
class Window;
class TextField;
class ScrollView;
class TableView;
struct IndexPath;

class Driver {
 public:
  // Drives the given window, or the key window at each call when null.
  explicit Driver(Window* w = nullptr) : window_(w) {}

  Window* window() const;
  View* find(const std::string& id) const;

  // Each answers whether the input reached a view (false when nothing was there).
  bool tap(View* v);
  bool tap(const std::string& id) { return tap(find(id)); }
  bool tapAt(Point window_point);
  // A touch that begins and stays until touchUp (a button shows its highlighted look).
  bool touchDown(View* v);
  bool touchUp();
  bool swipe(View* v, int direction);
  bool longPress(View* v);
  bool pinch(View* v, double scale);
  bool pan(View* v, Point translation);

  void type(TextField* f, const std::string& text);
  void pressReturn(TextField* f);
  void clear(TextField* f);

  // Button `index` of the topmost alert or action sheet.
  bool pressAlertButton(int index);
  bool pressBarItem(BarButtonItem& item);
  // Asks the top controller; only the landscape orientations 3 and 4 turn.
  bool rotate(int orientation);

  // Scrolling: a drag begins (once) and moves the content to offset y; endDrag lets go;
  // scrollTo moves without a drag; pull drags down by `points` from the top and lets go.
  void drag(ScrollView* sv, double y);
  void endDrag(ScrollView* sv);
  void scrollTo(ScrollView* sv, double y);
  void pull(ScrollView* sv, double points);
  // Rows: will select, deselect the old row, select, did select; the swipe to delete.
  bool tapRow(TableView* t, const IndexPath& ip);
  bool swipeDelete(TableView* t, const IndexPath& ip);

  std::string dumpTree() const;
  static std::string dump(const View& v);

 private:
  Responder* touchTarget(Point p, View** hit) const;
  template <class G>
  G* innermost(View* v) const;

  Window* window_;
  Responder* held_ = nullptr;
  std::shared_ptr<View> held_view_;
  Touch held_touch_;
};

}  // namespace ui
