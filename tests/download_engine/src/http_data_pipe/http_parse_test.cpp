// The response header parser and the HTTP resource: status codes, fields, pointers into the
// buffer, the split-header compaction, redirects, cookies, the refused URLs and file names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/mempool.h"
#include "http_data_pipe/http_protocol.h"
#include "http_data_pipe/http_resource.h"

namespace {

// Feeds handwritten bytes to the header parser and handwritten URLs to the HTTP resource, mostly
// from tables with one row per rule. Header owns one response record with its buffer; parse
// appends to what is already there, so a second call continues a split header. Table loops build a
// new Header per row to keep rows apart. HttpResourceTest instead holds a single resource, which
// make destroys and replaces, so a pointer from an earlier make is dead after the next one.
struct Header {
  http_respn_header h{};
  Header() {
    http_reset_respn_header(&h);
    EXPECT_EQ(http_respn_header_alloc_buffer(&h), 0);
  }
  ~Header() { http_reset_respn_header(&h); }
  void append(const std::string& bytes) {
    // Stops the copy before it could run past the buffer. ASSERT_LE returns from the function,
    // which is why append is void and parse is a separate method.
    ASSERT_LE(h._header_buffer_len + bytes.size(), h._header_buffer_size);
    std::memcpy(h._header_buffer + h._header_buffer_len, bytes.data(), bytes.size());
    h._header_buffer_len += static_cast<u32>(bytes.size());
  }
  int parse(const std::string& bytes) {
    append(bytes);
    return http_parse_header(&h);
  }
  // A null pointer reads as "<unset>" while a field that is present but empty reads as "", so the
  // tables can tell the two apart.
  static std::string text(const char* p, u32 n) { return p ? std::string(p, n) : "<unset>"; }
};

TEST(HttpHeader, StatusAndIncompleteHeaders) {
  struct Case {
    std::string bytes;
    int ret;
    u32 status;
  };
  // Bytes ahead of "HTTP/" are skipped, and bare line feeds end a header as well as CRLF does. A
  // second space before the status counts as no status, whereas "000" and "abc" are both reported
  // as a zero status.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", HTTP_ERR_HEADER_INCOMPLETE,
       0},                                                 // no blank line yet
      {"garbage\r\n\r\n", HTTP_ERR_HEADER_INCOMPLETE, 0},  // no "HTTP/"
      {"xyHTTP/1.1 206 Partial\r\n\r\n", 0, 206},
      {"HTTP/1.0 302\r\n\r\n", 0, 302},
      {"HTTP/1.1 404 Not Found\n\n", 0, 404},
      {"HTTP/1.1\r\n\r\n", HTTP_ERR_NO_STATUS, 0},
      {"HTTP/1.1  200\r\n\r\n", HTTP_ERR_NO_STATUS, 0},
      {"HTTP/1.1 000 Zero\r\n\r\n", HTTP_ERR_STATUS_ZERO, 0},
      {"HTTP/1.1 abc\r\n\r\n", HTTP_ERR_STATUS_ZERO, 0},
  };
  for (const Case& c : cases) {
    Header h;
    EXPECT_EQ(h.parse(c.bytes), c.ret) << c.bytes;
    // In rows that expect an error the status column isn't compared.
    if (c.ret == 0) {
      EXPECT_EQ(h.h._status_code, c.status) << c.bytes;
    }
  }
}

