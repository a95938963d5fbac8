/*
 * Fetches http URLs with one worker thread and one connection per hop, a hop being one request and
 * its response. start() makes a task, startHop() copies what the worker needs into a Hop, and
 * launch() runs runHop() on a thread. The worker blocks on sockets and posts results to the main
 * loop through postToTask(), where HttpClient's handlers call the task's events. A followed
 * redirect starts another hop on the same task. Stopping a hop sets its flag and wakes its poll(),
 * after which its queued posts are dropped.
 */
#include "platform/ui/http_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "interface/ob_socket.h"
#include "platform/ui/cookie_store.h"
#include "platform/ui/ui_text.h"

namespace ui {

// What a task and its worker thread share. Request, cookie and host map are copies completed
// before the thread starts, so the worker reads them without a lock; afterwards they signal
// through the atomics and the eventfd. The task is held weakly, so a running worker does not keep
// an abandoned one alive.
struct HttpTask::Hop {
  UrlRequest req;
  std::string cookie;
  std::map<std::string, std::string> hosts;
  std::weak_ptr<HttpTask> task;
  std::shared_ptr<RunLoop> loop;
  std::atomic<int>* connections = nullptr;
  int cancel_fd = -1;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};

  Hop() { cancel_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
  ~Hop() {
    if (cancel_fd >= 0) close(cancel_fd);
  }
  // The flag is set before the write, so a worker woken by the eventfd already sees it. The
  // counter is never read back, which keeps the descriptor readable and makes later waits return
  // at once.
  void cancel() {
    cancelled.store(true);
    std::uint64_t one = 1;
    ssize_t n = write(cancel_fd, &one, sizeof one);
    (void)n;
  }
};

namespace {

// Caps on what a server can make the worker buffer. The head and chunk-line limits are tested
// between reads, so one read of up to kReadSize may overshoot them; the redirect limit counts
// decoded bytes.
constexpr size_t kHeadLimit = 64 * 1024;
constexpr size_t kLineLimit = 4096;
constexpr size_t kRedirectBodyLimit = 1024 * 1024;
constexpr size_t kReadSize = 64 * 1024;

std::unique_ptr<HttpClient> g_shared;

using Hop = HttpTask::Hop;
using HopRef = std::shared_ptr<Hop>;

// Runs fn on the main loop for the hop's task, unless the hop was cancelled or replaced.
void postToTask(const HopRef& hop, std::function<void(HttpTask&)> fn);

// ---- the worker's side ----

class Connection {
 public:
  explicit Connection(const HopRef& hop) : hop_(hop) {}
  ~Connection() {
    if (sock_ != OB_INVALID_SOCKET) ob_close_socket(sock_);
  }

  // 0, or a platform error code (0 with cancelled() set when cancelled).
  int open(const std::string& host, int port) {
    ob_sockaddr addr{};
    addr.family = OB_AF_INET;
    addr.port = htons(static_cast<std::uint16_t>(port));
    std::string ip = host;
    // A mapped value may be an address or another name to look up. The Host header still carries
    // the URL's own host.
    if (auto it = hop_->hosts.find(asciiLowercase(host)); it != hop_->hosts.end()) ip = it->second;
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) == 1) {
      addr.addr = a.s_addr;
    } else {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      if (getaddrinfo(ip.c_str(), nullptr, &hints, &res) != 0 || !res) return kUrlErrorCannotFindHost;
      addr.addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
      freeaddrinfo(res);
    }
    // The eventfd cannot interrupt getaddrinfo(), so a cancel made during the lookup is noticed
    // here, before a socket is created.
    if (hop_->cancelled) return 0;
    if (ob_create_socket(OB_AF_INET, OB_SOCK_STREAM, 0, &sock_) != 0) return kUrlErrorCannotConnectToHost;
    // Counts attempts: the connection has not succeeded yet at this point.
    hop_->connections->fetch_add(1);
    int r = ob_connect(sock_, &addr);
    if (r == OB_SOCKET_PENDING) {
      if (!wait(POLLOUT)) return 0;
      // Becoming writable means just that the connect has ended; the socket's error tells whether
      // it succeeded.
      r = get_socket_error(sock_);
    }
    return r == 0 ? 0 : kUrlErrorCannotConnectToHost;
  }

