// The peer protocol on the wire: every builder against bytes written from the layouts, the
// readers at each peer version's layout, the framing limits, and the interested response's
// entries read into a pipe's ranges.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "connect_manager/data_pipe.h"
#include "../engine_test_env.h"
#include "p2p_data_pipe/p2p_cmd_define.h"
#include "p2p_transfer_layer/ptl_device.h"

namespace {

std::string u8s(u8 v) { return std::string(1, static_cast<char>(v)); }
// Low byte first whatever the host's byte order, so 62 becomes 3E 00 00 00. The expected bytes
// therefore do not depend on the builders under test.
std::string u32s(u32 v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}
std::string u64s(u64 v) { return u32s(static_cast<u32>(v)) + u32s(static_cast<u32>(v >> 32)); }
// The bytes of a literal, NULs included.
template <size_t N>
std::string b(const char (&text)[N]) {
  // N counts the literal's closing NUL, hence the minus one. Passing the text as a plain C string
  // would stop at the first NUL, and b("\x00\x80") would come out empty instead of two bytes long.
  return std::string(text, N - 1);
}
// Nine bytes: version, length, then the command type. The length counts what follows the first
// eight bytes, type included, so a command with no body has length 1.
std::string header(u32 version, u32 len, u8 cmd) { return u32s(version) + u32s(len) + u8s(cmd); }
// Sets the version and length fields of a whole command.
std::string framed(std::string cmd, u32 version) {
  // Needs at least the eight bytes it overwrites. The type byte at offset 8 is not touched, so
  // callers may pass zeros for version and length and let this fill them in once the body is
  // complete.
  const std::string v = u32s(version), l = u32s(static_cast<u32>(cmd.size() - 8));
  cmd.replace(0, 4, v);
  cmd.replace(4, 4, l);
  return cmd;
}

const std::string kGcid = "GGGGGGGGGGGGGGGGGGGG";
const std::string kPeer = "0123456789AB003V";

ptl_device device_of(u8 kind) {
  ptl_device d{};
  d._device_type = kind;
  return d;
}

// A built command without its spare bytes; checks that the spare bytes are there for a device
// that is not TCP, and that the length includes them.
template <typename Cmd, typename Build>
std::string built(u8 kind, Cmd* cmd, Build build) {
  ptl_device dev = device_of(kind);
  char* buffer = nullptr;
  u32 len = 0;
  // A value-returning helper cannot use ASSERT, so a failed build is recorded here and the null
  // check below keeps the copy from reading through a null buffer.
  EXPECT_EQ(build(&dev, &buffer, &len, cmd), 0);
  if (buffer == nullptr) return {};
  const u32 spare = kind == PTL_DEVICE_TCP ? 0 : PTL_CMD_SPARE_BYTES;
  EXPECT_GE(len, spare);
  // The spare bytes sit in front of the command, so the copy starts after them. It is taken before
  // the buffer is freed.
  std::string out(buffer + spare, len - spare);
  ptl_free_cmd_buffer(&buffer);
  return out;
}

TEST(P2pCmd, HeaderOnlyAndFixedCommandsAreTheirBytes) {
  struct Case {
    const char* name;
    int (*build)(ptl_device*, char**, u32*, p2p_header_only_cmd*);
    u8 code;
  } const cases[] = {{"keepalive", build_keepalive_cmd, 105},
                     {"cancel", build_cancel_cmd, 108},
                     {"cancel_resp", build_cancel_resp_cmd, 109},
                     {"fin_resp", build_fin_resp_cmd, 116}};
  // The wire bytes must be the same on each device kind; what differs is the spare room that
  // built() strips.
  for (u8 kind : {PTL_DEVICE_TCP, PTL_DEVICE_UDT, PTL_DEVICE_NONE}) {
    for (const Case& c : cases) {
      p2p_header_only_cmd cmd{};
      EXPECT_EQ(built(kind, &cmd, c.build), header(62, 1, c.code)) << c.name << " kind " << +kind;
    }
    interested_cmd in{};
    in._flag = 1;
    in._value2 = 0xFFFFFFFF;
    // Length 10 is the type, the flag and two four-byte fields; the first of those was left at
    // zero.
    EXPECT_EQ(built(kind, &in, build_interested_cmd),
              header(62, 10, 102) + u8s(1) + u32s(0) + u32s(0xFFFFFFFF));
    interested_resp_cmd ir{};
    EXPECT_EQ(built(kind, &ir, build_interested_resp_cmd), header(62, 6, 103) + u8s(0) + u32s(0));
    request_cmd rq{};
    rq._flag = 1;
    rq._pos = 5 * 16384ull;
    rq._len = 16384;
    rq._value = 8192;
    rq._value2 = 5;
    // The length is 1 + 1 + 8 + 8 + 4 + 1 + 24 + 1 = 48: type, flag, position, length, _value,
    // _value2, reserved bytes and a last flag. _value2 goes out as a single byte. With the eight
    // bytes the length leaves out, the command is 56.
    const std::string want = header(62, 48, 106) + u8s(1) + u64s(5 * 16384ull) + u64s(16384) +
                             u32s(8192) + u8s(5) + std::string(24, '\0') + u8s(0);
    EXPECT_EQ(want.size(), 56u);
    EXPECT_EQ(built(kind, &rq, build_request_cmd), want);
  }
}

// Handshake fields as the pieces a peer of at least that version sends.
struct Piece {
  // The lowest version whose layout contains these bytes. Pieces must be listed in wire order,
  // because assemble() joins them as they come.
  u32 from;
  std::string bytes;
};

// The stated extra length and the number of extra bytes really appended are separate, so a caller
// can make them disagree.
std::vector<Piece> handshake_pieces(u32 extra_len, u32 extra_sent) {
  const std::string addr = "192.168.1.20";
  return {
      {0, u32s(0x80000007) + u8s(1) + u32s(20) + kGcid + u64s(123456789) + u8s(1) + u32s(16) + kPeer +
              u32s(static_cast<u32>(addr.size())) + addr + u32s(1080) + u32s(77)},
      {52, u64s(0x1111) + u64s(0x2222) + u8s(1)},
      {55, u32s(1) + u32s(2) + u32s(3) + u32s(4)},
      {58, u32s(105)},
      {59, u32s(4)},
      {61, u8s(9) + u32s(extra_len) + std::string(extra_sent, 'x')},
  };
}

std::string assemble(const std::vector<Piece>& pieces, u32 version, u8 code) {
  // The length is unknown until the pieces are joined, so a zero stands here until framed()
  // replaces it.
  std::string out = header(version, 0, code);
  for (const Piece& p : pieces) {
    if (version >= p.from) out += p.bytes;
  }
  return framed(out, version);
}

TEST(P2pCmd, HandshakeIsItsLayoutAndItsLength) {
  handshake_cmd cmd{};
  cmd._conn_id = 0x80000007;
  cmd._flag1 = 1;
  cmd._gcid_len = 20;
  std::memcpy(cmd._gcid, kGcid.data(), 20);
  cmd._file_size = 123456789;
  cmd._flag2 = 1;
  cmd._peerid_len = 16;
  std::memcpy(cmd._peerid, kPeer.data(), 16);
  cmd._local_addr_len = 12;
  std::memcpy(cmd._local_addr, "192.168.1.20", 12);
  cmd._tcp_port = 1080;
  cmd._product_id = 77;
  cmd._reserved1 = 0x1111;
  cmd._reserved2 = 0x2222;
  cmd._public_flag = 1;
  for (u32 i = 0; i < 4; ++i) cmd._reserved3[i] = i + 1;
  cmd._p2p_capability = 105;
  cmd._value4 = 4;
  cmd._flag3 = 9;
  const std::string bytes = built(PTL_DEVICE_TCP, &cmd, build_handshake_cmd);
  EXPECT_EQ(bytes, assemble(handshake_pieces(0, 0), 62, 100));
  // Without the 12 address bytes, the type and base fields take 71, then 17 from version 52, 16
  // from 55, 4 from 58, 4 from 59 and 5 from 61, which makes 117.
  EXPECT_EQ(cmd._header._cmd_len, 117u + 12u);
  // The length counts at most 255 extra bytes, whatever the extra length says.
  cmd._extra_len = 400;
  const std::string with_extra = built(PTL_DEVICE_UDT, &cmd, build_handshake_cmd);
  EXPECT_EQ(cmd._header._cmd_len, 117u + 12u + 255u);
  // The eight extra bytes are the version and length fields. The spare bytes of the UDT device are
  // counted neither here nor in _cmd_len.
  EXPECT_EQ(with_extra.size(), 117u + 12u + 255u + 8u);
}

TEST(P2pCmd, HandshakeReaderTakesWhatEachVersionSends) {
  // The versions lie on both sides of the layout changes: 51 has just the base fields, 60 is the
  // last without the extra field, and 62 must read like 61.
  for (u32 version : {51u, 52u, 55u, 58u, 59u, 60u, 61u, 62u}) {
    std::string bytes = assemble(handshake_pieces(300, 300), version, 100);
    handshake_cmd cmd{};
    ASSERT_EQ(extract_handshake_cmd(bytes.data(), static_cast<u32>(bytes.size()), &cmd), 0)
        << version;
    EXPECT_EQ(cmd._conn_id, 0x80000007u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(cmd._gcid), 20), kGcid);
    EXPECT_EQ(cmd._file_size, 123456789u);
    EXPECT_EQ(std::string(cmd._peerid), kPeer);
    EXPECT_EQ(std::string(cmd._local_addr), "192.168.1.20");
    EXPECT_EQ(cmd._tcp_port, 1080u);
    EXPECT_EQ(cmd._product_id, 77u);
    EXPECT_EQ(cmd._reserved1, version >= 52 ? 0x1111u : 0u) << version;
    EXPECT_EQ(cmd._public_flag, version >= 52 ? 1 : 0) << version;
    EXPECT_EQ(cmd._reserved3[3], version >= 55 ? 4u : 0u) << version;
    EXPECT_EQ(cmd._p2p_capability, version >= 58 ? 105u : 0u) << version;
    EXPECT_EQ(cmd._value4, version >= 59 ? 4u : 0u) << version;
    EXPECT_EQ(cmd._flag3, version >= 61 ? 9 : 0) << version;
    // The stated length is kept as sent, 300, though the reader needs no more than 255 of those
    // bytes.
    EXPECT_EQ(cmd._extra_len, version >= 61 ? 300u : 0u) << version;
    EXPECT_EQ(cmd._extra[254], version >= 61 ? 'x' : 0) << version;
    // The last field the version calls for, one byte short: unreadable.
    std::string cut = framed(bytes.substr(0, bytes.size() - (version >= 61 ? 46 : 1)), version);
    // From version 61 the cut removes 46 of the 300 extra bytes and leaves 254, one under the 255
    // needed. Older versions lose one byte of their last field. framed() has already corrected the
    // length, so the refusal comes from the missing field and not from a length that disagrees
    // with the buffer.
    EXPECT_EQ(extract_handshake_cmd(cut.data(), static_cast<u32>(cut.size()), &cmd), P2P_ERR_BAD_CMD)
        << version;
  }
}

