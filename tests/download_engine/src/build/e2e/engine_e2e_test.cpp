// Whole downloads through the engine API from nginx on 127.0.0.1: a file arrives over several
// ranged connections and leaves no temporary or resume file; a stopped and deleted download
// continues where it stopped; a cut or corrupt resume file is refused and removed; a cloud
// server handed over with its cookie delivers data; takes per receive larger than the buffer
// pool's largest buffer, and the desktop profile, complete.
#include <algorithm>
#include <set>
#include <string>
#include <thread>

#include "build/engine_profile.h"
#include "e2e_support.h"

namespace {

using namespace e2e;

constexpr size_t kMiB = 1 << 20;

// /files/ at full speed, /rate/ at 1 MB/s per connection (downloads that last a few seconds),
// /slow/ at 128 KB/s (a trickle), /cloud/ only for requests that carry the cookie.
const char* const kLocations =
    "    location /files/ { }\n"
    "    location /rate/ { alias @ROOT@/files/; limit_rate 1m; }\n"
    "    location /slow/ { alias @ROOT@/files/; limit_rate 128k; }\n"
    "    location /cloud/ {\n"
    "      alias @ROOT@/files/;\n"
    "      if ($http_cookie !~ \"token=e2e\") { return 403; }\n"
    "    }\n";

class EngineE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    NBTEST_REQUIRE_NGINX(nginx);
    ASSERT_TRUE(engine.up());
  }

  // A random file of size bytes under /files/; its path.
  std::string serve(const std::string& name, size_t size, unsigned seed) {
    const std::string path = nginx.www("files/" + name);
    EXPECT_TRUE(nbtest::write_file(path, random_bytes(size, seed)));
    return path;
  }
  std::string target(const std::string& name) const { return dir.file(name); }

  // Runs a created task to its end; the last board record.
  t_ko_task_info run_to_end(u32 id, int timeout_ms = 60000) {
    t_ko_task_info info{};
    EXPECT_TRUE(poll_board(id, finished, &info, timeout_ms));
    return info;
  }
  // Creates, starts and runs a task to success, then stops and deletes it; the copy must be the
  // source.
  void download_whole(bool continued, const std::string& url, const std::string& name,
                      const std::string& source) {
    u32 id = 0;
    ASSERT_EQ(create_task(continued, url, dir.path(), name, &id), 0);
    ASSERT_EQ(ko_start_task(id), 0);
    const t_ko_task_info info = run_to_end(id);
    EXPECT_EQ(info._task_status, static_cast<u32>(TASK_S_SUCCESS)) << "failure " << info._failed_code;
    stop_and_delete(id);
    EXPECT_EQ(sha1sum(target(name)), sha1sum(source));
  }
  void stop_and_delete(u32 id) {
    EXPECT_EQ(ko_stop_task(id), 0);
    EXPECT_EQ(ko_delete_task(id), 0);
  }
  // The requests nginx logged after this marker request of the test's own.
  int marker() {
    const std::string path = "/files/marker-" + std::to_string(++markers_);
    EXPECT_EQ(http_get_status(nginx.port(), path), 404);
    for (int i = 0; i < 200; ++i) {
      for (const nbtest::NginxRequest& r : nginx.requests())
        if (r.uri == path) return static_cast<int>(r.connection);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "marker not logged";
    return 0;
  }
  // A task on url that has written at least `bytes`, then stopped and deleted: its files stay.
  // The url is one under /slow/: the first write can come late on a loaded machine (the data
  // waits in memory meanwhile), and the download must not have ended by the stop.
  void interrupt_after(const std::string& url, const std::string& name, u64 bytes) {
    u32 id = 0;
    ASSERT_EQ(create_task(false, url, dir.path(), name, &id), 0);
    ASSERT_EQ(ko_start_task(id), 0);
    t_ko_task_info info{};
    ASSERT_TRUE(poll_board(id, [&](const t_ko_task_info& i) {
      return i._written_data_size >= bytes || finished(i);
    }, &info));
    ASSERT_EQ(info._task_status, static_cast<u32>(TASK_S_RUNNING));
    stop_and_delete(id);
    ASSERT_TRUE(exists(target(name) + ".bv"));
    ASSERT_TRUE(exists(target(name) + ".bv.cfg"));
  }

  nbtest::Nginx nginx{nbtest::NginxOptions{"", kLocations}};
  Engine engine;
  nbtest::TempDir dir;
  int markers_ = 0;
};

