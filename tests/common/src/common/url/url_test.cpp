// The URL object: parser, decoders, encoder, retry conversions, file names and hashes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/url.h"

TEST(UrlHash, ElfHashAndSumOverSignedBytes) {
  struct Case {
    std::string text;
    u32 hash;
    s32 sum;
  } cases[] = {
      {"a", 97, 97},
      {"www.example.com", 225236221, 1516},
      {"http://127.0.0.1:8080/a/b/file.rar?x=1", 144996753, 2719},
      {"http://h.cn/\xd6\xd0\xce\xc4.rar", 241077250, 1177},  // bytes above 127 count as negative
  };
  for (const Case& c : cases) {
    u32 hash = 0;
    s32 sum = 0;
    const u32 n = static_cast<u32>(c.text.size());
    ASSERT_EQ(ob_get_url_hash_value(c.text.c_str(), n, &hash), 0);
    EXPECT_EQ(hash, c.hash) << c.text;
    ASSERT_EQ(ob_get_url_sum(c.text.c_str(), n, &sum), 0);
    EXPECT_EQ(sum, c.sum) << c.text;
  }
  u32 hash = 0;
  s32 sum = 0;
  EXPECT_EQ(ob_get_url_hash_value(nullptr, 3, &hash), -1);
  EXPECT_EQ(ob_get_url_hash_value("abc", 0, &hash), -1);
  EXPECT_EQ(ob_get_url_sum(nullptr, 1, &sum), -1);
  EXPECT_EQ(ob_get_url_sum("abc", 4, &sum), -1);  // shorter than n
  ASSERT_EQ(ob_get_url_hash_value("abcdef", 3, &hash), 0);  // only the first n count
  u32 abc = 0;
  ASSERT_EQ(ob_get_url_hash_value("abc", 3, &abc), 0);
  EXPECT_EQ(hash, abc);
}

namespace {

std::string dir_of(const url_object& u) {
  const char* d = url_object_dir(&u);
  return d == nullptr ? "<none>" : std::string(d, u.dir_len);
}

std::string file_of(const url_object& u) {
  const char* f = url_object_file_name(&u);
  return f == nullptr ? "<none>" : std::string(f, u.file_name_len);
}

s32 parse(const std::string& text, url_object* u) {
  return ob_url_to_object(text.c_str(), static_cast<u32>(text.size()), u);
}

}  // namespace

