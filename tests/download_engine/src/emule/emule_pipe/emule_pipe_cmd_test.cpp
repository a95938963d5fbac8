// The eMule peer packets byte by byte (hellos with the local peer's tags, the request and
// sending-part forms at the 4 GiB bounds, the small packets by peer option), the header bound,
// the sending-part check against its data, part bitmaps, source-exchange layouts by version,
// the request window and the cutting of upload ranges.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "../../engine_test_env.h"
#include "emule/emule_pipe/emule_pipe_cmd.h"
#include "emule/emule_utility/emule_memory_slab.h"
#include "emule/emule_utility/emule_tag.h"

namespace {

using Bytes = std::vector<u8>;

// Bytes from hex digits; spaces are for the eye.
Bytes H(const std::string& hex) {
  // Reading stops at the last full pair, so an odd trailing digit is dropped: "123" gives the
  // single byte 0x12. A character that is not a hex digit at the start of a pair makes stoul
  // throw, which fails the test.
  Bytes out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<u8>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}
// Joins the pieces of an expected packet in argument order, so each expectation can be written
// field by field next to the constants below.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// kHash is the file hash the calls pass as their own; kOther differs from it in the first byte
// alone, so a reader that rejects it must have compared that byte.
const Bytes kHash = H("A1020304050607080910111213141516");
const Bytes kOther = H("B1020304050607080910111213141516");
const Bytes kUser = H("303132333435363738393A3B3C3D3E3F");

// Builds tags in the slab for the packets under test and checks at the end that nothing stays
// allocated. The slab has to exist before the first tag is created, and the tags have to go back
// before the slab is closed, so set-up and tear-down run in mirrored order. A test that fills a
// tag list of its own must uninit it too, or the items-out check in TearDown fails.
class EmulePeerPackets : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(emule_init_memory_slab(), 0);
    emule_tag_list_init(&tags_);
  }
  void TearDown() override {
    emule_tag_list_uninit(&tags_, 1);
    EXPECT_EQ(emule_memory_slab_items_out(), 0u);
    emule_uninit_memory_slab();
    EngineTest::TearDown();
  }
  // Once added, the tag is released with the list in TearDown. An ASSERT in a helper leaves only
  // the helper, so the calling test goes on after a failure here.
  void add_u32(const char* name, u32 value) {
    emule_tag* t = nullptr;
    ASSERT_EQ(emule_create_u32_tag(&t, name, value), 0);
    ASSERT_EQ(emule_tag_list_add(&tags_, t), 0);
  }
  emule_tag_list tags_{};
};

// The local peer's tags: UDP ports 0xF9 and misc options 0xFA, in name order.
const Bytes kTagBytes = H("02000000 03 0100 F9 78563412 03 0100 FA 00310004");