TEST(P2pCmd, HandshakeReaderRefusesBadLengths) {
  const std::string good = assemble(handshake_pieces(0, 0), 62, 100);
  struct Case {
    const char* name;
    // Offset in the whole command. The gcid length is at 9 + 4 + 1 = 14; the peer id length
    // follows the 20 gcid bytes, the file size and a flag, at 18 + 20 + 8 + 1 = 47; the address
    // length is at 51 + 16 = 67.
    size_t at;
    u32 value;
  } const cases[] = {{"gcid length 19", 14, 19}, {"peer id length 17", 47, 17}, {"address text 24", 67, 24}};
  for (const Case& c : cases) {
    std::string bytes = good;
    bytes.replace(c.at, 4, u32s(c.value));
    handshake_cmd cmd{};
    EXPECT_EQ(extract_handshake_cmd(bytes.data(), static_cast<u32>(bytes.size()), &cmd), P2P_ERR_BAD_CMD)
        << c.name;
  }
}

TEST(P2pCmd, HandshakeResponseReaderFollowsVersionAndResult) {
  // The response gains its extra field at version 60, one version earlier than the handshake does,
  // so the two readers cannot share one threshold.
  const std::vector<Piece> pieces = {
      {0, u8s(0) + u32s(16) + kPeer + u32s(77)},
      {52, u64s(1) + u64s(2) + u8s(1)},
      {55, u32s(0) + u32s(0) + u32s(0) + u32s(7)},
      {58, u32s(105)},
      {59, u32s(4)},
      {60, u8s(3) + u32s(2) + "ab"},
  };
  for (u32 version : {51u, 52u, 55u, 58u, 59u, 60u, 61u, 62u}) {
    std::string bytes = assemble(pieces, version, 101);
    handshake_resp_cmd cmd{};
    ASSERT_EQ(extract_handshake_resp_cmd(bytes.data(), static_cast<u32>(bytes.size()), &cmd), 0)
        << version;
    EXPECT_EQ(std::string(cmd._peerid), kPeer);
    EXPECT_EQ(cmd._public_flag, version >= 52 ? 1 : 0) << version;
    EXPECT_EQ(cmd._reserved3[3], version >= 55 ? 7u : 0u) << version;
    EXPECT_EQ(cmd._p2p_capability, version >= 58 ? 105u : 0u) << version;
    EXPECT_EQ(cmd._value4, version >= 59 ? 4u : 0u) << version;
    EXPECT_EQ(cmd._extra_len, version >= 60 ? 2u : 0u) << version;
    // One byte is enough for each version here, because the two extra bytes are far below the 255
    // limit and both are needed.
    std::string cut = framed(bytes.substr(0, bytes.size() - 1), version);
    EXPECT_EQ(extract_handshake_resp_cmd(cut.data(), static_cast<u32>(cut.size()), &cmd),
              P2P_ERR_BAD_CMD)
        << version;
  }
  // A refusal ends after its result byte.
  for (u8 result : {105, 106}) {
    std::string refused = framed(header(62, 0, 101) + u8s(result), 62);
    handshake_resp_cmd cmd{};
    // The result byte has to be looked at before the peer id: a reader that went on would find
    // these ten bytes too short and refuse them.
    EXPECT_EQ(extract_handshake_resp_cmd(refused.data(), static_cast<u32>(refused.size()), &cmd), 0);
    EXPECT_EQ(cmd._result, result);
  }
  handshake_resp_cmd resp{};
  resp._peerid_len = 16;
  resp._extra_len = 3;
  ptl_device dev = device_of(PTL_DEVICE_TCP);
  char* buffer = nullptr;
  u32 len = 0;
  ASSERT_EQ(build_handshake_resp_cmd(&dev, &buffer, &len, &resp), 0);
  // 72 is the type, result, peer id length, 16 id bytes and product id (26), then 17, 16, 4 and 4
  // for the later versions and 5 for the last flag and extra length.
  EXPECT_EQ(resp._header._cmd_len, 72u + 3u);
  EXPECT_EQ(len, 72u + 3u + 8u);
  ptl_free_cmd_buffer(&buffer);
}

