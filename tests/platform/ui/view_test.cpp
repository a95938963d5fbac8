// Views: hit tests, tags, coordinates, the responder chain, nibs and appearance calls.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ui/animator.h"
#include "platform/ui/nib.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/view.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"
#include "ui_test_env.h"

namespace {

using ui::Rect;
using ui::View;
using ui::ViewRef;

// Records the point of every touch that ends on it, in its own coordinates.
class TouchSink : public View {
 public:
  using View::View;
  // The touch may have begun on a subview and come up the responder chain, so its point is
  // converted to this view's coordinates here. Only the first touch of a set is kept.
  void touchesEnded(const ui::Touches& t) override { points.push_back(t.front().locationInView(this)); }
  std::vector<ui::Point> points;
};

// One row of the hit test table. The change is a plain function pointer, so its lambdas can
// capture nothing and work only through the two views passed in.
struct HitCase {
  const char* name;
  // Changes the target view (and its siblings) after the standard tree is built.
  void (*change)(View& parent, View& target);
  bool targetHit;
};

TEST(View, HitTestTable) {
  HitCase cases[] = {
      {"plain", [](View&, View&) {}, true},
      {"hidden", [](View&, View& t) { t.setHidden(true); }, false},
      {"alpha 0", [](View&, View& t) { t.setAlpha(0); }, false},
      {"alpha 0.01", [](View&, View& t) { t.setAlpha(0.01); }, false},
      {"alpha 0.02", [](View&, View& t) { t.setAlpha(0.02); }, true},
      {"interaction off", [](View&, View& t) { t.setUserInteractionEnabled(false); }, false},
      {"covered",
       [](View& p, View& t) { p.addSubview(View::make(t.frame())); },
       false},
      {"covered by a hidden view",
       [](View& p, View& t) {
         auto c = View::make(t.frame());
         // A hidden view takes no hits, so the search goes on to the target underneath.
         c->setHidden(true);
         p.addSubview(c);
       },
       true},
      {"clipped: outside the parent's bounds",
       [](View&, View& t) { t.setFrame(Rect(450, 450, 100, 100)); },
       false},
      {"animating",
       [](View&, View& t) {
         // Alpha 0.9 alone would not stop a hit. The clock stands still until after the hit test,
         // so the 0.4 s animation is still running then, and that is what blocks it.
         ui::Animator::animate(0.4, [&t] { t.setAlpha(0.9); });
       },
       false},
  };
  // Each row gets a new environment and tree, so no change or running animation leaks into the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uitest::UiEnv env;
    auto window = std::make_shared<ui::Window>();
    auto parent = View::make(Rect(100, 100, 400, 400));
    auto target = View::make(Rect(10, 10, 100, 100));
    window->addSubview(parent);
    parent->addSubview(target);
    c.change(*parent, *target);
    // The target's centre (or, when it moved, where it was) in window coordinates.
    ui::Point p{100 + 60, 100 + 60};
    // The parent covers 100 to 500 in the window. The moved target's centre is at 100 + 450 + 50 =
    // 600, inside the target but outside the parent, so the parent's bounds must stop the search.
    if (target->frame().x() == 450) p = {100 + 450 + 50, 100 + 450 + 50};
    View* hit = window->hitTest(p);
    EXPECT_EQ(hit == target.get(), c.targetHit) << (hit ? hit->className() : "nothing");
    env.advance(1);  // lets an animation end
  }
}

TEST(View, ATouchOnAPlainSubviewReachesTheParentInItsCoordinates) {
  uitest::UiEnv env;
  auto window = std::make_shared<ui::Window>();
  window->makeKeyAndVisible();
  auto grid = std::make_shared<TouchSink>(Rect(20, 30, 500, 500));
  auto cell = View::make(Rect(100, 200, 50, 50));
  window->addSubview(grid);
  grid->addSubview(cell);
  ui::Driver d;
  ASSERT_TRUE(d.tap(cell.get()));
  ASSERT_EQ(grid->points.size(), 1u);
  // The tap lands on the cell's centre, (25, 25) in the cell. Adding the cell's origin (100, 200)
  // gives (125, 225) in the grid; the grid's own origin (20, 30) must not be added.
  EXPECT_EQ(grid->points[0], (ui::Point{125, 225}));
}

