// HTTP-encapsulated sockets against a Python responder on loopback: the GET that a receive
// sends first, POSTs parked behind a GET, bodies larger than the owner's buffer, responses that
// wait in the header buffer, bad response headers; and the header builder and parser.
#include <cstring>
#include <string>

#include "common/mempool.h"
#include "common/ob_utility.h"
#include "interface/ob_os.h"
#include "proxy_loop.h"
#include "socket_proxy/socket_proxy_encap.h"
#include "socket_proxy/socket_proxy_encap_http_client.h"
#include "tests/download_engine/src/res_query/hub_fixture.h"

using sptest::ProxyLoop;
using sptest::Rec;

namespace {

// Calls the builder and the parser directly, with no loop or socket. A body length of 0 selects
// the GET template, which has no Content-Length line; 4096 selects the POST template, which names
// that length. The expected texts are compared over exactly len bytes, so the check does not lean
// on a terminator in buf.
TEST(EncapHeaders, BuilderWritesTheTemplatesAndParserFindsLengthAndEnd) {
  char buf[256];
  u32 len = 0;
  ASSERT_EQ(socket_encap_http_client_build_http_send_header("10.0.0.1", 80, 0, buf, sizeof buf,
                                                            &len), 0);
  EXPECT_EQ(std::string(buf, len),
            "GET /p2p/index.html HTTP/1.1\r\nHost: 10.0.0.1:80\r\n"
            "Content-Type: application/octet-stream\r\nConnection: Close\r\n\r\n");
  ASSERT_EQ(socket_encap_http_client_build_http_send_header("192.168.100.200", 65535, 4096, buf,
                                                            sizeof buf, &len), 0);
  EXPECT_EQ(std::string(buf, len),
            "POST /p2p/index.html HTTP/1.1\r\nHost: 192.168.100.200:65535\r\nContent-Length: 4096"
            "\r\nContent-Type: application/octet-stream\r\nConnection: Close\r\n\r\n");
  // The GET above takes 110 bytes, and its request line and Host line alone take 49, so a capacity
  // of 40 runs out inside the Host line. A short buffer has to be reported, not answered with a
  // cut header.
  EXPECT_EQ(socket_encap_http_client_build_http_send_header("10.0.0.1", 80, 0, buf, 40, &len),
            OB_ERR_BUFFER_SHORT);

  // A positive result is the header's size including the blank line, which is where the body
  // starts. 0 asks for more bytes, -1 means the header is too long, and -2 means it ended without
  // a usable length.
  struct Case {
    std::string text;
    int result;
    u32 length;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n";
  // The first text is 17 + 20 + 2 = 39 header bytes, and the body after it must not count. In the
  // second, a tab and spaces before the 7 are skipped. 4294967296 is one more than a u32 can hold,
  // so it has to be refused and not wrap to 0.
  const Case cases[] = {
      {ok + "body", static_cast<int>(ok.size()), 12},
      {"HTTP/1.1 200 OK\r\nContent-Length:\t  7\r\nServer: x\r\n\r\n", 51, 7},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 38, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n", 0, 0},           // not complete yet
      {"HTTP/1.1 200 OK\r\nX: " + std::string(107, 'a'), -1, 0},     // 127 bytes, no end
      {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", -2, 0},                // no Content-Length
      {"HTTP/1.1 200 OK\r\n\r\nContent-Length: 3\r\n\r\n", -2, 0},    // after the end
      {"HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\n", -2, 0},        // case-sensitive
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", -2, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n", -2, 0},
  };
  for (const Case& c : cases) {
    u32 length = 0;
    EXPECT_EQ(socket_encap_http_client_parse_header(c.text.data(), static_cast<u32>(c.text.size()),
                                                    &length), c.result) << c.text;
    // The length is compared only for complete headers; in the other rows the 0 is a filler.
    if (c.result > 0) {
      EXPECT_EQ(length, c.length) << c.text;
    }
  }
}

// Each test scripts the responder, connects, and then works from the test thread through helpers
// that start an operation on the loop thread and wait for its callback. The responder's request
// log shows what really went over the wire.
class EncapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test clock goes in before the loop is built and comes out after the loop is gone, so the
    // loop runs on one clock for its whole life.
    ob_test_clock_enable(1000000000ull * 1000ull);
    loop_ = std::make_unique<ProxyLoop>();
    ASSERT_TRUE(peer_.up());
  }
  void TearDown() override {
    loop_.reset();
    ob_test_clock_disable();
  }

