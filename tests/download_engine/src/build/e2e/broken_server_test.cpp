// Downloads through the engine API from servers that misbehave (the scripted server of the HTTP
// pipe tests, one scenario per path), all side by side with the default settings and the real
// clock: each ends with the right file or with a failure within a minute, and none reports
// success with wrong or short bytes.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "http_data_pipe/http_data_pipe.h"

namespace {

using namespace e2e;

constexpr size_t kSize = 100000;  // six data units and a bit
constexpr int kMinuteMs = 60000;

// The scripted server's file: byte i is (i * 2654435761 >> 13) & 0xFF.
std::string served_data() {
  std::string s(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) s[i] = static_cast<char>(((i * 2654435761ull) >> 13) & 0xFF);
  return s;
}

struct Case {
  const char* what;
  const char* scenario;  // null: a port where nothing listens
  bool ok;               // the right file, or a failure
  u32 code;              // the failure code; 0 for any
  u32 other_code = 0;    // another code that may end it (a pipe that started later failed last)
};

const Case kCases[] = {
    {"Content-Length of 2^64 + the size", "overflow_length", false, HTTP_PIPE_ERR_BAD_LENGTH},
    {"two Content-Length values", "two_lengths", false, HTTP_PIPE_ERR_BAD_LENGTH},
    {"a header that never ends", "endless_header", false, HTTP_PIPE_ERR_STATE},
    {"a body at a byte a second", "byte_a_second", false, 0},
    {"404 for good", "status_404", false, 404},
    {"416 for good", "status_416", false, HTTP_PIPE_ERR_RANGE_NOT_SATISFIABLE},
    {"503 for good", "status_503", false, HTTP_PIPE_ERR_SERVER_BUSY},
    {"a redirect to itself", "redirect_loop", false, HTTP_PIPE_ERR_REDIRECT},
    // The pipes that start once the size is known ask for ranges inside the file: the short
    // answer is then shorter than its Content-Range says (9247).
    {"206 answers of less than a unit", "short206", false, HTTP_PIPE_ERR_NOTHING_RECEIVED,
     HTTP_PIPE_ERR_WRONG_CONTENT},
    {"206 answers from the wrong place", "wrong_start206", false, HTTP_PIPE_ERR_RANGE_IGNORED},
    {"a reset half way through every answer", "reset_halfway", false, 0},
    {"a refused connection", nullptr, false, 0},
    {"chunk extensions and a trailer", "chunk_ext", true, 0},
    {"a cookie with attributes", "cookie_attrs", true, 0},
};

TEST(BrokenServers, EachEndsWithTheRightFileOrAFailureWithinAMinute) {
  nbtest::TempDir dir;
  nbtest::HelperProcess server(
      {"/usr/bin/python3",
       nbtest::source_dir() +
           "/tests/download_engine/src/http_data_pipe/pipe/servers/scripted_http_server.py",
       "by_path", dir.file("requests.log"), std::to_string(kSize)});
  ASSERT_TRUE(server.wait_ready());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.ready_port());
  const nbtest::RefusedPort refused_port;
  const std::string refused = "http://127.0.0.1:" + std::to_string(refused_port.port());
  Engine engine;
  ASSERT_TRUE(engine.up());
  ASSERT_EQ(ko_set_max_tasks(16), 0);  // every case at once

