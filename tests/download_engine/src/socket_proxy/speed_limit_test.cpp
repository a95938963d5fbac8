// The speed limiter: limits, credits and block sizes from the settings table, and the queue
// passes against a connected loopback socket, with the ticks driven by hand on the test clock.
#include <cstring>

#include "interface/ob_os.h"
#include "linux_interface/ob_linux_device_info.h"
#include "proxy_loop.h"
#include "socket_proxy/socket_proxy_speed_limit.h"

using sptest::Listener;
using sptest::ProxyLoop;
using sptest::Rec;

namespace {

// Stands for no limit in KB/s, in bytes per second and as a credit, so the limiter has to pass it
// through without scaling it.
constexpr u32 kUnlimited = 0xFFFFFFFFu;

// One call is one 200 ms pass of the limiter, so five make up a second.
void tick(u32 times) {
  for (u32 i = 0; i < times; ++i) speed_limit_timeout_handler(nullptr, -1, -1, 200, 1);
}

// Makes the device look like a low one while the object lives. The defaults are filled in first,
// so only the kernel name and release differ from an ordinary device.
struct LowDevice {
  LowDevice() {
    ob_device_data data;
    ob_linux_default_device_data(&data);
    std::strcpy(data.kernel_name, "Darwin");
    std::strcpy(data.kernel_release, "10.3.0");
    ob_test_set_device_data(&data);
  }
  ~LowDevice() { ob_test_reset_device_data(); }
};

TEST(SpeedLimitSettings, LimitsCreditsAndBlockSizes) {
  ob_test_clock_enable(5000000);
  struct Case {
    bool low_device;
    u32 download_kb, upload_kb;
    u32 limit, block, credit_after_a_second;
    u32 upload_limit;
  };
  // KB/s become bytes per second: 100 gives 102,400, and an idle second raises the credit by a
  // tenth to 112,640. On a low device the download limit is 300 KB/s, or 307,200, whether 100 or
  // no limit was asked for, while the upload setting of 20 is kept.
  const Case cases[] = {
      {false, 100, 50, 102400, 49152, 112640, 51200},
      {false, 10, kUnlimited, 10240, 8192, 11264, kUnlimited},
      {false, kUnlimited, kUnlimited, kUnlimited, 262144, kUnlimited, kUnlimited},
      {true, 100, 20, 307200, 147456, 337920, 20480},
      {true, kUnlimited, 20, 307200, 147456, 337920, 20480},
  };
  for (const Case& c : cases) {
    // The device has to be in place before the limit is set and stay until the end of the round,
    // since the limit depends on it.
    std::unique_ptr<LowDevice> low;
    if (c.low_device) low = std::make_unique<LowDevice>();
    SCOPED_TRACE(testing::Message() << c.download_kb << " KB/s, low device " << c.low_device);
    EXPECT_EQ(sl_set_speed_limit(c.download_kb, c.upload_kb), c.limit);
    EXPECT_EQ(sl_get_p2s_recv_block_size(), c.block);
    speed_limit_state s{};
    speed_limit_get_state(&s);
    EXPECT_EQ(s.download_credit, c.limit);
    EXPECT_EQ(s.upload_limit, c.upload_limit);
    EXPECT_EQ(s.upload_credit, c.upload_limit);
    // A second in which nothing moves: a tenth above the limit; unlimited stays unlimited.
    tick(5);
    speed_limit_get_state(&s);
    EXPECT_EQ(s.download_credit, c.credit_after_a_second);
    // Unlimited is left out of the addition because a tenth more would wrap around in a u32.
    EXPECT_EQ(s.upload_credit,
              c.upload_limit == kUnlimited ? kUnlimited : c.upload_limit + c.upload_limit / 10);
  }
  // The limiter's settings are shared by the whole process, so later tests must find them
  // unlimited again.
  sl_set_speed_limit(kUnlimited, kUnlimited);
  ob_test_clock_disable();
}

class SpeedLimitQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    // On the test clock the loop's own 200 ms tick never comes; the test ticks by hand.
    ob_test_clock_enable(7000000);
    loop_ = std::make_unique<ProxyLoop>();
    Rec connected;
    loop_->run([&] {
      ASSERT_EQ(socket_proxy_create(&sock_, 1), 0);
      ob_sockaddr address = server_.address();
      ASSERT_EQ(socket_proxy_connect(sock_, &address, ProxyLoop::on_connect, &connected), 0);
    });
    peer_ = server_.accept_one();
    ASSERT_TRUE(loop_->wait(connected));
    ASSERT_EQ(connected.calls[0].err, 0);
  }
  void TearDown() override {
    // Cancelled requests come back only at a later pass or loop cycle, so the socket is closed in
    // a separate step after the loop has settled.
    loop_->run([&] {
      socket_proxy_cancel(sock_, SOCKET_PROXY_TCP);
      sl_set_speed_limit(kUnlimited, kUnlimited);
    });
    loop_->settle();
    loop_->run([&] { socket_proxy_close(sock_); });
    if (peer_ >= 0) ::close(peer_);
    loop_.reset();
    ob_test_clock_disable();
  }

  // Counts only what the limiter still holds back; socket_proxy_peek_op_count gives the pending
  // operations of the socket as a whole.
  u32 held() {
    u32 n = 0;
    loop_->run([&] { speed_limit_peek_op_count(sock_, SOCKET_PROXY_TCP, &n); });
    return n;
  }

  Listener server_;
  std::unique_ptr<ProxyLoop> loop_;
  s32 sock_ = -1;
  int peer_ = -1;
  char buffer_[112640];
};