TEST(HttpHeader, FieldsAndPointers) {
  Header h;
  // Besides well-formed fields this holds a lower-case name, trailing spaces after numbers, a
  // folded line and a line without a colon, none of which may fail the parse. The empty
  // Content-Type at the end must leave the result of application/zip in place.
  const std::string head =
      "HTTP/1.1 206 Partial Content\r\n"
      "Content-Type: application/zip\r\n"
      "transfer-encoding: chunked\r\n"
      "Location: http://x.test/a b\r\n"
      "Content-Range: bytes 0-9/12345  \r\n"
      "Content-Length: 10 \r\n"
      "Accept-Ranges: none\r\n"
      "Content-Disposition: attachment; filename=\"my file.zip\"; size=3\r\n"
      "Connection: close\r\n"
      "Last-Modified: Tue, 01 Jan 2030\r\n"
      "Set-Cookie: a=1\r\n"
      "X-Long-Header-Name-Of-Forty-Characters-1: v\r\n"
      "Set-Cookie: b=2;\r\n"
      "  path=/\r\n"
      "Content-Encoding: gzip\r\n"
      "broken line\r\n"
      "Content-Type:\r\n"
      "\r\n";
  // BODY follows the blank line directly, so it must come out as the body's first four bytes and
  // not as part of the header.
  ASSERT_EQ(h.parse(head + "BODY"), 0);
  const http_respn_header& r = h.h;
  EXPECT_EQ(r._status_code, 206u);
  EXPECT_EQ(r._is_not_html, 1u);
  EXPECT_EQ(r._is_chunked, 1u);
  // The space inside the location is kept; the value runs to the end of its line.
  EXPECT_EQ(Header::text(r._location, r._location_len), "http://x.test/a b");
  EXPECT_EQ(r._has_entity_length, 1u);
  EXPECT_EQ(r._entity_length, 12345u);
  // The parser records the length even though the response is also marked chunked.
  EXPECT_EQ(r._has_content_length, 1u);
  EXPECT_EQ(r._content_length, 10u);
  EXPECT_EQ(r._has_accept_ranges, 0u);
  // The closing quote ends the name, so the space inside stays and "; size=3" is left out.
  EXPECT_EQ(Header::text(r._file_name, r._file_name_len), "my file.zip");
  EXPECT_EQ(r._is_keep_alive, 0u);
  EXPECT_EQ(Header::text(r._last_modified, r._last_modified_len), "Tue, 01 Jan 2030");
  // The name=value pair of each Set-Cookie line; the folded attribute stays behind.
  EXPECT_EQ(Header::text(r._cookie, r._cookie_len), "Cookie: a=1; b=2");
  // Zero is a valid first position, so a separate flag has to tell "starts at 0" from "no range
  // given".
  EXPECT_EQ(r._has_range_start, 1u);
  EXPECT_EQ(r._range_start, 0u);
  EXPECT_EQ(r._range_last, 9u);
  EXPECT_EQ(Header::text(r._content_encoding, r._content_encoding_len), "gzip");
  EXPECT_EQ(std::string(r._body_start, r._body_len), "BODY");
}

TEST(HttpHeader, ValueEdgeCases) {
  struct Case {
    const char* line;
    bool entity;
    u64 entity_len;
    bool html;
    const char* name;
  };
  // A total of "*" or "x1" only leaves the entity length unset; the response is still accepted. An
  // unquoted file name ends at the semicolon. The all-capitals Content-Disposition yields no name,
  // so the spelling of that field matters, unlike transfer-encoding in the test above.
  const Case cases[] = {
      {"Content-Range: bytes 0-9/*", false, 0, false, nullptr},
      {"Content-Range: bytes 0-9/x1", false, 0, false, nullptr},
      {"Content-Type: text/html; charset=utf-8", false, 0, true, nullptr},
      {"Content-Disposition: attachment; filename=plain.exe; x=1", false, 0, false, "plain.exe"},
      {"CONTENT-DISPOSITION: attachment; filename=odd.exe", false, 0, false, nullptr},
  };
  for (const Case& c : cases) {
    Header h;
    ASSERT_EQ(h.parse(std::string("HTTP/1.1 200 OK\r\n") + c.line + "\r\n\r\n"), 0) << c.line;
    EXPECT_EQ(h.h._has_entity_length, c.entity ? 1u : 0u) << c.line;
    // The field has the opposite sense of the column. Rows without a Content-Type expect 1, so a
    // missing type counts as not HTML.
    EXPECT_EQ(h.h._is_not_html, c.html ? 0u : 1u) << c.line;
    EXPECT_EQ(Header::text(h.h._file_name, h.h._file_name_len), c.name ? c.name : "<unset>")
        << c.line;
  }
  // The lower-case Location spelling is found too.
  Header h;
  ASSERT_EQ(h.parse("HTTP/1.1 301 Moved\r\nlocation: /new\r\n\r\n"), 0);
  EXPECT_EQ(Header::text(h.h._location, h.h._location_len), "/new");
}

