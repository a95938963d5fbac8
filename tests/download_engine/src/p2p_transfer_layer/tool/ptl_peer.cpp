// A whole engine as another host of the transfer layer's tests and benchmarks. It starts through
// the engine API with its own peer id, its SN server and its sockets on free ports of the given
// address, and prints "ready <udp port> <tcp port> <peer id> <port counter> <sequence base>".
//
//   ptl_peer --dir DIR [--sn ADDRESS:PORT] [--mac 12HEXDIGITS] [--bind ADDRESS] [--local-ip ADDRESS]
//            [--wifi] [--out FILE]
//            [--receive |
//             --send FILE --to ADDRESS:UDPPORT --to-peerid ID [--tcp-port PORT] [--capability N]
//             [--chunk BYTES] [--limit BYTES]]
//            [--drop-every K] [--drop-per-mille N] [--seed S] [--hold-every M] [--hold-for N]
//
// --receive takes every stream another client opens: its first command carries the stream's
// length (u64 after the 9-byte header); the bytes that follow are hashed, a 9-byte answer goes
// back, and "received <length> <sha1>" is printed (and appended to the --out file). --send opens
// a UDT stream to the receiver, sends the file after such a first command, waits for the answer
// and prints "sent <length> <seconds> <cpu seconds> <datagrams sent>", then exits. The sender
// connects with the peer capability --capability (default 64, the new UDT: type 5 between two
// public hosts; 0 gives type 3 over TCP to --tcp-port) and prints "connected <type>" once
// connected, or "connect failed <code>"; the receiver prints "accepted <type> <device kind>" for every stream. The drop and
// hold options set the UDP send shim (on DATA packets only). --local-ip makes the engine judge
// its NAT by that address while its sockets stay on --bind (a private address plays a host
// behind a NAT on loopback). Without --send the program runs
// until SIGTERM or SIGINT and then prints "datagrams <datagrams sent> <cpu seconds>".
#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "build/engine_api.h"
#include "common/bytebuffer_fields.h"
#include "common/ob_local_ip.h"
#include "common/ob_peerid.h"
#include "common/ob_settings.h"
#include "common/sha1.h"
#include "interface/ob_network.h"
#include "asyn_frame/ob_startup.h"
#include "interface/ob_os.h"
#include "nb_test_support.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"
#include "p2p_transfer_layer/ptl_accept.h"
#include "p2p_transfer_layer/ptl_device.h"
#include "p2p_transfer_layer/ptl_udp_device.h"
#include "p2p_transfer_layer/udt/udt_interface.h"

namespace {

struct options {
  std::string dir;
  std::string sn_address = "127.0.0.1";
  int sn_port = 9;  // nothing listens there; the tool only registers with --wifi
  std::string mac = "020000000002";
  std::string bind = "127.0.0.1";
  std::string local_ip;  // the address the engine believes it has (default: bind)
  bool wifi = false;
  bool receive = false;
  std::string out_file;
  std::string send_file;
  std::string to_address;
  int to_port = 0;
  std::string to_peerid;
  u32 chunk = 256 * 1024;
  u64 limit = 0;  // send at most this many bytes of the file (0: all)
  int to_tcp_port = 0;
  u32 capability = 0x40;
  ptl_udp_send_shim shim{};
  bool shim_on = false;
};

bool parse(int argc, char** argv, options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    auto number = [&]() { return static_cast<u32>(strtoul(argv[++i], nullptr, 10)); };
    if (a == "--wifi") {
      o->wifi = true;
    } else if (a == "--receive") {
      o->receive = true;
    } else if (!has_value) {
      return false;
    } else if (a == "--dir") {
      o->dir = argv[++i];
    } else if (a == "--sn" || a == "--to") {
      const std::string v = argv[++i];
      const size_t colon = v.find(':');
      if (colon == std::string::npos) return false;
      (a == "--sn" ? o->sn_address : o->to_address) = v.substr(0, colon);
      (a == "--sn" ? o->sn_port : o->to_port) = atoi(v.c_str() + colon + 1);
    } else if (a == "--mac") {
      o->mac = argv[++i];
    } else if (a == "--bind") {
      o->bind = argv[++i];
    } else if (a == "--local-ip") {
      o->local_ip = argv[++i];
    } else if (a == "--out") {
      o->out_file = argv[++i];
    } else if (a == "--send") {
      o->send_file = argv[++i];
    } else if (a == "--to-peerid") {
      o->to_peerid = argv[++i];
    } else if (a == "--tcp-port") {
      o->to_tcp_port = atoi(argv[++i]);
    } else if (a == "--capability") {
      o->capability = number();
    } else if (a == "--chunk") {
      o->chunk = number();
    } else if (a == "--limit") {
      o->limit = strtoull(argv[++i], nullptr, 10);
    } else if (a == "--drop-every") {
      o->shim._drop_every = number();
      o->shim_on = true;
    } else if (a == "--drop-per-mille") {
      o->shim._drop_per_mille = number();
      o->shim_on = true;
    } else if (a == "--seed") {
      o->shim._seed = number();
    } else if (a == "--hold-every") {
      o->shim._hold_every = number();
      o->shim_on = true;
    } else if (a == "--hold-for") {
      o->shim._hold_for = number();
    } else {
      return false;
    }
  }
  if (!o->send_file.empty() && (o->to_port <= 0 || o->to_peerid.size() != 16)) return false;
  return !o->dir.empty() && o->mac.size() == 12 && o->chunk > 0;
}

