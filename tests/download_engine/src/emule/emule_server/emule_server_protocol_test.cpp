// The eD2k server protocol: the server list file, the packets sent to servers byte by byte, and
// the server's answers (client ids, found sources plain, obfuscated, compressed and over UDP,
// lists cut short, packets too long).
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <tuple>
#include <vector>

#include "../../engine_test_env.h"
#include "emule/emule_server/emule_server_protocol.h"
#include "emule/emule_utility/emule_memory_slab.h"
#include "interface/ob_zlib.h"
#include "nb_test_support.h"

namespace {

using Bytes = std::vector<u8>;

// Expected packets are put together by hand from little-endian fields and compared whole with the
// builders' output; server answers are made the same way and fed to the handler. A packet is a
// protocol byte, a 4-byte length that counts the opcode, the opcode and the payload, while a UDP
// packet has no length. The hooks append found sources and client ids to g_found and g_ids, so a
// test clears these between answers that it checks separately. The fixture's server_ gives the
// address and port that sources found over TCP must carry.
void le(Bytes* b, u64 v, int n) {
  for (int i = 0; i < n; ++i) b->push_back(static_cast<u8>(v >> (8 * i)));
}

// A server record of the list: address, port, tags (name 0x01 as a string, UDP flags 0x92).
Bytes record(u32 ip, u16 port, const std::string& name, u32 udp_flags) {
  Bytes b;
  le(&b, ip, 4);
  le(&b, port, 2);
  le(&b, 3, 4);  // three tags, one of them dropped
  // A tag is a type byte, a 2-byte name length, the name and the value. Type 2 is a string with a
  // 2-byte length of its own; type 3 below is a 4-byte number.
  b.push_back(2);
  le(&b, 1, 2);
  b.push_back(0x01);
  le(&b, name.size(), 2);
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(3);
  le(&b, 1, 2);
  b.push_back(0x92);
  le(&b, udp_flags, 4);
  b.push_back(3);
  le(&b, 1, 2);
  b.push_back(0x0C);  // the ping, not kept
  le(&b, 77, 4);
  return b;
}

// The default count stands for the true number of records; any other value is written as it is, so
// a file can promise more records than it holds.
Bytes met(u8 version, const std::vector<Bytes>& records, u32 count = 0xFFFFFFFF) {
  Bytes b{version};
  le(&b, count == 0xFFFFFFFF ? records.size() : count, 4);
  for (const Bytes& r : records) b.insert(b.end(), r.begin(), r.end());
  return b;
}

// One source as the hook reported it, with the server that named it.
struct Found {
  u32 id;
  u16 port;
  u32 server_ip;
  u16 server_port;
  bool operator==(const Found& o) const {
    return std::tie(id, port, server_ip, server_port) == std::tie(o.id, o.port, o.server_ip, o.server_port);
  }
};
// Global because the hooks are plain function pointers and their lambdas can't capture the
// fixture.
std::vector<Found> g_found;
std::vector<u32> g_ids;

const u8 kHash[16] = {0xA1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xF0};

class EmuleServerProtocol : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The slab comes up after the engine and goes down before it.
    ASSERT_EQ(emule_init_memory_slab(), 0);
    g_found.clear();
    g_ids.clear();
    const emule_server_hooks hooks{[](u32 id) { g_ids.push_back(id); },
                                   [](const u8 hash[16], u32 id, u16 port, u32 ip, u16 sport) {
                                     EXPECT_EQ(Bytes(hash, hash + 16), Bytes(kHash, kHash + 16));
                                     g_found.push_back({id, port, ip, sport});
                                   },
                                   nullptr};
    emule_server_set_hooks(&hooks);
    server_._ip = 0x0100007F;
    server_._port = 4661;
  }
  void TearDown() override {
    emule_server_set_hooks(nullptr);
    emule_uninit_memory_slab();
    EngineTest::TearDown();
  }
  // The body starts at the opcode: the protocol byte is passed separately and the length field is
  // left out. server_ and logged_in_ keep their values from one call to the next within a test.
  int handle(u8 protocol, u8 opcode, const Bytes& payload) {
    Bytes body{opcode};
    body.insert(body.end(), payload.begin(), payload.end());
    return emule_server_handle_packet(&server_, protocol, body.data(), static_cast<u32>(body.size()), &logged_in_);
  }
  // Found sources: hash, n, then entries (obfuscation form: options, and a user hash on 0x80).
  static Bytes sources(const std::vector<std::pair<u32, u16>>& list, bool obfuscation_form, u8 n = 0) {
    Bytes b(kHash, kHash + 16);
    // An n other than 0 replaces the true count, which lets a list claim more entries than follow.
    b.push_back(n != 0 ? n : static_cast<u8>(list.size()));
    u8 options = 0x80;
    for (auto [id, port] : list) {
      le(&b, id, 4);
      le(&b, port, 2);
      if (obfuscation_form) {
        b.push_back(options);
        if (options & 0x80) b.insert(b.end(), 16, 0xEE);
        // Options alternate from 0x80, so the first and third entries take 23 bytes with a user
        // hash and the second takes 7 without. A reader has to look at each entry's options to
        // find the next one.
        options ^= 0x80;
      }
    }
    return b;
  }
  emule_server server_{};
  s32 logged_in_ = 0;
};

