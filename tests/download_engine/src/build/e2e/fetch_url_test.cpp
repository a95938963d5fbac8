// nb_fetch against nginx with URLs as the wider world writes them: a URL that names another one
// in its query goes nowhere but to its own scheme's refusal, and a fragment never reaches the
// request line or the file name.
#include <sys/stat.h>

#include <string>

#include "e2e_support.h"

namespace {

using namespace e2e;

struct FetchUrl : ::testing::Test {
  void SetUp() override {
    NBTEST_REQUIRE_NGINX(nginx);
    ASSERT_TRUE(exists(Fetch::binary())) << Fetch::binary();
    ASSERT_TRUE(nbtest::write_file(nginx.www("files/f.zip"), random_bytes(300000, 23)));
    ASSERT_EQ(mkdir(dir.file("dl").c_str(), 0755), 0);
  }
  // Runs nb_fetch on the URL into dl/; its exit code, its output in *out.
  int fetch(const std::string& url, std::string* out) {
    const std::string path = dir.file("fetch.out");
    Fetch f({"-l", dir.file("log.conf"), url, dir.file("dl")}, path);
    const int status = f.wait(120000);
    *out = nbtest::read_file(path);
    return status;
  }

  nbtest::Nginx nginx;
  nbtest::TempDir dir;
};

TEST_F(FetchUrl, UrlInsideTheQueryOfAnHttpsUrlIsRefusedWithoutAConnection) {
  // Port 1 stands for the https server: it must not be tried either.
  const std::string url = "https://127.0.0.1:1/login?next=" + nginx.url("/files/f.zip");
  std::string out;
  EXPECT_NE(fetch(url, &out), 0) << out;
  EXPECT_NE(out.find("(9223 HTTP_ERR_BAD_URL: "), std::string::npos) << out;
  // A marker request shows that the log is written and that nothing came before it.
  ASSERT_EQ(http_get_status(nginx.port(), "/marker"), 404);
  const auto requests = nginx.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].uri, "/marker");
}

TEST_F(FetchUrl, FragmentIsNeitherRequestedNorPartOfTheName) {
  std::string out;
  ASSERT_EQ(fetch(nginx.url("/files/f.zip#part-2"), &out), 0) << out;
  EXPECT_EQ(sha1sum(dir.file("dl/f.zip")), sha1sum(nginx.www("files/f.zip")));
  const auto requests = nginx.requests();
  ASSERT_FALSE(requests.empty());
  for (const nbtest::NginxRequest& r : requests) {
    EXPECT_EQ(r.uri, "/files/f.zip");
    EXPECT_EQ(r.status / 100, 2) << r.uri;
  }
}

}  // namespace