TEST(UrlParse, Accepted) {
  struct Case {
    std::string text;
    u32 type;
    const char *user, *password, *host;
    u32 port;
    const char *path, *dir, *file, *suffix;
    s32 has_query, binary;
  } cases[] = {
      {"  http://user:pass@www.host.com:8080/a/b/file.rar?x=1", 0, "user", "pass", "www.host.com",
       8080, "/a/b/file.rar?x=1", "/a/b/", "file.rar", ".rar", 1, 1},
      {"http://www.host.com", 0, "", "", "www.host.com", 80, "/", "<none>", "<none>", ".html", 0, 0},
      {"ftp://www.host.com", 1, "", "", "www.host.com", 21, "/", "/", "/", "", 0, 0},
      {"http://www.host.com/down.php?file=movie.mkv&k=1", 0, "", "", "www.host.com", 80,
       "/down.php?file=movie.mkv&k=1", "<none>", "movie.mkv", ".mkv", 1, 1},
      {"http://www.host.com/dl.php?id=3&name=song.mp3&x=y", 0, "", "", "www.host.com", 80,
       "/dl.php?id=3&name=song.mp3&x=y", "<none>", "song.mp3", ".mp3", 1, 1},
      {"http://www.host.com/dir/?id=7", 0, "", "", "www.host.com", 80, "/dir/?id=7", "/dir/", "7", "", 1, 0},
      {"http://www.host.com/dir/?setup.exe_1234", 0, "", "", "www.host.com", 80,
       "/dir/?setup.exe_1234", "/dir/", "setup.exe", ".exe", 1, 1},
      {"ftp://u%40x:p%3Aw@10.0.0.1:2121/pub/f.iso", 1, "u@x", "p:w", "10.0.0.1", 2121,
       "/pub/f.iso", "/pub/", "f.iso", ".iso", 0, 1},
      {"ftp://www.host.com/a/b?c.txt", 1, "", "", "www.host.com", 21, "/a/b?c.txt", "/a/",
       "b?c.txt", ".txt", 0, 1},
      {"https://a.b.cn/x.zip", 3, "", "", "a.b.cn", 443, "/x.zip", "<none>", "x.zip", ".zip", 0, 1},
      {"HTTP://WWW.A.COM/X.RAR", 0, "", "", "WWW.A.COM", 80, "/X.RAR", "<none>", "X.RAR", ".rar", 0, 1},
      {"http://1.2.3.4?domain=www.x.com/path/f.rar", 0, "", "", "1.2.3.4", 80, "/path/f.rar",
       "/path/", "f.rar", ".rar", 0, 1},
      {"http://1.2.3.4?domain=www.x.com/p/f.rar?x=1", 0, "", "", "1.2.3.4", 80, "/p/f.rar?x=1", "/p/",
       "f.rar", ".rar", 1, 1},
      {"http://www.a.com/a/b.rar http://www.b.com/c", 0, "", "", "www.a.com", 80, "/a/b.rar", "/a/",
       "b.rar", ".rar", 0, 1},
      // The scheme is the text's own: a URL inside the query decides nothing.
      {"https://a.com/login?next=http://b.com/f.zip", 3, "", "", "a.com", 443,
       "/login?next=http://b.com/f.zip", "<none>", "login", ".zip", 1, 1},
      {"ftp://a.com/p?next=http://b.com/f.zip", 1, "", "", "a.com", 21, "/p?next=", "<none>",
       "p?next=", "", 0, 0},
      // The fragment is the reader's: neither the request nor the file name holds it.
      {"http://www.a.com/dir/f.zip#frag", 0, "", "", "www.a.com", 80, "/dir/f.zip", "/dir/", "f.zip",
       ".zip", 0, 1},
      {"http://www.a.com/d.php?f=a.rar#x?y", 0, "", "", "www.a.com", 80, "/d.php?f=a.rar", "<none>",
       "a.rar", ".rar", 1, 1},
      {"http://www.a.com#top", 0, "", "", "www.a.com", 80, "/", "<none>", "<none>", ".html", 0, 0},
      // One-label hosts, IPv6 literals and a query right after the host.
      {"http://localhost/", 0, "", "", "localhost", 80, "/", "<none>", "<none>", ".html", 0, 0},
      {"http://localhost:8080/a/f.iso", 0, "", "", "localhost", 8080, "/a/f.iso", "/a/", "f.iso",
       ".iso", 0, 1},
      {"http://[::1]:8080/", 0, "", "", "[::1]", 8080, "/", "<none>", "<none>", ".html", 0, 0},
      {"ftp://u:p@[fe80::1:2]/f.iso", 1, "u", "p", "[fe80::1:2]", 21, "/f.iso", "<none>", "f.iso",
       ".iso", 0, 1},
      {"http://a.com?x=1", 0, "", "", "a.com", 80, "/?x=1", "<none>", "1", "", 1, 0},
      {"http://u@a.com:81?mail=x@y.com", 0, "u", "", "a.com", 81, "/?mail=x@y.com", "<none>",
       "x@y.com", ".com", 1, 0},
      {"http://www.a.com/a/my%20song.MP3  ", 0, "", "", "www.a.com", 80, "/a/my%20song.MP3", "/a/",
       "my%20song.MP3", ".mp3", 0, 1},
  };
  for (const Case& c : cases) {
    url_object u;
    ASSERT_EQ(parse(c.text, &u), 0) << c.text;
    EXPECT_EQ(u.type, c.type) << c.text;
    EXPECT_STREQ(u.user, c.user) << c.text;
    EXPECT_STREQ(u.password, c.password) << c.text;
    EXPECT_STREQ(u.host, c.host) << c.text;
    EXPECT_EQ(u.port, c.port) << c.text;
    EXPECT_STREQ(u.path, c.path) << c.text;
    EXPECT_EQ(dir_of(u), c.dir) << c.text;
    EXPECT_EQ(file_of(u), c.file) << c.text;
    EXPECT_STREQ(u.suffix, c.suffix) << c.text;
    EXPECT_EQ(u.has_query, c.has_query) << c.text;
    EXPECT_EQ(u.is_binary_file, c.binary) << c.text;
  }
}