TEST_F(EngineE2e, FileArrivesOverSeveralRangedConnections) {
  const std::string source = serve("a.bin", 24 * kMiB + 12345, 1);
  u32 id = 0;
  ASSERT_EQ(create_task(false, nginx.url("/rate/a.bin"), dir.path(), "a.bin", &id), 0);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(ko_start_task(id), 0);
  const t_ko_task_info info = run_to_end(id);
  EXPECT_EQ(info._task_status, static_cast<u32>(TASK_S_SUCCESS)) << "failure " << info._failed_code;
  EXPECT_EQ(info._file_size, 24 * kMiB + 12345);
  EXPECT_EQ(info._percent, 100u);
  stop_and_delete(id);

  EXPECT_EQ(sha1sum(target("a.bin")), sha1sum(source));
  EXPECT_FALSE(exists(target("a.bin.bv")));
  EXPECT_FALSE(exists(target("a.bin.bv.cfg")));
  // nginx logs a request once it is answered; the pipes' last requests may lag a moment.
  std::set<long> ranged;
  for (int i = 0; i < 100 && ranged.size() < 3; ++i) {
    ranged.clear();
    for (const nbtest::NginxRequest& r : nginx.requests())
      if (r.uri == "/rate/a.bin" && r.status == 206 && r.range_start() >= 0) ranged.insert(r.connection);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(ranged.size(), 3u);
  // A bounded request is read to its end: a part of it given to another pipe meanwhile would be
  // asked for twice and cut this connection where the part begins.
  for (const nbtest::NginxRequest& r : nginx.requests()) {
    const size_t dash = r.range.find('-');
    if (r.uri != "/rate/a.bin" || r.range_start() < 0 || dash + 1 >= r.range.size()) continue;
    const u64 asked = std::stoull(r.range.substr(dash + 1)) - static_cast<u64>(r.range_start()) + 1;
    EXPECT_EQ(r.bytes, asked) << r.range << " on connection " << r.connection << " was cut";
  }
}

TEST_F(EngineE2e, StoppedDownloadContinuesWhereItStopped) {
  const std::string source = serve("b.bin", 12 * kMiB, 2);
  ASSERT_NO_FATAL_FAILURE(interrupt_after(nginx.url("/slow/b.bin"), "b.bin", 1));
  const auto written = bvcfg_ranges(target("b.bin.bv.cfg"));
  ASSERT_FALSE(written.empty());
  std::string out;
  EXPECT_EQ(bvcfg_check(target("b.bin.bv.cfg"), target("b.bin.bv"), source, &out), 0) << out;

  const int before = marker();
  ASSERT_NO_FATAL_FAILURE(download_whole(true, nginx.url("/slow/b.bin"), "b.bin", source));

  // Every request of the continued task asks for a range (none fetches the file from its
  // start without one), and none asks again for a byte that the resume file listed as written:
  // no request begins in a listed range, and no bounded one reaches into it. Which bytes the
  // first run wrote depends on which pipe's block was complete first, not always the start.
  std::vector<nbtest::NginxRequest> after;
  for (const nbtest::NginxRequest& r : nginx.requests())
    if (r.connection > before && r.uri == "/slow/b.bin") after.push_back(r);
  ASSERT_FALSE(after.empty());
  for (const nbtest::NginxRequest& r : after) {
    const long long at = r.range_start();
    EXPECT_GE(at, 0) << "a request without a range";
    const size_t dash = r.range.find('-');
    const bool bounded = dash != std::string::npos && dash + 1 < r.range.size();
    const u64 last = bounded ? std::stoull(r.range.substr(dash + 1)) : ~0ull;
    for (const auto& [start, end] : written) {
      EXPECT_FALSE(at >= 0 && static_cast<u64>(at) >= start && static_cast<u64>(at) < end)
          << r.range << " asks again for written bytes " << start << "-" << end;
      EXPECT_FALSE(bounded && at >= 0 && static_cast<u64>(at) < start && last >= start)
          << r.range << " reaches into written bytes " << start << "-" << end;
    }
  }
}

// A resume file that cannot be read: the continued create answers 6159 and removes both files,
// the next one 4199 (nothing to continue), and a new task of the name completes.
TEST_F(EngineE2e, BrokenResumeFileIsRefusedAndRemoved) {
  const std::string source = serve("c.bin", 12 * kMiB, 3);
  struct Damage {
    const char* what;
    void (*apply)(std::string& cfg);
  };
  const Damage damages[] = {
      {"cut after the name", [](std::string& cfg) { cfg.resize(24); }},
      {"unknown version", [](std::string& cfg) { cfg[0] = 7; }},
      {"content-id length 16", [](std::string& cfg) {
         // version, unit size, file size, suffix flag, then three texts and the block size
         size_t at = 17;
         for (int i = 0; i < 3; ++i) {
           u32 n = 0;
           for (int b = 0; b < 4; ++b) n |= static_cast<u32>(static_cast<unsigned char>(cfg[at + b])) << (8 * b);
           at += 4 + n;
         }
         cfg[at + 4] = 16;
       }},
  };
  const std::string cfg_path = target("c.bin.bv.cfg");
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    ASSERT_NO_FATAL_FAILURE(interrupt_after(nginx.url("/slow/c.bin"), "c.bin", 1));
    std::string cfg = nbtest::read_file(cfg_path);
    ASSERT_GT(cfg.size(), 60u);
    d.apply(cfg);
    ASSERT_TRUE(nbtest::write_file(cfg_path, cfg));
    std::string out;
    EXPECT_EQ(bvcfg_check(cfg_path, target("c.bin.bv"), source, &out), 2) << out;

    u32 id = 0;
    EXPECT_EQ(create_task(true, nginx.url("/slow/c.bin"), dir.path(), "c.bin", &id),
              DM_ERR_NO_OLD_FILE);
    EXPECT_FALSE(exists(target("c.bin.bv")));
    EXPECT_FALSE(exists(cfg_path));
    EXPECT_EQ(create_task(true, nginx.url("/slow/c.bin"), dir.path(), "c.bin", &id),
              PT_ERR_NO_OLD_FILE);
  }
  download_whole(false, nginx.url("/files/c.bin"), "c.bin", source);
}

