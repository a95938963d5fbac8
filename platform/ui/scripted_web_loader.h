// A web loader for unit tests: the test answers every fetch itself.
//
// Fetches wait until the test finishes, fails or redirects them by URL; a page set beforehand
// is answered on its own on a later turn. Answers the test gives run the web view's handling
// at once.
//
// Threads: main thread only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/web_view.h"

namespace ui {

class ScriptedWebLoader : public WebLoader {
 public:
  std::shared_ptr<WebLoad> load(const UrlRequest& request, WebLoadClient* client) override;

  // URLs fetched and not yet answered, in order.
  std::vector<std::string> pendingURLs() const;
  // Every URL ever fetched, in order.
  const std::vector<std::string>& fetched() const { return fetched_; }
  // Answers the oldest pending fetch of url; false when none is pending.
  bool finish(const std::string& url, const std::string& body, const std::string& mime = "text/html",
              const std::string& charset = "");
  bool fail(const std::string& url, int code);
  // A redirect of the pending fetch of url to `to`; it stays pending at `to` when followed.
  bool redirect(const std::string& url, const std::string& to);
  // A page answered on its own (a later turn) whenever it is fetched.
  void setPage(const std::string& url, const std::string& body, const std::string& mime = "text/html");

 private:
  struct Fetch : WebLoad {
    std::string url;
    WebLoadClient* client = nullptr;
    bool cancelled = false;
    bool answered = false;
    void cancel() override { cancelled = true; }
  };
  std::shared_ptr<Fetch> take(const std::string& url);

  std::vector<std::shared_ptr<Fetch>> fetches_;
  std::vector<std::string> fetched_;
  std::map<std::string, std::pair<std::string, std::string>> pages_;
};

}  // namespace ui
