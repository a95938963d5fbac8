// The server obfuscation against a server side written apart in Python (obfuscation_peer.py:
// pow(), its own RC4, hashlib's MD5): the agreement reaches the same keys both ways, data passes
// both RC4 streams, a differently keyed answer is refused, markers never look like protocol
// bytes and a padding draw of 0 still sends one byte.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "emule/emule_transfer_layer/emule_server_encryptor.h"
#include "nb_test_support.h"
#include "nb_hex.h"

namespace {

using nbtest::to_hex;
using nbtest::from_hex;

// Runs the Python side through the shell with args appended unquoted, so they must stay plain hex
// and flags. A non-zero exit fails the test without stopping it, and the caller still gets the
// printed text. Each call is a fresh process that keeps nothing, which is why the finish run is
// given the first packet again.
std::string peer(const std::string& args) {
  int status = -1;
  const std::string out = nbtest::run_command(
      "python3 '" + nbtest::source_dir() + "/tests/download_engine/src/emule/emule_transfer_layer/obfuscation_peer.py' " + args,
      &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

// Scripted draws: the listed values, then 0x41 for ever.
std::vector<u32> g_draws;
size_t g_next = 0;
// Position in g_draws; a test that loads new draws must set it back to 0, or the list is read from
// the middle.
u32 scripted_draw() { return g_next < g_draws.size() ? g_draws[g_next++] : 0x41; }
// Fills the secret with 0xA0, 0xA1 and so on, so the scripted test has the same keys on every run.
void fixed_secret(u8 out[EMULE_DH_SECRET_BYTES]) {
  for (int i = 0; i < EMULE_DH_SECRET_BYTES; ++i) out[i] = static_cast<u8>(0xA0 + i);
}

class Encryptor : public ::testing::Test {
 protected:
  // The random seam is shared by the whole process, so it is taken out after each test to keep
  // scripted draws from the next one.
  void TearDown() override { emule_encryptor_set_random(nullptr); }
  // Starts enc_ afresh, so keys from an earlier call are gone. The raw packet stays in sent_ for
  // layout checks, and its hex is returned for the Python side.
  std::string handshake() {
    emule_server_encryptor_init(&enc_);
    u8 out[EMULE_HANDSHAKE_MAX];
    u32 length = 0;
    EXPECT_EQ(emule_server_encryptor_build_handshake(&enc_, out, &length), 0);
    EXPECT_EQ(enc_._state, static_cast<u32>(EMULE_ENC_HANDSHAKE_SENT));
    sent_.assign(out, out + length);
    return to_hex(out, length);
  }
  emule_server_encryptor enc_{};
  std::vector<u8> sent_;
};

TEST_F(Encryptor, BothSidesAgreeOnTheKeysAndDataPassesBothWays) {
  for (int round = 0; round < 3; ++round) {  // real random secrets and markers
    const std::string mine = handshake();
    // The packet is one marker, the EMULE_DH_BYTES key, a padding count and then the padding, so
    // the count sits at EMULE_DH_BYTES + 1 and the total is EMULE_DH_BYTES + 2 + c.
    const u32 c = sent_[EMULE_DH_BYTES + 1];
    ASSERT_LE(c, 15u);
    ASSERT_EQ(sent_.size(), EMULE_DH_BYTES + 2 + c);
    const std::vector<u8> answer = from_hex(peer("answer " + mine + " --padding 9"));
    ASSERT_EQ(answer.size(), EMULE_HANDSHAKE_ANSWER + 9u);
    u32 padding = 0;
    // Only the fixed part goes in here. The call reports how many padding bytes follow, and those
    // are handed to the next step.
    ASSERT_EQ(emule_server_encryptor_recv_key(&enc_, answer.data(), EMULE_HANDSHAKE_ANSWER, &padding), 0);
    EXPECT_EQ(padding, 9u);
    u8 reply[EMULE_HANDSHAKE_RESP_MAX];
    u32 reply_length = 0;
    ASSERT_EQ(emule_server_encryptor_build_handshake_resp(&enc_, answer.data() + EMULE_HANDSHAKE_ANSWER, padding,
                                                          reply, &reply_length),
              0);
    EXPECT_EQ(enc_._state, static_cast<u32>(EMULE_ENC_ESTABLISHED));
    std::string login = "login packet bytes";
    std::vector<u8> data(login.begin(), login.end());
    // Encodes in place, so login keeps the plain text for the comparison below.
    emule_server_encryptor_encode_data(&enc_, data.data(), static_cast<u32>(data.size()));
    std::istringstream out(peer("finish " + mine + " - " + to_hex(reply, reply_length) + " " +
                                to_hex(data.data(), static_cast<u32>(data.size())) + " --padding 9"));
    std::string sync, method, d, plain, total, from_server;
    out >> sync >> method >> d >> plain >> total >> from_server;
    EXPECT_EQ(sync, "835e6fc4");
    EXPECT_EQ(method, "0");
    EXPECT_GE(std::stoi(d), 1);
    EXPECT_LE(std::stoi(d), 15);
    // Four sync bytes, one method byte and one count byte make 6, then d padding bytes: d = 9
    // gives 15.
    EXPECT_EQ(std::stoi(total), 6 + std::stoi(d));
    EXPECT_EQ(plain, to_hex(reinterpret_cast<const u8*>(login.data()), static_cast<u32>(login.size())));
    std::vector<u8> back = from_hex(from_server);
    emule_server_encryptor_decode_data(&enc_, back.data(), static_cast<u32>(back.size()));
    EXPECT_EQ(std::string(back.begin(), back.end()), "from the server");
  }
}

TEST_F(Encryptor, AnAnswerKeyedDifferentlyIsRefused) {
  const std::vector<u8> answer = from_hex(peer("answer " + handshake() + " --wrong-key"));
  u32 padding = 0;
  EXPECT_EQ(emule_server_encryptor_recv_key(&enc_, answer.data(), EMULE_HANDSHAKE_ANSWER, &padding), EMULE_ERR_HANDSHAKE);
  EXPECT_NE(enc_._state, static_cast<u32>(EMULE_ENC_KEY_AGREED));
  // One byte too few gets its own error code, distinct from the refusal of a wrong key.
  EXPECT_EQ(emule_server_encryptor_recv_key(&enc_, answer.data(), EMULE_HANDSHAKE_ANSWER - 1, &padding),
            OB_ERR_BUFFER_SHORT);
}

TEST_F(Encryptor, MarkersAvoidProtocolBytesAndAZeroPaddingDrawSendsOneByte) {
  // Marker draws: the protocol bytes are skipped; the padding length is the next marker's low
  // four bits (0x43 -> 3), each padding byte a marker again.
  g_draws = {0x00, 0xC5, 0xD4, 0xE3, 0x7E, 0x43, 0x1E3, 0x51, 0x52, 0x53};
  g_next = 0;
  // Must be installed before handshake(), which makes the draws.
  const emule_encryptor_random seam{fixed_secret, scripted_draw};
  emule_encryptor_set_random(&seam);
  handshake();
  // 0x00, 0xC5, 0xD4 and 0xE3 are passed over, so the fifth draw becomes the marker.
  EXPECT_EQ(sent_.front(), 0x7E);
  ASSERT_EQ(sent_.size(), EMULE_DH_BYTES + 2 + 3u);
  EXPECT_EQ(sent_[EMULE_DH_BYTES + 1], 3);
  EXPECT_EQ(std::vector<u8>(sent_.end() - 3, sent_.end()), (std::vector<u8>{0x51, 0x52, 0x53}))
      << "0x1E3 is 0xE3 as a byte: drawn again";
  const std::vector<u8> answer = from_hex(peer("answer " + to_hex(sent_.data(), static_cast<u32>(sent_.size())) + " --padding 0"));
  // Starts at 7 so that the 0 checked below can only come from the call.
  u32 padding = 7;
  ASSERT_EQ(emule_server_encryptor_recv_key(&enc_, answer.data(), EMULE_HANDSHAKE_ANSWER, &padding), 0);
  EXPECT_EQ(padding, 0u);
  g_draws = {0x30, 0x99};  // the reply's padding length draw: low bits 0 -> one byte
  g_next = 0;
  u8 reply[EMULE_HANDSHAKE_RESP_MAX];
  u32 reply_length = 0;
  // With no padding to consume, a null pointer is accepted.
  ASSERT_EQ(emule_server_encryptor_build_handshake_resp(&enc_, nullptr, 0, reply, &reply_length), 0);
  // The 6 fixed bytes plus the single padding byte.
  EXPECT_EQ(reply_length, 7u);
  std::istringstream out(peer("finish " + to_hex(sent_.data(), static_cast<u32>(sent_.size())) + " - " +
                              to_hex(reply, reply_length) + " 00 --padding 0"));
  std::string sync, method, d;
  out >> sync >> method >> d;
  EXPECT_EQ(sync, "835e6fc4");
  EXPECT_EQ(d, "1");
}

}  // namespace