TEST_F(EmuleServerProtocol, ServerListFiles) {
  const Bytes a = record(0x0A000001, 4661, "first server", 0x20);
  const Bytes b = record(0x0A000002, 4242, std::string(40, 'n'), 0);
  // Shares the first record's address but has another port and name, which shows which of the two
  // is kept.
  const Bytes again = record(0x0A000001, 9999, "same address", 0);
  struct Case {
    const char* what;
    Bytes file;
    int answer;
    size_t servers;
  } cases[] = {
      {"version 0xE0", met(0xE0, {a, b}), 0, 2},
      {"version 0x0E", met(0x0E, {a, b}), 0, 2},
      {"another version", met(0x0F, {a, b}), -1, 0},
      {"one server per address", met(0xE0, {a, again, b}), 0, 2},
      {"a cut file keeps what was read", [&] {
         Bytes f = met(0xE0, {a, b});
         // Leaves one byte of the four in the second record's last value. Its address and name are
         // whole, yet the server is not added.
         f.resize(f.size() - 3);
         return f;
       }(),
       OB_ERR_BUFFER_SHORT, 1},
      {"a count larger than the records", met(0xE0, {a}, 5), 0, 1},
      {"empty", {}, 0, 0},
  };
  for (const Case& c : cases) {
    emule_server_set set;
    // A file that ends between two records answers 0, even when its count says 5 and it holds one;
    // a file that ends inside a record answers OB_ERR_BUFFER_SHORT.
    EXPECT_EQ(emule_server_met_parse(reinterpret_cast<const char*>(c.file.data()), static_cast<u32>(c.file.size()), &set),
              c.answer)
        << c.what;
    EXPECT_EQ(set.size(), c.servers) << c.what;
    if (c.servers > 0) {
      const emule_server& first = set.at(0x0A000001);
      EXPECT_EQ(first._port, 4661) << c.what << ": the first record of an address stays";
      EXPECT_STREQ(first._name, "first server");
      EXPECT_EQ(first._udp_flags, 0x20u);
    }
    if (c.servers > 1) {
      EXPECT_EQ(std::string(set.at(0x0A000002)._name), std::string(32, 'n')) << "32 bytes kept";
    }
  }
}

// The list that Debian's amuled wrote after it logged in to the fake server at 10.1.1.1 (its
// record carries 16 tags: the name twice, string-named "users" and "files", a u16 port 0x97).
TEST_F(EmuleServerProtocol, TheListFileAnotherClientWroteLoads) {
  const std::string bytes = nbtest::read_file(nbtest::source_dir() + "/tests/download_engine/src/emule/emule_server/amuled_server.met");
  // An empty file parses with answer 0, so a file that could not be read has to be caught here.
  ASSERT_FALSE(bytes.empty());
  emule_server_set set;
  EXPECT_EQ(emule_server_met_parse(bytes.data(), static_cast<u32>(bytes.size()), &set), 0);
  ASSERT_EQ(set.size(), 1u);
  const emule_server& s = set.begin()->second;
  EXPECT_EQ(s._ip, 0x0101010Au);  // 10.1.1.1 in network order
  EXPECT_EQ(s._port, 35271);
  EXPECT_STREQ(s._name, "Server 10.1.1.1");
  EXPECT_EQ(s._udp_flags, 0x600u);
}

