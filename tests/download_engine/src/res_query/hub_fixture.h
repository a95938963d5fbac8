// What the hub query tests share: the fake hub (fake_hub.py) with its script and its log of
// decoded requests, an engine loop with the socket proxy and the hub query module whose hubs
// all point at the fake, the test clock, and a recorder that writes every answer and every
// source handed over as one line of text.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nb_engine.h"
#include "nb_test_support.h"
#include "res_query/res_query_interface.h"

namespace hubtest {

// One logged request: conn, n, cmd, seq, error, request_line, host and f.<field>.
using Request = std::map<std::string, std::string>;

// A fake server in Python (a program below the repository: "SCRIPT LOG" as its arguments).
class FakeServer {
 public:
  // extra: arguments after SCRIPT and LOG.
  explicit FakeServer(const std::string& program, const std::vector<std::string>& extra = {});
  bool up() const { return port_ > 0; }
  int port() const { return port_; }
  // The words of the fake's ready line after "ready" (several ports, for a fake with several).
  std::vector<int> ports() const;
  // The answers, as the fake reads them (a JSON object by command).
  void script(const std::string& json) const;
  std::vector<Request> requests() const;
  std::string path(const std::string& name) const { return dir_.file(name); }

 private:
  nbtest::TempDir dir_;
  std::unique_ptr<nbtest::HelperProcess> proc_;
  int port_ = -1;
};

// The fake hub (fake_hub.py).
class FakeHub : public FakeServer {
 public:
  FakeHub();
  // Settings that send every hub's commands to this fake.
  std::vector<std::pair<std::string, std::string>> settings() const;
};

// Settings that send every report of the engine (the four classic devices and the embedded
// one) to a fake statistics server.
std::vector<std::pair<std::string, std::string>> report_settings(const FakeServer& stat);
// One device on 127.0.0.1 with this hardware address (so there is a peer id, which every report
// carries) and the network up.
void bring_network_up(const u8 (&mac)[6]);

// A module the loop starts after the socket proxy (and stops before it).
struct Module {
  int (*init)(void);
  int (*uninit)(void);
};

// The answers and sources, one line each, in the order they came (loop thread only).
struct Recorder {
  std::vector<std::string> lines;
  static Recorder* self;

  static int shub(void* ud, s32 error, u32 no_result, u64 size, const u8* cid, const u8* gcid,
                  u32 level, const u8* bcids, u32 bcid_bytes, u32 block_size, u8 extra,
                  const char* suffix, u32 control);
  static int phub(void* ud, s32 error, u32 result, u32 interval);
  static int tracker(void* ud, s32 error, u32 result, u32 interval, u32 cookie);
  static int bt_info(void* ud, s32 error, u32 result, u32 has_info, u64 size, const u8* cid,
                     const u8* gcid, u32 level, const u8* bcids, u32 bcid_bytes, u32 block_size,
                     u32 value);
  static int cdn(s32 error, void* ud, u32 no_result, u32 is_end, const char* host, u16 port);
  static int add_server(void* ud, const char* url, u32 url_len, const char* ref, u32 ref_len,
                        u32 is_origin, u32 type);
  static int add_peer(void* ud, const char* peer_id, const u8* gcid, u64 size, u8 capability,
                      u32 ip, u16 tcp, u16 udp, u8 level, u8 kind);
};

// The engine loop with the socket proxy and the modules given (by default the hub queries with
// the recorder registered as their add-resource handlers), the settings seeded first, the test
// clock on.
class HubLoop {
 public:
  explicit HubLoop(const FakeHub& hub, const std::vector<std::pair<std::string, std::string>>& more = {});
  HubLoop(const std::vector<std::pair<std::string, std::string>>& settings,
          const std::vector<Module>& modules);
  ~HubLoop();
  bool up() const { return started_; }
  void run(std::function<void()> f);
  // Evaluates cond on the loop thread until it holds (true) or 20 s pass (false).
  bool wait_until(std::function<bool()> cond, int timeout_ms = 20000);
  // A few loop passes, so that anything due now has run.
  void settle();
  // Moves the test clock and lets the loop see it.
  void advance(u32 ms);
  std::vector<std::string> lines();

 private:
  bool started_ = false;
  Recorder recorder_;
  std::vector<Module> modules_;
  std::unique_ptr<nbtest::EngineHarness> engine_;
};

std::string hex(const u8* bytes, u32 n);
std::string hex_of(const std::string& bytes);
// The user data of the tests' queries.
extern int g_user_a;
extern int g_user_b;

}  // namespace hubtest