TEST(UrlParse, Rejected) {
  const std::string long_user(64, 'u');
  const std::string cases[] = {
      "http://ab/x.rar",                   // host of 2 characters
      "http://www.a.com:80a/x",            // a port with a letter
      "http://www.a.com:99999/x",          // a port beyond 16 bits
      "http://abc:def/x",                  // ':' and no '.' without credentials
      "http://" + long_user + ":p@www.a.com/x",
      "http://u:" + long_user + "@www.a.com/x",
      "http://1.2.3.4?domain=x.com?y=1/f", // a second '?' before a '/'
      "xxxxxhttp://ab",                    // the scheme within the last 9 characters
      "see http://www.a.com/x",            // text before the scheme
      "xhttp://www.a.com/x",
      "sftp://www.a.com/x",                // not ftp although it holds "ftp://"
      "http://127.0.0.1:0/x",              // port 0 names no server
      "http://127.0.0.1:/x",               // an empty port
      "http://127.0.0.1:",
      "http://a.com:8080.b.com/",          // a port that is not all digits, not a user name
      "http://user:www.host.com/a.txt",
      "http://[::1/x",                     // an unclosed literal
      "http://[::1]x/",                    // text after the literal
      "http://[zz::1]/",                   // not an IPv6 literal
      "http://[1234]/",
      "http://1.2.3.4:80?domain=x.com/f",  // a port before the domain form's "?domain="
      "mms://www.a.com/x.wmv",             // no scheme the parser takes
      "http://.com/x",                     // the host's dot comes first
      "http:/",                            // too short
      "http://www.a.com/" + std::string(1010, 'p'),  // 1024 characters or more
  };
  for (const std::string& text : cases) {
    url_object u;
    EXPECT_EQ(parse(text, &u), -1) << text;
  }
  url_object u;
  EXPECT_EQ(ob_url_to_object(nullptr, 20, &u), -1);
}

TEST(UrlParse, EncodeModesOfTheParts) {
  url_object u;
  ASSERT_EQ(parse("http://www.a.com/%E4%B8%AD/%D6%D0.rar", &u), 0);
  EXPECT_EQ(u.dir_encode_mode, static_cast<u32>(UEM_ESCAPED_UTF8));
  EXPECT_EQ(u.file_name_encode_mode, static_cast<u32>(UEM_ESCAPED_GBK));
  ASSERT_EQ(parse("http://www.a.com/\xe4\xb8\xad/\xd6\xd0.rar", &u), 0);
  EXPECT_EQ(u.dir_encode_mode, static_cast<u32>(UEM_UTF8));
  EXPECT_EQ(u.file_name_encode_mode, static_cast<u32>(UEM_GBK));
  ASSERT_EQ(parse("http://www.a.com/a%20b/c.rar", &u), 0);
  EXPECT_EQ(u.dir_encode_mode, static_cast<u32>(UEM_ESCAPED_ASCII));
  EXPECT_EQ(u.file_name_encode_mode, static_cast<u32>(UEM_ASCII));
  EXPECT_EQ(url_get_encode_mode("%A4%A4%A4%E5%A1%41", 18), static_cast<u32>(UEM_ESCAPED_BIG5));
}

TEST(UrlParse, CopiedObjectKeepsItsParts) {
  url_object a;
  ASSERT_EQ(parse("http://www.a.com/x/y/z.iso", &a), 0);
  url_object b = a;
  std::memset(&a, 0, sizeof(a));
  EXPECT_EQ(dir_of(b), "/x/y/");
  EXPECT_EQ(file_of(b), "z.iso");
}

TEST(UrlParse, SetPath) {
  url_object u;
  ASSERT_EQ(parse("http://www.a.com/", &u), 0);
  ASSERT_EQ(ob_url_object_set_path(&u, "/x/y/z.iso", 10), 0);
  EXPECT_EQ(dir_of(u), "/x/y/");
  EXPECT_EQ(file_of(u), "z.iso");
  EXPECT_STREQ(u.suffix, ".iso");
  EXPECT_EQ(u.is_binary_file, 1);
  // No script rule here: the name stays the script's, the suffix comes from the query.
  ASSERT_EQ(ob_url_object_set_path(&u, "/d.php?f=a.rar", 14), 0);
  EXPECT_EQ(u.has_query, 1);
  EXPECT_EQ(file_of(u), "d.php");
  EXPECT_STREQ(u.suffix, ".rar");
  EXPECT_EQ(u.is_binary_file, 1);
  ASSERT_EQ(ob_url_object_set_path(&u, "/d/f.zip#frag", 13), 0);  // a redirect's fragment
  EXPECT_STREQ(u.path, "/d/f.zip");
  EXPECT_EQ(file_of(u), "f.zip");
  ASSERT_EQ(ob_url_object_set_path(&u, "/", 1), 0);
  EXPECT_EQ(file_of(u), "<none>");
  EXPECT_STREQ(u.suffix, ".html");
  const std::string big(1024, 'p');
  EXPECT_EQ(ob_url_object_set_path(&u, big.c_str(), 1024), -1);
  EXPECT_EQ(ob_url_object_set_path(&u, "/a", 0), -1);
  EXPECT_EQ(ob_url_object_set_path(nullptr, "/a", 2), -1);
}

