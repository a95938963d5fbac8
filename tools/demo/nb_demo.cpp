// Demonstration program: shows what the library does on this machine, step by step, and exits
// with 0 when every step worked. The platform steps run on the main thread; then the engine loop
// starts and, on it, timers, a TCP exchange with a server on 127.0.0.1, file writes and reads,
// a name look-up, settings and an XML parse run one after the other through the workers.
#include <arpa/inet.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ctype.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device.h"
#include "asyn_frame/device_reactor.h"
#include "asyn_frame/msg.h"
#include "common/ob_settings.h"
#include "interface/ob_device_info.h"
#include "interface/ob_fs.h"
#include "interface/ob_gz.h"
#include "interface/ob_network.h"
#include "asyn_frame/ob_startup.h"
#include "interface/ob_os.h"
#include "interface/ob_socket.h"
#include "xml/src/xml_service.h"

namespace {

// report() raises this for each failed step; main() reads it at the end for the closing line and
// the exit status.
int g_failures = 0;

void report(const char* step, bool ok, const std::string& detail) {
  printf("%-22s %s  %s\n", step, ok ? "ok  " : "FAIL", detail.c_str());
  if (!ok) ++g_failures;
}

// Answers the new directory's path with a trailing slash, so callers append names directly, or an
// empty string when it could not be made. An unset and an empty TMPDIR both fall back to /tmp.
// mkdtemp writes the generated name over the six X's, which is why it gets a writable,
// NUL-terminated copy and not the string itself.
std::string work_dir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/nb_demo.XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  return mkdtemp(buf.data()) ? std::string(buf.data()) + "/" : std::string();
}

void show_device() {
  char os[64], name[64], hw[64];
  u32 w = 0, h = 0;
  bool ok = ob_get_os(os, sizeof(os)) == 0 && ob_get_device_name(name, sizeof(name)) == 0 &&
            ob_get_hardware_version(hw, sizeof(hw)) == 0 && ob_get_screen_size(&w, &h) == 0;
  report("device", ok, std::string("os ") + os + ", name \"" + name + "\", hardware " + hw + ", screen " +
                           std::to_string(w) + "x" + std::to_string(h) + ", type " +
                           std::to_string(ob_get_hardware_type()));
  ob_net_interface list[OB_MAX_INTERFACES];
  u32 count = 0;
  std::string names;
  if (ob_get_interfaces(list, OB_MAX_INTERFACES, &count) == 0) {
    for (u32 i = 0; i < count; ++i) {
      char ip[INET_ADDRSTRLEN] = "-";
      // An interface without an IPv4 address keeps the "-" that ip was filled with.
      if (list[i].ipv4 != 0) inet_ntop(AF_INET, &list[i].ipv4, ip, sizeof(ip));
      names += std::string(i ? ", " : "") + list[i].name + " " + ip + (list[i].is_up ? " up" : " down");
    }
  }
  report("interfaces", count > 0, names);
}

void show_files(const std::string& dir) {
  // The literal spells two backslashes and a double slash, while the directory is made below as
  // sub/dir. The open can only succeed if the platform layer brings such separators into order, so
  // this step tests that as well.
  std::string path = dir + "sub\\\\dir//hello.txt";
  const char text[] = "hello from the platform layer\n";
  ob_file f = OB_INVALID_FILE;
  u32 n = 0;
  // The length leaves out the terminating NUL: 30 bytes go to the file. Each call runs only if the
  // one before it worked.
  bool ok = ob_mkdir((dir + "sub/dir").c_str()) == 0 && ob_open_ex(path.c_str(), OB_OPEN_RDWR_CREATE, &f) == 0 &&
            ob_write(f, text, sizeof(text) - 1, &n) == 0;
  char back[64] = {0};
  // The read starts at offset 0 whatever the write left as the file's position. back is
  // zero-filled and read one byte short of its size, so strcmp finds a terminator even if the file
  // held more.
  ok = ok && ob_pread(f, back, sizeof(back) - 1, 0, &n) == 0 && strcmp(back, text) == 0;
  // The chain above may stop after the open, so closing depends on the handle and not on ok.
  if (f != OB_INVALID_FILE) ob_close_ex(f);
  char norm[OB_MAX_PATH];
  ob_format_filepath(path.c_str(), norm, sizeof(norm), nullptr);
  report("file write/read", ok, std::string(norm) + ", " + std::to_string(n) + " bytes back");
  u64 kib = 0;
  ob_get_free_disk(dir.c_str(), &kib);
  report("writable probe", ob_test_path_writable(dir.c_str()) == 0, std::to_string(kib) + " KiB free");
}

