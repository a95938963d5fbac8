// Table views, their cells and table view controllers of the stand-in UI.
//
// A table is a scroll view of sections of rows. The data source and the delegate answer
// everything the table shows; every method has the platform's answer as its default (one
// section, rows 44 high, no header or footer in a plain table unless titled, every row
// selectable, the delete editing style, the platform's confirmation title).
//
// Cells exist only for the rows in the visible rect: a row that scrolls out gives its cell back
// to the reuse queue of its identifier, and dequeueReusableCell hands that same object back,
// with whatever it showed last. reloadData gives every cell back and asks for the visible rows
// again. cellForRow answers the realised cell of a row, none for a row off screen. A realised
// cell gets the table's separator, a view 1 point high, as its last subview the first time it
// is shown.
//
// Selection: a tap runs will-select (which may answer another row or none), deselects the old
// row (did-deselect), selects the new one (did-select); code's selectRow and deselectRow call
// no delegate. Editing: setEditing on and off; a swipe to delete asks the row's editing style
// and, for delete, the confirmation title, then will-begin-editing, commit and did-end-editing.
//
// Threads: main thread only. Data source and delegate are not owned.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/label.h"
#include "platform/ui/scroll_view.h"
#include "platform/ui/view_controller.h"

namespace ui {

class TableView;
class TableViewCell;
using TableViewCellRef = std::shared_ptr<TableViewCell>;

struct IndexPath {
  int section = 0;
  int row = 0;
  friend bool operator==(const IndexPath&, const IndexPath&) = default;
  friend auto operator<=>(const IndexPath&, const IndexPath&) = default;
};

enum TableViewStyle { kTablePlain = 0, kTableGrouped = 1 };
enum CellStyle { kCellDefault = 0, kCellValue1 = 1, kCellValue2 = 2, kCellSubtitle = 3 };
enum CellSelectionStyle { kSelectionNone = 0, kSelectionBlue = 1, kSelectionGray = 2 };
enum CellAccessory { kAccessoryNone = 0, kAccessoryDisclosure = 1, kAccessoryDetailDisclosure = 2,
                     kAccessoryCheckmark = 3 };
enum EditingStyle { kEditingNone = 0, kEditingDelete = 1, kEditingInsert = 2 };
enum ScrollPosition { kScrollNone = 0, kScrollTop = 1, kScrollMiddle = 2, kScrollBottom = 3 };

// The platform's title of the delete confirmation button (the interface language's).
inline constexpr const char* kDefaultDeleteTitle = "删除";

class TableViewDataSource {
 public:
  virtual ~TableViewDataSource() = default;
  virtual int numberOfSections(TableView&) { return 1; }
  virtual int numberOfRows(TableView&, int /*section*/) { return 0; }
  virtual TableViewCellRef cellForRow(TableView&, IndexPath) { return nullptr; }
  virtual std::string titleForHeader(TableView&, int /*section*/) { return {}; }
  virtual bool canEditRow(TableView&, IndexPath) { return true; }
  virtual void commitEditing(TableView&, int /*style*/, IndexPath) {}
};

class TableViewDelegate : public ScrollViewDelegate {
 public:
  // A negative answer means "the table's own value".
  virtual double heightForRow(TableView&, IndexPath) { return -1; }
  virtual double heightForHeader(TableView&, int /*section*/) { return -1; }
  virtual double heightForFooter(TableView&, int /*section*/) { return -1; }
  virtual std::shared_ptr<View> viewForHeader(TableView&, int /*section*/) { return nullptr; }
  virtual std::optional<IndexPath> willSelectRow(TableView&, IndexPath ip) { return ip; }
  virtual void didSelectRow(TableView&, IndexPath) {}
  virtual void didDeselectRow(TableView&, IndexPath) {}
  virtual int editingStyleForRow(TableView&, IndexPath) { return kEditingDelete; }
  // None gives the platform's title.
  virtual std::optional<std::string> titleForDeleteConfirmation(TableView&, IndexPath) {
    return std::nullopt;
  }
  virtual void willBeginEditingRow(TableView&, IndexPath) {}
  virtual void didEndEditingRow(TableView&, IndexPath) {}
};

class TableViewCell : public View {
 public:
  TableViewCell(int style, std::string reuse_identifier);
  const char* className() const override { return "TableViewCell"; }

  int style() const { return style_; }
  const std::string& reuseIdentifier() const { return reuse_id_; }
  // The table that shows the cell, none while it waits in a reuse queue.
  TableView* tableView() const;

  View& contentView() { return *content_; }
  const std::shared_ptr<View>& contentViewRef() const { return content_; }
  // Made on first use, inside the content view; the detail label exists for the value and
  // subtitle styles only.
  Label* textLabel();
  Label* detailTextLabel();
  ImageView* imageView();