  // A send may take part of the bytes, so the offset advances by what was accepted. False covers
  // both an error and a cancel; the caller tells them apart by the hop's flag.
  bool sendAll(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      u32 n = 0;
      int r = ob_send(sock_, bytes.data() + off, static_cast<u32>(bytes.size() - off), &n);
      if (r == OB_SOCKET_PENDING) {
        if (!wait(POLLOUT)) return false;
        continue;
      }
      if (r != 0) return false;
      off += n;
    }
    return true;
  }

  // Reads more into buf_; false at the close, on an error or when cancelled.
  bool fill() {
    char chunk[kReadSize];
    for (;;) {
      u32 n = 0;
      int r = ob_recv(sock_, chunk, sizeof chunk, &n);
      if (r == OB_SOCKET_PENDING) {
        if (!wait(POLLIN)) return false;
        continue;
      }
      if (r != 0 || n == 0) return false;
      buf_.append(chunk, n);
      return true;
    }
  }

  std::string& buf() { return buf_; }
  bool cancelled() const { return hop_->cancelled.load(); }

 private:
  // Blocks without a time limit, because the timeout lives on the main loop: the task's timer
  // fails the task, which cancels the hop and makes the eventfd readable. Cancellation is tested
  // first, so it wins when both descriptors are ready.
  bool wait(short events) {
    pollfd p[2] = {{sock_, events, 0}, {hop_->cancel_fd, POLLIN, 0}};
    for (;;) {
      int r = poll(p, 2, -1);
      if (r < 0) continue;  // EINTR
      if (p[1].revents) return false;
      if (p[0].revents) return true;
    }
  }

  HopRef hop_;
  ob_socket sock_ = OB_INVALID_SOCKET;
  std::string buf_;
};

// Decodes a body (identity, gzip or deflate) and hands the bytes on.
class BodySink {
 public:
  BodySink(const std::string& encoding, std::function<void(std::string)> out) : out_(std::move(out)) {
    std::string e = asciiLowercase(encoding);
    if (e == "gzip" || e == "x-gzip" || e == "deflate") {
      z_ = std::make_unique<z_stream>();
      std::memset(z_.get(), 0, sizeof(z_stream));
      // Adding 16 to the window bits makes zlib expect a gzip header; without it, the zlib wrapper
      // is expected.
      inflateInit2(z_.get(), e == "deflate" ? MAX_WBITS : 16 + MAX_WBITS);
    }
  }
  ~BodySink() {
    if (z_) inflateEnd(z_.get());
  }
  // False when the data cannot be decoded.
  bool put(std::string_view bytes) {
    if (bytes.empty()) return true;
    if (!z_) {
      out_(std::string(bytes));
      return true;
    }
    if (ended_) return true;  // bytes after the end of the stream are ignored
    z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z_->avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    char buf[kReadSize];
    // One piece of input can inflate to far more than buf holds, so the output is drained in
    // rounds and handed on as a single string.
    while (z_->avail_in > 0 && !ended_) {
      z_->next_out = reinterpret_cast<Bytef*>(buf);
      z_->avail_out = sizeof buf;
      int r = inflate(z_.get(), Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END) return false;
      out.append(buf, sizeof buf - z_->avail_out);
      if (r == Z_STREAM_END) ended_ = true;
    }
    if (!out.empty()) out_(std::move(out));
    return true;
  }
  // A compressed body counts as whole once its end marker was decoded. This catches a stream cut
  // short by a close, which readBody() accepts as a normal end.
  bool complete() const { return !z_ || ended_; }

 private:
  std::function<void(std::string)> out_;
  std::unique_ptr<z_stream> z_;
  bool ended_ = false;
};

struct Head {
  int status = 0;
  HeaderList headers;
};

// Parses "HTTP/1.x CODE reason" and the header lines; false when it is not HTTP.
bool parseHead(const std::string& text, Head* h) {
  size_t eol = text.find("\r\n");
  std::string line = text.substr(0, eol);
  if (line.compare(0, 5, "HTTP/") != 0) return false;
  auto sp = line.find(' ');
  // Three characters must follow the space: in "HTTP/1.1 200 OK" the space is at 8 and the code is
  // taken from 9 to 11.
  if (sp == std::string::npos || sp + 4 > line.size()) return false;
  std::string code = line.substr(sp + 1, 3);
  for (char c : code)
    if (c < '0' || c > '9') return false;
  h->status = std::atoi(code.c_str());
  size_t at = eol == std::string::npos ? text.size() : eol + 2;
  while (at < text.size()) {
    size_t e = text.find("\r\n", at);
    std::string l = text.substr(at, e == std::string::npos ? std::string::npos : e - at);
    at = e == std::string::npos ? text.size() : e + 2;
    if (l.empty()) break;
    auto colon = l.find(':');
    // One line without a name and colon rejects the whole head. Repeated headers are kept as
    // separate entries, in the order received.
    if (colon == std::string::npos || colon == 0) return false;
    h->headers.emplace_back(trimWhitespace(l.substr(0, colon)), trimWhitespace(l.substr(colon + 1)));
  }
  return true;
}