// Compresses a text in memory, writes it to page.gz and unpacks that file under its own name, so
// the size read afterwards from the same path must be the original one. The 2000 lines come to
// 78890 bytes: 36 fixed characters a line and 6890 digits in all. Only the size is compared, not
// the content.
void show_gzip(const std::string& dir) {
  std::string data;
  for (int i = 0; i < 2000; ++i) data += "line " + std::to_string(i) + " of a page that travels zipped\n";
  std::vector<char> packed(data.size() + 64);
  u32 size = 0;
  bool ok = ob_gz_encode_buffer(data.data(), static_cast<u32>(data.size()), packed.data(),
                                static_cast<u32>(packed.size()), &size) == 0;
  std::string path = dir + "page.gz";
  ob_file f = OB_INVALID_FILE;
  u32 n = 0;
  ok = ok && ob_open_ex(path.c_str(), OB_OPEN_RDWR_CREATE, &f) == 0 && ob_write(f, packed.data(), size, &n) == 0;
  // The handle is closed before ob_unzip_file works on the same path.
  if (f != OB_INVALID_FILE) ob_close_ex(f);
  ok = ok && ob_unzip_file(path.c_str()) == 0;
  u64 back = 0;
  u32 mtime = 0;
  ok = ok && ob_get_file_size_and_modified_time(path.c_str(), &back, &mtime) == 0 && back == data.size();
  report("gzip round trip", ok, std::to_string(data.size()) + " bytes -> " + std::to_string(size) + " -> " +
                                    std::to_string(back));
}

// True once the socket has something to report within 3 seconds; a time-out (0) and a poll error
// (-1) both give false. poll also counts an error or a hang-up as ready, so true does not mean
// that the next operation works: its own answer tells.
bool wait_for(ob_socket s, short events) {
  struct pollfd p = {s, events, 0};
  return poll(&p, 1, 3000) == 1;
}

// One thread plays both ends. That works because the connect may answer "pending" and the kernel
// completes the handshake into the listen queue, so the accept can follow afterwards. wait_for()
// stands before each call that needs the other end's progress.
void show_socket_echo() {
  ob_socket server = OB_INVALID_SOCKET, client = OB_INVALID_SOCKET, peer = OB_INVALID_SOCKET;
  // Port 0 lets the bind choose a free port; ob_getsockname then puts the chosen one into addr,
  // which the connect uses.
  ob_sockaddr addr{OB_AF_INET, 0, htonl(INADDR_LOOPBACK)};
  bool ok = ob_create_socket(OB_AF_INET, OB_SOCK_STREAM, 0, &server) == 0 && ob_socket_bind(server, &addr) == 0 &&
            ob_socket_listen(server, 4) == 0 && ob_getsockname(server, &addr) == 0 &&
            ob_create_socket(OB_AF_INET, OB_SOCK_STREAM, 0, &client) == 0;
  // A pending connect is no failure: the client becomes writable once it is settled, which is
  // waited for before the first send.
  s32 ret = ok ? ob_connect(client, &addr) : -1;
  ok = ok && (ret == 0 || ret == OB_SOCKET_PENDING) && wait_for(server, POLLIN) &&
       ob_accept(server, &peer, nullptr) == 0;
  char buf[64];
  u32 n = 0;
  ok = ok && wait_for(client, POLLOUT) && ob_send(client, "echo me", 7, &n) == 0 && wait_for(peer, POLLIN) &&
       ob_recv(peer, buf, sizeof(buf), &n) == 0 && ob_send(peer, buf, n, &n) == 0 && wait_for(client, POLLIN) &&
       ob_recv(client, buf, sizeof(buf), &n) == 0 && std::string(buf, n) == "echo me";
  report("socket echo", ok, "127.0.0.1:" + std::to_string(ntohs(addr.port)) + " \"" + std::string(buf, ok ? n : 0) + "\"");
  // Runs after a failure too; sockets that were never opened still hold OB_INVALID_SOCKET and are
  // passed over.
  for (ob_socket s : {peer, client, server}) {
    if (s != OB_INVALID_SOCKET) ob_close_socket(s);
  }
}

