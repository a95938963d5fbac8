// The peer wire messages: golden bytes of every builder, exact sizes in the extractors, and the
// bencoded extension and metadata messages.
#include "bt_download/bt_data_pipe/bt_cmd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../engine_test_env.h"
#include "bt_download/bt_utility/bt_utility.h"
#include "bt_download/torrent_parser/bencode.h"
#include "common/mempool.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"
#include "nb_hex.h"

namespace {

// Runs a builder and takes its buffer over.
template <typename Build>
std::string built(Build build) {
  // Copies by the reported length, since these messages hold zero bytes that would end a C string.
  // The builder hands over ownership of the buffer, so it is freed here and callers only see a
  // string. After a failure nothing is freed: the builder is expected to have left no buffer,
  // which the last test checks for the extension handshake.
  char* buffer = nullptr;
  u32 len = 0;
  const int ret = build(&buffer, &len);
  EXPECT_EQ(ret, 0);
  if (ret != 0) return {};
  std::string out(buffer, len);
  ob_free(buffer);
  return out;
}

// The bencode slabs have to exist before a test builds or parses a dictionary, and they go before
// the base environment they were set up on.
class BtCmdTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(init_bc_slabs(), 0);
  }
  void TearDown() override {
    uninit_bc_slabs();
    EngineTest::TearDown();
  }
};

