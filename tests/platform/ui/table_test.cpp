// Scroll views, table views with their cells and reuse, selection and editing.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ui/table_view.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/window.h"
#include "ui_test_env.h"

namespace {

using ui::IndexPath;
using ui::Rect;

// A scriptable source: counts per section, row height, header heights; it reuses cells by
// the identifier "Cell" and records what it was asked and what the table told it.
class Source : public ui::TableViewDataSource, public ui::TableViewDelegate {
 public:
  // One entry per section, so the default is a single section of ten rows.
  std::vector<int> rows{10};
  double row_height = 64;
  // A section without an entry here answers -1 and gets no header space: with this list empty, row
  // 30 lies at 30 * 64.
  std::vector<double> headers;
  std::vector<IndexPath> asked;
  std::vector<std::string> log;
  // Counts cells built by cellForRow; handing out a reused cell does not raise it.
  int made = 0;
  bool refuse_select = false;
  // Applies to row 0 only; editingStyleForRow answers none for the other rows.
  int style_for_row0 = ui::kEditingDelete;
  std::optional<std::string> delete_title;
  // Fills only the detail text of odd rows, to show that a reused cell keeps the rest.
  bool sparse_fill = false;

  int numberOfSections(ui::TableView&) override { return static_cast<int>(rows.size()); }
  int numberOfRows(ui::TableView&, int s) override { return rows[static_cast<size_t>(s)]; }
  // Asks the reuse queue first and builds a cell only when the queue gives none. A reused cell is
  // not reset, so whatever its earlier row set stays until it is set again here.
  ui::TableViewCellRef cellForRow(ui::TableView& t, IndexPath ip) override {
    asked.push_back(ip);
    auto c = t.dequeueReusableCell("Cell");
    if (!c) {
      c = std::make_shared<ui::TableViewCell>(ui::kCellSubtitle, "Cell");
      ++made;
    }
    std::string name = std::to_string(ip.section) + "/" + std::to_string(ip.row);
    // With sparse_fill, rows 1 and 3 set the detail text alone and rows 0 and 2 the main text
    // alone.
    if (sparse_fill && ip.row % 2 == 1) {
      c->detailTextLabel()->setText("detail " + name);
    } else {
      c->textLabel()->setText("row " + name);
    }
    return c;
  }
  double heightForRow(ui::TableView&, IndexPath) override { return row_height; }
  double heightForHeader(ui::TableView&, int s) override {
    return s < static_cast<int>(headers.size()) ? headers[static_cast<size_t>(s)] : -1;
  }
  // Logs before it decides, so a refused tap still leaves "will select". Returning nullopt refuses
  // the selection.
  std::optional<IndexPath> willSelectRow(ui::TableView&, IndexPath ip) override {
    log.push_back("will select " + std::to_string(ip.row));
    if (refuse_select) return std::nullopt;
    return ip;
  }
  void didSelectRow(ui::TableView&, IndexPath ip) override { log.push_back("did select " + std::to_string(ip.row)); }
  void didDeselectRow(ui::TableView&, IndexPath ip) override {
    log.push_back("did deselect " + std::to_string(ip.row));
  }
  int editingStyleForRow(ui::TableView&, IndexPath ip) override {
    return ip.row == 0 ? style_for_row0 : ui::kEditingNone;
  }
  std::optional<std::string> titleForDeleteConfirmation(ui::TableView&, IndexPath) override {
    log.push_back("title");
    return delete_title;
  }
  void willBeginEditingRow(ui::TableView&, IndexPath) override { log.push_back("begin editing"); }
  void commitEditing(ui::TableView&, int style, IndexPath ip) override {
    log.push_back("commit " + std::to_string(style) + " " + std::to_string(ip.row));
  }
  void didEndEditingRow(ui::TableView&, IndexPath) override { log.push_back("end editing"); }
  void scrollViewDidEndScrollingAnimation(ui::ScrollView&) override { log.push_back("end animation"); }
};

// A window, a table and its source for one test. The constructor leaves the table unattached so
// that a test can fill src first.
struct TableEnv {
  explicit TableEnv(double height = 704) : window(std::make_shared<ui::Window>()) {
    window->makeKeyAndVisible();
    table = std::make_shared<ui::TableView>(Rect(0, 0, 939, height));
  }
  // Call this after src is filled. The visible cells exist when it returns: the tests read them
  // without running the loop.
  void attach() {
    table->setDataSource(&src);
    table->setTableDelegate(&src);
    window->addSubview(table);
  }
  // As the first member it is built before the window and table and destroyed after them.
  uitest::UiEnv env;
  std::shared_ptr<ui::Window> window;
  std::shared_ptr<ui::TableView> table;
  Source src;
  ui::Driver driver;
};

TEST(TableView, RowFramesAndPointLookups) {
  TableEnv e;
  e.src.rows = {2, 3};
  // Height 0 gives section 0 no header space. Its two rows end at 128, the next header at 158 and
  // the last three rows at 350, which is the content height.
  e.src.headers = {0, 30};
  e.attach();
  struct Case {
    IndexPath ip;
    Rect frame;
  } cases[] = {
      {{0, 0}, Rect(0, 0, 939, 64)},
      {{0, 1}, Rect(0, 64, 939, 64)},
      {{1, 0}, Rect(0, 158, 939, 64)},  // after the 30-point header at 128
      {{1, 2}, Rect(0, 286, 939, 64)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(e.table->rectForRow(c.ip), c.frame);
    // One point inside the top edge near the left, then half a point inside the bottom edge near
    // the right: the whole width of a row belongs to it.
    EXPECT_EQ(e.table->indexPathForRowAtPoint({10, c.frame.y() + 1}), c.ip);
    EXPECT_EQ(e.table->indexPathForRowAtPoint({938, c.frame.maxY() - 0.5}), c.ip);
  }
  EXPECT_EQ(e.table->rectForHeader(1), Rect(0, 128, 939, 30));
  EXPECT_EQ(e.table->indexPathForRowAtPoint({10, 140}), std::nullopt) << "inside a header";
  EXPECT_EQ(e.table->indexPathForRowAtPoint({10, 350}), std::nullopt) << "below the last row";
  EXPECT_EQ(e.table->contentSize(), (ui::Size{939, 350}));
}

TEST(TableView, CellsExistOnlyForVisibleRowsAndAreReused) {
  TableEnv e;
  e.src.rows = {1500};
  e.attach();
  // 704 / 64 is exactly 11, so at offset 0 no part of a twelfth row shows.
  EXPECT_LE(e.src.made, 12);
  EXPECT_EQ(e.src.made, 11) << "704 points show 11 rows of 64";
  EXPECT_EQ(e.src.asked.size(), 11u) << "only the visible rows are asked";
  // Only asked is cleared. made keeps counting, so a value still at 11 after the reload means that
  // all the cells were reused.
  e.src.asked.clear();
  e.table->reloadData();
  EXPECT_EQ(e.src.made, 11) << "a reload with unchanged counts makes no new cell";
  EXPECT_EQ(e.src.asked.size(), 11u);
  EXPECT_EQ(e.table->cellsCreated(), 11);
  // Only realised cells are subviews, so only they reach the dump.
  EXPECT_EQ(e.table->subviews().size(), 11u);
}

TEST(TableView, ScrollingToTheBottomMakesAtMostOneMoreCell) {
  TableEnv e;
  e.src.rows = {100};
  e.attach();
  int visible = static_cast<int>(e.table->visibleCells().size());
  // 7 does not divide 64, so the edges cut through rows. At offset 7 parts of rows 0 and 11 both
  // show, which makes 12 rows in view where 11 fitted before, hence the one extra cell allowed.
  for (double y = 0; y <= e.table->maxOffsetY(); y += 7) e.driver.scrollTo(e.table.get(), y);
  // The largest offset is 6400 - 704 = 5696, but the steps of 7 end at 5691; this call covers the
  // rest.
  e.driver.scrollTo(e.table.get(), e.table->maxOffsetY());
  EXPECT_LE(e.src.made, visible + 1);
  EXPECT_NE(e.table->cellForRow({0, 99}), nullptr);
  EXPECT_EQ(e.table->cellForRow({0, 0}), nullptr);
}

TEST(TableView, AReusedCellKeepsWhatTheNewFillDoesNotSet) {
  TableEnv e(128);  // two rows visible
  e.src.rows = {4};
  e.src.sparse_fill = true;
  e.attach();
  ui::TableViewCell* row0 = e.table->cellForRow({0, 0});
  ASSERT_NE(row0, nullptr);
  EXPECT_EQ(row0->textLabel()->text(), "row 0/0");
  e.driver.scrollTo(e.table.get(), 128);  // rows 2 and 3 reuse the cells of rows 0 and 1
  EXPECT_EQ(e.src.made, 2);
  ui::TableViewCell* row3 = e.table->cellForRow({0, 3});
  ASSERT_NE(row3, nullptr);
  EXPECT_EQ(row3->detailTextLabel()->text(), "detail 0/3");
  // Row 3 got the cell of row 0 (the queue hands back the cell given back last; row 2 took
  // row 1's): its text is still row 0's.
  EXPECT_EQ(row3->textLabel()->text(), "row 0/0");
  EXPECT_EQ(row3->tableView(), e.table.get());
}

TEST(TableView, OffScreenRowsHaveNoCellUntilScrolledTo) {
  TableEnv e;
  e.src.rows = {50};
  e.attach();
  EXPECT_EQ(e.table->cellForRow({0, 30}), nullptr);
  e.table->scrollToRow({0, 30}, ui::kScrollTop, false);
  EXPECT_EQ(e.table->contentOffset().y, 30 * 64);
  ASSERT_NE(e.table->cellForRow({0, 30}), nullptr);
  EXPECT_EQ(e.table->cellForRow({0, 30})->frame(), Rect(0, 1920, 939, 64));
  EXPECT_EQ(e.table->cellForRow({0, 0}), nullptr);
  // Row 49 starts at 3136, past the largest offset of 3200 - 704 = 2496, so it comes to rest at
  // the bottom of the table instead of the top.
  e.table->scrollToRow({0, 49}, ui::kScrollTop, false);
  EXPECT_EQ(e.table->contentOffset().y, 50 * 64 - 704) << "kept within the content";
}

TEST(TableView, TheSeparatorIsTheRealisedCellsLastSubview) {
  TableEnv e;
  e.src.rows = {3};
  e.attach();
  ui::TableViewCell* c = e.table->cellForRow({0, 0});
  ASSERT_NE(c, nullptr);
  const auto& last = c->subviews().back();
  // The frame is in the cell's own coordinates: the last point of a 64-point row.
  EXPECT_EQ(last->frame(), Rect(0, 63, 939, 1));
}

TEST(TableView, Selection) {
  TableEnv e;
  e.src.rows = {5};
  e.attach();
  using Log = std::vector<std::string>;
  e.src.refuse_select = true;
  // tapRow returns true although the selection is refused. It returns false for row 9 below, which
  // does not exist.
  EXPECT_TRUE(e.driver.tapRow(e.table.get(), {0, 1}));
  EXPECT_EQ(e.src.log, (Log{"will select 1"}));
  EXPECT_EQ(e.table->indexPathForSelectedRow(), std::nullopt);
  e.src.refuse_select = false;
  e.src.log.clear();
  e.driver.tapRow(e.table.get(), {0, 1});
  // A tap on the selected row asks and tells the delegate again, with no deselect in between.
  // Moving to row 2 puts the deselect of row 1 between row 2's own "will" and "did".
  e.driver.tapRow(e.table.get(), {0, 1});
  EXPECT_EQ(e.table->indexPathForSelectedRow(), (IndexPath{0, 1}));
  EXPECT_TRUE(e.table->cellForRow({0, 1})->isSelected());
  e.driver.tapRow(e.table.get(), {0, 2});
  EXPECT_EQ(e.src.log, (Log{"will select 1", "did select 1", "will select 1", "did select 1",
                            "will select 2", "did deselect 1", "did select 2"}));
  e.table->deselectRow({0, 2}, true);
  EXPECT_EQ(e.table->indexPathForSelectedRow(), std::nullopt);
  EXPECT_EQ(e.src.log.size(), 7u) << "code's deselect calls no delegate";
  EXPECT_FALSE(e.driver.tapRow(e.table.get(), {0, 9}));
}

TEST(TableView, SwipeToDelete) {
  TableEnv e;
  e.src.rows = {3};
  e.attach();
  using Log = std::vector<std::string>;
  // The source is asked for a title, and since it gives none the default is returned. "commit 1 0"
  // holds the style, then the row.
  EXPECT_EQ(e.table->swipeDelete({0, 0}), ui::kDefaultDeleteTitle);
  EXPECT_EQ(e.src.log, (Log{"title", "begin editing", "commit 1 0", "end editing"}));
  e.src.log.clear();
  e.src.delete_title = "移除";
  EXPECT_EQ(e.table->swipeDelete({0, 0}), "移除");
  e.src.log.clear();
  EXPECT_EQ(e.table->swipeDelete({0, 1}), std::nullopt);
  EXPECT_TRUE(e.src.log.empty()) << "a row whose style is none gets nothing";
  e.table->setEditing(true, true);
  EXPECT_TRUE(e.table->isEditing());
  // Editing mode also reaches cells whose row has the style none, as row 2 does.
  EXPECT_TRUE(e.table->cellForRow({0, 2})->isEditing());
}

TEST(ScrollView, AnAnimatedScrollStaysInTheContentAndEndsOnALaterTurn) {
  TableEnv e;
  e.src.rows = {20};  // 1280 points of content in a 704-point table
  e.attach();
  // The rectangle lies far below the content, so the offset stops at 1280 - 704 = 576. It has that
  // value at once, even when animated; only the end callback waits for the loop.
  e.table->scrollRectToVisible(Rect(0, 5000, 939, 100), true);
  EXPECT_EQ(e.table->contentOffset().y, 1280 - 704);
  EXPECT_TRUE(e.src.log.empty()) << "the end comes on a later turn";
  e.env.loop->runUntilIdle();
  EXPECT_EQ(e.src.log, (std::vector<std::string>{"end animation"}));
  // Points 576 to 1280 are showing, so row 1 is above them, and the table scrolls up just until
  // the row's top meets the edge.
  e.table->scrollRectToVisible(Rect(0, 64, 939, 64), false);
  EXPECT_EQ(e.table->contentOffset().y, 64);
}

}  // namespace