// ---- On the engine loop: each step posts its operations and the last answer starts the next.

constexpr u32 k_op_timeout_ms = 5000;

// The state of the engine steps. The parameter blocks and buffers live here and not in the
// functions that post them, because an operation ends only after its poster has returned. The
// object itself is a local of show_engine(), which waits on cv; mu guards finished, the flag that
// the loop thread hands to the main thread.
struct engine_demo {
  std::string dir;
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;

  // timers
  int ticks = 0;
  // The TCP step starts only when both this and periodic_done are set.
  bool one_shot_done = false;
  bool periodic_done = false;

  // TCP exchange
  ob_socket listener = OB_INVALID_SOCKET, client = OB_INVALID_SOCKET, accepted = OB_INVALID_SOCKET;
  para_accept accept_para{};
  para_sockaddr target{};
  int connect_steps = 0;
  char hello[40] = "hello through the socket worker";
  char at_server[64] = {0};
  char reply[64] = {0};
  char at_client[64] = {0};
  // Each of the four transfers has its own block, since a send and a receive are under way at the
  // same time.
  para_connsock_rw tx{}, rx{}, tx_back{}, rx_back{};

  // files
  std::string path;
  para_fsopen open_para{};
  // The id that the open's answer carries; write, read and close name the file by it.
  u32 file = 0;
  std::string block, back;
  para_fsrw wr{}, rd{};

  // name look-up
  char host[10] = "localhost";
  u32 ips[4] = {0};
  para_dns dns{};
};

// The handlers get no pointer of the demo's own, so they reach its state through this. It is set
// before the engine starts and cleared after it is stopped.
engine_demo* g_demo = nullptr;

// The flag changes under the lock, so the main thread cannot miss the wake-up between testing it
// and going to sleep.
void finish_engine_steps() {
  std::lock_guard<std::mutex> lock(g_demo->mu);
  g_demo->finished = true;
  g_demo->cv.notify_all();
}

// para must stay valid until the handler has run, which is why callers pass members of g_demo. The
// start functions take a non-zero answer to mean that no handler will come, report the failure and
// move on to the next step themselves.
int post_op(u32 device, u16 type, u16 op, void* para, msg_handler handler) {
  msg_info info{};
  info.device_id = device;
  info.reserved = 2;
  info.device_type = type;
  info.device_op = op;
  info.para = para;
  return post_message(&info, handler, 1, k_op_timeout_ms, nullptr);
}

std::string ip_text(u32 ip) {
  char text[INET_ADDRSTRLEN] = "-";
  inet_ntop(AF_INET, &ip, text, sizeof(text));
  return text;
}

// Settings and XML run on the loop thread too, as engine modules use them.
void run_settings_and_xml();

// Passes only for exactly one address, 127.0.0.1. The settings step follows whatever the answer
// was, so a failed look-up does not hold up the rest.
void on_dns(msg_info* info, s32 err, s16, u32 elapsed, u32) {
  auto* p = static_cast<para_dns*>(info->para);
  report("name look-up", err == 0 && p->ip_count == 1 && g_demo->ips[0] == htonl(INADDR_LOOPBACK),
         std::string(g_demo->host) + " -> " + (p->ip_count ? ip_text(g_demo->ips[0]) : "nothing") +
             " (" + std::to_string(elapsed) + " ms, answer " + std::to_string(err) + ")");
  run_settings_and_xml();
}