// The limit applies to the stated length plus the eight bytes it leaves out: 65528 + 8 is exactly
// 65,536 and passes. Just nine bytes are handed over, so the header reader judges the stated size
// and not whether the body has arrived.
TEST(P2pCmd, FramingLimits) {
  struct Case {
    const char* name;
    std::string bytes;
    int result;
  } const cases[] = {
      {"65,536 bytes in all", header(62, 65528, 107), 0},
      {"65,537 bytes in all", header(62, 65529, 107), -1},
      {"version 51", header(51, 1, 105), 0},
      {"version 50", header(50, 1, 105), -1},
      {"eight bytes", header(62, 1, 105).substr(0, 8), P2P_ERR_BAD_CMD},
  };
  for (const Case& c : cases) {
    p2p_cmd_header h{};
    EXPECT_EQ(p2p_read_cmd_header(c.bytes.data(), static_cast<u32>(c.bytes.size()), &h), c.result)
        << c.name;
  }
}

TEST(P2pCmd, RequestResponseReaderByVersion) {
  struct Case {
    u32 version;
    std::string body;
    int result;
    u64 pos;
    u32 data_len;
    // From version 54 the data follows the 9 header bytes, the result, an 8-byte position and a
    // 4-byte length, at 22. Version 53 has neither position nor length, so its data starts at 10
    // and runs to the end of the command.
    size_t data_at;
  } const cases[] = {
      {54, u8s(0) + u64s(32768) + u32s(5) + "hello", 0, 32768, 5, 22},
      {62, u8s(0) + u64s(0) + u32s(3) + "abc" + std::string(25, 't'), 0, 0, 3, 22},
      {53, u8s(0) + "hello", 0, 0, 5, 10},
      {54, u8s(0) + u64s(1), P2P_ERR_BAD_CMD, 1, 0, 0},
      {62, u8s(3), 0, 0, 0, 10},
  };
  for (const Case& c : cases) {
    std::string bytes = framed(header(0, 0, 107) + c.body, c.version);
    request_resp_cmd cmd{};
    EXPECT_EQ(extract_request_resp_cmd(bytes.data(), static_cast<u32>(bytes.size()), &cmd), c.result)
        << c.version << " " << c.body.size();
    // The position and data fields carry meaning after a successful read with result 0; for the
    // other rows the return value is the whole check.
    if (c.result != 0 || c.body[0] != 0) continue;
    EXPECT_EQ(cmd._pos, c.pos);
    EXPECT_EQ(cmd._data_len, c.data_len);
    // _data points into the buffer that was read, not at a copy, so that buffer must outlive the
    // command.
    EXPECT_EQ(cmd._data - bytes.data(), static_cast<long>(c.data_at));
  }
  std::string cancel_resp = header(62, 1, 109);
  p2p_header_only_cmd h{};
  EXPECT_EQ(extract_cancel_resp_cmd(cancel_resp.data(), 9, &h), 0);
  EXPECT_EQ(h._header._cmd_type, 109);
  EXPECT_EQ(extract_cancel_resp_cmd(cancel_resp.data(), 8, &h), P2P_ERR_BAD_CMD);
}