TEST_F(EmuleServerProtocol, LoginPacketsCarryTheFlagsOfTheirMode) {
  for (s32 obfuscation : {0, 1}) {
    emule_login_info info{};
    for (int i = 0; i < 16; ++i) info._user_hash[i] = static_cast<u8>(0x30 + i);
    info._client_id = 0x04030201;
    info._nickname = "nb";
    info._version = 0x3C;
    info._obfuscation = obfuscation;
    Bytes out;
    ASSERT_EQ(emule_server_build_login(&info, &out), 0);
    Bytes want{0xE3};
    Bytes body(info._user_hash, info._user_hash + 16);
    // The opcode goes in front of the user hash because the length written below counts it.
    body.insert(body.begin(), 0x01);
    le(&body, 0x04030201, 4);
    le(&body, 0, 2);
    le(&body, 4, 4);
    // Tags in name order: 0x01 nickname, 0x11 version, 0x20 flags, 0xFB eMule version.
    for (u8 t : {2}) body.push_back(t);
    le(&body, 1, 2);
    body.push_back(0x01);
    le(&body, 2, 2);
    body.push_back('n');
    body.push_back('b');
    for (auto [name, value] : std::vector<std::pair<u8, u32>>{
             {0x11, 0x3C}, {0x20, obfuscation ? EMULE_LOGIN_FLAGS_OBFUSCATED : EMULE_LOGIN_FLAGS}, {0xFB, 0xC000}}) {
      body.push_back(3);
      le(&body, 1, 2);
      body.push_back(name);
      le(&body, value, 4);
    }
    // 27 bytes up to the tag count and four tags of 8 bytes each give 59, so the whole packet has
    // 64.
    le(&want, body.size(), 4);
    want.insert(want.end(), body.begin(), body.end());
    EXPECT_EQ(out, want) << "obfuscation " << obfuscation;
  }
}

TEST_F(EmuleServerProtocol, GetSourcesUseTheLongSizeFromItsBoundAndUdpGoesByTheServersFlags) {
  struct Case {
    u64 size;
    s32 obfuscation;
    u8 opcode;
    bool long_form;
  } cases[] = {{EMULE_LARGE_FILE - 1, 0, 0x19, false}, {EMULE_LARGE_FILE, 0, 0x19, true}, {1000, 1, 0x23, false}};
  for (const Case& c : cases) {
    Bytes out;
    ASSERT_EQ(emule_server_build_get_sources(kHash, c.size, c.obfuscation, &out), 0);
    Bytes payload(kHash, kHash + 16);
    if (c.long_form) {
      // In the long form a zero stands where the short form has its 4-byte size, and the 8-byte
      // size follows: a payload of 28 bytes instead of 20.
      le(&payload, 0, 4);
      le(&payload, c.size, 8);
    } else {
      le(&payload, c.size, 4);
    }
    Bytes want{0xE3};
    le(&want, payload.size() + 1, 4);
    want.push_back(c.opcode);
    want.insert(want.end(), payload.begin(), payload.end());
    EXPECT_EQ(out, want) << c.size;
  }
  Bytes udp;
  // With the server's flag the request is 0x94 and carries the size, in the long form here.
  // Without it, below, 0x9A carries the hash alone and the size of 5 is not sent.
  ASSERT_EQ(emule_server_build_udp_get_sources(kHash, EMULE_LARGE_FILE, EMULE_UDP_SOURCES_WITH_SIZE, &udp), 0);
  Bytes want{0xE3, 0x94};
  want.insert(want.end(), kHash, kHash + 16);
  le(&want, 0, 4);
  le(&want, EMULE_LARGE_FILE, 8);
  EXPECT_EQ(udp, want);
  // The same vector is used again: a builder replaces what it held and does not append.
  ASSERT_EQ(emule_server_build_udp_get_sources(kHash, 5, 0, &udp), 0);
  want = {0xE3, 0x9A};
  want.insert(want.end(), kHash, kHash + 16);
  EXPECT_EQ(udp, want);
  ASSERT_EQ(emule_server_build_callback_request(0x00ABCDEF, &udp), 0);
  // The length 5 is the opcode and the 4-byte client id, which goes low byte first.
  EXPECT_EQ(udp, (Bytes{0xE3, 5, 0, 0, 0, 0x1C, 0xEF, 0xCD, 0xAB, 0x00}));
}

TEST_F(EmuleServerProtocol, HeadersTakeTheThreeProtocolBytesUpTo819200Bytes) {
  struct Case {
    Bytes header;
    int answer;
  } cases[] = {{{0xE3, 0x00, 0x80, 0x0C, 0x00}, 0},
               {{0xD4, 0x01, 0x00, 0x00, 0x00}, 0},
               {{0xC5, 0x01, 0x00, 0x00, 0x00}, 0},
               {{0xE3, 0x01, 0x80, 0x0C, 0x00}, EMULE_ERR_PACKET_TOO_LONG},
               {{0xE4, 0x01, 0x00, 0x00, 0x00}, -1}};
  for (const Case& c : cases) {
    u32 length = 0;
    EXPECT_EQ(emule_server_parse_header(c.header.data(), &length), c.answer) << int(c.header[0]);
  }
  u32 length = 0;
  // The loop checked only the answers; this reads the length of the longest header that passes.
  emule_server_parse_header(cases[0].header.data(), &length);
  EXPECT_EQ(length, EMULE_MAX_PACKET);
}

