// The headless web view of the stand-in UI.
//
// No page is rendered and no script runs. A load fetches the page through a pluggable loader,
// reads its title, links and frame sources, and tells the delegate. Every navigation first asks
// the delegate's should-start-load with its type and the main document's URL: the first load of
// a request, redirects, <iframe> and <frame> sources and a page's own navigations (all type 5,
// "other"), link clicks (0), form posts (1), back and forward (2), reloads (3); a refusal is
// obeyed (a refused frame is left out; a refused redirect interrupts the load under way with
// 102). Then did-start, and did-finish once the page and its frames are in, or did-fail: -999
// when a new load replaces a running one, -1009 without network, else the loader's code.
//
// Script evaluation answers "document.location.href" and "document.title" (UTF-8, from the
// page's charset) and records every other script, answering "".
//
// The view holds one content view (a scroll view) with image-view subviews, as the platform's
// does. Navigations requested by code run on later turns of the main loop, in order.
//
// Threads: main thread only. The delegate is not owned; the view owns its loader.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/scroll_view.h"
#include "platform/ui/url_request.h"
#include "platform/ui/view.h"

namespace ui {

class WebView;

enum WebNavigationType {
  kNavigationLinkClicked = 0,
  kNavigationFormSubmitted = 1,
  kNavigationBackForward = 2,
  kNavigationReload = 3,
  kNavigationFormResubmitted = 4,
  kNavigationOther = 5,
};

class WebViewDelegate {
 public:
  virtual ~WebViewDelegate() = default;
  virtual bool webViewShouldStartLoad(WebView&, const UrlRequest&, int /*navigation_type*/) { return true; }
  virtual void webViewDidStartLoad(WebView&) {}
  virtual void webViewDidFinishLoad(WebView&) {}
  virtual void webViewDidFailLoad(WebView&, const UrlError&) {}
};

// One fetch of a loader; cancel() stops its calls.
class WebLoad {
 public:
  virtual ~WebLoad() = default;
  virtual void cancel() = 0;
};

class WebLoadClient {
 public:
  virtual ~WebLoadClient() = default;
  // A redirect: answer false to stop the load there (nothing more comes).
  virtual bool webLoadWillRedirect(const Url& to) = 0;
  virtual void webLoadDidFinish(const UrlResponse& response, const std::string& bytes) = 0;
  virtual void webLoadDidFail(const UrlError& error) = 0;
};

class WebLoader {
 public:
  virtual ~WebLoader() = default;
  // Starts a fetch; the client's calls come on later turns (never inside load()).
  virtual std::shared_ptr<WebLoad> load(const UrlRequest& request, WebLoadClient* client) = 0;
};

// The real loader: http through the HTTP client, file: from the disk.
std::unique_ptr<WebLoader> makeHttpWebLoader();

class WebView : public View {
 public:
  explicit WebView(const Rect& frame = {}, std::unique_ptr<WebLoader> loader = nullptr);
  ~WebView() override;
  const char* className() const override { return "WebView"; }

  WebViewDelegate* delegate() const { return delegate_; }
  void setDelegate(WebViewDelegate* d) { delegate_ = d; }
  bool scalesPageToFit() const { return scales_; }
  void setScalesPageToFit(bool s) { scales_ = s; }
  void setLoader(std::unique_ptr<WebLoader> loader) { loader_ = std::move(loader); }
  ScrollView& scrollView() { return *scroll_; }

  void loadRequest(const UrlRequest& request);
  void loadHTMLString(const std::string& html, const Url* base);
  // Encoding "utf8" or "gb2312" (any other name: as "utf8").
  void loadData(const std::string& bytes, const std::string& mime_type, const std::string& encoding,
                const Url* base);
  void reload();
  void stopLoading();
  bool isLoading() const { return loading_ != nullptr; }
  bool canGoBack() const { return index_ > 0; }
  bool canGoForward() const { return index_ + 1 < static_cast<int>(history_.size()); }
  void goBack();
  void goForward();
  // The request of the load under way, else of the page shown.
  const UrlRequest& request() const { return request_; }

  std::string stringByEvaluatingJavaScript(const std::string& script);
  // Every script evaluated that was not one of the two answered ones.
  const std::vector<std::string>& evaluatedScripts() const { return scripts_; }

  // The page shown.
  const std::string& documentTitle() const { return title_; }
  const std::string& documentURL() const { return doc_url_; }
  const std::string& documentHTML() const { return html_; }
  // The page's links, resolved, in page order; its frames' sources that were loaded.
  const std::vector<std::string>& links() const { return links_; }
  const std::vector<std::string>& loadedFrames() const { return frames_; }

  // Drivers: a click on a link of the page (by its href as written or resolved); a page's own
  // navigation (window.open 5, form post 1). False when there is no such link.
  bool clickLink(const std::string& href);
  void navigate(const std::string& url, int navigation_type);

  std::string dumpDetails() const override;

 private:
  struct Load;
  friend struct Load;
  void queue(UrlRequest req, int type, int history_step, std::shared_ptr<std::string> inline_html,
             std::string inline_mime, std::string inline_charset);
  void begin(const std::shared_ptr<Load>& load);
  void mainFinished(const std::shared_ptr<Load>& load, const UrlResponse& r, const std::string& bytes);
  void frameDone(const std::shared_ptr<Load>& load);
  void commit(const std::shared_ptr<Load>& load);
  void failLoad(const std::shared_ptr<Load>& load, const UrlError& e);
  void cancelRunning(bool report);

  WebViewDelegate* delegate_ = nullptr;
  std::unique_ptr<WebLoader> loader_;
  std::shared_ptr<ScrollView> scroll_;
  bool scales_ = false;
  std::shared_ptr<Load> loading_;
  UrlRequest request_;
  std::vector<UrlRequest> history_;
  int index_ = -1;
  std::string title_, doc_url_, html_;
  std::vector<std::string> links_, frames_;
  std::vector<std::string> scripts_;
  std::shared_ptr<bool> alive_;
};

}  // namespace ui