// The tags are added with 0xFA first, yet the expected bytes have 0xF9 first: the builder's output
// does not depend on the order of adding.
TEST_F(EmulePeerPackets, HellosCarryTheLocalPeersTagsAndTheirPortByOwnId) {
  add_u32("\xFA", 0x04003100);
  add_u32("\xF9", 0x12345678);
  const u32 server = inet_addr("192.168.0.2");
  Bytes out;
  ASSERT_EQ(emule_build_hello(kUser.data(), 0x0100007F, &tags_, server, 4661, &out), 0);
  // The id goes out low byte first, so 0x0100007F reads 7F 00 00 01. The length 0x32 is 50: opcode
  // 1, the 0x10 byte 1, user hash 16, id and port 6, tags 4 + 2 * 8, server 6.
  EXPECT_EQ(out, cat({H("E3 32000000 01 10"), kUser, H("7F000001 0000"), kTagBytes, H("C0A80002 3512")}));
  // A low own id says so with port 0xFFFF.
  ASSERT_EQ(emule_build_hello(kUser.data(), 0x1234, &tags_, server, 4661, &out), 0);
  EXPECT_EQ(out, cat({H("E3 32000000 01 10"), kUser, H("34120000 FFFF"), kTagBytes, H("C0A80002 3512")}));
  ASSERT_EQ(emule_build_hello_answer(kUser.data(), 0x0100007F, &tags_, server, 4661, &out), 0);
  // The answer has no 0x10 byte before the user hash, so its length is one less, 0x31. Its port is
  // 0xFFFF here although the own id is the high one that gave port 0 in the hello.
  const Bytes answer = cat({H("E3 31000000 4C"), kUser, H("7F000001 FFFF"), kTagBytes, H("C0A80002 3512")});
  EXPECT_EQ(out, answer);

  // Read back: the fields, and the peer options from the tags.
  emule_hello hello{};
  emule_tag_list read;
  emule_tag_list_init(&read);
  // The readers take the payload alone: 6 bytes are skipped, which are protocol 1, length 4 and
  // opcode 1.
  ASSERT_EQ(emule_read_hello_answer(answer.data() + 6, static_cast<u32>(answer.size() - 6), &hello, &read), 0);
  EXPECT_EQ(Bytes(hello._user_hash, hello._user_hash + 16), kUser);
  EXPECT_EQ(hello._client_id, 0x0100007Fu);
  EXPECT_EQ(hello._port, 0xFFFF);
  EXPECT_EQ(hello._server_ip, server);
  EXPECT_EQ(hello._server_port, 4661);
  emule_peer_options options{};
  // The options are digits of the tag values. In 0x04003100 bits 8-11 hold 1 (extended requests),
  // bits 12-15 hold 3 (source exchange) and bits 24-27 hold 4 (UDP version). In 0x12345678 the low
  // half is the UDP port and the high half the Kad port.
  emule_peer_options_from_tags(&read, &options);
  EXPECT_EQ(options._has_misc_options, 1u);
  EXPECT_EQ(options._extended_requests, 1u);
  EXPECT_EQ(options._source_exchange, 3u);
  EXPECT_EQ(options._udp_version, 4u);
  EXPECT_EQ(options._udp_port, 0x5678);
  EXPECT_EQ(options._kad_port, 0x1234);
  emule_tag_list_uninit(&read, 1);
  // Cut anywhere, the answer is short.
  for (u32 cut : {10u, 22u, 30u, static_cast<u32>(answer.size() - 8)}) {
    // Each round has its own list and uninits it although the read fails, because a cut after the
    // first tag may leave tags already read in it.
    emule_tag_list part;
    emule_tag_list_init(&part);
    EXPECT_EQ(emule_read_hello_answer(answer.data() + 6, cut, &hello, &part), OB_ERR_BUFFER_SHORT) << cut;
    emule_tag_list_uninit(&part, 1);
  }
}

TEST_F(EmulePeerPackets, RequestsAndSendingPartsTakeTheWideFormAtTheirBounds) {
  const u64 k4G = 1ull << 32;
  // The end decides the form, not the start: the second and third rows share a start and differ by
  // one in the end. An end of 2^32 - 1 would still fit 32 bits but already takes the wide form.
  struct Case {
    u64 start, end;
    u8 protocol, opcode;
  } const cases[] = {
      {0, 163840, 0xE3, 0x47},
      {k4G - 32768, k4G - 2, 0xE3, 0x47},  // ends below 2^32 - 1
      {k4G - 32768, k4G - 1, 0xC5, 0xA3},
      {k4G, k4G + 16384, 0xC5, 0xA3},
  };
  for (const Case& c : cases) {
    Bytes out;
    ASSERT_EQ(emule_build_request_parts(kHash.data(), c.start, c.end, &out), 0);
    const bool wide = c.opcode == 0xA3;
    // Protocol, length and opcode take 6 bytes and the hash 16; three starts and three ends
    // follow, 24 bytes in the narrow form and 48 in the wide one.
    ASSERT_EQ(out.size(), wide ? 70u : 46u) << c.start;
    EXPECT_EQ(out[0], c.protocol) << c.start;
    EXPECT_EQ(out[5], c.opcode) << c.start;
    u64 starts[3], ends[3];
    ASSERT_EQ(emule_read_request_parts(c.opcode, out.data() + 6, static_cast<u32>(out.size() - 6), kHash.data(), starts, ends), 0);
    EXPECT_EQ(starts[0], c.start);
    EXPECT_EQ(ends[0], c.end);
    // A request has room for three ranges and the builder fills the first; the other two must read
    // back as 0 to 0.
    EXPECT_EQ(starts[1] + starts[2] + ends[1] + ends[2], 0u);
    EXPECT_EQ(emule_read_request_parts(c.opcode, out.data() + 6, static_cast<u32>(out.size() - 6), kOther.data(), starts, ends), -1);
  }
  Bytes out;
  ASSERT_EQ(emule_build_request_parts(kHash.data(), 16384, 32768, &out), 0);
  // All three starts come before the three ends, so the end 0x8000 stands in the fourth number and
  // not beside its start.
  EXPECT_EQ(out, cat({H("E3 29000000 47"), kHash, H("00400000 00000000 00000000 00800000 00000000 00000000")}));
  ASSERT_EQ(emule_build_request_parts(kHash.data(), k4G, k4G + 16384, &out), 0);
  EXPECT_EQ(out, cat({H("C5 41000000 A3"), kHash, H("0000000001000000"), Bytes(16, 0), H("0040000001000000"), Bytes(16, 0)}));

  // Sending parts: 30- and 38-byte headers whose length field counts the data to follow.
  ASSERT_EQ(emule_build_sending_part_header(kHash.data(), 16384, 16384, &out), 0);
  // 0x4019 is 16,409: opcode 1, hash 16, two positions of 4, and 16,384 bytes of data that the
  // builder does not append.
  EXPECT_EQ(out, cat({H("E3 19400000 46"), kHash, H("00400000 00800000")}));
  ASSERT_EQ(emule_build_sending_part_header(kHash.data(), k4G - 4096, 4096, &out), 0);
  // The start fits 32 bits but the end is exactly 2^32, so both are written in 8 bytes. The length
  // 0x1021 is 1 + 16 + 16 + 4096.
  EXPECT_EQ(out, cat({H("C5 21100000 A2"), kHash, H("00F0FFFF00000000 0000000001000000")}));
}