UrlResponse makeResponse(const Url& url, const Head& h) {
  UrlResponse r;
  r.url = url;
  r.statusCode = h.status;
  r.headers = h.headers;
  std::string ct = headerValue(h.headers, "Content-Type");
  std::string type = asciiLowercase(trimWhitespace(ct.substr(0, ct.find(';'))));
  r.mimeType = type.empty() ? mimeTypeForExtension(url.pathExtension()) : type;
  // The position is found in a lower-cased copy and the value cut from the original: 'text/html;
  // charset="GBK"' loses its quotes and becomes "gbk".
  auto cs = asciiLowercase(ct).find("charset=");
  if (cs != std::string::npos) {
    std::string v = ct.substr(cs + 8);
    v = v.substr(0, v.find(';'));
    if (!v.empty() && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
    r.textEncodingName = asciiLowercase(trimWhitespace(v));
  }
  std::string len = headerValue(h.headers, "Content-Length");
  // With a content encoding, Content-Length counts compressed bytes, which would not match the
  // decoded bytes passed to the data event, so the expected length is left unset.
  if (!len.empty() && headerValue(h.headers, "Content-Encoding").empty()) r.expectedContentLength = std::atoll(len.c_str());
  return r;
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

std::string requestText(const UrlRequest& req, const std::string& cookie) {
  const Url& u = req.url;
  std::string target = u.encodedPath() + (u.hasQuery() ? "?" + u.query() : "");
  std::string host = u.host();
  // An IPv6 literal needs brackets, or its colons would be confused with the port separator.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  if (u.port() >= 0 && u.port() != 80) host += ":" + std::to_string(u.port());
  std::string out = req.method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  // Writes a default when the request has no header of that name, so the caller's value replaces
  // it and is not sent twice.
  auto add = [&](const char* name, const std::string& value) {
    if (headerValue(req.headers, name).empty()) out += std::string(name) + ": " + value + "\r\n";
  };
  add("User-Agent", "nubisk-ui/1.0");
  add("Accept", "*/*");
  add("Accept-Language", "zh-cn");
  add("Accept-Encoding", "gzip, deflate");
  if (!cookie.empty()) add("Cookie", cookie);
  // These two headers are left out because the function writes its own: the length from the actual
  // body, and "close" because a connection serves one hop.
  for (const auto& [k, v] : req.headers)
    if (!equalsIgnoringCase(k, "Connection") && !equalsIgnoringCase(k, "Content-Length")) out += k + ": " + v + "\r\n";
  // A POST with an empty body still states a length of 0, so the server does not wait for one.
  if (!req.body.empty() || req.method == "POST") out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  return out + req.body;
}

void failHop(const HopRef& hop, int code) {
  postToTask(hop, [code](HttpTask& t) { t.failWith(UrlError::of(code)); });
}

// Hands exactly n more body bytes to the sink; 0 or an error code (0 when cancelled).
int copyExact(Connection& c, unsigned long long n, BodySink& sink) {
  // Bytes that arrived together with the head are already in buf and are used before reading more.
  // Anything beyond n stays there, where the chunk loop finds the next line. As a cancel also
  // gives 0, callers must look at the hop's flag before trusting success.
  std::string& buf = c.buf();
  while (n > 0) {
    if (buf.empty() && !c.fill()) return c.cancelled() ? 0 : kUrlErrorNetworkConnectionLost;
    size_t take = static_cast<size_t>(std::min<unsigned long long>(n, buf.size()));
    if (!sink.put(std::string_view(buf).substr(0, take))) return kUrlErrorCannotDecodeContentData;
    buf.erase(0, take);
    n -= take;
  }
  return 0;
}

// Reads the body into the sink by the response's framing; 0 or an error code.
int readBody(Connection& c, const Head& h, const std::string& method, BodySink& sink) {
  // These responses carry no body whatever their headers say; reading on would wait for bytes that
  // never come.
  if (method == "HEAD" || h.status / 100 == 1 || h.status == 204 || h.status == 304) return 0;
  std::string& buf = c.buf();
  // Chunked framing is tested first, so a Content-Length sent beside it is ignored.
  if (asciiLowercase(headerValue(h.headers, "Transfer-Encoding")).find("chunked") != std::string::npos) {
    for (;;) {
      size_t eol;
      while ((eol = buf.find("\r\n")) == std::string::npos) {
        if (buf.size() > kLineLimit) return kUrlErrorBadServerResponse;
        if (!c.fill()) return c.cancelled() ? 0 : kUrlErrorNetworkConnectionLost;
      }
      std::string line = buf.substr(0, eol);
      buf.erase(0, eol + 2);
      char* end = nullptr;
      // Parsing stops at the first character that is not a hex digit, so a chunk extension is
      // ignored: "1a;x=1" means 26 bytes. A line without digits, or a size above 2^40, is refused.
      unsigned long long size = std::strtoull(line.c_str(), &end, 16);
      if (end == line.c_str() || size > (1ull << 40)) return kUrlErrorBadServerResponse;
      if (size == 0) return 0;  // trailers are not read: the connection closes
      if (int r = copyExact(c, size, sink)) return r;
      // The line break closing a chunk may arrive in a later read, and has to be removed before
      // the next size line is parsed.
      while (buf.size() < 2)
        if (!c.fill()) return c.cancelled() ? 0 : kUrlErrorNetworkConnectionLost;
      if (buf.compare(0, 2, "\r\n") != 0) return kUrlErrorBadServerResponse;
      buf.erase(0, 2);
    }
  }
  std::string len = headerValue(h.headers, "Content-Length");
  if (!len.empty()) {
    char* end = nullptr;
    unsigned long long left = std::strtoull(len.c_str(), &end, 10);
    if (end == len.c_str()) return kUrlErrorBadServerResponse;
    return copyExact(c, left, sink);
  }
  for (;;) {
    if (!buf.empty()) {
      if (!sink.put(buf)) return kUrlErrorCannotDecodeContentData;
      buf.clear();
    }
    if (!c.fill()) return 0;  // the close ends the body
  }
}

void runHop(const HopRef& hop) {
  const UrlRequest& req = hop->req;
  Connection c(hop);
  int r = c.open(req.url.host(), req.url.effectivePort());
  // Must come before the test of r, since open() also returns 0 when cancelled and the socket may
  // then be unconnected.
  if (hop->cancelled) return;
  if (r != 0) return failHop(hop, r);
  if (!c.sendAll(requestText(req, hop->cookie))) {
    if (!hop->cancelled) failHop(hop, kUrlErrorNetworkConnectionLost);
    return;
  }
  std::string& buf = c.buf();
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kHeadLimit) return failHop(hop, kUrlErrorBadServerResponse);
    if (!c.fill()) {
      // A close before any byte is a lost connection; a close in the middle of the head is a bad
      // response.
      if (!hop->cancelled) failHop(hop, buf.empty() ? kUrlErrorNetworkConnectionLost : kUrlErrorBadServerResponse);
      return;
    }
  }
  Head head;
  // The two extra bytes keep the last header's line break; the erase below drops the blank line as
  // well, leaving buf at the first body byte.
  if (!parseHead(buf.substr(0, end + 2), &head)) return failHop(hop, kUrlErrorBadServerResponse);
  buf.erase(0, end + 4);
  UrlResponse resp = makeResponse(req.url, head);
  std::string encoding = headerValue(head.headers, "Content-Encoding");
  // A redirect's body is collected rather than streamed, because the main thread decides later
  // whether to follow it or to deliver it as the final response. A redirect status without
  // Location is treated as an ordinary response.
  if (isRedirect(head.status) && !headerValue(head.headers, "Location").empty()) {
    auto body = std::make_shared<std::string>();
    bool too_big = false;
    BodySink sink(encoding, [&](std::string s) {
      if (body->size() + s.size() > kRedirectBodyLimit) too_big = true;
      else *body += s;
    });
    int br = readBody(c, head, req.method, sink);
    if (hop->cancelled) return;
    if (br != 0 || too_big) return failHop(hop, br != 0 ? br : kUrlErrorBadServerResponse);
    postToTask(hop, [resp, body](HttpTask& t) { t.client()->onRedirect(t, resp, *body); });
    return;
  }
  // Posted before the body is read, so the response event comes ahead of the data as long as the
  // loop runs its posts in order.
  postToTask(hop, [resp](HttpTask& t) { t.client()->onResponse(t, resp); });
  BodySink sink(encoding, [&](std::string s) {
    // The shared pointer lets the closure be copied without copying the bytes.
    auto piece = std::make_shared<std::string>(std::move(s));
    postToTask(hop, [piece](HttpTask& t) { t.client()->onData(t, *piece); });
  });
  int br = readBody(c, head, req.method, sink);
  if (hop->cancelled) return;
  if (br == 0 && !sink.complete()) br = kUrlErrorCannotDecodeContentData;
  if (br != 0) return failHop(hop, br);
  postToTask(hop, [](HttpTask& t) { t.finishTask(); });
}

