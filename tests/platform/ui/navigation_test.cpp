// Navigation controllers, popovers and the pull-to-refresh header.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ui/navigation_controller.h"
#include "platform/ui/refresh_header.h"
#include "platform/ui/table_view.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/user_defaults.h"
#include "platform/ui/window.h"
#include "ui_test_env.h"

namespace {

using Log = std::vector<std::string>;
using ui::Rect;

// Records appearance callbacks and scroll effects as text or counts, then compares them with the
// expected sequence. Page is a view controller that writes its four appearance calls into a Log
// shared by the pages of a test, so the order between pages can be checked as well. Tests clear
// that log after the setup steps they do not want to compare. Popovers are shown and dismissed
// both from code and by a tap, and RefreshOwner links a table to a refresh header so that
// simulated drags run the whole pull, load and done cycle.
class Page : public ui::ViewController {
 public:
  // The title is taken from the member, since the parameter has been moved from by then. The log
  // is kept as a pointer and has to outlive the page.
  explicit Page(std::string n, Log* log) : name(std::move(n)), log_(log) { setTitle(name); }
  void viewWillAppear(bool) override { log_->push_back(name + " will appear"); }
  void viewDidAppear(bool) override { log_->push_back(name + " did appear"); }
  void viewWillDisappear(bool) override { log_->push_back(name + " will disappear"); }
  void viewDidDisappear(bool) override { log_->push_back(name + " did disappear"); }
  std::string name;

