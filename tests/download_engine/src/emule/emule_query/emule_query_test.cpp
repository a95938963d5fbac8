// The eMule hub query: the request's packet byte by byte and enciphered as the hub reads it, and
// every kind of answer with the state it leaves (an answer that cannot be read ends the query,
// so that the task asks again).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../engine_test_env.h"
#include "common/mempool.h"
#include "emule/emule_query/emule_query.h"
#include "res_query/res_query_packet.h"

namespace {

using Bytes = std::vector<u8>;

// Packets are laid out by hand, low byte first, and compared with what the query builds or handed
// straight to its result callback, so no network is involved. answer() makes a hub reply with a
// chosen defect, deliver() passes it in as a finished transfer, and the hooks record the outcome
// in g_log. That log is shared, so it has to be emptied before each delivery whose states are
// counted.
void le(Bytes* b, u64 v, int n) {
  for (int i = 0; i < n; ++i) b->push_back(static_cast<u8>(v >> (8 * i)));
}

struct Log {
  std::vector<s32> states;
  int unaware = 0;
  Bytes cid, gcid;
};
Log g_log;

// Serves only for comparison: the state hook checks that the task given to the callback comes back
// unchanged.
download_task* const kTask = reinterpret_cast<download_task*>(0x5EED);

class EmuleQuery : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    g_log = Log{};
    const emule_query_hooks hooks{[](download_task* t, s32 s) {
                                    EXPECT_EQ(t, kTask);
                                    g_log.states.push_back(s);
                                  },
                                  [](download_task*) { ++g_log.unaware; },
                                  [](download_task*, const u8* cid, const u8* gcid) {
                                    // The hook gets bare pointers without a length; both ids are
                                    // 20 bytes.
                                    g_log.cid.assign(cid, cid + 20);
                                    g_log.gcid.assign(gcid, gcid + 20);
                                  },
                                  nullptr};
    emule_query_set_hooks(&hooks);
  }
  void TearDown() override {
    emule_query_set_hooks(nullptr);
    EngineTest::TearDown();
  }
  // Result 0 ends the packet after its byte, and has_info 0 ends it after the flag. cid_length
  // sets both the length field and the bytes that follow, so a CID of 19 leaves the rest of the
  // packet readable and only the length is wrong. cut takes bytes off the end.
  static Bytes answer(u8 result, u32 has_info, u32 cid_length = 20, u32 cut = 0) {
    Bytes b;
    le(&b, 54, 4);
    le(&b, 0, 4);
    le(&b, 0, 4);
    le(&b, 0, 4);
    le(&b, 0, 2);
    le(&b, 5002, 2);
    b.push_back(result);
    if (result != 0) {
      le(&b, has_info, 4);
      if (has_info != 0) {
        le(&b, 20, 4);
        b.insert(b.end(), 20, 0xA1);
        le(&b, 32, 4);
        b.insert(b.end(), 32, 0xB2);
        le(&b, cid_length, 4);
        b.insert(b.end(), cid_length, 0xC3);
        le(&b, 20, 4);
        b.insert(b.end(), 20, 0xD4);
        le(&b, 7, 4);
        le(&b, 8, 4);
        le(&b, 9, 4);
      }
    }
    b.erase(b.end() - static_cast<std::ptrdiff_t>(cut), b.end());
    return b;
  }
  int deliver(const Bytes& b) {
    return emule_notify_query_emule_info_result(0, reinterpret_cast<const char*>(b.data()), static_cast<u32>(b.size()), kTask);
  }
};