TEST(UrlParse, TypeHeadAndHost) {
  EXPECT_EQ(ob_get_url_type("http://a.b", 10), 0u);
  EXPECT_EQ(ob_get_url_type(" ftp://a.b", 10), 1u);
  EXPECT_EQ(ob_get_url_type("HTTPS://a.b", 11), 3u);
  EXPECT_EQ(ob_get_url_type("http://", 7), 10u);
  EXPECT_EQ(ob_get_url_type("rtsp://a.b.c", 12), 10u);
  const char* text = "look at ftp://a.b.c/x then";
  EXPECT_EQ(ob_find_url_head(text, static_cast<u32>(std::strlen(text))), text + 8);
  const char* both = "ftp://a.b/ and http://c.d/e";  // http:// is searched first
  EXPECT_EQ(ob_find_url_head(both, static_cast<u32>(std::strlen(both))), both + 15);
  EXPECT_EQ(ob_find_url_head("12http://a", 10), nullptr);  // begins 8 before the end
  EXPECT_EQ(ob_find_url_head("http://", 7), nullptr);
  struct Host {
    const char* host;
    s32 answer;
  } hosts[] = {{"www.a.com", 0}, {"a.b", 0},     {"ab.", -1},          {".ab", -1},
               {"abc", 0},       {"localhost", 0}, {"", -1},            {"[::1]", 0},
               {"[::ffff:1.2.3.4]", 0},          {"[::g]", -1},        {"[", -1},
               {"[1.2.3.4]", -1}};
  for (const Host& h : hosts) EXPECT_EQ(ob_url_check_host(h.host), h.answer) << h.host;
}

TEST(UrlCodec, Decode) {
  struct Case {
    bool ex;  // url_object_decode_ex, else url_object_decode
    std::string text;
    u32 size;
    s32 answer;
    std::string out;
  } cases[] = {
      {true, "a%20b", 16, 1, "a b"},
      {true, "%2Fx%2f", 16, 2, "/x/"},
      {true, "100%", 16, 0, "100%"},
      {true, "%4", 16, 0, "%4"},
      {true, "%zz%", 16, 0, "%zz%"},
      {true, "%41%42", 3, 2, "AB"},  // the output and its terminator fit exactly
      {true, "abc", 3, -1, ""},      // no room for the terminator: cleared
      {true, "abc", 4, 0, "abc"},
      {false, "a%20b%2Fc", 16, 1, "a b%2Fc"},
      {false, "%24%26%2B%2C%2F%3A%3B%3D%3F%40", 31, 0, "%24%26%2B%2C%2F%3A%3B%3D%3F%40"},
      {false, "%3a%7e", 16, 1, "%3a~"},
      {false, "abc", 3, -1, ""},  // a buffer as long as the text has no room for the NUL
      {false, "abc", 4, 0, "abc"},
  };
  for (const Case& c : cases) {
    char buffer[64];
    std::memset(buffer, 'x', sizeof(buffer));
    s32 r = c.ex ? url_object_decode_ex(c.text.c_str(), buffer, c.size)
                 : url_object_decode(c.text.c_str(), buffer, c.size);
    EXPECT_EQ(r, c.answer) << c.text << " size " << c.size;
    EXPECT_EQ(std::string(buffer), c.out) << c.text;
    EXPECT_EQ(buffer[c.size], 'x') << "written past the size: " << c.text;
  }
  char buffer[8];
  EXPECT_EQ(url_object_decode_ex(nullptr, buffer, 8), -1);
  EXPECT_EQ(url_object_decode("a", nullptr, 8), -1);
}