// The origin trickles; the cloud server, which answers 403 to a request without its cookie,
// delivers the file.
TEST_F(EngineE2e, CloudServerWithItsCookieDeliversData) {
  const std::string source = serve("d.bin", 8 * kMiB, 4);
  ASSERT_EQ(http_get_status(nginx.port(), "/cloud/d.bin"), 403);
  u32 id = 0;
  ASSERT_EQ(create_task(false, nginx.url("/slow/d.bin"), dir.path(), "d.bin", &id), 0);
  ASSERT_EQ(ko_start_task(id), 0);
  const std::string url = nginx.url("/cloud/d.bin");
  const std::string cookie = "Cookie: token=e2e";
  t_ko_task_resource res{};
  res._kind = 0;
  res._file_index = -1;
  res._url = url.c_str();
  res._url_len = static_cast<u32>(url.size());
  res._ref_url = "";
  res._cookie = cookie.c_str();
  res._cookie_len = static_cast<u32>(cookie.size());
  ASSERT_EQ(ko_add_task_resource(id, &res), 0);
  const t_ko_task_info info = run_to_end(id);
  EXPECT_EQ(info._task_status, static_cast<u32>(TASK_S_SUCCESS)) << "failure " << info._failed_code;
  stop_and_delete(id);
  EXPECT_EQ(sha1sum(target("d.bin")), sha1sum(source));
  // The cloud server answered ranges, every one of them to a request that carried the cookie.
  int cloud_ok = 0, cloud_refused = 0;
  for (const nbtest::NginxRequest& r : nginx.requests()) {
    if (r.uri != "/cloud/d.bin") continue;
    if (r.status == 200 || r.status == 206) {
      ++cloud_ok;
      EXPECT_NE(r.cookie.find("token=e2e"), std::string::npos) << r.cookie;
    } else if (r.status == 403) {
      ++cloud_refused;
    }
  }
  EXPECT_GT(cloud_ok, 0);
  EXPECT_EQ(cloud_refused, 1);  // the test's own request without the cookie
}

// The units a pipe takes per receive go into one buffer of the pool: a take larger than the
// largest buffer is cut to it (it once waited for a buffer for ever), and the desktop profile's
// large takes and pool deliver the file.
TEST(EngineTakes, TakesBeyondTheLargestBufferAndTheDesktopProfileComplete) {
  nbtest::Nginx nginx;
  NBTEST_REQUIRE_NGINX(nginx);
  const std::string source = nginx.www("files/t.bin");
  ASSERT_TRUE(nbtest::write_file(source, random_bytes(6 * kMiB + 777, 5)));
  u32 n = 0;
  const engine_profile_item* profile = engine_desktop_profile(&n);
  std::vector<std::pair<std::string, std::string>> desktop;
  for (u32 i = 0; i < n; ++i) desktop.emplace_back(profile[i].key, profile[i].value);
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
  } cases[] = {
      {"6 units, 5-unit buffers",
       {{"http_data_pipe.receive_ranges_number", "6"}, {"data_buffer.max_block", "5"}}},
      {"64 units, the built-in pool", {{"http_data_pipe.receive_ranges_number", "64"}}},
      {"the desktop profile", desktop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nbtest::TempDir dir;
    Engine engine{c.settings};
    ASSERT_TRUE(engine.up());
    u32 id = 0;
    ASSERT_EQ(create_task(false, nginx.url("/files/t.bin"), dir.path(), "t.bin", &id), 0);
    ASSERT_EQ(ko_start_task(id), 0);
    t_ko_task_info info{};
    EXPECT_TRUE(poll_board(id, finished, &info));
    EXPECT_EQ(info._task_status, static_cast<u32>(TASK_S_SUCCESS)) << "failure " << info._failed_code;
    EXPECT_EQ(ko_stop_task(id), 0);
    EXPECT_EQ(ko_delete_task(id), 0);
    EXPECT_EQ(sha1sum(dir.file("t.bin")), sha1sum(source));
  }
}

}  // namespace
