// The stand-in's HTTP client and cookie store against nginx on 127.0.0.1.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nb_nginx.h"
#include "platform/ui/cookie_store.h"
#include "platform/ui/http_client.h"
#include "ui_test_env.h"

namespace {

using ui::UrlRequest;

// Runs the client against a local nginx whose locations each provoke one behaviour: a redirect
// chain, an endless redirect, a rewritten body, a compressed body and cookies. A test starts a
// task with fetch, which copies what the callbacks say into an Outcome, and wait then turns the
// run loop until that Outcome is done. Callbacks arrive from the run loop, so nothing may be
// expected of a task before the loop has run. The timeout test uses a server that never answers
// and moves the clock by hand, and the last test checks the cookie rules with no server.
const char* kLocations = R"(
    types { text/plain txt; text/html html; image/png png; }
    location = /r1 { return 301 /r2; }
    location = /r2 { return 302 /files/plain.txt; }
    location ~ ^/hop/(a*)$ { return 302 /hop/$1a; }
    location /chunked/ { alias @ROOT@/files/; sub_filter 'plain' 'PLAIN'; sub_filter_once off;
                         sub_filter_types text/plain; }
    location /gz/ { alias @ROOT@/files/; gzip on; gzip_types text/plain; gzip_min_length 1; }
    location = /setcookie { add_header Set-Cookie "sid=42; Path=/"; return 200 "set"; }
    location /c/ { return 200 "cookie"; }
)";

// What one task told its callbacks.
struct Outcome {
  std::vector<int> redirects;
  // Stays -1 until a response is delivered; followed redirects go to the list above and leave it
  // alone.
  int status = -1;
  std::string mime;
  std::string body;
  int error = 0;
  // A count and not a flag, so a task that finishes twice is caught.
  int finishes = 0;
  // A task ends with either finish or fail, so both have to stop the wait; this relies on error
  // codes being other than 0.
  bool done() const { return finishes > 0 || error != 0; }
};

// The lambdas keep the raw pointer, so the Outcome has to outlive the task's callbacks. The url
// has to parse, as the result is dereferenced unchecked.
std::shared_ptr<ui::HttpTask> fetch(ui::HttpClient& c, const std::string& url, Outcome* o) {
  ui::HttpEvents ev;
  ev.redirect = [o](ui::HttpTask&, const ui::UrlResponse& r, UrlRequest&) {
    o->redirects.push_back(r.statusCode);
    // True lets the client follow the redirect.
    return true;
  };
  ev.response = [o](ui::HttpTask&, const ui::UrlResponse& r) {
    o->status = r.statusCode;
    o->mime = r.mimeType;
  };
  // Appends, since a body may come in several pieces.
  ev.data = [o](ui::HttpTask&, std::string_view b) { o->body.append(b); };
  ev.finish = [o](ui::HttpTask&) { ++o->finishes; };
  ev.fail = [o](ui::HttpTask&, const ui::UrlError& e) { o->error = e.code; };
  return c.start(UrlRequest(*ui::Url::parse(url)), std::move(ev));
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NBTEST_REQUIRE_NGINX(nginx);
    std::string text;
    // Makes about 30 KB (30890 bytes), with the word "plain" once in each of the 2000 lines for
    // the rewriting location to replace.
    for (int i = 0; i < 2000; ++i) text += "plain line " + std::to_string(i) + "\n";
    ASSERT_TRUE(nbtest::write_file(nginx.www("files/plain.txt"), text));
    expected_plain = text;
    // Both names lead to the local server, so cookie domains can be tested without a name server.
    client.setHostMap({{"x.a.test", "127.0.0.1"}, {"aa.test", "127.0.0.1"}});
  }
  // A failed ASSERT here leaves this helper and not the test that called it.
  void wait(const Outcome& o) { ASSERT_TRUE(env.loop->runUntil([&] { return o.done(); }, 30)); }
  std::string url(const std::string& path) { return nginx.url(path); }

  // Members are destroyed in reverse order: the client goes first, then the server, then the
  // environment with its run loop.
  uitest::UiEnv env;
  nbtest::Nginx nginx{nbtest::NginxOptions{"", kLocations}};
  ui::HttpClient client;
  std::string expected_plain;
};