  // A connected encapsulated socket.
  s32 connect() {
    // The lambda writes sock and rec by reference, so run() must have finished it before the lines
    // below read them. An ASSERT inside the lambda leaves only the lambda; the wait and the error
    // check after it still run.
    s32 sock = -1;
    Rec rec;
    ob_sockaddr to{2, ob_htons(static_cast<u16>(peer_.port())), ob_htonl(0x7F000001)};
    loop_->run([&] {
      ASSERT_EQ(socket_proxy_create_http_client(&sock, 1), 0);
      ASSERT_EQ(socket_proxy_connect(sock, &to, ProxyLoop::on_connect, &rec), 0);
    });
    EXPECT_TRUE(loop_->wait(rec));
    EXPECT_EQ(rec.calls.at(0).err, 0);
    return sock;
  }
  void close(s32 sock) {
    loop_->run([&] { socket_proxy_close(sock); });
  }
  // One receive of the owner; its text (empty after an error, whose code lands in *err).
  std::string receive(s32 sock, u32 len, bool partial, int* err = nullptr) {
    std::string buf(len, '\0');
    Rec rec;
    // Either call only starts the receive, so 0 here means accepted. The bytes and any error come
    // later through the callback.
    loop_->run([&] {
      int ret = partial ? socket_proxy_uncomplete_recv(sock, buf.data(), len, ProxyLoop::on_recv,
                                                       &rec)
                        : socket_proxy_recv(sock, buf.data(), len, ProxyLoop::on_recv, &rec);
      EXPECT_EQ(ret, 0);
    });
    if (!loop_->wait(rec)) return "<no callback>";
    // The extra cycles give a doubled callback time to arrive before the count is checked. With
    // one operation out, its callback must also report nothing else pending.
    loop_->settle();
    EXPECT_EQ(loop_->count(rec), 1u);
    const sptest::Call c = rec.calls.at(0);
    if (err) *err = c.err;
    EXPECT_EQ(c.pending, 0u);
    if (c.err != 0) {
      EXPECT_EQ(c.bytes, 0u);
      return "";
    }
    // A partial receive may deliver fewer bytes than asked, so the unused rest of the buffer is
    // cut off.
    return buf.substr(0, c.bytes);
  }
  u32 ops(s32 sock) {
    // 99 is a value no test expects, so a peek that leaves n untouched cannot pass for 0
    // operations.
    u32 n = 99;
    loop_->run([&] { socket_proxy_peek_op_count(sock, SOCKET_PROXY_TCP, &n); });
    return n;
  }
  std::string expected_host() const { return "127.0.0.1:" + std::to_string(peer_.port()); }

  hubtest::FakeServer peer_{"tests/download_engine/src/socket_proxy/encap_responder.py"};
  std::unique_ptr<ProxyLoop> loop_;
};

// A receive with no request outstanding has to produce one itself, so two receives against two
// scripted bodies must give two GETs. The second asks for 64 bytes and ends with the 10 that the
// body has.
TEST_F(EncapTest, ReceivesSendAGetWhenNoRequestIsOutAndAPartialOneNeedsOneRead) {
  peer_.script(R"({"GET": [{"body": "hello"}, {"body": "0123456789"}]})");
  s32 sock = connect();
  EXPECT_EQ(receive(sock, 5, false), "hello");
  auto log = peer_.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["path"], "/p2p/index.html");
  EXPECT_EQ(log[0]["version"], "HTTP/1.1");
  EXPECT_EQ(log[0]["host"], expected_host());
  EXPECT_EQ(log[0]["type"], "application/octet-stream");
  EXPECT_EQ(log[0]["connection"], "Close");
  EXPECT_EQ(log[0]["length"], "");

  // The response was consumed: the next receive asks again. Header and body fit one read of
  // the header buffer, so the partial receive leaves no read behind.
  EXPECT_EQ(receive(sock, 64, true), "0123456789");
  EXPECT_EQ(ops(sock), 0u);
  EXPECT_EQ(peer_.requests().size(), 2u);
  close(sock);
}

TEST_F(EncapTest, PostDuringAGetFollowsItAndAReceiveAfterAPostReadsItsAnswer) {
  peer_.script(R"({"GET": [{"body": "A"}, {"body": ""}], "POST": [{"body": "B"}, {"body": "xyz"}]})");
  s32 sock = connect();
  char a[1];
  Rec got, sent;
  // Both calls are made in one turn of the loop thread, so the GET cannot complete between them
  // and the POST has to be parked behind it.
  loop_->run([&] {
    ASSERT_EQ(socket_proxy_recv(sock, a, 1, ProxyLoop::on_recv, &got), 0);
    ASSERT_EQ(socket_proxy_send(sock, "payload", 7, ProxyLoop::on_send, &sent), 0);
  });
  ASSERT_TRUE(loop_->wait(got));
  ASSERT_TRUE(loop_->wait(sent));
  loop_->settle();
  ASSERT_EQ(loop_->count(sent), 1u);  // the GET's completion is not the owner's
  EXPECT_EQ(sent.calls[0].err, 0);
  EXPECT_EQ(sent.calls[0].bytes, 7u);
  EXPECT_EQ(std::string(a, 1), "A");
  auto log = peer_.requests();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[1]["method"], "POST");
  EXPECT_EQ(log[1]["length"], "7");
  EXPECT_EQ(log[1]["body"], "payload");
  EXPECT_EQ(log[1]["host"], expected_host());
  EXPECT_EQ(receive(sock, 1, false), "B");
  close(sock);

  // On a fresh connection, a receive right after a POST reads that POST's answer and sends
  // no GET of its own.
  sock = connect();
  Rec sent2;
  loop_->run([&] { ASSERT_EQ(socket_proxy_send(sock, "data", 4, ProxyLoop::on_send, &sent2), 0); });
  ASSERT_TRUE(loop_->wait(sent2));
  EXPECT_EQ(receive(sock, 3, false), "xyz");
  log = peer_.requests();
  ASSERT_FALSE(log.empty());
  // The log also holds the first connection's requests. Filtering by the last entry's connection
  // leaves those of the fresh one, where a GET sent by the receive would show up as a second
  // element.
  const std::string conn = log.back()["conn"];
  std::vector<std::string> methods;
  for (auto& r : log)
    if (r["conn"] == conn) methods.push_back(r["method"] + " " + r["body"]);
  EXPECT_EQ(methods, std::vector<std::string>{"POST data"});
  close(sock);
}

