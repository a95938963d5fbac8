// The HTTP pipe against nginx on 127.0.0.1 with the repository's configuration: ranges over
// kept connections, redirects with cookies, a redirect to FTP, path encodings, servers that
// ignore ranges or close every connection, web pages in place of files, busy servers.
#include <gtest/gtest.h>

#include "connect_manager/resource.h"
#include "nb_test_support.h"
#include "pipe_harness.h"

namespace {

using namespace pipetest;

constexpr size_t kSize = 200000;  // 12 full units and 3,392 bytes

class NginxPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    NBTEST_REQUIRE_NGINX(nginx);
    data = make_data(kSize);
    ASSERT_TRUE(nbtest::write_file(nginx.www("files/a.bin"), data));
  }
  Nginx nginx;
  Loop loop;
  Sink sink;
  std::string data;
};

// Connection numbers of the requests in the access log.
std::vector<std::string> connections(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  for (const std::string& line : log) out.push_back(line.substr(0, line.find(' ')));
  return out;
}

TEST_F(NginxPipe, RangesOverOneKeptConnectionPutExactlyTheFile) {
  sink.file_size = kSize;
  sink.next_ranges = {{0, 1}, {1, 3}, {4, 2}, {6, 7}};
  PipeRun run(loop, sink, nginx.url("/files/a.bin"));
  run.start();
  ASSERT_TRUE(run.wait_done(kSize));
  ASSERT_FALSE(run.failed()) << run.error();
  EXPECT_EQ(sink.assembled(), data);
  auto log = nginx.log();
  ASSERT_EQ(log.size(), 4u);
  auto conns = connections(log);
  EXPECT_EQ(conns, std::vector<std::string>(4, conns[0]));
  EXPECT_NE(log[0].find("\"bytes=0-16383\""), std::string::npos) << log[0];
  EXPECT_NE(log[3].find("\"bytes=98304-\""), std::string::npos) << log[3];
}

std::vector<std::string>* g_states = nullptr;

// Every change of the connection state goes through the one setter: the trace sees a kept
// connection go from range to range without a new connect.
TEST_F(NginxPipe, TwoRangesOverAKeptConnectionWalkTheStatesOnce) {
  sink.file_size = kSize;
  sink.next_ranges = {{0, 1}, {1, 12}};
  std::vector<std::string> states;
  loop.run([&] {
    g_states = &states;
    http_pipe_set_state_trace([](const data_pipe*, s32 from, s32 to) {
      g_states->push_back(std::string(http_pipe_conn_state_name(from)) + " -> " +
                          http_pipe_conn_state_name(to));
    });
  });
  {
    PipeRun run(loop, sink, nginx.url("/files/a.bin"));
    run.start();
    ASSERT_TRUE(run.wait_done(kSize));
    ASSERT_FALSE(run.failed()) << run.error();
  }
  loop.run([&] {
    http_pipe_set_state_trace(nullptr);
    g_states = nullptr;
  });
  const std::vector<std::string> expected = {
      "none -> connecting",     "connecting -> connected", "connected -> sending",
      "sending -> receiving",   "receiving -> range done", "range done -> sending",
      "sending -> receiving",   "receiving -> range done", "range done -> none"};  // the close
  EXPECT_EQ(states, expected);
}

TEST_F(NginxPipe, EveryRangeReconnectsWhenTheServerClosesConnections) {
  sink.file_size = kSize;
  sink.next_ranges = {{0, 2}, {2, 2}, {4, 9}};
  PipeRun run(loop, sink, nginx.url("/close/a.bin"));
  run.start();
  ASSERT_TRUE(run.wait_done(kSize));
  ASSERT_FALSE(run.failed()) << run.error();
  EXPECT_EQ(sink.assembled(), data);
  auto conns = connections(nginx.log());
  ASSERT_EQ(conns.size(), 3u);
  EXPECT_NE(conns[0], conns[1]);
  EXPECT_NE(conns[1], conns[2]);
}

// The cookies go back without their attributes (Path, HttpOnly, Max-Age).
TEST_F(NginxPipe, RedirectsReconnectWithTheSetCookiePairs) {
  struct Case {
    const char* path;
    const char* cookie;
  };
  for (const Case& c : {Case{"/r/abs", "sid=abs42; lang=en"}, Case{"/r/rel", "sid=rel42"}}) {
    SCOPED_TRACE(c.path);
    Sink fresh;
    PipeRun run(loop, fresh, nginx.url(c.path));
    run.start();
    ASSERT_TRUE(run.wait_done(kSize));
    ASSERT_FALSE(run.failed()) << run.error();
    EXPECT_EQ(fresh.assembled(), data);
    EXPECT_EQ(fresh.sizes_set, std::vector<u64>{kSize});
    auto log = nginx.log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_NE(log[log.size() - 2].find(c.path), std::string::npos);
    EXPECT_NE(log.back().find(std::string("\"/files/a.bin\" \"") + c.cookie + "\""),
              std::string::npos)
        << log.back();
    run.close();
  }
}