TEST(UrlCodec, Encode) {
  struct Case {
    std::string text;
    u32 size;
    s32 answer;
    std::string out;
  } cases[] = {
      {"a b", 16, 1, "a%20b"},
      {"100%", 16, 1, "100%25"},
      {"%41%4", 16, 1, "%41%254"},
      {"x{|}~", 16, 4, "x%7B%7C%7D%7E"},
      {"\"#<>[\\]^`", 32, 9, "%22%23%3C%3E%5B%5C%5D%5E%60"},
      {"\xe4\xb8\xad", 16, 3, "%E4%B8%AD"},
      {"a\x7f\x01", 16, 2, "a%7F%01"},
      {"/a-b_c.d?e=f&g", 16, 0, "/a-b_c.d?e=f&g"},
      {"a b", 6, 1, "a%20b"},  // exactly room for the result and its terminator
      {"a b", 5, -1, ""},      // out of room: -1, not a silently cut text
      {"a b", 3, -1, ""},      // not larger than the text
  };
  for (const Case& c : cases) {
    char buffer[64];
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(url_object_encode(c.text.c_str(), buffer, c.size), c.answer) << c.text;
    EXPECT_EQ(std::string(buffer), c.out) << c.text;
    EXPECT_EQ(buffer[c.size], 'x') << "written past the size: " << c.text;
  }
}

TEST(UrlRetry, ChainOfForms) {
  const std::string gbk_escaped = "/d/%D6%D0%CE%C4.rar";
  const std::string utf8_escaped = "/d/%E4%B8%AD%E6%96%87.rar";
  const std::string gbk_raw = "/d/\xd6\xd0\xce\xc4.rar";
  const std::string utf8_raw = "/d/\xe4\xb8\xad\xe6\x96\x87.rar";
  struct Step {
    u32 mode_out;
    std::string text;
  };
  struct Case {
    const char* name;
    std::string path;
    u32 start;
    std::vector<Step> chain;  // then the end: -1 and mode 9
  } cases[] = {
      {"escaped gbk", gbk_escaped, 0, {{1, gbk_raw}, {3, utf8_escaped}, {4, utf8_raw}}},
      {"escaped utf-8", utf8_escaped, 0, {{1, utf8_raw}, {5, gbk_escaped}, {6, gbk_raw}}},
      {"raw utf-8", utf8_raw, 0, {{2, utf8_escaped}, {5, gbk_escaped}, {6, gbk_raw}}},
      {"raw gbk from mode 1", gbk_raw, 1, {{2, gbk_escaped}, {3, utf8_escaped}, {4, utf8_raw}}},
      {"ascii", "/a/b.rar", 0, {}},
  };
  for (const Case& c : cases) {
    u32 mode = c.start;
    std::vector<Step> seen;
    char buffer[256];
    while (url_convert_format(c.path.c_str(), static_cast<u32>(c.path.size()), buffer, sizeof(buffer),
                              &mode) == 0 &&
           seen.size() < 12) {
      seen.push_back({mode, buffer});
    }
    EXPECT_EQ(mode, 9u) << c.name;
    // The chain ends after the listed forms or after the Big5 detour (7, 8, then 5 or the end).
    ASSERT_GE(seen.size(), c.chain.size()) << c.name;
    for (size_t i = 0; i < c.chain.size(); ++i) {
      EXPECT_EQ(seen[i].mode_out, c.chain[i].mode_out) << c.name << " step " << i;
      EXPECT_EQ(seen[i].text, c.chain[i].text) << c.name << " step " << i;
    }
    for (size_t i = c.chain.size(); i < seen.size(); ++i) {
      EXPECT_TRUE(seen[i].mode_out == 7 || seen[i].mode_out == 8 || seen[i].mode_out == 5 ||
                  seen[i].mode_out == 6)
          << c.name << " step " << i << " mode " << seen[i].mode_out;
    }
  }
  // A variant without a successor, and a mode out of range.
  for (u32 start : {6u, 9u, 42u}) {
    u32 mode = start;
    char buffer[64];
    EXPECT_EQ(url_convert_format(utf8_escaped.c_str(), 26, buffer, sizeof(buffer), &mode), -1);
    EXPECT_EQ(mode, 9u);
  }
}