 private:
  Log* log_;
};

TEST(NavigationController, PushAndPopSendTheAppearanceCallsAtEveryVersion) {
  // The body does not branch on the version: both have to give exactly the same calls.
  for (const char* version : {"6.0", "4.3"}) {
    SCOPED_TRACE(version);
    uitest::UiEnv env;
    ui::Device::current().setSystemVersion(version);
    auto window = std::make_shared<ui::Window>();
    window->makeKeyAndVisible();
    Log log;
    auto a = std::make_shared<Page>("A", &log);
    auto nav = std::make_shared<ui::NavigationController>(a);
    // Setting the root is what makes the first page appear; creating the navigation controller
    // logs nothing by itself.
    window->setRootViewController(nav);
    EXPECT_EQ(log, (Log{"A will appear", "A did appear"}));
    log.clear();
    auto b = std::make_shared<Page>("B", &log);
    nav->pushViewController(b, true);
    // The two "will" calls come before the two "did" calls, with the leaving page first in each
    // pair.
    EXPECT_EQ(log, (Log{"A will disappear", "B will appear", "A did disappear", "B did appear"}));
    EXPECT_EQ(b->navigationController(), nav.get());
    // The back button carries the title of the page below the top.
    EXPECT_EQ(nav->backButtonTitle(), "A");
    EXPECT_NE(nav->navigationBar().dumpDetails().find("back=\"A\""), std::string::npos);
    // Pushed without animation, so that the pop has two pages to pass over.
    nav->pushViewController(std::make_shared<Page>("C", &log), false);
    nav->pushViewController(std::make_shared<Page>("D", &log), false);
    ASSERT_EQ(nav->viewControllers().size(), 4u);
    log.clear();
    nav->popToRootViewController(true);
    EXPECT_EQ(nav->viewControllers().size(), 1u);
    // B and C were already covered and get no calls; just the top page and the root take part.
    EXPECT_EQ(log, (Log{"D will disappear", "A will appear", "D did disappear", "A did appear"}));
    EXPECT_EQ(nav->popViewController(true), nullptr) << "the root stays";
    EXPECT_FALSE(nav->pressBackButton());
    // The root's view was out of sight during the pushes and has to be back in the window.
    EXPECT_TRUE(a->view()->window() == window.get());
  }
}

TEST(Popover, AppearanceGoesToTheTopOfItsStack) {
  uitest::UiEnv env;
  auto window = std::make_shared<ui::Window>();
  window->makeKeyAndVisible();
  auto screen = ui::View::make(Rect(0, 0, 1024, 768));
  window->addSubview(screen);
  Log log;
  auto a = std::make_shared<Page>("A", &log);
  // Set on the page and not on the popover, which later takes its size from it through the
  // navigation controller.
  a->setContentSizeForViewInPopover({320, 360});
  auto nav = std::make_shared<ui::NavigationController>(a);
  ui::PopoverController pop(nav);
  pop.dismissPopover(true);  // not visible: nothing
  EXPECT_TRUE(log.empty());
  // The rectangle is the anchor at which the popover points; its own size is checked apart from it
  // below.
  pop.presentFromRect(Rect(136, 0, 44, 44), screen.get(), ui::kArrowAny, true);
  EXPECT_TRUE(pop.isPopoverVisible());
  EXPECT_EQ(log, (Log{"A will appear", "A did appear"}));
  EXPECT_EQ(pop.popoverView()->frame().size, (ui::Size{320, 360}));
  EXPECT_EQ(pop.presentedRect(), Rect(136, 0, 44, 44));
  auto b = std::make_shared<Page>("B", &log);
  nav->pushViewController(b, true);
  // Drops the calls of the push, so that what follows belongs to the dismissal.
  log.clear();
  pop.dismissPopover(true);
  // A is still on the stack but was covered by B, so it hears nothing.
  EXPECT_EQ(log, (Log{"B will disappear", "B did disappear"}));
  EXPECT_FALSE(pop.isPopoverVisible());
  // A second dismissal adds no calls, so callers need not check whether the popover is visible.
  pop.dismissPopover(true);
  EXPECT_EQ(log.size(), 2u);
}

class PopoverWatcher : public ui::PopoverDelegate {
 public:
  void popoverDidDismiss(ui::PopoverController&) override { ++dismissed; }
  int dismissed = 0;
};

TEST(Popover, ATapOutsideDismissesIt) {
  uitest::UiEnv env;
  auto window = std::make_shared<ui::Window>();
  window->makeKeyAndVisible();
  Log log;
  ui::PopoverController pop(std::make_shared<Page>("A", &log));
  PopoverWatcher w;
  pop.setDelegate(&w);
  // Gives the size on the popover itself, as this page sets none.
  pop.setPopoverContentSize({320, 220});
  pop.presentFromRect(Rect(188, 0, 44, 44), window.get(), ui::kArrowAny, true);
  ui::Driver d;
  // The popover takes a touch that lands outside it, which is why the tap reports true with
  // nothing else at that point.
  EXPECT_TRUE(d.tapAt({900, 700}));
  EXPECT_FALSE(pop.isPopoverVisible());
  EXPECT_EQ(w.dismissed, 1);
  // The window keeps a list of its popovers, and a dismissed one has to leave it.
  EXPECT_TRUE(window->popovers().empty());
}

class RefreshOwner : public ui::RefreshHeaderDelegate, public ui::TableViewDataSource, public ui::TableViewDelegate {
 public:
  // Holds the clock by reference, so the environment that owns it has to outlive this object.
  explicit RefreshOwner(ui::Clock& c) : clock(c) {}
  void refreshHeaderDidTriggerRefresh(ui::RefreshHeaderView&) override { ++triggered; }
  // Never reports a load in progress, so each release is judged by the pull distance alone.
  bool refreshHeaderIsLoading(ui::RefreshHeaderView&) override { return false; }
  double refreshHeaderLastUpdated(ui::RefreshHeaderView&) override { return clock.wallTime(); }
  int numberOfRows(ui::TableView&, int) override { return 3; }
  // The table reports scrolling to its delegate and not to the header, so both calls are passed on
  // by hand. The header has to be set before the first scroll.
  void scrollViewDidScroll(ui::ScrollView& sv) override { header->scrollViewDidScroll(sv); }
  void scrollViewDidEndDragging(ui::ScrollView& sv, bool) override { header->scrollViewDidEndDragging(sv); }
  ui::Clock& clock;
  std::shared_ptr<ui::RefreshHeaderView> header;
  int triggered = 0;
};

TEST(RefreshHeader, PullReleaseAndTheLastRefreshLine) {
  struct Case {
    // The two limits differ at exactly 65: releasing there already starts a refresh, while the
    // text changes just above it. So 64 does nothing, 65 loads with the text unchanged, and 66
    // does both.
    double pull;
    const char* while_pulled;
    int triggered;
    const char* after_release;
  } cases[] = {
      {30, "下拉可以刷新...", 0, "下拉可以刷新..."},
      {64, "下拉可以刷新...", 0, "下拉可以刷新..."},
      {65, "下拉可以刷新...", 1, "加载中..."},
      {66, "松开即可刷新...", 1, "加载中..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pull);
    uitest::UiEnv env;
    auto window = std::make_shared<ui::Window>();
    window->makeKeyAndVisible();
    RefreshOwner owner(*env.clock);
    auto table = std::make_shared<ui::TableView>(Rect(0, 44, 939, 704));
    table->setDataSource(&owner);
    table->setTableDelegate(&owner);
    // As high as the table and placed at -704, so it ends where the content begins and shows when
    // that is pulled down.
    owner.header = std::make_shared<ui::RefreshHeaderView>(Rect(0, -704, 939, 704));
    owner.header->setDelegate(&owner);
    table->addSubview(owner.header);
    window->addSubview(table);
    ui::Driver d;
    // Pulling down moves the content offset below zero, hence the minus sign.
    d.drag(table.get(), -c.pull);
    EXPECT_EQ(owner.header->statusText(), c.while_pulled);
    d.endDrag(table.get());
    EXPECT_EQ(owner.triggered, c.triggered);
    EXPECT_EQ(owner.header->statusText(), c.after_release);
    // The short pulls end here, as they started no load that could be finished.
    if (c.triggered == 0) continue;
    EXPECT_TRUE(owner.header->spinner().isAnimating());
    EXPECT_EQ(table->contentInset().top, 60) << "the content is held open";
    // Fixes the time before doneLoading, so the line can be compared as text: 15:07 becomes 03:07
    // PM, and the day reads as today because the clock stands on it.
    env.clock->setLocalTime(2012, 6, 1, 15, 7, 0);
    owner.header->doneLoading(*table);
    EXPECT_EQ(owner.header->statusText(), "下拉可以刷新...");
    // The 60 held open during the load are given back.
    EXPECT_EQ(table->contentInset().top, 0);
    EXPECT_EQ(owner.header->lastUpdatedText(), "最近刷新: 今天 03:07 PM");
    // A new header without a delegate cannot ask for the time, so its line has to come from what
    // the first one stored.
    ui::RefreshHeaderView again(Rect(0, -704, 939, 704));
    EXPECT_EQ(again.lastUpdatedText(), "最近刷新: 今天 03:07 PM") << "kept in the user defaults";
  }
}

}  // namespace