struct FtpCall {
  std::string url;
  u32 origin = 0;
  int calls = 0;
};
FtpCall g_ftp;

TEST_F(NginxPipe, RedirectToFtpGoesToTheTaskAndAbandonsTheResource) {
  http_pipe_hooks hooks{};
  hooks.get_task = [](data_pipe*) { return reinterpret_cast<download_task*>(&g_ftp); };
  hooks.dt_add_server_resource = [](download_task*, s32, const char* url, u32 len, const char*,
                                    u32, u32 origin, u32) -> s32 {
    g_ftp.url.assign(url, len);
    g_ftp.origin = origin;
    ++g_ftp.calls;
    return 0;
  };
  loop.run([&] { http_pipe_set_hooks(&hooks); });
  PipeRun run(loop, sink, nginx.url("/r/ftp"));
  run.start();
  ASSERT_TRUE(run.wait_failed());
  EXPECT_EQ(run.error(), HTTP_PIPE_ERR_REDIRECT_TO_FTP);
  EXPECT_EQ(g_ftp.calls, 1);
  EXPECT_EQ(g_ftp.url, "ftp://127.0.0.1:2121/pub/a.bin");
  EXPECT_EQ(g_ftp.origin, 1u);
  EXPECT_EQ(get_resource_state(&run.res->_base), (u32)RESOURCE_ABANDON);
  EXPECT_TRUE(sink.puts.empty());
}

TEST_F(NginxPipe, NotFoundIsRetriedWithTheNextPathEncoding) {
  // The file's name is GBK on disk; the URL carries it as escaped UTF-8.
  ASSERT_TRUE(nbtest::write_file(nginx.www("files/\xD6\xD0\xCE\xC4.bin"), data));
  PipeRun run(loop, sink, nginx.url("/files/%E4%B8%AD%E6%96%87.bin"));
  run.start();
  ASSERT_TRUE(run.wait_done(kSize));
  ASSERT_FALSE(run.failed()) << run.error();
  EXPECT_EQ(sink.assembled(), data);
  auto log = nginx.log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_NE(log.front().find(" 404 "), std::string::npos) << log.front();
  EXPECT_NE(log.back().find(" 200 "), std::string::npos) << log.back();
}

TEST_F(NginxPipe, NotFoundAfterEveryEncodingFailsWith404) {
  struct Case {
    const char* path;
    size_t min_tries;
    size_t max_tries;
  };
  // A plain path has no other encoding; an escaped non-ASCII one is tried in each it has.
  for (const Case& c : {Case{"/files/missing.bin", 1, 1},
                        Case{"/files/%E4%B8%AD%E6%97%A0.bin", 2, 10}}) {
    SCOPED_TRACE(c.path);
    Sink fresh;
    PipeRun run(loop, fresh, nginx.url(c.path));
    size_t before = nginx.log().size();
    run.start();
    ASSERT_TRUE(run.wait_failed());
    EXPECT_EQ(run.error(), 404u);
    // nginx writes a request's log line after its answer: wait for the fewest the case expects.
    EXPECT_TRUE(nbtest::eventually([&] { return nginx.log().size() - before >= c.min_tries; }));
    size_t tries = nginx.log().size() - before;
    EXPECT_GE(tries, c.min_tries);
    EXPECT_LE(tries, c.max_tries);
    run.close();
  }
}

TEST_F(NginxPipe, ServerWithoutRangesFailsARangeNotAtZeroAndLosesRangeSupport) {
  sink.file_size = kSize;
  PipeRun run(loop, sink, nginx.url("/noranges/a.bin"));
  run.start_with({3, 2});
  ASSERT_TRUE(run.wait_failed());
  EXPECT_EQ(run.error(), HTTP_PIPE_ERR_RANGE_IGNORED);
  EXPECT_EQ(run.res->_is_support_range, 0u);
  EXPECT_EQ(run.pipe->_is_support_range, 0u);
  EXPECT_TRUE(sink.puts.empty());
}

TEST_F(NginxPipe, WebPageForABinaryNameFailsBeforeAnyPut) {
  ASSERT_TRUE(nbtest::write_file(nginx.www("pages/setup.exe"),
                                 "<!DOCTYPE html>\n<html><body>please log in</body></html>\n"));
  PipeRun run(loop, sink, nginx.url("/pages/setup.exe"));
  run.start();
  ASSERT_TRUE(run.wait_failed());
  EXPECT_EQ(run.error(), HTTP_PIPE_ERR_WRONG_CONTENT);
  EXPECT_TRUE(sink.puts.empty());
  EXPECT_EQ(get_resource_state(&run.res->_base), (u32)RESOURCE_ABANDON);
}

int g_origin_mode = -1;

