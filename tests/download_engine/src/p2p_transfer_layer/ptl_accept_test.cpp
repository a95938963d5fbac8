// The passive side on loopback: the listener takes a connection, its first command is read under
// the version and length rules, a control command without a broker request is refused, a
// handshake reaches the registered accept function, and a TCP device closed with a receive
// pending ends through its close notice (also when the layer stops before it comes back); a new
// TCP connection goes inside HTTP requests when the setting or the carrier's gateway asks for it;
// a device reads ahead, writes behind and, without a speed limit, moves bytes on the loop itself;
// commands that arrive together are answered in order, and a close in their callbacks ends them.
// Also the start and stop of the whole layer.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "asyn_frame/device.h"
#include "common/mempool.h"
#include "p2p_transfer_layer/ptl_accept.h"
#include "p2p_transfer_layer/ptl_cmd_define.h"
#include "p2p_transfer_layer/ptl_device.h"
#include "p2p_transfer_layer/ptl_tcp_device.h"
#include "p2p_transfer_layer/ptl_udp_device.h"
#include "socket_proxy/socket_proxy_speed_limit.h"
#include "ptl_harness.h"

namespace {

using namespace ptltest;

// A plain TCP client on 127.0.0.1 (another client of the test's engine).
class TcpClient {
 public:
  explicit TcpClient(u16 port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = loopback();
    a.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~TcpClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const std::string& bytes) {
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // The next n bytes from the engine ("" when they do not come within 10 s).
  std::string read(size_t n) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[4096];
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got > 0) out.append(buf, static_cast<size_t>(got));
      if (got == 0) break;
    }
    return out.size() == n ? out : std::string();
  }
  // True once the engine closed the connection (within timeout_ms of real time).
  bool closed(int timeout_ms = 10000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[512];
    while (std::chrono::steady_clock::now() < until) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// What reached the accept function (loop thread only).
struct Accepted {
  std::string bytes;
  u8 type = 0;
  u8 kind = 0;
};
std::vector<Accepted> g_accepted;
bool g_take = false;          // the accept function takes the connection
ptl_device* g_taken = nullptr;
int g_close_notices = 0;
int g_recv_reports = 0;

s32 taken_recv(s32, ptl_device*, u32) {
  ++g_recv_reports;
  return 0;
}
s32 taken_close(ptl_device* device) {
  ++g_close_notices;
  EXPECT_EQ(device->_device, nullptr);
  EXPECT_EQ(device->_device_type, PTL_DEVICE_NONE);
  ptl_destroy_device(&device);
  g_taken = nullptr;
  return 0;
}
const ptl_device_callback_table kTaken = {nullptr, nullptr, taken_recv, taken_recv, taken_recv,
                                          taken_close};

s32 on_accept(ptl_accept_data* record, char* buffer, u32 len) {
  g_accepted.push_back(Accepted{std::string(buffer, len), record->_device->_connect_type,
                                record->_device->_device_type});
  if (g_take) {
    g_taken = record->_device;
    record->_device = nullptr;
    g_taken->_user_data = nullptr;
    g_taken->_table = &kTaken;
  }
  return 0;
}

std::string header(u32 version, u32 length, u8 code) { return u32s(version) + u32s(length) + u8s(code); }

class Accept : public ::testing::Test {
 protected:
  void SetUp() override {
    g_accepted.clear();
    g_take = false;
    g_taken = nullptr;
    g_close_notices = 0;
    g_recv_reports = 0;
    ASSERT_EQ(loop.start_layer(), 0);
    loop.run([&] {
      port = ptl_get_local_tcp_port();
      ptl_regiest_p2p_accept_func(on_accept);
    });
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    loop.run([] { ptl_regiest_p2p_accept_func(nullptr); });
    loop.stop_layer();
  }
  // Connects client and has the accept function take the connection (g_taken).
  void take(TcpClient& client) {
    g_take = true;
    ASSERT_TRUE(client.connected());
    client.send(header(62, 1, 100));
    ASSERT_TRUE(loop.wait_until([] { return g_taken != nullptr; }));
  }
  // Waits until the taken device's socket holds n bytes unread; *sock: that socket.
  void wait_taken_holds(size_t n, s32* sock = nullptr) {
    s32 fd = -1;
    loop.run([&] { fd = tcp_device_socket(static_cast<tcp_device*>(g_taken->_device)); });
    if (sock != nullptr) *sock = fd;
    ASSERT_TRUE(loop.wait_until([&] {
      int queued = 0;
      return ::ioctl(fd, FIONREAD, &queued) == 0 && queued == static_cast<int>(n);
    }));
  }
  u32 records() {
    u32 n = 0;
    loop.run([&] { n = ptl_accept_record_count(); });
    return n;
  }

  Loop loop;
  u16 port = 0;
};

TEST_F(Accept, FirstCommandsOutsideTheRulesAreRefusedAndClosed) {
  char* control = nullptr;
  u32 control_len = 0;
  ASSERT_EQ(ptl_build_transfer_layer_control_cmd(&control, &control_len, 7), 0);
  const std::string unmatched_control(control, control_len);
  ob_free(control);
  struct Case {
    const char* name;
    std::string bytes;
  } const cases[] = {
      {"version 41", header(41, 1, 100)},
      {"version 256", header(256, 1, 100)},
      {"longer than 256 bytes", header(62, 249, 100) + std::string(248, 'x')},
      {"a length below the header", header(62, 0, 100)},
      {"a control command that matches no broker request", unmatched_control},
  };
  for (const Case& c : cases) {
    TcpClient client(port);
    ASSERT_TRUE(client.connected()) << c.name;
    client.send(c.bytes);
    EXPECT_TRUE(client.closed()) << c.name;
    EXPECT_TRUE(loop.wait_until([] { return ptl_accept_record_count() == 0; })) << c.name;
  }
  loop.run([] { EXPECT_TRUE(g_accepted.empty()); });
}

TEST_F(Accept, AHandshakeReachesTheAcceptFunctionWholeAndTheRecordGoes) {
  // A 200-byte command, sent in two pieces; the accept function leaves the connection.
  const std::string command = header(62, 192, 100) + std::string(191, 'h');
  TcpClient client(port);
  ASSERT_TRUE(client.connected());
  client.send(command.substr(0, 5));
  client.send(command.substr(5));
  ASSERT_TRUE(loop.wait_until([] { return !g_accepted.empty(); }));
  loop.run([&] {
    ASSERT_EQ(g_accepted.size(), 1u);
    EXPECT_EQ(g_accepted[0].bytes, command);
    EXPECT_EQ(g_accepted[0].type, PTL_ACCEPT_TCP);
    EXPECT_EQ(g_accepted[0].kind, PTL_DEVICE_TCP);
  });
  EXPECT_TRUE(client.closed());
  EXPECT_EQ(records(), 0u);
}

TEST_F(Accept, ClosingATcpDeviceWithAReceivePendingEndsWithItsCloseNotice) {
  TcpClient client(port);
  ASSERT_NO_FATAL_FAILURE(take(client));
  static char buffer[9];
  loop.run([&] {
    ASSERT_EQ(ptl_recv_cmd(g_taken, buffer, sizeof buffer), 0);
    EXPECT_EQ(ptl_close_device(g_taken), PTL_ERR_CLOSE_PENDING);
    // The stream stays with the device until the notice.
    EXPECT_NE(g_taken->_device, nullptr);
    EXPECT_EQ(g_close_notices, 0);
  });
  ASSERT_TRUE(loop.wait_until([] { return g_close_notices == 1; }));
  EXPECT_TRUE(client.closed());
  loop.run([] {
    EXPECT_EQ(g_recv_reports, 0);
    EXPECT_EQ(tcp_device_count(), 0u);
  });
}

TEST_F(Accept, TcpDevicesStillClosingAtTheStopEndWithTheirCloseNotices) {
  // One connection is taken by the accept function, another still waits for its first command.
  loop.run([] { g_take = true; });
  TcpClient taken(port);
  ASSERT_TRUE(taken.connected());
  taken.send(header(62, 1, 100));
  ASSERT_TRUE(loop.wait_until([] { return g_taken != nullptr; }));
  loop.run([] { g_take = false; });
  TcpClient waiting(port);
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(loop.wait_until([] { return ptl_accept_record_count() == 1; }));
  static char buffer[9];
  // The taken device closes with a receive pending and the layer stops in the same turn: both
  // devices still wait for their cancelled receives, which come back after the stop. Each then
  // ends (the waiting one's record and device go too, which the leak check at exit sees), the
  // taken one with the close notice its owner waits for.
  loop.stop_layer([] {
    ASSERT_EQ(ptl_recv_cmd(g_taken, buffer, sizeof buffer), 0);
    EXPECT_EQ(ptl_close_device(g_taken), PTL_ERR_CLOSE_PENDING);
  });
  EXPECT_TRUE(loop.wait_until([] { return g_close_notices == 1 && tcp_device_count() == 0; }));
  loop.run([] {
    EXPECT_EQ(g_taken, nullptr);
    EXPECT_EQ(g_recv_reports, 0);
    EXPECT_EQ(ptl_accept_record_count(), 0u);
  });
  EXPECT_TRUE(taken.closed());
  EXPECT_TRUE(waiting.closed());
}

// A reader of the taken device's stream: each receive's slot, result and bytes (loop thread).
struct Read {
  char slot;  // 'c'ommand, 'd'ata, 'x' discard
  s32 errcode;
  u32 had_recv;
  std::string bytes;
};
std::vector<Read> g_reads;
std::vector<std::pair<char, u32>> g_script;  // receives still to ask, in order
char g_read_buffer[131072];

void ask_next(ptl_device* device) {
  if (g_script.empty()) return;
  const auto [slot, len] = g_script.front();
  g_script.erase(g_script.begin());
  const int ret = slot == 'c'   ? ptl_recv_cmd(device, g_read_buffer, len)
                  : slot == 'd' ? ptl_recv_data(device, g_read_buffer, len)
                                : ptl_recv_discard_data(device, g_read_buffer, len);
  EXPECT_EQ(ret, 0);
}
template <char Slot>
s32 reading_recv(s32 errcode, ptl_device* device, u32 had_recv) {
  g_reads.push_back(Read{Slot, errcode, had_recv, std::string(g_read_buffer, errcode == 0 ? had_recv : 0)});
  if (errcode == 0) ask_next(device);
  return 0;
}
const ptl_device_callback_table kReading = {nullptr, nullptr, reading_recv<'c'>, reading_recv<'d'>,
                                            reading_recv<'x'>, taken_close};

// The first command and what follows it arrive in one segment: the bytes read ahead of each
// receive reach the owner in order, through every slot, a receive longer than the read-ahead
// taking part of them and the rest straight from the socket; a device closed with a receive served from its read-ahead but not
// yet reported ends with the close notice and no report.
TEST_F(Accept, ReceivesGetTheStreamInOrderThroughTheReadAheadAndACloseStillEndsThem) {
  g_take = true;
  g_reads.clear();
  std::string stream;
  for (u32 i = 0; stream.size() < 9 + 12 + 70000 + 25 + 9 + 9; ++i) stream += static_cast<char>('a' + i % 23 + i / 23 % 3);
  const std::vector<std::pair<char, u32>> script{{'c', 9}, {'c', 12}, {'d', 70000}, {'x', 25}, {'c', 9}};
  TcpClient client(port);
  ASSERT_TRUE(client.connected());
  client.send(header(62, 1, 100) + stream.substr(0, 1000));  // the rest comes later
  ASSERT_TRUE(loop.wait_until([] { return g_taken != nullptr; }));
  loop.run([&] {
    g_taken->_table = &kReading;
    g_script = script;
    ask_next(g_taken);
  });
  client.send(stream.substr(1000));
  ASSERT_TRUE(loop.wait_until([] { return g_reads.size() == 5; }));
  loop.run([&] {
    size_t at = 0;
    for (size_t i = 0; i < script.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "receive " << i);
      EXPECT_EQ(g_reads[i].slot, script[i].first);
      EXPECT_EQ(g_reads[i].errcode, 0);
      EXPECT_EQ(g_reads[i].had_recv, script[i].second);
      EXPECT_EQ(g_reads[i].bytes, stream.substr(at, script[i].second));
      at += script[i].second;
    }
  });
  // The last 9 bytes may already lie in the device: a receive of 8 of them is reported on the
  // loop's next cycle at the earliest, and the close comes first.
  loop.run([&] {
    ASSERT_EQ(ptl_recv_cmd(g_taken, g_read_buffer, 8), 0);
    EXPECT_EQ(ptl_close_device(g_taken), PTL_ERR_CLOSE_PENDING);
  });
  ASSERT_TRUE(loop.wait_until([] { return g_close_notices == 1; }));
  EXPECT_TRUE(client.closed());
  loop.run([] {
    EXPECT_EQ(g_reads.size(), 5u);
    EXPECT_EQ(tcp_device_count(), 0u);
  });
}

