// The operations themselves, called as a worker calls them: socket operations on loopback
// sockets, file operations on files of a temporary directory, and the parameter copies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "asyn_frame/device.h"
#include "asyn_frame/device_handler.h"
#include "interface/ob_fs.h"
#include "interface/ob_socket.h"
#include "file_fixture.h"
#include "nb_test_support.h"

namespace {

constexpr u32 LOOPBACK = 0x0100007F;  // 127.0.0.1 in network order
// Result of an operation that can't finish yet. In the tests below that go on after it, flag is
// then 0 and the same parameter record is passed in again.
constexpr int PENDING = -2;

// Runs an operation once, as its first attempt (flag 1) or after readiness (flag 0).
int run(u16 op, u32 device, void* para, s32* flag, s32 first = 1) {
  *flag = first;
  // The operation gets the address of this function's own copy of device, so a descriptor it
  // stores there is lost on return. The open tests therefore call device_handle directly.
  return device_handle(op, &device, para, flag);
}

// A connected TCP pair on 127.0.0.1, both ends non-blocking.
struct TcpPair {
  // -1 stands for no socket: the accept loop runs while server is negative, and the destructor
  // skips such an end.
  ob_socket client = -1, server = -1;
  TcpPair() {
    ob_socket listener = -1;
    EXPECT_EQ(ob_create_socket(OB_AF_INET, OB_SOCK_STREAM, 0, &listener), 0);
    ob_sockaddr addr{OB_AF_INET, 0, LOOPBACK};
    EXPECT_EQ(ob_socket_bind(listener, &addr), 0);
    EXPECT_EQ(ob_socket_listen(listener, 4), 0);
    // The bind asked for port 0, so the port the system chose has to be read back into addr before
    // the client can connect to it.
    EXPECT_EQ(ob_getsockname(listener, &addr), 0);
    EXPECT_EQ(ob_create_socket(OB_AF_INET, OB_SOCK_STREAM, 0, &client), 0);
    int r = ob_connect(client, &addr);
    EXPECT_TRUE(r == 0 || r == PENDING) << r;
    // The listener doesn't block, so accept is retried with a 1 ms sleep, up to 1000 times, which
    // is about a second. If that runs out, server stays -1.
    for (int i = 0; i < 1000 && server < 0; ++i) {
      if (ob_accept(listener, &server, nullptr) != 0) usleep(1000);
    }
    ob_close_socket(listener);
  }
  ~TcpPair() {
    if (client > 0) ob_close_socket(client);
    if (server > 0) ob_close_socket(server);
  }
};

TEST(SocketOperations, OneShotReceiveCompletesOnTheFirstBytes) {
  TcpPair pair;
  char buf[64] = {};
  // The third field counts the bytes done so far. The last one, 1 here, lets the receive complete
  // with fewer bytes than the 64 asked for.
  para_connsock_rw rx{buf, sizeof(buf), 0, 1};
  s32 flag = 0;
  EXPECT_EQ(run(OP_RECV, pair.server, &rx, &flag), PENDING);
  EXPECT_EQ(flag, 0);
  u32 sent = 0;
  ASSERT_EQ(ob_send(pair.client, "hello", 5, &sent), 0);
  usleep(20000);
  // The same record is continued with flag 0, as a worker does once the socket is readable.
  EXPECT_EQ(run(OP_RECV, pair.server, &rx, &flag, 0), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(rx.done, 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
}

TEST(SocketOperations, FullReceiveWaitsForTheWholeLength) {
  TcpPair pair;
  char buf[8] = {};
  // With 0 as the last field the receive is complete when done reaches the full 8 bytes.
  para_connsock_rw rx{buf, sizeof(buf), 0, 0};
  u32 sent = 0;
  ASSERT_EQ(ob_send(pair.client, "abcde", 5, &sent), 0);
  usleep(20000);
  s32 flag = 0;
  // Five of eight bytes arrive, so the operation stays pending but keeps them. The next attempt
  // goes on from done = 5 and puts "fgh" behind "abcde".
  EXPECT_EQ(run(OP_RECV, pair.server, &rx, &flag), PENDING);
  EXPECT_EQ(rx.done, 5u);
  ASSERT_EQ(ob_send(pair.client, "fgh", 3, &sent), 0);
  usleep(20000);
  EXPECT_EQ(run(OP_RECV, pair.server, &rx, &flag, 0), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(std::string(buf, 8), "abcdefgh");
}

TEST(SocketOperations, APeerThatClosesGives2249) {
  TcpPair pair;
  ob_close_socket(pair.client);
  // Keeps the destructor from closing the same descriptor number a second time.
  pair.client = -1;
  usleep(20000);
  char buf[16];
  para_connsock_rw rx{buf, sizeof(buf), 0, 1};
  s32 flag = 0;
  EXPECT_EQ(run(OP_RECV, pair.server, &rx, &flag), DEVICE_ERR_PEER_CLOSED);
  // The close is a final result, not a wait for readiness, so flag stays 1.
  EXPECT_EQ(flag, 1);
}

TEST(SocketOperations, DatagramsGoOneAtATime) {
  ob_socket a = -1, b = -1;
  ASSERT_EQ(ob_create_socket(OB_AF_INET, OB_SOCK_DGRAM, 0, &a), 0);
  ASSERT_EQ(ob_create_socket(OB_AF_INET, OB_SOCK_DGRAM, 0, &b), 0);
  ob_sockaddr addr{OB_AF_INET, 0, LOOPBACK};
  ASSERT_EQ(ob_socket_bind(b, &addr), 0);
  // addr now holds the port chosen for b and serves as the destination of the send below.
  ASSERT_EQ(ob_getsockname(b, &addr), 0);

  char in[32] = {};
  para_noconnsock_rw rx{in, sizeof(in), 0, {}};
  s32 flag = 0;
  EXPECT_EQ(run(OP_RECVFROM, b, &rx, &flag), PENDING);
  char out[] = "datagram";
  // The length 8 leaves out the terminating zero of out.
  para_noconnsock_rw tx{out, 8, 0, addr};
  EXPECT_EQ(run(OP_SENDTO, a, &tx, &flag), 0);
  EXPECT_EQ(tx.done, 8u);
  usleep(20000);
  EXPECT_EQ(run(OP_RECVFROM, b, &rx, &flag, 0), 0);
  EXPECT_EQ(rx.done, 8u);
  // The receive fills in the sender's address. The port isn't checked, because a was never bound
  // to a known one.
  EXPECT_EQ(rx.addr.addr, LOOPBACK);
  EXPECT_EQ(std::string(in, 8), "datagram");
  ob_close_socket(a);
  ob_close_socket(b);
}

using FileOperations = nbfile::FileFixture;

using nbfile::MiB;

TEST_F(FileOperations, PreallocatingOpenGrowsInSteps) {
  std::string path = sized_file("grow.bin", 3 * MiB);
  para_fsopen p{path.data(), static_cast<u32>(path.size()), 1, 10 * MiB, 0};
  u32 fd = 0;
  s32 flag = 1;
  int steps = 0;
  // Called directly because fd must keep the descriptor from the first call for the calls that
  // follow.
  int r = device_handle(OP_OPEN, &fd, &p, &flag);
  // The limit of 20 ends the loop if the operation stays pending. The first call and seven repeats
  // make eight calls in all.
  while (flag == 0 && steps < 20) {
    EXPECT_EQ(r, PENDING);
    ++steps;
    r = device_handle(OP_OPEN, &fd, &p, &flag);
  }
  EXPECT_EQ(r, 0);
  EXPECT_EQ(steps, 7);  // 3 MiB to 10 MiB, 1 MiB per step
  EXPECT_EQ(p.file_size, 10 * MiB);
  EXPECT_EQ(size_of(path), static_cast<off_t>(10 * MiB));
  ob_close_ex(static_cast<ob_file>(fd));
}

TEST_F(FileOperations, PreallocatingOpenRefusals) {
  struct Case {
    const char* name;
    off_t existing;
    s64 free_kib;  // -1: the real volume
    int expected;
  };
  const Case cases[] = {
      {"much larger than expected", static_cast<off_t>(20 * MiB), -1, DEVICE_ERR_FILE_TOO_LARGE},
      {"not enough free space", 0, 5 * 1024, DEVICE_ERR_NO_DISK_SPACE},
      {"free space below the reserve", 0, 10240 + 10 * 1024 - 1, DEVICE_ERR_NO_DISK_SPACE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The free space is counted in KiB. The 10 MiB file needs 10240, and a further 10 * 1024 must
    // stay free, so 20479 is refused and 20480 passes.
    ob_test_set_free_disk_kib(c.free_kib);
    std::string path = sized_file("refused.bin", c.existing);
    para_fsopen p{path.data(), static_cast<u32>(path.size()), 1, 10 * MiB, 0};
    u32 fd = 0;
    s32 flag = 1;
    EXPECT_EQ(device_handle(OP_OPEN, &fd, &p, &flag), c.expected);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(fd, static_cast<u32>(-1));  // closed: no descriptor is left behind
    // A refused open leaves the file at its old size, neither grown nor cut.
    EXPECT_EQ(size_of(path), c.existing);
  }
  // Exactly enough room passes the check.
  ob_test_set_free_disk_kib(10240 + 10 * 1024);
  std::string path = sized_file("fits.bin", 0);
  para_fsopen p{path.data(), static_cast<u32>(path.size()), 1, 10 * MiB, 0};
  u32 fd = 0;
  s32 flag = 1;
  // Pending means that the space check has passed and the file is still to be grown.
  EXPECT_EQ(device_handle(OP_OPEN, &fd, &p, &flag), PENDING);
  ob_close_ex(static_cast<ob_file>(fd));
}

TEST_F(FileOperations, ReadPastTheEndGives2298WithWhatWasRead) {
  std::string path = dir_.file("data.bin");
  ASSERT_TRUE(nbtest::write_file(path, std::string(1000, 'x')));
  para_fsopen open_para{path.data(), static_cast<u32>(path.size()), 0, 0, 0};
  u32 fd = 0;
  s32 flag = 1;
  ASSERT_EQ(device_handle(OP_OPEN, &fd, &open_para, &flag), 0);
  std::vector<char> buf(1000);
  // Asks for 1000 bytes from offset 500 of a 1000-byte file, so 500 are read before the end is
  // met.
  para_fsrw rd{buf.data(), 1000, 500, 0};
  EXPECT_EQ(run(OP_READ, fd, &rd, &flag), DEVICE_ERR_END_OF_FILE);
  EXPECT_EQ(rd.done, 500u);

  char text[] = "written";
  para_fsrw wr{text, 7, 2000, 0};
  EXPECT_EQ(run(OP_WRITE, fd, &wr, &flag), 0);
  EXPECT_EQ(wr.done, 7u);
  // A gathered write goes on from done (inside its second piece) and writes no byte beyond len;
  // a len beyond its pieces fails once they are written.
  char p0[] = "0123", p1[] = "456789", p2[] = "ABC";
  ob_iovec pieces[] = {{p0, 4}, {p1, 6}, {p2, 3}};
  // The pieces hold 13 bytes, and len is 12 with 5 already done. Writing starts at '5' in the
  // second piece, at file offset 3005, and stops before 'C'.
  para_fsrw gathered{nullptr, 12, 3000, 5, pieces, 3};
  EXPECT_EQ(run(OP_WRITE, fd, &gathered, &flag), 0);
  EXPECT_EQ(gathered.done, 12u);
  // One byte more than the 13 that the pieces hold.
  para_fsrw over{nullptr, 14, 4000, 0, pieces, 3};
  EXPECT_EQ(run(OP_WRITE, fd, &over, &flag), OB_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(over.done, 13u);
  EXPECT_EQ(run(OP_SYNC, fd, nullptr, &flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(run(OP_SYNC, 0x7FFFFFF0u, nullptr, &flag), EBADF) << "a sync of no file fails";
  EXPECT_EQ(run(OP_CLOSE, fd, nullptr, &flag), 0);
  EXPECT_EQ(flag, 1);
  std::string data = nbtest::read_file(path);
  EXPECT_EQ(data.substr(2000, 7), "written");
  // The five bytes counted as done were not written by this call, so they read as zeros from the
  // gap in the file.
  EXPECT_EQ(data.substr(3000, 12), std::string(5, '\0') + "56789AB");
  // The write that failed still left its 13 bytes in the file, which ends there.
  EXPECT_EQ(data.substr(4000), "0123456789ABC");
  int calls = 0;
  para_fsrun job{[](void* arg) { ++*static_cast<int*>(arg); }, &calls};
  EXPECT_EQ(run(OP_RUN, 0, &job, &flag), 0);
  EXPECT_EQ(calls, 1);
  para_fsrun none{nullptr, nullptr};
  EXPECT_EQ(run(OP_RUN, 0, &none, &flag), OB_ERR_INVALID_ARGUMENT);
}

TEST(DeviceParameters, CopiesOwnTheirNameAndPathButShareBuffers) {
  char name[] = "localhost";
  u32 ips[4];
  // The length 10 includes the terminating zero of "localhost".
  para_dns dns{name, 10, ips, 4};
  void* copy = nullptr;
  ASSERT_EQ(device_copy_para(OP_DNS, &dns, &copy), 0);
  auto* d = static_cast<para_dns*>(copy);
  EXPECT_NE(d->host_name, name);
  EXPECT_STREQ(d->host_name, "localhost");
  // The copy points at the caller's result array, so that array must outlive the copy.
  EXPECT_EQ(d->ip, ips);
  device_free_para(OP_DNS, copy);

  char path[] = "/tmp/some/file.bin----";
  // Only the first 18 characters belong to the path. The copy must end there with its own zero,
  // without the dashes.
  para_fsopen open_para{path, 18, 1, 0, 0};
  ASSERT_EQ(device_copy_para(OP_OPEN, &open_para, &copy), 0);
  EXPECT_STREQ(static_cast<para_fsopen*>(copy)->path, "/tmp/some/file.bin");
  device_free_para(OP_OPEN, copy);

  para_accept accept_para{42, {2, 3, 4}};
  ASSERT_EQ(device_copy_para(OP_ACCEPT, &accept_para, &copy), 0);
  EXPECT_EQ(static_cast<para_accept*>(copy)->socket, 0);  // accept starts from a zeroed record
  device_free_para(OP_ACCEPT, copy);

  EXPECT_EQ(device_copy_para(OP_CLOSE, nullptr, &copy), 0);
  // copy still held the freed accept record, so this shows that the call itself stores null when
  // there are no parameters.
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(device_copy_para(OP_SYNC, nullptr, &copy), 0);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(device_copy_para(0x40E, &dns, &copy), DEVICE_ERR_BAD_OP);
  s32 flag = 1;
  u32 id = 0;
  EXPECT_EQ(device_handle(14, &id, nullptr, &flag), DEVICE_ERR_BAD_OP);
}

}  // namespace