class InterestedRanges : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The pipe is set up after the engine environment and released before it in TearDown.
    ASSERT_EQ(init_pipe_info(&pipe, P2P_PIPE, nullptr, nullptr), 0);
  }
  void TearDown() override {
    uninit_pipe_info(&pipe);
    EngineTest::TearDown();
  }
  // Reads an interested response of these entries; its answer.
  int read(u32 count, const std::string& entries, u64 file_size) {
    std::string bytes = framed(header(0, 0, 103) + u8s(0) + u32s(count) + entries, 62);
    interested_resp_cmd cmd{};
    int ret = extract_interested_resp_cmd(bytes.data(), static_cast<u32>(bytes.size()), &cmd);
    // A command that cannot be read returns before the pipe is touched. A fault in an entry shows
    // up in the call below, when earlier entries may already be in the ranges.
    if (ret != 0) return ret;
    return p2p_add_interested_resp_ranges(&pipe, &cmd, file_size);
  }
  std::vector<std::pair<u32, u32>> can_download() const {
    std::vector<std::pair<u32, u32>> out;
    for (auto* n = pipe._can_download_ranges._head_node; n != nullptr; n = n->_next_node)
      out.emplace_back(n->_range._index, n->_range._num);
    return out;
  }
  data_pipe pipe{};
};