TEST_F(EmuleQuery, TheRequestIsThePartsPacketEnciphered) {
  u8 peer[16], hash[16];
  for (int i = 0; i < 16; ++i) {
    peer[i] = static_cast<u8>('A' + i);
    hash[i] = static_cast<u8>(0xF0 + i);
  }
  // Wider than 32 bits, so a size written with its low four bytes alone would not match.
  const u64 size = 0x0000000123456789ull;
  char out[128];
  // Goes in as the room in out and comes back as the bytes written.
  u32 length = sizeof out;
  ASSERT_EQ(emule_query_build_packet(peer, hash, size, out, &length), 0);
  Bytes want;
  le(&want, 54, 4);
  le(&want, 0, 4);
  // Counts what follows the first 12 bytes: the packet has 80, a header of 20 and fields of 60,
  // and 80 - 12 = 68.
  le(&want, 68, 4);
  le(&want, 0, 4);
  le(&want, 0, 2);
  le(&want, 5001, 2);
  le(&want, 16, 4);
  want.insert(want.end(), peer, peer + 16);
  le(&want, 16, 4);
  want.insert(want.end(), hash, hash + 16);
  le(&want, size, 8);
  le(&want, 1, 4);
  le(&want, 0, 4);
  le(&want, 0, 4);
  EXPECT_EQ(Bytes(out, out + length), want);

  char* request = nullptr;
  u32 request_length = 0;
  ASSERT_EQ(emule_query_build_request(hash, size, &request, &request_length), 0);
  // Built with its length because the enciphered body can hold zero bytes.
  const std::string text(request, request_length);
  const size_t end = text.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(text.rfind("POST ", 0), 0u);
  // The body starts after the four bytes of the blank line that ends the HTTP head.
  std::string packet = text.substr(end + 4);
  EXPECT_EQ(packet.size(), hub_encrypted_packet_len(68));
  // The length is that of the cipher text going in and of the plain text coming out; the packet is
  // deciphered in place.
  u32 plain = static_cast<u32>(packet.size());
  ASSERT_EQ(aes_decrypt(packet.data(), &plain), 0);
  packet.resize(plain);
  // The peer id is the engine's; everything else as built above.
  ASSERT_EQ(packet.size(), want.size());
  // The header takes 20 bytes, the peer id's length 4 and the id 16, so the file hash's length
  // field starts at 40.
  EXPECT_EQ(Bytes(packet.begin() + 40, packet.end()), Bytes(want.begin() + 40, want.end()));
  EXPECT_EQ(Bytes(packet.begin() + 12, packet.begin() + 20), Bytes(want.begin() + 12, want.begin() + 20));
  // The request belongs to the caller, who gives it back with ob_free.
  ob_free(request);
}

TEST_F(EmuleQuery, AnswersAndTheStatesTheyLeave) {
  struct Case {
    const char* what;
    Bytes packet;
    int answer;
    s32 state;
    int unaware;
  } cases[] = {
      {"the file with its hashes", answer(1, 1), 0, EMULE_QUERY_ANSWERED, 0},
      {"result 0", answer(0, 0), 0, EMULE_QUERY_ENDED, 1},
      {"no information", answer(1, 0), 0, EMULE_QUERY_ENDED, 1},
      {"a CID of 19 bytes", answer(1, 1, 19), -1, EMULE_QUERY_ENDED, 0},
      {"cut short", answer(1, 1, 20, 13), OB_ERR_BUFFER_SHORT, EMULE_QUERY_ENDED, 0},
  };
  for (const Case& c : cases) {
    g_log = Log{};
    EXPECT_EQ(deliver(c.packet), c.answer) << c.what;
    // Exactly one state per answer, since no query was started and no running state comes first.
    EXPECT_EQ(g_log.states, std::vector<s32>{c.state}) << c.what;
    EXPECT_EQ(g_log.unaware, c.unaware) << c.what;
  }
  g_log = Log{};
  deliver(answer(1, 1));
  EXPECT_EQ(g_log.cid, Bytes(20, 0xC3));
  EXPECT_EQ(g_log.gcid, Bytes(20, 0xD4));
  emule_hub_answer parsed;
  // The three numbers at the end take 12 bytes, so the cut of 13 in the cases above also takes the
  // GCID's last byte; this parse uses the whole packet.
  const Bytes full = answer(1, 1);
  ASSERT_EQ(emule_query_parse_answer(reinterpret_cast<const char*>(full.data()), static_cast<u32>(full.size()), &parsed), 0);
  EXPECT_EQ(Bytes(parsed._part_hash, parsed._part_hash + parsed._part_hash_len), Bytes(32, 0xB2));
  EXPECT_EQ(Bytes(parsed._aich, parsed._aich + 20), Bytes(20, 0xA1));
  g_log = Log{};
  // A failed transfer has no body to read; it still ends the query, and the callback itself
  // answers 0.
  EXPECT_EQ(emule_notify_query_emule_info_result(-1, nullptr, 0, kTask), 0);
  EXPECT_EQ(g_log.states, std::vector<s32>{EMULE_QUERY_ENDED}) << "a transport failure";
}

}  // namespace
