// The platform's string rules and URL parsing and escaping.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/ui/ui_text.h"
#include "platform/ui/url.h"

namespace {

// Checks the platform's text helpers and its URL type, largely through tables of inputs and
// expected results. The string rules measure and index UTF-8 text in UTF-16 units, and they cover
// lowercasing, trimming and path splitting. The URL tests follow three routes: parsing, which
// refuses malformed text; escaping, which turns raw text into a valid form; and resolving a
// reference against a base.
TEST(UiText, StringRules) {
  EXPECT_EQ(ui::utf16Length("中文ab"), 4u);
  EXPECT_EQ(ui::utf16Length("a😀"), 3u);      // outside the BMP: two units
  EXPECT_EQ(ui::utf16Length("\xff" "a"), 2u);  // an invalid byte counts one
  EXPECT_EQ(ui::utf16At("中文ab", 0), u'中');
  EXPECT_EQ(ui::utf16At("hello", 0), u'h');
  // U+1F600 is stored as the pair D83D DE00, and index 1 picks the second half.
  EXPECT_EQ(ui::utf16At("😀", 1), char16_t(0xDE00));
  // An index past the end gives 0.
  EXPECT_EQ(ui::utf16At("ab", 5), 0);
  // Only ASCII letters change, so À stays a capital.
  EXPECT_EQ(ui::asciiLowercase("ÀB"), "Àb");
  EXPECT_EQ(ui::asciiLowercase("M3U8"), "m3u8");
  EXPECT_EQ(ui::trimWhitespace(" \t a b \r\n"), "a b");
  // The ideographic space and the no-break space are trimmed as well.
  EXPECT_EQ(ui::trimWhitespace("\u3000文\u00a0"), "文");
  EXPECT_EQ(ui::trimWhitespace("  "), "");

  // The extension has no dot and keeps its case. Only the last dot counts, a leading dot starts no
  // extension, and a trailing slash is dropped before the last component is taken.
  struct PathCase {
    const char* path;
    const char* extension;
    const char* last;
  } paths[] = {
      {"a/b.M3U8", "M3U8", "b.M3U8"}, {"/x/a b.txt", "txt", "a b.txt"}, {"noext", "", "noext"},
      {"/dir/", "", "dir"},           {"/", "", "/"},                   {".hidden", "", ".hidden"},
      {"a.tar.gz", "gz", "a.tar.gz"}, {"", "", ""},
  };
  for (const auto& c : paths) {
    EXPECT_EQ(ui::pathExtension(c.path), c.extension) << c.path;
    EXPECT_EQ(ui::lastPathComponent(c.path), c.last) << c.path;
  }
}

// Port -1 means that none was given, and 99999 is refused as above 65535. scheme() and host() are
// lowercased and path() is decoded ("/%41" gives "/A"), while absoluteString() returns the text as
// it was written.
TEST(Url, ParseTable) {
  struct Case {
    const char* text;
    bool parses;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
    const char* query;
  } cases[] = {
      {"http://a b", false, "", "", -1, "", ""},
      {"http://a/%zz", false, "", "", -1, "", ""},
      {"http://a/%4", false, "", "", -1, "", ""},
      {"http://a/%41#x", true, "http", "a", -1, "/A", ""},
      {"http://a/#x#y", false, "", "", -1, "", ""},
      {"http://a/中", false, "", "", -1, "", ""},
      {"", false, "", "", -1, "", ""},
      {"HTTP://X.A.test:8080/p/q.mp4?u=1&v=2", true, "http", "x.a.test", 8080, "/p/q.mp4",
       "u=1&v=2"},
      {"http://127.0.0.1", true, "http", "127.0.0.1", -1, "/", ""},
      {"http://user:pw@h:1/", true, "http", "h", 1, "/", ""},
      {"http://h:99999/", false, "", "", -1, "", ""},
      {"file:///x/a%20b.txt", true, "file", "", -1, "/x/a b.txt", ""},
      {"javascript:x", true, "javascript", "", -1, "x", ""},
      {"about:blank", true, "about", "", -1, "blank", ""},
      {"http://[::1]:8/a", true, "http", "::1", 8, "/a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ui::Url::parse(c.text);
    ASSERT_EQ(u.has_value(), c.parses);
    // For refused text the other columns are only fillers.
    if (!u) continue;
    EXPECT_EQ(u->scheme(), c.scheme);
    EXPECT_EQ(u->host(), c.host);
    EXPECT_EQ(u->port(), c.port);
    EXPECT_EQ(u->path(), c.path);
    EXPECT_EQ(u->query(), c.query);
    EXPECT_EQ(u->absoluteString(), c.text);
  }
}

TEST(Url, EscapingAndFileUrls) {
  // A percent sign is escaped too, so escaping twice changes the text again: "%20" would become
  // "%2520".
  EXPECT_EQ(ui::escapeURLText("a b/中?x=1#y%"), "a%20b/%E4%B8%AD?x=1%23y%25");
  EXPECT_EQ(ui::escapeURLText("!$&'()*+,-./:;=?@_~Az09"), "!$&'()*+,-./:;=?@_~Az09");
  EXPECT_EQ(ui::percentDecode("%E4%B8%AD%zz%4"), "中%zz%4");
  ui::Url f = ui::Url::fileURLWithPath("/x/a b.txt");
  EXPECT_EQ(f.absoluteString(), "file:///x/a%20b.txt");
  EXPECT_TRUE(f.isFileURL());
  EXPECT_EQ(f.pathExtension(), "txt");
  EXPECT_EQ(f.lastPathComponent(), "a b.txt");
  EXPECT_EQ(f.path(), "/x/a b.txt");
  auto m = ui::Url::parse("http://h/dir/Movie.M3U8?x=1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->pathExtension(), "M3U8");
  EXPECT_EQ(m->encodedPath(), "/dir/Movie.M3U8");
}

TEST(Url, ResolveReferences) {
  // The last segment is "d;p", so "g" replaces it, "../g" climbs to /b/g and the surplus ".." in
  // "../../../g" stops at the root. An empty reference or a bare fragment keeps the base's query;
  // "?y" replaces it.
  auto base = ui::Url::parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* result;
  } cases[] = {
      {"g", "http://a/b/c/g"},         {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},       {"/g", "http://a/g"},
      {"//g", "http://g"},             {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},     {"#s", "http://a/b/c/d;p?q#s"},
      {"..", "http://a/b/"},           {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},    {"http://x/y", "http://x/y"},
      {"", "http://a/b/c/d;p?q"},
  };
  for (const auto& c : cases) {
    auto r = ui::Url::resolve(*base, c.ref);
    ASSERT_TRUE(r) << c.ref;
    EXPECT_EQ(r->absoluteString(), c.result) << c.ref;
  }
  // A raw space in a reference is refused, not escaped.
  EXPECT_FALSE(ui::Url::resolve(*base, "a b"));
}

}  // namespace
