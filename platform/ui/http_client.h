// The stand-in UI's HTTP/1.1 client.
//
// One task per request; each hop (the request and every redirect followed) runs on a worker
// thread of its own, which posts its events to the main run loop, where the task's callbacks
// run in order: redirect (at most 10; the callback follows or stops it; stopped, the redirect
// response is delivered as the final one), response, data pieces, then finish or fail. Bodies
// come with Content-Length, chunked or until the close, gzip or deflate decoded on the fly.
// Cookies of the shared cookie store go with each request and Set-Cookie headers go into it.
// The time-out is a timer of the main loop's clock, restarted by every event: a request that
// gets nothing for that long fails with -1001, so a test on the virtual clock moves it.
//
// Only http URLs are fetched: https and every other scheme fail with -1002 and open no
// connection (there is no TLS); with the network check answering no, every request fails with
// -1009. Names resolve through the host map (tests map "x.a.test" to 127.0.0.1), IPv4 literals
// as they stand, anything else with getaddrinfo on the worker.
//
// Threads: start, cancel and the callbacks belong to the main thread. A task's callbacks never
// run inside start(); after cancel() none runs. Destroying the client cancels its hops and joins
// their threads.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ui/run_loop.h"
#include "platform/ui/url_request.h"

namespace ui {

class HttpTask;
class HttpClient;

struct HttpEvents {
  // A redirect: answer true to follow it (next may be changed); unset: follow.
  std::function<bool(HttpTask&, const UrlResponse& redirect, UrlRequest& next)> redirect;
  std::function<void(HttpTask&, const UrlResponse&)> response;
  std::function<void(HttpTask&, std::string_view)> data;
  std::function<void(HttpTask&)> finish;
  std::function<void(HttpTask&, const UrlError&)> fail;
};

class HttpTask : public std::enable_shared_from_this<HttpTask> {
 public:
  struct Hop;
  ~HttpTask();
  void cancel();
  bool isDone() const { return done_; }
  const UrlRequest& originalRequest() const { return original_; }
  const UrlRequest& currentRequest() const { return current_; }
  int redirectCount() const { return redirects_; }
  HttpClient* client() const { return client_; }

  // The client's handling of the end of a task (main thread).
  void failWith(const UrlError& e);
  void finishTask();

 private:
  friend class HttpClient;
  HttpTask() = default;
  void startHop();
  void armTimer();
  void stopHop();

  HttpClient* client_ = nullptr;
  std::shared_ptr<RunLoop> loop_;
  HttpEvents events_;
  UrlRequest original_, current_;
  int redirects_ = 0;
  bool done_ = false;
  std::shared_ptr<Hop> hop_;
  TimerRef timer_;
};

class HttpClient {
 public:
  static HttpClient& shared();
  static void resetShared();
  HttpClient() = default;
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::shared_ptr<HttpTask> start(const UrlRequest& request, HttpEvents events);

  // Test names: host -> IPv4 address text.
  void setHostMap(std::map<std::string, std::string> map);
  // The network seam: a request made while it answers false fails with -1009.
  void setNetworkCheck(std::function<bool()> check) { network_ = std::move(check); }
  bool networkAvailable() const { return !network_ || network_(); }
  int maxRedirects() const { return 10; }
  // Connections the client opened (a test of "no connection").
  int connectionsOpened() const { return connections_.load(); }

 private:
  friend class HttpTask;
  void launch(const std::shared_ptr<HttpTask::Hop>& hop);
 public:
  // The main thread's handling of a hop's events (called from the loop).
  void onResponse(HttpTask& t, const UrlResponse& r);
  void onData(HttpTask& t, const std::string& bytes);
  void onRedirect(HttpTask& t, const UrlResponse& r, const std::string& body);

 private:
  void reap(bool all);

  std::function<bool()> network_;
  std::mutex mu_;
  std::map<std::string, std::string> hosts_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<HttpTask::Hop> hop;
  };
  std::vector<Worker> workers_;
  std::atomic<int> connections_{0};
};

}  // namespace ui
