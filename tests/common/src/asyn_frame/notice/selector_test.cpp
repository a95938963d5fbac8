// The epoll selector with the readiness the engine relies on: a peer that closes with data
// pending gives the error bit, a refused connect gives writable and then the error, adding and
// modifying are idempotent; and the channel table's limits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "asyn_frame/msg.h"
#include "asyn_frame/selector.h"

namespace {

class SelectorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, create_selector(4, &sel_)); }
  void TearDown() override {
    destory_selector(sel_);
    for (int fd : fds_) close(fd);
  }
  int keep(int fd) {
    fds_.push_back(fd);
    return fd;
  }
  static sockaddr_in loopback(u16 port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  // A connected pair of TCP sockets on loopback: {client, accepted}.
  std::pair<int, int> tcp_pair() {
    int lst = keep(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback(0);
    EXPECT_EQ(0, bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    EXPECT_EQ(0, listen(lst, 4));
    socklen_t len = sizeof(a);
    getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len);
    int cli = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(0, connect(cli, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    int srv = keep(accept(lst, nullptr, nullptr));
    return {cli, srv};
  }
  // Ready bits of the channel of fd after one wait.
  int wait_bits(s32 fd, s32 timeout = 1000) {
    if (selector_wait(sel_, timeout) <= 0) return 0;
    s32 pos = 0;
    while (get_next_channel(sel_, &pos) == 0) {
      if (get_channel_descriptor(sel_, pos) == fd)
        return (is_channel_readable(sel_, pos) ? CHANNEL_READ : 0) |
               (is_channel_writable(sel_, pos) ? CHANNEL_WRITE : 0) |
               (is_channel_error(sel_, pos) ? CHANNEL_ERROR : 0);
      ++pos;
    }
    return 0;
  }

  selector* sel_ = nullptr;
  std::vector<int> fds_;
};

TEST_F(SelectorTest, DataGivesReadableAndAPeerThatClosesWithDataPendingGivesTheErrorBit) {
  auto [cli, srv] = tcp_pair();
  ASSERT_EQ(0, add_a_channel(sel_, srv, CHANNEL_READ, 77));
  EXPECT_EQ(0, selector_wait(sel_, 0));  // nothing yet
  ASSERT_EQ(3, write(cli, "abc", 3));
  EXPECT_EQ(CHANNEL_READ, wait_bits(srv));
  // Level-triggered: still readable while the data waits.
  EXPECT_EQ(CHANNEL_READ, wait_bits(srv));
  close(cli);
  EXPECT_EQ(CHANNEL_ERROR, wait_bits(srv));
  s32 pos = 0;
  ASSERT_EQ(0, get_next_channel(sel_, &pos));
  EXPECT_EQ(77u, get_channel_data(sel_, pos));
  EXPECT_EQ(0, get_channel_error(sel_, pos));
  char buf[8];
  EXPECT_EQ(3, read(srv, buf, sizeof(buf)));  // the data is still there
}

TEST_F(SelectorTest, RefusedConnectGivesWritableThenTheSocketError) {
  // A port with no listener: bind one, note it, close it.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  ASSERT_EQ(0, bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  socklen_t len = sizeof(a);
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  close(probe);
  int s = keep(socket(AF_INET, SOCK_STREAM, 0));
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  int r = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  if (r == 0 || errno != EINPROGRESS) GTEST_SKIP() << "connect did not go in progress";
  ASSERT_EQ(0, add_a_channel(sel_, s, CHANNEL_WRITE, 1));
  EXPECT_EQ(CHANNEL_WRITE, wait_bits(s));
  int err = 0;
  socklen_t elen = sizeof(err);
  ASSERT_EQ(0, getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &elen));
  EXPECT_EQ(ECONNREFUSED, err);
}

TEST_F(SelectorTest, ReadAndWriteOfOneSocketAndModifyByDescriptor) {
  auto [cli, srv] = tcp_pair();
  keep(cli);
  ASSERT_EQ(0, add_a_channel(sel_, cli, CHANNEL_READ | CHANNEL_WRITE, 5));
  EXPECT_EQ(CHANNEL_WRITE, wait_bits(cli));
  ASSERT_EQ(1, write(srv, "x", 1));
  EXPECT_EQ(2, selector_wait(sel_, 1000));  // a read and a write event
  EXPECT_EQ(0, modify_a_channel(sel_, -1, cli, CHANNEL_READ, 6));
  EXPECT_EQ(CHANNEL_READ, wait_bits(cli));
  // Adding the descriptor again updates its one channel.
  EXPECT_EQ(0, add_a_channel(sel_, cli, CHANNEL_WRITE, 7));
  EXPECT_EQ(1, get_channel_count(sel_));
  EXPECT_EQ(CHANNEL_WRITE, wait_bits(cli));
  EXPECT_EQ(0, modify_a_channel(sel_, 0, cli, CHANNEL_WRITE, 7));  // repeating is harmless
  EXPECT_EQ(0, del_a_channel(sel_, -1, cli));
  EXPECT_EQ(AF_ERR_CHANNEL_NOT_FOUND, del_a_channel(sel_, -1, cli));
  EXPECT_EQ(AF_ERR_CHANNEL_NOT_FOUND, modify_a_channel(sel_, -1, cli, CHANNEL_READ, 0));
  EXPECT_EQ(0, selector_wait(sel_, 0));
}

TEST_F(SelectorTest, FullTableAndFreedChannelsAreReused) {
  int p[4][2];
  for (auto& pp : p) {
    ASSERT_EQ(0, pipe(pp));
    keep(pp[0]);
    keep(pp[1]);
  }
  for (int i = 0; i < 4; ++i) ASSERT_EQ(0, add_a_channel(sel_, p[i][0], CHANNEL_READ, i));
  EXPECT_EQ(1, is_channel_full(sel_));
  int extra[2];
  ASSERT_EQ(0, pipe(extra));
  keep(extra[0]);
  keep(extra[1]);
  EXPECT_EQ(AF_ERR_SELECTOR_FULL, add_a_channel(sel_, extra[0], CHANNEL_READ, 9));
  EXPECT_EQ(0, del_a_channel(sel_, 1, p[1][0]));
  EXPECT_EQ(0, add_a_channel(sel_, extra[0], CHANNEL_READ, 9));
  ASSERT_EQ(1, write(extra[1], "z", 1));
  ASSERT_EQ(1, write(p[3][1], "z", 1));
  EXPECT_EQ(2, selector_wait(sel_, 1000));
  s32 pos = 0;
  ASSERT_EQ(0, get_next_channel(sel_, &pos));
  EXPECT_EQ(1, pos);  // the freed entry
  EXPECT_EQ(9u, get_channel_data(sel_, pos));
  ++pos;
  ASSERT_EQ(0, get_next_channel(sel_, &pos));
  EXPECT_EQ(3, pos);
  ++pos;
  EXPECT_EQ(AF_ERR_NO_READY_CHANNEL, get_next_channel(sel_, &pos));
  // A pipe whose write end closed reads as the error bit.
  close(p[0][1]);
  fds_.erase(std::find(fds_.begin(), fds_.end(), p[0][1]));
  EXPECT_EQ(CHANNEL_ERROR, wait_bits(p[0][0]));
}

TEST(SelectorArgs, BadArguments) {
  selector* sel = nullptr;
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, create_selector(0, &sel));
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, create_selector(4, nullptr));
  ASSERT_EQ(0, create_selector(1, &sel));
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, add_a_channel(sel, -1, CHANNEL_READ, 0));
  EXPECT_EQ(AF_ERR_NO_READY_CHANNEL, [&] {
    s32 pos = 0;
    return get_next_channel(sel, &pos);
  }());
  EXPECT_EQ(0, is_channel_readable(sel, 0));
  EXPECT_EQ(0, destory_selector(sel));
}

}  // namespace
