// The HTTP pipe against python3's http.server (HTTP/1.0, no ranges) and against the scripted
// server for what no real server does on demand: chunked bodies split in odd places or with
// bad size lines or extensions, lengths that cannot be right, bodies cut by a close,
// close-delimited bodies, headers split across writes,
// wrong 206 answers, a whole file for a bounded range, credentials across a redirect to
// another port, and a redirect loop.
#include <gtest/gtest.h>

#include "pipe_harness.h"

namespace {

using namespace pipetest;

class ScriptedPipe : public ::testing::Test {
 protected:
  nbtest::TempDir dir;
  Loop loop;
  Sink sink;
};

// One scenario of the scripted server serving `size` bytes, with a sink of its own and a pipe
// on /f.bin (closed first when the scenario goes).
struct Scenario {
  nbtest::TempDir logs;
  Scripted server;
  Sink sink;
  PipeRun run;
  Scenario(Loop& loop, const char* name, size_t size)
      : server(logs, name, size), run(loop, sink, server.url("/f.bin")) {}
};

TEST_F(ScriptedPipe, HttpServerGivesTheWholeFileInOneRequest) {
  std::string data = make_data(70000);
  ASSERT_TRUE(nbtest::write_file(dir.file("f.bin"), data));
  Server server({"/usr/bin/python3", servers_dir() + "/plain_http_server.py", dir.path()});
  ASSERT_GT(server.port, 0);
  PipeRun run(loop, sink, server.url("/f.bin"));
  run.start();
  ASSERT_TRUE(run.wait_done(data.size()));
  ASSERT_FALSE(run.failed()) << run.error();
  EXPECT_EQ(sink.assembled(), data);
  EXPECT_EQ(sink.sizes_set, std::vector<u64>{data.size()});
}

TEST_F(ScriptedPipe, HttpServerFailsARangeNotAtZero) {
  std::string data = make_data(70000);
  ASSERT_TRUE(nbtest::write_file(dir.file("f.bin"), data));
  Server server({"/usr/bin/python3", servers_dir() + "/plain_http_server.py", dir.path()});
  ASSERT_GT(server.port, 0);
  sink.file_size = data.size();
  PipeRun run(loop, sink, server.url("/f.bin"));
  run.start_with({2, 1});
  ASSERT_TRUE(run.wait_failed());
  EXPECT_EQ(run.error(), HTTP_PIPE_ERR_RANGE_IGNORED);
  EXPECT_TRUE(sink.puts.empty());
}

// Also with extensions on the size lines (skipped) and a trailer behind the last chunk.
TEST_F(ScriptedPipe, ChunkedBodiesDecodeTheSameHoweverTheirSizeLinesAreSplit) {
  constexpr size_t kSize = 41000;
  std::string data = make_data(kSize);
  for (const char* scenario :
       {"chunked_whole", "chunked_split", "chunked_small_lines", "chunk_ext", "chunk_ext_split"}) {
    SCOPED_TRACE(scenario);
    Scenario sc(loop, scenario, kSize);
    ASSERT_GT(sc.server.port, 0);
    sc.run.start();
    ASSERT_TRUE(sc.run.wait_done(kSize));
    ASSERT_FALSE(sc.run.failed()) << sc.run.error();
    EXPECT_EQ(sc.sink.assembled(), data);
    EXPECT_EQ(sc.sink.sizes_set, std::vector<u64>{kSize});  // learned from the data
  }
}

TEST_F(ScriptedPipe, BadChunkSizeLinesGive9251) {
  // A size of 16 characters, one of nine digits, an extension beyond the 4 KiB line bound.
  for (const char* scenario : {"chunk_long_line", "chunk_9digit", "chunk_ext_long"}) {
    SCOPED_TRACE(scenario);
    Scenario sc(loop, scenario, 8192);
    ASSERT_GT(sc.server.port, 0);
    sc.run.start();
    ASSERT_TRUE(sc.run.wait_failed());
    EXPECT_EQ(sc.run.error(), HTTP_PIPE_ERR_BAD_CHUNK);
    EXPECT_TRUE(sc.sink.puts.empty());
  }
}

TEST_F(ScriptedPipe, ChunkedBodyCutByACloseKeepsItsBytesButSetsNoSize) {
  constexpr size_t kSize = 41000;  // nine chunks of 5,000; the server sends four and closes
  Scripted server(dir, "chunk_cut", kSize);
  ASSERT_GT(server.port, 0);
  PipeRun run(loop, sink, server.url("/f.bin"));
  run.start();
  ASSERT_TRUE(run.wait_failed());
  EXPECT_EQ(run.error(), HTTP_PIPE_ERR_PEER_CLOSED);
  EXPECT_TRUE(sink.sizes_set.empty());
  EXPECT_EQ(sink.assembled(), make_data(20000));
}

int g_size_after_data = 0;

TEST_F(ScriptedPipe, CloseDelimitedBodyPutsUnitThenRestAndLearnsTheSize) {
  http_pipe_hooks hooks{};
  hooks.get_task = [](data_pipe*) { return reinterpret_cast<download_task*>(&g_size_after_data); };
  hooks.pt_is_shub_ok = [](download_task*) -> s32 { return 1; };  // the stand-in task is no task
  hooks.pt_get_file_size_after_data = [](download_task*) -> s32 {
    ++g_size_after_data;
    return 0;
  };
  loop.run([&] { http_pipe_set_hooks(&hooks); });
  Scripted server(dir, "close_body", 20000);
  ASSERT_GT(server.port, 0);
  PipeRun run(loop, sink, server.url("/f.bin"));
  run.start_with({0, 2});
  ASSERT_TRUE(run.wait_failed());
  EXPECT_EQ(run.error(), HTTP_PIPE_ERR_PEER_CLOSED);
  ASSERT_EQ(sink.puts.size(), 2u);
  EXPECT_EQ(sink.puts[0].r._index, 0u);
  EXPECT_EQ(sink.puts[0].bytes.size(), 16384u);
  EXPECT_EQ(sink.puts[1].r._index, 1u);
  EXPECT_EQ(sink.puts[1].r._num, 1u);
  EXPECT_EQ(sink.puts[1].bytes.size(), 3616u);
  EXPECT_EQ(sink.assembled(), make_data(20000));
  EXPECT_EQ(sink.sizes_set, std::vector<u64>{20000});
  EXPECT_EQ(g_size_after_data, 1);  // the task hears that the size came from the data
}

TEST_F(ScriptedPipe, HeaderSplitAcrossWritesStillGivesTheRange) {
  constexpr size_t kSize = 60000;
  Scripted server(dir, "split_header", kSize);
  ASSERT_GT(server.port, 0);
  sink.file_size = kSize;
  sink.next_ranges = {{1, 2}};
  PipeRun run(loop, sink, server.url("/f.bin"));
  run.start();
  ASSERT_TRUE(run.wait_done(2 * 16384));
  ASSERT_FALSE(run.failed()) << run.error();
  std::string want = make_data(kSize).substr(16384, 2 * 16384);
  EXPECT_EQ(sink.assembled().substr(16384), want);
}

TEST_F(ScriptedPipe, WrongPartialAnswersGive9250) {
  constexpr size_t kSize = 80000;
  for (const char* scenario : {"long206", "wrong_start206"}) {
    SCOPED_TRACE(scenario);
    Scenario sc(loop, scenario, kSize);
    ASSERT_GT(sc.server.port, 0);
    sc.sink.file_size = kSize;
    sc.run.start_with({1, 1});
    ASSERT_TRUE(sc.run.wait_failed());
    EXPECT_EQ(sc.run.error(), HTTP_PIPE_ERR_RANGE_IGNORED);
    EXPECT_EQ(sc.run.res->_is_support_range, 0u);
    EXPECT_TRUE(sc.sink.puts.empty());
  }
}

// A Content-Length of 2^64 + the size, or the size and then half of it: nobody knows where the
// body ends, so nothing of it is taken.
TEST_F(ScriptedPipe, LengthsThatCannotBeRightGive9233) {
  constexpr size_t kSize = 50000;
  for (const char* scenario : {"overflow_length", "two_lengths"}) {
    SCOPED_TRACE(scenario);
    Scenario sc(loop, scenario, kSize);
    ASSERT_GT(sc.server.port, 0);
    sc.run.start();
    ASSERT_TRUE(sc.run.wait_failed());
    EXPECT_EQ(sc.run.error(), HTTP_ERR_BAD_LENGTH);
    EXPECT_TRUE(sc.sink.puts.empty());
    EXPECT_TRUE(sc.sink.sizes_set.empty());
  }
}

TEST_F(ScriptedPipe, TotalAsteriskSetsNoSize) {
  constexpr size_t kSize = 50000;
  Scripted server(dir, "total_star", kSize);
  ASSERT_GT(server.port, 0);
  sink.file_size = kSize;
  sink.next_ranges = {{0, 1}, {1, 1}};
  PipeRun run(loop, sink, server.url("/f.bin"));
  run.start();
  ASSERT_TRUE(run.wait_done(2 * 16384));
  ASSERT_FALSE(run.failed()) << run.error();
  EXPECT_EQ(sink.assembled(), make_data(2 * 16384));
  EXPECT_TRUE(sink.sizes_set.empty());
}

TEST_F(ScriptedPipe, WholeFileToABoundedRangeIsNotFollowedOnTheSameConnection) {
  constexpr size_t kSize = 100000;
  Scripted server(dir, "whole200", kSize);
  ASSERT_GT(server.port, 0);
  sink.file_size = kSize;
  sink.next_ranges = {{0, 1}, {1, 1}};
  PipeRun run(loop, sink, server.url("/f.bin"));
  run.start();
  ASSERT_TRUE(run.wait_failed());
  EXPECT_EQ(run.error(),
            HTTP_PIPE_ERR_RANGE_IGNORED);  // the second answer starts at 0, not where it was asked
  ASSERT_EQ(sink.puts.size(), 1u);
  EXPECT_EQ(sink.puts[0].bytes, make_data(16384));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].substr(0, 7), "conn=1 ");
  EXPECT_EQ(requests[1].substr(0, 7), "conn=2 ");
}

