/*
 * Loads pages and their frames without drawing them, and keeps the address, title, links and
 * history of the page shown. A request goes through queue, which asks the delegate in a later run
 * loop step, then begin, which replaces the running load, then mainFinished, which scans the page
 * for frames, and last commit, which stores the result and tells the delegate. Each Load has a
 * done flag that ends its part. Delegate calls can stop the load in hand, so the code looks at
 * that flag again after asking.
 */
#include "platform/ui/web_view.h"

#include <fstream>
#include <iterator>

#include "platform/ui/html_scan.h"
#include "platform/ui/http_client.h"
#include "platform/ui/label.h"
#include "platform/ui/run_loop.h"
#include "platform/ui/ui_text.h"

namespace ui {

namespace {

constexpr size_t kPageLimit = 16 * 1024 * 1024;

// ---- the real loader ----

class HttpWebLoad : public WebLoad {
 public:
  void cancel() override {
    // Set before the task is cancelled, so events that arrive during the cancel reach no client.
    cancelled = true;
    if (task) task->cancel();
  }
  bool cancelled = false;
  std::shared_ptr<HttpTask> task;
  UrlResponse response;
  std::string body;
};

class HttpWebLoader : public WebLoader {
 public:
  std::shared_ptr<WebLoad> load(const UrlRequest& request, WebLoadClient* client) override {
    auto l = std::make_shared<HttpWebLoad>();
    if (request.url.isFileURL()) {
      // The posted step holds the load weakly: once the caller lets go of it, the file is not
      // read. The client is a bare pointer, so the load must be cancelled or released before the
      // client goes.
      std::weak_ptr<HttpWebLoad> weak = l;
      UrlRequest req = request;
      // Posting lets load() return, and the caller store the handle, before the client hears
      // anything.
      RunLoop::main().post([weak, req, client] {
        auto self = weak.lock();
        if (!self || self->cancelled) return;
        std::ifstream in(req.url.path(), std::ios::binary);
        if (!in) {
          client->webLoadDidFail(UrlError::of(kUrlErrorFileDoesNotExist));
          return;
        }
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        UrlResponse r;
        r.url = req.url;
        r.mimeType = mimeTypeForExtension(req.url.pathExtension());
        r.expectedContentLength = static_cast<long long>(bytes.size());
        client->webLoadDidFinish(r, bytes);
      });
      return l;
    }
    HttpEvents ev;
    // The finish and fail handlers hold the load itself, which keeps this bare pointer valid for
    // the handlers beside them.
    HttpWebLoad* raw = l.get();
    ev.redirect = [raw, client](HttpTask& t, const UrlResponse&, UrlRequest& next) {
      if (raw->cancelled) return false;
      bool go = client->webLoadWillRedirect(next.url);
      if (!go) t.cancel();
      return go;
    };
    ev.response = [raw](HttpTask&, const UrlResponse& r) { raw->response = r; };
    ev.data = [raw](HttpTask& t, std::string_view bytes) {
      // Checked before the append, so the body never grows past the limit; a page of exactly 16
      // MiB still passes.
      if (raw->body.size() + bytes.size() > kPageLimit) {
        t.failWith(UrlError::of(kUrlErrorBadServerResponse));
        return;
      }
      raw->body.append(bytes);
    };
    ev.finish = [l, client](HttpTask&) {
      if (!l->cancelled) client->webLoadDidFinish(l->response, l->body);
    };
    ev.fail = [l, client](HttpTask&, const UrlError& e) {
      if (!l->cancelled) client->webLoadDidFail(e);
    };
    l->task = HttpClient::shared().start(request, std::move(ev));
    return l;
  }
};

}  // namespace

std::unique_ptr<WebLoader> makeHttpWebLoader() { return std::make_unique<HttpWebLoader>(); }

// ---- loads ----

struct WebView::Load : WebLoadClient, std::enable_shared_from_this<WebView::Load> {
  // One frame of the page. Its content is thrown away; only whether it loaded, and from which
  // address, counts for the parent.
  struct Frame : WebLoadClient {
    // Weak because the parent owns its frames; a strong pointer would keep both alive for good.
    std::weak_ptr<Load> parent;
    UrlRequest req;
    std::shared_ptr<WebLoad> fetch;
    bool done = false;
    bool webLoadWillRedirect(const Url& to) override {
      auto p = parent.lock();
      if (!p || p->done) return false;
      UrlRequest next = req;
      next.url = to;
      bool ok = p->view->delegate_ ? p->view->delegate_->webViewShouldStartLoad(*p->view, next, kNavigationOther) : true;
      // The delegate may have stopped the page while it was asked; finish then only marks this
      // frame as done.
      if (!ok || p->done) {
        finish(false);
        return false;
      }
      req = next;
      return true;
    }
    void webLoadDidFinish(const UrlResponse&, const std::string&) override { finish(true); }
    void webLoadDidFail(const UrlError&) override { finish(false); }
    void finish(bool loaded) {
      if (done) return;
      // Set first, so a frame is counted down once. A failed frame counts too: of three frames
      // with one failure, two addresses are kept and the page still commits.
      done = true;
      auto p = parent.lock();
      if (!p || p->done) return;
      if (loaded) p->loaded_frames.push_back(req.url.absoluteString());
      p->view->frameDone(p);
    }
  };