TEST(View, ViewWithTagIsDepthFirstFromTheViewItself) {
  auto root = View::make();
  root->setTag(1000);
  auto a = View::make(), a1 = View::make(), b = View::make();
  a->setTag(5);
  a1->setTag(0);
  b->setTag(0);
  root->addSubview(a);
  a->addSubview(a1);
  root->addSubview(b);
  // Both a1 and b carry tag 0. Depth first reaches a1 through a before it comes to b; a search
  // level by level would give b.
  EXPECT_EQ(root->viewWithTag(0), a1.get());
  EXPECT_EQ(root->viewWithTag(1000), root.get());
  EXPECT_EQ(root->viewWithTag(7), nullptr);
}

TEST(View, TreeOrderAndCoordinates) {
  auto root = View::make(Rect(0, 0, 1024, 768));
  auto a = View::make(Rect(10, 20, 100, 100)), b = View::make(), c = View::make();
  root->addSubview(a);
  root->addSubview(b);
  root->insertSubviewBelow(c, a.get());
  EXPECT_EQ(root->subviews(), (std::vector<ViewRef>{c, a, b}));
  root->bringSubviewToFront(c.get());
  EXPECT_EQ(root->subviews(), (std::vector<ViewRef>{a, b, c}));
  root->insertSubviewAbove(c, a.get());
  EXPECT_EQ(root->subviews(), (std::vector<ViewRef>{a, c, b}));
  b->addSubview(a);  // moving keeps one parent
  EXPECT_EQ(root->subviews(), (std::vector<ViewRef>{c, b}));
  EXPECT_EQ(a->superview(), b.get());

  auto inner = View::make(Rect(5, 5, 10, 10));
  a->addSubview(inner);
  b->setFrame(Rect(100, 100, 300, 300));
  // With null as the target the point goes up to the top of the tree: x is 5 + 10 + 100 = 115 and
  // y is 5 + 20 + 100 = 125.
  EXPECT_EQ(inner->convertPointTo({0, 0}, nullptr), (ui::Point{115, 125}));
  EXPECT_EQ(root->convertPointTo({115, 125}, inner.get()), (ui::Point{0, 0}));
  b->setBounds(Rect(0, 50, 300, 300));  // scrolled by 50
  // The bounds origin is subtracted on the way out of b, so y falls from 125 to 75 and x stays.
  EXPECT_EQ(inner->convertPointTo({0, 0}, root.get()), (ui::Point{115, 75}));
  // A transform scales about the centre: a 2x scale doubles the frame around it.
  a->setTransform(ui::AffineTransform::scale(2, 2));
  // The centre stays at (60, 70) and the size doubles to 200, so the origin is (60 - 100, 70 -
  // 100) = (-40, -30).
  EXPECT_EQ(a->frame(), Rect(-40, -30, 200, 200));
  // The centre is the fixed point of the scale. The scroll of b plays no part, because the result
  // is in b's own coordinates.
  EXPECT_EQ(a->convertPointTo({50, 50}, b.get()), (ui::Point{60, 70}));
  EXPECT_EQ(a->convertPointTo({0, 0}, b.get()), (ui::Point{-40, -30}));
  a->setFrame(Rect(0, 0, 100, 100));  // with a scale: the size is divided by it
  EXPECT_EQ(a->bounds().size, (ui::Size{50, 50}));
  a->setTransform(ui::AffineTransform::identity());
  // The frame set under the scale left a centre of (50, 50) and bounds of 50 by 50. Without the
  // scale the frame is those bounds around that centre, so it starts at 25.
  EXPECT_EQ(a->frame(), Rect(25, 25, 50, 50));
}

// Logs the outlets and the appearance calls in the order they come, and counts viewDidLoad so that
// a second load would be noticed.
class Screen1 : public ui::ViewController {
 public:
  Screen1() : ViewController("Screen1Nib") {}
  void setOutlet(const std::string& name, const ViewRef& v) override {
    outlets.push_back(name);
    if (name == "title") title = v;
  }
  void viewDidLoad() override { ++loaded; }
  void viewWillAppear(bool) override { log.push_back("will appear"); }
  void viewDidAppear(bool) override { log.push_back("did appear"); }
  void viewWillDisappear(bool) override { log.push_back("will disappear"); }
  void viewDidDisappear(bool) override { log.push_back("did disappear"); }
  std::vector<std::string> outlets, log;
  ViewRef title;
  int loaded = 0;
};