void start_dns() {
  // sizeof counts the NUL, so the length given is 10 for the 9 letters of "localhost"; 4 is the
  // room in ips.
  g_demo->dns = para_dns{g_demo->host, sizeof(g_demo->host), g_demo->ips, 4};
  if (post_op(0, DEVICE_NONE, OP_DNS, &g_demo->dns, on_dns) != 0) {
    report("name look-up", false, "post failed");
    run_settings_and_xml();
  }
}

void on_file_close(msg_info*, s32 err, s16, u32, u32) {
  report("file close", err == 0, "closed on a thread of its own");
  start_dns();
}

void on_file_read(msg_info* info, s32 err, s16, u32, u32) {
  auto* p = static_cast<para_fsrw*>(info->para);
  report("file read", err == 0 && g_demo->back == g_demo->block,
         std::to_string(p->done) + " bytes back from offset " + std::to_string(p->offset) +
             (g_demo->back == g_demo->block ? ", same as written" : ", DIFFERENT"));
  // The file is closed after a failed read as well; start_dns() then follows from the close's
  // handler.
  post_op(g_demo->file, DEVICE_FS, OP_CLOSE, nullptr, on_file_close);
}

void on_file_write(msg_info* info, s32 err, s16, u32, u32) {
  auto* p = static_cast<para_fsrw*>(info->para);
  report("file write", err == 0, std::to_string(p->done) + " bytes at offset " + std::to_string(p->offset));
  // back gets its full size before its address is taken, since a later resize could move the
  // buffer. The zeros make a short read show up as a difference.
  g_demo->back.assign(g_demo->block.size(), '\0');
  g_demo->rd = para_fsrw{g_demo->back.data(), static_cast<u32>(g_demo->back.size()), 4096, 0};
  post_op(g_demo->file, DEVICE_FS, OP_READ, &g_demo->rd, on_file_read);
}

void on_file_open(msg_info* info, s32 err, s16, u32, u32) {
  auto* p = static_cast<para_fsopen*>(info->para);
  report("file open", err == 0, g_demo->path + " pre-allocated to " + std::to_string(p->file_size) +
                                    " bytes (answer " + std::to_string(err) + ")");
  if (err != 0) {
    start_dns();
    return;
  }
  // From here on the file is addressed by the id in the open's answer.
  g_demo->file = info->device_id;
  g_demo->block.clear();
  // The numbered lines differ from each other, so data that came back shifted would not compare
  // equal. The loop overshoots and the resize cuts the block to exactly 65536 bytes.
  for (int i = 0; g_demo->block.size() < 65536; ++i) g_demo->block += "block line " + std::to_string(i) + "\n";
  g_demo->block.resize(65536);
  g_demo->wr = para_fsrw{g_demo->block.data(), 65536, 4096, 0};
  post_op(g_demo->file, DEVICE_FS, OP_WRITE, &g_demo->wr, on_file_write);
}

void start_files() {
  g_demo->path = g_demo->dir + "engine/data.bin";
  // The directory has to be there before the open creates data.bin in it.
  ob_mkdir((g_demo->dir + "engine").c_str());
  g_demo->open_para = para_fsopen{g_demo->path.data(), static_cast<u32>(g_demo->path.size()), 1, 1048576, 0};
  if (post_op(0, DEVICE_FS, OP_OPEN, &g_demo->open_para, on_file_open) != 0) {
    report("file open", false, "post failed");
    start_dns();
  }
}

// Each handle is reset in g_demo through its pointer, so a second call finds nothing left to
// close.
void close_tcp() {
  for (ob_socket* s : {&g_demo->accepted, &g_demo->client, &g_demo->listener}) {
    if (*s != OB_INVALID_SOCKET) ob_close_socket(*s);
    *s = OB_INVALID_SOCKET;
  }
}