TEST_F(EmuleServerProtocol, ClientIdsInTheirThreeLengths) {
  Bytes id;
  le(&id, 0x0A0B0C0D, 4);
  // A leftover value, so that an answer without flags has to clear it.
  server_._tcp_flags = 99;
  ASSERT_EQ(handle(0xE3, 0x40, id), 0);
  EXPECT_EQ(server_._tcp_flags, 0u) << "4 bytes: no flags";
  EXPECT_EQ(logged_in_, 1);
  Bytes with_flags = id;
  le(&with_flags, 0x1234, 4);
  ASSERT_EQ(handle(0xE3, 0x40, with_flags), 0);
  EXPECT_EQ(server_._tcp_flags, 0x1234u);
  Bytes with_port = with_flags;
  // Only the low 16 bits of the third number are the port: 0xABCD1663 gives 0x1663.
  le(&with_port, 0xABCD1663, 4);
  ASSERT_EQ(handle(0xE3, 0x40, with_port), 0);
  EXPECT_EQ(server_._obfuscation_port, 0x1663);
  // Each answer is reported, even when the id is the same as before.
  EXPECT_EQ(g_ids, (std::vector<u32>{0x0A0B0C0D, 0x0A0B0C0D, 0x0A0B0C0D}));
  // Two bytes cannot hold the 4-byte id.
  EXPECT_EQ(handle(0xE3, 0x40, {1, 2}), OB_ERR_BUFFER_SHORT);
  EXPECT_EQ(handle(0xE3, 0x34, {1, 0, 0, 0, 2, 0, 0, 0}), 0) << "status read and dropped";
}

TEST_F(EmuleServerProtocol, FoundSourcesPlainObfuscatedCompressedAndOverUdp) {
  // The second id is below 0x01000000, a low id in eD2k terms, and reaches the hook unchanged like
  // the others.
  const std::vector<std::pair<u32, u16>> list{{0x01020304, 4662}, {0x00000E10, 4663}, {0x05060708, 1}};
  const std::vector<Found> want{{0x01020304, 4662, 0x0100007F, 4661},
                                {0x00000E10, 4663, 0x0100007F, 4661},
                                {0x05060708, 1, 0x0100007F, 4661}};
  ASSERT_EQ(handle(0xE3, 0x42, sources(list, false)), 0);
  EXPECT_EQ(g_found, want);
  g_found.clear();
  ASSERT_EQ(handle(0xE3, 0x44, sources(list, true)), 0);
  EXPECT_EQ(g_found, want) << "the user hash of a source with option 0x80 is passed over";
  g_found.clear();
  const Bytes plain = sources(list, false);
  // compressBound gives the most the output can need; compress2 then sets n to the bytes used, and
  // the rest is cut off so that it is not taken for packet data.
  Bytes packed(compressBound(plain.size()));
  uLongf n = packed.size();
  compress2(packed.data(), &n, plain.data(), plain.size(), 9);
  packed.resize(n);
  // Only the payload is compressed; the opcode stands in front of it as a plain byte.
  ASSERT_EQ(handle(0xD4, 0x42, packed), 0);
  EXPECT_EQ(g_found, want) << "inflated";
  // Not cleared again until after the list cut short, so the count of 3 there also shows that the
  // damaged packet delivered no source.
  g_found.clear();
  Bytes damaged = packed;
  damaged[damaged.size() / 2] ^= 0x77;
  EXPECT_EQ(handle(0xD4, 0x42, damaged), OB_ERR_UNCOMPRESS_UNAVAILABLE);
  // The count says 4 and three entries follow, so reading the fourth fails after three were
  // reported.
  EXPECT_EQ(handle(0xE3, 0x42, sources(list, false, 4)), OB_ERR_BUFFER_SHORT) << "a list cut short";
  EXPECT_EQ(g_found.size(), 3u) << "the sources before the cut still count";
  g_found.clear();
  // The body given to the UDP reader starts at the opcode, without the protocol byte.
  Bytes udp{0x9B};
  const Bytes s = sources(list, false);
  udp.insert(udp.end(), s.begin(), s.end());
  ASSERT_EQ(emule_server_recv_udp_cmd(udp.data(), static_cast<u32>(udp.size()), 0x0200007F), 0);
  ASSERT_EQ(g_found.size(), 3u);
  EXPECT_EQ(g_found[0], (Found{0x01020304, 4662, 0x0200007F, 0}));
}

}  // namespace