TEST(UrlRetry, Big5DetourAndSteps) {
  // "中文，" in Big5, escaped: mode 2 guesses Big5 and goes to UTF-8 (7), then raw (8), then
  // the UTF-8 text in GBK (5).
  const std::string big5 = "/%A4%A4%A4%E5%A1%41";
  u32 mode = 2;
  char buffer[128];
  ASSERT_EQ(url_convert_format(big5.c_str(), static_cast<u32>(big5.size()), buffer, sizeof(buffer), &mode), 0);
  EXPECT_EQ(mode, 7u);
  EXPECT_STREQ(buffer, "/%E4%B8%AD%E6%96%87%EF%BC%8C");
  ASSERT_EQ(url_convert_format(big5.c_str(), static_cast<u32>(big5.size()), buffer, sizeof(buffer), &mode), 0);
  EXPECT_EQ(mode, 8u);
  EXPECT_STREQ(buffer, "/\xe4\xb8\xad\xe6\x96\x87\xef\xbc\x8c");

  struct Case {
    std::string path;
    u32 step;
    s32 answer;
    std::string out;
  } cases[] = {
      {"a%20b", 1, 0, "a b"},
      {"a b", 2, 0, "a%20b"},
      {"%D6%D0", 3, 0, "%E4%B8%AD"},
      {"%D6%D0", 4, 0, "\xe4\xb8\xad"},
      {"%E4%B8%AD", 5, 0, "%D6%D0"},
      {"%E4%B8%AD", 6, 0, "\xd6\xd0"},
      {"%A4%A4", 7, 0, "%E4%B8%AD"},
      {"%A4%A4", 8, 0, "\xe4\xb8\xad"},
      {"%AA%A1", 4, -1, ""},  // no GBK character
      {"abc", 0, -1, ""},
      {"abc", 9, -1, ""},
  };
  for (const Case& c : cases) {
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(url_convert_format_to_step(c.path.c_str(), static_cast<u32>(c.path.size()), buffer,
                                         sizeof(buffer), c.step),
              c.answer)
        << c.path << " step " << c.step;
    EXPECT_EQ(std::string(buffer), c.out) << c.path << " step " << c.step;
  }
  // The result must fit with its terminator.
  EXPECT_EQ(url_convert_format_to_step("a b", 3, buffer, 5, 2), -1);
  EXPECT_EQ(url_convert_format_to_step("a b", 3, buffer, 6, 2), 0);
}

TEST(UrlFileName, FromUrl) {
  struct Case {
    std::string url;
    std::string name;
  } cases[] = {
      {"http://www.a.com/dir/%E4%B8%AD%E6%96%87.rar", "\xe4\xb8\xad\xe6\x96\x87.rar"},
      {"http://www.a.com/", "www.a.com.html"},
      {"http://www.a.com", "www.a.com.html"},
      {"http://www.a.com/a/file;jsessionid=1", "file"},
      {"http://www.a.com/a/b%3Cc%3E.zip", "b_c_.zip"},
      {"http://www.a.com/down.php?file=movie.mkv&k=1", "movie.mkv"},
      {"http://www.a.com/dir/?id=7", "7"},
      {"http://www.a.com/get?x=a.rar", "get.rar"},
      {"http://www.a.com/a%2Fb%2Fcd.txt", "_cd.txt"},
      {"http://www.a.com/%2E%2E", "__"},
      {"http://www.a.com/x/a%3A%2A.exe", "a__.exe"},
      {"http://www.a.com/dir/f.zip#frag", "f.zip"},
      {"http://localhost:8080/dl/f.iso#x", "f.iso"},
  };
  for (const Case& c : cases) {
    char name[MAX_FILE_NAME_BUFFER_LEN];
    ASSERT_EQ(ob_get_file_name_from_url(c.url.c_str(), static_cast<u32>(c.url.size()), name), 0) << c.url;
    EXPECT_EQ(std::string(name), c.name) << c.url;
  }
  // A long name is cut to 503 characters.
  std::string long_url = "http://www.a.com/" + std::string(700, 'n') + ".rar";
  char name[MAX_FILE_NAME_BUFFER_LEN + 8];
  std::memset(name, 'x', sizeof(name));
  ASSERT_EQ(ob_get_file_name_from_url(long_url.c_str(), static_cast<u32>(long_url.size()), name), 0);
  EXPECT_EQ(std::strlen(name), 503u);
  EXPECT_EQ(std::string(name).substr(499), ".rar") << "cut so that the suffix fits";
  EXPECT_EQ(ob_get_file_name_from_url("http://ab/x", 11, name), -1);
  EXPECT_EQ(ob_get_file_name_from_url(nullptr, 11, name), -1);
}