TEST_F(EmulePeerPackets, HeadersAreBoundedAndSendingPartsMustMatchTheirData) {
  struct HeaderCase {
    Bytes header;
    int ret;
  } const headers[] = {
      {H("E3 FB7F0C00 01"), 0},   // 819,195: the packet is 819,200 bytes
      {H("E3 FC7F0C00 01"), -1},  // 819,196
      {H("C5 01000000 A2"), 0},
      {H("D4 05000000 01"), -1},  // packed: not between peers
      {H("E3 00000000 01"), -1},
  };
  // The length field counts from the opcode on, so 0 cannot describe a packet, and the 5 bytes
  // before the opcode come on top of it: 819,195 + 5 = 819,200.
  for (const HeaderCase& c : headers) {
    u8 protocol = 0, opcode = 0;
    u32 length = 0;
    EXPECT_EQ(emule_peer_parse_header(c.header.data(), &protocol, &length, &opcode), c.ret);
  }
  // For a sending part only the fixed header is to be gathered before dispatch, whatever the
  // data's size: 30 bytes here, although the packet is 5 + 16,409 long. Another packet is wanted
  // whole, as the 0x50 one with 5 + 19 = 24.
  EXPECT_EQ(emule_peer_dispatch_size(0x46, 16409), 30u);
  EXPECT_EQ(emule_peer_dispatch_size(0xA2, 16417), 38u);
  EXPECT_EQ(emule_peer_dispatch_size(0x50, 19), 24u);

  // A sending part's end - start must be the data bytes after its header.
  struct PartCase {
    const char* name;
    u8 opcode;
    u64 start, end;
    u32 data;
    const Bytes* hash;
    int ret;
  } const parts[] = {
      {"exact", 0x46, 16384, 32768, 16384, &kHash, 0},
      {"one more", 0x46, 16384, 32769, 16384, &kHash, -1},
      {"one less", 0x46, 16384, 32767, 16384, &kHash, -1},
      {"end below start", 0x46, 32768, 16384, 16384, &kHash, -1},
      {"another file", 0x46, 16384, 32768, 16384, &kOther, -1},
      {"wide exact", 0xA2, 1ull << 32, (1ull << 32) + 100, 100, &kHash, 0},
      {"wide one more", 0xA2, 1ull << 32, (1ull << 32) + 101, 100, &kHash, -1},
      {"wide end below start", 0xA2, (1ull << 32) + 100, 1ull << 32, 100, &kHash, -1},
  };
  for (const PartCase& c : parts) {
    // The payload stops where the data would begin; the reader learns the data's size from the
    // length field alone.
    Bytes payload(c.hash->begin(), c.hash->end());
    // Positions are written low byte first, 4 bytes each for 0x46 and 8 for 0xA2.
    for (int i = 0; i < (c.opcode == 0xA2 ? 8 : 4); ++i) payload.push_back(static_cast<u8>(c.start >> (8 * i)));
    for (int i = 0; i < (c.opcode == 0xA2 ? 8 : 4); ++i) payload.push_back(static_cast<u8>(c.end >> (8 * i)));
    // The value a real header would carry. For "exact" it is 1 + 24 + 16,384 = 16,409, and taking
    // the 25 fixed bytes off again gives the 16,384 that end - start must equal. With the end
    // below the start the unsigned difference wraps to a huge number, so those rows must fail as
    // well.
    const u32 length_field = static_cast<u32>(1 + payload.size() + c.data);
    u64 start = 0, end = 0;
    EXPECT_EQ(emule_read_sending_part(c.opcode, payload.data(), length_field, kHash.data(), &start, &end), c.ret) << c.name;
    if (c.ret == 0) {
      EXPECT_EQ(end - start, c.data) << c.name;
    }
  }
}

