// An engine as the other side of the eMule UDT tests and benchmark: its loop with the socket
// proxy, the eMule UDP socket on a free port, UDT and the NAT registration with the server at
// --nat-host (default 127.0.0.1) and --nat PORT. Once registered it prints "registered",
// connects a UDT socket device to the peer of --peer, prints "connected" (or "connect failed
// CODE"), sends --size bytes (byte i of this side is (i * 2654435761 + seed) >> 13, the seed
// being the own hash's first byte) while receiving --expect bytes (default: as many),
// --drop-per-mille of its data packets dropped by the send seam, and prints "sent SHA1" and
// "received LENGTH SHA1 SECONDS CPU_SECONDS", then, once its last segments are
// acknowledged, closes and prints "closed". --hold keeps it
// running until SIGTERM instead of exiting.
//
// Every line also goes to the --out file.
//
//   emule_udt_peer --userid HEX32 --peer HEX32 [--nat-host IPV4] --nat PORT --size BYTES
//                  [--expect BYTES] [--drop-per-mille N] --out FILE [--hold]
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/ob_settings.h"
#include "common/sha1.h"
#include "emule/emule_transfer_layer/emule_socket_device.h"
#include "emule/emule_transfer_layer/emule_udp_device.h"
#include "emule/emule_transfer_layer/emule_udt.h"
#include "emule/emule_utility/emule_memory_slab.h"
#include "nb_engine.h"

namespace {

constexpr u32 kChunk = 65536;

struct peer_state {
  u8 own[16] = {};
  u8 peer[16] = {};
  u64 size = 0;
  u64 expect = ~0ull;  // not given: size
  emule_socket_device* device = nullptr;
  s32 connect_result = 1;  // 1: not yet
  u64 sent_bytes = 0, acked_bytes = 0;
  u64 received = 0;
  std::vector<char> recv_buffer = std::vector<char>(kChunk);
  sha1_context sent_hash{}, received_hash{};
  bool closed = false;
  std::chrono::steady_clock::time_point start;
};
peer_state g;  // loop thread
std::atomic<bool> g_stop{false};
FILE* g_out = nullptr;

// A line to standard output and to the --out file.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  fputs(line, stdout);
  fflush(stdout);
  if (g_out != nullptr) {
    fputs(line, g_out);
    fflush(g_out);
  }
}

bool unhex(const char* text, u8 out[16]) {
  if (text == nullptr || strlen(text) != 32) return false;
  for (int i = 0; i < 16; ++i) {
    unsigned v = 0;
    if (sscanf(text + 2 * i, "%2x", &v) != 1) return false;
    out[i] = static_cast<u8>(v);
  }
  return true;
}