// Every number of Content-Length and Content-Range must fit in 64 bits, and the body's length
// must be one: a list or repeated lines that differ, or a length that is no number, make the
// response's framing unknown (9233).
TEST(HttpHeader, LengthsThatCannotBeRightRefuseTheResponse) {
  // The largest 64-bit value, 2^64 - 1.
  constexpr u64 kMax = 18446744073709551615ull;
  // The columns are signed so that -1 can mean "absent". kMax doesn't fit in them, so -2 in the
  // length column stands for it.
  struct Case {
    const char* lines;
    int ret;
    s64 length;           // -1: no Content-Length
    s64 entity;           // -1: no entity length
    s64 first, last;      // -1: no range positions
  };
  // Without the overflow check 18446744073709551617 would wrap to 1, and
  // "0-18446744073709551617/100" would pass for the believable range 0-1. The value decides, not
  // the digit count: 42 behind many zeros is fine. Equal repeats collapse into one length, but a
  // trailing comma leaves an empty list entry and is refused. In "x-9/50" only the positions are
  // lost; the total of 50 still counts.
  const Case cases[] = {
      {"Content-Length: 18446744073710768263", HTTP_ERR_BAD_LENGTH, -1, -1, -1, -1},  // 2^64 + 1,217,671
      {"Content-Length: 99999999999999999999999", HTTP_ERR_BAD_LENGTH, -1, -1, -1, -1},
      {"Content-Length: 18446744073709551615", 0, -2, -1, -1, -1},      // the largest that fits
      {"Content-Length: 0000000000000000000000042", 0, 42, -1, -1, -1},
      {"Content-Length: 42\r\nContent-Length: 21", HTTP_ERR_BAD_LENGTH, -1, -1, -1, -1},
      {"Content-Length: 42\r\nContent-Length: 42", 0, 42, -1, -1, -1},
      {"Content-Length: 42, 42 ,42", 0, 42, -1, -1, -1},
      {"Content-Length: 42, 21", HTTP_ERR_BAD_LENGTH, -1, -1, -1, -1},
      {"Content-Length: 42,", HTTP_ERR_BAD_LENGTH, -1, -1, -1, -1},
      {"Content-Length: 4x", HTTP_ERR_BAD_LENGTH, -1, -1, -1, -1},
      {"Content-Length: -1", HTTP_ERR_BAD_LENGTH, -1, -1, -1, -1},
      {"Content-Range: bytes 0-9/18446744073709551616", HTTP_ERR_BAD_LENGTH, -1, -1, -1, -1},
      {"Content-Range: bytes 18446744073709551616-9/100", HTTP_ERR_BAD_LENGTH, -1, -1, -1, -1},
      {"Content-Range: bytes 0-18446744073709551617/100", HTTP_ERR_BAD_LENGTH, -1, -1, -1, -1},
      {"Content-Range: bytes 100-199/1000", 0, -1, 1000, 100, 199},
      {"Content-Range: bytes=5-9/20", 0, -1, 20, 5, 9},
      {"Content-Range: bytes */1000", 0, -1, 1000, -1, -1},
      {"Content-Range: bytes 5-9/*", 0, -1, -1, 5, 9},
      {"Content-Range: bytes x-9/50", 0, -1, 50, -1, -1},
  };
  for (const Case& c : cases) {
    Header h;
    ASSERT_EQ(h.parse(std::string("HTTP/1.1 206 Partial\r\n") + c.lines + "\r\n\r\n"), c.ret)
        << c.lines;
    // A refused response has no fields worth relying on, so none are compared.
    if (c.ret != 0) continue;
    const http_respn_header& r = h.h;
    EXPECT_EQ(r._has_content_length, c.length != -1 ? 1u : 0u) << c.lines;
    if (c.length != -1) {
      // For example 42 is compared as it is, while -2 is swapped for kMax before the cast could
      // turn it into a different large number.
      EXPECT_EQ(r._content_length, c.length == -2 ? kMax : static_cast<u64>(c.length)) << c.lines;
    }
    EXPECT_EQ(r._has_entity_length, c.entity != -1 ? 1u : 0u) << c.lines;
    if (c.entity >= 0) {
      EXPECT_EQ(r._entity_length, static_cast<u64>(c.entity)) << c.lines;
    }
    EXPECT_EQ(r._has_range_start, c.first != -1 ? 1u : 0u) << c.lines;
    // The guard keeps -1 from being cast to a huge unsigned position. One flag covers both ends of
    // the range, so last is compared under the same condition.
    if (c.first >= 0) {
      EXPECT_EQ(r._range_start, static_cast<u64>(c.first)) << c.lines;
      EXPECT_EQ(r._range_last, static_cast<u64>(c.last)) << c.lines;
    }
  }
}