// A request needs more credit than its length, and 112,640 is not above 112,640. The way out is
// the pass count: the add is blocked pass 1, the loop makes passes 2 to 10, and the tick after it
// is the eleventh, which lets the request go.
TEST_F(SpeedLimitQueue, RequestAsLargeAsTheCreditPassesOnTheEleventhBlockedPass) {
  Rec rec;
  loop_->run([&] {
    sl_set_speed_limit(100, kUnlimited);
    // Credit 102,400 now and 112,640 after the fifth tick: never strictly above the length.
    EXPECT_EQ(socket_proxy_uncomplete_recv(sock_, buffer_, 112640, ProxyLoop::on_recv, &rec), 0);
  });
  ASSERT_EQ(::send(peer_, "data", 4, 0), 4);
  EXPECT_EQ(held(), 1u);  // the add's own pass was the first blocked one
  for (int pass = 2; pass <= 10; ++pass) {
    loop_->run([] { tick(1); });
    EXPECT_EQ(held(), 1u) << "pass " << pass;
  }
  loop_->run([] { tick(1); });
  EXPECT_EQ(held(), 0u);
  ASSERT_TRUE(loop_->wait(rec));
  EXPECT_EQ(rec.calls[0].err, 0);
  EXPECT_EQ(rec.calls[0].bytes, 4u);
  // Released by the pass count: the credit is untouched.
  speed_limit_state s{};
  loop_->run([&] { speed_limit_get_state(&s); });
  // Ten ticks are two idle seconds, yet the credit stops at a tenth above the limit and does not
  // grow to 122,880. A charge for the released request would have left it far lower.
  EXPECT_EQ(s.download_credit, 112640u);
}

TEST_F(SpeedLimitQueue, CancelsCallBackMinusTwoAtTheNextPassInQueueOrder) {
  std::vector<int> order;
  Rec a, b, c;
  a.tag = 1, b.tag = 2, c.tag = 3;
  a.order = b.order = c.order = &order;
  char small[8];
  // The limit of 10 KB/s gives a credit of 10,240, so the request for 20,000 bytes is held. The
  // two small ones would fit but must stay behind it, or the callbacks could not come in queue
  // order.
  loop_->run([&] {
    sl_set_speed_limit(10, kUnlimited);
    EXPECT_EQ(socket_proxy_recv(sock_, buffer_, 20000, ProxyLoop::on_recv, &a), 0);
    EXPECT_EQ(socket_proxy_uncomplete_recv(sock_, small, 8, ProxyLoop::on_recv, &b), 0);
    EXPECT_EQ(socket_proxy_recv(sock_, small, 4, ProxyLoop::on_recv, &c), 0);
    u32 pending = 0;
    socket_proxy_peek_op_count(sock_, SOCKET_PROXY_TCP, &pending);
    EXPECT_EQ(pending, 3u);
    EXPECT_EQ(socket_proxy_cancel(sock_, SOCKET_PROXY_TCP), 0);
  });
  loop_->settle();
  EXPECT_EQ(loop_->count(a) + loop_->count(b) + loop_->count(c), 0u);  // not before the pass
  loop_->run([] { tick(1); });
  ASSERT_TRUE(loop_->wait(c));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(a.calls[0].err, -2);
  // Each callback counts the requests still behind it: 2 after the first and 0 after the last.
  EXPECT_EQ(a.calls[0].pending, 2u);
  EXPECT_EQ(b.calls[0].err, -2);
  EXPECT_EQ(c.calls[0].err, -2);
  EXPECT_EQ(c.calls[0].pending, 0u);
}

TEST_F(SpeedLimitQueue, UnlimitedRequestsGoOutAtOnce) {
  Rec sent, got;
  char in[4];
  loop_->run([&] {
    sl_set_speed_limit(kUnlimited, kUnlimited);
    EXPECT_EQ(socket_proxy_send(sock_, buffer_, 4096, ProxyLoop::on_send, &sent), 0);
    EXPECT_EQ(socket_proxy_recv(sock_, in, 4, ProxyLoop::on_recv, &got), 0);
    // Starts at 1 so that a peek which writes nothing fails. Nothing may be held even within the
    // same loop turn, before any tick.
    u32 n = 1;
    speed_limit_peek_op_count(sock_, SOCKET_PROXY_TCP, &n);
    EXPECT_EQ(n, 0u);
  });
  ASSERT_TRUE(loop_->wait(sent));
  EXPECT_EQ(sent.calls[0].bytes, 4096u);
  ASSERT_EQ(::send(peer_, "abcd", 4, 0), 4);
  ASSERT_TRUE(loop_->wait(got));
  EXPECT_EQ(got.calls[0].bytes, 4u);
  speed_limit_state s{};
  loop_->run([&] { speed_limit_get_state(&s); });
  // Traffic is not charged against an unlimited credit; 4,096 bytes sent would otherwise leave it
  // below the marker and turn it into an ordinary number.
  EXPECT_EQ(s.download_credit, kUnlimited);
  EXPECT_EQ(s.upload_credit, kUnlimited);
}

}  // namespace