TEST_F(InterestedRanges, EntriesBecomeUnitRanges) {
  using V = std::vector<std::pair<u32, u32>>;
  // 640 units of 16384 bytes, so the last unit of a full file is 639.
  const u64 mib10 = 10ull << 20;
  struct Case {
    const char* name;
    u32 count;
    // An entry opens with a byte whose low half is the number of position bytes and whose high
    // half is the number of length bytes, both values low byte first. 0x32 with 00 80 and 00 00 01
    // is position 32768 and length 65536, that is four units from unit 2.
    std::string entries;
    // Entries are clipped to this size; 0 means the size is unknown and nothing is clipped, so a
    // range that wraps past 64 bits has to be dropped on its own account.
    u64 file_size;
    int result;
    // The ranges left on the pipe, also after a failure: the entry cut short keeps the sound one
    // before it.
    V ranges;
  } const cases[] = {
      {"0x32: two position bytes, three length bytes", 1, u8s(0x32) + b("\x00\x80") + b("\x00\x00\x01"),
       mib10, 0, V{{2, 4}}},
      {"two entries", 2, u8s(0x21) + b("\x00") + b("\x00\x40") + u8s(0x33) + b("\x00\x00\x01") + b("\x00\x00\x01"),
       mib10, 0, V{{0, 1}, {4, 4}}},
      {"count 0 clears", 0, "", mib10, 0, V{}},
      {"the file's short last unit", 1, u8s(0x33) + b("\x00\xC0\x9F") + b("\x00\x40\x00"), mib10 - 100, 0,
       V{{639, 1}}},
      {"length past the file clipped", 1, u8s(0x82) + b("\x00\xC0") + std::string(8, '\xFF'), mib10, 0,
       V{{3, 637}}},
      {"position past the file dropped", 1, u8s(0x13) + b("\x00\x00\xF0") + u8s(1), mib10, 0, V{}},
      {"wrapping range without a size", 1, u8s(0x88) + std::string(8, '\xFF') + std::string(8, '\xFF'), 0, 0,
       V{}},
      {"fifteen position bytes, high ones 0", 1, u8s(0x2F) + b("\x00\x40") + std::string(13, '\0') + b("\x00\x40"),
       mib10, 0, V{{1, 1}}},
      {"fifteen position bytes, a high one set", 1,
       u8s(0x1F) + std::string(8, '\0') + b("\x00\x00\x00\x01\x00\x00\x00") + u8s(1), mib10, P2P_ERR_BAD_CMD,
       V{}},
      {"entry cut short", 2, u8s(0x21) + b("\x00") + b("\x00\x40") + u8s(0x22) + u8s(0), mib10, P2P_ERR_BAD_CMD,
       V{{0, 1}}},
  };
  for (const Case& c : cases) {
    // Something from an earlier response is always replaced.
    range old{600, 3};
    // Units 600 to 602 appear in no expected list, so a response that failed to clear the old
    // ranges would be noticed, even one with count 0 or a bad entry.
    ASSERT_EQ(dp_add_can_download_ranges(&pipe, &old), 0);
    EXPECT_EQ(read(c.count, c.entries, c.file_size), c.result) << c.name;
    EXPECT_EQ(can_download(), c.ranges) << c.name;
  }
}

TEST_F(InterestedRanges, UncompleteRangesAreCutToWhatThePeerHas) {
  range wanted{0, 10};
  ASSERT_EQ(dp_add_uncomplete_ranges(&pipe, &wanted), 0);
  ASSERT_EQ(read(1, u8s(0x32) + b("\x00\x80") + b("\x00\x00\x01"), 10ull << 20), 0);
  ASSERT_EQ(dp_get_uncomplete_ranges_list_size(&pipe), 1u);
  range head{};
  dp_get_uncomplete_ranges_head_range(&pipe, &head);
  // Wanted units 0 to 9 meet the peer's units 2 to 5, which leaves one range of four starting at
  // 2.
  EXPECT_EQ(head._index, 2u);
  EXPECT_EQ(head._num, 4u);
}

}  // namespace