// Sends of one loop turn: each is reported once, in order, on a later cycle, and the bytes
// reach the peer in order; a device closed with a send taken but not yet reported ends with
// the close notice and no report.
std::vector<u32> g_sends;
s32 sending_send(s32 errcode, ptl_device*, u32 had_send) {
  EXPECT_EQ(errcode, 0);
  g_sends.push_back(had_send);
  return 0;
}
const ptl_device_callback_table kSending = {nullptr, sending_send, nullptr, nullptr, nullptr, taken_close};

// Hands bytes to the taken device as one send (loop thread).
void send_taken(const std::string& bytes) {
  char* buffer = nullptr;
  u32 len = static_cast<u32>(bytes.size()), offset = 0;
  ASSERT_EQ(ptl_malloc_cmd_buffer(&buffer, &len, &offset, g_taken), 0);
  ASSERT_EQ(offset, 0u);  // a TCP device's buffer has no room in front
  std::memcpy(buffer, bytes.data(), bytes.size());
  ASSERT_EQ(ptl_send(g_taken, buffer, len), 0);
}

TEST_F(Accept, SendsOfOneTurnAreReportedInOrderAndACloseStillEndsThem) {
  g_sends.clear();
  TcpClient client(port);
  ASSERT_NO_FATAL_FAILURE(take(client));
  const std::vector<std::string> commands{std::string(9, 'a'), std::string(20000, 'b'), std::string(30, 'c')};
  loop.run([&] {
    g_taken->_table = &kSending;
    for (const std::string& c : commands) send_taken(c);
    EXPECT_TRUE(g_sends.empty());  // never inside the call
  });
  EXPECT_EQ(client.read(9 + 20000 + 30), commands[0] + commands[1] + commands[2]);
  ASSERT_TRUE(loop.wait_until([] { return g_sends.size() == 3; }));
  loop.run([&] {
    EXPECT_EQ(g_sends, (std::vector<u32>{9, 20000, 30}));
    send_taken(std::string(5, 'd'));
    EXPECT_EQ(ptl_close_device(g_taken), PTL_ERR_CLOSE_PENDING);
  });
  ASSERT_TRUE(loop.wait_until([] { return g_close_notices == 1; }));
  loop.run([] {
    EXPECT_EQ(g_sends.size(), 3u);
    EXPECT_EQ(tcp_device_count(), 0u);
  });
}