TEST_F(HttpClientTest, BodiesByLengthChunkedAndGzip) {
  struct Case {
    const char* path;
    std::string body;
  } cases[] = {
      {"/files/plain.txt", expected_plain},
      {"/chunked/plain.txt", ""},
      {"/gz/plain.txt", expected_plain},
  };
  std::string upper = expected_plain;
  // Repeats what sub_filter does with sub_filter_once off. Rewriting makes nginx drop the
  // Content-Length, which is why this body comes chunked.
  for (size_t at = 0; (at = upper.find("plain", at)) != std::string::npos; at += 5) upper.replace(at, 5, "PLAIN");
  cases[1].body = upper;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Outcome o;
    auto t = fetch(client, url(c.path), &o);
    wait(o);
    EXPECT_EQ(o.error, 0);
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.mime, "text/plain");
    EXPECT_EQ(o.body.size(), c.body.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two 30 KB bodies; the size
    // check above gives the first hint.
    EXPECT_TRUE(o.body == c.body);
    EXPECT_EQ(o.finishes, 1);
  }
}

TEST_F(HttpClientTest, RedirectsAreReportedAndLimited) {
  Outcome o;
  auto t = fetch(client, url("/r1"), &o);
  wait(o);
  // /r1 answers 301 to /r2, which answers 302 to the file. The final 200 is not in the list.
  EXPECT_EQ(o.redirects, (std::vector<int>{301, 302}));
  EXPECT_EQ(o.status, 200);
  EXPECT_TRUE(o.body == expected_plain);
  EXPECT_EQ(t->currentRequest().url.path(), "/files/plain.txt");

  Outcome loop;
  // Each answer adds one "a" to the path, /hop/ to /hop/a to /hop/aa, so the chain has no end of
  // its own and no address comes twice.
  auto t2 = fetch(client, url("/hop/"), &loop);
  wait(loop);
  EXPECT_EQ(loop.redirects.size(), 10u);
  EXPECT_EQ(loop.error, ui::kUrlErrorTooManyRedirects);
  // A failed task does not also finish.
  EXPECT_EQ(loop.finishes, 0);

  // A redirect the caller stops is delivered as the final response.
  Outcome stopped;
  ui::HttpEvents ev;
  ev.redirect = [](ui::HttpTask&, const ui::UrlResponse&, UrlRequest&) { return false; };
  ev.response = [&](ui::HttpTask&, const ui::UrlResponse& r) { stopped.status = r.statusCode; };
  ev.finish = [&](ui::HttpTask&) { ++stopped.finishes; };
  auto t3 = client.start(UrlRequest(*ui::Url::parse(url("/r1"))), std::move(ev));
  wait(stopped);
  EXPECT_EQ(stopped.status, 301);
}

TEST_F(HttpClientTest, UnsupportedSchemesAndNoNetworkOpenNothing) {
  Outcome https;
  // Aims https at the port where the server listens, so a client that tried to connect would be
  // noticed in the counts at the end.
  auto t = fetch(client, "https://127.0.0.1:" + std::to_string(nginx.port()) + "/files/plain.txt", &https);
  // The failure is already certain, yet it has to wait for the run loop, so the caller holds its
  // task before any callback comes.
  EXPECT_EQ(https.error, 0) << "never inside start";
  wait(https);
  EXPECT_EQ(https.error, ui::kUrlErrorUnsupportedURL);
  Outcome ftp;
  auto t2 = fetch(client, "ftp://127.0.0.1/x", &ftp);
  wait(ftp);
  EXPECT_EQ(ftp.error, ui::kUrlErrorUnsupportedURL);
  // The check stays set on this client, so the offline case comes last.
  client.setNetworkCheck([] { return false; });
  Outcome offline;
  auto t3 = fetch(client, url("/files/plain.txt"), &offline);
  wait(offline);
  EXPECT_EQ(offline.error, ui::kUrlErrorNotConnectedToInternet);
  // Covers all three tasks: none got as far as a connection.
  EXPECT_EQ(client.connectionsOpened(), 0);
  EXPECT_TRUE(nginx.requests().empty());
}