TEST(ViewController, TheViewComesFromTheNibOnFirstUse) {
  uitest::UiEnv env;
  // The builder runs when the nib is loaded, not here. The order of its outlet calls is the order
  // the controller sees, and the views it returns become the top level objects.
  ui::Nib::registerNib("Screen1Nib", [](ui::NibContext& ctx) {
    auto root = View::make(Rect(0, 0, 1024, 748));
    auto title = View::make(Rect(0, 0, 10, 10));
    root->addSubview(title);
    ctx.outlet("view", root);
    ctx.outlet("title", title);
    return std::vector<ViewRef>{root};
  });
  auto vc = std::make_shared<Screen1>();
  EXPECT_FALSE(vc->isViewLoaded());
  const ViewRef& v = vc->view();
  // Asking again must return the same view without loading the nib a second time, hence a count of
  // 1 below.
  EXPECT_EQ(vc->view(), v);
  EXPECT_EQ(vc->loaded, 1);
  EXPECT_EQ(v->frame(), Rect(0, 0, 1024, 748));
  EXPECT_EQ(vc->outlets, (std::vector<std::string>{"view", "title"}));
  // The builder never sets an identifier; it comes from the outlet's name.
  EXPECT_EQ(vc->title->identifier(), "title");
  EXPECT_EQ(v->viewController(), vc.get());
  auto contents = ui::Nib::load("Screen1Nib", nullptr);
  // The title is a subview of the root, so only the root counts as top level.
  EXPECT_EQ(contents.topLevel.size(), 1u);
  EXPECT_TRUE(ui::Nib::load("NoSuchNib", nullptr).topLevel.empty());
  // The registry is shared by all tests and UiEnv does not empty it.
  ui::Nib::unregisterAll();
}

TEST(ViewController, AppearanceCallsByVersion) {
  using Log = std::vector<std::string>;
  for (const char* version : {"6.0", "4.3"}) {
    SCOPED_TRACE(version);
    uitest::UiEnv env;
    // Must follow UiEnv, whose constructor sets the version to 6.0.
    ui::Device::current().setSystemVersion(version);
    bool automatic = std::string(version) == "6.0";
    auto window = std::make_shared<ui::Window>();
    window->makeKeyAndVisible();
    auto root = std::make_shared<Screen1>();
    window->setRootViewController(root);
    EXPECT_EQ(root->log, (Log{"will appear", "did appear"})) << "a root gets them at every version";

    auto hand = std::make_shared<Screen1>();
    auto holder = View::make(Rect(0, 0, 1024, 768));
    // Asking for the view loads it, but appearance depends on being in a window, and the holder
    // has none yet.
    holder->addSubview(hand->view());  // not in a window yet: nothing
    EXPECT_TRUE(hand->log.empty());
    root->view()->addSubview(holder);  // enters the window
    root->view()->addSubview(holder);  // moved within the window: nothing more
    holder->removeFromSuperview();
    window->addSubview(holder);
    // The holder's two entries into the window and two exits make two full rounds of four calls.
    // The last exit removes the controller's own view instead of an ancestor; both ways must
    // count. At 4.3 a view added by hand gets none of them.
    hand->view()->removeFromSuperview();
    Log once = {"will appear", "did appear", "will disappear", "did disappear"};
    Log twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(hand->log, automatic ? twice : Log{});

    auto modal = std::make_shared<Screen1>();
    root->presentModalViewController(modal, false);
    EXPECT_EQ(window->topViewController(), modal.get());
    // The root already presents a controller, so the one on top stays.
    root->presentModalViewController(std::make_shared<Screen1>(), false);  // ignored
    EXPECT_EQ(window->topViewController(), modal.get());
    // Called on the presented controller itself, which takes itself down.
    modal->dismissModalViewController(false);
    EXPECT_EQ(modal->log, once) << "a modal presentation sends them at every version";
    EXPECT_EQ(modal->view()->superview(), nullptr);
    EXPECT_EQ(window->topViewController(), root.get());
    // Still the two calls from becoming root: presenting over it and dismissing send it nothing.
    EXPECT_EQ(root->log.size(), 2u);
  }
}

}  // namespace
