// The shared HTTP cookie store of the stand-in UI.
//
// A cookie {name, value, domain, path, version} is one entry per name, domain and path; setting
// one with the same three replaces it. A request gets the cookies whose domain is its host or,
// with a leading dot, a suffix of it (".a.test" reaches "x.a.test" and "a.test", not
// "aa.test"), and whose path is a prefix of its path. Set-Cookie headers are taken only for the
// responding host's own domain or a parent of it.
//
// Threads: main thread only (the HTTP client reads and writes it there).
#pragma once

#include <string>
#include <vector>

#include "platform/ui/url.h"
#include "platform/ui/url_request.h"

namespace ui {

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;  // "x.a.test" (that host only) or ".a.test" (it and every host below)
  std::string path = "/";
  int version = 0;
  friend bool operator==(const Cookie&, const Cookie&) = default;
};

class CookieStore {
 public:
  static CookieStore& shared();
  static void resetShared();

  std::vector<Cookie> cookies() const { return cookies_; }
  void setCookie(const Cookie& c);
  void deleteCookie(const Cookie& c);
  std::vector<Cookie> cookiesForURL(const Url& url) const;
  // "a=b; c=d" for the URL, empty when none.
  std::string cookieHeaderForURL(const Url& url) const;
  // Takes every Set-Cookie header of a response from url.
  void setCookiesFromHeaders(const HeaderList& headers, const Url& url);

  static bool domainMatches(const std::string& host, const std::string& domain);

 private:
  std::vector<Cookie> cookies_;
};

}  // namespace ui