// Sends of many turns to a peer that reads nothing for a while: more socket sends than a device
// keeps out at once pile up behind the full socket; each send is still reported once, in order,
// and once the peer reads, every byte reaches it in order.
TEST_F(Accept, SendsOfManyTurnsToAPeerThatDoesNotReadReachItInOrder) {
  g_sends.clear();
  TcpClient client(port);
  ASSERT_NO_FATAL_FAILURE(take(client));
  constexpr u32 kTurns = 40, kLen = 1u << 20;  // 40 MiB: far more than the socket buffers hold
  std::string expected;
  for (u32 turn = 0; turn < kTurns; ++turn) {
    std::string bytes(kLen, static_cast<char>('A' + turn % 26));
    bytes[0] = static_cast<char>(turn);
    expected += bytes;
    loop.run([&] {
      g_taken->_table = &kSending;
      send_taken(bytes);
    });
  }
  ASSERT_TRUE(loop.wait_until([] { return g_sends.size() == kTurns; }));
  EXPECT_EQ(g_sends, std::vector<u32>(kTurns, kLen));
  EXPECT_TRUE(client.read(expected.size()) == expected);
  static char buffer[9];
  loop.run([] {
    ASSERT_EQ(ptl_recv_cmd(g_taken, buffer, sizeof buffer), 0);
    EXPECT_EQ(ptl_close_device(g_taken), PTL_ERR_CLOSE_PENDING);
  });
  ASSERT_TRUE(loop.wait_until([] { return g_close_notices == 1; }));
  loop.run([] { EXPECT_EQ(tcp_device_count(), 0u); });
}