void on_client_recv(msg_info* info, s32 err, s16, u32, u32) {
  auto* p = static_cast<para_connsock_rw*>(info->para);
  std::string got(g_demo->at_client, p->done);
  // reply was zero-filled and the request is shorter than it, so it ends in a NUL and can be
  // compared as a C string.
  report("tcp reply", err == 0 && got == g_demo->reply, "client got back \"" + got + "\"");
  close_tcp();
  start_files();
}

void on_server_recv(msg_info* info, s32 err, s16, u32, u32) {
  auto* p = static_cast<para_connsock_rw*>(info->para);
  std::string got(g_demo->at_server, p->done);
  report("tcp request", err == 0 && got == g_demo->hello, "server got \"" + got + "\"");
  // Without a request there is nothing to answer; the chain goes on with the files.
  if (err != 0) {
    close_tcp();
    start_files();
    return;
  }
  // The server answers with the request in capitals.
  for (size_t i = 0; i < got.size(); ++i) g_demo->reply[i] = static_cast<char>(toupper(got[i]));
  // The answer is as long as the request, 31 bytes when all of it arrived, and the client asks for
  // just that many.
  u32 n = static_cast<u32>(got.size());
  g_demo->tx_back = para_connsock_rw{g_demo->reply, n, 0, 0};
  g_demo->rx_back = para_connsock_rw{g_demo->at_client, n, 0, 0};
  // The send's handler does nothing: the client's receive shows whether the data got through, and
  // it alone carries the chain on.
  post_op(g_demo->accepted, DEVICE_SOCKET_TCP, OP_SEND, &g_demo->tx_back, [](msg_info*, s32, s16, u32, u32) {});
  post_op(g_demo->client, DEVICE_SOCKET_TCP, OP_RECV, &g_demo->rx_back, on_client_recv);
}

// Handles both the accept and the connect, which may end in either order; device_op tells them
// apart.
void on_connected(msg_info* info, s32 err, s16, u32, u32) {
  if (info->device_op == OP_ACCEPT) g_demo->accepted = static_cast<para_accept*>(info->para)->socket;
  if (err != 0) report(info->device_op == OP_ACCEPT ? "tcp accept" : "tcp connect", false,
                       "answer " + std::to_string(err));
  // The first of the two answers stops here with a count of 1; the second makes it 2 and goes on,
  // so the exchange starts once and with both ends settled.
  if (++g_demo->connect_steps < 2) return;
  // accept_para starts zeroed, so an accept that filled in no socket leaves 0, which the second
  // test turns down.
  bool ok = g_demo->accepted != OB_INVALID_SOCKET && g_demo->accepted > 0;
  report("tcp connect", ok, "client and server connected on 127.0.0.1:" +
                                std::to_string(ntohs(g_demo->target.addr.port)));
  if (!ok) {
    close_tcp();
    start_files();
    return;
  }
  u32 n = static_cast<u32>(strlen(g_demo->hello));
  // n leaves out the NUL, so the server sees the 31 characters only.
  g_demo->tx = para_connsock_rw{g_demo->hello, n, 0, 0};
  g_demo->rx = para_connsock_rw{g_demo->at_server, sizeof(g_demo->at_server), 0, 1};
  post_op(g_demo->accepted, DEVICE_SOCKET_TCP, OP_RECV, &g_demo->rx, on_server_recv);
  post_op(g_demo->client, DEVICE_SOCKET_TCP, OP_SEND, &g_demo->tx, [](msg_info*, s32, s16, u32, u32) {});
}