TEST_F(EmulePeerPackets, SmallPacketsFollowThePeersOptions) {
  const Bytes bitmap = H("05");  // parts 0 and 2 of 3
  Bytes out;
  struct Case {
    u32 option;
    Bytes tail;
  } const names[] = {{0, {}}, {1, H("0300 05")}, {2, H("0300 05 0000")}};
  for (const Case& c : names) {
    ASSERT_EQ(emule_build_file_name_request(kHash.data(), c.option, 3, bitmap.data(), 1, &out), 0);
    const Bytes body = cat({H("58"), kHash, c.tail});
    // Only the low length byte is filled in, which holds as long as these bodies stay under 256
    // bytes; the longest is 1 + 16 + 5 = 22.
    EXPECT_EQ(out, cat({H("E3"), {static_cast<u8>(body.size()), 0, 0, 0}, body})) << c.option;
  }
  // The two zero bytes come in at option 3 and the bitmap in front of them at 4, another order
  // than in the file name request.
  const Case reasks[] = {{2, {}}, {3, H("0000")}, {4, H("0300 05 0000")}};
  for (const Case& c : reasks) {
    ASSERT_EQ(emule_build_udp_reask(kHash.data(), c.option, 3, bitmap.data(), 1, &out), 0);
    // A reask is a datagram: the opcode follows the protocol byte directly, with no length field
    // between them.
    EXPECT_EQ(out, cat({H("C5 90"), kHash, c.tail})) << c.option;
  }
  ASSERT_EQ(emule_build_file_status(kHash.data(), 3, bitmap.data(), 1, &out), 0);
  EXPECT_EQ(out, cat({H("E3 14000000 50"), kHash, H("0300 05")}));
  ASSERT_EQ(emule_build_file_name_answer(kHash.data(), "a.bin.td", &out), 0);
  EXPECT_EQ(out, cat({H("E3 1B000000 59"), kHash, H("0800"), Bytes{'a', '.', 'b', 'i', 'n', '.', 't', 'd'}}));
  const Bytes two = cat({Bytes(16, 0x11), Bytes(16, 0x22)});
  ASSERT_EQ(emule_build_hash_set_answer(kHash.data(), two.data(), 32, &out), 0);
  // The builder is given 32 bytes of hashes and writes their number, 32 / 16 = 2, in front of
  // them.
  EXPECT_EQ(out, cat({H("E3 33000000 52"), kHash, H("0200"), two}));
  ASSERT_EQ(emule_build_hash_only(0xC5, 0x81, kHash.data(), &out), 0);
  EXPECT_EQ(out, cat({H("C5 11000000 81"), kHash}));
  ASSERT_EQ(emule_build_empty(0x55, &out), 0);
  EXPECT_EQ(out, H("E3 01000000 55"));
  ASSERT_EQ(emule_build_emule_info_answer(4672, &out), 0);
  // Six tags of 8 bytes after a 4-byte count, so the length is 3 + 4 + 48 = 55, or 0x37. The port
  // passed in, 4672 or 0x1240, is the value of tag 0x21.
  EXPECT_EQ(out, H("C5 37000000 02 48 01 06000000"
                   "03 0100 20 00000000  03 0100 21 40120000  03 0100 23 04000000"
                   "03 0100 24 01000000  03 0100 25 02000000  03 0100 27 00000000"));
}