// Without a speed limit a plain device reads what the socket holds and writes what it takes
// itself, with no operation handed to the socket thread; with a limit each receive and send
// waits in the limiter's queue. Either way the bytes arrive whole and in order and the layer's
// traffic counters (the limiter's meters) see them.
TEST_F(Accept, UnlimitedBytesMoveOnTheLoopAndLimitedOnesThroughTheLimiter) {
  static const ptl_device_callback_table kBoth = {nullptr, sending_send, reading_recv<'c'>, reading_recv<'d'>,
                                                  reading_recv<'x'>, taken_close};
  struct Case {
    bool limited;
    u32 ops_out;  // operations on the socket right after a receive and a send are asked
  };
  for (const Case c : {Case{false, 0}, Case{true, 2}}) {
    SCOPED_TRACE(c.limited ? "limited" : "unlimited");
    g_reads.clear();
    g_sends.clear();
    g_close_notices = 0;
    TcpClient client(port);
    ASSERT_NO_FATAL_FAILURE(take(client));
    const std::string in(3000, 'i'), out(700, 'o');
    client.send(in);
    s32 sock = -1;
    ASSERT_NO_FATAL_FAILURE(wait_taken_holds(in.size(), &sock));
    u32 recved = 0, sent = 0;
    loop.run([&] {
      recved = socket_tcp_device_recved_bytes();
      sent = socket_tcp_device_send_bytes();
      if (c.limited) sl_set_speed_limit(1, 1);  // 1 KB/s each way: the 64 KiB read-ahead waits
      g_taken->_table = &kBoth;
      ASSERT_EQ(ptl_recv_data(g_taken, g_read_buffer, static_cast<u32>(in.size())), 0);
      send_taken(out);
      u32 ops = 0;
      socket_proxy_peek_op_count(sock, SOCKET_PROXY_TCP, &ops);
      EXPECT_EQ(ops, c.ops_out);
      EXPECT_TRUE(g_reads.empty() && g_sends.empty());  // never inside the call
      sl_set_speed_limit(SPEED_LIMIT_UNLIMITED, SPEED_LIMIT_UNLIMITED);
    });
    EXPECT_EQ(client.read(out.size()), out);
    ASSERT_TRUE(loop.wait_until([] { return g_reads.size() == 1 && g_sends.size() == 1; }));
    loop.run([&] {
      EXPECT_EQ(g_reads[0].slot, 'd');
      EXPECT_EQ(g_reads[0].bytes, in);
      EXPECT_EQ(g_sends[0], out.size());
      EXPECT_GE(socket_tcp_device_recved_bytes() - recved, in.size());
      EXPECT_GE(socket_tcp_device_send_bytes() - sent, out.size());
      if (ptl_close_device(g_taken) == 0) {  // nothing out: closed at once, no notice
        ptl_destroy_device(&g_taken);
        ++g_close_notices;
      }
    });
    ASSERT_TRUE(loop.wait_until([] { return g_close_notices == 1; }));
    loop.run([] { EXPECT_EQ(tcp_device_count(), 0u); });
  }
}

