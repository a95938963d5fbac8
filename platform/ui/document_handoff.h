// The document hand-off controller of the stand-in UI.
//
// It offers a file to other applications: a preview in a view controller, an options menu or an
// Open-In menu from a rectangle in a view. Each presentation answers whether it was shown (per
// file extension, as set for tests; yes by default) and is recorded with its kind, rectangle,
// view and URL. The URL may be replaced, so one controller serves several files. The driver's
// side ends the preview or dismisses the menu as the user would, and the delegate hears it.
//
// Threads: main thread only. The delegate is not owned.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/geometry.h"
#include "platform/ui/url.h"

namespace ui {

class DocumentHandoff;
class View;
class ViewController;

class DocumentHandoffDelegate {
 public:
  virtual ~DocumentHandoffDelegate() = default;
  virtual ViewController* viewControllerForPreview(DocumentHandoff&) { return nullptr; }
  virtual void willBeginPreview(DocumentHandoff&) {}
  virtual void didEndPreview(DocumentHandoff&) {}
  virtual void willPresentOptionsMenu(DocumentHandoff&) {}
  virtual void didDismissOptionsMenu(DocumentHandoff&) {}
  virtual void willPresentOpenInMenu(DocumentHandoff&) {}
  virtual void didDismissOpenInMenu(DocumentHandoff&) {}
  virtual bool canPerformAction(DocumentHandoff&, const std::string& /*action*/) { return false; }
  virtual bool performAction(DocumentHandoff&, const std::string& /*action*/) { return false; }
  virtual void willBeginSendingToApplication(DocumentHandoff&, const std::string& /*app*/) {}
  virtual void didEndSendingToApplication(DocumentHandoff&, const std::string& /*app*/) {}
};

enum HandoffKind { kHandoffPreview = 0, kHandoffOptionsMenu = 1, kHandoffOpenInMenu = 2 };

struct HandoffPresentation {
  int kind = kHandoffPreview;
  std::string url;
  Rect rect;
  const View* view = nullptr;
  const ViewController* controller = nullptr;
  bool animated = false;
  bool shown = false;
};

class DocumentHandoff {
 public:
  static std::shared_ptr<DocumentHandoff> withURL(const Url& url);
  const Url& url() const { return url_; }
  void setURL(const Url& u) { url_ = u; }
  DocumentHandoffDelegate* delegate() const { return delegate_; }
  void setDelegate(DocumentHandoffDelegate* d) { delegate_ = d; }

  bool presentPreview(bool animated);
  bool presentOptionsMenu(const Rect& rect, View* in_view, bool animated);
  bool presentOpenInMenu(const Rect& rect, View* in_view, bool animated);
  void dismissMenu(bool animated);
  void dismissPreview(bool animated);
  // What is on screen: -1 nothing, else the HandoffKind.
  int showing() const { return showing_; }
  const std::vector<HandoffPresentation>& presentations() const { return presentations_; }

  // The user's side: ends the preview, or dismisses the menu shown.
  void endPreviewByUser();
  void dismissMenuByUser();

  // Tests: whether a kind can be shown for files of an extension (lower case; yes unless set).
  static void setCanShow(const std::string& extension, int kind, bool can);
  static void resetCanShow();

 private:
  bool present(int kind, const Rect& rect, View* in_view, bool animated);
  Url url_;
  DocumentHandoffDelegate* delegate_ = nullptr;
  int showing_ = -1;
  std::vector<HandoffPresentation> presentations_;
};

}  // namespace ui