// An HTTP/1.0 server that does not say keep-alive closes after each answer: the next range goes
// on a new connection (asking on the old one would fail); one that says keep-alive keeps it.
TEST_F(ScriptedPipe, Http10KeepsTheConnectionOnlyWhenItSaysKeepAlive) {
  constexpr size_t kSize = 50000;
  for (const char* scenario : {"http10", "http10_keepalive"}) {
    SCOPED_TRACE(scenario);
    Scenario sc(loop, scenario, kSize);
    ASSERT_GT(sc.server.port, 0);
    sc.sink.file_size = kSize;
    sc.sink.next_ranges = {{0, 1}, {1, 1}};
    sc.run.start();
    ASSERT_TRUE(sc.run.wait_done(2 * 16384));
    ASSERT_FALSE(sc.run.failed()) << sc.run.error();
    EXPECT_EQ(sc.sink.assembled(), make_data(2 * 16384));
    auto requests = sc.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const bool kept = std::string(scenario) == "http10_keepalive";
    EXPECT_EQ(requests[1].substr(0, 7), kept ? "conn=1 " : "conn=2 ");
  }
}

TEST_F(ScriptedPipe, CredentialsDoNotFollowARedirectToAnotherPort) {
  constexpr size_t kSize = 30000;
  Scripted server(dir, "auth_redirect", kSize);
  ASSERT_GT(server.port, 0);
  sink.file_size = kSize;
  sink.next_ranges = {{0, 2}};
  std::string url = "http://user:secret@127.0.0.1:" + std::to_string(server.port) + "/f.bin";
  PipeRun run(loop, sink, url);
  run.start();
  ASSERT_TRUE(run.wait_done(kSize));
  ASSERT_FALSE(run.failed()) << run.error();
  EXPECT_EQ(sink.assembled(), make_data(kSize));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find("auth=Basic dXNlcjpzZWNyZXQ="), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find("port=" + std::to_string(server.second_port)), std::string::npos);
  EXPECT_NE(requests[1].find("auth=-"), std::string::npos) << requests[1];
}

