// A file served by a real HTTP server (Debian's nginx on 127.0.0.1, started and stopped by the
// test) and fetched with connect, send and 16 KiB receive operations through the socket worker
// arrives whole: its sha1sum is the original's.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "interface/ob_socket.h"
#include "loop_harness.h"
#include "nb_test_support.h"

namespace {

using nbloop::Loop;
using nbloop::Op;

constexpr u32 LOOPBACK = 0x0100007F;

// A port that was free a moment ago.
u16 free_port() {
  ob_socket s = -1;
  EXPECT_EQ(ob_create_socket(OB_AF_INET, OB_SOCK_STREAM, 0, &s), 0);
  // Port 0 leaves the choice to the system; ob_getsockname then writes the chosen port back into
  // addr.
  ob_sockaddr addr{OB_AF_INET, 0, LOOPBACK};
  EXPECT_EQ(ob_socket_bind(s, &addr), 0);
  EXPECT_EQ(ob_getsockname(s, &addr), 0);
  // The port has to be released here, or nginx could not listen on it.
  ob_close_socket(s);
  return addr.port;  // network order
}

// Tells whether something accepts connections on the port (network order). A connect that returns
// -2 is polled up to 50 times, 2 ms apart, so one call sleeps for about 100 ms at the most.
bool port_answers(u16 port) {
  ob_socket s = -1;
  if (ob_create_socket(OB_AF_INET, OB_SOCK_STREAM, 0, &s) != 0) return false;
  ob_sockaddr addr{OB_AF_INET, port, LOOPBACK};
  int r = ob_connect(s, &addr);
  for (int i = 0; r == -2 && i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    r = get_socket_error(s);
    if (r == 0) {
      ob_sockaddr peer{};
      // A socket error of 0 is also what a connect still in progress shows. Only a peer name
      // proves the connection, so without one r goes back to -2 and the polling goes on.
      r = ob_getpeername(s, &peer) == 0 ? 0 : -2;
    }
  }
  ob_close_socket(s);
  return r == 0;
}

std::string sha1_of(const std::string& path) {
  int status = -1;
  std::string out = nbtest::run_command("sha1sum '" + path + "'", &status);
  EXPECT_EQ(status, 0);
  // sha1sum prints 40 hex digits and then the path; the path is cut off so that sums of two
  // different files can be compared.
  return out.substr(0, 40);
}

const char* nginx_binary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"})
    if (access(p, X_OK) == 0) return p;
  return nullptr;
}

TEST(NginxFetch, AFileArrivesWhole) {
  const char* nginx = nginx_binary();
  if (!nginx) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh installs it)";
  nbtest::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("www").c_str(), 0755), 0);
  // 3 MiB is exactly 192 chunks of 16384 bytes; the extra 12345 bytes make the body end in a
  // partial chunk.
  std::string original(3 * 1048576 + 12345, '\0');
  // The fixed seed gives the same bytes in every run, and their irregular pattern lets a lost,
  // doubled or swapped chunk change the sum.
  std::mt19937 rng(7);
  for (char& c : original) c = static_cast<char>(rng());
  ASSERT_TRUE(nbtest::write_file(dir.file("www/file.bin"), original));

  u16 port = free_port();
  // With daemon and master process off, nginx stays one foreground process that the helper can
  // stop. Logs, pid and temp paths lie in the test's directory, so no system directory has to be
  // writable.
  std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                     "error_log " + dir.file("error.log") + ";\npid " + dir.file("nginx.pid") + ";\n"
                     "events { worker_connections 16; }\n"
                     "http {\n  access_log off;\n"
                     "  client_body_temp_path " + dir.file("t1") + ";\n"
                     "  proxy_temp_path " + dir.file("t2") + ";\n"
                     "  fastcgi_temp_path " + dir.file("t3") + ";\n"
                     "  uwsgi_temp_path " + dir.file("t4") + ";\n"
                     "  scgi_temp_path " + dir.file("t5") + ";\n"
                     "  server {\n    listen 127.0.0.1:" + std::to_string(ntohs(port)) + ";\n"
                     "    root " + dir.file("www") + ";\n  }\n}\n";
  ASSERT_TRUE(nbtest::write_file(dir.file("nginx.conf"), conf));
  nbtest::HelperProcess server({nginx, "-p", dir.path(), "-e", dir.file("error.log"), "-c",
                                dir.file("nginx.conf")});
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    up = port_answers(port);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(up) << nbtest::read_file(dir.file("error.log"));

  Loop loop;
  ob_socket s = -1;
  ASSERT_EQ(ob_create_socket(OB_AF_INET, OB_SOCK_STREAM, 0, &s), 0);
  para_sockaddr target{{OB_AF_INET, port, LOOPBACK}};
  Op connect_op;
  ASSERT_EQ(loop.post(connect_op, s, DEVICE_SOCKET_TCP, OP_CONNECT, &target), 0);
  ASSERT_TRUE(loop.wait(connect_op));
  ASSERT_EQ(connect_op.calls[0].err, 0);

  // Under HTTP/1.0 without keep-alive the server ends the body by closing the connection, which is
  // what stops the receive chain below.
  std::string request = "GET /file.bin HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  para_connsock_rw tx{request.data(), static_cast<u32>(request.size()), 0, 0};
  Op send_op;
  ASSERT_EQ(loop.post(send_op, s, DEVICE_SOCKET_TCP, OP_SEND, &tx), 0);
  ASSERT_TRUE(loop.wait(send_op));
  ASSERT_EQ(send_op.calls[0].err, 0);

  // One-shot receives of 16 KiB, each posted from the previous one's callback, until the server
  // closes the connection (2249).
  std::string reply;
  char chunk[16384];
  para_connsock_rw rx{chunk, sizeof(chunk), 0, 1};
  Op recv_op;
  int receives = 0;
  // Loop::on_call runs this before it records the call, so reply already holds the bytes when the
  // test thread sees the final error. The bytes are appended before the next receive is posted,
  // because all receives share chunk and rx; those that come with the closing error are kept too.
  recv_op.then = [&](msg_info* info, s32 err) {
    ++receives;
    auto* p = static_cast<para_connsock_rw*>(info->para);
    reply.append(chunk, p->done);
    if (err == 0) loop.post_here(recv_op, s, DEVICE_SOCKET_TCP, OP_RECV, &rx);
  };
  ASSERT_EQ(loop.post(recv_op, s, DEVICE_SOCKET_TCP, OP_RECV, &rx), 0);
  // Plain wait() would return after the first receive; the chain is over only when the latest
  // recorded call carries an error.
  ASSERT_TRUE(loop.wait_for([&] { return !recv_op.calls.empty() && recv_op.calls.back().err != 0; }));
  EXPECT_EQ(recv_op.calls.back().err, DEVICE_ERR_PEER_CLOSED);
  ob_close_socket(s);
  server.stop();

  size_t head_end = reply.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 200"), 0) << reply.substr(0, head_end);
  ASSERT_TRUE(nbtest::write_file(dir.file("fetched.bin"), reply.substr(head_end + 4)));
  EXPECT_EQ(sha1_of(dir.file("fetched.bin")), sha1_of(dir.file("www/file.bin")));
  EXPECT_GT(receives, 3 * 1048576 / 16384 / 4);  // many one-shot receives, none larger than 16 KiB
  loop.expect_nothing_left();
}

}  // namespace
