// URLs of the stand-in UI, with the platform's parsing and escaping rules.
//
// A text parses when every character may stand in a URL: letters, digits and
// "-._~:/?[]@!$&'()*+,;=", "%" only before two hex digits, and at most one "#". Anything
// else (a blank, a non-ASCII byte, "%zz", a second "#") gives no URL. The parts are read from
// the text as written: scheme, then for "scheme://" an authority (user, password, host, port),
// path, query and fragment. path(), lastPathComponent() and pathExtension() are
// percent-decoded; absoluteString() is the text itself.
//
// Threads: values, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ui {

class Url {
 public:
  static std::optional<Url> parse(std::string_view text);
  // "file://" followed by the escaped absolute path (a relative path is taken from the
  // current directory).
  static Url fileURLWithPath(std::string_view path);
  // The reference resolved against base (RFC 3986, section 5); none when the result does not
  // parse.
  static std::optional<Url> resolve(const Url& base, std::string_view reference);

  const std::string& absoluteString() const { return text_; }
  // Lower-cased scheme ("http"), empty when the text has none.
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  // The port written in the URL, -1 when none.
  int port() const { return port_; }
  // The port to connect to: the written one, else 80 for http, 443 for https, else -1.
  int effectivePort() const;
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // Percent-decoded path ("/" for "http://host"); relativePath() is the same for the absolute
  // URLs this system makes.
  std::string path() const;
  std::string relativePath() const { return path(); }
  // The path as written (escapes kept), "/" when empty; the request line's target adds the
  // query.
  std::string encodedPath() const { return raw_path_.empty() ? "/" : raw_path_; }
  const std::string& query() const { return query_; }
  bool hasQuery() const { return has_query_; }
  const std::string& fragment() const { return fragment_; }
  bool hasFragment() const { return has_fragment_; }
  std::string lastPathComponent() const;
  std::string pathExtension() const;
  bool isFileURL() const { return scheme_ == "file"; }
  // The text without its fragment.
  std::string withoutFragment() const;

  friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string user_, password_, host_;
  int port_ = -1;
  bool has_authority_ = false;
  std::string raw_path_;
  std::string query_;
  bool has_query_ = false;
  std::string fragment_;
  bool has_fragment_ = false;
};

// The platform's standard escaping: every UTF-8 byte outside letters, digits and
// "!$&'()*+,-./:;=?@_~" becomes %XX (upper-case hex); "#" and "%" are escaped too.
std::string escapeURLText(std::string_view text);
// Decodes every valid %XX; other bytes stay.
std::string percentDecode(std::string_view text);

}  // namespace ui
