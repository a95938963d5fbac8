// What the transfer layer's tests share: an engine loop with the device workers and the socket
// proxy (the layer itself is started by the test, after its settings), the
// test clock, a fixed peer id, the fake SN server and plain UDP sockets on 127.0.0.1 that play
// other hosts.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device_reactor.h"
#include "common/list.h"
#include "common/map.h"
#include "common/ob_local_ip.h"
#include "common/ob_peer_capability.h"
#include "common/ob_peerid.h"
#include "common/ob_settings.h"
#include "common/range.h"
#include "common/set.h"
#include "common/sha1.h"
#include "interface/ob_network.h"
#include "interface/ob_os.h"
#include "nb_engine.h"
#include "nb_hex.h"
#include "nb_test_support.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"
#include "socket_proxy/socket_proxy_interface.h"

namespace ptltest {

// The peer id the tests' engine has: the hardware address 02:00:00:00:00:01.
constexpr const char* kOwnPeerId = "020000000001003V";

inline u32 loopback() { return htonl(INADDR_LOOPBACK); }

// Bytes as lowercase hex, as the fake servers log packets.
inline std::string hex(std::string_view bytes) { return nbtest::to_hex(bytes); }
using nbtest::sha1_hex;

// The file's finished lines only (a last line without its line end left out): for a log that
// another process is still writing, where a read can land in the middle of a line.
inline std::vector<std::string> read_complete_lines(const std::string& path) {
  std::string text = nbtest::read_file(path);
  const size_t end = text.rfind('\n');
  text.resize(end == std::string::npos ? 0 : end + 1);
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// The ptl_peer tool of this build (NB_BUILD_DIR).
inline std::string peer_tool() {
  const char* build = getenv("NB_BUILD_DIR");
  return std::string(build ? build : ".") + "/tests/download_engine/src/p2p_transfer_layer/ptl_peer";
}

// Lines of a running helper's --out file that start with prefix, once count of them are there
// (or timeout_s of real time have passed).
inline std::vector<std::string> lines_from(const std::string& path, const std::string& prefix,
                                           size_t count, int timeout_s = 60) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  std::vector<std::string> found;
  while (std::chrono::steady_clock::now() < until) {
    found.clear();
    for (const std::string& l : read_complete_lines(path))
      if (l.rfind(prefix, 0) == 0) found.push_back(l);
    if (found.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return found;
}

// The loop with the socket proxy on the shared engine harness; the interface list holds one
// interface on 127.0.0.1 with the hardware address of kOwnPeerId and the layer's bind seam is
// on 127.0.0.1. The layer itself is started by the test (start_layer) and stopped before the
// socket proxy; the sockets the workers still held are released after the loop has stopped.
class Loop {
 public:
  Loop()
      : engine_({nbtest::base_modules(), network_step(), nbtest::device_module(),
                 nbtest::loop({nbtest::socket_proxy(), layer_step()})}) {}

  void run(std::function<void()> f) { engine_.run(std::move(f)); }

  // Starts the layer on the loop; its answer.
  int start_layer() {
    int ret = -1;
    run([&] {
      ret = init_ptl_modular();
      layer_up_ = ret == 0;
    });
    return ret;
  }
  // Stops the layer on the loop; first runs in the same loop turn just before the stop.
  void stop_layer(std::function<void()> first = {}) {
    run([&] {
      if (first) first();
      if (layer_up_) uninit_ptl_modular();
      layer_up_ = false;
    });
  }

  // Evaluates cond on the loop thread until it holds or the time (real) runs out.
  bool wait_until(std::function<bool()> cond, int timeout_ms = 10000) {
    return engine_.wait_until(std::move(cond), timeout_ms);
  }
  // A few loop cycles, so that anything due would have run.
  void settle() {
    for (int i = 0; i < 5; ++i) {
      run([] {});
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  nbtest::EngineHarness& engine() { return engine_; }

 private:
  static nbtest::EngineStep network_step() {
    return {"transfer layer network",
            [] {
              ob_net_interface eth{};
              std::strcpy(eth.name, "eth0");
              eth.ipv4 = loopback();
              eth.is_up = 1;
              eth.has_mac = 1;
              const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x01};
              std::memcpy(eth.mac, mac, 6);
              ob_test_set_interfaces(&eth, 1);
              peerid_test_reset();
              ob_set_local_ip(loopback());
              ptl_test_set_bind_address(loopback());
              return 0;
            },
            [] {
              force_close_ptl_modular_res();
              ptl_test_set_bind_address(0);
              ob_test_set_net_type(OB_NET_TYPE_UNKNOWN);
              ob_test_reset_interfaces();
              peerid_test_reset();
              ob_set_local_ip(0);
            }};
  }
  static nbtest::EngineStep layer_step() {
    return {"transfer layer", [] { return 0; },
            [] {
              if (layer_up_) uninit_ptl_modular();
              layer_up_ = false;
            }};
  }

  nbtest::EngineHarness engine_;
  static inline bool layer_up_ = false;
};

class TestClock {
 public:
  TestClock() {
    u32 now = 0;
    ob_time_ms(&now);
    ob_test_clock_enable(now);
  }
  ~TestClock() { ob_test_clock_disable(); }
  void advance(u32 ms) { ob_test_clock_advance(ms); }
};

// A plain UDP socket on 127.0.0.1 (the test's side: another host, a forger).
class UdpPeer {
 public:
  UdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = loopback();
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpPeer() { ::close(fd_); }
  u16 port() const { return port_; }
  void send_to(u16 port, const std::string& bytes) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = loopback();
    a.sin_port = htons(port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram within timeout_ms (real time), or empty.
  std::string receive(int timeout_ms = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[2048];
    while (std::chrono::steady_clock::now() < until) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) return std::string(buf, static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_ = -1;
  u16 port_ = 0;
};

// One datagram as the fake SN logged it.
struct SnLine {
  std::string direction;  // "recv" or "sent"
  int code = -1;
  u16 port = 0;           // the other side's
  size_t length = 0;
  std::string bytes;
};

inline std::vector<std::string> fake_sn_argv(const std::string& log, std::vector<std::string> runner,
                                             const std::vector<std::string>& extra) {
  runner.push_back("/usr/bin/python3");
  runner.push_back(nbtest::source_dir() + "/tests/download_engine/src/p2p_transfer_layer/servers/fake_sn.py");
  runner.push_back(log);
  runner.insert(runner.end(), extra.begin(), extra.end());
  return runner;
}

// The fake SN server, on 127.0.0.1 unless runner (a namespace's "ip netns exec" prefix, say) and
// extra arguments ("--bind", ...) say otherwise; control() reaches it on loopback only.
class FakeSn {
 public:
  explicit FakeSn(const nbtest::TempDir& dir, const std::vector<std::string>& runner = {},
                  const std::vector<std::string>& extra = {})
      : log_(dir.file("sn.log")), proc_(fake_sn_argv(log_, runner, extra)) {
    if (!proc_.wait_ready()) return;
    std::istringstream words(proc_.ready_words());
    words >> port_ >> control_port_;
  }
  bool up() const { return port_ != 0; }
  u16 port() const { return port_; }
  // Points the engine's SN server settings at this server.
  void configure() const {
    settings_set_str_item("p2p_setting.net_server_addr", "127.0.0.1");
    settings_set_int_item("p2p_setting.net_server_port", port_);
  }
  // Sends one control line; true on "ok".
  bool control(const std::string& line) {
    control_.send_to(control_port_, line);
    return control_.receive() == "ok";
  }
  std::vector<SnLine> lines() const {
    std::vector<SnLine> out;
    for (const std::string& l : read_complete_lines(log_)) {
      std::istringstream in(l);
      SnLine s;
      std::string addr, hexbytes;
      in >> s.direction >> s.code >> addr >> s.length >> hexbytes;
      s.port = static_cast<u16>(std::stoi(addr.substr(addr.find(':') + 1)));
      const std::vector<u8> bytes = nbtest::from_hex(hexbytes);
      s.bytes.assign(bytes.begin(), bytes.end());
      out.push_back(s);
    }
    return out;
  }
  // The datagrams received with that code, in order.
  std::vector<SnLine> received(int code) const {
    std::vector<SnLine> out;
    for (const SnLine& s : lines()) {
      if (s.direction == "recv" && s.code == code) out.push_back(s);
    }
    return out;
  }
  // Waits (real time) until at least n datagrams of that code have arrived.
  bool wait_received(int code, size_t n, int timeout_ms = 10000) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
      if (received(code).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Registers another client with the server from the test's own socket.
  void register_peer(UdpPeer& peer, const std::string& peerid);

 private:
  std::string log_;
  nbtest::HelperProcess proc_;
  u16 port_ = 0;
  u16 control_port_ = 0;
  UdpPeer control_;
};

// A TCP listener on 127.0.0.1 (another host the engine connects to).
class TcpListener {
 public:
  TcpListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = loopback();
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~TcpListener() {
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  u16 port() const { return port_; }
  // The next connection within timeout_ms (real time), or -1.
  int accept(int timeout_ms = 10000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c >= 0) {
        timeval tv{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        accepted_.push_back(c);
        return c;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

 private:
  int fd_ = -1;
  u16 port_ = 0;
  std::vector<int> accepted_;
};

// Up to n bytes from a connected socket (fewer when it ends or times out).
inline std::string read_exactly(int fd, size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Datagram pieces, little-endian.
inline std::string u8s(u8 v) { return std::string(1, static_cast<char>(v)); }
inline std::string u16s(u16 v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }
inline std::string u32s(u32 v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}
inline std::string u64s(u64 v) { return u32s(static_cast<u32>(v)) + u32s(static_cast<u32>(v >> 32)); }
inline std::string pid(const std::string& id) { return u32s(16) + id; }
inline std::string ipv4(u32 network_order) {
  return std::string(reinterpret_cast<const char*>(&network_order), 4);
}

inline void FakeSn::register_peer(UdpPeer& peer, const std::string& peerid) {
  peer.send_to(port_, u32s(59) + u8s(1) + pid(peerid) + u32s(0));
  EXPECT_EQ(peer.receive().size(), 38u);  // the get-my-SN answer
}

}  // namespace ptltest
