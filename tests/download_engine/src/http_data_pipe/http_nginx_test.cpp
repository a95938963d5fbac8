// The request text and the header parser against a real HTTP server: Debian's nginx on
// 127.0.0.1, started by the test, reached through the socket proxy. A range request comes back
// as 206 with the range's bytes, a redirect resolves to the server's target, and the server's
// file name comes from Content-Disposition.
#include <sys/stat.h>

#include <random>
#include <string>

#include "common/mempool.h"
#include "http_data_pipe/http_protocol.h"
#include "http_data_pipe/http_resource.h"
#include "nb_test_support.h"
#include "tests/download_engine/src/socket_proxy/proxy_loop.h"

namespace {

using sptest::ProxyLoop;
using sptest::Rec;

// Checks request texts and parsed headers against a running nginx instead of canned bytes. SetUp
// fills a document root, then starts the server, the proxy loop and the resource module in that
// order. A test builds its text with request_for and hands it to fetch_header, which sends it and
// feeds the received bytes to the parser. The parsed file name or location then goes into an
// http_resource. Those header fields point into the header's buffer, so a test resets the header
// only after their last use.
const char* nginx_binary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"})
    if (access(p, X_OK) == 0) return p;
  return nullptr;
}

// nginx serving dir/www on a port of its own, with a redirect and a download name.
class Nginx {
 public:
  // The config's paths lie under dir, so dir has to outlive the server process. The fixture
  // ensures this by resetting nginx_ in TearDown, while dir_ is still alive.
  explicit Nginx(const nbtest::TempDir& dir) {
    {
      // The inner scope ends the probe's life before nginx starts, because nginx has to bind the
      // same port.
      sptest::Listener probe;  // a port that was free a moment ago
      port = probe.port;
    }
    std::string temp;
    // nginx otherwise uses built-in directories for these five, which an ordinary user may be
    // unable to write to.
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      temp += std::string("  ") + kind + "_temp_path " + dir.file(kind) + ";\n";
    // With daemon and master_process off, nginx stays one foreground process, the very one
    // HelperProcess started. The "=" location compares the path without its query, so
    // /get.php?id=7 matches it too.
    const std::string conf =
        "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " +
        dir.file("error.log") + ";\npid " + dir.file("nginx.pid") +
        ";\nevents { worker_connections 16; }\nhttp {\n  access_log off;\n" + temp +
        "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " +
        dir.file("www") + ";\n    location = /get.php { return 302 /files/data.bin; }\n" +
        "    location /files/ { add_header Content-Disposition "
        "'attachment; filename=\"served name.zip\"'; }\n  }\n}\n";
    nbtest::write_file(dir.file("nginx.conf"), conf);
    // "-e" names the log for errors that occur before the config has been read; the config's own
    // error_log takes effect only later.
    server_ = std::make_unique<nbtest::HelperProcess>(std::vector<std::string>{
        nginx_binary(), "-p", dir.path(), "-e", dir.file("error.log"), "-c", dir.file("nginx.conf")});
  }
  u16 port = 0;

 private:
  // Held by pointer because the process can start only after the constructor has picked the port
  // and written the config.
  std::unique_ptr<nbtest::HelperProcess> server_;
};

class HttpNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GoogleTest calls TearDown even after a skip or a failed assertion here, so loop_ and nginx_
    // may still be null there. Resetting an empty unique_ptr does nothing.
    if (!nginx_binary()) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh)";
    ASSERT_EQ(mkdir(dir_.file("www").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir_.file("www/files").c_str(), 0755), 0);
    content_.resize(5000);
    // The fixed seed gives the same bytes on every run, so a failure can be repeated. Varied bytes
    // make a range served from a wrong offset show up in the comparison.
    std::mt19937 rng(3);
    for (char& c : content_) c = static_cast<char>(rng());
    ASSERT_TRUE(nbtest::write_file(dir_.file("www/files/data.bin"), content_));
    nginx_ = std::make_unique<Nginx>(dir_);
    loop_ = std::make_unique<ProxyLoop>();
    ASSERT_EQ(init_http_resource_module(), 0);
  }
  void TearDown() override {
    uninit_http_resource_module();
    loop_.reset();
    nginx_.reset();
  }

  // Sends the request on a fresh connection and reads until the header parses (compacting
  // the buffer before each further receive, as the pipe does). The header keeps its buffer.
  int fetch_header(const std::string& request, http_respn_header* h) {
    http_reset_respn_header(h);
    EXPECT_EQ(http_respn_header_alloc_buffer(h), 0);
    s32 sock = -1;
    // Stays -1 if the first receive fails, so that case can't be mistaken for the parser's 0.
    int ret = -1;
    // nginx may still be starting: retry the connect for a while.
    for (int attempt = 0; attempt < 200; ++attempt) {
      Rec connected;
      loop_->run([&] {
        socket_proxy_create(&sock, 1);
        socket_proxy_connect_by_domain(sock, "127.0.0.1", nginx_->port, ProxyLoop::on_connect,
                                       &connected);
      });
      EXPECT_TRUE(loop_->wait(connected));
      if (connected.calls[0].err == 0) break;
      loop_->run([&] { socket_proxy_close(sock); });
      sock = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (sock < 0) return -1;
    Rec sent;
    loop_->run([&] {
      socket_proxy_send(sock, request.data(), static_cast<u32>(request.size()),
                        ProxyLoop::on_send, &sent);
    });
    EXPECT_TRUE(loop_->wait(sent));
    for (int receive = 0; receive < 50; ++receive) {
      Rec got;
      // Worked out anew in each round: a receive lengthens the used part and the compaction can
      // shorten it.
      char* at = h->_header_buffer + h->_header_buffer_len;
      u32 room = h->_header_buffer_size - h->_header_buffer_len;
      loop_->run([&] { socket_proxy_uncomplete_recv(sock, at, room, ProxyLoop::on_recv, &got); });
      EXPECT_TRUE(loop_->wait(got));
      if (got.calls[0].err != 0) break;
      h->_header_buffer_len += got.calls[0].bytes;
      ret = http_parse_header(h);
      // Only an incomplete header asks for more bytes; success and any other error both end the
      // loop.
      if (ret != HTTP_ERR_HEADER_INCOMPLETE) break;
      http_header_discard_excrescent(h);
    }
    loop_->run([&] { socket_proxy_close(sock); });
    return ret;
  }

  // The end is exclusive: 100 and 200 ask for bytes 100 to 199. The text is copied by its length
  // before the buffer is freed.
  std::string request_for(const char* path, u64 start, u64 end) {
    char* buffer = nullptr;
    u32 capacity = 0, len = 0;
    EXPECT_EQ(http_create_request(&buffer, &capacity, path, "http://ref.test/", "127.0.0.1",
                                  nginx_->port, nullptr, nullptr, "Cookie: c=1\r\n", start, end, 0,
                                  0, nullptr, 0, &len, 0, 0, 0),
              0);
    std::string text(buffer, len);
    ob_free(buffer);
    return text;
  }

  nbtest::TempDir dir_;
  std::string content_;
  std::unique_ptr<Nginx> nginx_;
  std::unique_ptr<ProxyLoop> loop_;
};

TEST_F(HttpNginxTest, RangeRequestComesBackAsItsBytes) {
  http_respn_header h{};
  ASSERT_EQ(fetch_header(request_for("/files/data.bin", 100, 200), &h), 0);
  EXPECT_EQ(h._status_code, 206u);
  EXPECT_EQ(h._has_entity_length, 1u);
  EXPECT_EQ(h._entity_length, content_.size());
  EXPECT_EQ(h._content_length, 100u);
  EXPECT_EQ(h._is_keep_alive, 1u);
  // How much of the body arrived along with the header depends on how the receives fell, so only
  // that part is compared, and it may be empty.
  ASSERT_LE(h._body_len, 100u);
  EXPECT_EQ(std::string(h._body_start, h._body_len), content_.substr(100, h._body_len));

  http_resource* res = nullptr;
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx_->port) + "/files/data.bin";
  ASSERT_EQ(http_resource_create(url.data(), static_cast<u32>(url.size()), nullptr, 0, 1, &res), 0);
  ASSERT_NE(h._file_name, nullptr);
  http_resource_set_server_return_file_name(res, h._file_name, h._file_name_len);
  char name[MAX_FILE_NAME_BUFFER_LEN];
  // The server's name wins over data.bin from the URL.
  EXPECT_EQ(http_resource_get_file_name(res, name, sizeof name, 0), 1);
  EXPECT_STREQ(name, "served name.zip");
  http_resource_destroy(&res);
  http_reset_respn_header(&h);
}

TEST_F(HttpNginxTest, RedirectResolvesToTheServersTarget) {
  http_respn_header h{};
  // HTTP_NO_RANGE at both ends leaves out the Range line.
  ASSERT_EQ(fetch_header(request_for("/get.php?id=7", HTTP_NO_RANGE, HTTP_NO_RANGE), &h), 0);
  EXPECT_EQ(h._status_code, 302u);
  ASSERT_NE(h._location, nullptr);
  http_resource* res = nullptr;
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx_->port) + "/get.php?id=7";
  ASSERT_EQ(http_resource_create(url.data(), static_cast<u32>(url.size()), nullptr, 0, 1, &res), 0);
  ASSERT_EQ(http_resource_set_redirect_url(res, h._location, h._location_len), 0);
  const url_object* target = http_resource_get_redirect_url_object(res);
  ASSERT_NE(target, nullptr);
  EXPECT_STREQ(target->path, "/files/data.bin");
  // nginx by default expands the relative target of its return directive to a full URL with host
  // and port, so this also checks that the port survives the parsing.
  EXPECT_EQ(target->port, nginx_->port);
  // The redirect target names a binary file and the URL is dynamic: its name serves.
  char name[MAX_FILE_NAME_BUFFER_LEN];
  EXPECT_EQ(http_resource_get_file_name(res, name, sizeof name, 0), 1);
  EXPECT_STREQ(name, "data.bin");
  http_resource_destroy(&res);
  http_reset_respn_header(&h);
}

}  // namespace