// An answering owner, as a seeding peer is: it reads each command's 9-byte header, then its
// body, and answers the command with one send (the body repeated as many times as the command's
// code says); after close_after commands it closes its device, right after asking the next
// header in the body's callback ('r'), in the report of that answer's send ('s'), or right
// after asking the next body in the next header's callback ('h').
struct Answering {
  char in[512];
  bool body = false;
  u32 commands = 0;
  u32 recv_reports = 0;
  std::vector<u32> send_reports;
  u32 close_after = ~0u;
  char close_where = 0;
  int close_ret = 0;
};
Answering g_answering;

std::string command_of(u8 code, const std::string& body) { return header(62, 1 + static_cast<u32>(body.size()), code) + body; }
std::string answer_of(u8 code, const std::string& body) {
  std::string out;
  for (u8 i = 0; i < code; ++i) out += body;
  return out;
}

s32 answering_recv(s32 errcode, ptl_device* device, u32 had_recv) {
  Answering& a = g_answering;
  ++a.recv_reports;
  EXPECT_EQ(errcode, 0);
  if (errcode != 0) return 0;
  const u32 body_len = static_cast<u32>(static_cast<u8>(a.in[4])) - 1;
  if (!a.body) {
    EXPECT_EQ(had_recv, 9u);
    a.body = true;
    EXPECT_EQ(ptl_recv_cmd(device, a.in + 9, body_len), 0);
    if (a.commands == a.close_after && a.close_where == 'h') a.close_ret = ptl_close_device(device);
    return 0;
  }
  EXPECT_EQ(had_recv, body_len);
  a.body = false;
  ++a.commands;
  const std::string answer = answer_of(static_cast<u8>(a.in[8]), std::string(a.in + 9, body_len));
  char* buffer = nullptr;
  u32 len = static_cast<u32>(answer.size()), offset = 0;
  EXPECT_EQ(ptl_malloc_cmd_buffer(&buffer, &len, &offset, device), 0);
  std::memcpy(buffer, answer.data(), answer.size());
  EXPECT_EQ(ptl_send(device, buffer, len), 0);
  EXPECT_EQ(ptl_recv_cmd(device, a.in, 9), 0);
  if (a.commands == a.close_after && a.close_where == 'r') a.close_ret = ptl_close_device(device);
  return 0;
}
s32 answering_send(s32 errcode, ptl_device* device, u32 had_send) {
  Answering& a = g_answering;
  EXPECT_EQ(errcode, 0);
  a.send_reports.push_back(had_send);
  if (a.send_reports.size() == a.close_after && a.close_where == 's') a.close_ret = ptl_close_device(device);
  return 0;
}
const ptl_device_callback_table kAnswering = {nullptr, answering_send, answering_recv, answering_recv,
                                              answering_recv, taken_close};