TEST_F(NginxPipe, BusyServerGives9262AndTheLastRetryLeavesOriginMode) {
  http_pipe_hooks hooks{};
  hooks.get_task = [](data_pipe*) { return reinterpret_cast<download_task*>(&g_origin_mode); };
  hooks.pt_set_origin_mode = [](download_task*, u32 mode) -> s32 {
    g_origin_mode = (int)mode;
    return 0;
  };
  loop.run([&] { http_pipe_set_hooks(&hooks); });
  for (u32 retries : {0u, 2u}) {
    SCOPED_TRACE(retries);
    g_origin_mode = -1;
    Sink fresh;
    PipeRun run(loop, fresh, nginx.url("/busy"), 1,
                [&](http_resource* res) { res->_base._retry_time = retries; });
    run.start();
    ASSERT_TRUE(run.wait_failed());
    EXPECT_EQ(run.error(), HTTP_PIPE_ERR_SERVER_BUSY);
    EXPECT_EQ(run.res->_base._err_code, HTTP_PIPE_ERR_SERVER_BUSY);
    EXPECT_EQ(g_origin_mode, retries == 2 ? 0 : -1);  // the third of three tries
    run.close();
  }
}

TEST_F(NginxPipe, ContentDispositionNamesTheFile) {
  sink.file_size = kSize;
  sink.next_ranges = {{0, 13}};
  PipeRun run(loop, sink, nginx.url("/cd/a.bin"));
  run.start();
  ASSERT_TRUE(run.wait_done(kSize));
  ASSERT_FALSE(run.failed()) << run.error();
  EXPECT_EQ(sink.assembled(), data);
  ASSERT_NE(run.res->_server_return_name, nullptr);
  EXPECT_STREQ(run.res->_server_return_name, "report.bin");
}

}  // namespace

namespace {

TEST_F(NginxPipe, CloseAtAnyStageWaitsForItsOperationsAndReturnsEveryBuffer) {
  // 0: while connecting; 1..3: after that many puts, with a receive outstanding.
  for (int stage = 0; stage <= 3; ++stage) {
    SCOPED_TRACE(stage);
    Sink fresh;
    fresh.file_size = kSize;
    PipeRun run(loop, fresh, nginx.url("/files/a.bin"));
    if (stage == 0) {
      loop.run([&] {
        range all{0, 13};
        ASSERT_EQ(http_pipe_change_ranges(run.pipe, &all), 0);
        ASSERT_EQ(http_pipe_get_conn_state(run.pipe), HTTP_CONN_CONNECTING);
      });
    } else {
      run.start_with({0, 13});
      ASSERT_TRUE(loop.wait_until([&] { return fresh.puts.size() >= (size_t)stage; }));
    }
    run.close();  // checks that the record goes and no buffer is left out
  }
}

}  // namespace

namespace {

TEST_F(NginxPipe, CustomRequestTextIsSentAsItStands) {
  PipeRun run(loop, sink, nginx.url("/files/a.bin"));
  std::string text = "GET /files/a.bin?custom=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  loop.run([&] { ASSERT_EQ(http_pipe_set_request(run.pipe, text.data(), (u32)text.size()), 0); });
  run.start();
  ASSERT_TRUE(run.wait_done(kSize));
  ASSERT_FALSE(run.failed()) << run.error();
  EXPECT_EQ(sink.assembled(), data);
  auto log = nginx.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("\"-\" \"/files/a.bin?custom=1\""), std::string::npos) << log[0];
}

}  // namespace

namespace {

// Closes the pipe on the loop thread at a moment when a body receive is in flight, many times:
// the buffer the receive fills must stay lent until the receive (or its cancellation) is back,
// and go back to the interface only then.
TEST_F(NginxPipe, CloseWhileABodyReceiveIsInFlightReturnsTheBufferOnlyAfterIt) {
  constexpr size_t kBig = 8 << 20;
  ASSERT_TRUE(nbtest::write_file(nginx.www("files/big.bin"), make_data(kBig)));
  for (int i = 0; i < 25; ++i) {
    SCOPED_TRACE(i);
    Sink fresh;
    fresh.file_size = kBig;
    fresh.discard = true;
    PipeRun run(loop, fresh, nginx.url("/files/big.bin"));
    u32 error = 0;  // the record is gone once closed: read it before
    ASSERT_TRUE(run.while_receiving(kBig, [&] { EXPECT_EQ(http_pipe_close(run.pipe), 0); },
                                    &error))
        << error;
    EXPECT_TRUE(loop.wait_until([] { return http_pipe_records_in_use() == 0; }));
    loop.run([&] {
      EXPECT_EQ(fresh.buffers_out, 0);
      EXPECT_LT(fresh.put_bytes, kBig);
      http_resource_destroy(&run.res);
    });
    run.pipe = nullptr;
  }
}

}  // namespace