  int accessoryType() const { return accessory_; }
  void setAccessoryType(int a) { accessory_ = a; }
  const std::shared_ptr<View>& accessoryView() const { return accessory_view_; }
  void setAccessoryView(std::shared_ptr<View> v);
  int selectionStyle() const { return selection_style_; }
  void setSelectionStyle(int s) { selection_style_ = s; }
  bool isSelected() const { return selected_; }
  virtual void setSelected(bool s, bool animated = false);
  bool isEditing() const { return editing_; }
  virtual void setEditing(bool e, bool animated = false);

  std::string dumpDetails() const override;

 protected:
  void geometryChanged() override;

 private:
  friend class TableView;
  int style_;
  std::string reuse_id_;
  std::shared_ptr<View> content_;
  std::shared_ptr<Label> text_label_, detail_label_;
  std::shared_ptr<ImageView> image_view_;
  std::shared_ptr<View> accessory_view_;
  int accessory_ = kAccessoryNone;
  int selection_style_ = kSelectionBlue;
  bool selected_ = false;
  bool editing_ = false;
  bool separator_added_ = false;
  bool realised_ = false;
};

class TableView : public ScrollView {
 public:
  explicit TableView(const Rect& frame = {}, int style = kTablePlain);
  const char* className() const override { return "TableView"; }
  int style() const { return style_; }

  TableViewDataSource* dataSource() const { return data_source_; }
  void setDataSource(TableViewDataSource* d) { data_source_ = d; }
  TableViewDelegate* tableDelegate() const { return table_delegate_; }
  // The delegate is also the scroll view's delegate.
  void setTableDelegate(TableViewDelegate* d);

  double rowHeight() const { return row_height_; }
  void setRowHeight(double h) { row_height_ = h; }
  const Color& separatorColor() const { return separator_color_; }
  void setSeparatorColor(const Color& c) { separator_color_ = c; }
  const std::shared_ptr<View>& backgroundView() const { return background_view_; }
  void setBackgroundView(std::shared_ptr<View> v);

  void reloadData();
  int numberOfSections() const { return static_cast<int>(sections_.size()); }
  int numberOfRows(int section) const;
  Rect rectForRow(IndexPath ip) const;
  Rect rectForHeader(int section) const;
  std::optional<IndexPath> indexPathForRowAtPoint(Point p) const;
  std::vector<IndexPath> indexPathsForVisibleRows() const;
  // The realised cell of a row; none for a row off screen.
  TableViewCell* cellForRow(IndexPath ip) const;
  std::vector<TableViewCell*> visibleCells() const;
  // A cell of the identifier from the reuse queue (as it was left), or none.
  TableViewCellRef dequeueReusableCell(const std::string& identifier);

  void scrollToRow(IndexPath ip, int position, bool animated);

  std::optional<IndexPath> indexPathForSelectedRow() const { return selected_; }
  void selectRow(IndexPath ip, bool animated, int position = kScrollNone);
  void deselectRow(IndexPath ip, bool animated);

  bool isEditing() const { return editing_; }
  void setEditing(bool e, bool animated = false);

  // What a user's tap on a row does; false when the row does not exist.
  bool tapRow(IndexPath ip);
  // A swipe across a row and a tap on its delete button; answers the confirmation title used,
  // none when the row offered no delete.
  std::optional<std::string> swipeDelete(IndexPath ip);

  // Cells the data source made since the table was made (a test's reuse count).
  int cellsCreated() const { return cells_created_; }

 protected:
  void offsetChanged() override;
  void geometryChanged() override;

 private:
  struct SectionLayout {
    double header_y = 0, header_h = 0;
    std::vector<double> row_y, row_h;
    double footer_h = 0;
  };
  void layoutRows();
  void updateVisibleCells();
  void enqueue(const TableViewCellRef& c);
  void didMoveToWindow() override;
  std::string defaultHeaderTitle(int section);

  int style_;
  TableViewDataSource* data_source_ = nullptr;
  TableViewDelegate* table_delegate_ = nullptr;
  double row_height_ = 44;
  Color separator_color_ = Color::white(0.88);
  std::shared_ptr<View> background_view_;
  std::vector<SectionLayout> sections_;
  std::map<IndexPath, TableViewCellRef> visible_;
  std::map<int, std::shared_ptr<View>> headers_;
  std::map<std::string, std::vector<TableViewCellRef>> reuse_;
  std::optional<IndexPath> selected_;
  bool editing_ = false;
  bool laid_out_ = false;
  bool updating_ = false;
  int cells_created_ = 0;
};

// A controller whose view is its table; it is the table's data source and delegate.
class TableViewController : public ViewController, public TableViewDataSource, public TableViewDelegate {
 public:
  explicit TableViewController(int style = kTablePlain, std::string nib_name = "");
  const char* className() const override { return "TableViewController"; }
  TableView& tableView();
  void loadView() override;
  // As the platform's: each appearance loads an empty table and deselects the selected row
  // (no delegate call). Subclasses that override viewWillAppear call this one.
  bool clearsSelectionOnViewWillAppear = true;
  void viewWillAppear(bool animated) override;

 private:
  int style_;
};

}  // namespace ui