// The flag is tested here to spare a useless post, and again on the loop because the hop may be
// stopped while the closure waits in the queue. The locked pointer keeps the task alive while fn
// runs.
void postToTask(const HopRef& hop, std::function<void(HttpTask&)> fn) {
  if (hop->cancelled) return;
  hop->loop->post([hop, fn = std::move(fn)] {
    std::shared_ptr<HttpTask> t = hop->task.lock();
    if (!t || t->isDone() || hop->cancelled) return;
    fn(*t);
  });
}

}  // namespace

// ---- the main thread's side ----

HttpTask::~HttpTask() { stopHop(); }

// Does not wait for the thread: the worker holds its own reference to the Hop, winds down by
// itself and is joined later by reap().
void HttpTask::stopHop() {
  if (hop_) {
    hop_->cancel();
    hop_.reset();
  }
  if (timer_) {
    timer_->invalidate();
    timer_.reset();
  }
}

// Silent, unlike failWith(): no event is called, and the handlers are released.
void HttpTask::cancel() {
  if (done_) return;
  done_ = true;
  stopHop();
  events_ = {};
}

// Called at the start of a hop and again for the response and each piece of data, so the timeout
// measures silence, not total time: with 10 seconds, a download lasting minutes goes on while data
// keeps coming. Zero or less means 60 seconds.
void HttpTask::armTimer() {
  if (timer_) timer_->invalidate();
  double t = current_.timeout > 0 ? current_.timeout : 60.0;
  std::weak_ptr<HttpTask> weak = weak_from_this();
  timer_ = loop_->scheduleTimer(t, false, [weak](Timer&) {
    if (auto self = weak.lock()) self->failWith(UrlError::of(kUrlErrorTimedOut));
  });
}

