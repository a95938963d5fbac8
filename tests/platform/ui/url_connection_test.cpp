// URL connections against nginx and on files.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nb_nginx.h"
#include "platform/ui/url_connection.h"
#include "ui_test_env.h"

namespace {

// Drives URL connections against nginx, on file URLs and against ports that refuse or stay silent,
// and compares the exact order of the delegate calls. Recorder turns the callbacks into short
// texts in one log and gathers body bytes apart from them, so the number of data chunks never
// changes a log. The callbacks come while the main loop turns, and run() turns it until the
// recorder's last entry is an ending. UiEnv installs that loop, so it must stand before a
// connection starts.
class Recorder : public ui::UrlConnectionDelegate {
 public:
  void connectionDidReceiveResponse(ui::UrlConnection&, const ui::UrlResponse& r) override {
    log.push_back("response " + std::to_string(r.statusCode) + " " + r.mimeType);
  }
  void connectionDidReceiveData(ui::UrlConnection&, std::string_view b) override { data.append(b); }
  void connectionDidFailWithError(ui::UrlConnection&, const ui::UrlError& e) override {
    log.push_back("fail " + std::to_string(e.code));
  }
  void connectionDidFinishLoading(ui::UrlConnection&) override { log.push_back("finish"); }
  // False turns the caching down. The entry shows that the question was asked, which the HTTP
  // cases expect and the file case does not.
  bool connectionWillCacheResponse(ui::UrlConnection&, const ui::UrlResponse&) override {
    log.push_back("will cache");
    return false;
  }
  // rfind with position 0 is a prefix test, so "fail -1004" counts as an ending whatever its code.
  bool ended() const { return !log.empty() && (log.back() == "finish" || log.back().rfind("fail", 0) == 0); }
  std::vector<std::string> log;
  std::string data;
};

std::string pngBytes() {
  // The length is given because the bytes hold zeros: without it the string would end at the first
  // one, after 8 bytes.
  return std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x02\0\0\0\x03\x08\x02\0\0\0\0\0\0\0"
                     "\0\0\0\0IEND\xae\x42\x60\x82",
                     45);
}

class UrlConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NBTEST_REQUIRE_NGINX(nginx);
    ASSERT_TRUE(nbtest::write_file(nginx.www("files/p.png"), pngBytes()));
    ASSERT_TRUE(nbtest::write_file(nginx.www("files/t.txt"), "中文 text"));
  }
  // A timeout here returns from run() alone; the calling test goes on to its own checks.
  void run(Recorder& r) { ASSERT_TRUE(env.loop->runUntil([&] { return r.ended(); }, 30)); }
  uitest::UiEnv env;
  nbtest::Nginx nginx{nbtest::NginxOptions{"", "    types { text/plain txt; text/html html; image/png png; }\n"}};
};

TEST_F(UrlConnectionTest, StatusAndMimeTypeReachTheDelegate) {
  struct Case {
    const char* path;
    std::vector<std::string> log;
  } cases[] = {
      {"/files/p.png", {"response 200 image/png", "will cache", "finish"}},
      {"/files/t.txt", {"response 200 text/plain", "will cache", "finish"}},
      {"/files/missing.png", {"response 404 text/html", "will cache", "finish"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Recorder r;
    auto conn = ui::UrlConnection::start(ui::UrlRequest(*ui::Url::parse(nginx.url(c.path)), 10), &r);
    // Starting must not call the delegate from inside start().
    EXPECT_TRUE(r.log.empty());
    run(r);
    EXPECT_EQ(r.log, c.log);
  }
  ui::UrlCache::shared().removeAllCachedResponses();
  // At least 1, not exactly 1: UiEnv does not reset this shared cache, so earlier removals may be
  // counted too.
  EXPECT_GE(ui::UrlCache::shared().removals(), 1);
}

TEST_F(UrlConnectionTest, AFilePictureAndAMissingFile) {
  Recorder r;
  auto conn = ui::UrlConnection::start(ui::UrlRequest(ui::Url::fileURLWithPath(nginx.www("files/p.png"))), &r);
  run(r);
  EXPECT_EQ(r.log, (std::vector<std::string>{"response 0 image/png", "finish"}));
  EXPECT_EQ(r.data, pngBytes());
  Recorder missing;
  auto c2 = ui::UrlConnection::start(ui::UrlRequest(ui::Url::fileURLWithPath(nginx.www("files/none.png"))), &missing);
  run(missing);
  EXPECT_EQ(missing.log, (std::vector<std::string>{"fail -1100"}));
}

TEST_F(UrlConnectionTest, FailuresComeOnceAndNothingAfterCancel) {
  const nbtest::RefusedPort refused_port;
  int port = refused_port.port();
  Recorder refused;
  auto c1 = ui::UrlConnection::start(
      ui::UrlRequest(*ui::Url::parse("http://127.0.0.1:" + std::to_string(port) + "/"), 10), &refused);
  run(refused);
  // Turns the loop once more after the ending, so that a second failure would show up in the log.
  env.loop->runUntilIdle();
  EXPECT_EQ(refused.log, (std::vector<std::string>{"fail -1004"}));

  uitest::SilentServer server;
  ASSERT_GT(server.port(), 0);
  std::string silent = server.url();
  Recorder quiet;
  auto c2 = ui::UrlConnection::start(ui::UrlRequest(*ui::Url::parse(silent), 10.0), &quiet);
  env.advance(10);
  // The first step reaches the 10 s timeout on the virtual clock; this one shows that the failure
  // is not repeated.
  env.advance(30);
  EXPECT_EQ(quiet.log, (std::vector<std::string>{"fail -1001"}));

  Recorder cancelled;
  auto c3 = ui::UrlConnection::start(ui::UrlRequest(*ui::Url::parse(nginx.url("/files/t.txt")), 10), &cancelled);
  c3->cancel();
  Recorder later;
  auto c4 = ui::UrlConnection::start(ui::UrlRequest(*ui::Url::parse(nginx.url("/files/t.txt")), 10), &later);
  run(later);  // the second one's whole load has come meanwhile
  env.loop->runUntilIdle();
  EXPECT_TRUE(cancelled.log.empty());
}

}  // namespace