std::string digest(sha1_context* ctx) {
  u8 d[SHA1_DIGEST_SIZE];
  sha1_finish(ctx, d);
  std::string out;
  char two[3];
  for (u8 b : d) {
    snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

void send_next() {
  while (g.sent_bytes < g.size && g.sent_bytes - g.acked_bytes < 4 * kChunk) {
    const u32 n = static_cast<u32>(std::min<u64>(kChunk, g.size - g.sent_bytes));
    char* buffer = new char[n];
    for (u32 i = 0; i < n; ++i) {
      const u64 at = g.sent_bytes + i;
      buffer[i] = static_cast<char>((at * 2654435761ull + g.own[0]) >> 13);
    }
    sha1_update(&g.sent_hash, reinterpret_cast<u8*>(buffer), n);
    g.sent_bytes += n;
    if (emule_socket_device_send(g.device, buffer, n) != 0) {
      delete[] buffer;
      return;
    }
  }
}

void recv_next() {
  if (g.received >= g.expect) return;
  const u32 n = static_cast<u32>(std::min<u64>(kChunk, g.expect - g.received));
  emule_socket_device_recv(g.device, g.recv_buffer.data(), n, 1);
}

void on_connect(void*, s32 result) {
  g.connect_result = result;
  if (result != 0) return;
  g.start = std::chrono::steady_clock::now();
  say("connected\n");
  send_next();
  recv_next();
}
void on_send(void*, char* buffer, u32 length, s32 result) {
  delete[] buffer;
  if (result == 0) g.acked_bytes += length;
  if (result == 0) send_next();
}
void on_recv(void*, char* buffer, u32 length, s32 result) {
  if (result != 0) return;
  sha1_update(&g.received_hash, reinterpret_cast<u8*>(buffer), length);
  g.received += length;
  recv_next();
}
void on_close(void*) { g.closed = true; }
void on_error(void*, s32 code) { fprintf(stderr, "error %d\n", code); }

const emule_socket_device_callback_table kTable{on_connect, on_send, on_recv, on_recv, on_close, on_error};

}  // namespace

int main(int argc, char** argv) {
  int nat_port = 0;
  u32 drop = 0;
  std::string nat_host = "127.0.0.1";
  bool hold = false;
  const char* userid = nullptr;
  const char* peer = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--userid") userid = next, ++i;
    else if (a == "--peer") peer = next, ++i;
    else if (a == "--nat" && next) nat_port = atoi(next), ++i;
    else if (a == "--nat-host" && next) nat_host = next, ++i;
    else if (a == "--expect" && next) g.expect = strtoull(next, nullptr, 10), ++i;
    else if (a == "--drop-per-mille" && next) drop = static_cast<u32>(atoi(next)), ++i;
    else if (a == "--size" && next) g.size = strtoull(next, nullptr, 10), ++i;
    else if (a == "--out" && next) g_out = fopen(next, "a"), ++i;
    else if (a == "--hold") hold = true;
  }
  if (!unhex(userid, g.own) || !unhex(peer, g.peer) || nat_port <= 0) {
    fprintf(stderr, "usage: emule_udt_peer --userid HEX32 --peer HEX32 --nat PORT --size BYTES --out FILE [--hold]\n");
    return 2;
  }
  if (g.expect == ~0ull) g.expect = g.size;
  emule_udt_test_set_drop(drop, 7);
  if (hold) signal(SIGTERM, [](int) { g_stop = true; });
  sha1_initialize(&g.sent_hash);
  sha1_initialize(&g.received_hash);
  nbtest::EngineStep emule{"eMule UDT",
                           [nat_port, nat_host] {
                             settings_set_int_item("emule.udp_socket_port", 0);
                             settings_set_str_item("emule.nat_server", nat_host.c_str());
                             settings_set_int_item("emule.nat_server_port", nat_port);
                             int ret = emule_init_memory_slab();
                             if (ret == 0) ret = emule_create_udp_device();
                             if (ret == 0) ret = emule_udt_init(g.own);
                             if (ret == 0) ret = emule_nat_server_init();
                             return ret;
                           },
                           [] {
                             if (g.device != nullptr) emule_socket_device_destroy(&g.device);
                             emule_udt_uninit();
                             emule_close_udp_device();
                             emule_uninit_memory_slab();
                           }};
  nbtest::EngineHarness engine({nbtest::base_modules(), nbtest::device_module(),
                                nbtest::loop({nbtest::socket_proxy(), emule})});
  if (engine.up() != 0) {
    say("start failed %d\n", engine.up());
    return 1;
  }
  u16 port = 0;
  engine.run([&] { port = emule_udp_local_port(); });
  say("ready %u\n", port);
  if (!engine.wait_until([] { return emule_nat_is_registered() == 1; }, 60000)) {
    say("not registered\n");
    return 1;
  }
  say("registered\n");
  int ret = 0;
  engine.run([&] {
    ret = emule_socket_device_create(&g.device, EMULE_SOCKET_UDT, nullptr, &kTable, nullptr);
    if (ret == 0) ret = emule_socket_device_connect(g.device, 0, 0, g.peer);
  });
  if (ret != 0) {
    say("connect failed %d\n", ret);
    return 1;
  }
  engine.wait_until([] { return g.connect_result != 1; }, 120000);
  s32 result = 1;
  engine.run([&] { result = g.connect_result; });
  if (result != 0) {
    say("connect failed %d\n", result);
    return 1;
  }
  const bool done = engine.wait_until([] { return g.received >= g.expect && g.acked_bytes >= g.size; }, 600000);
  std::string sent, received;
  u64 got = 0;
  double seconds = 0;
  engine.run([&] {
    sent = digest(&g.sent_hash);
    received = digest(&g.received_hash);
    got = g.received;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - g.start).count();
  });
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  const double cpu = use.ru_utime.tv_sec + use.ru_stime.tv_sec + (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  say("sent %s\n", sent.c_str());
  say("received %llu %s %.3f %.3f\n", static_cast<unsigned long long>(got), received.c_str(), seconds, cpu);
  // What was sent but not yet acknowledged would be lost with the close.
  engine.wait_until(
      [] {
        emule_udt_stats s{};
        emule_udt_get_stats(emule_socket_device_udt_device(g.device), &s);
        return s.segments_in_flight == 0;
      },
      60000);
  while (hold && !g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  engine.run([] { emule_socket_device_close(g.device); });
  engine.wait_until([] { return g.closed; }, 10000);
  say("closed\n");
  engine.stop();
  return done ? 0 : 1;
}