void HttpTask::failWith(const UrlError& e) {
  if (done_) return;
  // Set before the event runs, so a cancel() or second failure from inside the handler returns at
  // once. The events are moved out first, and keep holds the task in case the handler drops the
  // last outside reference.
  done_ = true;
  stopHop();
  HttpEvents ev = std::move(events_);
  events_ = {};
  auto keep = shared_from_this();
  if (ev.fail) ev.fail(*this, e);
}

void HttpTask::finishTask() {
  if (done_) return;
  done_ = true;
  stopHop();
  HttpEvents ev = std::move(events_);
  events_ = {};
  auto keep = shared_from_this();
  if (ev.finish) ev.finish(*this);
}

void HttpTask::startHop() {
  if (hop_) hop_->cancel();
  if (!client_->networkAvailable()) {
    std::weak_ptr<HttpTask> weak = weak_from_this();
    // Posted instead of called directly, so that start() has returned the task before its fail
    // event arrives.
    loop_->post([weak] {
      if (auto t = weak.lock()) t->failWith(UrlError::of(kUrlErrorNotConnectedToInternet));
    });
    return;
  }
  if (current_.url.scheme() != "http" || current_.url.host().empty()) {
    std::weak_ptr<HttpTask> weak = weak_from_this();
    loop_->post([weak] {
      if (auto t = weak.lock()) t->failWith(UrlError::of(kUrlErrorUnsupportedURL));
    });
    return;
  }
  auto hop = std::make_shared<Hop>();
  hop->req = current_;
  // A Cookie header set by the caller takes the place of the store's cookies.
  if (headerValue(current_.headers, "Cookie").empty())
    hop->cookie = CookieStore::shared().cookieHeaderForURL(current_.url);
  {
    std::lock_guard<std::mutex> lock(client_->mu_);
    hop->hosts = client_->hosts_;
  }
  hop->task = weak_from_this();
  hop->loop = loop_;
  // A plain pointer into the client is enough, since the client's destructor joins the workers
  // before its members go.
  hop->connections = &client_->connections_;
  hop_ = hop;
  // Armed before the thread starts, so name lookup and connecting count against the timeout too.
  armTimer();
  client_->launch(hop);
}

