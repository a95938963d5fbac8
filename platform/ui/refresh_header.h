// The pull-to-refresh header of the stand-in UI, a view laid above a table's content.
//
// The owner passes the table's did-scroll and did-end-dragging on. At rest the status reads
// "下拉可以刷新..."; pulled down by more than 65 points while dragging it reads "松开即可刷新...";
// let go at 65 points or more it holds the content open (top inset 60), shows "加载中..." with
// its spinner and tells its delegate that a refresh was triggered. doneLoading returns it to
// rest. The last-refresh line reads "最近刷新: " followed by "今天 hh:mm a" of the delegate's
// last-updated time ("AM", "PM"); it is refreshed at each return to rest and kept in the user
// defaults under the header's key, from which a new header reads it back.
//
// Threads: main thread only. The delegate is not owned.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/label.h"
#include "platform/ui/scroll_view.h"
#include "platform/ui/widgets.h"

namespace ui {

class RefreshHeaderView;

class RefreshHeaderDelegate {
 public:
  virtual ~RefreshHeaderDelegate() = default;
  virtual void refreshHeaderDidTriggerRefresh(RefreshHeaderView&) = 0;
  virtual bool refreshHeaderIsLoading(RefreshHeaderView&) = 0;
  // Wall-clock seconds since 1970.
  virtual double refreshHeaderLastUpdated(RefreshHeaderView&) = 0;
};

class RefreshHeaderView : public View {
 public:
  enum State { kNormal, kPulling, kLoading };
  static constexpr double kTrigger = 65;
  static constexpr double kHold = 60;
  inline static const char* const kDefaultsKey = "RefreshHeaderView_LastRefresh";

  explicit RefreshHeaderView(const Rect& frame);
  const char* className() const override { return "RefreshHeaderView"; }

  RefreshHeaderDelegate* delegate() const { return delegate_; }
  void setDelegate(RefreshHeaderDelegate* d) { delegate_ = d; }
  State state() const { return state_; }
  const std::string& statusText() const { return status_->text(); }
  const std::string& lastUpdatedText() const { return last_->text(); }
  ActivityIndicatorView& spinner() { return *spinner_; }

  void refreshLastUpdatedDate();
  void scrollViewDidScroll(ScrollView& sv);
  void scrollViewDidEndDragging(ScrollView& sv);
  void doneLoading(ScrollView& sv);

 private:
  void setState(State s);
  bool loading();

  RefreshHeaderDelegate* delegate_ = nullptr;
  State state_ = kNormal;
  std::shared_ptr<Label> status_, last_;
  std::shared_ptr<ImageView> arrow_;
  std::shared_ptr<ActivityIndicatorView> spinner_;
};

}  // namespace ui
