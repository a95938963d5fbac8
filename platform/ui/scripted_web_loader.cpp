/*
 * Records each fetch and answers it through its client, either from a canned page on a later turn
 * of the main loop or at once when the test calls finish, fail or redirect. A fetch counts as
 * pending until it is cancelled or answered, and both routes check this, so whichever answers
 * first wins.
 */
#include "platform/ui/scripted_web_loader.h"

#include "platform/ui/run_loop.h"

namespace ui {

std::shared_ptr<WebLoad> ScriptedWebLoader::load(const UrlRequest& request, WebLoadClient* client) {
  auto f = std::make_shared<Fetch>();
  f->url = request.url.absoluteString();
  f->client = client;
  fetches_.push_back(f);
  fetched_.push_back(f->url);
  auto page = pages_.find(f->url);
  if (page != pages_.end()) {
    // The task holds the fetch weakly and its own copy of the page: a fetch that is gone is
    // skipped, and a later setPage does not alter this answer.
    std::weak_ptr<Fetch> weak = f;
    auto body = page->second;
    RunLoop::main().post([weak, body] {
      auto fr = weak.lock();
      if (!fr || fr->cancelled || fr->answered) return;
      fr->answered = true;
      UrlResponse r;
      r.url = *Url::parse(fr->url);
      r.statusCode = 200;
      r.mimeType = body.second;
      fr->client->webLoadDidFinish(r, body.first);
    });
  }
  return f;
}

std::vector<std::string> ScriptedWebLoader::pendingURLs() const {
  std::vector<std::string> out;
  for (const auto& f : fetches_)
    if (!f->cancelled && !f->answered) out.push_back(f->url);
  return out;
}

std::shared_ptr<ScriptedWebLoader::Fetch> ScriptedWebLoader::take(const std::string& url) {
  for (const auto& f : fetches_)
    if (!f->cancelled && !f->answered && f->url == url) return f;
  return nullptr;
}

bool ScriptedWebLoader::finish(const std::string& url, const std::string& body, const std::string& mime,
                               const std::string& charset) {
  auto f = take(url);
  if (!f) return false;
  // Marked before the client is called, so a callback that reads pendingURLs or finishes the same
  // URL again does not meet this fetch.
  f->answered = true;
  UrlResponse r;
  r.url = *Url::parse(url);
  r.statusCode = 200;
  r.mimeType = mime;
  r.textEncodingName = charset;
  f->client->webLoadDidFinish(r, body);
  return true;
}

bool ScriptedWebLoader::fail(const std::string& url, int code) {
  auto f = take(url);
  if (!f) return false;
  f->answered = true;
  f->client->webLoadDidFail(UrlError::of(code));
  return true;
}

bool ScriptedWebLoader::redirect(const std::string& url, const std::string& to) {
  auto f = take(url);
  auto target = Url::parse(to);
  if (!f || !target) return false;
  // The client may refuse the redirect or cancel the load while being asked. A followed fetch must
  // then be answered under the new URL.
  if (f->client->webLoadWillRedirect(*target) && !f->cancelled) f->url = to;
  else f->answered = true;
  return true;
}

void ScriptedWebLoader::setPage(const std::string& url, const std::string& body, const std::string& mime) {
  pages_[url] = {body, mime};
}

}  // namespace ui