HttpClient& HttpClient::shared() {
  if (!g_shared) g_shared = std::make_unique<HttpClient>();
  return *g_shared;
}

void HttpClient::resetShared() { g_shared.reset(); }

HttpClient::~HttpClient() { reap(true); }

void HttpClient::setHostMap(std::map<std::string, std::string> map) {
  std::lock_guard<std::mutex> lock(mu_);
  hosts_.clear();
  // Lower-cased to match the lookup in Connection::open(). Hops already started keep the copy they
  // took.
  for (auto& [k, v] : map) hosts_[asciiLowercase(k)] = v;
}

// Joins finished workers, or with all cancels and joins the running ones too. Every cancel is sent
// before the first join, so they wind down together, and joining happens outside the lock so a
// slow one does not block other users of mu_.
void HttpClient::reap(bool all) {
  std::vector<Worker> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || it->hop->finished.load()) {
        if (all) it->hop->cancel();
        done.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : done)
    if (w.thread.joinable()) w.thread.join();
}

void HttpClient::launch(const std::shared_ptr<HttpTask::Hop>& hop) {
  reap(false);
  std::thread t([hop] {
    runHop(hop);
    // Set as the thread's last step, so the join in reap(false) hardly waits.
    hop->finished.store(true);
  });
  std::lock_guard<std::mutex> lock(mu_);
  workers_.push_back({std::move(t), hop});
}

// The caller must keep the returned pointer: hops and timers refer to the task weakly, so dropping
// it destroys the task and stops the request without an event.
std::shared_ptr<HttpTask> HttpClient::start(const UrlRequest& request, HttpEvents events) {
  std::shared_ptr<HttpTask> t(new HttpTask());
  t->client_ = this;
  t->loop_ = RunLoop::mainShared();
  t->events_ = std::move(events);
  t->original_ = request;
  t->current_ = request;
  t->startHop();
  return t;
}

void HttpClient::onResponse(HttpTask& t, const UrlResponse& r) {
  t.armTimer();
  // Stored before the event, so a request started from the handler already sends the new cookies.
  CookieStore::shared().setCookiesFromHeaders(r.headers, r.url);
  auto keep = t.shared_from_this();
  if (t.events_.response) t.events_.response(t, r);
}

void HttpClient::onData(HttpTask& t, const std::string& bytes) {
  t.armTimer();
  auto keep = t.shared_from_this();
  if (t.events_.data) t.events_.data(t, bytes);
}

void HttpClient::onRedirect(HttpTask& t, const UrlResponse& r, const std::string& body) {
  auto keep = t.shared_from_this();
  // Has to precede startHop(), which reads the store for the next hop's Cookie header.
  CookieStore::shared().setCookiesFromHeaders(r.headers, r.url);
  auto next_url = Url::resolve(t.current_.url, headerValue(r.headers, "Location"));
  // A redirect counts once its Location resolves, whether or not it is then followed.
  if (next_url && ++t.redirects_ > maxRedirects()) {
    t.failWith(UrlError::of(kUrlErrorTooManyRedirects));
    return;
  }
  bool follow = false;
  UrlRequest next = t.current_;
  if (next_url) {
    next.url = *next_url;
    next.mainDocumentURL.clear();
    // 303 turns any method into GET, while 301 and 302 do so for POST; 307 and 308 repeat the
    // request with method and body intact.
    if (r.statusCode == 303 || ((r.statusCode == 301 || r.statusCode == 302) && next.method == "POST")) {
      next.method = "GET";
      next.body.clear();
    }
    // Without a redirect event the redirect is followed. The handler may cancel the task, hence
    // the test after it and after each event below.
    follow = t.events_.redirect ? t.events_.redirect(t, r, next) : true;
    if (t.isDone()) return;
  }
  if (follow) {
    t.current_ = next;
    t.startHop();
    return;
  }
  // Not followed: the redirect's own response is the final one.
  if (t.events_.response) t.events_.response(t, r);
  if (t.isDone()) return;
  if (!body.empty() && t.events_.data) t.events_.data(t, body);
  if (t.isDone()) return;
  t.finishTask();
}

}  // namespace ui
