/*
 * Starts a load either through the HTTP client or, for a file URL, through tasks posted to the
 * main run loop, and reports both through the same delegate. The loading flag gates the events:
 * finish, fail and cancel clear it, and callbacks arriving later test it and do nothing. The
 * callbacks hold shared pointers to the connection, so it outlives the caller's own pointer while
 * they exist. The delegate is a plain pointer and must stay valid until the load ends or is
 * cancelled.
 */
#include "platform/ui/url_connection.h"

#include <fstream>
#include <iterator>

#include "platform/ui/run_loop.h"

namespace ui {

UrlCache& UrlCache::shared() {
  static UrlCache cache;
  return cache;
}

std::shared_ptr<UrlConnection> UrlConnection::start(const UrlRequest& request, UrlConnectionDelegate* delegate,
                                                    HttpClient* client) {
  // The constructor is private, so make_shared cannot be used. The shared pointer must exist
  // before startFile, which calls shared_from_this.
  std::shared_ptr<UrlConnection> c(new UrlConnection());
  c->request_ = request;
  c->delegate_ = delegate;
  c->loading_ = true;
  if (request.url.isFileURL()) {
    c->startFile();
    return c;
  }
  HttpEvents ev;
  // The task's callbacks hold the connection while it loads.
  ev.response = [c](HttpTask&, const UrlResponse& r) {
    c->response_ = r;
    if (c->loading_ && c->delegate_) c->delegate_->connectionDidReceiveResponse(*c, r);
  };
  ev.data = [c](HttpTask&, std::string_view bytes) {
    if (c->loading_ && c->delegate_) c->delegate_->connectionDidReceiveData(*c, bytes);
  };
  ev.finish = [c](HttpTask&) {
    if (!c->loading_) return;
    if (c->delegate_) c->delegate_->connectionWillCacheResponse(*c, c->response_);
    // Cleared before the finish call, so the delegate already sees isLoading() as false there.
    c->loading_ = false;
    if (c->delegate_) c->delegate_->connectionDidFinishLoading(*c);
  };
  ev.fail = [c](HttpTask&, const UrlError& e) { c->fail(e); };
  c->task_ = (client ? *client : HttpClient::shared()).start(request, std::move(ev));
  return c;
}

UrlConnection::~UrlConnection() {
  if (task_) task_->cancel();
}

void UrlConnection::fail(const UrlError& e) {
  if (!loading_) return;
  // Cleared first, so a second failure, or a cancel made from inside the delegate, brings no
  // further event.
  loading_ = false;
  if (delegate_) delegate_->connectionDidFailWithError(*this, e);
}

void UrlConnection::cancel() {
  // Must precede the task's cancel: any failure the task reports in response is then dropped by
  // fail.
  loading_ = false;
  if (task_) task_->cancel();
  task_.reset();
}

void UrlConnection::startFile() {
  auto self = shared_from_this();
  RunLoop::main().post([self] {
    if (!self->loading_) return;
    std::string path = self->request_.url.path();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      self->fail(UrlError::of(kUrlErrorFileDoesNotExist));
      return;
    }
    // The whole file is read before the response so that its length is known; the shared pointer
    // carries the bytes to the next turn without copying them.
    auto bytes = std::make_shared<std::string>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    UrlResponse r;
    r.url = self->request_.url;
    r.mimeType = mimeTypeForExtension(self->request_.url.pathExtension());
    r.expectedContentLength = static_cast<long long>(bytes->size());
    self->response_ = r;
    if (self->delegate_) self->delegate_->connectionDidReceiveResponse(*self, r);
    RunLoop::main().post([self, bytes] {
      // Each turn tests again, since the delegate may have cancelled in the previous one. An empty
      // file brings no data event, only response and finish.
      if (!self->loading_) return;
      if (!bytes->empty() && self->delegate_) self->delegate_->connectionDidReceiveData(*self, *bytes);
      RunLoop::main().post([self] {
        if (!self->loading_) return;
        self->loading_ = false;
        if (self->delegate_) self->delegate_->connectionDidFinishLoading(*self);
      });
    });
  });
}

}  // namespace ui
