// The headless web view: navigation types and refusals, replaced loads, titles, history and
// scripts; with the scripted loader and with the real one against nginx.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ob_iconv.h"
#include "nb_nginx.h"
#include "platform/ui/http_client.h"
#include "platform/ui/scripted_web_loader.h"
#include "platform/ui/web_view.h"
#include "ui_test_env.h"

namespace {

using Log = std::vector<std::string>;

// Writes each delegate call as one text, so a test can compare the whole sequence. An address
// containing one of the refuse strings is turned down, but it is logged first, so a refusal leaves
// its "should" entry.
class Recorder : public ui::WebViewDelegate {
 public:
  bool webViewShouldStartLoad(ui::WebView&, const ui::UrlRequest& r, int type) override {
    std::string u = r.url.absoluteString();
    log.push_back("should " + std::to_string(type) + " " + u);
    // The tests see a main document address on frame requests only, so the "in" part tells a frame
    // from a page.
    if (!r.mainDocumentURL.empty()) log.back() += " in " + r.mainDocumentURL;
    for (const auto& refused : refuse)
      if (u.find(refused) != std::string::npos) return false;
    return true;
  }
  void webViewDidStartLoad(ui::WebView& w) override { log.push_back("start " + w.request().url.absoluteString()); }
  void webViewDidFinishLoad(ui::WebView& w) override { log.push_back("finish " + w.documentURL()); }
  void webViewDidFailLoad(ui::WebView&, const ui::UrlError& e) override { log.push_back("fail " + std::to_string(e.code)); }
  Log log;
  std::vector<std::string> refuse;
};

// A web view on a scripted loader, with the recorder as its delegate. A test answers fetches
// through the loader and lets the queued work run with turn().
struct WebEnv {
  WebEnv() {
    auto l = std::make_unique<ui::ScriptedWebLoader>();
    // Kept as a plain pointer because the web view takes ownership on the next line; it is valid
    // only while the view lives.
    loader = l.get();
    web = std::make_shared<ui::WebView>(ui::Rect(0, 44, 1024, 724), std::move(l));
    web->setDelegate(&rec);
  }
  void turn() { env.loop->runUntilIdle(); }
  uitest::UiEnv env;
  ui::ScriptedWebLoader* loader;
  std::shared_ptr<ui::WebView> web;
  Recorder rec;
};

// The address must parse, as the result is dereferenced unchecked.
ui::UrlRequest req(const std::string& u) { return ui::UrlRequest(*ui::Url::parse(u)); }

TEST(WebView, NavigationTypesAndARefusedFrame) {
  for (bool refuse_frame : {false, true}) {
    SCOPED_TRACE(refuse_frame);
    WebEnv e;
    if (refuse_frame) e.rec.refuse = {"/frame"};
    // A page set beforehand answers its fetch by itself, so the frame needs no finish() call from
    // the test.
    e.loader->setPage("http://h.test/frame", "<html><title>frame</title></html>");
    e.web->loadRequest(req("http://h.test/start"));
    EXPECT_TRUE(e.rec.log.empty()) << "nothing inside the call";
    e.turn();
    e.loader->redirect("http://h.test/start", "http://h.test/page");
    e.loader->finish("http://h.test/page",
                     "<html><head><title>Page &amp; co</title></head><body>"
                     "<iframe src='/frame'></iframe><a href=\"next.html\">next</a></body></html>");
    e.turn();
    // The redirect asks the delegate again but sends no second start. Both passes expect this same
    // log: refusing the frame leaves it out of loadedFrames() and does not stop the page from
    // finishing.
    Log expected = {"should 5 http://h.test/start", "start http://h.test/start", "should 5 http://h.test/page",
                    "should 5 http://h.test/frame in http://h.test/page", "finish http://h.test/page"};
    EXPECT_EQ(e.rec.log, expected);
    EXPECT_EQ(e.web->loadedFrames().size(), refuse_frame ? 0u : 1u);
    EXPECT_EQ(e.web->stringByEvaluatingJavaScript("document.title"), "Page & co");
    EXPECT_EQ(e.web->stringByEvaluatingJavaScript("document.location.href"), "http://h.test/page");
    e.rec.log.clear();
    // The link is named by its href as written in the page, then resolved against the page's
    // address: next.html on /page becomes /next.html. An href the page does not hold gives false.
    EXPECT_TRUE(e.web->clickLink("next.html"));
    EXPECT_FALSE(e.web->clickLink("elsewhere.html"));
    e.turn();
    EXPECT_EQ(e.rec.log.front(), "should 0 http://h.test/next.html");
  }
}

TEST(WebView, ARefusedRedirectInterruptsTheLoad) {
  WebEnv e;
  e.rec.refuse = {"stophere"};
  e.web->loadRequest(req("http://h.test/a"));
  e.turn();
  e.loader->redirect("http://h.test/a", "http://h.test/stophere");
  // The loop is not turned after the redirect, so the failure has to come from inside that call.
  EXPECT_EQ(e.rec.log.back(), "fail 102");
  EXPECT_FALSE(e.web->isLoading());
}

TEST(WebView, ASecondLoadFailsTheFirstWithCancelled) {
  WebEnv e;
  e.web->loadRequest(req("http://h.test/one"));
  e.turn();
  e.web->loadRequest(req("http://h.test/two"));
  e.turn();
  // The order matters: the delegate is asked about the second load while the first still runs, and
  // only its consent cancels the first, with -999, before the second starts.
  EXPECT_EQ(e.rec.log, (Log{"should 5 http://h.test/one", "start http://h.test/one", "should 5 http://h.test/two",
                            "fail -999", "start http://h.test/two"}));
  EXPECT_FALSE(e.loader->finish("http://h.test/one", "<html></html>")) << "the first fetch was cancelled";
  EXPECT_TRUE(e.loader->finish("http://h.test/two", "<html></html>"));
  EXPECT_EQ(e.rec.log.back(), "finish http://h.test/two");
  e.loader->fail("http://h.test/none", -1009);
}

TEST(WebView, TitlesInTheirCharsets) {
  const char* utf8 = "中文标题";
  char gbk[64];
  // Goes in as the buffer's capacity and comes back as the number of bytes written, which is why
  // the title below is built with an explicit length.
  u32 n = sizeof gbk;
  ASSERT_EQ(ob_utf8_2_gbk(utf8, static_cast<u32>(std::strlen(utf8)), gbk, &n), 0);
  std::string gbk_title(gbk, n);
  struct Case {
    std::string page;
    std::string charset;  // the response's
  } cases[] = {
      {"<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\"><title>" + gbk_title +
           "</title></head></html>",
       ""},
      {"<html><head><title>" + gbk_title + "</title></head></html>", "gbk"},
      {"<html><head><meta charset='utf-8'><title>中文标题</title></head></html>", ""},
  };
  // The charset comes from an http-equiv meta tag, from the response alone, or from a short meta
  // charset tag. Each must give the same UTF-8 title.
  for (const auto& c : cases) {
    WebEnv e;
    e.web->loadRequest(req("http://h.test/cn"));
    e.turn();
    e.loader->finish("http://h.test/cn", c.page, "text/html", c.charset);
    EXPECT_EQ(e.web->stringByEvaluatingJavaScript("document.title;"), utf8);
  }
  WebEnv data;
  data.web->loadData("<title>" + gbk_title + "</title>", "text/html", "gb2312", nullptr);
  data.turn();
  EXPECT_EQ(data.web->documentTitle(), utf8);
  // Without a base address the document counts as about:blank.
  EXPECT_EQ(data.web->documentURL(), "about:blank");
}

TEST(WebView, BackAndForwardAndScripts) {
  WebEnv e;
  e.loader->setPage("http://h.test/1", "<title>1</title>");
  e.loader->setPage("http://h.test/2", "<title>2</title>");
  e.web->loadRequest(req("http://h.test/1"));
  e.turn();
  e.web->loadRequest(req("http://h.test/2"));
  e.turn();
  EXPECT_TRUE(e.web->canGoBack());
  EXPECT_FALSE(e.web->canGoForward());
  e.rec.log.clear();
  e.web->goBack();
  e.turn();
  // Going back asks the delegate with type 2, where loadRequest gives 5 and a clicked link 0.
  EXPECT_EQ(e.rec.log.front(), "should 2 http://h.test/1");
  EXPECT_EQ(e.web->request().url.absoluteString(), "http://h.test/1");
  EXPECT_TRUE(e.web->canGoForward());
  e.web->goForward();
  e.turn();
  EXPECT_EQ(e.web->documentURL(), "http://h.test/2");
  // Page 2 is the newest entry again, so going forward moved along the history and added nothing
  // to it.
  EXPECT_FALSE(e.web->canGoForward());
  // A script the headless view cannot work out gives an empty string, but its text is kept for
  // tests to check.
  EXPECT_EQ(e.web->stringByEvaluatingJavaScript("iosClientCallBack()"), "");
  EXPECT_EQ(e.web->evaluatedScripts(), (Log{"iosClientCallBack()"}));
  // The content view with its image views, which screens hide.
  ASSERT_EQ(e.web->subviews().size(), 1u);
  EXPECT_FALSE(e.web->subviews()[0]->subviews().empty());
  e.web->loadHTMLString("", nullptr);
  e.turn();
  EXPECT_EQ(e.web->stringByEvaluatingJavaScript("document.location.href"), "about:blank");
}

TEST(WebView, TheRealLoaderAgainstNginx) {
  uitest::UiEnv env;
  nbtest::Nginx nginx(nbtest::NginxOptions{"", "    location = /go { return 302 /files/page.html; }\n"});
  NBTEST_REQUIRE_NGINX(nginx);
  ASSERT_TRUE(nbtest::write_file(nginx.www("files/page.html"),
                                 "<html><title>Real</title><iframe src=\"frame.html\"></iframe>"
                                 "<a href='/files/page.html?2'>again</a></html>"));
  ASSERT_TRUE(nbtest::write_file(nginx.www("files/frame.html"), "<html>frame</html>"));
  Recorder rec;
  // No loader is passed, so the view uses the real one, which fetches through the shared HTTP
  // client.
  ui::WebView web(ui::Rect(0, 44, 1024, 724));
  web.setDelegate(&rec);
  web.loadRequest(req(nginx.url("/go")));
  ASSERT_TRUE(env.loop->runUntil([&] { return !rec.log.empty() && rec.log.back().rfind("finish", 0) == 0; }, 30));
  std::string page = nginx.url("/files/page.html");
  // The redirect and the frame give the same sequence as with the scripted loader, here from a
  // real 302 answer.
  EXPECT_EQ(rec.log, (Log{"should 5 " + nginx.url("/go"), "start " + nginx.url("/go"), "should 5 " + page,
                          "should 5 " + nginx.url("/files/frame.html") + " in " + page, "finish " + page}));
  EXPECT_EQ(web.documentTitle(), "Real");
  EXPECT_EQ(web.loadedFrames().size(), 1u);
  ASSERT_EQ(web.links().size(), 1u);
  EXPECT_EQ(web.links()[0], page + "?2");
  // Three requests reach the server: /go, the page and its frame. The log is written after the
  // answer, so the finished load alone does not prove that the lines are there.
  ASSERT_TRUE(env.waitForLog(nginx, 3));
  auto uris = nginx.requests();
  ASSERT_EQ(uris.size(), 3u);
  EXPECT_EQ(uris[2].uri, "/files/frame.html");
  // The shared client now reports no network, so the reload must fail with -1009 although nginx is
  // still up.
  ui::HttpClient::shared().setNetworkCheck([] { return false; });
  // Clearing the log keeps the wait below from looking at entries of the first load.
  rec.log.clear();
  web.reload();
  ASSERT_TRUE(env.loop->runUntil([&] { return !rec.log.empty() && rec.log.back().rfind("fail", 0) == 0; }, 30));
  EXPECT_EQ(rec.log.back(), "fail -1009");
  ui::HttpClient::shared().setNetworkCheck(nullptr);
}

}  // namespace