// The interface list holds one interface with the given address and hardware address, so that
// the peer id is this host's own.
void use_interface(const options& o) {
  ob_net_interface eth{};
  snprintf(eth.name, sizeof eth.name, "eth0");
  eth.ipv4 = inet_addr(o.bind.c_str());
  eth.is_up = 1;
  eth.has_mac = 1;
  for (int i = 0; i < 6; ++i) eth.mac[i] = static_cast<u8>(strtoul(o.mac.substr(2 * i, 2).c_str(), nullptr, 16));
  ob_test_set_interfaces(&eth, 1);
  peerid_test_reset();
}

std::string header_of(u8 code, u64 length) {
  char bytes[17];
  bb_writer w(bytes, sizeof bytes);
  w.u32v(62);
  w.u32v(9);
  w.u8v(code);
  w.u64v(length);
  return std::string(bytes, sizeof bytes);
}

// Sends bytes on the device in a command buffer of its own.
int send_bytes(ptl_device* device, const char* data, u32 len) {
  char* buffer = nullptr;
  u32 total = len;
  u32 offset = 0;
  if (ptl_malloc_cmd_buffer(&buffer, &total, &offset, device) != 0) return -1;
  memcpy(buffer + offset, data, len);
  return ptl_send(device, buffer, total);
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ---- receiving ----

struct incoming {
  u64 length = 0;
  u64 got = 0;
  sha1_context hash{};
  std::vector<char> buffer;
  bool answered = false;
};

std::set<ptl_device*> g_incoming;  // engine thread
std::string g_out_file;

// A line on standard output and, with --out, appended to that file.
void report(const std::string& line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
  if (!g_out_file.empty()) {
    std::ofstream log(g_out_file, std::ios::app);
    log << line << "\n";
  }
}

void close_and_free(ptl_device* device) {
  g_incoming.erase(device);
  delete static_cast<incoming*>(device->_user_data);
  if (ptl_close_device(device) == 0) ptl_destroy_device(&device);
}

void read_more(ptl_device* device) {
  auto* in = static_cast<incoming*>(device->_user_data);
  const u32 want = static_cast<u32>(std::min<u64>(in->buffer.size(), in->length - in->got));
  if (ptl_recv_data(device, in->buffer.data(), want) != 0) close_and_free(device);
}

s32 in_recv_data(s32 errcode, ptl_device* device, u32 had_recv) {
  auto* in = static_cast<incoming*>(device->_user_data);
  if (errcode != 0) {
    close_and_free(device);
    return 0;
  }
  sha1_update(&in->hash, reinterpret_cast<const u8*>(in->buffer.data()), had_recv);
  in->got += had_recv;
  if (in->got < in->length) {
    read_more(device);
    return 0;
  }
  u8 digest[20];
  sha1_finish(&in->hash, digest);
  char hexdigest[41];
  for (int i = 0; i < 20; ++i) snprintf(hexdigest + 2 * i, 3, "%02x", digest[i]);
  report("received " + std::to_string(in->length) + " " + hexdigest);
  const std::string answer = header_of(116, in->length);
  in->answered = true;
  if (send_bytes(device, answer.data(), 9) != 0) close_and_free(device);
  return 0;
}

s32 in_send(s32 errcode, ptl_device* device, u32) {
  auto* in = static_cast<incoming*>(device->_user_data);
  // After the answer: wait for the sender to close (its reset ends the read with an error).
  if (errcode != 0 || !in->answered || ptl_recv_cmd(device, in->buffer.data(), 9) != 0)
    close_and_free(device);
  return 0;
}

s32 in_recv_cmd(s32, ptl_device* device, u32) {
  close_and_free(device);
  return 0;
}

s32 in_close(ptl_device* device) {
  ptl_destroy_device(&device);
  return 0;
}

const ptl_device_callback_table kIncoming = {nullptr, in_send, in_recv_cmd, in_recv_data, nullptr, in_close};

s32 on_accept(ptl_accept_data* record, char* buffer, u32 len) {
  bb_reader r(buffer, static_cast<s32>(len), -1);
  u32 version = 0, length = 0;
  u8 code = 0;
  u64 total = 0;
  r.get(&version);
  r.get(&length);
  r.get(&code);
  r.get(&total);
  if (!r.ok()) return -1;
  ptl_device* device = record->_device;
  record->_device = nullptr;
  report("accepted " + std::to_string(device->_connect_type) + " " +
         std::to_string(device->_device_type));
  auto* in = new incoming;
  in->length = total;
  in->buffer.resize(256 * 1024);
  sha1_initialize(&in->hash);
  device->_user_data = in;
  device->_table = &kIncoming;
  g_incoming.insert(device);
  if (total == 0) {
    in_recv_data(0, device, 0);
  } else {
    read_more(device);
  }
  return 0;
}

// ---- sending ----

struct outgoing {
  std::ifstream file;
  u64 length = 0;
  u64 sent = 0;
  std::vector<char> chunk;
  std::chrono::steady_clock::time_point start;
  std::atomic<int> result{1};  // 1 running, 0 done, -1 failed
  bool waiting_answer = false;
  char answer[9];
};
outgoing g_out;
ptl_device* g_out_device = nullptr;

void fail_out(ptl_device* device) {
  if (ptl_close_device(device) == 0) ptl_destroy_device(&device);
  g_out_device = nullptr;
  g_out.result = -1;
}

void send_next(ptl_device* device) {
  if (g_out.sent >= g_out.length) {
    g_out.waiting_answer = true;
    if (ptl_recv_cmd(device, g_out.answer, 9) != 0) fail_out(device);
    return;
  }
  const u32 n = static_cast<u32>(std::min<u64>(g_out.chunk.size(), g_out.length - g_out.sent));
  g_out.file.read(g_out.chunk.data(), n);
  g_out.sent += n;
  if (!g_out.file || send_bytes(device, g_out.chunk.data(), n) != 0) fail_out(device);
}

s32 out_connect(s32 errcode, ptl_device* device) {
  if (errcode != 0) {
    report("connect failed " + std::to_string(errcode));
    fail_out(device);
    return 0;
  }
  report("connected " + std::to_string(device->_connect_type));
  g_out.start = std::chrono::steady_clock::now();
  const std::string first = header_of(100, g_out.length);
  if (send_bytes(device, first.data(), static_cast<u32>(first.size())) != 0) fail_out(device);
  return 0;
}

s32 out_send(s32 errcode, ptl_device* device, u32) {
  if (errcode != 0) {
    fail_out(device);
    return 0;
  }
  send_next(device);
  return 0;
}

s32 out_recv_cmd(s32 errcode, ptl_device* device, u32) {
  if (errcode != 0 || !g_out.waiting_answer) {
    fprintf(stderr, "ptl_peer: the stream failed (%d)\n", errcode);
    fail_out(device);
    return 0;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_out.start).count();
  printf("sent %llu %.3f %.3f %llu\n", static_cast<unsigned long long>(g_out.length), secs, cpu_seconds(),
         static_cast<unsigned long long>(ptl_udp_datagrams_sent()));
  fflush(stdout);
  if (ptl_close_device(device) == 0) ptl_destroy_device(&device);
  g_out_device = nullptr;
  g_out.result = 0;
  return 0;
}

const ptl_device_callback_table kOutgoing = {out_connect, out_send, out_recv_cmd, nullptr, nullptr, nullptr};

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parse(argc, argv, &o)) {
    fprintf(stderr,
            "usage: ptl_peer --dir DIR [--sn ADDRESS:PORT] [--mac HEX12] [--bind ADDRESS] [--local-ip ADDRESS] [--wifi]\n"
            "                [--out FILE] [--receive | --send FILE --to ADDRESS:UDPPORT --to-peerid ID\n"
            "                 [--tcp-port PORT] [--capability N] [--chunk N] [--limit N]]\n"
            "                [--drop-every K] [--drop-per-mille N] [--seed S] [--hold-every M] [--hold-for N]\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  if (ko_os_init((o.dir + "/log.conf").c_str()) != 0) return 3;
  settings_set_int_item("task_manager.check_server_port", 0);
  settings_set_str_item("p2p_setting.net_server_addr", o.sn_address.c_str());
  settings_set_int_item("p2p_setting.net_server_port", o.sn_port);
  use_interface(o);
  ob_set_local_ip(inet_addr((o.local_ip.empty() ? o.bind : o.local_ip).c_str()));
  ptl_test_set_bind_address(inet_addr(o.bind.c_str()));
  if (o.wifi) ob_test_set_net_type(OB_NET_TYPE_WIFI);
  g_out_file = o.out_file;
  const int ret = ko_init(nullptr);
  if (ret != 0) {
    fprintf(stderr, "ptl_peer: the engine did not start (%d)\n", ret);
    ko_os_uninit();
    return 3;
  }
  u16 udp = 0, tcp = 0, counter = 0;
  u32 base = 0;
  nbtest::run_on_loop(
      [&] {
        udp = ptl_get_local_udp_port();
        tcp = ptl_get_local_tcp_port();
        udt_test_counters(&counter, &base);
        if (o.shim_on) {
          o.shim._only_code = UDT_DATA;
          ptl_test_set_udp_send_shim(&o.shim);
        }
        if (o.receive) ptl_regiest_p2p_accept_func(on_accept);
      },
      10);
  char peerid[17] = {};
  get_peerid(peerid, sizeof peerid);
  printf("ready %u %u %s %u %u\n", udp, tcp, peerid, counter, base);
  fflush(stdout);
  int code = 0;
  if (!o.send_file.empty()) {
    g_out.file.open(o.send_file, std::ios::binary);
    g_out.file.seekg(0, std::ios::end);
    g_out.length = static_cast<u64>(g_out.file.tellg());
    if (o.limit != 0 && o.limit < g_out.length) g_out.length = o.limit;
    g_out.file.seekg(0);
    g_out.chunk.resize(o.chunk);
    int started = -1;
    nbtest::run_on_loop(
        [&] {
          if (ptl_create_device(&g_out_device, nullptr, &kOutgoing) != 0) return;
          started = ptl_connect(g_out_device, static_cast<u8>(o.capability), nullptr, g_out.length,
                                o.to_peerid.c_str(), inet_addr(o.to_address.c_str()),
                                static_cast<u16>(o.to_tcp_port), static_cast<u16>(o.to_port));
          if (started != 0) fail_out(g_out_device);
        },
        10);
    while (started == 0 && g_out.result == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    code = started == 0 && g_out.result == 0 ? 0 : 1;
  } else {
    int sig = 0;
    sigwait(&stop, &sig);
    u64 datagrams = 0;
    nbtest::run_on_loop(
        [&] {
          while (!g_incoming.empty()) close_and_free(*g_incoming.begin());
          datagrams = ptl_udp_datagrams_sent();
        },
        10);
    printf("datagrams %llu %.3f\n", static_cast<unsigned long long>(datagrams), cpu_seconds());
    fflush(stdout);
  }
  ko_uninit();
  ko_os_uninit();
  return code;
}