TEST_F(EncapTest, LongBodiesComeInPiecesAndHeldResponsesAreDeliveredWithoutReading) {
  std::string body;
  // The letters repeat every 26 bytes, so the pieces start at different ones: offset 400 at k,
  // offset 800 at u. A piece that was repeated or shifted by a few bytes would not compare equal.
  for (int i = 0; i < 1000; ++i) body += static_cast<char>('a' + i % 26);
  peer_.script(R"({"GET": [{"body": ")" + body +
               R"("}, {"body": "one", "with_next": true}], "POST": [{"body": "two"}]})");
  s32 sock = connect();
  EXPECT_EQ(receive(sock, 400, false), body.substr(0, 400));
  EXPECT_EQ(receive(sock, 400, false), body.substr(400, 400));
  // Only 200 bytes of the body are left, so this one is partial. All three receives draw on the
  // same response, hence the single request in the log.
  EXPECT_EQ(receive(sock, 400, true), body.substr(800));
  ASSERT_EQ(peer_.requests().size(), 1u);

  // The GET's and the POST's answers come in one write; what the first receive leaves in the
  // header buffer (the rest of one body, the whole next response) is delivered from there.
  char two[2];
  Rec got, sent;
  loop_->run([&] {
    ASSERT_EQ(socket_proxy_recv(sock, two, 2, ProxyLoop::on_recv, &got), 0);
    ASSERT_EQ(socket_proxy_send(sock, "p", 1, ProxyLoop::on_send, &sent), 0);
  });
  ASSERT_TRUE(loop_->wait(got));
  ASSERT_TRUE(loop_->wait(sent));
  EXPECT_EQ(std::string(two, 2), "on");
  EXPECT_EQ(receive(sock, 1, false), "e");
  EXPECT_EQ(receive(sock, 3, false), "two");
  close(sock);
}

TEST_F(EncapTest, BadResponseHeadersEndTheReceiveWithAnError) {
  // The doubled backslashes put JSON escapes into the script, which become real line ends when the
  // JSON is decoded. The cases are a header without a length, 160 bytes without an end, and a
  // length that comes only after the blank line.
  const std::string cases[] = {
      "HTTP/1.1 200 OK\\r\\nServer: x\\r\\n\\r\\nabc",
      "HTTP/1.1 200 OK\\r\\nX: " + std::string(140, 'a'),
      "HTTP/1.1 200 OK\\r\\n\\r\\nContent-Length: 3\\r\\n\\r\\nabc",
  };
  for (const std::string& raw : cases) {
    peer_.script(R"({"GET": [{"raw": ")" + raw + R"("}]})");
    s32 sock = connect();
    int err = 0;
    EXPECT_EQ(receive(sock, 8, true, &err), "") << raw;
    EXPECT_EQ(err, SOCKET_PROXY_BAD_RESPONSE) << raw;
    close(sock);
  }
}

TEST_F(EncapTest, ARecordOfAnotherKindRefusesTraffic) {
  loop_->run([&] {
    s32 sock = -1;
    ASSERT_EQ(socket_proxy_create(&sock, 1), 0);
    void* block = nullptr;
    // The block comes from ob_malloc because closing the socket frees it once it has been
    // inserted. It is zeroed first, so the kind is the only field set.
    ASSERT_EQ(ob_malloc(sizeof(socket_encap_prop), &block), 0);
    std::memset(block, 0, sizeof(socket_encap_prop));
    static_cast<socket_encap_prop*>(block)->kind = 2;
    ASSERT_EQ(insert_socket_encap_prop(sock, static_cast<socket_encap_prop*>(block)), 0);
    char buf[4];
    Rec rec;
    // The refusal is the call's own return value, and all three traffic calls look at the kind.
    EXPECT_EQ(socket_proxy_send(sock, "ab", 2, ProxyLoop::on_send, &rec), -1);
    EXPECT_EQ(socket_proxy_recv(sock, buf, 4, ProxyLoop::on_recv, &rec), -1);
    EXPECT_EQ(socket_proxy_uncomplete_recv(sock, buf, 4, ProxyLoop::on_recv, &rec), -1);
    socket_proxy_close(sock);  // frees the record
  });
}

}  // namespace
