// A whole engine as another host of the transfer layer's tests and benchmarks. It starts through
// the engine API with its own peer id, its SN server and its sockets on free ports of the given
// address, and prints "ready <udp port> <tcp port> <peer id> <port counter> <sequence base>".
//
//   ptl_peer --dir DIR [--sn ADDRESS:PORT] [--mac 12HEXDIGITS] [--bind ADDRESS] [--local-ip ADDRESS]
//            [--wifi] [--out FILE]
//            [--receive | --serve SIZE | --fetch SIZE --to ADDRESS:UDPPORT --to-peerid ID
//             [--tcp-port PORT] [--capability N] [--gcid 40HEXDIGITS] |
//             --send FILE --to ADDRESS:UDPPORT --to-peerid ID [--tcp-port PORT] [--capability N]
//             [--chunk BYTES] [--limit BYTES]]
//            [--drop-every K] [--drop-per-mille N] [--seed S] [--hold-every M] [--hold-for N]
//
// --serve serves a file of SIZE bytes (byte i is (i * 2654435761) >> 13) to every client that
// connects with the peer protocol: handshake_resp 0, for interested the whole file as one range
// and unchoke, for each request a version-62 request_resp with its 25-byte trailer; it prints
// "seeding <type> <device kind>" for each connection.
// --fetch downloads such a file from the peer --to names (capability --capability) through the
// engine's P2P pipe (asking for the GCID --gcid gives, else twenty bytes 0x5A) and prints
// "fetch time <seconds> <cpu seconds>" (the download, before the hash) and "fetched <length>
// <sha1>" (also into --out), or "fetch failed <code>", then exits.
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
#include "connect_manager/data_pipe.h"
#include "connect_manager/pipe_function_table.h"
#include "connect_manager/pipe_interface.h"
#include "connect_manager/resource.h"
#include "p2p_data_pipe/p2p_data_pipe.h"
#include "p2p_data_pipe/p2p_pipe_internal.h"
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
  u64 seed_size = 0;  // --serve: serve a file of this many bytes to the peer protocol
  u64 fetch_size = 0; // --fetch: download a file of this many bytes from --to over a P2P pipe
  std::string fetch_gcid = std::string(P2P_GCID_LEN, '\x5A');  // --gcid: the file it asks for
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
    } else if (a == "--fetch") {
      o->fetch_size = strtoull(argv[++i], nullptr, 10);
    } else if (a == "--gcid" && has_value && strlen(argv[i + 1]) == 2 * P2P_GCID_LEN) {
      const char* hex = argv[++i];
      for (u32 k = 0; k < P2P_GCID_LEN; ++k) {
        const char pair[3] = {hex[2 * k], hex[2 * k + 1], 0};
        o->fetch_gcid[k] = static_cast<char>(strtoul(pair, nullptr, 16));
      }
    } else if (a == "--serve") {
      o->seed_size = strtoull(argv[++i], nullptr, 10);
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
    } else if (a == "--fetch") {
      o->fetch_size = strtoull(argv[++i], nullptr, 10);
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
  if ((!o->send_file.empty() || o->fetch_size != 0) && (o->to_port <= 0 || o->to_peerid.size() != 16))
    return false;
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


// ---- seeding ----

u64 g_seed_size = 0;

struct seeding {
  std::vector<char> in;   // the command being read
  u32 got = 0;
};
std::set<ptl_device*> g_seeding;  // engine thread

std::string cmd_of(u8 code, const std::string& body) {
  std::string bytes(9, '\0');
  bb_writer w(bytes.data(), 9);
  w.u32v(62);
  w.u32v(static_cast<u32>(body.size() + 1));
  w.u8v(code);
  return bytes + body;
}

template <typename T>
std::string le(T v) {
  std::string b(sizeof(T), '\0');
  for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<char>(static_cast<u64>(v) >> (8 * i));
  return b;
}

void seed_close(ptl_device* device) {
  g_seeding.erase(device);
  delete static_cast<seeding*>(device->_user_data);
  device->_user_data = nullptr;
  if (ptl_close_device(device) == 0) ptl_destroy_device(&device);
}

// Every answer goes to the device at once: it takes any number of sends and reports them in
// order later (a TCP device sends what one loop turn gives it together), so a round of requests
// is answered in one go rather than one answer a turn.
bool seed_send_cmd(ptl_device* device, const std::string& cmd) {
  if (g_seeding.count(device) == 0) return false;
  if (send_bytes(device, cmd.data(), static_cast<u32>(cmd.size())) == 0) return true;
  seed_close(device);
  return false;
}

// A version-62 data response for [pos, pos + want), made straight in the device's command
// buffer: result 0, position, length, the data, the 25-byte trailer.
// The seeded byte at pos, ((pos * 2654435761) >> 13) & 0xFF, depends on pos's low 21 bits only:
// the bytes repeat every 2 MiB, so a data response is one copy out of that period (followed by
// one answer's length of its start, for an answer that wraps).
constexpr u64 kPatternMask = (1u << 21) - 1;
const char* seed_pattern() {
  static const std::vector<char> pattern = [] {
    std::vector<char> p(kPatternMask + 1 + 65536);
    u64 x = 0;
    for (size_t i = 0; i < p.size(); ++i, x += 2654435761ull) p[i] = static_cast<char>(x >> 13);
    return p;
  }();
  return pattern.data();
}

bool seed_send_data(ptl_device* device, u64 pos, u32 want) {
  if (g_seeding.count(device) == 0) return false;
  const u32 len = 9 + 13 + want + 25;
  char* buffer = nullptr;
  u32 total = len;
  u32 offset = 0;
  if (ptl_malloc_cmd_buffer(&buffer, &total, &offset, device) != 0) {
    seed_close(device);
    return false;
  }
  char* at = buffer + offset;
  bb_writer w(at, 22);
  w.u32v(62);
  w.u32v(len - 8);
  w.u8v(107);
  w.u8v(0);
  w.u64v(pos);
  w.u32v(want);
  memcpy(at + 22, seed_pattern() + (pos & kPatternMask), want);
  memset(at + 22 + want, 0, 25);
  if (ptl_send(device, buffer, total) == 0) return true;
  seed_close(device);
  return false;
}

void seed_read(ptl_device* device, u32 want) {
  auto* sd = static_cast<seeding*>(device->_user_data);
  if (sd->in.size() < sd->got + want) sd->in.resize(sd->got + want);
  if (ptl_recv_cmd(device, sd->in.data() + sd->got, want) != 0) seed_close(device);
}

void seed_command(ptl_device* device, u8 code, const char* body, u32 len) {
  if (code == 102) {  // interested: the whole file, then unchoke
    std::string list = std::string(1, '\0') + le<u32>(1) + std::string(1, '\x88') + le<u64>(0) + le<u64>(g_seed_size);
    if (seed_send_cmd(device, cmd_of(103, list))) seed_send_cmd(device, cmd_of(114, ""));
  } else if (code == 106 && len >= 17) {
    bb_reader r(const_cast<char*>(body), static_cast<s32>(len), -1);
    u8 flag = 0;
    u64 pos = 0, want = 0;
    r.get(&flag);
    r.get(&pos);
    r.get(&want);
    if (pos >= g_seed_size) return;
    want = std::min<u64>(want, g_seed_size - pos);
    seed_send_data(device, pos, static_cast<u32>(std::min<u64>(want, 65536)));
  } else if (code == 108) {
    seed_send_cmd(device, cmd_of(109, ""));
  }
}

s32 seed_recv_cmd(s32 errcode, ptl_device* device, u32 had_recv) {
  auto* sd = static_cast<seeding*>(device->_user_data);
  if (errcode != 0) {
    seed_close(device);
    return 0;
  }
  sd->got += had_recv;
  bb_reader r(sd->in.data(), static_cast<s32>(sd->got), -1);
  u32 version = 0, length = 0;
  u8 code = 0;
  r.get(&version);
  r.get(&length);
  r.get(&code);
  if (!r.ok() || length == 0 || length > 65528) {
    seed_close(device);
    return 0;
  }
  if (sd->got < length + 8) {
    seed_read(device, length + 8 - sd->got);
    return 0;
  }
  seed_command(device, code, sd->in.data() + 9, length - 1);
  if (g_seeding.count(device) == 0) return 0;
  sd->got = 0;
  seed_read(device, 9);
  return 0;
}

s32 seed_send(s32 errcode, ptl_device* device, u32) {
  if (errcode != 0) seed_close(device);
  return 0;
}

const ptl_device_callback_table kSeeding = {nullptr, seed_send, seed_recv_cmd, nullptr, nullptr, in_close};

s32 on_seed_accept(ptl_accept_data* record, char* buffer, u32 len) {
  bb_reader r(buffer, static_cast<s32>(len), -1);
  u32 version = 0, length = 0;
  u8 code = 0;
  r.get(&version);
  r.get(&length);
  r.get(&code);
  if (!r.ok() || code != 100) return -1;
  ptl_device* device = record->_device;
  record->_device = nullptr;
  report("seeding " + std::to_string(device->_connect_type) + " " + std::to_string(device->_device_type));
  device->_user_data = new seeding;
  device->_table = &kSeeding;
  g_seeding.insert(device);
  std::string resp = std::string(1, '\0') + le<u32>(16) + "SEEDER0000000002" + le<u32>(7) + le<u64>(0) + le<u64>(0) +
                     std::string(1, '\x01') + std::string(16, '\0') + le<u32>(105) + le<u32>(4) + std::string(1, '\0') +
                     le<u32>(0);
  if (seed_send_cmd(device, cmd_of(101, resp))) seed_read(device, 9);
  return 0;
}


// ---- fetching through the P2P pipe ----

struct fetching {
  u64 size = 0;
  std::vector<char> file;
  std::set<u32> units;
  data_pipe* pipe = nullptr;
  p2p_resource peer{};
  pipe_function_table table{};
  pipe_interface iface{};
};
fetching g_fetch;  // engine thread

u32 fetch_unit_count() {
  const u32 unit = get_data_unit_size();
  return static_cast<u32>((g_fetch.size + unit - 1) / unit);
}
u64 fetch_file_size(data_pipe*) { return g_fetch.size; }
s32 fetch_get_buffer(data_pipe*, char** buffer, u32* length) {
  *buffer = static_cast<char*>(malloc(*length));
  return *buffer != nullptr ? 0 : -1;
}
s32 fetch_free_buffer(data_pipe*, char** buffer, u32) {
  free(*buffer);
  *buffer = nullptr;
  return 0;
}
s32 fetch_put_data(data_pipe*, const range* r, char** buffer, u32 data_length, u32, resource*) {
  const u64 at = static_cast<u64>(r->_index) * get_data_unit_size();
  if (at + data_length <= g_fetch.size) {
    memcpy(g_fetch.file.data() + at, *buffer, data_length);
    g_fetch.units.insert(r->_index);
  }
  free(*buffer);
  *buffer = nullptr;
  return 0;
}
// The pipe is out of work: the next run of units still missing, as a dispatcher would give it.
s32 fetch_finished(data_pipe* pipe) {
  const u32 n = fetch_unit_count();
  u32 i = 0;
  while (i < n && g_fetch.units.count(i)) ++i;
  u32 j = i;
  while (j < n && !g_fetch.units.count(j)) ++j;
  if (j > i) {
    const range next{i, j - i};
    p2p_pipe_change_ranges(pipe, &next, 0);
  }
  return 0;
}

int start_fetch(const options& o) {
  g_fetch.size = o.fetch_size;
  p2p_test_set_task_exists([](const u8*) -> s32 { return 1; });
  pft_register_get_file_size_handler(&g_fetch.table, fetch_file_size);
  pft_register_get_data_buffer_handler(&g_fetch.table, fetch_get_buffer);
  pft_register_free_data_buffer_handler(&g_fetch.table, fetch_free_buffer);
  pft_register_put_data_handler(&g_fetch.table, fetch_put_data);
  pft_register_notify_dispatch_data_finish_handler(&g_fetch.table, fetch_finished);
  pi_init_pipe_interface(&g_fetch.iface, COMMON_PIPE_INTERFACE, -1, nullptr, &g_fetch.table);
  p2p_resource& peer = g_fetch.peer;
  init_resource_info(&peer._base, P2P_RESOURCE);
  memcpy(peer._peer_id, o.to_peerid.data(), P2P_PEER_ID_LEN);
  memcpy(peer._gcid, o.fetch_gcid.data(), P2P_GCID_LEN);
  peer._file_size = o.fetch_size;
  peer._peer_capability = static_cast<u8>(o.capability);
  peer._ip = inet_addr(o.to_address.c_str());
  peer._tcp_port = static_cast<u16>(o.to_tcp_port);
  peer._udp_port = static_cast<u16>(o.to_port);
  if (p2p_pipe_create(nullptr, &peer._base, &g_fetch.pipe, nullptr) != 0) return -1;
  dp_set_pipe_interface(g_fetch.pipe, &g_fetch.iface);
  return p2p_pipe_open(g_fetch.pipe);
}

// 1 while running, 0 once every unit is in, -1 once the pipe failed.
int fetch_progress() {
  if (g_fetch.units.size() == fetch_unit_count()) return 0;
  return g_fetch.pipe->_pipe_state == PIPE_FAILURE ? -1 : 1;
}

void stop_fetch() {
  if (g_fetch.pipe != nullptr) p2p_pipe_close(g_fetch.pipe);
  g_fetch.pipe = nullptr;
  p2p_test_set_task_exists(nullptr);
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
            "                [--out FILE] [--receive | --serve SIZE | --fetch SIZE --to ADDRESS:UDPPORT --to-peerid ID |\n"
            "                 --send FILE --to ADDRESS:UDPPORT --to-peerid ID\n"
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
  settings_set_int_item("emule.udp_socket_port", 0);
  settings_set_str_item("emule.nat_server", "127.0.0.1");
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
        g_seed_size = o.seed_size;
        if (o.seed_size != 0) ptl_regiest_p2p_accept_func(on_seed_accept);
      },
      10);
  char peerid[17] = {};
  get_peerid(peerid, sizeof peerid);
  printf("ready %u %u %s %u %u\n", udp, tcp, peerid, counter, base);
  fflush(stdout);
  int code = 0;
  if (o.fetch_size != 0) {
    // The file's memory is made (and its pages touched) before the clock starts.
    g_fetch.file.assign(o.fetch_size, '\0');
    int state = -1;
    const auto started = std::chrono::steady_clock::now();
    const double cpu_at_start = cpu_seconds();
    nbtest::run_on_loop([&] { state = start_fetch(o) == 0 ? 1 : -1; }, 10);
    while (state == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      nbtest::run_on_loop([&] { state = fetch_progress(); }, 10);
    }
    if (state == 0) {
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      printf("fetch time %.3f %.3f\n", secs, cpu_seconds() - cpu_at_start);
      u8 digest[20];
      sha1_context hash;
      sha1_initialize(&hash);
      sha1_update(&hash, reinterpret_cast<const u8*>(g_fetch.file.data()), g_fetch.file.size());
      sha1_finish(&hash, digest);
      char hexdigest[41];
      for (int i = 0; i < 20; ++i) snprintf(hexdigest + 2 * i, 3, "%02x", digest[i]);
      report("fetched " + std::to_string(g_fetch.size) + " " + hexdigest);
    } else {
      u32 err = 0;
      nbtest::run_on_loop([&] { err = g_fetch.pipe != nullptr ? g_fetch.peer._base._err_code : 0; }, 10);
      report("fetch failed " + std::to_string(static_cast<s32>(err)));
      code = 1;
    }
    nbtest::run_on_loop([&] { stop_fetch(); }, 10);
  } else if (!o.send_file.empty()) {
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
          while (!g_seeding.empty()) seed_close(*g_seeding.begin());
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
