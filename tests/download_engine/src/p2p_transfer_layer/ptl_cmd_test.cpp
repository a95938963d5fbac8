// The transfer layer's commands on the wire: each builder against bytes written from the
// layouts, each reader on good, short and mis-sized commands, and the connection type a peer's
// capability gives.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "common/mempool.h"
#include "common/ob_local_ip.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"
#include "p2p_transfer_layer/ptl_cmd_define.h"
#include "ptl_harness.h"

namespace {

using namespace ptltest;

// The ids must be exactly 16 characters: pid() writes a fixed length word of 16 in front of them,
// so any other length would make the expected bytes contradict themselves.
const std::string kOwn = "OWNOWNOWNOWN003V";
const std::string kCallee = "CALLEECALLEE003V";
const std::string kSn = "SNSNSNSNSNSN003V";
// Version word 59, then the command byte: 5 bytes. The control commands are spelled out instead,
// because they carry a length word between the two.
std::string head(u8 code) { return u32s(59) + u8s(code); }

// Copies the built command into a string before ob_free releases it. The check is an EXPECT
// because gtest's ASSERT macros need a function returning void; a buffer left null gives an empty
// string.
std::string take(int ret, char* buffer, u32 len) {
  EXPECT_EQ(ret, 0);
  std::string out = buffer != nullptr ? std::string(buffer, len) : std::string();
  ob_free(buffer);
  return out;
}

TEST(PtlCmd, BuildersWriteTheLayouts) {
  // inet_addr returns network byte order and ipv4() copies that memory unchanged, so the address
  // goes out as 0a 01 02 03 while the integers around it are little-endian.
  const u32 ip = inet_addr("10.1.2.3");
  struct Case {
    const char* name;
    // A std::function rather than a plain function pointer, because the two broker rows capture
    // ip.
    std::function<int(char**, u32*)> build;
    std::string bytes;
  } const cases[] = {
      {"get peer SN", [](char** b, u32* l) { return ptl_build_get_peersn_cmd(b, l, kCallee.c_str()); },
       head(0) + pid(kCallee)},
      {"get my SN", [](char** b, u32* l) { return ptl_build_get_mysn_cmd(b, l, kOwn.c_str(), nullptr); },
       head(1) + pid(kOwn) + u32s(0)},
      {"get my SN with previous",
       [](char** b, u32* l) { return ptl_build_get_mysn_cmd(b, l, kOwn.c_str(), kSn.c_str()); },
       head(1) + pid(kOwn) + u32s(1) + pid(kSn)},
      {"ping SN", [](char** b, u32* l) { return ptl_build_ping_sn_cmd(b, l, kOwn.c_str()); },
       head(2) + pid(kOwn) + u32s(0) + u16s(0) + u32s(0) + u32s(0)},
      {"ICALLSOMEONE",
       [](char** b, u32* l) { return ptl_build_icallsomeone_cmd(b, l, kOwn.c_str(), kCallee.c_str(), 4567); },
       head(3) + pid(kOwn) + pid(kCallee) + u16s(4567) + u32s(0) + u16s(0) + u32s(0) + u32s(0)},
      {"punch hole", [](char** b, u32* l) { return ptl_build_punch_hole_cmd(b, l, kOwn.c_str(), 0, 4567); },
       head(5) + pid(kOwn) + u16s(0) + u16s(4567)},
      {"broker2 request",
       [&](char** b, u32* l) { return ptl_build_broker2_req_cmd(b, l, 0x10203, ip, 1080, kCallee.c_str()); },
       head(130) + u32s(0x10203) + ipv4(ip) + u16s(1080) + pid(kCallee)},
      {"UDP broker request",
       [&](char** b, u32* l) {
         // Both ids take 20 bytes on the wire, so swapping them would still give 55 bytes; only
         // the byte comparison proves that the callee comes first.
         return ptl_build_udp_broker_req_cmd(b, l, 77, ip, 3027, kCallee.c_str(), kOwn.c_str());
       },
       head(134) + u32s(77) + ipv4(ip) + u16s(3027) + pid(kCallee) + pid(kOwn)},
      {"control response", [](char** b, u32* l) { return ptl_build_transfer_layer_control_resp_cmd(b, l, 1); },
       u32s(59) + u32s(5) + u8s(133) + u32s(1)},
  };
  // One total per row, in table order, so a new row needs its number at the same position.
  // ICALLSOMEONE, for example, is 5 for the head, 20 + 20 for the ids, then 2 + 4 + 2 + 4 + 4,
  // which makes 61.
  const size_t lengths[] = {25, 29, 49, 39, 61, 29, 35, 55, 13};
  size_t i = 0;
  for (const Case& c : cases) {
    // Fresh for each row, so a builder that fails without setting its outputs shows up as empty
    // bytes instead of handing take() the pointer freed in the previous turn.
    char* buffer = nullptr;
    u32 len = 0;
    // The build needs its own statement: inside the call to take(), buffer and len could be read
    // before the builder had set them, as C++ leaves the order of arguments open.
    const int ret = c.build(&buffer, &len);
    const std::string bytes = take(ret, buffer, len);
    EXPECT_EQ(hex(bytes), hex(c.bytes)) << c.name;
    EXPECT_EQ(bytes.size(), lengths[i++]) << c.name;
  }
  // The control command carries a check value over its first 13 bytes.
  char* buffer = nullptr;
  u32 len = 0;
  const int built = ptl_build_transfer_layer_control_cmd(&buffer, &len, 0xABCD);
  const std::string control = take(built, buffer, len);
  // Stops here on a wrong size, since substr(13) throws on a string shorter than 13 and the reader
  // below is told that 21 bytes are there.
  ASSERT_EQ(control.size(), 21u);
  // The second word counts the bytes after itself: 1 for the command, 4 for the sequence and 8 for
  // the check value give 13, and with the 8 bytes before them 21. In the control response it is 1
  // + 4 = 5.
  EXPECT_EQ(control.substr(0, 13), u32s(59) + u32s(13) + u8s(132) + u32s(0xABCD));
  // The expected value comes from the layer's own function, so this pins the position and byte
  // order of the check value, low word first.
  EXPECT_EQ(control.substr(13), u64s(ptl_control_check_value(control.data())));
  std::string copy = control;
  transfer_layer_control_cmd read{};
  ASSERT_EQ(ptl_extract_transfer_layer_control_cmd(copy.data(), 21, &read), 0);
  EXPECT_EQ(read._cmd_type, 132);
  EXPECT_EQ(read._seq, 0xABCDu);
  EXPECT_EQ(ptl_extract_transfer_layer_control_cmd(copy.data(), 20, &read), -1);
}

TEST(PtlCmd, ReadersTakeTheFieldsAndRefuseBadCommands) {
  const u32 ip = inet_addr("198.51.100.7");
  // 41 bytes without the tail. The four ports differ so that a reader taking them in the wrong
  // order is caught.
  const std::string calls = head(4) + pid(kCallee) + ipv4(ip) + u16s(1111) + u16s(2222) + u32s(9) +
                            u16s(3333) + u16s(4444);
  {
    std::string b = calls + u16s(0) + u8s(0);  // the optional tail
    someonecallyou_cmd c{};
    ASSERT_EQ(ptl_extract_someonecallyou_cmd(b.data(), static_cast<u32>(b.size()), &c), 0);
    EXPECT_EQ(std::string(c._peerid), kCallee);
    EXPECT_EQ(c._ip, ip);
    EXPECT_EQ(c._port1, 1111);
    EXPECT_EQ(c._udt_port, 2222);
    EXPECT_EQ(c._port2, 3333);
    EXPECT_EQ(c._port3, 4444);
  }
  const std::string ping_resp = head(253) + pid(kSn);
  // The word 1 is the count of SN entries, and the entry after it takes 20 + 4 + 2 bytes, 38 in
  // all. With a count of 0 the command ends at 12 bytes and is still accepted.
  const std::string mysn = head(254) + u8s(1) + u16s(0) + u32s(1) + pid(kSn) + ipv4(ip) + u16s(8000);
  {
    std::string b = mysn;
    get_mysn_resp_cmd c{};
    ASSERT_EQ(ptl_extract_get_mysn_resp_cmd(b.data(), static_cast<u32>(b.size()), &c), 0);
    EXPECT_EQ(c._result, 1);
    EXPECT_EQ(std::string(c._sn_peerid), kSn);
    EXPECT_EQ(c._sn_ip, ip);
    EXPECT_EQ(c._sn_port, 8000);
    std::string none = head(254) + u8s(1) + u16s(0) + u32s(0);
    ASSERT_EQ(ptl_extract_get_mysn_resp_cmd(none.data(), static_cast<u32>(none.size()), &c), 0);
    EXPECT_EQ(c._sn_count, 0u);
  }
  const std::string icall_ok = head(252) + pid(kOwn) + pid(kCallee) + u8s(1) + ipv4(ip) + u16s(1) +
                               u16s(2) + u32s(0) + u16s(3) + u16s(4);
  {
    std::string b = icall_ok;
    icallsomeone_resp_cmd c{};
    ASSERT_EQ(ptl_extract_icallsomeone_resp_cmd(b.data(), static_cast<u32>(b.size()), &c), 0);
    EXPECT_EQ(c._port3, 4);
    // A version-58 answer has no third port.
    std::string old = b.substr(0, b.size() - 2);
    old.replace(0, 4, u32s(58));
    // c is reused on purpose of the check below: _port3 held 4 from the previous answer, so
    // reading 0 means the reader cleared it.
    ASSERT_EQ(ptl_extract_icallsomeone_resp_cmd(old.data(), static_cast<u32>(old.size()), &c), 0);
    EXPECT_EQ(c._port2, 3);
    EXPECT_EQ(c._port3, 0);
    // Result 0: nothing follows.
    std::string none = head(252) + pid(kOwn) + pid(kCallee) + u8s(0);
    ASSERT_EQ(ptl_extract_icallsomeone_resp_cmd(none.data(), static_cast<u32>(none.size()), &c), 0);
    EXPECT_EQ(c._result, 0);
  }
  // The SN's port ends at byte 36, the asked id at 56 and the last word at 60. The cuts below
  // depend on these offsets: 35 splits the port, 45 leaves 5 of the id's 16 characters.
  const std::string peersn = head(255) + u8s(1) + u32s(0) + pid(kSn) + ipv4(ip) + u16s(8001) +
                             pid(kCallee) + u32s(0);
  {
    std::string b = peersn;
    get_peersn_resp_cmd c{};
    ASSERT_EQ(ptl_extract_get_peersn_resp_cmd(b.data(), static_cast<u32>(b.size()), &c), 0);
    EXPECT_EQ(std::string(c._asked_peerid), kCallee);
    EXPECT_EQ(c._sn_port, 8001);
    // A version-50 server's answer ends after the SN's port and names no peer.
    std::string old = b.substr(0, 36);
    old.replace(0, 4, u32s(50));
    ASSERT_EQ(ptl_extract_get_peersn_resp_cmd(old.data(), static_cast<u32>(old.size()), &c), 0);
    EXPECT_EQ(c._asked_peerid[0], '\0');
  }

  // Short and mis-sized commands: -1, and 11276 for a cut-short newer get-peer-SN answer.
  struct Bad {
    const char* name;
    std::string bytes;
    // A plain pointer is enough, as these lambdas capture nothing. Their command structs start
    // uninitialised, so only the return value may be checked.
    int (*read)(char*, u32);
    int result;
  } const bad[] = {
      {"SOMEONECALLYOU short", calls.substr(0, calls.size() - 1),
       [](char* b, u32 l) { someonecallyou_cmd c; return ptl_extract_someonecallyou_cmd(b, l, &c); }, -1},
      {"SOMEONECALLYOU id length 15", head(4) + u32s(15) + kCallee + std::string(14, '\0'),
       [](char* b, u32 l) { someonecallyou_cmd c; return ptl_extract_someonecallyou_cmd(b, l, &c); }, -1},
      {"punch hole short", head(5) + pid(kOwn) + u16s(1),
       [](char* b, u32 l) { punch_hole_cmd c; return ptl_extract_punch_hole_cmd(b, l, &c); }, -1},
      {"logout id length 17", head(11) + u32s(17) + kSn + "x",
       [](char* b, u32 l) { sn2nn_logout_cmd c; return ptl_extract_sn2nn_logout_cmd(b, l, &c); }, -1},
      {"broker2 without sequence", head(131) + "ab",
       [](char* b, u32 l) { broker2_cmd c; return ptl_extract_broker2_cmd(b, l, &c); }, -1},
      {"UDP broker without id", head(135) + u32s(1) + ipv4(ip) + u16s(1),
       [](char* b, u32 l) { udp_broker_cmd c; return ptl_extract_udp_broker_cmd(b, l, &c); }, -1},
      {"ICALLSOMEONE response short", icall_ok.substr(0, icall_ok.size() - 1),
       [](char* b, u32 l) { icallsomeone_resp_cmd c; return ptl_extract_icallsomeone_resp_cmd(b, l, &c); }, -1},
      {"ping response short", ping_resp.substr(0, ping_resp.size() - 1),
       [](char* b, u32 l) { ping_sn_resp_cmd c; return ptl_extract_ping_sn_resp_cmd(b, l, &c); }, -1},
      {"get my SN response short", mysn.substr(0, mysn.size() - 1),
       [](char* b, u32 l) { get_mysn_resp_cmd c; return ptl_extract_get_mysn_resp_cmd(b, l, &c); }, -1},
      {"get peer SN response without port", peersn.substr(0, 35),
       [](char* b, u32 l) { get_peersn_resp_cmd c; return ptl_extract_get_peersn_resp_cmd(b, l, &c); }, -1},
      {"get peer SN response cut in the asked id", peersn.substr(0, 45),
       [](char* b, u32 l) { get_peersn_resp_cmd c; return ptl_extract_get_peersn_resp_cmd(b, l, &c); },
       PTL_ERR_BAD_CMD},
      {"get peer SN response without its last word", peersn.substr(0, peersn.size() - 1),
       [](char* b, u32 l) { get_peersn_resp_cmd c; return ptl_extract_get_peersn_resp_cmd(b, l, &c); },
       PTL_ERR_BAD_CMD},
      {"control response short", u32s(59) + u32s(5) + u8s(133) + u16s(1),
       [](char* b, u32 l) {
         transfer_layer_control_resp_cmd c;
         return ptl_extract_transfer_layer_control_resp_cmd(b, l, &c);
       },
       -1},
  };
  for (const Bad& c : bad) {
    std::string b = c.bytes;
    EXPECT_EQ(c.read(b.data(), static_cast<u32>(b.size())), c.result) << c.name;
  }
}

TEST(PtlCmd, ConnectTypeFollowsBothSidesNat) {
  // The rows show an order of precedence: kSameNat gives 1 and kCdn gives 3 on either side of a
  // NAT, even with kNat set. Otherwise kNat and kNewUdt decide together with the local side: both
  // bits give 7 (hole punching) when local is behind a NAT and 9 (UDP broker) when it is not. 0x2A
  // has none of the four bits and falls to 3.
  constexpr u8 kNat = 0x01, kSameNat = 0x04, kCdn = 0x10, kNewUdt = 0x40;
  struct Case {
    bool local_nated;
    u8 peer;
    s32 type;
  } const cases[] = {
      {true, kSameNat | kNat, 1},   {false, kSameNat, 1},      {true, kCdn | kNat, 3},
      {false, kCdn, 3},             {true, kNat | kNewUdt, 7}, {true, kNat, 0},
      {true, kNewUdt, 3},           {true, 0, 3},              {false, kNat | kNewUdt, 9},
      {false, kNat, 11},            {false, kNewUdt, 5},       {false, 0x2A, 3},
  };
  for (const Case& c : cases) {
    ob_set_local_ip(c.local_nated ? inet_addr("192.168.1.2") : inet_addr("11.10.10.10"));
    EXPECT_EQ(ptl_get_connect_type(c.peer), c.type)
        << "local nated " << c.local_nated << " peer " << static_cast<int>(c.peer);
  }
  // Through a carrier's gateway the UDP types become 0; 1, 3 and 11 stay.
  ob_test_set_net_type(OB_NET_TYPE_GATEWAY_BIT);
  for (const Case& c : cases) {
    ob_set_local_ip(c.local_nated ? inet_addr("192.168.1.2") : inet_addr("11.10.10.10"));
    // Of the types in the table, 5, 7 and 9 fall in this range. A peer with kNat | kNewUdt
    // therefore goes from 7 to 0, while kNat alone seen from a public address keeps 11.
    const s32 expected = c.type >= 4 && c.type <= 9 ? 0 : c.type;
    EXPECT_EQ(ptl_get_connect_type(c.peer), expected)
        << "gateway, local nated " << c.local_nated << " peer " << static_cast<int>(c.peer);
  }
  // The net type and local address outlive this test, so they are put back for later tests in the
  // same process. The loops use EXPECT, which does not return early, so a mismatch cannot skip
  // this.
  ob_test_set_net_type(OB_NET_TYPE_UNKNOWN);
  ob_set_local_ip(0);
}

}  // namespace