// HTTP/1.1 keeps the connection unless it says close; HTTP/1.0 only when it says keep-alive.
TEST(HttpHeader, WhenTheConnectionIsKept) {
  // Connection is read as a list of whole words in any letter case: "TE, close" closes, while
  // "closed-captions" doesn't although it begins with the same letters. When keep-alive and close
  // appear together, close wins.
  struct Case {
    const char* head;
    u32 keep;
  } const cases[] = {
      {"HTTP/1.1 200 OK\r\n", 1},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n", 0},
      {"HTTP/1.1 200 OK\r\nConnection: Close\r\n", 0},
      {"HTTP/1.1 200 OK\r\nConnection: TE, close\r\n", 0},
      {"HTTP/1.1 200 OK\r\nConnection: closed-captions\r\n", 1},
      {"HTTP/1.0 200 OK\r\n", 0},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n", 1},
      {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=5\r\n", 1},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive, close\r\n", 0},
  };
  for (const Case& c : cases) {
    Header h;
    // Every row gets the same empty body with a known length, which leaves the version and the
    // Connection line as the only differences.
    ASSERT_EQ(h.parse(std::string(c.head) + "Content-Length: 0\r\n\r\n"), 0) << c.head;
    EXPECT_EQ(h.h._is_keep_alive, c.keep) << c.head;
  }
}

// Only the name=value pair of a Set-Cookie is a cookie to send back; its attributes are not.
TEST(HttpHeader, SetCookieGivesOnlyItsPairs) {
  struct Case {
    const char* lines;
    const char* cookie;
  };
  // Blanks around the name and the value are trimmed but those inside stay: " s = v w " becomes
  // "s=v w". An empty value is still a pair; a missing "=" or an empty name isn't. A control byte
  // discards its own pair and leaves the next line's alone. When no pair is left, the field stays
  // unset and no bare "Cookie: " appears.
  const Case cases[] = {
      {"Set-Cookie: hostile_hop=1; Path=/", "Cookie: hostile_hop=1"},
      {"Set-Cookie: a=1; Expires=Wed, 21 Oct 2037 07:28:00 GMT\r\nSet-Cookie: b=2; HttpOnly",
       "Cookie: a=1; b=2"},
      {"Set-Cookie:  s = v w ; Secure", "Cookie: s=v w"},
      {"Set-Cookie: empty=; Path=/", "Cookie: empty="},
      {"Set-Cookie: no_pair; Path=/", "<unset>"},
      {"Set-Cookie: =nameless", "<unset>"},
      {"Set-Cookie: bad=a\x01b\r\nSet-Cookie: ok=1", "Cookie: ok=1"},
  };
  for (const Case& c : cases) {
    Header h;
    ASSERT_EQ(h.parse(std::string("HTTP/1.1 302 Found\r\n") + c.lines + "\r\n\r\n"), 0)
        << c.lines;
    EXPECT_EQ(Header::text(h.h._cookie, h.h._cookie_len), c.cookie) << c.lines;
    // Parsed again (the pipe does not, but the record must not pile pairs up).
    ASSERT_EQ(http_parse_header(&h.h), 0);
    // The second parse must build the cookie text afresh; if it appended, "a=1; b=2" would become
    // "a=1; b=2; a=1; b=2".
    EXPECT_EQ(Header::text(h.h._cookie, h.h._cookie_len), c.cookie) << c.lines;
  }
}