TEST_F(HttpClientTest, CookiesGoByDomainAndComeFromResponses) {
  // The leading dot lets the cookie go to hosts below a.test. The second cookie matches x.a.test
  // too, but its path /c/deep keeps it out of the requests below.
  ui::CookieStore::shared().setCookie({"nb", "v1", ".a.test", "/", 0});
  ui::CookieStore::shared().setCookie({"deep", "v2", ".a.test", "/c/deep", 0});
  std::string port = std::to_string(nginx.port());
  for (const char* host : {"x.a.test", "aa.test"}) {
    Outcome o;
    // The host is repeated in the path so that the server's log tells the two requests apart.
    auto t = fetch(client, std::string("http://") + host + ":" + port + "/c/" + host, &o);
    wait(o);
    EXPECT_EQ(o.status, 200);
  }
  Outcome set;
  auto t = fetch(client, url("/setcookie"), &set);
  wait(set);
  Outcome again;
  auto t2 = fetch(client, url("/c/again"), &again);
  wait(again);
  // nginx writes its log after it has answered, so a finished task does not mean that its line is
  // there yet.
  ASSERT_TRUE(env.waitForLog(nginx, 4));
  auto reqs = nginx.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].uri, "/c/x.a.test");
  EXPECT_EQ(reqs[0].cookie, "nb=v1");
  EXPECT_EQ(reqs[1].uri, "/c/aa.test");
  EXPECT_EQ(reqs[1].cookie, "");
  // The third request fetched the cookie, so the fourth, at index 3, is the first that can send it
  // back.
  EXPECT_EQ(reqs[3].cookie, "sid=42");
  auto stored = ui::CookieStore::shared().cookiesForURL(*ui::Url::parse(url("/x")));
  ASSERT_EQ(stored.size(), 1u);
  // The response named no domain, so the cookie belongs to the host that set it.
  EXPECT_EQ(stored[0].domain, "127.0.0.1");
}

TEST_F(HttpClientTest, ASilentServerFailsAtTheTimeOutOfTheRunLoopsClock) {
  uitest::SilentServer silent;
  ASSERT_GT(silent.port(), 0);
  Outcome o;
  // 20 is the timeout, measured on the clock that env.advance moves.
  UrlRequest req(*ui::Url::parse(silent.url()), 20);
  ui::HttpEvents ev;
  ev.fail = [&](ui::HttpTask&, const ui::UrlError& e) {
    o.error = e.code;
    // Here the counter counts failures, to show below that the timeout fires once.
    ++o.finishes;
  };
  auto t = client.start(req, std::move(ev));
  // The connection has to be open before the clock moves, so the time passes while waiting for the
  // answer.
  ASSERT_TRUE(env.loop->runUntil([&] { return client.connectionsOpened() == 1; }, 30));
  env.advance(19.9);
  EXPECT_EQ(o.finishes, 0);
  // 19.9 + 0.1 reaches the limit of 20.
  env.advance(0.1);
  EXPECT_EQ(o.error, ui::kUrlErrorTimedOut);
  env.advance(100);
  EXPECT_EQ(o.finishes, 1);
}

TEST(CookieStore, DomainAndPathRules) {
  // With a leading dot the domain matches itself and hosts below it at a dot, so aa.test is out.
  // Without the dot the host has to be equal, whatever its case.
  struct Case {
    const char* host;
    const char* domain;
    bool matches;
  } cases[] = {
      {"x.a.test", ".a.test", true}, {"a.test", ".a.test", true},   {"aa.test", ".a.test", false},
      {"x.a.test", "a.test", false}, {"A.TEST", "a.test", true},     {"x.y.a.test", ".a.test", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ui::CookieStore::domainMatches(c.host, c.domain), c.matches) << c.host;
  ui::CookieStore s;
  s.setCookie({"a", "1", ".a.test", "/", 0});
  s.setCookie({"a", "2", ".a.test", "/", 0});  // replaces
  // Another name, domain and path, so it stands beside the first cookie.
  s.setCookie({"b", "3", "x.a.test", "/p", 0});
  EXPECT_EQ(s.cookies().size(), 2u);
  // The longer path goes first, although b was stored last.
  EXPECT_EQ(s.cookieHeaderForURL(*ui::Url::parse("http://x.a.test/p/q")), "b=3; a=2");
  // /p covers /p/q but not /pq: a path ends at a slash.
  EXPECT_EQ(s.cookieHeaderForURL(*ui::Url::parse("http://x.a.test/pq")), "a=2");
  // Name, domain and path pick the cookie to delete; the empty value does not prevent the match. b
  // is still stored but its path does not cover "/".
  s.deleteCookie({"a", "", ".a.test", "/", 0});
  EXPECT_EQ(s.cookieHeaderForURL(*ui::Url::parse("http://x.a.test/")), "");
  // A response may not set a cookie for another domain.
  s.setCookiesFromHeaders({{"Set-Cookie", "evil=1; Domain=.other.test"}, {"Set-Cookie", "ok=1; Domain=.a.test"}},
                          *ui::Url::parse("http://x.a.test/"));
  EXPECT_EQ(s.cookieHeaderForURL(*ui::Url::parse("http://y.a.test/")), "ok=1");
  EXPECT_EQ(s.cookieHeaderForURL(*ui::Url::parse("http://z.other.test/")), "");
}

}  // namespace