  const size_t n = sizeof kCases / sizeof kCases[0];
  std::vector<u32> ids(n, 0);
  std::vector<t_ko_task_info> last(n);
  std::vector<bool> ended(n, false);
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; ++i) {
    const Case& c = kCases[i];
    const std::string name = "case" + std::to_string(i) + ".bin";
    const std::string url =
        c.scenario != nullptr ? base + "/" + c.scenario + "/f.bin" : refused + "/f.bin";
    ASSERT_EQ(create_task(false, url, dir.path(), name, &ids[i]), 0) << c.what;
    ASSERT_EQ(ko_start_task(ids[i]), 0) << c.what;
  }
  std::vector<int> seconds(n, -1);
  for (size_t left = n; left > 0 && std::chrono::steady_clock::now() - start <
                                        std::chrono::milliseconds(kMinuteMs);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (size_t i = 0; i < n; ++i) {
      if (ended[i]) continue;
      t_ko_task_info info{};
      if (ko_get_task_info(ids[i], &info) != 0) continue;
      last[i] = info;
      if (!finished(info)) continue;
      ended[i] = true;
      seconds[i] = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
      --left;
    }
  }
  const std::string data = served_data();
  const std::vector<std::string> log = nbtest::read_lines(dir.file("requests.log"));
  for (size_t i = 0; i < n; ++i) {
    const Case& c = kCases[i];
    size_t requests = 0;
    if (c.scenario != nullptr) {
      for (const std::string& line : log)
        if (line.find(std::string("path=/") + c.scenario + "/") != std::string::npos) ++requests;
    }
    SCOPED_TRACE(std::string(c.what) + ": " + std::to_string(requests) + " requests, ended after " +
                 std::to_string(seconds[i]) + " s");
    ASSERT_TRUE(ended[i]) << "still running after a minute, state " << last[i]._task_status;
    const std::string copy = dir.file("case" + std::to_string(i) + ".bin");
    if (c.ok) {
      EXPECT_EQ(last[i]._task_status, static_cast<u32>(TASK_S_SUCCESS)) << last[i]._failed_code;
      EXPECT_EQ(nbtest::read_file(copy), data);
    } else {
      EXPECT_EQ(last[i]._task_status, static_cast<u32>(TASK_S_FAILED));
      if (c.code != 0 && c.other_code == 0) {
        EXPECT_EQ(last[i]._failed_code, c.code);
      } else if (c.code != 0) {
        EXPECT_TRUE(last[i]._failed_code == c.code || last[i]._failed_code == c.other_code) << last[i]._failed_code;
      }
      EXPECT_FALSE(exists(copy)) << "a failed download left a finished file";
    }
    EXPECT_EQ(ko_stop_task(ids[i]), 0);
    EXPECT_EQ(ko_delete_task(ids[i]), 0);
  }
}

// A server that holds the file's last bytes (where a content-id part lies) holds nothing else:
// the rest of the file is written while those units are still coming.
TEST(BrokenServers, ASlowTailHoldsNoOtherWrite) {
  constexpr size_t kFile = 4u << 20;
  constexpr u64 kHeld = 32u << 10;  // the bytes sent at a byte a second
  nbtest::TempDir dir;
  nbtest::HelperProcess server(
      {"/usr/bin/python3",
       nbtest::source_dir() +
           "/tests/download_engine/src/http_data_pipe/pipe/servers/scripted_http_server.py",
       "slow_tail", dir.file("requests.log"), std::to_string(kFile)});
  ASSERT_TRUE(server.wait_ready());
  Engine engine;
  ASSERT_TRUE(engine.up());
  u32 id = 0;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.ready_port()) + "/f.bin";
  ASSERT_EQ(create_task(false, url, dir.path(), "tail.bin", &id), 0);
  ASSERT_EQ(ko_start_task(id), 0);
  // Everything but the held bytes arrives, and the writes go on (their flush threshold is
  // at most half of the buffer pool: 1 MiB by default).
  auto arrived = [&](const t_ko_task_info& i) {
    return finished(i) ||
           (i._downloaded_data_size >= kFile - kHeld && i._written_data_size + (1u << 20) >= kFile - kHeld);
  };
  t_ko_task_info last{};
  EXPECT_TRUE(poll_board(id, arrived, &last, kMinuteMs))
      << "written " << last._written_data_size << " of " << kFile << ", received " << last._downloaded_data_size;
  EXPECT_FALSE(finished(last)) << last._task_status << " " << last._failed_code;
  EXPECT_EQ(ko_stop_task(id), 0);
  EXPECT_EQ(ko_delete_task(id), 0);
}

}  // namespace