// Compaction makes room for the rest of a long header. It drops what precedes "HTTP/" and the
// finished Set-Cookie lines, but has to keep the cut-off last line, since the next bytes complete
// it.
TEST(HttpHeader, SplitHeaderLosesItsSetCookieLines) {
  Header h;
  EXPECT_EQ(h.parse("junkHTTP/1.1 200 OK\r\nSet-Cookie: s=1\r\nContent-Le"),
            HTTP_ERR_HEADER_INCOMPLETE);
  ASSERT_EQ(http_header_discard_excrescent(&h.h), 0);
  EXPECT_EQ(std::string(h.h._header_buffer, h.h._header_buffer_len), "HTTP/1.1 200 OK\r\nContent-Le");
  // "Content-Le" in the buffer and "ngth: 3" from this call join into one line, which is where the
  // length of 3 comes from.
  ASSERT_EQ(h.parse("ngth: 3\r\nSet-Cookie: late=2\r\n\r\nabc"), 0);
  EXPECT_EQ(h.h._content_length, 3u);
  // Only the line that came after the compaction is left.
  EXPECT_EQ(Header::text(h.h._cookie, h.h._cookie_len), "Cookie: late=2");

  Header none;
  // Uses append and not parse, because only the compaction is under test. With no "HTTP/" in the
  // buffer there is nothing to keep and the length drops to 0.
  none.append("no status line yet");
  http_header_discard_excrescent(&none.h);
  EXPECT_EQ(none.h._header_buffer_len, 0u);
}

class HttpResourceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(init_http_resource_module(), 0); }
  void TearDown() override {
    // The resource goes before the module that it was created under.
    if (res_) http_resource_destroy(&res_);
    uninit_http_resource_module();
  }
  // The fixture keeps ownership of the returned resource, and TearDown destroys the last one. An
  // empty ref is passed with length 0, meaning no referrer.
  http_resource* make(const std::string& url, const std::string& ref = "") {
    if (res_) http_resource_destroy(&res_);
    EXPECT_EQ(http_resource_create(url.data(), static_cast<u32>(url.size()), ref.data(),
                                   static_cast<u32>(ref.size()), 1, &res_),
              0)
        << url;
    return res_;
  }
  http_resource* res_ = nullptr;
};

TEST_F(HttpResourceTest, CreateRefusesBadUrls) {
  // The row with the zero byte passes its length of 17, since otherwise the string would end at
  // that byte and become a valid URL. The long row has 14 characters before the 1010 letters, 1024
  // in all, and is refused. The line-break rows matter because the URL's text ends up in a request
  // header.
  const std::string refused[] = {
      "",
      "https://h.test/secret.zip",
      "ftp://h.test/f.zip",
      "http://h.test/a\r\nX-Injected: 1",
      "http://h.test/a\nb",
      std::string("http://h.test/a\0b", 17),
      "http://h.test/" + std::string(1010, 'a'),
      "not a url at all",
  };
  for (const std::string& url : refused) {
    http_resource* r = nullptr;
    EXPECT_EQ(http_resource_create(url.data(), static_cast<u32>(url.size()), nullptr, 0, 0, &r),
              HTTP_ERR_BAD_URL)
        << url.substr(0, 40);
    // On refusal the output pointer keeps its null, so there is nothing to destroy.
    EXPECT_EQ(r, nullptr);
  }
  EXPECT_EQ(http_resource_create(nullptr, 10, nullptr, 0, 0, &res_), HTTP_ERR_BAD_URL);

  http_resource* r = make("http://h.test:81/d/f.zip", "http://r.test/page");
  EXPECT_EQ(r->_base._resource_type, 102u);
  EXPECT_EQ(r->_base._level, 255u);
  EXPECT_EQ(http_resource_is_support_range(r), 1u);
  EXPECT_EQ(r->_keep_connection, 1u);
  EXPECT_STREQ(http_resource_get_ref_url(r), "http://r.test/page");
  EXPECT_EQ(http_resource_get_url_object(r)->port, 81u);
  // A referrer that is no URL, or that would add header lines, is not kept.
  EXPECT_EQ(http_resource_get_ref_url(make("http://h.test/f.zip", "just text")), nullptr);
  EXPECT_EQ(http_resource_get_ref_url(make("http://h.test/f.zip", "http://r.test/\r\nX: 1")),
            nullptr);
}