TEST_F(ScriptedPipe, RedirectLoopEndsIn9237) {
  Scripted server(dir, "redirect_loop", 1000);
  ASSERT_GT(server.port, 0);
  PipeRun run(loop, sink, server.url("/f.bin"));
  run.start();
  ASSERT_TRUE(run.wait_failed());
  EXPECT_EQ(run.error(), HTTP_ERR_BAD_REDIRECT);
  EXPECT_EQ(server.requests().size(), 21u);  // the request and 20 redirects followed
}

}  // namespace

namespace {

struct MiniClient {
  std::vector<std::string> blocks{"a=1&", "b=2"};
  size_t next = 0;
  u32 sent = 0;
  bool first = true;
  std::vector<s32> statuses;
};
MiniClient g_mini;

TEST_F(ScriptedPipe, MiniHttpPipePostsItsBlocksAndHandsOverTheHeader) {
  Scripted server(dir, "echo_post", 100);
  ASSERT_GT(server.port, 0);
  g_mini = MiniClient{};
  http_pipe_hooks hooks{};
  hooks.mini_http_get_post_data = [](data_pipe*, char** data, u32* len) -> s32 {
    if (g_mini.next >= g_mini.blocks.size()) {
      *data = nullptr;
      *len = 0;
      return 0;
    }
    std::string& b = g_mini.blocks[g_mini.next++];
    *data = b.data();
    *len = (u32)b.size();
    return 0;
  };
  hooks.mini_http_notify_sent_data = [](data_pipe*, u32 bytes, u32* all_sent) -> s32 {
    // The first send carries the request header too: only the POST data counts.
    u32 first_len = (u32)g_mini.blocks[0].size();
    g_mini.sent += g_mini.first && bytes > first_len ? first_len : bytes;
    g_mini.first = false;
    *all_sent = g_mini.sent >= 7 ? 1 : 0;
    return 0;
  };
  hooks.mini_http_set_header = [](data_pipe*, http_respn_header* h, s32 status) -> s32 {
    g_mini.statuses.push_back(status);
    EXPECT_EQ(h->_content_length, 7u);
    return 0;
  };
  loop.run([&] { http_pipe_set_hooks(&hooks); });
  PipeRun run(loop, sink, server.url("/post"), 1,
              [](http_resource* res) { http_resource_set_post_content_len(res, 7); });
  loop.run([&] { run.pipe->_owner_value = 9; });
  run.start();
  ASSERT_TRUE(run.wait_done(7));
  ASSERT_FALSE(run.failed()) << run.error();
  EXPECT_EQ(sink.assembled(), "a=1&b=2");
  EXPECT_EQ(g_mini.statuses, std::vector<s32>{200});
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1], "post ctype=application/x-www-form-urlencoded body=a=1&b=2");
}

}  // namespace