void start_tcp() {
  ob_sockaddr addr{OB_AF_INET, 0, htonl(INADDR_LOOPBACK)};
  bool ok = ob_create_socket(OB_AF_INET, OB_SOCK_STREAM, 0, &g_demo->listener) == 0 &&
            ob_socket_bind(g_demo->listener, &addr) == 0 && ob_socket_listen(g_demo->listener, 4) == 0 &&
            ob_getsockname(g_demo->listener, &addr) == 0 &&
            ob_create_socket(OB_AF_INET, OB_SOCK_STREAM, 0, &g_demo->client) == 0;
  g_demo->target.addr = addr;
  // Both operations are posted without waiting, as this runs on the loop thread. The target is the
  // listener's own address, with the port that the bind chose.
  ok = ok && post_op(g_demo->listener, DEVICE_SOCKET_TCP, OP_ACCEPT, &g_demo->accept_para, on_connected) == 0 &&
       post_op(g_demo->client, DEVICE_SOCKET_TCP, OP_CONNECT, &g_demo->target, on_connected) == 0;
  if (!ok) {
    report("tcp server", false, "could not listen on 127.0.0.1");
    close_tcp();
    start_files();
  }
}

// Serves both timers: id 1 is the periodic one and id 2 the one-shot, as given to start_timer(). A
// timer's normal answer is -1, the time-out, so here that is success. remain falls 2, 1, 0 over
// the three ticks, and 0 marks the last.
void on_timer(msg_info* info, s32 err, s16 remain, u32 elapsed, u32 msgid) {
  if (info->device_id == 1) {
    ++g_demo->ticks;
    report("periodic timer", err == -1, "tick " + std::to_string(g_demo->ticks) + " of msg " + std::to_string(msgid) +
                                            " after " + std::to_string(elapsed) + " ms, " +
                                            std::to_string(remain) + " to go");
    g_demo->periodic_done = remain == 0;
  } else {
    report("one-shot timer", err == -1, "fired after " + std::to_string(elapsed) + " ms");
    g_demo->one_shot_done = true;
  }
  // Whichever timer ends last starts the next step. By their intervals that is the periodic one,
  // at about 300 ms against 150 ms.
  if (g_demo->periodic_done && g_demo->one_shot_done) start_tcp();
}

// Runs on the loop thread and starts the chain. The second timer is started only if the first was,
// and the first failure is the answer.
s32 on_loop_start(void*) {
  report("engine loop", true, "loop thread started with its socket, file, pre-allocation and look-up workers");
  u32 periodic = 0, once = 0;
  int ret = start_timer(on_timer, 3, 100, 1, 0, &periodic);
  if (ret == 0) ret = start_timer(on_timer, 1, 150, 2, 0, &once);
  return ret;
}

// The mark that count_node() puts on the ver_str element, by which keep_version() knows that
// element's text.
constexpr s32 k_version_node = 1;

// Called for each element. user is the counter that run_settings_and_xml() passes in; the number
// left in value comes back to keep_version() with the element's text.
s32 count_node(void* user, void*, s32, s32, const char* name, void** handle, s32* value) {
  ++*static_cast<int*>(user);
  *handle = nullptr;
  *value = strcmp(name, "ver_str") == 0 ? k_version_node : 0;
  return 0;
}

std::string g_version_text;
s32 keep_version(void*, void*, s32 value, s32, const char* text) {
  if (value == k_version_node) g_version_text = text;
  return 0;
}