// A window of commands that arrive together, as a downloader sends its requests: the owner
// reads and answers them one by one inside its callbacks. Every receive and every send is
// reported once and in order (many more of them than one cycle reports, so the rest follow on
// later cycles), and the answers reach the peer whole and in order, however they are gathered.
// An owner that closes in such a callback, with its next receive already served, gets its
// close notice and no report after it; the answers it had handed over go with the device.
TEST_F(Accept, ACommandWindowIsAnsweredInOrderAndACloseInItsCallbacksEndsIt) {
  struct Case {
    const char* name;
    u32 close_after;
    char close_where;
  } const cases[] = {{"answered to the end", ~0u, 0}, {"closed after a receive", 3, 'r'},
                     {"closed after a send report", 3, 's'}, {"closed after a header, nothing sent", 0, 'h'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_answering = Answering{};
    g_answering.close_after = c.close_after;
    g_answering.close_where = c.close_where;
    g_close_notices = 0;
    std::string commands, answers;
    std::vector<u32> answer_lens;
    constexpr u32 kCommands = 120;  // 240 receives
    for (u32 i = 0; i < kCommands; ++i) {
      const std::string body(60 + i % 7, static_cast<char>('a' + i % 26));
      const u8 code = i % 3 == 1 ? 250 : static_cast<u8>(1 + i % 5);  // answers of 60 B to 16 KB
      commands += command_of(code, body);
      answers += answer_of(code, body);
      answer_lens.push_back(static_cast<u32>(answer_of(code, body).size()));
    }
    TcpClient client(port);
    ASSERT_NO_FATAL_FAILURE(take(client));
    client.send(commands);
    ASSERT_NO_FATAL_FAILURE(wait_taken_holds(commands.size()));
    loop.run([&] {
      g_taken->_table = &kAnswering;
      ASSERT_EQ(ptl_recv_cmd(g_taken, g_answering.in, 9), 0);
    });
    if (c.close_where == 0) {
      EXPECT_TRUE(client.read(answers.size()) == answers);
      ASSERT_TRUE(loop.wait_until([] { return g_answering.send_reports.size() == kCommands; }));
      loop.run([&] {
        EXPECT_EQ(g_answering.send_reports, answer_lens);
        EXPECT_EQ(g_answering.recv_reports, 2 * kCommands);
        EXPECT_EQ(ptl_close_device(g_taken), PTL_ERR_CLOSE_PENDING);  // its last header is out
      });
      ASSERT_TRUE(loop.wait_until([] { return g_close_notices == 1; }));
    } else {
      ASSERT_TRUE(loop.wait_until([] { return g_close_notices == 1; }));
      EXPECT_TRUE(client.closed());
      loop.run([&] {
        EXPECT_EQ(g_answering.close_ret, PTL_ERR_CLOSE_PENDING);
        EXPECT_EQ(g_answering.commands, c.close_after);
        EXPECT_EQ(g_answering.recv_reports, 2 * c.close_after + (c.close_where == 'h' ? 1 : 0));
        const size_t reports = g_answering.send_reports.size();
        EXPECT_LE(reports, c.close_after);
        EXPECT_EQ(g_answering.send_reports, std::vector<u32>(answer_lens.begin(), answer_lens.begin() + reports));
      });
    }
    loop.run([] { EXPECT_EQ(tcp_device_count(), 0u); });
  }
}

// The layer's UDP socket likewise: without a limit a datagram goes out on the loop at once,
// with one it waits with the socket thread; datagrams coming in are read either way, and the
// traffic counters see both directions.
TEST_F(Accept, UnlimitedDatagramsGoOnTheLoopAndLimitedOnesThroughTheLimiter) {
  const int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = loopback();
  ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t at_len = sizeof at;
  ASSERT_EQ(::getsockname(peer, reinterpret_cast<sockaddr*>(&at), &at_len), 0);
  timeval tv{10, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  u16 engine_port = 0;
  loop.run([&] { engine_port = ptl_get_local_udp_port(); });
  sockaddr_in engine = at;
  engine.sin_port = htons(engine_port);
  constexpr u32 kLen = 200, kBurst = 50;
  for (const bool limited : {false, true}) {
    SCOPED_TRACE(limited ? "limited" : "unlimited");
    u32 recved = 0, sent = 0;
    loop.run([&] {
      recved = socket_udp_device_recved_bytes();
      sent = socket_udp_device_send_bytes();
      if (limited) sl_set_speed_limit(1, 1);
      const s32 sock = ptl_get_global_udp_socket();
      u32 before = 0, after = 0;
      socket_proxy_peek_op_count(sock, SOCKET_PROXY_UDP, &before);
      void* datagram = nullptr;
      ASSERT_EQ(ob_malloc(kLen, &datagram), 0);
      std::memset(datagram, limited ? 'l' : 'u', kLen);
      ASSERT_EQ(ptl_udp_sendto(static_cast<char*>(datagram), kLen, loopback(), ntohs(at.sin_port)), 0);
      socket_proxy_peek_op_count(sock, SOCKET_PROXY_UDP, &after);
      EXPECT_EQ(after - before, limited ? 1u : 0u);
      sl_set_speed_limit(SPEED_LIMIT_UNLIMITED, SPEED_LIMIT_UNLIMITED);
    });
    char got[kLen + 1];
    ASSERT_EQ(::recv(peer, got, sizeof got, 0), static_cast<ssize_t>(kLen));
    EXPECT_EQ(std::string(got, kLen), std::string(kLen, limited ? 'l' : 'u'));
    const std::string unknown = u32s(62) + u8s(0xEE) + std::string(kLen - 5, 'x');  // no handler takes it
    for (u32 i = 0; i < kBurst; ++i) {
      ASSERT_EQ(::sendto(peer, unknown.data(), unknown.size(), 0, reinterpret_cast<sockaddr*>(&engine), sizeof engine),
                static_cast<ssize_t>(kLen));
    }
    ASSERT_TRUE(loop.wait_until([&] { return socket_udp_device_recved_bytes() - recved >= kBurst * kLen; }));
    loop.run([&] { EXPECT_GE(socket_udp_device_send_bytes() - sent, kLen); });
  }
  ::close(peer);
}

// Connect results (loop thread only).
std::vector<s32> g_connects;
int g_closed = 0;
s32 record_connect(s32 errcode, ptl_device*) {
  g_connects.push_back(errcode);
  return 0;
}
s32 record_close(ptl_device* device) {
  ptl_destroy_device(&device);
  ++g_closed;
  return 0;
}
const ptl_device_callback_table kConnecting = {record_connect, nullptr, nullptr, nullptr, nullptr,
                                               record_close};

TEST(PtlTcpDevice, ANewConnectionIsHttpEncapsulatedWhenTheSettingOrTheGatewaySaysSo) {
  struct Case {
    const char* name;
    u32 state;
    bool gateway;
    bool encapsulated;
  } const cases[] = {
      {"state 0", 0, false, false},
      {"state 1", 1, false, false},
      {"state 2", 2, false, true},
      {"the carrier's gateway", 0, true, true},
  };
  const std::string command = header(62, 4, 105) + "abc";
  for (const Case& c : cases) {
    Loop loop;
    TcpListener peer;
    g_connects.clear();
    g_closed = 0;
    settings_set_int_item("p2p.http_encap_state", c.state);
    ob_test_set_net_type(c.gateway ? OB_NET_TYPE_GATEWAY_BIT : OB_NET_TYPE_UNKNOWN);
    ASSERT_EQ(loop.start_layer(), 0) << c.name;
    ptl_device* device = nullptr;
    loop.run([&] {
      ASSERT_EQ(ptl_create_device(&device, nullptr, &kConnecting), 0);
      // A public peer without the new UDT: type 3, over TCP.
      ASSERT_EQ(ptl_connect(device, 0, nullptr, 0, "020000000002003V", loopback(), peer.port(), 0), 0);
    });
    ASSERT_TRUE(loop.wait_until([] { return !g_connects.empty(); })) << c.name;
    loop.run([&] {
      EXPECT_EQ(g_connects, std::vector<s32>{0}) << c.name;
      EXPECT_EQ(tcp_device_encapsulated(static_cast<tcp_device*>(device->_device)), c.encapsulated ? 1 : 0);
      char* buffer = nullptr;
      u32 len = static_cast<u32>(command.size());
      u32 offset = 0;
      ASSERT_EQ(ptl_malloc_cmd_buffer(&buffer, &len, &offset, device), 0);
      EXPECT_EQ(offset, 0u);
      std::memcpy(buffer, command.data(), command.size());
      EXPECT_EQ(ptl_send(device, buffer, len), 0);
    });
    const int conn = peer.accept();
    ASSERT_GE(conn, 0) << c.name;
    if (c.encapsulated) {
      // An HTTP request whose body is the command.
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        const std::string more = read_exactly(conn, 1);
        if (more.empty()) break;
        request += more;
      }
      EXPECT_EQ(request.rfind("POST /p2p/index.html", 0), 0u) << c.name << ": " << request;
      EXPECT_NE(request.find("Content-Length: " + std::to_string(command.size())), std::string::npos)
          << request;
    }
    EXPECT_EQ(hex(read_exactly(conn, command.size())), hex(command)) << c.name;
    loop.run([&] {
      if (ptl_close_device(device) == 0) record_close(device);
    });
    ASSERT_TRUE(loop.wait_until([] { return g_closed == 1 && tcp_device_count() == 0; })) << c.name;
    loop.stop_layer();
    ob_test_set_net_type(OB_NET_TYPE_UNKNOWN);
  }
}

TEST(PtlModule, AFailureAtEachStartStepUndoesTheStartedSteps) {
  Loop loop;
  // What the loop holds without the layer (the socket proxy's own timer).
  auto held = [&] {
    loop.settle();
    asyn_frame_stats st{};
    loop.run([&] { get_asyn_frame_stats(&st); });
    return std::make_pair(st.live_msgs, st.timer_nodes);
  };
  const auto before = held();
  for (u32 i = 0; i < ptl_test_step_count(); ++i) {
    ptl_test_fail_step(static_cast<s32>(i), 4321);
    EXPECT_EQ(loop.start_layer(), 4321) << ptl_test_step_name(i);
    EXPECT_EQ(held(), before) << ptl_test_step_name(i);
    loop.run([&] {
      EXPECT_EQ(ptl_get_local_tcp_port(), 0) << ptl_test_step_name(i);
      EXPECT_EQ(ptl_get_local_udp_port(), 0) << ptl_test_step_name(i);
      EXPECT_EQ(tcp_device_count(), 0u);
      EXPECT_EQ(ptl_accept_record_count(), 0u);
    });
  }
  // Everything was taken down: a full start binds both sockets again.
  ASSERT_EQ(loop.start_layer(), 0);
  loop.run([] {
    EXPECT_NE(ptl_get_local_tcp_port(), 0);
    EXPECT_NE(ptl_get_local_udp_port(), 0);
  });
  loop.stop_layer();
  EXPECT_EQ(held(), before);
}

TEST(PtlModule, ThroughTheGatewayOnlyTheTcpPoolStartsAndUdpTypesAreRefused) {
  Loop loop;
  ob_test_set_net_type(OB_NET_TYPE_GATEWAY_BIT);
  ASSERT_EQ(loop.start_layer(), 0);
  loop.run([] {
    EXPECT_EQ(ptl_get_local_tcp_port(), 0);
    EXPECT_EQ(ptl_get_local_udp_port(), 0);
    ptl_device* device = nullptr;
    ASSERT_EQ(ptl_create_device(&device, nullptr, nullptr), 0);
    // Public, and a public peer with the new UDT: type 5, which the gateway turns into 0.
    EXPECT_EQ(ptl_connect(device, 0x40, nullptr, 0, "020000000002003V", loopback(), 1, 1), -1);
    EXPECT_EQ(device->_connect_type, PTL_CONNECT_NAT_NO_UDT);
    ptl_destroy_device(&device);
  });
  loop.stop_layer();
}

}  // namespace