TEST_F(EmulePeerPackets, AnswersCarryTheirBlocksAfterTheFilesHash) {
  const u8* at = nullptr;
  u32 n = 0;
  const Bytes name = cat({kHash, H("0300"), Bytes{'a', 'b', 'c'}});
  ASSERT_EQ(emule_read_file_name_answer(name.data(), static_cast<u32>(name.size()), kHash.data(), &at, &n), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(at), n), "abc");
  // One byte less than the name's stated length of 3 must be reported as short, not read as a
  // two-letter name.
  EXPECT_EQ(emule_read_file_name_answer(name.data(), static_cast<u32>(name.size()) - 1, kHash.data(), &at, &n),
            OB_ERR_BUFFER_SHORT);
  EXPECT_EQ(emule_read_file_name_answer(name.data(), static_cast<u32>(name.size()), kOther.data(), &at, &n), -1);
  const Bytes set = cat({kHash, H("0200"), Bytes(32, 0x33)});
  ASSERT_EQ(emule_read_hash_set_answer(set.data(), static_cast<u32>(set.size()), kHash.data(), &at, &n), 0);
  EXPECT_EQ(Bytes(at, at + n), Bytes(32, 0x33));
  EXPECT_EQ(emule_read_hash_set_answer(set.data(), static_cast<u32>(set.size()), kOther.data(), &at, &n), -1);
  const Bytes aich = cat({kHash, Bytes(20, 0x44)});
  ASSERT_EQ(emule_read_aich_answer(aich.data(), static_cast<u32>(aich.size()), kHash.data(), &at), 0);
  EXPECT_EQ(Bytes(at, at + 20), Bytes(20, 0x44));
  // Hash 16 plus block 20 makes 36, so 35 is one byte short.
  EXPECT_EQ(emule_read_aich_answer(aich.data(), 35, kHash.data(), &at), OB_ERR_BUFFER_SHORT);
  // Queue ranks in their three forms.
  struct Rank {
    u8 protocol, opcode;
    Bytes payload;
    u32 rank;
  } const ranks[] = {{0xE3, 0x5C, H("2A010000"), 298}, {0xC5, 0x60, H("2A01"), 298}, {0xC5, 0x91, H("0300 05 2A01"), 298}};
  for (const Rank& r : ranks) {
    u32 rank = 0;
    ASSERT_EQ(emule_read_queue_rank(r.protocol, r.opcode, r.payload.data(), static_cast<u32>(r.payload.size()), &rank), 0);
    EXPECT_EQ(rank, r.rank) << static_cast<int>(r.opcode);
    EXPECT_EQ(emule_read_queue_rank(r.protocol, r.opcode, r.payload.data(), 1, &rank), OB_ERR_BUFFER_SHORT);
  }
}