// Twenty different bytes, so a shifted or cut copy of the hash cannot compare equal.
const u8 kHash[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

TEST_F(BtCmdTest, HandshakesCarryTheReservedBytesHashAndOwnPeerId) {
  // Exactly 20 bytes with no terminator, so every comparison with it passes the length.
  char own[20];
  ASSERT_EQ(bt_get_local_peerid(own, sizeof own), 0);
  for (u32 metadata : {0u, 1u}) {
    SCOPED_TRACE(metadata);
    const std::string msg = built([&](char** b, u32* l) {
      return bt_build_handshake_cmd(b, l, kHash, metadata);
    });
    // 1 length byte + 19 of protocol name + 8 reserved + 20 of hash + 20 of peer id = 68.
    ASSERT_EQ(msg.size(), 68u);
    // The literal is split because B is a hex digit: written together, the escape would swallow
    // it. 0x13 is 19, the length of the name.
    EXPECT_EQ(msg.substr(0, 20), std::string("\x13" "BitTorrent protocol"));
    // The metadata flag changes only reserved byte 5, from 0x00 to 0x10; the extractor's result is
    // checked for the same byte below.
    EXPECT_EQ(nbtest::to_hex(msg.substr(20, 8)), metadata ? "6578000000100005" : "6578000000000005");
    EXPECT_EQ(msg.substr(28, 20), std::string(reinterpret_cast<const char*>(kHash), 20));
    EXPECT_EQ(msg.substr(48), std::string(own, 20));

    u8 reserved[8], hash[20], peer[20];
    ASSERT_EQ(bt_extract_handshake_cmd(msg.data(), 68, reserved, hash, peer), 0);
    EXPECT_EQ(reserved[5], metadata ? 0x10 : 0x00);
    EXPECT_EQ(std::memcmp(hash, kHash, 20), 0);
    EXPECT_EQ(std::memcmp(peer, own, 20), 0);
  }

  // Each variant breaks one condition: one byte short, a changed name, a wrong name length, one
  // byte too many. The size must be exactly 68, so trailing data is refused as well.
  const std::string good = built([&](char** b, u32* l) { return bt_build_handshake_cmd(b, l, kHash, 0); });
  std::string other_protocol = good;
  other_protocol[1] = 'b';
  std::string other_length = good;
  other_length[0] = 18;
  const std::string longer = good + "x";
  for (const std::string& bad : {good.substr(0, 67), other_protocol, other_length, longer}) {
    EXPECT_EQ(bt_extract_handshake_cmd(bad.data(), static_cast<u32>(bad.size()), nullptr, nullptr,
                                       nullptr),
              -1);
  }
}

TEST_F(BtCmdTest, FixedMessagesHaveTheirGoldenBytes) {
  // The struct's order differs from the wire's, which is index, begin, length: the golden request
  // reads 00000007, 00008000, 00004000.
  const bt_piece_data block{7, 16384, 32768};  // index, length, begin
  // The length 3 matches the payload "abc", giving a frame length of 1 + 4 + 4 + 3 = 12, or 0c.
  const bt_piece_data small{2, 3, 5};
  const u8 me[20] = {'-', 'U', 'T', '3', '0', '0', '0', '-', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  bitmap none{};
  bitmap_init(&none);
  bitmap ten{};
  ASSERT_EQ(bitmap_init_with_bit_count(&ten, 10), 0);
  // Bit 0 is the top bit of the first byte (80) and bit 9 the second bit of the next (40). Ten
  // bits take two bytes, so with the id the frame length is 3.
  bitmap_set(&ten, 0, 1);
  bitmap_set(&ten, 9, 1);

  using B = char**;
  // The lambdas capture nothing so that they convert to plain function pointers; what a builder
  // needs travels through arg instead. The golden hex includes the four-byte length prefix.
  const struct {
    const char* name;
    std::string golden;
    int (*build)(B, u32*, const void*);
    const void* arg;
  } cases[] = {
      {"keep-alive", "00000000", [](B b, u32* l, const void*) { return bt_build_keepalive_cmd(b, l); }, nullptr},
      {"choke", "0000000100", [](B b, u32* l, const void*) { return bt_build_choke_cmd(b, l, 1); }, nullptr},
      {"unchoke", "0000000101", [](B b, u32* l, const void*) { return bt_build_choke_cmd(b, l, 0); }, nullptr},
      {"interested", "0000000102", [](B b, u32* l, const void*) { return bt_build_interested_cmd(b, l, 1); }, nullptr},
      {"not interested", "0000000103", [](B b, u32* l, const void*) { return bt_build_interested_cmd(b, l, 0); }, nullptr},
      {"have", "000000050400010203", [](B b, u32* l, const void*) { return bt_build_have_cmd(b, l, 0x00010203); }, nullptr},
      {"bitfield of 10", "00000003058040",
       [](B b, u32* l, const void* a) { return bt_build_bitfield_cmd(b, l, static_cast<const bitmap*>(a)); }, &ten},
      {"bitfield of 0", "0000000105",
       [](B b, u32* l, const void* a) { return bt_build_bitfield_cmd(b, l, static_cast<const bitmap*>(a)); }, &none},
      {"request", "0000000d06000000070000800000004000",
       [](B b, u32* l, const void* a) { return bt_build_request_cmd(b, l, static_cast<const bt_piece_data*>(a)); }, &block},
      {"cancel", "0000000d08000000070000800000004000",
       [](B b, u32* l, const void* a) { return bt_build_cancel_cmd(b, l, static_cast<const bt_piece_data*>(a)); }, &block},
      {"piece", "0000000c070000000200000005616263",
       [](B b, u32* l, const void* a) {
         return bt_build_piece_cmd(b, l, static_cast<const bt_piece_data*>(a), "abc");
       }, &small},
      {"A0", "0000000da0a0a1a2a3a4a5a6a9aaadacc0", [](B b, u32* l, const void*) { return bt_build_a0_cmd(b, l); }, nullptr},
      {"A1", "0000000da1000000000000001c00000000", [](B b, u32* l, const void*) { return bt_build_a1_cmd(b, l); }, nullptr},
      {"A2",
       "00000025a2000000000000001c2d5554333030302d0102030405060708090a0b0c00000000fffe0000",
       [](B b, u32* l, const void* a) {
         // The frame length 0x25 is 37: the id, 8 fixed bytes, the 20-byte id passed as arg, these
         // 4 zero bytes, 2 bytes for 65534 (fffe) and 2 closing zeros.
         const u8 zero[4] = {};
         return bt_build_a2_cmd(b, l, static_cast<const u8*>(a), zero, 65534);
       }, me},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nbtest::to_hex(built([&](B b, u32* l) { return c.build(b, l, c.arg); })), c.golden);
  }
  // Released only after the loop, because the table holds pointers to both bitmaps.
  bitmap_uninit(&ten);
  bitmap_uninit(&none);
}

TEST_F(BtCmdTest, ExtractorsWantTheExactSize) {
  const bt_piece_data block{7, 16384, 32768};
  // Extractors start at the message id, so the length prefix is cut off: 17 bytes become 13.
  std::string request = built([&](char** b, u32* l) { return bt_build_request_cmd(b, l, &block); }).substr(4);
  u32 index = 0, begin = 0, length = 0;
  ASSERT_EQ(bt_extract_request_cmd(request.data(), 13, &index, &begin, &length), 0);
  EXPECT_EQ(index, 7u);
  EXPECT_EQ(begin, 32768u);
  EXPECT_EQ(length, 16384u);
  // A request is accepted here, id 6 and all: the extractor goes by size and leaves telling the
  // ids apart to its caller.
  ASSERT_EQ(bt_extract_cancel_cmd(request.data(), 13, &index, &begin, &length), 0);

  const std::string longer = request + "x";
  index = 99;
  EXPECT_EQ(bt_extract_request_cmd(longer.data(), 14, &index, &begin, &length), -1);
  EXPECT_EQ(index, 99u);  // nothing written
  EXPECT_EQ(bt_extract_cancel_cmd(request.data(), 12, &index, &begin, &length), -1);

  // The explicit length keeps the embedded zeros; 00 00 01 00 is 256 in big-endian order.
  const std::string have("\x04\x00\x00\x01\x00", 5);
  u32 piece = 0;
  ASSERT_EQ(bt_extract_have_cmd(have.data(), 5, &piece), 0);
  EXPECT_EQ(piece, 256u);
  EXPECT_EQ(bt_extract_have_cmd(have.data(), 4, &piece), -1);
  EXPECT_EQ(bt_extract_have_cmd((have + "x").data(), 6, &piece), -1);

  // Only the 9 bytes before the block data are passed: id, index and begin.
  const std::string header("\x07\x00\x00\x00\x02\x00\x00\x40\x00", 9);
  ASSERT_EQ(bt_extract_piece_cmd(header.data(), 9, &index, &begin), 0);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(begin, 16384u);
  EXPECT_EQ(bt_extract_piece_cmd(header.data(), 8, &index, &begin), -1);

  const std::string port("\x09\x1a\xe1", 3);
  u16 p = 0;
  ASSERT_EQ(bt_extract_port_cmd(port.data(), 3, &p), 0);
  EXPECT_EQ(p, 6881);
  EXPECT_EQ(bt_extract_port_cmd(port.data(), 2, &p), -1);

  const char* bits = nullptr;
  // Preset to a value neither call should return, so that 2 and later 0 must have been written.
  u32 bits_len = 9;
  const std::string field("\x05\xff\xc0", 3);
  ASSERT_EQ(bt_extract_bitfield_cmd(field.data(), 3, &bits, &bits_len), 0);
  // The result points into the caller's message and is not a copy, so it lives only as long as
  // that message.
  EXPECT_EQ(bits, field.data() + 1);
  EXPECT_EQ(bits_len, 2u);
  // An id with no bits after it is valid and yields length 0, the counterpart of the golden
  // bitfield of 0.
  ASSERT_EQ(bt_extract_bitfield_cmd(field.data(), 1, &bits, &bits_len), 0);
  EXPECT_EQ(bits_len, 0u);
}

TEST_F(BtCmdTest, ExtensionHandshakeIsTheLiteralAndReadsBack) {
  // Must come before the build, as the port ends up in the dictionary as 1:pi6881e. It is put back
  // to 0 once the message exists, so it does not carry over into other tests.
  ptl_set_local_tcp_port(6881);
  const std::string dict =
      "d1:ei0e1:md11:upload_onlyi3e12:ut_holepunchi4e11:ut_metadatai3e6:ut_pexi1ee"
      "1:pi6881e4:reqqi512e1:v17:\x7C\xA8\xAC" "Torrent 2.2.16e";
  const std::string msg = built([](char** b, u32* l) { return bt_build_ex_handshake_cmd(b, l); });
  ptl_set_local_tcp_port(0);
  const u32 n = static_cast<u32>(dict.size());
  // The frame counts the two bytes ahead of the dictionary, message id 20 and extended id 0.
  const u32 length = n + 2;
  const std::string frame{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                          static_cast<char>(length >> 8), static_cast<char>(length), 20, 0};
  EXPECT_EQ(msg, frame + dict);

  u32 number = 0, size = 0;
  // Skips those two bytes and the four of the length, leaving the bare dictionary.
  ASSERT_EQ(bt_extract_ex_handshake_cmd(msg.data() + 6, n, &number, &size), 0);
  EXPECT_EQ(number, 3u);
  EXPECT_EQ(size, 0u);  // not announced

  // The size may stand inside "m" or at the top level; with both, the one in "m" wins (9 over 5).
  // Absent keys, or an "m" that is no dictionary, succeed with zeros. Broken input and a
  // well-formed list are errors that leave the outputs at their preset 9.
  const struct {
    std::string payload;
    int ret;
    u32 number, size;
  } cases[] = {
      {"d1:md11:ut_metadatai2e13:metadata_sizei100eee", 0, 2, 100},
      {"d13:metadata_sizei7000e1:md11:ut_metadatai1eee", 0, 1, 7000},  // top level
      {"d13:metadata_sizei5e1:md13:metadata_sizei9eee", 0, 0, 9},         // "m" first
      {"de", 0, 0, 0},
      {"d1:mi5ee", 0, 0, 0},
      {"li1ee", BT_ERR_BAD_BENCODE, 9, 9},
      {"d1:m", BT_ERR_BAD_BENCODE, 9, 9},
      {"", BT_ERR_BAD_BENCODE, 9, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    u32 got_number = 9, got_size = 9;
    EXPECT_EQ(bt_extract_ex_handshake_cmd(c.payload.data(), static_cast<u32>(c.payload.size()),
                                          &got_number, &got_size),
              c.ret);
    EXPECT_EQ(got_number, c.number);
    EXPECT_EQ(got_size, c.size);
  }
}

TEST_F(BtCmdTest, MetadataRequestsAndAnswers) {
  // 0x1b is 27: the two id bytes plus a 25-byte dictionary. The first argument becomes the
  // extended id, the second the piece.
  EXPECT_EQ(built([](char** b, u32* l) { return bt_build_metadata_request_cmd(b, l, 2, 5); }),
            std::string("\x00\x00\x00\x1b\x14\x02", 6) + "d8:msg_typei0e5:piecei5ee");

  // The data is whatever follows the dictionary's closing e, possibly nothing, and total_size is
  // not held against it: 9 is announced but 4 bytes come. Only an integer msg_type of 1 together
  // with a piece is accepted; otherwise piece keeps its 77.
  const struct {
    std::string payload;
    int ret;
    u32 piece;
    std::string data;
  } cases[] = {
      {"d8:msg_typei1e5:piecei3e10:total_sizei9eeMETA", 0, 3, "META"},
      {"d8:msg_typei1e5:piecei0ee", 0, 0, ""},
      {"d8:msg_typei0e5:piecei3ee", BT_ERR_NOT_METADATA_DATA, 77, "-"},
      {"d8:msg_typei2e5:piecei3ee", BT_ERR_NOT_METADATA_DATA, 77, "-"},
      {"d5:piecei3eeXX", BT_ERR_NOT_METADATA_DATA, 77, "-"},
      {"d8:msg_typei1eeXX", BT_ERR_NOT_METADATA_DATA, 77, "-"},
      {"d8:msg_type1:1e", BT_ERR_NOT_METADATA_DATA, 77, "-"},
      {"d8:msg_typei1e5:piecei3e", BT_ERR_BAD_BENCODE, 77, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    u32 piece = 77;
    const char* data = nullptr;
    u32 data_len = 0;
    EXPECT_EQ(bt_extract_metadata(c.payload.data(), static_cast<u32>(c.payload.size()), &piece,
                                  &data, &data_len),
              c.ret);
    EXPECT_EQ(piece, c.piece);
    if (c.ret == 0) {
      EXPECT_EQ(std::string(data != nullptr ? data : "", data_len), c.data);
    }
  }
}

TEST_F(BtCmdTest, BuildersLeaveNothingBehindWhenMemoryRunsOut) {
  // Each pass lets one more allocation succeed, so the failure moves through the builder step by
  // step until a run completes and ends the loop.
  for (s32 allowed = 0;; ++allowed) {
    mpool_test_fail_allocations(allowed);
    // A non-null junk pointer, so that finding null afterwards proves the builder cleared it.
    char* buffer = reinterpret_cast<char*>(0x1);
    u32 len = 9;
    const int ret = bt_build_ex_handshake_cmd(&buffer, &len);
    // Switched off right after the call, so the failure hits nothing but the builder.
    mpool_test_fail_allocations(-1);
    if (ret == 0) {
      // Success must have needed at least six allocations; an earlier one would mean the failures
      // were not reaching the builder.
      EXPECT_GT(allowed, 5);
      ob_free(buffer);
      break;
    }
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(len, 0u);
  }
}

}  // namespace