TEST(UrlFileName, DecodeAndValid) {
  struct Decode {
    std::string name;
    const char* suffix;
    s32 answer;
    std::string out;
  } decodes[] = {
      {"abc", ".rar", 1, "abc.rar"},
      {"a.r", ".rar", 1, "a.r.rar"},       // an extension shorter than 3 with its '.'
      {"a.RAR", ".rar", 1, "a.RAR"},       // the same extension in another case
      {".rar", ".rar", 1, ".rar.rar"},     // only a leading '.'
      {"x.zip", ".rar", 1, "x.zip.rar"},   // another extension
      {"a%20b.txt", ".txt", 1, "a b.txt"},
      {"p%2Fqr%2Fstu.txt", ".txt", 1, "/stu.txt"},  // from the last '/' with 3 or more characters
      {"p%2Fqr%2Fs", "", 1, "p/qr/s"},               // else the whole
      {"f.doc;v=2", ".doc", 1, "f.doc"},
      {"", ".rar", 0, ""},
  };
  for (const Decode& d : decodes) {
    char name[MAX_FILE_NAME_BUFFER_LEN] = {};
    std::memcpy(name, d.name.c_str(), d.name.size());
    EXPECT_EQ(ob_decode_file_name(name, d.suffix), d.answer) << d.name;
    EXPECT_EQ(std::string(name), d.out) << d.name;
  }
  struct Valid {
    std::string name, suffix, out, suffix_out;
  } valids[] = {
      {"a:b", ".rar", "a_b.rar", ".rar"},
      {"", ".rar", "UNKNOWN_FILE_NAME.rar", ".rar"},
      {"", "", "UNKNOWN_FILE_NAME", ""},
      {"x.rar", ".RAR", "x.rar", ".RAR"},
      {"x", "?z", "x_z", "_z"},
      {"x", ".", "x", "."},
      {"a<b>|c", ".7z", "a_b__c.7z", ".7z"},
      {"..", "", "__", ""},
  };
  for (const Valid& v : valids) {
    char name[MAX_FILE_NAME_BUFFER_LEN] = {};
    char suffix[MAX_URL_SUFFIX_LEN] = {};
    std::memcpy(name, v.name.c_str(), v.name.size());
    std::memcpy(suffix, v.suffix.c_str(), v.suffix.size());
    EXPECT_EQ(ob_get_valid_name(name, suffix), 0);
    EXPECT_EQ(std::string(name), v.out) << v.name;
    EXPECT_EQ(std::string(suffix), v.suffix_out) << v.name;
  }
}

