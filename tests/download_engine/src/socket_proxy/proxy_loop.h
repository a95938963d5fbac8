// A running engine loop with the device workers and the socket proxy module, for tests: code
// runs on the loop thread through run(), and the proxy's callbacks are recorded in Rec objects
// that the test thread waits on. Loopback helpers give listening sockets and connected peers.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device.h"
#include "asyn_frame/device_reactor.h"
#include "socket_proxy/socket_proxy_interface.h"
#include "tests/common/src/asyn_frame/workers/loop_harness.h"

namespace sptest {

struct Call {
  int err;
  u32 pending;
  u32 bytes;
  s32 accepted;
};

// The callbacks of one operation (or of a group of them), in arrival order.
struct Rec {
  std::vector<Call> calls;
  int tag = 0;
  std::vector<int>* order = nullptr;  // when set, the tag is appended on each call
  std::function<void(const Call&)> then;  // runs on the loop thread inside the callback
};

class ProxyLoop {
 public:
  // The loop of the device-worker tests, with the proxy module started on its thread.
  ProxyLoop() {
    self_ = this;
    loop_.run([] { EXPECT_EQ(init_socket_proxy_module(), 0); });
  }
  ~ProxyLoop() {
    loop_.run([] { uninit_socket_proxy_module(); });
    self_ = nullptr;
  }

  void run(std::function<void()> f) { loop_.run(std::move(f)); }

  bool wait(Rec& r, size_t n = 1) {
    std::unique_lock<std::mutex> hold(mu_);
    return cv_.wait_for(hold, std::chrono::seconds(20), [&] { return r.calls.size() >= n; });
  }
  size_t count(Rec& r) {
    std::lock_guard<std::mutex> hold(mu_);
    return r.calls.size();
  }
  // A few loop cycles, so that a late or doubled callback would show.
  void settle() {
    for (int i = 0; i < 5; ++i) {
      run([] {});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  static void record(void* user_data, const Call& c) {
    auto* r = static_cast<Rec*>(user_data);
    if (r->then) r->then(c);
    {
      std::lock_guard<std::mutex> hold(self_->mu_);
      r->calls.push_back(c);
      if (r->order) r->order->push_back(r->tag);
    }
    self_->cv_.notify_all();
  }

  static int on_connect(int err, u32 pending, void* ud) {
    record(ud, Call{err, pending, 0, -1});
    return 0;
  }
  static int on_accept(int err, u32 pending, s32 sock, void* ud) {
    record(ud, Call{err, pending, 0, sock});
    return 0;
  }
  static int on_send(int err, u32 pending, const char*, u32 n, void* ud) {
    record(ud, Call{err, pending, n, -1});
    return 0;
  }
  static int on_recv(int err, u32 pending, char*, u32 n, void* ud) {
    record(ud, Call{err, pending, n, -1});
    return 0;
  }
  static int on_recvfrom(int err, u32 pending, char*, u32 n, ob_sockaddr*, void* ud) {
    record(ud, Call{err, pending, n, -1});
    return 0;
  }

 private:
  static inline ProxyLoop* self_ = nullptr;
  nbloop::Loop loop_;
  std::mutex mu_;
  std::condition_variable cv_;
};

// A plain listening TCP socket on 127.0.0.1 (test side, blocking).
struct Listener {
  int fd = -1;
  u16 port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  int accept_one() { return ::accept(fd, nullptr, nullptr); }
  ob_sockaddr address() const { return ob_sockaddr{2, htons(port), htonl(INADDR_LOOPBACK)}; }
};

}  // namespace sptest