TEST_F(HttpResourceTest, Redirects) {
  struct Case {
    const char* url;
    const char* location;
    int ret;
    const char* host;
    const char* path;
  };
  // A location without a leading slash is joined to the URL's directory only if the URL has a
  // query: "x/y" gives /a/x/y from /a/b.php?id=1 but /x/y from /a/b.php. In "host:81/p/q" the part
  // before the first slash is dropped and the old host stays. Fragments are cut off. The error
  // code tells a refused https target (HTTP_ERR_BAD_URL) from a location that can't be used at all
  // (HTTP_ERR_BAD_REDIRECT).
  const Case cases[] = {
      {"http://h.test/a/b.php?id=1", "http://o.test:8080/z/f.zip", 0, "o.test", "/z/f.zip"},
      {"http://h.test/a/b.php?id=1", "/x", 0, "h.test", "/x"},
      {"http://h.test/a/b.php?id=1", "x/y", 0, "h.test", "/a/x/y"},
      {"http://h.test/a/b.php", "x/y", 0, "h.test", "/x/y"},
      {"http://h.test/a/b.php", "host:81/p/q", 0, "h.test", "/p/q"},
      {"http://h.test/a/b.php", "noslash", HTTP_ERR_BAD_REDIRECT, nullptr, nullptr},
      {"http://h.test/a/b.php", "ftp://x", HTTP_ERR_BAD_REDIRECT, nullptr, nullptr},
      {"http://h.test/a/b.php", "ftp://files/f.zip", 0, "files", "/f.zip"},
      // The Location's own scheme counts, not one inside its query; https is not followed.
      {"http://h.test/a", "https://o.test/login?next=http://p.test/f.zip", HTTP_ERR_BAD_URL,
       nullptr, nullptr},
      {"http://h.test/a", "https://o.test/f.zip", HTTP_ERR_BAD_URL, nullptr, nullptr},
      {"http://h.test/a", "/d/f.zip#part2", 0, "h.test", "/d/f.zip"},
      {"http://h.test/a", "http://localhost:8080/f.zip#x", 0, "localhost", "/f.zip"},
      {"http://h.test/a/b.php", "/a\r\nX-Injected: 1", HTTP_ERR_BAD_REDIRECT, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // A new resource per row, so a target left by the previous row can't hide that a refused
    // location stored nothing.
    http_resource* r = make(c.url);
    EXPECT_EQ(http_resource_set_redirect_url(r, c.location, static_cast<u32>(strlen(c.location))),
              c.ret)
        << c.location;
    url_object* target = http_resource_get_redirect_url_object(r);
    if (c.ret != 0) {
      EXPECT_EQ(target, nullptr) << c.location;
      continue;
    }
    ASSERT_NE(target, nullptr) << c.location;
    EXPECT_STREQ(target->host, c.host) << c.location;
    EXPECT_STREQ(target->path, c.path) << c.location;
  }
  // A later redirect overwrites the first; the length bounds the location.
  http_resource* r = make("http://h.test/a/b.php");
  ASSERT_EQ(http_resource_set_redirect_url(r, "/one", 4), 0);
  // Four characters of "/two/three" are "/two"; the rest of the text must not be read.
  ASSERT_EQ(http_resource_set_redirect_url(r, "/two/three", 4), 0);
  EXPECT_STREQ(http_resource_get_redirect_url_object(r)->path, "/two");
  // This directory is what the relative rows above build on: /a/ for a URL with a query, null for
  // one without.
  EXPECT_STREQ(http_resource_get_dynamic_path(make("http://h.test/a/b.php?q=1")), "/a/");
  EXPECT_EQ(http_resource_get_dynamic_path(make("http://h.test/a/b.php")), nullptr);
}

TEST_F(HttpResourceTest, CookiesAreCutAtTheFirstLineBreak) {
  // All rows share this resource on purpose. The empty and null rows come after rows that stored a
  // cookie, so they also show that setting nothing clears the old text.
  http_resource* r = make("http://h.test/f.zip");
  struct Case {
    const char* text;
    u32 len;
    const char* want;
  };
  // The length is only an upper limit: with 100 the text's own end counts, and with 6 just
  // "Cookie" remains. Whatever is kept gets exactly one CRLF, whether or not the input had one.
  // Text that starts with a line break leaves nothing, so no cookie is stored.
  const Case cases[] = {
      {"Cookie: a=1", 100, "Cookie: a=1\r\n"},
      {"Cookie: a=1\r\n", 13, "Cookie: a=1\r\n"},
      {"Cookie: a=1", 6, "Cookie\r\n"},
      {"Cookie: a=1\r\nX-Injected: 1\r\n", 100, "Cookie: a=1\r\n"},
      {"Cookie: a=1\nX: 1", 100, "Cookie: a=1\r\n"},
      {"", 0, nullptr},
      {nullptr, 5, nullptr},
      {"\r\nX: 1", 6, nullptr},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(http_resource_set_cookies(r, c.text, c.len), 0);
    if (c.want)
      EXPECT_STREQ(http_resource_get_cookies(r), c.want) << c.text;
    else
      EXPECT_EQ(http_resource_get_cookies(r), nullptr) << (c.text ? c.text : "null");
  }
  EXPECT_EQ(r->_is_post, 0u);
  // Setting the content length is also what turns the resource into a POST.
  http_resource_set_post_content_len(r, 42);
  EXPECT_EQ(r->_is_post, 1u);
  EXPECT_EQ(http_resource_get_post_content_len(r), 42u);
}

TEST_F(HttpResourceTest, FileNames) {
  struct Case {
    const char* url;
    const char* redirect;     // or null
    const char* server_name;  // or null
    u32 must;
    s32 vouched;
    const char* want;
  };
  // The server's name comes first, then the URL's own, and for a URL with a query the redirect
  // target's. So f.zip beats other.rar, but get.php?id=1 yields to real.rar, unless that target
  // has a query too. A page-like name such as page.html or index.php is withheld unless must is 1,
  // and even then the result is 0. A server name of page.html also keeps f.zip from being used.
  // With no name in the path, the host supplies h.test.html.
  const Case cases[] = {
      {"http://h.test/d/f.zip", nullptr, "served.exe", 0, 1, "served.exe"},
      {"http://h.test/d/f.zip", nullptr, "page.html", 0, 0, ""},
      {"http://h.test/d/f.zip", nullptr, "page.html", 1, 0, "page.html"},
      {"http://h.test/d/f.zip", nullptr, nullptr, 0, 1, "f.zip"},
      {"http://h.test/d/my%20f.zip", nullptr, nullptr, 0, 1, "my f.zip"},
      {"http://h.test/get.php?id=1", "http://c.test/files/real.rar", nullptr, 0, 1, "real.rar"},
      {"http://h.test/get.php?id=1", "http://c.test/real.rar?x=1", nullptr, 0, 0, ""},
      {"http://h.test/d/f.zip", "http://c.test/other.rar", nullptr, 0, 1, "f.zip"},
      {"http://h.test/d/index.php", nullptr, nullptr, 0, 0, ""},
      {"http://h.test/d/index.php", nullptr, nullptr, 1, 0, "index.php"},
      {"http://h.test/", nullptr, nullptr, 1, 0, "h.test.html"},
  };
  for (const Case& c : cases) {
    http_resource* r = make(c.url);
    if (c.redirect) {
      ASSERT_EQ(http_resource_set_redirect_url(r, c.redirect, static_cast<u32>(strlen(c.redirect))),
                0);
    }
    if (c.server_name) {
      http_resource_set_server_return_file_name(r, c.server_name,
                                                static_cast<u32>(strlen(c.server_name)));
    }
    char name[MAX_FILE_NAME_BUFFER_LEN];
    EXPECT_EQ(http_resource_get_file_name(r, name, sizeof name, c.must), c.vouched) << c.url;
    EXPECT_STREQ(name, c.want) << c.url;
  }
  // A name that does not fit the caller's buffer is not vouched for.
  http_resource* r = make("http://h.test/d/long_name.zip");
  // long_name.zip has 13 characters and needs 14 bytes with its terminator, more than the 8 here.
  char small[8];
  EXPECT_EQ(http_resource_get_file_name(r, small, sizeof small, 0), 0);
  // The server's name keeps at most 503 characters.
  std::string longer(600, 'n');
  http_resource_set_server_return_file_name(r, longer.data(), 600);
  EXPECT_EQ(strlen(r->_server_return_name), 503u);
}

}  // namespace
