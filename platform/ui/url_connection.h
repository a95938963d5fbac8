// URL connections and the shared URL cache of the stand-in UI.
//
// A connection loads one request and tells its delegate, on later turns of the main loop:
// the response (an HTTP status code for http URLs; for a file: URL status 0 and the MIME type
// of its extension, the bytes read from the disk), the data, then finish or fail (code and
// description). Redirects are followed. After cancel no event comes. The delegate's will-cache
// is asked before finish; there is no cache, so its answer changes nothing, and the shared
// cache's remove-all does nothing but count.
//
// Threads: main thread only. The delegate is not owned; a running connection keeps itself.
#pragma once

#include <memory>
#include <string_view>

#include "platform/ui/http_client.h"
#include "platform/ui/url_request.h"

namespace ui {

class UrlConnection;

class UrlConnectionDelegate {
 public:
  virtual ~UrlConnectionDelegate() = default;
  virtual void connectionDidReceiveResponse(UrlConnection&, const UrlResponse&) {}
  virtual void connectionDidReceiveData(UrlConnection&, std::string_view) {}
  virtual void connectionDidFailWithError(UrlConnection&, const UrlError&) {}
  virtual void connectionDidFinishLoading(UrlConnection&) {}
  // Answer false to keep the response out of a cache (the platform's nil).
  virtual bool connectionWillCacheResponse(UrlConnection&, const UrlResponse&) { return true; }
};

class UrlConnection : public std::enable_shared_from_this<UrlConnection> {
 public:
  // Starts at once; the events follow on later turns. client: the shared one when null.
  static std::shared_ptr<UrlConnection> start(const UrlRequest& request, UrlConnectionDelegate* delegate,
                                              HttpClient* client = nullptr);
  ~UrlConnection();
  void cancel();
  bool isLoading() const { return loading_; }
  const UrlRequest& originalRequest() const { return request_; }

 private:
  UrlConnection() = default;
  void startFile();
  void fail(const UrlError& e);

  UrlRequest request_;
  UrlConnectionDelegate* delegate_ = nullptr;
  std::shared_ptr<HttpTask> task_;
  UrlResponse response_;
  bool loading_ = false;
};

class UrlCache {
 public:
  static UrlCache& shared();
  void removeAllCachedResponses() { ++removals_; }
  int removals() const { return removals_; }

 private:
  int removals_ = 0;
};

}  // namespace ui