TEST_F(EmulePeerPackets, PartBitmapsBecomeTheUnitsWhollyInsideTheirParts) {
  const u64 part = EMULE_PART_SIZE;
  // A part is 593.75 units, so part borders fall inside units. The last part begins at 1187.5
  // units and the file has 1190, the last one partial.
  const u64 size = 2 * part + 40000;  // three parts, the last one short
  const u32 units = static_cast<u32>((size + 16383) / 16384);
  const u32 unit_of_part1 = static_cast<u32>((part + 16383) / 16384);  // 594: part 1 begins inside unit 593
  struct Case {
    const char* name;
    Bytes bitmap;
    std::vector<range> want;
  } const cases[] = {
      {"count 0: the whole file", H("0000"), {{0, units}}},
      {"every part", H("0300 07"), {{0, units}}},
      {"the first part", H("0300 01"), {{0, static_cast<u32>(part / 16384)}}},
      {"the last part with the file's last unit", H("0300 04"),
       {{static_cast<u32>((2 * part + 16383) / 16384), units - static_cast<u32>((2 * part + 16383) / 16384)}}},
      {"two runs", H("0300 05"),
       {{0, static_cast<u32>(part / 16384)}, {static_cast<u32>((2 * part + 16383) / 16384), 2}}},
      {"the middle part", H("0300 02"), {{unit_of_part1, static_cast<u32>(2 * part / 16384) - unit_of_part1}}},
      {"nothing", H("0300 00"), {}},
  };
  // A run's start is rounded up to a unit and its end down, except at the end of the file. Part 1
  // alone gives units 594 to 1186, since 593 and 1187 are shared with its neighbours. Neighbouring
  // parts are joined before the rounding, or "every part" would lose those shared units.
  for (const Case& c : cases) {
    std::vector<range> got;
    u32 consumed = 0;
    ASSERT_EQ(emule_read_part_bitmap(c.bitmap.data(), static_cast<u32>(c.bitmap.size()), size, &got, &consumed), 0) << c.name;
    // The bytes used are 2 for a count of 0 and 3 for a count of 3; a caller needs them to find
    // the field after the bitmap.
    EXPECT_EQ(consumed, c.bitmap.size()) << c.name;
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i]._index, c.want[i]._index) << c.name;
      EXPECT_EQ(got[i]._num, c.want[i]._num) << c.name;
    }
  }
  std::vector<range> got;
  u32 consumed = 0;
  // Nine parts need two bitmap bytes and only one follows the count.
  EXPECT_EQ(emule_read_part_bitmap(H("0900 FF").data(), 3, size, &got, &consumed), OB_ERR_BUFFER_SHORT);
  EXPECT_EQ(emule_part_count(9000000), 1);
  // A size that is an exact multiple of the part size counts one part more: the result is size /
  // part + 1.
  EXPECT_EQ(emule_part_count(part), 2);
}

TEST_F(EmulePeerPackets, SourceExchangeLayoutsAreReadByThePeersVersion) {
  // A record: client id, port, server address and port; from version 2 a user hash, from 4 a
  // crypt option.
  auto record = [](u32 id, int version) {
    // The base record is 4 + 2 + 4 + 2 = 12 bytes, with the user hash 28 and with the crypt option
    // 29. Two of them give the 24, 56 and 58 bytes in the case names.
    Bytes b;
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<u8>(id >> (8 * i)));
    const Bytes rest = H("3612 C0A80002 3512");
    b.insert(b.end(), rest.begin(), rest.end());
    if (version >= 2) b.insert(b.end(), 16, 0xEE);
    if (version >= 4) b.push_back(0x03);
    return b;
  };
  auto answer = [&](int version, const Bytes& hash) {
    return cat({hash, H("0200"), record(0x0100007F, version), record(0x1234, version)});
  };
  struct Case {
    const char* name;
    int layout;   // the records' version
    u32 peer;     // the peer's source-exchange version
    size_t found;
    u32 first_id;
  } const cases[] = {
      {"56 bytes from a version-3 peer", 3, 3, 2, 0x7F000001},
      {"56 bytes from a version-4 peer", 3, 4, 0, 0},
      {"56 bytes from a version-2 peer", 2, 2, 2, 0x0100007F},
      {"24 bytes from a version-1 peer", 1, 1, 2, 0x0100007F},
      {"24 bytes from a version-0 peer", 1, 0, 0, 0},
      {"58 bytes from a version-4 peer", 4, 4, 2, 0x7F000001},
      {"58 bytes from a version-3 peer", 4, 3, 0, 0},
  };
  for (const Case& c : cases) {
    const Bytes payload = answer(c.layout, kHash);
    std::vector<emule_exchanged_source> got;
    // Records whose size does not suit the peer's version are passed over with a return of 0 and
    // no sources; an answer for another file is what gives -1.
    ASSERT_EQ(emule_read_answer_sources(payload.data(), static_cast<u32>(payload.size()), kHash.data(), c.peer, &got), 0) << c.name;
    ASSERT_EQ(got.size(), c.found) << c.name;
    if (c.found == 0) continue;
    EXPECT_EQ(got[0]._client_id, c.first_id) << c.name;
    EXPECT_EQ(got[1]._client_id, 0x1234u) << c.name;  // a low id stays
    EXPECT_EQ(got[0]._port, 0x1236) << c.name;
    EXPECT_EQ(got[0]._server_ip, inet_addr("192.168.0.2")) << c.name;
    EXPECT_EQ(got[0]._server_port, 4661) << c.name;
    // Fields the layout does not carry must come out as 0, not as leftovers.
    EXPECT_EQ(got[0]._user_hash[0], c.layout >= 2 ? 0xEE : 0) << c.name;
    EXPECT_EQ(got[0]._crypt_options, c.layout >= 4 ? 3 : 0) << c.name;
  }
  std::vector<emule_exchanged_source> got;
  const Bytes other = answer(3, kOther);
  EXPECT_EQ(emule_read_answer_sources(other.data(), static_cast<u32>(other.size()), kHash.data(), 3, &got), -1);
  const Bytes none = cat({kHash, H("0000")});
  EXPECT_EQ(emule_read_answer_sources(none.data(), static_cast<u32>(none.size()), kHash.data(), 3, &got), 0);
  EXPECT_TRUE(got.empty());
}