  // Not owned. The view's destructor stops the running load, and the callbacks look at done before
  // they use this pointer.
  WebView* view = nullptr;
  UrlRequest req;
  int type = kNavigationOther;
  int history_step = 0;  // 0 a new entry, -1 back, +1 forward, 2 the same entry again
  // When set, this is the page itself and nothing is fetched.
  std::shared_ptr<std::string> inline_html;
  std::string inline_mime, inline_charset;
  std::shared_ptr<WebLoad> fetch;
  bool done = false;
  UrlResponse response;
  std::string bytes, charset;
  std::vector<std::shared_ptr<Frame>> frames;
  int frames_pending = 0;
  std::vector<std::string> loaded_frames;

  void stop() {
    // Comes before the cancels, so whatever they report back finds the load over.
    done = true;
    if (fetch) fetch->cancel();
    for (auto& f : frames) {
      f->done = true;
      if (f->fetch) f->fetch->cancel();
    }
  }

  bool webLoadWillRedirect(const Url& to) override {
    if (done) return false;
    UrlRequest next = req;
    next.url = to;
    bool ok = view->delegate_ ? view->delegate_->webViewShouldStartLoad(*view, next, kNavigationOther) : true;
    // The delegate may have stopped this load or let a new one begin, and request_ would then
    // belong to that one.
    if (done) return false;
    if (!ok) {
      // A refused redirect fails the load with an error, while a request refused in queue is
      // dropped without a word.
      view->failLoad(shared_from_this(), UrlError::of(kWebErrorFrameLoadInterrupted));
      return false;
    }
    req = next;
    view->request_ = next;
    return true;
  }
  void webLoadDidFinish(const UrlResponse& r, const std::string& b) override {
    if (!done) view->mainFinished(shared_from_this(), r, b);
  }
  void webLoadDidFail(const UrlError& e) override {
    if (!done) view->failLoad(shared_from_this(), e);
  }
};

WebView::WebView(const Rect& frame, std::unique_ptr<WebLoader> loader)
    : View(frame), loader_(std::move(loader)), alive_(std::make_shared<bool>(true)) {
  // A caller may pass its own loader; null selects the one for HTTP and files.
  if (!loader_) loader_ = makeHttpWebLoader();
  scroll_ = std::make_shared<ScrollView>(bounds());
  scroll_->setIdentifier("webContent");
  addSubview(scroll_);
  // The shadow pictures the platform lays around a page.
  for (int i = 0; i < 6; ++i) {
    auto shadow = std::make_shared<ImageView>(Rect(0, 0, bounds().width(), 10));
    shadow->setTag(0);
    scroll_->addSubview(shadow);
  }
  request_.url = *Url::parse("about:blank");
}

WebView::~WebView() {
  // Nothing is reported to the delegate here; the load only has to stop calling into a view that
  // is going away.
  if (loading_) loading_->stop();
}

void WebView::queue(UrlRequest req, int type, int history_step, std::shared_ptr<std::string> inline_html,
                    std::string inline_mime, std::string inline_charset) {
  // The token goes with the view, so a step still waiting in the run loop can tell that the view
  // is gone.
  std::weak_ptr<bool> alive = alive_;
  RunLoop::main().post([this, alive, req = std::move(req), type, history_step, inline_html,
                        inline_mime = std::move(inline_mime), inline_charset = std::move(inline_charset)] {
    if (alive.expired()) return;
    bool ok = delegate_ ? delegate_->webViewShouldStartLoad(*this, req, type) : true;
    // The delegate may destroy the view while it is asked. After a refusal the page already
    // loading carries on, since only begin cancels it.
    if (!ok || alive.expired()) return;
    auto load = std::make_shared<Load>();
    load->view = this;
    load->req = req;
    load->type = type;
    load->history_step = history_step;
    load->inline_html = inline_html;
    load->inline_mime = inline_mime;
    load->inline_charset = inline_charset;
    begin(load);
  });
}

void WebView::cancelRunning(bool report) {
  if (!loading_) return;
  auto old = loading_;
  // Cleared before the delegate is told, so it finds the view idle; old keeps the load alive until
  // stop has run.
  loading_ = nullptr;
  old->stop();
  if (report && delegate_) delegate_->webViewDidFailLoad(*this, UrlError::of(kUrlErrorCancelled));
}

void WebView::begin(const std::shared_ptr<Load>& load) {
  cancelRunning(true);
  loading_ = load;
  request_ = load->req;
  if (delegate_) delegate_->webViewDidStartLoad(*this);
  // The delegate may have called stopLoading in the start call, and then nothing may be fetched.
  if (load->done) return;
  bool blank = load->req.url.absoluteString() == "about:blank";
  if (load->inline_html || blank) {
    std::weak_ptr<Load> weak = load;
    // Finished in a later step like a fetched page, so the delegate never sees the end inside
    // begin. A load dropped in the meantime is not finished.
    RunLoop::main().post([weak] {
      auto l = weak.lock();
      if (!l || l->done) return;
      UrlResponse r;
      r.url = l->req.url;
      r.mimeType = l->inline_html ? l->inline_mime : "text/html";
      r.textEncodingName = l->inline_charset;
      l->view->mainFinished(l, r, l->inline_html ? *l->inline_html : std::string());
    });
    return;
  }
  load->fetch = loader_->load(load->req, load.get());
}

void WebView::mainFinished(const std::shared_ptr<Load>& load, const UrlResponse& r, const std::string& bytes) {
  if (load->done) return;
  load->response = r;
  load->bytes = bytes;
  // The charset named by the response wins; the page's own meta tag is asked only when there is
  // none.
  load->charset = r.textEncodingName.empty() ? metaCharset(bytes) : r.textEncodingName;
  // A response without a type is read as HTML; other types are not searched for frames.
  bool html = r.mimeType.empty() || r.mimeType == "text/html" || r.mimeType == "application/xhtml+xml";
  std::vector<HtmlTag> frame_tags = html ? scanTags(bytes, {"iframe", "frame"}) : std::vector<HtmlTag>{};
  for (const auto& tag : frame_tags) {
    auto src = tag.attributes.find("src");
    if (src == tag.attributes.end() || trimWhitespace(src->second).empty()) continue;
    // Resolved against the response's address, which is the one after any redirects.
    auto url = Url::resolve(r.url, trimWhitespace(src->second));
    if (!url) continue;
    auto f = std::make_shared<Load::Frame>();
    f->parent = load;
    f->req = UrlRequest(*url);
    f->req.mainDocumentURL = r.url.absoluteString();
    bool ok = delegate_ ? delegate_->webViewShouldStartLoad(*this, f->req, kNavigationOther) : true;
    if (load->done) return;
    // A refused frame is neither loaded nor counted, so the page does not wait for it.
    if (!ok) continue;
    load->frames.push_back(f);
    // All frames are counted before the first fetch begins. If each were started at once, a loader
    // answering immediately could bring the count to 0 and commit the page with frames still to
    // come.
    ++load->frames_pending;
  }
  if (load->frames_pending == 0) {
    commit(load);
    return;
  }
  for (auto& f : load->frames) {
    // A frame that ended at once may have committed the page, or a delegate may have stopped it.
    if (load->done) return;
    if (f->req.url.absoluteString() == "about:blank") {
      std::weak_ptr<Load::Frame> weak = f;
      RunLoop::main().post([weak] {
        if (auto fr = weak.lock()) fr->finish(true);
      });
      continue;
    }
    f->fetch = loader_->load(f->req, f.get());
  }
}

void WebView::frameDone(const std::shared_ptr<Load>& load) {
  if (load->done) return;
  if (--load->frames_pending == 0) commit(load);
}

void WebView::commit(const std::shared_ptr<Load>& load) {
  load->done = true;
  // Cleared before the delegate hears of the finish, so a load it asks for then does not cancel
  // this one.
  if (loading_ == load) loading_ = nullptr;
  const UrlResponse& r = load->response;
  doc_url_ = r.url.absoluteString();
  html_ = load->bytes;
  std::string cs = load->charset;
  // The raw bytes are converted from the page's charset first, and entities are decoded in the
  // result.
  title_ = decodeEntities(toUtf8(rawTitle(html_), cs));
  links_.clear();
  for (const auto& a : scanTags(html_, {"a"})) {
    auto href = a.attributes.find("href");
    if (href == a.attributes.end()) continue;
    // Kept as absolute addresses, which is what clickLink compares with; a link that cannot be
    // resolved is left out.
    if (auto u = Url::resolve(r.url, trimWhitespace(href->second))) links_.push_back(u->absoluteString());
  }
  frames_ = load->loaded_frames;
  UrlRequest shown = load->req;
  // The entry takes the final address, so going back does not repeat the redirects.
  shown.url = r.url;
  switch (load->history_step) {
    case -1:
    case 1:
      // The position moves only on commit, so a step back that fails leaves the history where it
      // was.
      index_ += load->history_step;
      break;
    case 2:
      if (index_ >= 0) history_[static_cast<size_t>(index_)] = shown;
      break;
    default:
      // A new page drops the entries ahead of the current one: with A, B, C and index_ 0, loading
      // D leaves A, D and index_ 1. An index_ of -1 empties the list first.
      history_.resize(static_cast<size_t>(index_ + 1));
      history_.push_back(shown);
      index_ = static_cast<int>(history_.size()) - 1;
      break;
  }
  request_ = shown;
  if (delegate_) delegate_->webViewDidFinishLoad(*this);
}

void WebView::failLoad(const std::shared_ptr<Load>& load, const UrlError& e) {
  if (load->done) return;
  // The title, links and history of the last page stay, while request_ keeps the request that
  // failed.
  load->stop();
  if (loading_ == load) loading_ = nullptr;
  if (delegate_) delegate_->webViewDidFailLoad(*this, e);
}

// ---- requests ----

void WebView::loadRequest(const UrlRequest& request) { queue(request, kNavigationOther, 0, nullptr, "", ""); }

void WebView::loadHTMLString(const std::string& html, const Url* base) {
  UrlRequest req(base ? *base : *Url::parse("about:blank"));
  queue(req, kNavigationOther, 0, std::make_shared<std::string>(html), "text/html", "utf-8");
}

void WebView::loadData(const std::string& bytes, const std::string& mime_type, const std::string& encoding,
                       const Url* base) {
  UrlRequest req(base ? *base : *Url::parse("about:blank"));
  // Two charsets are told apart: gb2312 in any letter case, and utf-8 for whatever else is named.
  std::string cs = asciiLowercase(encoding) == "gb2312" ? "gb2312" : "utf-8";
  queue(req, kNavigationOther, 0, std::make_shared<std::string>(bytes), asciiLowercase(mime_type), cs);
}

void WebView::reload() {
  // Step 2 makes commit overwrite the current entry instead of adding one. Before the first page
  // there is nothing to reload.
  if (index_ >= 0) queue(history_[static_cast<size_t>(index_)], kNavigationReload, 2, nullptr, "", "");
}

void WebView::stopLoading() { cancelRunning(true); }

void WebView::goBack() {
  if (canGoBack()) queue(history_[static_cast<size_t>(index_ - 1)], kNavigationBackForward, -1, nullptr, "", "");
}

void WebView::goForward() {
  if (canGoForward()) queue(history_[static_cast<size_t>(index_ + 1)], kNavigationBackForward, 1, nullptr, "", "");
}

std::string WebView::stringByEvaluatingJavaScript(const std::string& script) {
  std::string s = trimWhitespace(script);
  while (!s.empty() && (s.back() == ';' || s.back() == ' ')) s.pop_back();
  // No script is run. The address and the title are answered from the stored page; other scripts
  // are noted in scripts_ as given, and the answer is empty.
  if (s == "document.location.href" || s == "window.location.href") return doc_url_;
  if (s == "document.title") return title_;
  scripts_.push_back(script);
  return {};
}

bool WebView::clickLink(const std::string& href) {
  // The link may be given as the page writes it or in full, so both the text itself and its
  // resolved form are compared. True means the navigation was queued, not that it has loaded.
  std::string wanted = href;
  if (auto base = Url::parse(doc_url_))
    if (auto u = Url::resolve(*base, href)) wanted = u->absoluteString();
  for (const auto& l : links_)
    if (l == href || l == wanted) {
      navigate(l, kNavigationLinkClicked);
      return true;
    }
  return false;
}

void WebView::navigate(const std::string& url, int navigation_type) {
  std::optional<Url> u;
  if (auto base = Url::parse(doc_url_)) u = Url::resolve(*base, url);
  // Without a usable page address the text has to be a complete address by itself; if it is not,
  // nothing happens.
  if (!u) u = Url::parse(url);
  if (!u) return;
  queue(UrlRequest(*u), navigation_type, 0, nullptr, "", "");
}

std::string WebView::dumpDetails() const {
  std::string out = "url=\"" + doc_url_ + "\"";
  if (!title_.empty()) out += " title=\"" + title_ + "\"";
  if (loading_) out += " loading";
  return out;
}

}  // namespace ui
