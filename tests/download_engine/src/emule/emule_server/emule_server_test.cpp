// The server connection against the fake eD2k server (fake_ed2k_server.py) on loopback, plain
// and obfuscated: the login, the client-id forms, found sources in every form, the size forms of
// get-sources, the UDP get-sources to port + 4 and its answers, the rotation through the list,
// the designated server, and the closes (a list cut short, a packet that does not inflate, one
// that is too long, an obfuscation answer keyed with another sync value).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <tuple>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ob_settings.h"
#include "emule/emule_server/emule_server.h"
#include "emule/emule_server/emule_server_protocol.h"
#include "emule/emule_transfer_layer/emule_socket_device.h"
#include "emule/emule_transfer_layer/emule_udp_device.h"
#include "emule/emule_utility/emule_memory_slab.h"
#include "nb_engine.h"
#include "nb_test_support.h"
#include "nb_hex.h"

namespace {

using nbtest::to_hex;

// The one hash that every query here asks for; its hex form opens the expected payloads and source
// lines.
const u8 kFileHash[16] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x58, 0x97, 0x93, 0x23, 0x84, 0x62, 0x64, 0x33, 0x83, 0x27, 0x95};

u32 ip_of(const char* text) { return inet_addr(text); }

// What the server client hands up (loop thread).
struct Seen {
  std::vector<u32> client_ids;
  std::vector<std::string> sources;  // "client_id port server_ip server_port"
};
// The hooks fill this on the loop thread, so the tests read it through engine_.run or wait_until.
// They reset it from their own thread only while the server client is not started.
Seen g_seen;

void on_client_id(u32 id) { g_seen.client_ids.push_back(id); }
// The line starts with the file hash, and only the id is in hex. The addresses and ports stay
// decimal, so the expected strings below use std::to_string for them.
void on_source(const u8 hash[16], u32 id, u16 port, u32 server_ip, u16 server_port) {
  std::ostringstream line;
  line << to_hex(hash, 16) << ' ' << std::hex << id << std::dec << ' ' << port << ' ' << server_ip << ' ' << server_port;
  g_seen.sources.push_back(line.str());
}
void login_info(emule_login_info* info) {
  // Gives the fixed hash c0 c1 ... cf, which the login test then looks for at the start of the
  // payload.
  for (int i = 0; i < 16; ++i) info->_user_hash[i] = static_cast<u8>(0xC0 + i);
  info->_nickname = "tester";
}

