/*
 * Stores cookies in one flat list, fills it from response headers and picks the entries that apply
 * to a URL. Each Set-Cookie header is parsed into a cookie with defaults from the URL, then either
 * replaces, adds or deletes an entry by name, domain and path. Requests filter the list by domain
 * and path and join the result into one header value.
 */
#include "platform/ui/cookie_store.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/ui/ui_text.h"

namespace ui {

namespace {
std::unique_ptr<CookieStore> g_shared;

// Value and version are left out of the identity, so a new value replaces the old entry.
bool samePlace(const Cookie& a, const Cookie& b) {
  return a.name == b.name && equalsIgnoringCase(a.domain, b.domain) && a.path == b.path;
}

// A prefix counts only at a segment boundary: "/a" matches "/a" and "/a/b" but not "/ab". The
// prefix test comes first because it also guarantees that the index below lies within the request
// path.
bool pathMatches(const std::string& request_path, const std::string& cookie_path) {
  if (cookie_path.empty() || cookie_path == "/") return true;
  if (request_path.compare(0, cookie_path.size(), cookie_path) != 0) return false;
  return request_path.size() == cookie_path.size() || cookie_path.back() == '/' ||
         request_path[cookie_path.size()] == '/';
}
}  // namespace

CookieStore& CookieStore::shared() {
  if (!g_shared) g_shared = std::make_unique<CookieStore>();
  return *g_shared;
}

// The old store is destroyed, so a reference from an earlier shared() call must not be used
// afterwards.
void CookieStore::resetShared() { g_shared = std::make_unique<CookieStore>(); }

bool CookieStore::domainMatches(const std::string& host_in, const std::string& domain_in) {
  std::string host = asciiLowercase(host_in), domain = asciiLowercase(domain_in);
  if (domain.empty() || host.empty()) return false;
  if (domain[0] != '.') return host == domain;
  if (host == domain.substr(1)) return true;
  // The leading dot is part of the compared suffix, which ties the match to a whole label.
  return endsWith(host, domain);
}

void CookieStore::setCookie(const Cookie& c) {
  if (c.name.empty() || c.domain.empty()) return;
  for (auto& old : cookies_)
    if (samePlace(old, c)) {
      // Replacing in place keeps the cookie's position, which decides the order among paths of
      // equal length.
      old = c;
      return;
    }
  cookies_.push_back(c);
}

void CookieStore::deleteCookie(const Cookie& c) {
  std::erase_if(cookies_, [&](const Cookie& x) { return samePlace(x, c); });
}

// The sort is stable, so cookies with paths of equal length stay in stored order.
std::vector<Cookie> CookieStore::cookiesForURL(const Url& url) const {
  std::vector<Cookie> out;
  std::string path = url.path();
  for (const auto& c : cookies_)
    if (domainMatches(url.host(), c.domain) && pathMatches(path, c.path)) out.push_back(c);
  // Longer paths first, as browsers send them.
  std::stable_sort(out.begin(), out.end(), [](const Cookie& a, const Cookie& b) { return a.path.size() > b.path.size(); });
  return out;
}

std::string CookieStore::cookieHeaderForURL(const Url& url) const {
  std::string out;
  for (const auto& c : cookiesForURL(url)) {
    if (!out.empty()) out += "; ";
    out += c.name + "=" + c.value;
  }
  return out;
}

void CookieStore::setCookiesFromHeaders(const HeaderList& headers, const Url& url) {
  for (const auto& [k, v] : headers) {
    if (!equalsIgnoringCase(k, "Set-Cookie")) continue;
    Cookie c;
    c.domain = url.host();
    std::string dir = url.path();
    auto slash = dir.rfind('/');
    // The default path is the directory of the request: "/a/b" gives "/a", while "/a" gives "/".
    c.path = slash == std::string::npos || slash == 0 ? "/" : dir.substr(0, slash);
    bool expired = false;
    size_t start = 0;
    bool first = true;
    while (start <= v.size()) {
      size_t semi = v.find(';', start);
      std::string part = trimWhitespace(v.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
      // Only the first '=' splits, so "a=b=c" has the name "a" and the value "b=c".
      auto eq = part.find('=');
      std::string key = trimWhitespace(part.substr(0, eq));
      std::string val = eq == std::string::npos ? std::string() : trimWhitespace(part.substr(eq + 1));
      // The first part is always the cookie's own pair, even if its name reads like an attribute.
      if (first) {
        c.name = key;
        c.value = val;
        first = false;
      } else if (equalsIgnoringCase(key, "domain") && !val.empty()) {
        // "a.test" becomes ".a.test", so a cookie with a Domain attribute also reaches the hosts
        // below it.
        std::string d = val[0] == '.' ? val : "." + val;
        if (!domainMatches(url.host(), d)) {
          c.name.clear();  // a domain the host may not set
          break;
        }
        c.domain = d;
      } else if (equalsIgnoringCase(key, "path") && !val.empty()) {
        c.path = val;
      } else if (equalsIgnoringCase(key, "max-age") && !val.empty() && std::atol(val.c_str()) <= 0) {
        expired = true;
      } else if (equalsIgnoringCase(key, "version") && !val.empty()) {
        c.version = std::atoi(val.c_str());
      }
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    if (c.name.empty()) continue;
    // Deletion waits until the whole header is read, since a domain or path after Max-Age still
    // changes which entry is meant.
    if (expired) deleteCookie(c);
    else setCookie(c);
  }
}

}  // namespace ui