// The last step of the chain. again starts at 1, so it can equal 32768 only if the value just
// stored was really read back. The greeting is shown but not compared.
void run_settings_and_xml() {
  u32 unit = 16384;
  s32 r1 = settings_get_int_item("range.data_unit_size", &unit);
  s32 r2 = settings_set_str_item("demo.greeting", "  hello settings  ");
  char text[256] = "default";
  s32 r3 = settings_get_str_item("demo.greeting", text);
  s32 r4 = settings_set_int_item("range.data_unit_size", 32768);
  u32 again = 1;
  s32 r5 = settings_get_int_item("range.data_unit_size", &again);
  report("settings", r1 == 0 && r2 == 0 && r3 == 0 && r4 == 0 && r5 == 0 && again == 32768,
         "range.data_unit_size " + std::to_string(unit) + " -> " + std::to_string(again) +
             ", demo.greeting \"" + text + "\"");

  std::string path = g_demo->dir + "main_config.xml";
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<NubiskMainConfig>\n"
      "  <lastest_version><ver_num>180</ver_num><ver_str>1.8.0.0</ver_str>"
      "<mandatory_update>0</mandatory_update></lastest_version>\n"
      "  <recommend_websites><site_num>1</site_num><site><id>1</id><type>0</type>"
      "<name>example</name><url>http://127.0.0.1/</url></site></recommend_websites>\n"
      "</NubiskMainConfig>\n";
  ob_file f = OB_INVALID_FILE;
  u32 n = 0;
  bool ok = ob_open_ex(path.c_str(), OB_OPEN_RDWR_CREATE, &f) == 0 &&
            ob_write(f, xml.data(), static_cast<u32>(xml.size()), &n) == 0;
  // Closed before the parser opens the file by its path.
  if (f != OB_INVALID_FILE) ob_close_ex(f);
  int elements = 0;
  xml_service* service = create_xml_service();
  s32 ret = service ? read_xml_file(service, path.c_str(), static_cast<u32>(path.size()), &elements,
                                    count_node, nullptr, nullptr, keep_version)
                    : -1;
  destroy_xml_service(service);
  // The 12 are the elements of the text above: the root, lastest_version with its three,
  // recommend_websites, site_num, and site with its four.
  report("xml parse", ok && ret == 0 && elements == 12 && g_version_text == "1.8.0.0",
         std::to_string(elements) + " elements, ver_str \"" +
                                                           g_version_text + "\" (answer " + std::to_string(ret) + ")");
  // Reached after failed steps too, so the main thread wakes and the failures show in the count.
  finish_engine_steps();
}

// Starts settings, the device module and the loop in that order, each only if the one before
// worked, then sleeps until the chain has ended.
void show_engine(const std::string& dir) {
  engine_demo demo;
  demo.dir = dir;
  g_demo = &demo;
  s32 ret = settings_initialize();
  if (ret == 0) ret = install_device_module();
  if (ret == 0) ret = start_asyn_frame(on_loop_start, nullptr, nullptr, nullptr);
  if (ret != 0) {
    report("engine loop", false, "start answered " + std::to_string(ret));
  } else {
    std::unique_lock<std::mutex> lock(demo.mu);
    // The condition is tested before sleeping, so a chain that has already finished is not waited
    // for. After 60 seconds the step fails and the shutdown below still runs.
    if (!demo.cv.wait_for(lock, std::chrono::seconds(60), [&] { return demo.finished; }))
      report("engine steps", false, "did not finish within 60 s");
  }
  // Stopping comes before g_demo is cleared and demo goes out of scope, because the handlers use
  // both.
  stop_asyn_frame();
  report("engine stop", is_asyn_frame_running() == 0, "loop and workers stopped");
  settings_uninitialize();
  g_demo = nullptr;
}

}  // namespace

int main() {
  std::string dir = work_dir();
  // Nothing has been started yet, so there is nothing to undo.
  if (dir.empty()) {
    fprintf(stderr, "nb_demo: no temporary directory\n");
    return 1;
  }
  s32 ret = ko_os_init((dir + "log.conf").c_str());
  report("library start", ret == 0, "ko_os_init answered " + std::to_string(ret));
  u32 now = 0;
  // now starts at 0, so a call that sets nothing shows as a failed step.
  ob_time(&now);
  report("clock", now != 0, "seconds " + std::to_string(now));
  show_device();
  show_files(dir);
  show_gzip(dir);
  show_socket_echo();
  show_engine(dir);
  ko_os_uninit();
  ob_delete_dir(dir.c_str());
  printf("%s\n", g_failures == 0 ? "all steps worked" : "some steps failed");
  return g_failures == 0 ? 0 : 1;
}
