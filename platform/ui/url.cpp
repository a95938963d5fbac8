/*
 * Checks a text once for permitted characters, then cuts it into parts from a shrinking view:
 * fragment, scheme, query, authority, and what remains is the path. The order matters, because
 * each cut removes delimiters that would mislead the next one. Resolving a reference and making a
 * file URL both assemble a new text and hand it back to the parser, so the stored parts stay in
 * step with the stored text. The path is stored as written and decoded on request, while user,
 * password and host are stored decoded.
 */
#include "platform/ui/url.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/ui/ui_text.h"

namespace ui {

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked the character with isHex; other input gives a meaningless number.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isUrlChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the terminating zero, hence the test for 0. "%" and "#" are absent because
  // parse handles them itself.
  return c != 0 && std::strchr("-._~:/?[]@!$&'()*+,;=", c) != nullptr;
}

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Removes "." and ".." segments (RFC 3986, 5.2.4).
std::string removeDotSegments(std::string in) {
  // Segments move from in to out, and each pass shortens in. For "/a/b/../c", out grows to "/a/b",
  // the ".." cuts it to "/a", and "/c" is appended, giving "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0) {
      in.erase(0, 3);
    } else if (in.rfind("./", 0) == 0) {
      in.erase(0, 2);
    } else if (in.rfind("/./", 0) == 0) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      // Drops the last segment together with its slash. With out already empty nothing happens, so
      // "/../a" becomes "/a".
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // A leading slash belongs to its segment, so the search for the next one starts behind it.
      size_t start = in[0] == '/' ? 1 : 0;
      size_t next = in.find('/', start);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

}  // namespace

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits is copied as it stands. The output is not scanned again:
    // "%2541" becomes "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string escapeURLText(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Unsigned, so that bytes from 0x80 up give a valid index into kHex after the shift: 0xC3
    // becomes "%C3".
    unsigned char c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                (c != 0 && std::strchr("!$&'()*+,-./:;=?@_~", static_cast<char>(c)) != nullptr);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<Url> Url::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int hashes = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Only the presence of the two digits is checked; the loop then passes over them as ordinary
      // characters.
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
    } else if (c == '#') {
      if (++hashes > 1) return std::nullopt;
    } else if (!isUrlChar(c)) {
      return std::nullopt;
    }
  }
  Url u;
  u.text_ = std::string(text);
  std::string_view rest = text;
  // fragment
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    // Cut first, since a fragment may itself contain ":", "/" or "?".
    u.fragment_ = std::string(rest.substr(h + 1));
    u.has_fragment_ = true;
    rest = rest.substr(0, h);
  }
  // scheme
  size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool ok = true;
    for (size_t i = 0; i < colon; ++i)
      if (!isSchemeChar(rest[i], i == 0)) ok = false;
    auto slash = rest.find('/');
    // A colon behind a slash belongs to the path, as in "a/b:c". With no slash before it,
    // "localhost:80" reads as scheme "localhost" and path "80".
    if (ok && (slash == std::string_view::npos || slash > colon)) {
      u.scheme_ = asciiLowercase(rest.substr(0, colon));
      rest = rest.substr(colon + 1);
    }
  }
  // query
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query_ = std::string(rest.substr(q + 1));
    u.has_query_ = true;
    rest = rest.substr(0, q);
  }
  // authority
  if (rest.substr(0, 2) == "//") {
    u.has_authority_ = true;
    rest = rest.substr(2);
    size_t end = rest.find('/');
    std::string_view auth = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last "@" ends the user info, and the first ":" inside it starts the password, so a
    // password may contain colons.
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      std::string_view info = auth.substr(0, at);
      auth = auth.substr(at + 1);
      auto c2 = info.find(':');
      u.user_ = percentDecode(info.substr(0, c2));
      if (c2 != std::string_view::npos) u.password_ = percentDecode(info.substr(c2 + 1));
    }
    std::string_view host = auth;
    if (!auth.empty() && auth[0] == '[') {
      auto close = auth.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:80" gives host
      // "::1" and leaves ":80".
      host = auth.substr(1, close - 1);
      auth = auth.substr(close + 1);
      if (!auth.empty() && auth[0] != ':') return std::nullopt;
    } else {
      auto c3 = auth.rfind(':');
      host = auth.substr(0, c3);
      auth = c3 == std::string_view::npos ? std::string_view() : auth.substr(c3);
    }
    if (!auth.empty() && auth[0] == ':') {
      std::string_view digits = auth.substr(1);
      // A bare colon, as in "h:", is accepted and leaves the port at -1.
      if (!digits.empty()) {
        // Five digits keep the sum at 99999 or less, so it cannot overflow before the range check.
        if (digits.size() > 5) return std::nullopt;
        int port = 0;
        for (char d : digits) {
          if (d < '0' || d > '9') return std::nullopt;
          port = port * 10 + (d - '0');
        }
        if (port > 65535) return std::nullopt;
        u.port_ = port;
      }
    }
    u.host_ = asciiLowercase(percentDecode(host));
  }
  u.raw_path_ = std::string(rest);
  return u;
}