// One fake server process; its log lines.
class FakeServer {
 public:
  // If the process never reports ready, port_ keeps its -1; the tests check for that with
  // ASSERT_GT before they use the server.
  explicit FakeServer(std::vector<std::string> options, const std::string& host = "127.0.0.1") {
    std::vector<std::string> argv = {"python3", nbtest::source_dir() + "/tests/download_engine/src/emule/emule_server/fake_ed2k_server.py",
                                     "--host", host, "--log", dir_.file("log")};
    argv.insert(argv.end(), options.begin(), options.end());
    proc_ = std::make_unique<nbtest::HelperProcess>(argv);
    if (proc_->wait_ready()) port_ = proc_->ready_port();
  }
  int port() const { return port_; }
  // Reads the whole log again on each call, so the result is a snapshot. A prefix without a
  // closing space also matches longer numbers: "connect 1" would accept "connect 10".
  std::vector<std::string> lines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : nbtest::read_lines(dir_.file("log")))
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  // Waits (real time) until count lines start with prefix.
  bool wait(const std::string& prefix, size_t count, int timeout_ms = 20000) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The log is written by another process and nothing signals a new line, so this polls every 10
    // ms. A timeout gives false and leaves the verdict to the caller's ASSERT or EXPECT.
    while (std::chrono::steady_clock::now() < until) {
      if (lines(prefix).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  // Declared before proc_, so the directory exists when the constructor names the log file and is
  // removed only after the process object is gone.
  nbtest::TempDir dir_;
  std::unique_ptr<nbtest::HelperProcess> proc_;
  int port_ = -1;
};

// The payload of a logged TCP packet with the opcode ("tcp 0xe3 OPCODE HEX").
std::string payload_of(const std::string& line) { return line.substr(line.rfind(' ') + 1); }

// Brings up only what the server client needs: the base modules, the socket loop and the eMule UDP
// device. The eMule module itself is not started, so the fixture installs the hooks and the list
// path in its place. Calls into the client go through engine_.run, which puts them on the loop
// thread.
class ServerConnection : public ::testing::Test {
 protected:
  ServerConnection()
      : engine_({nbtest::base_modules(), nbtest::device_module(), nbtest::loop({nbtest::socket_proxy(), udp_step()})}) {}

  void SetUp() override {
    ASSERT_EQ(engine_.up(), 0);
    g_seen = Seen{};
    // Value-initialised, so the hooks that are not set below are null.
    emule_server_hooks hooks{};
    hooks.client_id_change = on_client_id;
    hooks.find_source = on_source;
    hooks.login_info = login_info;
    emule_server_set_hooks(&hooks);
    // The file does not exist until a test calls write_list, so the other tests run with no list
    // and depend on designate().
    emule_server_set_list_path(dir_.file("server.met").c_str());
  }
  void TearDown() override {
    engine_.run([] { emule_server_stop(); });
    // The sockets must be gone before the hooks are taken away and the engine stops, since a close
    // may finish after the stop call has returned.
    EXPECT_TRUE(engine_.wait_until([] { return emule_socket_device_count() == 0; }));
    emule_server_set_hooks(nullptr);
    emule_server_set_list_path(nullptr);
    engine_.stop();
  }

  // Port 0 lets the system choose a free port, so parallel runs do not collide. The slab comes up
  // before the device and goes down after it; if the slab fails, its code is returned and no
  // device is made.
  static nbtest::EngineStep udp_step() {
    return {"eMule UDP socket",
            [] {
              settings_set_int_item("emule.udp_socket_port", 0);
              const int ret = emule_init_memory_slab();
              return ret != 0 ? ret : emule_create_udp_device();
            },
            [] {
              emule_close_udp_device();
              emule_uninit_memory_slab();
            }};
  }

  // Call it before start(). The address is fixed, so the fake given here has to listen on
  // 127.0.0.1.
  void designate(const FakeServer& fake, bool obfuscation = false) {
    settings_set_str_item("emule.server_ip", "127.0.0.1");
    settings_set_int_item("emule.server_port", fake.port());
    settings_set_bool_item("emule.enable_obfuscation", obfuscation ? 1 : 0);
  }
  // A list file: per server its dotted address, TCP port and UDP flags.
  void write_list(const std::vector<std::tuple<std::string, int, u32>>& servers) {
    // Layout: the byte E0, a u32 count, then per server four address bytes, a u16 port, a u32 tag
    // count and the tag. Flags of 0x20 make the tag 03 01 00 92 20 00 00 00.
    std::string bytes(1, '\xE0');
    // Appends the low n bytes of v, lowest first: put(1, 4) gives 01 00 00 00.
    auto put = [&](u64 v, int n) {
      for (int i = 0; i < n; ++i) bytes += static_cast<char>(v >> (8 * i));
    };
    put(servers.size(), 4);
    for (const auto& [ip, port, flags] : servers) {
      const u32 address = ip_of(ip.c_str());
      bytes.append(reinterpret_cast<const char*>(&address), 4);
      put(static_cast<u32>(port), 2);
      put(1, 4);              // one tag:
      bytes += '\x03';        // u32,
      put(1, 2);              // a one-byte name
      bytes += '\x92';        // (the UDP flags)
      put(flags, 4);
    }
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(nbtest::write_file(dir_.file("server.met"), bytes));
  }
  void start() {
    // A return of 0 says only that the start was accepted. The connection and the login follow on
    // the loop, hence wait_logged_in().
    engine_.run([] { EXPECT_EQ(emule_server_start(), 0); });
  }
  bool wait_logged_in() {
    return engine_.wait_until([] { return emule_server_is_logged_in() == 1; });
  }
  void query(u64 size) {
    engine_.run([size] { EXPECT_EQ(emule_server_query_source(kFileHash, size), 0); });
  }
  // Takes the count on the loop thread, where on_source appends.
  size_t sources() {
    size_t n = 0;
    engine_.run([&] { n = g_seen.sources.size(); });
    return n;
  }

  // Declared before engine_, so the list's directory outlives the engine.
  nbtest::TempDir dir_;
  nbtest::EngineHarness engine_;
};

TEST_F(ServerConnection, LogsInPlainAndObfuscatedAndAsksWithTheMatchingOpcode) {
  struct Case {
    bool obfuscation;
    const char* connect;
    u32 flags;
    const char* get_sources;
  };
  for (const Case& c : {Case{false, "connect 1 plain", 0x119, "tcp e3 19 "}, Case{true, "connect 1 obfuscated", 0xF19, "tcp e3 23 "}}) {
    SCOPED_TRACE(c.connect);
    // The client ids are compared as a whole vector below, so the id of the round before must not
    // remain.
    g_seen = Seen{};
    FakeServer fake({"--client-id", "0a000002"});
    ASSERT_GT(fake.port(), 0);
    designate(fake, c.obfuscation);
    start();
    ASSERT_TRUE(wait_logged_in());
    EXPECT_EQ(fake.lines("connect").at(0), c.connect);
    if (c.obfuscation) {
      // Fourteen characters are "reply " and eight hex digits, that is the first four bytes of the
      // answer; the rest is not compared.
      EXPECT_EQ(fake.lines("reply").at(0).substr(0, 14), "reply 835e6fc4");
    }
    // The login: user hash, client id 0, port 0, four tags (nickname, version 60, flags, 0xC000).
    const std::string login = payload_of(fake.lines("tcp e3 01").at(0));
    EXPECT_EQ(login.substr(0, 32), "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf");
    // Twelve hex digits are six bytes: the u32 client id and the u16 port.
    EXPECT_EQ(login.substr(32, 12), "000000000000");
    EXPECT_NE(login.find(to_hex(reinterpret_cast<const u8*>("tester"), 6)), std::string::npos);
    const u8 flags[4] = {static_cast<u8>(c.flags), static_cast<u8>(c.flags >> 8), 0, 0};
    // 20 is the tag's name byte and the value follows lowest byte first: 0x119 is looked for as
    // 2019010000, 0xF19 as 20190f0000. A search is used because the place of the tag is not part
    // of the check.
    EXPECT_NE(login.find("20" + to_hex(flags, 4)), std::string::npos) << login;
    engine_.run([] { EXPECT_EQ(g_seen.client_ids, std::vector<u32>{ip_of("10.0.0.2")}); });
    u32 ip = 0;
    u16 port = 0;
    engine_.run([&] { emule_get_local_server(&ip, &port); });
    EXPECT_EQ(ip, ip_of("127.0.0.1"));
    EXPECT_EQ(port, fake.port());
    query(1000);
    ASSERT_TRUE(fake.wait(c.get_sources, 1));
    // The size takes four bytes, lowest first: 1000 is 0x3E8, so e8030000.
    EXPECT_EQ(payload_of(fake.lines(c.get_sources).at(0)), to_hex(kFileHash, 16) + "e8030000");
    // Stops the client before this round's fake goes out of scope, so the next round begins with a
    // new login.
    engine_.run([] { emule_server_stop(); });
  }
}

// The limit lies below 2^32: 4290048000 is 0xFFB4F000 and would still fit four bytes. From there
// on the packet has four zero bytes and then the size in eight. The opcode is the same for both
// forms.
TEST_F(ServerConnection, GetSourcesUsesTheWideSizeFromItsLimitOn) {
  FakeServer fake({});
  ASSERT_GT(fake.port(), 0);
  designate(fake);
  start();
  ASSERT_TRUE(wait_logged_in());
  query(4290047999ull);
  query(4290048000ull);
  ASSERT_TRUE(fake.wait("tcp e3 19 ", 2));
  // Both packets went over one TCP connection, so the log has them in the order of the queries.
  const auto asked = fake.lines("tcp e3 19 ");
  EXPECT_EQ(payload_of(asked[0]), to_hex(kFileHash, 16) + "ffefb4ff");
  EXPECT_EQ(payload_of(asked[1]), to_hex(kFileHash, 16) + "00000000" + "00f0b4ff00000000");
}

TEST_F(ServerConnection, ClientIdFormsSetTheServersFlagsAndObfuscationPort) {
  struct Case {
    const char* payload;
    u32 tcp_flags;
    u16 obfuscation_port;
  };
  // The first payload is the id alone, the second adds the flags. In the third, flags of all ones
  // count as 0, and of the last four bytes, 0x0001129a, only the low 16 bits become the port.
  for (const Case& c : {Case{"0a000003", 0, 0}, Case{"0a00000319000000", 0x19, 0}, Case{"0a000003ffffffff9a120100", 0, 0x129a}}) {
    SCOPED_TRACE(c.payload);
    FakeServer fake({"--client-id", c.payload});
    ASSERT_GT(fake.port(), 0);
    designate(fake);
    start();
    ASSERT_TRUE(wait_logged_in());
    emule_server server{};
    // The record is filled on the loop thread and then compared here, outside it.
    engine_.run([&] { EXPECT_EQ(emule_server_current(&server), 0); });
    EXPECT_EQ(server._tcp_flags, c.tcp_flags);
    EXPECT_EQ(server._obfuscation_port, c.obfuscation_port);
    engine_.run([] { emule_server_stop(); });
  }
}

TEST_F(ServerConnection, FoundSourcesReachTheTaskInEveryFormAndBadListsClose) {
  struct Case {
    const char* form;
    bool obfuscation;
    size_t sources;
    bool closes;  // and the server is tried again
  };
  // A list cut short hands up the sources read whole before it ends.
  for (const Case& c : {Case{"plain", false, 3, false}, Case{"obfuscated", true, 3, false}, Case{"packed", false, 3, false},
                        Case{"cut", false, 3, true}, Case{"damaged", false, 0, true}}) {
    SCOPED_TRACE(c.form);
    g_seen = Seen{};
    FakeServer fake({"--found", "3", "--form", c.form});
    ASSERT_GT(fake.port(), 0);
    designate(fake, c.obfuscation);
    start();
    ASSERT_TRUE(wait_logged_in());
    query(1000);
    if (c.closes) {
      // Waiting for the second connection first gives the zero check below its meaning: by then
      // the bad packet has been handled, and an empty list does not just mean that nothing has
      // arrived yet.
      EXPECT_TRUE(fake.wait("connect 2", 1));
      EXPECT_TRUE(fake.wait("closed 1", 1));
    }
    if (c.sources == 0) {
      EXPECT_EQ(sources(), 0u);
    } else {
      ASSERT_TRUE(engine_.wait_until([&] { return g_seen.sources.size() >= c.sources; }));
      std::vector<std::string> seen;
      engine_.run([&] { seen = g_seen.sources; });
      // Each source carries the address and port of the server that named it.
      const std::string server = " " + std::to_string(ip_of("127.0.0.1")) + " " + std::to_string(fake.port());
      // std::hex writes no leading zero, so the id 0x0a000001 reads a000001. Ids and ports rise
      // together: the third source is a000003 at 4664.
      EXPECT_EQ(seen.at(0), to_hex(kFileHash, 16) + " a000001 4662" + server);
      EXPECT_EQ(seen.at(2), to_hex(kFileHash, 16) + " a000003 4664" + server);
      if (!c.closes) {
        // A list that was read well leaves the first connection standing.
        EXPECT_EQ(fake.lines("connect").size(), 1u);
      }
    }
    engine_.run([] { emule_server_stop(); });
  }
}

TEST_F(ServerConnection, ClosesOnAPacketTooLongAndOnAWrongSyncValue) {
  for (const char* option : {"--too-long", "--wrong-sync"}) {
    SCOPED_TRACE(option);
    FakeServer fake({option});
    ASSERT_GT(fake.port(), 0);
    designate(fake, std::string(option) == "--wrong-sync");
    start();
    // A third connection means that the close and the new attempt have happened twice, not just
    // once.
    EXPECT_TRUE(fake.wait("connect 3", 1));
    EXPECT_TRUE(fake.wait("closed 2", 1));
    engine_.run([] { emule_server_stop(); });
    if (std::string(option) == "--wrong-sync") {
      // The handshake fails before the login is sent, so the fake never logs a packet.
      EXPECT_TRUE(fake.lines("tcp").empty());
    }
  }
}

TEST_F(ServerConnection, ADesignatedServerIsTheOnlyOneElseTheListGoesRoundInAddressOrder) {
  FakeServer first({"--close-after-login"}, "127.0.0.1");
  FakeServer second({"--close-after-login"}, "127.0.0.2");
  FakeServer designated({"--close-after-login"});
  ASSERT_GT(first.port(), 0);
  ASSERT_GT(second.port(), 0);
  ASSERT_GT(designated.port(), 0);
  // Written with .2 first, so the order of the file differs from the order of the addresses.
  write_list({{"127.0.0.2", second.port(), 0}, {"127.0.0.1", first.port(), 0}});
  designate(designated);
  start();
  // Each login is followed by a close, so three connections are three choices of a server, and
  // none of them may fall back on the list.
  ASSERT_TRUE(designated.wait("connect 3", 1));
  engine_.run([] { emule_server_stop(); });
  EXPECT_TRUE(first.lines("connect").empty());
  EXPECT_TRUE(second.lines("connect").empty());

  // An empty address ends the designation, and the next start turns to the list.
  settings_set_str_item("emule.server_ip", "");
  start();
  // The set's order is the address order: .1, .2, .1, .2 ...
  ASSERT_TRUE(first.wait("connect 2", 1));
  ASSERT_TRUE(second.wait("connect 2", 1));
}

TEST_F(ServerConnection, UdpGetSourcesGoToPortPlusFourAndTheirAnswersAreSources) {
  FakeServer with_size({"--udp-found", "2"}, "127.0.0.1");
  FakeServer plain({}, "127.0.0.2");
  ASSERT_GT(with_size.port(), 0);
  ASSERT_GT(plain.port(), 0);
  // Only the first server has flag 0x20, and that decides the form: it is asked with opcode 94 and
  // the size, the other with 9a and the bare hash.
  write_list({{"127.0.0.1", with_size.port(), 0x20}, {"127.0.0.2", plain.port(), 0}});
  settings_set_bool_item("emule.enable_server", 1);
  start();
  // Sent without waiting for a login: the UDP requests go to both listed servers, whichever of
  // them the TCP connection is with. The size is the wide limit, so its form is the one used over
  // TCP.
  query(4290048000ull);
  ASSERT_TRUE(with_size.wait("udp 94 ", 1));
  ASSERT_TRUE(plain.wait("udp 9a ", 1));
  EXPECT_EQ(with_size.lines("udp 94 ").at(0), "udp 94 " + to_hex(kFileHash, 16) + "00000000" + "00f0b4ff00000000");
  EXPECT_EQ(plain.lines("udp 9a ").at(0), "udp 9a " + to_hex(kFileHash, 16));
  ASSERT_TRUE(engine_.wait_until([] { return g_seen.sources.size() >= 2; }));
  std::vector<std::string> seen;
  engine_.run([&] { seen = g_seen.sources; });
  // A source from a UDP answer carries the address of the server that sent it, but 0 as the server
  // port.
  EXPECT_EQ(seen.at(1), to_hex(kFileHash, 16) + " b000002 5663 " + std::to_string(ip_of("127.0.0.1")) + " 0");
}

}  // namespace
