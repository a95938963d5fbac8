/*
 * Runs the hub query modules on a real loop against scripted Python servers and turns their
 * callbacks into lines of text that a test can compare. A test writes the server's script, builds
 * a HubLoop whose settings point the hubs at that server, starts queries through run() and reads
 * the outcome from lines() and requests(). The callbacks are plain static functions, so they reach
 * the current recorder through Recorder::self, which allows one HubLoop at a time. Time stands
 * under the test's control once the loop is up: advance() moves it and lets the loop catch up.
 */
#include "hub_fixture.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device_reactor.h"
#include "common/list.h"
#include "common/map.h"
#include "common/ob_local_ip.h"
#include "common/ob_settings.h"
#include "common/ob_utility.h"
#include "common/range.h"
#include "common/ob_peerid.h"
#include "common/set.h"
#include "interface/ob_network.h"
#include "interface/ob_os.h"
#include "res_query/res_query_test.h"
#include "nb_engine.h"
#include "reporter/reporter_interface.h"
#include "socket_proxy/socket_proxy_interface.h"

namespace hubtest {

// Only the addresses of these two matter: a test passes one as user data, and who() names it in
// the recorded line.
int g_user_a = 0;
int g_user_b = 0;
// Set before the engine starts and cleared after it is gone; record() drops lines while it is
// null.
Recorder* Recorder::self = nullptr;

namespace {

const char* who(void* ud) {
  if (ud == &g_user_a) return "a";
  if (ud == &g_user_b) return "b";
  return "?";
}

// There is no lock: the callbacks append on the loop, so other threads must read through lines(),
// which copies there.
void record(const std::string& line) {
  if (Recorder::self != nullptr) Recorder::self->lines.push_back(line);
}

// A null pointer prints as "-", which keeps a missing id distinct from one made of zero bytes.
std::string id(const u8* bytes, u32 n) { return bytes == nullptr ? "-" : hex(bytes, n); }

// The address is in network byte order. inet_ntoa returns a static buffer, which the returned
// string copies before the next call can overwrite it.
std::string ip_text(u32 ip) {
  in_addr a{};
  a.s_addr = ip;
  return inet_ntoa(a);
}

}  // namespace

// Two digits a byte, so a 20-byte id gives 40 characters; zero bytes give an empty string.
std::string hex(const u8* bytes, u32 n) {
  std::string out(2 * n, '\0');
  str2hex(bytes, n, out.data(), 2 * n);
  return out;
}

std::string hex_of(const std::string& bytes) {
  return hex(reinterpret_cast<const u8*>(bytes.data()), static_cast<u32>(bytes.size()));
}

// ---- the fake ----

FakeServer::FakeServer(const std::string& program, const std::vector<std::string>& extra) {
  // The helper is told where to find its script and where to log requests, both in this object's
  // own directory. The script is not written here: script() supplies it later, while the helper
  // runs.
  std::vector<std::string> argv{"/usr/bin/python3", nbtest::source_dir() + "/" + program,
                                dir_.file("script.json"), dir_.file("requests.log")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  proc_ = std::make_unique<nbtest::HelperProcess>(argv);
  // A helper that does not become ready raises nothing; port_ then keeps its initial value.
  if (proc_->wait_ready()) port_ = proc_->ready_port();
}

// Reads the numbers out of the helper's ready line, in order: "ready 4001 4002" gives 4001 and
// 4002.
std::vector<int> FakeServer::ports() const {
  std::vector<int> out;
  std::stringstream words(proc_->ready_words());
  std::string w;
  while (words >> w) {
    if (w != "ready") out.push_back(std::atoi(w.c_str()));
  }
  return out;
}

FakeHub::FakeHub() : FakeServer("tests/download_engine/src/res_query/fake_hub.py") {}

// Writing to a second name and renaming it replaces the script in one step, so the helper reads
// either the old script or the new one, never half of one. A failed ASSERT leaves only this
// function, so the calling test goes on.
void FakeServer::script(const std::string& json) const {
  ASSERT_TRUE(nbtest::write_file(dir_.file("script.json.tmp"), json));
  ASSERT_EQ(std::rename(dir_.file("script.json.tmp").c_str(), dir_.file("script.json").c_str()), 0);
}

// Reads the whole log again on each call, one request a line with fields split by tabs. Only the
// first '=' separates, so "url=a?b=c" gives key url and value "a?b=c". A field without '=' is
// skipped, and a repeated key keeps its last value.
std::vector<Request> FakeServer::requests() const {
  std::vector<Request> out;
  for (const std::string& line : nbtest::read_lines(dir_.file("requests.log"))) {
    Request r;
    std::stringstream in(line);
    std::string pair;
    while (std::getline(in, pair, '\t')) {
      const size_t eq = pair.find('=');
      if (eq != std::string::npos) r[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    out.push_back(r);
  }
  return out;
}

// All seven hubs share one address and port, so the fake has to tell them apart by what they send.
// The port is read here, so the helper must be ready first.
std::vector<std::pair<std::string, std::string>> FakeHub::settings() const {
  const int hub_port = port();
  std::vector<std::pair<std::string, std::string>> s;
  for (const char* hub : {"shub", "phub", "partner_cdn", "tracker", "bt_hub", "cdn_manager",
                          "emule_hub"}) {
    s.emplace_back(std::string("res_query_setting.") + hub + "_addr", "127.0.0.1");
    s.emplace_back(std::string("res_query_setting.") + hub + "_port", std::to_string(hub_port));
  }
  return s;
}

std::vector<std::pair<std::string, std::string>> report_settings(const FakeServer& stat) {
  const std::string port = std::to_string(stat.port());
  std::vector<std::pair<std::string, std::string>> s;
  for (const char* dev : {"shub", "stat_hub", "bt_hub", "emule_hub"}) {
    s.emplace_back(std::string("reporter_setting.") + dev + "_addr", "127.0.0.1");
    s.emplace_back(std::string("reporter_setting.") + dev + "_port", port);
  }
  // This pair is named differently from the four devices above, with "host" in place of "addr", so
  // it cannot join the loop.
  s.emplace_back("reporter_setting.emb_hub_report_host", "127.0.0.1");
  s.emplace_back("reporter_setting.emb_hub_report_port", port);
  return s;
}

// The interface must be in place before the peer id is reset and the network initialised, so that
// both steps find eth0 with this hardware address.
void bring_network_up(const u8 (&mac)[6]) {
  ob_net_interface eth{};
  std::strcpy(eth.name, "eth0");
  eth.ipv4 = inet_addr("127.0.0.1");
  std::memcpy(eth.mac, mac, 6);
  eth.has_mac = 1;
  eth.is_up = 1;
  ob_test_set_interfaces(&eth, 1);
  peerid_test_reset();
  ob_init_network(1, nullptr);
  ob_check_net_connection_result();
}

// ---- the recorder ----

int Recorder::shub(void* ud, s32 error, u32 no_result, u64 size, const u8* cid, const u8* gcid,
                   u32 level, const u8* bcids, u32 bcid_bytes, u32 block_size, u8 extra,
                   const char* suffix, u32 control) {
  std::ostringstream o;
  // The u8 value is cast to int because a stream would print it as a character: 65 would come out
  // as "A".
  o << "shub " << who(ud) << " error=" << error << " none=" << no_result << " size=" << size
    << " cid=" << id(cid, 20) << " gcid=" << id(gcid, 20) << " level=" << level
    << " bcids=" << id(bcids, bcid_bytes) << " block=" << block_size << " extra=" << int(extra)
    << " suffix=" << (suffix != nullptr ? suffix : "-") << " control=" << control;
  record(o.str());
  return 0;
}

int Recorder::phub(void* ud, s32 error, u32 result, u32 interval) {
  record("phub " + std::string(who(ud)) + " error=" + std::to_string(error) + " result=" +
         std::to_string(result) + " interval=" + std::to_string(interval));
  return 0;
}

int Recorder::tracker(void* ud, s32 error, u32 result, u32 interval, u32 cookie) {
  record("tracker " + std::string(who(ud)) + " error=" + std::to_string(error) + " result=" +
         std::to_string(result) + " interval=" + std::to_string(interval) +
         " cookie=" + std::to_string(cookie));
  return 0;
}

int Recorder::bt_info(void* ud, s32 error, u32 result, u32 has_info, u64 size, const u8* cid,
                      const u8* gcid, u32 level, const u8* bcids, u32 bcid_bytes, u32 block_size,
                      u32 value) {
  std::ostringstream o;
  o << "bt " << who(ud) << " error=" << error << " result=" << result << " info=" << has_info
    << " size=" << size << " cid=" << id(cid, 20) << " gcid=" << id(gcid, 20)
    << " level=" << level << " bcids=" << id(bcids, bcid_bytes) << " block=" << block_size
    << " value=" << value;
  record(o.str());
  return 0;
}

// Unlike the other callbacks, this one takes the error before the user data.
int Recorder::cdn(s32 error, void* ud, u32 no_result, u32 is_end, const char* host, u16 port) {
  std::ostringstream o;
  o << "cdn " << who(ud) << " error=" << error << " none=" << no_result << " end=" << is_end
    << " host=" << (host != nullptr ? host : "-") << " port=" << port;
  record(o.str());
  return 0;
}

int Recorder::add_server(void* ud, const char* url, u32 url_len, const char* ref, u32 ref_len,
                         u32 is_origin, u32 type) {
  // Both texts are cut by their lengths and need no terminating NUL.
  record("server " + std::string(who(ud)) + " " + std::string(url, url_len) + " ref=" +
         std::string(ref, ref_len) + " origin=" + std::to_string(is_origin) +
         " type=" + std::to_string(type));
  return 0;
}

int Recorder::add_peer(void* ud, const char* peer_id, const u8* gcid, u64 size, u8 capability,
                       u32 ip, u16 tcp, u16 udp, u8 level, u8 kind) {
  std::ostringstream o;
  // Exactly 16 characters of the peer id are read, whether or not a NUL follows them.
  o << "peer " << who(ud) << " " << std::string(peer_id, 16) << " gcid=" << id(gcid, 20)
    << " size=" << size << " cap=" << int(capability) << " ip=" << ip_text(ip) << " tcp=" << tcp
    << " udp=" << udp << " level=" << int(level) << " kind=" << int(kind);
  record(o.str());
  return 0;
}

// ---- the loop ----

namespace {

// The handlers are registered only once the module is up; the first failure is what the loop step
// reports.
int init_hub_queries() {
  const int ret = init_res_query_module();
  return ret != 0 ? ret
                  : res_query_register_add_resource_handler(Recorder::add_server, Recorder::add_peer);
}

// The second list goes last and the settings are applied in order, so a test's own value replaces
// the hub's for the same key.
std::vector<std::pair<std::string, std::string>> joined(
    std::vector<std::pair<std::string, std::string>> a,
    const std::vector<std::pair<std::string, std::string>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

HubLoop::HubLoop(const FakeHub& hub, const std::vector<std::pair<std::string, std::string>>& more)
    : HubLoop(joined(hub.settings(), more), {{init_hub_queries, uninit_res_query_module}}) {}

namespace {

// The seeded settings and the local address that the socket proxy would set at the first
// connect (the commands carry it); after the loop has stopped, what the modules left in flight
// is freed (their forced closes).
nbtest::EngineStep seeded(const std::vector<std::pair<std::string, std::string>>& settings) {
  // The start function keeps its own copy of the settings, since the step runs after this call has
  // returned.
  return {"seeded settings",
          [settings] {
            for (const auto& [key, value] : settings) settings_set_str_item(key.c_str(), value.c_str());
            ob_set_local_ip(inet_addr("127.0.0.1"));
            return 0;
          },
          [] {
            force_close_res_query_module_res();
            force_close_report_module_res();
          }};
}

// Starts the test clock from the present time in milliseconds, so time does not jump for modules
// that have already started. It is therefore the last step of the engine.
nbtest::EngineStep test_clock() {
  return {"test clock",
          [] {
            u32 now = 0;
            ob_time_ms(&now);
            ob_test_clock_enable(now);
            return 0;
          },
          [] { ob_test_clock_disable(); }};
}

// The socket proxy comes before the modules, which follow in the order given. The lambda copies m
// because the reference ends with the loop, and drops whatever uninit returns.
std::vector<nbtest::EngineStep> loop_steps(const std::vector<Module>& modules) {
  std::vector<nbtest::EngineStep> steps{nbtest::socket_proxy()};
  for (const Module& m : modules) steps.push_back({"module", m.init, [m] { m.uninit(); }});
  return steps;
}

}  // namespace

HubLoop::HubLoop(const std::vector<std::pair<std::string, std::string>>& settings,
                 const std::vector<Module>& modules)
    : modules_(modules) {
  // The recorder must be reachable before up(), because a module may call back as soon as it
  // starts.
  Recorder::self = &recorder_;
  engine_ = std::make_unique<nbtest::EngineHarness>(std::vector<nbtest::EngineStep>{
      nbtest::base_modules(), seeded(settings), nbtest::device_module(),
      nbtest::loop(loop_steps(modules_)), test_clock()});
  // A failed start throws nothing; it only leaves started_ false, which a test has to check before
  // it uses the loop.
  started_ = engine_->up() == 0;
}

// The engine goes first, since stopping the modules can still bring callbacks; the recorder stays
// reachable until they are over.
HubLoop::~HubLoop() {
  engine_.reset();
  Recorder::self = nullptr;
}

void HubLoop::run(std::function<void()> f) { engine_->run(std::move(f)); }

bool HubLoop::wait_until(std::function<bool()> cond, int timeout_ms) {
  return engine_->wait_until(std::move(cond), timeout_ms);
}

// Five empty tasks with a real pause of 5 ms after each give follow-up work and local socket
// traffic at least 25 ms to get through. This is a fixed wait and not a proof of idleness; for a
// particular result use wait_until().
void HubLoop::settle() {
  for (int i = 0; i < 5; ++i) {
    run([] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The clock moves in one jump, then settle() gives the loop real time to run the timers that have
// come due.
void HubLoop::advance(u32 ms) {
  ob_test_clock_advance(ms);
  settle();
}

// The copy is made on the loop, where the callbacks append, so the two cannot overlap; run() has
// to finish before out is returned. The lines are all those since construction, not just the new
// ones.
std::vector<std::string> HubLoop::lines() {
  std::vector<std::string> out;
  run([&] { out = recorder_.lines; });
  return out;
}

}  // namespace hubtest