Url Url::fileURLWithPath(std::string_view path) {
  std::string abs(path);
  if (abs.empty() || abs[0] != '/') {
    char buf[4096];
    // The root directory stands in when getcwd fails, for instance when the current path does not
    // fit the buffer.
    std::string cwd = getcwd(buf, sizeof buf) ? buf : "/";
    abs = cwd + (cwd.back() == '/' ? "" : "/") + abs;
  }
  // Escape what may not stand in a path; '/' stays.
  std::string escaped = escapeURLText(abs);
  auto u = parse("file://" + escaped);
  return u ? *u : Url();
}

std::optional<Url> Url::resolve(const Url& base, std::string_view ref) {
  if (ref.empty()) return parse(base.withoutFragment());
  auto r = parse(ref);
  if (!r) return std::nullopt;
  std::string out;
  auto withQF = [&](std::string s, const Url& q) {
    if (q.has_query_) s += "?" + q.query_;
    return s;
  };
  std::string frag = r->has_fragment_ ? "#" + r->fragment_ : "";
  // Takes the authority from the text, because the stored host and user are already decoded and
  // would lose their escapes.
  auto authority = [](const Url& u) {
    std::string a;
    std::string_view t = u.text_;
    size_t start = t.find("//");
    if (start == std::string_view::npos) return a;
    size_t end = t.find_first_of("/?#", start + 2);
    return std::string(t.substr(start + 2, end == std::string_view::npos ? std::string_view::npos
                                                                         : end - start - 2));
  };
  // A reference with its own scheme is returned as parsed, with its dot segments kept.
  if (!r->scheme_.empty()) return r;
  std::string scheme = base.scheme_ + ":";
  if (r->has_authority_) {
    out = scheme + "//" + authority(*r) + removeDotSegments(r->raw_path_);
    out = withQF(out, *r);
  } else if (r->raw_path_.empty()) {
    out = scheme + (base.has_authority_ ? "//" + authority(base) : "") + base.raw_path_;
    out = r->has_query_ ? out + "?" + r->query_ : withQF(out, base);
  } else {
    std::string merged;
    if (r->raw_path_[0] == '/') {
      merged = r->raw_path_;
    } else if (base.has_authority_ && base.raw_path_.empty()) {
      merged = "/" + r->raw_path_;
    } else {
      auto slash = base.raw_path_.rfind('/');
      // The reference replaces what follows the base's last slash: "/b/c/d" with "../g" merges to
      // "/b/c/../g", which is then reduced to "/b/g".
      merged = (slash == std::string::npos ? "" : base.raw_path_.substr(0, slash + 1)) + r->raw_path_;
    }
    out = scheme + (base.has_authority_ ? "//" + authority(base) : "") + removeDotSegments(merged);
    out = withQF(out, *r);
  }
  return parse(out + frag);
}

int Url::effectivePort() const {
  if (port_ >= 0) return port_;
  if (scheme_ == "http") return 80;
  if (scheme_ == "https") return 443;
  return -1;
}

std::string Url::path() const {
  std::string p = percentDecode(raw_path_);
  // A file URL without a path keeps the empty path, unlike an http one.
  if (p.empty() && has_authority_ && scheme_ != "file") return "/";
  return p;
}

// Works on the decoded path, so an escaped slash separates too: "/a%2Fb" gives "b".
std::string Url::lastPathComponent() const { return ui::lastPathComponent(path()); }
std::string Url::pathExtension() const { return ui::pathExtension(path()); }

std::string Url::withoutFragment() const {
  auto h = text_.find('#');
  return h == std::string::npos ? text_ : text_.substr(0, h);
}

}  // namespace ui