TEST(EmulePeerRanges, TheRequestWindowKeepsTenUnitsAndAsksForMoreThanThree) {
  struct Case {
    range requested, head, want;
  } const cases[] = {
      {{0, 0}, {5, 30}, {5, 10}},   // nothing out: ten from the head
      {{0, 0}, {5, 2}, {5, 2}},     // nothing out: what the head has, however little
      {{5, 6}, {11, 30}, {11, 4}},  // six out, the head follows: four more
      {{5, 7}, {12, 30}, {0, 0}},   // three would be allowed: not enough
      {{5, 6}, {20, 30}, {0, 0}},   // the head does not follow
      {{5, 10}, {15, 30}, {0, 0}},  // the window is full
      {{5, 2}, {7, 0}, {0, 0}},     // no head
  };
  for (const Case& c : cases) {
    // The room is 10 less the units out. With units 5 to 10 out that is 4, and the head must start
    // at 11, right behind them. The minimum of four applies only while something is out, and "no
    // request" is the range 0, 0.
    const range got = emule_next_request(c.requested, c.head);
    EXPECT_EQ(got._index, c.want._index) << c.requested._index << "+" << c.requested._num;
    EXPECT_EQ(got._num, c.want._num) << c.requested._index << "+" << c.requested._num;
  }
}

TEST(EmulePeerRanges, UploadRangesAreCutIntoUnitBlocksFromVerifiedPartsOnly) {
  const u64 part = EMULE_PART_SIZE;
  const u64 size = 3 * part;
  // Parts 0 and 2 are verified.
  auto verified = [](void*, u32 p) -> s32 { return p != 1; };
  std::vector<emule_upload_block> queue;
  // The longest range allowed is 184,320 bytes: eleven blocks of 16,384 make 180,224, and a
  // twelfth takes the remaining 4,096.
  EXPECT_EQ(emule_queue_upload_range(0, EMULE_UPLOAD_RANGE_MAX, size, verified, nullptr, &queue), 12u);
  ASSERT_EQ(queue.size(), 12u);
  EXPECT_EQ(queue[11]._start, 11u * 16384);
  EXPECT_EQ(queue[11]._length, 4096u);
  struct Case {
    const char* name;
    u64 start, end;
    u32 added;
  } const cases[] = {
      {"184,321 bytes", 2 * part, 2 * part + EMULE_UPLOAD_RANGE_MAX + 1, 0},
      {"inside the unverified part", part + 16384, part + 32768, 0},
      {"across into the unverified part", part - 16384, part + 16384, 0},
      {"end below start", 32768, 16384, 0},
      {"past the file", size - 16384, size + 16384, 0},
      {"blocks already queued", 16384, 49152, 0},
      {"one unit of the last part", 2 * part, 2 * part + 16384, 1},
  };
  // The rows share the queue filled above, and "blocks already queued" depends on it. A refused
  // range adds nothing at all, not even the verified half of the one that crosses into part 1. The
  // last row starts in the middle of a unit of the file and still makes one block, as blocks are
  // cut from the range's own start.
  for (const Case& c : cases) EXPECT_EQ(emule_queue_upload_range(c.start, c.end, size, verified, nullptr, &queue), c.added) << c.name;
  EXPECT_EQ(queue.size(), 13u);
}

}  // namespace
