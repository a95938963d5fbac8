/*
 * Lays a table out from the answers of its data source and delegate, keeps cells only for the rows
 * on screen, and handles selection, taps and swipe deletion. reloadData stores positions and
 * heights in sections_ through layoutRows; the geometry queries read that stored layout, so
 * changed data shows only after another reload. A change of offset runs updateVisibleCells, which
 * gives up off-screen cells before it asks for new ones. The controller at the end fills in as
 * data source and delegate where none is set.
 */
#include "platform/ui/table_view.h"

#include <algorithm>

#include "platform/ui/screen.h"

namespace ui {

// ---- cells ----

TableViewCell::TableViewCell(int style, std::string reuse_identifier)
    : View(Rect(0, 0, 320, 44)), style_(style), reuse_id_(std::move(reuse_identifier)) {
  // Labels and the image go into this view while an accessory view sits directly on the cell, so
  // geometryChanged can make room for the accessory by narrowing one view.
  content_ = View::make(bounds());
  content_->setBackgroundColor(Color::clear());
  content_->setIdentifier("contentView");
  addSubview(content_);
  setBackgroundColor(Color::white());
}

// Null while the cell is not directly inside a table, for instance while it waits in the reuse
// pool.
TableView* TableViewCell::tableView() const { return dynamic_cast<TableView*>(superview()); }

// Made on first use, with a frame taken from the bounds at that moment. A 320 x 44 subtitle cell
// gives (10, 2, 300, 22), the upper half; other styles use the full height.
Label* TableViewCell::textLabel() {
  if (!text_label_) {
    double w = bounds().width(), h = bounds().height();
    Rect f = style_ == kCellSubtitle ? Rect(10, 2, w - 20, h / 2) : Rect(10, 0, w - 20, h);
    text_label_ = std::make_shared<Label>(f);
    text_label_->setFont(Font::boldSystem(18));
    text_label_->setBackgroundColor(Color::clear());
    content_->addSubview(text_label_);
  }
  return text_label_.get();
}

// Null for the default style, so callers must check. In a 320 x 44 cell the subtitle style gives
// (10, 22, 300, 20) under the text, and the other styles give (160, 0, 150, 44), the right half.
Label* TableViewCell::detailTextLabel() {
  if (style_ == kCellDefault) return nullptr;
  if (!detail_label_) {
    double w = bounds().width(), h = bounds().height();
    Rect f = style_ == kCellSubtitle ? Rect(10, h / 2, w - 20, h / 2 - 2) : Rect(w / 2, 0, w / 2 - 10, h);
    detail_label_ = std::make_shared<Label>(f);
    detail_label_->setFont(Font::system(style_ == kCellSubtitle ? 14 : 17));
    detail_label_->setTextColor(style_ == kCellSubtitle ? Color::gray() : Color::rgb255(56, 84, 135));
    detail_label_->setTextAlignment(style_ == kCellValue1 ? kAlignRight : kAlignLeft);
    detail_label_->setBackgroundColor(Color::clear());
    content_->addSubview(detail_label_);
  }
  return detail_label_.get();
}

ImageView* TableViewCell::imageView() {
  if (!image_view_) {
    image_view_ = std::make_shared<ImageView>(Rect(10, 0, 0, 0));
    content_->insertSubviewAt(image_view_, 0);
  }
  return image_view_.get();
}

void TableViewCell::setAccessoryView(std::shared_ptr<View> v) {
  // The old view is removed only if it is still on this cell; one that has since been moved to
  // another parent stays there.
  if (accessory_view_ && accessory_view_->superview() == this) accessory_view_->removeFromSuperview();
  accessory_view_ = std::move(v);
  if (accessory_view_) addSubview(accessory_view_);
  geometryChanged();
}

void TableViewCell::setSelected(bool s, bool) { selected_ = s; }
void TableViewCell::setEditing(bool e, bool) { editing_ = e; }

void TableViewCell::geometryChanged() {
  // The content view is null until the constructor has made it.
  if (!content_) return;
  Rect b = bounds();
  double accessory = 0;
  // An accessory view takes precedence over the accessory kind. In a cell 320 wide, a view 50 wide
  // lands at x = 260 and leaves 260 for the content; a plain kind reserves 30 and leaves 290.
  if (accessory_view_) {
    Size s = accessory_view_->frame().size;
    accessory_view_->setFrame(Rect(b.width() - s.width - 10, (b.height() - s.height) / 2, s.width, s.height));
    accessory = s.width + 10;
  } else if (accessory_ != kAccessoryNone) {
    accessory = 30;
  }
  content_->setFrame(Rect(0, 0, b.width() - accessory, b.height()));
}

std::string TableViewCell::dumpDetails() const {
  std::string out;
  static const char* kAccessory[] = {"", "disclosure", "detail-disclosure", "checkmark"};
  if (accessory_ > 0 && accessory_ <= 3) out += std::string("accessory=") + kAccessory[accessory_];
  if (selected_) out += out.empty() ? "selected" : " selected";
  if (editing_) out += out.empty() ? "editing" : " editing";
  return out;
}

// ---- table ----

TableView::TableView(const Rect& frame, int style) : ScrollView(frame), style_(style) {
  setBackgroundColor(Color::white());
}

// The same object also becomes the scroll view's delegate, so it receives the scrolling and
// dragging callbacks too.
void TableView::setTableDelegate(TableViewDelegate* d) {
  table_delegate_ = d;
  setDelegate(d);
}

void TableView::setBackgroundView(std::shared_ptr<View> v) {
  if (background_view_ && background_view_->superview() == this) background_view_->removeFromSuperview();
  background_view_ = std::move(v);
  if (background_view_) {
    // The bounds' origin is the scroll offset, so this frame is right only for the current offset;
    // updateVisibleCells sets it again as the table scrolls.
    background_view_->setFrame(bounds());
    insertSubviewAt(background_view_, 0);
  }
}

// Answers from the stored layout, not from the data source, and gives 0 for a section that does
// not exist.
int TableView::numberOfRows(int section) const {
  if (section < 0 || section >= numberOfSections()) return 0;
  return static_cast<int>(sections_[static_cast<size_t>(section)].row_y.size());
}

std::string TableView::defaultHeaderTitle(int section) {
  return data_source_ ? data_source_->titleForHeader(*this, section) : std::string();
}

// Stacks header, rows and footer of each section from y = 0 down; a negative height from the
// delegate means the default. In a plain table, a titled section with default header and footer
// and two rows of 44 has its header at 0, rows at 22 and 66, and ends at 110.
void TableView::layoutRows() {
  sections_.clear();
  double y = 0;
  int n = data_source_ ? data_source_->numberOfSections(*this) : 0;
  for (int s = 0; s < n; ++s) {
    SectionLayout L;
    std::string title = defaultHeaderTitle(s);
    double hh = table_delegate_ ? table_delegate_->heightForHeader(*this, s) : -1;
    if (hh < 0) hh = style_ == kTablePlain ? (title.empty() ? 0 : 22) : (title.empty() ? 10 : 45);
    L.header_y = y;
    L.header_h = hh;
    y += hh;
    int rows = data_source_->numberOfRows(*this, s);
    for (int r = 0; r < rows; ++r) {
      double h = table_delegate_ ? table_delegate_->heightForRow(*this, {s, r}) : -1;
      if (h < 0) h = row_height_;
      L.row_y.push_back(y);
      L.row_h.push_back(h);
      y += h;
    }
    double fh = table_delegate_ ? table_delegate_->heightForFooter(*this, s) : -1;
    if (fh < 0) fh = style_ == kTablePlain ? 0 : 10;
    L.footer_h = fh;
    y += fh;
    sections_.push_back(std::move(L));
  }
  setContentSize({bounds().width(), y});
  laid_out_ = true;
}

Rect TableView::rectForRow(IndexPath ip) const {
  if (ip.section < 0 || ip.section >= numberOfSections()) return {};
  const auto& L = sections_[static_cast<size_t>(ip.section)];
  if (ip.row < 0 || ip.row >= static_cast<int>(L.row_y.size())) return {};
  return Rect(0, L.row_y[static_cast<size_t>(ip.row)], bounds().width(), L.row_h[static_cast<size_t>(ip.row)]);
}

Rect TableView::rectForHeader(int section) const {
  if (section < 0 || section >= numberOfSections()) return {};
  const auto& L = sections_[static_cast<size_t>(section)];
  return Rect(0, L.header_y, bounds().width(), L.header_h);
}

// Each row owns its top edge but not its bottom one: with rows at 0 to 44 and 44 to 88, y = 44 is
// the second row. Points on headers, on footers or beside the table give nothing.
std::optional<IndexPath> TableView::indexPathForRowAtPoint(Point p) const {
  if (p.x < 0 || p.x >= bounds().width()) return std::nullopt;
  for (int s = 0; s < numberOfSections(); ++s) {
    const auto& L = sections_[static_cast<size_t>(s)];
    for (size_t r = 0; r < L.row_y.size(); ++r)
      if (p.y >= L.row_y[r] && p.y < L.row_y[r] + L.row_h[r]) return IndexPath{s, static_cast<int>(r)};
  }
  return std::nullopt;
}

std::vector<IndexPath> TableView::indexPathsForVisibleRows() const {
  std::vector<IndexPath> out;
  double top = bounds().minY(), bottom = bounds().maxY();
  for (int s = 0; s < numberOfSections(); ++s) {
    const auto& L = sections_[static_cast<size_t>(s)];
    for (size_t r = 0; r < L.row_y.size(); ++r) {
      double y0 = L.row_y[r], y1 = y0 + L.row_h[r];
      // A row that merely touches an edge is not visible. With rows of 44 from y = 0 and bounds
      // from 44 to 144, the first row is left out and the next three are in. Rows of zero height
      // never get a cell.
      if (L.row_h[r] > 0 && y1 > top && y0 < bottom) out.push_back({s, static_cast<int>(r)});
    }
  }
  return out;
}

TableViewCell* TableView::cellForRow(IndexPath ip) const {
  auto it = visible_.find(ip);
  return it == visible_.end() ? nullptr : it->second.get();
}

std::vector<TableViewCell*> TableView::visibleCells() const {
  std::vector<TableViewCell*> out;
  for (const auto& [ip, c] : visible_) out.push_back(c.get());
  return out;
}

// Hands out the cell pooled last and removes it from the pool; null tells the caller to build one.
// The cell keeps its old contents, so the data source has to set them again.
TableViewCellRef TableView::dequeueReusableCell(const std::string& identifier) {
  auto it = reuse_.find(identifier);
  if (it == reuse_.end() || it->second.empty()) return nullptr;
  TableViewCellRef c = it->second.back();
  it->second.pop_back();
  return c;
}

// Selection is cleared here so that it does not follow the cell to another row. A cell without a
// reuse identifier is not pooled, and the table lets go of it.
void TableView::enqueue(const TableViewCellRef& c) {
  c->setSelected(false);
  c->removeFromSuperview();
  if (!c->reuseIdentifier().empty()) reuse_[c->reuseIdentifier()].push_back(c);
}

// Brings cells and headers in line with the current bounds. Cells that left the screen are pooled
// before new rows are requested, so the data source can dequeue them within the same pass.
void TableView::updateVisibleCells() {
  // Scrolling from inside a callback, such as cellForRow, comes back here through offsetChanged.
  // The flag turns that nested call away, so it cannot change the maps while this pass walks them.
  if (updating_ || !laid_out_) return;
  updating_ = true;
  if (background_view_) background_view_->setFrame(bounds());
  std::vector<IndexPath> needed = indexPathsForVisibleRows();
  for (auto it = visible_.begin(); it != visible_.end();) {
    if (std::find(needed.begin(), needed.end(), it->first) == needed.end()) {
      // This reference keeps the cell alive between its erasure from the map and its return to the
      // pool.
      TableViewCellRef c = it->second;
      it = visible_.erase(it);
      enqueue(c);
    } else {
      ++it;
    }
  }
  for (const IndexPath& ip : needed) {
    if (visible_.count(ip) || !data_source_) continue;
    TableViewCellRef c = data_source_->cellForRow(*this, ip);
    // A row whose cell is null stays empty and is asked for again on the next pass.
    if (!c) continue;
    // Counted once per cell object, so cells_created_ does not grow when a pooled cell comes back.
    if (!c->realised_) {
      c->realised_ = true;
      ++cells_created_;
    }
    Rect r = rectForRow(ip);
    c->setFrame(r);
    c->setEditing(editing_);
    // Selection and editing belong to the table, so they are applied afresh to whichever cell now
    // shows the row.
    c->setSelected(selected_ && *selected_ == ip);
    // A pooled cell still has its separator; the flag stops a second one being added on reuse.
    if (!c->separator_added_) {
      c->separator_added_ = true;
      auto sep = View::make(Rect(0, r.height() - 1, r.width(), 1));
      sep->setBackgroundColor(separator_color_);
      c->addSubview(sep);
    }
    addSubview(c);
    visible_[ip] = c;
  }
  // Section headers in the visible rect.
  for (int s = 0; s < numberOfSections(); ++s) {
    Rect h = rectForHeader(s);
    bool show = h.height() > 0 && h.maxY() > bounds().minY() && h.minY() < bounds().maxY();
    auto it = headers_.find(s);
    if (!show) {
      if (it != headers_.end()) {
        it->second->removeFromSuperview();
        headers_.erase(it);
      }
      continue;
    }
    // A header on screen is kept as it is, so a new title or header view shows only after
    // reloadData or once the header has scrolled out and back.
    if (it != headers_.end()) continue;
    // The delegate's view comes first, then a label with the title; with neither, the header's
    // space stays blank.
    std::shared_ptr<View> v = table_delegate_ ? table_delegate_->viewForHeader(*this, s) : nullptr;
    if (!v) {
      std::string title = defaultHeaderTitle(s);
      if (title.empty()) continue;
      auto l = std::make_shared<Label>();
      l->setText(title);
      l->setFont(Font::boldSystem(style_ == kTablePlain ? 18 : 17));
      v = l;
    }
    v->setFrame(h);
    addSubview(v);
    headers_[s] = v;
  }
  updating_ = false;
}

// The order matters: old cells go to the pool first so that the last step can reuse them, and the
// selection is checked only once layoutRows has the new counts.
void TableView::reloadData() {
  for (auto& [ip, c] : visible_) enqueue(c);
  visible_.clear();
  for (auto& [s, v] : headers_) v->removeFromSuperview();
  headers_.clear();
  layoutRows();
  // The selection is kept by position, not by content. A selected row 5 survives while its section
  // has at least 6 rows and is dropped at 5.
  if (selected_ && (selected_->section >= numberOfSections() ||
                    selected_->row >= numberOfRows(selected_->section)))
    selected_.reset();
  updateVisibleCells();
}

void TableView::offsetChanged() { updateVisibleCells(); }

void TableView::geometryChanged() {
  // Before the first layout there are no rows to show. Afterwards only the visible set is worked
  // out again; the stored row positions stay.
  if (laid_out_) updateVisibleCells();
}

// The first load waits until the table is in a window; moving it again later does not reload it.
void TableView::didMoveToWindow() {
  if (window() && !laid_out_) reloadData();
}

// For a view 400 high and a row from 1000 to 1044, top gives 1000, middle 822 and bottom 644,
// before clamping to the scroll limits. Any other position makes the smallest move that shows the
// row, favouring its top edge if it is taller than the view.
void TableView::scrollToRow(IndexPath ip, int position, bool animated) {
  Rect r = rectForRow(ip);
  double h = bounds().height();
  double y = contentOffset().y;
  switch (position) {
    case kScrollTop: y = r.minY(); break;
    case kScrollMiddle: y = r.midY() - h / 2; break;
    case kScrollBottom: y = r.maxY() - h; break;
    default:
      if (r.maxY() > y + h) y = r.maxY() - h;
      if (r.minY() < y) y = r.minY();
      break;
  }
  y = std::clamp(y, minOffsetY(), maxOffsetY());
  setContentOffset({contentOffset().x, y}, animated);
}

void TableView::selectRow(IndexPath ip, bool, int position) {
  if (selected_)
    if (auto* old = cellForRow(*selected_)) old->setSelected(false);
  // Set before scrolling, because cells created by the scroll read selected_ to decide their
  // state. The last line covers a cell that was already on screen. The delegate is not told;
  // tapRow does that.
  selected_ = ip;
  if (position != kScrollNone) scrollToRow(ip, position, false);
  if (auto* c = cellForRow(ip)) c->setSelected(true);
}

void TableView::deselectRow(IndexPath ip, bool) {
  // Only the row that is selected now can be deselected; other paths are ignored, and the delegate
  // is not called.
  if (!selected_ || *selected_ != ip) return;
  selected_.reset();
  if (auto* c = cellForRow(ip)) c->setSelected(false);
}

void TableView::setEditing(bool e, bool) {
  editing_ = e;
  // Rows that scroll in later take editing_ from updateVisibleCells.
  for (auto& [ip, c] : visible_) c->setEditing(e);
}

// Plays a user's tap with its delegate calls. False means that the row does not exist; a tap the
// delegate refuses still returns true.
bool TableView::tapRow(IndexPath ip) {
  if (ip.section < 0 || ip.section >= numberOfSections() || ip.row < 0 || ip.row >= numberOfRows(ip.section))
    return false;
  // The delegate may answer with a different row, and everything below then works on that one.
  std::optional<IndexPath> target = table_delegate_ ? table_delegate_->willSelectRow(*this, ip) : ip;
  if (!target) return true;
  IndexPath t = *target;
  if (selected_ && *selected_ != t) {
    // Copied because deselectRow clears selected_, while the delegate still needs the path.
    // Tapping the selected row again skips this block but reports didSelectRow once more.
    IndexPath old = *selected_;
    deselectRow(old, false);
    if (table_delegate_) table_delegate_->didDeselectRow(*this, old);
  }
  selectRow(t, false);
  if (table_delegate_) table_delegate_->didSelectRow(*this, t);
  return true;
}

// Returns the title of the delete button, or nothing when the row does not exist or may not be
// deleted.
std::optional<std::string> TableView::swipeDelete(IndexPath ip) {
  if (ip.section < 0 || ip.section >= numberOfSections() || ip.row < 0 || ip.row >= numberOfRows(ip.section))
    return std::nullopt;
  if (data_source_ && !data_source_->canEditRow(*this, ip)) return std::nullopt;
  int style = table_delegate_ ? table_delegate_->editingStyleForRow(*this, ip) : kEditingDelete;
  if (style != kEditingDelete) return std::nullopt;
  std::string title = kDefaultDeleteTitle;
  // Asked for before the commit, since the row may no longer exist afterwards.
  if (table_delegate_)
    if (auto t = table_delegate_->titleForDeleteConfirmation(*this, ip)) title = *t;
  if (table_delegate_) table_delegate_->willBeginEditingRow(*this, ip);
  // The table removes nothing itself: the data source changes its data here and has to reload the
  // table for the row to disappear.
  if (data_source_) data_source_->commitEditing(*this, kEditingDelete, ip);
  if (table_delegate_) table_delegate_->didEndEditingRow(*this, ip);
  return title;
}

// ---- controller ----

TableViewController::TableViewController(int style, std::string nib_name)
    : ViewController(std::move(nib_name)), style_(style) {
  setContentSizeForViewInPopover({320, 1100});
}

TableView& TableViewController::tableView() { return static_cast<TableView&>(*view()); }

// Keeps the view made by the base class if it is a table and otherwise puts in a new one with the
// 1024 x 768 landscape bounds. The unchecked casts in this class rely on that.
void TableViewController::loadView() {
  ViewController::loadView();
  if (!view_ || !dynamic_cast<TableView*>(view_.get()))
    setView(std::make_shared<TableView>(Screen::main().interfaceBounds(), style_));
  auto* t = static_cast<TableView*>(view_.get());
  // Only empty slots are filled, so a data source or delegate connected earlier stays in place.
  if (!t->dataSource()) t->setDataSource(this);
  if (!t->tableDelegate()) t->setTableDelegate(this);
}

void TableViewController::viewWillAppear(bool animated) {
  ViewController::viewWillAppear(animated);
  if (!isViewLoaded()) return;
  auto& t = static_cast<TableView&>(*view_);
  // A table without sections is loaded here, before the selection is looked at; one that still has
  // none is asked again at the next appearance.
  if (t.numberOfSections() == 0) t.reloadData();
  if (!clearsSelectionOnViewWillAppear) return;
  if (auto sel = t.indexPathForSelectedRow()) t.deselectRow(*sel, animated);
}

}  // namespace ui
