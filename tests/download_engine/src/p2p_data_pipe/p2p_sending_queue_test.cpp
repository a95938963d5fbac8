// The P2P pipe's sending queue: where each command goes, what it empties first, a keepalive that
// gives way to any later command, the upload limit, the refused codes, and the pop order. Every
// buffer is accounted for (LeakSanitizer).
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "common/mempool.h"
#include "p2p_data_pipe/p2p_cmd_define.h"
#include "p2p_data_pipe/p2p_sending_queue.h"
#include "p2p_transfer_layer/ptl_device.h"

namespace {

// A queued command of the code, carrying a tag to tell commands apart.
char* command(u8 tag) {
  char* buffer = nullptr;
  u32 len = 1;
  u32 offset = 0;
  EXPECT_EQ(ptl_malloc_cmd_buffer(&buffer, &len, &offset, nullptr), 0);
  buffer[offset] = static_cast<char>(tag);
  return buffer;
}

// The codes and tags in pop order, emptying the queue.
std::vector<std::pair<int, int>> drain(p2p_sending_queue* q) {
  std::vector<std::pair<int, int>> out;
  p2p_queued_cmd c{};
  while (p2p_sending_queue_pop(q, &c) == 0) {
    out.emplace_back(c._cmd_type, c._buffer[PTL_CMD_SPARE_BYTES]);
    ptl_free_cmd_buffer(&c._buffer);
  }
  return out;
}

class SendingQueue : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(p2p_sending_queue_create(&q), 0); }
  void TearDown() override { p2p_sending_queue_destroy(&q); }
  int push(u8 code, u8 tag, u32 limit = P2P_DEFAULT_UPLOAD_DATA_NUM) {
    return p2p_sending_queue_push(q, code, command(tag), 1 + PTL_CMD_SPARE_BYTES, limit);
  }
  p2p_sending_queue* q = nullptr;
};

TEST_F(SendingQueue, EachCommandGoesToItsListAfterEmptyingWhatItReplaces) {
  struct Case {
    const char* name;
    std::vector<std::pair<u8, u8>> pushes;  // code, tag
    std::vector<std::pair<int, int>> popped;
  } const cases[] = {
      {"pop order follows the lists",
       {{P2P_CMD_INTERESTED_RESP, 1}, {P2P_CMD_REQUEST, 2}, {P2P_CMD_CANCEL_RESP, 3}, {P2P_CMD_INTERESTED, 4}},
       {{P2P_CMD_REQUEST, 2}, {P2P_CMD_INTERESTED, 4}, {P2P_CMD_CANCEL_RESP, 3}, {P2P_CMD_INTERESTED_RESP, 1}}},
      {"a cancel drops the pending requests",
       {{P2P_CMD_REQUEST, 1}, {P2P_CMD_REQUEST, 2}, {P2P_CMD_CANCEL, 3}, {P2P_CMD_REQUEST, 4}},
       {{P2P_CMD_CANCEL, 3}, {P2P_CMD_REQUEST, 4}}},
      {"only the newest interested (or 104) is kept",
       {{P2P_CMD_INTERESTED, 1}, {P2P_CMD_104, 2}, {P2P_CMD_INTERESTED, 3}},
       {{P2P_CMD_INTERESTED, 3}}},
      {"choke empties the uploads and a waiting unchoke",
       {{P2P_CMD_REQUEST_RESP, 1}, {P2P_CMD_UNCHOKE, 2}, {P2P_CMD_CHOKE, 3}},
       {{P2P_CMD_CHOKE, 3}}},
      {"unchoke replaces a waiting choke, uploads stay",
       {{P2P_CMD_CHOKE, 1}, {P2P_CMD_REQUEST_RESP, 2}, {P2P_CMD_UNCHOKE, 3}},
       {{P2P_CMD_UNCHOKE, 3}, {P2P_CMD_REQUEST_RESP, 2}}},
      {"fin_resp and cancel_resp empty the uploads",
       {{P2P_CMD_REQUEST_RESP, 1}, {P2P_CMD_FIN_RESP, 2}, {P2P_CMD_REQUEST_RESP, 3}, {P2P_CMD_CANCEL_RESP, 4}},
       {{P2P_CMD_FIN_RESP, 2}, {P2P_CMD_CANCEL_RESP, 4}}},
      {"only the newest interested_resp is kept",
       {{P2P_CMD_INTERESTED_RESP, 1}, {P2P_CMD_INTERESTED_RESP, 2}},
       {{P2P_CMD_INTERESTED_RESP, 2}}},
      {"a keepalive behind a busy send gives way to a request",
       {{P2P_CMD_KEEPALIVE, 1}, {P2P_CMD_REQUEST, 2}},
       {{P2P_CMD_REQUEST, 2}}},
      {"a keepalive waits behind an earlier request",
       {{P2P_CMD_REQUEST, 1}, {P2P_CMD_KEEPALIVE, 2}},
       {{P2P_CMD_REQUEST, 1}, {P2P_CMD_KEEPALIVE, 2}}},
  };
  for (const Case& c : cases) {
    for (const auto& [code, tag] : c.pushes) EXPECT_EQ(push(code, tag), 0) << c.name;
    EXPECT_EQ(drain(q), c.popped) << c.name;
  }
}

TEST_F(SendingQueue, RefusedCommandsAreFreedAndChangeNothing) {
  ASSERT_EQ(push(P2P_CMD_KEEPALIVE, 1), 0);
  for (u8 code : std::initializer_list<u8>{P2P_CMD_110, P2P_CMD_111, P2P_CMD_112, P2P_CMD_FIN, 99}) {
    EXPECT_EQ(push(code, 2), -1) << static_cast<int>(code);
  }
  EXPECT_EQ(p2p_sending_queue_size(q), 1u);
  // Upload responses: refused once the list holds more than the limit.
  for (u8 i = 0; i <= 2; ++i) EXPECT_EQ(push(P2P_CMD_REQUEST_RESP, i, 2), 0) << static_cast<int>(i);
  EXPECT_EQ(push(P2P_CMD_REQUEST_RESP, 9, 2), P2P_ERR_UPLOAD_FULL);
  EXPECT_EQ(p2p_sending_queue_list_size(q, 5), 3u);
  p2p_queued_cmd none{};
  drain(q);
  EXPECT_EQ(p2p_sending_queue_pop(q, &none), -1);
  // Destroying a queue that still holds commands frees them.
  ASSERT_EQ(push(P2P_CMD_REQUEST, 1), 0);
  ASSERT_EQ(push(P2P_CMD_INTERESTED, 2), 0);
}

}  // namespace