TEST(UrlFileName, BinarySuffixes) {
  struct Case {
    std::string text;
    s32 answer;
    const char* suffix;
    std::string lowered;
  } cases[] = {
      {"Movie.MKV", 1, ".mkv", "movie.mkv"},
      {"a.rmvb", 1, ".rmvb", "a.rmvb"},  // before ".rm" in table order
      {"a.jpg.exe", 1, ".jpg", "a.jpg.exe"},
      {"x.TORRENT", 1, ".torrent", "x.torrent"},
      {"page.html", 0, "", "page.html"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    char suffix[MAX_URL_SUFFIX_LEN] = {};
    EXPECT_EQ(ob_is_binary_file(text.data(), suffix), c.answer) << c.text;
    EXPECT_STREQ(suffix, c.suffix) << c.text;
    EXPECT_EQ(text, c.lowered);
  }
}

TEST(UrlDerived, NoAuthDecodeAndUser) {
  struct Case {
    const char* url;
    s32 answer;
    const char* out;
  } cases[] = {
      {"http://u:p@www.a.com:8080/a%20b/%2Fc", 1, "http://www.a.com:8080/a b/%2Fc"},
      {"http://www.a.com/x", 0, "http://www.a.com/x"},
      {"http://u@www.a.com/x", 1, "http://www.a.com/x"},
      {"ftp://www.a.com:21/%41%42", 2, "ftp://www.a.com/AB"},
      {"https://www.a.com:8443/", 0, "https://www.a.com:8443/"},
  };
  for (const Case& c : cases) {
    char buffer[MAX_URL_LEN];
    EXPECT_EQ(url_object_to_noauth_decode_string(c.url, buffer, sizeof(buffer)), c.answer) << c.url;
    EXPECT_STREQ(buffer, c.out) << c.url;
  }
  char small[512];
  EXPECT_EQ(url_object_to_noauth_decode_string("http://www.a.com/x", small, sizeof(small)), -1);
  EXPECT_EQ(ob_is_url_has_user_name("http://u:p@www.a.com/x"), 1);
  EXPECT_EQ(ob_is_url_has_user_name("http://www.a.com/x"), 0);
  EXPECT_EQ(ob_is_url_has_user_name("http://ab/x"), 0);
}

TEST(UrlDerived, PrivateHosts) {
  struct Case {
    const char* host;
    s32 answer;
  } cases[] = {{"192.168.1.2", 1}, {"10.0.0.1", 1},   {"172.16.0.1", 1}, {"172.31.255.1", 1},
               {"172.32.0.1", 0},  {"8.8.8.8", 0},    {"127.0.0.1", 0},  {"www.a.com", 0},
               {"192.168.1", 0}};
  for (const Case& c : cases) EXPECT_EQ(ob_check_if_in_nat_host(c.host), c.answer) << c.host;
  EXPECT_EQ(ob_check_if_in_nat_url("http://192.168.0.5:8080/f.rar"), 1);
  EXPECT_EQ(ob_check_if_in_nat_url("http://www.a.com/f.rar"), 0);
}

TEST(UrlDerived, LanUrlAndVideoUrl) {
  const std::string cid = "86F7E437FAA5A7FCE15D1DDCB9EAEAEA377667B8";
  const std::string gcid = "e9d71f5ee7c92d6dc9e92ffdad17b8bd49418f98";
  const std::string zero(40, '0');
  struct Lan {
    std::string url;
    s32 answer;
    u64 size;
  } lans[] = {
      {"http://192.168.1.2/files/" + cid + "_12345.rar", 0, 12345},
      {"http://192.168.1.2/files/" + zero + "_12345.rar", -1, 0},
      {"http://192.168.1.2/files/" + cid + "_12345.png", -1, 0},
      {"http://192.168.1.2/files/" + cid + "-12345.rar", -1, 0},
      {"http://192.168.1.2/files/" + cid + "_.rar", -1, 0},
      {"http://192.168.1.2/files/" + cid + "_12345", -1, 0},
      {"http://192.168.1.2/files/" + cid.substr(1) + "_12345.rar", -1, 0},
  };
  for (const Lan& l : lans) {
    u8 id[20] = {};
    u64 size = 0;
    EXPECT_EQ(ob_get_cid_filesize_from_lan_url(l.url.c_str(), id, &size), l.answer) << l.url;
    if (l.answer == 0) {
      EXPECT_EQ(size, l.size);
      EXPECT_EQ(id[0], 0x86);
      EXPECT_EQ(id[19], 0xB8);
    }
  }
  struct Video {
    std::string url;
    u64 initial;
    s32 answer;
    u64 size;
    const char* name;
  } videos[] = {
      {"http://v.a.com/" + cid + "/" + gcid + "/1A2B/some/dir/movie.mp4", 0, 0, 0x1A2B, "movie.mp4"},
      {"http://v.a.com/" + cid + "/" + gcid + "/1A2Bxyz/movie.mp4", 1, 0, 0x11A2B, "movie.mp4"},
      {"HTTP://v.a.com/" + cid + "/" + gcid + "/1A2B/movie.mp4", 0, -1, 0, ""},
      {"http://v.a.com/" + cid + "/" + gcid + "/1A2B/", 0, -1, 0, ""},
      {"http://v.a.com/" + cid + "/" + gcid + "/1A2B", 0, -1, 0, ""},
      {"http://v.a.com/" + cid.substr(2) + "/" + gcid + "/1A2B/m.mp4", 0, -1, 0, ""},
  };
  for (const Video& v : videos) {
    u8 id[20] = {}, gid[20] = {};
    u64 size = v.initial;
    char name[MAX_FILE_NAME_BUFFER_LEN] = {};
    EXPECT_EQ(ob_parse_pomoro_vod_url(v.url.c_str(), 0, id, gid, &size, name), v.answer) << v.url;
    if (v.answer == 0) {
      EXPECT_EQ(size, v.size) << v.url;
      EXPECT_STREQ(name, v.name);
      EXPECT_EQ(id[0], 0x86);
      EXPECT_EQ(gid[0], 0xE9);
    }
  }
}
