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
#include "common/set.h"
#include "interface/ob_os.h"
#include "res_query/res_query_test.h"
#include "socket_proxy/socket_proxy_interface.h"

namespace hubtest {

int g_user_a = 0;
int g_user_b = 0;
Recorder* Recorder::self = nullptr;

namespace {

const char* who(void* ud) {
  if (ud == &g_user_a) return "a";
  if (ud == &g_user_b) return "b";
  return "?";
}

void record(const std::string& line) {
  if (Recorder::self != nullptr) Recorder::self->lines.push_back(line);
}

std::string id(const u8* bytes, u32 n) { return bytes == nullptr ? "-" : hex(bytes, n); }

std::string ip_text(u32 ip) {
  in_addr a{};
  a.s_addr = ip;
  return inet_ntoa(a);
}

}  // namespace

std::string hex(const u8* bytes, u32 n) {
  std::string out(2 * n, '\0');
  str2hex(bytes, n, out.data(), 2 * n);
  return out;
}

std::string hex_of(const std::string& bytes) {
  return hex(reinterpret_cast<const u8*>(bytes.data()), static_cast<u32>(bytes.size()));
}

// ---- the fake ----

FakeHub::FakeHub() {
  proc_ = std::make_unique<nbtest::HelperProcess>(std::vector<std::string>{
      "/usr/bin/python3", nbtest::source_dir() + "/tests/download_engine/src/res_query/fake_hub.py",
      dir_.file("script.json"), dir_.file("requests.log")});
  if (proc_->wait_ready()) port_ = proc_->ready_port();
}

void FakeHub::script(const std::string& json) const {
  ASSERT_TRUE(nbtest::write_file(dir_.file("script.json.tmp"), json));
  ASSERT_EQ(std::rename(dir_.file("script.json.tmp").c_str(), dir_.file("script.json").c_str()), 0);
}

std::vector<Request> FakeHub::requests() const {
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

std::vector<std::pair<std::string, std::string>> FakeHub::settings() const {
  std::vector<std::pair<std::string, std::string>> s;
  for (const char* hub : {"shub", "phub", "partner_cdn", "tracker", "bt_hub", "cdn_manager",
                          "emule_hub"}) {
    s.emplace_back(std::string("res_query_setting.") + hub + "_addr", "127.0.0.1");
    s.emplace_back(std::string("res_query_setting.") + hub + "_port", std::to_string(port_));
  }
  return s;
}

// ---- the recorder ----

int Recorder::shub(void* ud, s32 error, u32 no_result, u64 size, const u8* cid, const u8* gcid,
                   u32 level, const u8* bcids, u32 bcid_bytes, u32 block_size, u8 extra,
                   const char* suffix, u32 control) {
  std::ostringstream o;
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

int Recorder::cdn(s32 error, void* ud, u32 no_result, u32 is_end, const char* host, u16 port) {
  std::ostringstream o;
  o << "cdn " << who(ud) << " error=" << error << " none=" << no_result << " end=" << is_end
    << " host=" << (host != nullptr ? host : "-") << " port=" << port;
  record(o.str());
  return 0;
}

int Recorder::add_server(void* ud, const char* url, u32 url_len, const char* ref, u32 ref_len,
                         u32 is_origin, u32 type) {
  record("server " + std::string(who(ud)) + " " + std::string(url, url_len) + " ref=" +
         std::string(ref, ref_len) + " origin=" + std::to_string(is_origin) +
         " type=" + std::to_string(type));
  return 0;
}

int Recorder::add_peer(void* ud, const char* peer_id, const u8* gcid, u64 size, u8 capability,
                       u32 ip, u16 tcp, u16 udp, u8 level, u8 kind) {
  std::ostringstream o;
  o << "peer " << who(ud) << " " << std::string(peer_id, 16) << " gcid=" << id(gcid, 20)
    << " size=" << size << " cap=" << int(capability) << " ip=" << ip_text(ip) << " tcp=" << tcp
    << " udp=" << udp << " level=" << int(level) << " kind=" << int(kind);
  record(o.str());
  return 0;
}

// ---- the loop ----

HubLoop::HubLoop(const FakeHub& hub, const std::vector<std::pair<std::string, std::string>>& more) {
  EXPECT_EQ(settings_initialize(), 0);
  EXPECT_EQ(list_alloctor_init(), 0);
  EXPECT_EQ(set_alloctor_init(), 0);
  EXPECT_EQ(map_alloctor_init(), 0);
  EXPECT_EQ(init_range_module(), 0);
  EXPECT_EQ(install_device_module(), 0);
  for (const auto& [key, value] : hub.settings()) settings_set_str_item(key.c_str(), value.c_str());
  for (const auto& [key, value] : more) settings_set_str_item(key.c_str(), value.c_str());
  // What the socket proxy would set at the first connect: the commands carry it.
  ob_set_local_ip(inet_addr("127.0.0.1"));
  Recorder::self = &recorder_;
  started_ = start_asyn_frame(
                 [](void*) -> s32 {
                   s32 ret = init_socket_proxy_module();
                   if (ret == 0) ret = init_res_query_module();
                   if (ret == 0) {
                     ret = res_query_register_add_resource_handler(Recorder::add_server,
                                                                   Recorder::add_peer);
                   }
                   return ret;
                 },
                 nullptr,
                 [](void*) -> s32 {
                   uninit_res_query_module();
                   return uninit_socket_proxy_module();
                 },
                 nullptr) == 0;
  EXPECT_TRUE(started_);
  u32 now = 0;
  ob_time_ms(&now);
  ob_test_clock_enable(now);
}

HubLoop::~HubLoop() {
  if (started_) stop_asyn_frame();
  force_close_res_query_module_res();
  ob_test_clock_disable();
  Recorder::self = nullptr;
  uninit_range_module();
  map_alloctor_uninit();
  set_alloctor_uninit();
  list_alloctor_uninit();
  settings_uninitialize();
}

void HubLoop::run(std::function<void()> f) { ASSERT_TRUE(nbtest::run_on_loop(std::move(f), 30)); }

bool HubLoop::wait_until(std::function<bool()> cond, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    bool ok = false;
    run([&] { ok = cond(); });
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  return false;
}

void HubLoop::settle() {
  for (int i = 0; i < 5; ++i) {
    run([] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void HubLoop::advance(u32 ms) {
  ob_test_clock_advance(ms);
  settle();
}

std::vector<std::string> HubLoop::lines() {
  std::vector<std::string> out;
  run([&] { out = recorder_.lines; });
  return out;
}

}  // namespace hubtest
