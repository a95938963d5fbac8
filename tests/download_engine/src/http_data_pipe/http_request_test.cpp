// Request texts, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "common/base_codec.h"
#include "common/mempool.h"
#include "common/ob_peerid.h"
#include "http_data_pipe/http_protocol.h"
#include "interface/ob_device_info.h"

namespace {

// Builds complete HTTP requests and compares the whole text, so the order of lines and each line
// end count as well as the values. A Request starts as a plain GET and a table row changes only
// the fields it is about; build passes them on, copies the text and frees the buffer. Expected
// identity cookies are assembled from the running machine's own data, so the test isn't tied to
// one device. The last test calls the function directly, because it has to keep one buffer across
// calls.
constexpr u64 kNone = HTTP_NO_RANGE;
// Holds no closing blank line, because the mini form adds further lines after these.
const std::string kFixed = "User-Agent: Mozilla/5.0\r\nConnection: Keep-Alive\r\nAccept: */*\r\n";

// The char pointers are only borrowed, so the strings behind them have to outlive the call to
// build.
struct Request {
  const char* path = "/f.zip";
  const char* ref = nullptr;
  const char* host = "h.test";
  // Port 80 is left out of the Host line; 8080 is written as h.test:8080.
  u32 port = 80;
  // Gives an Authorization line only together with a password; an empty password leaves the line
  // out.
  const char* user = nullptr;
  const char* password = nullptr;
  // The plain form copies this text as it stands, so it must bring its own CRLF. The mini form
  // strips "Cookie:" and the line end and joins the value to the identity cookie with "; ". Text
  // that doesn't start with "Cookie:" stays a line of its own.
  const char* cookie = nullptr;
  // The end is exclusive, while the Range line is inclusive: 100 and 200 give "bytes=100-199", 5
  // and 6 give "bytes=5-5". An end of 0 or kNone leaves the range open, as in "bytes=100-".
  u64 start = kNone, end = kNone;
  u32 mini = 0, post = 0;
  std::string data;
  // gzip adds the Accept-Encoding line. send_gzip adds Content-Encoding, but a GET leaves it out
  // since it has no body to describe.
  u32 gzip = 0, send_gzip = 0;
};

std::string build(const Request& q, int* ret_out = nullptr) {
  char* buffer = nullptr;
  u32 capacity = 0, len = 0;
  // The data's size goes in twice, as the length of the data and as the last argument, so the two
  // always agree here.
  int ret = http_create_request(&buffer, &capacity, q.path, q.ref, q.host, q.port, q.user,
                                q.password, q.cookie, q.start, q.end, q.mini, q.post,
                                q.data.empty() ? nullptr : q.data.data(),
                                static_cast<u32>(q.data.size()), &len, q.gzip, q.send_gzip,
                                q.data.size());
  if (ret_out) *ret_out = ret;
  std::string text = ret == 0 ? std::string(buffer, len) : std::string();
  if (ret == 0) {
    // len doesn't count the terminator, so the buffer needs at least one byte more.
    EXPECT_GE(capacity, len + 1);
  }
  ob_free(buffer);
  return text;
}

// Reads the same device functions whose values the mini form sends. The result has no line end,
// because a caller's cookie may still follow after "; ".
std::string identity() {
  char os[64], device[64], hardware[64], peerid[17];
  u32 w = 0, h = 0;
  ob_get_os(os, sizeof os);
  ob_get_screen_size(&w, &h);
  ob_get_device_name(device, sizeof device);
  ob_get_hardware_version(hardware, sizeof hardware);
  get_peerid(peerid, sizeof peerid);
  return std::string("Cookie: TE=") + os + "," + std::to_string(w) + "x" + std::to_string(h) +
         "&0&" + device + "&" + hardware + "&peerid=" + peerid;
}

TEST(HttpRequest, TextsByteForByte) {
  std::string b64(ob_base64_encoded_size(7), '\0');
  ob_base64_encode(reinterpret_cast<const u8*>("ann:pw1"), 7, b64.data());
  // Seven bytes encode to 12 characters. The final byte is the terminator, which must not end up
  // inside the expected text.
  b64.resize(b64.size() - 1);
  const std::string big_cookie = "Cookie: " + std::string(2000, 'c') + "\r\n";

  struct Case {
    const char* name;
    Request q;
    std::string want;
  };
  auto q = [](auto f) {
    Request r;
    f(r);
    return r;
  };
  // The body decides the POST's type: "a=1&b=2" counts as form data, while "a=1" without "&" and
  // "=a&b" with its leading "=" are sent as octet-stream.
  const Case cases[] = {
      {"whole file, port 80", Request{},
       "GET /f.zip HTTP/1.1\r\nHost: h.test\r\n" + kFixed + "\r\n"},
      {"other port", q([](Request& r) { r.port = 8080; }),
       "GET /f.zip HTTP/1.1\r\nHost: h.test:8080\r\n" + kFixed + "\r\n"},
      {"space and control bytes escaped on the request line",
       q([](Request& r) { r.path = "/a dir/f\x01\x7F.zip"; }),
       "GET /a%20dir/f%01%7F.zip HTTP/1.1\r\nHost: h.test\r\n" + kFixed + "\r\n"},
      {"range 100-200", q([](Request& r) { r.start = 100, r.end = 200; }),
       "GET /f.zip HTTP/1.1\r\nHost: h.test\r\nRange: bytes=100-199\r\n" + kFixed + "\r\n"},
      {"open end", q([](Request& r) { r.start = 100, r.end = kNone; }),
       "GET /f.zip HTTP/1.1\r\nHost: h.test\r\nRange: bytes=100-\r\n" + kFixed + "\r\n"},
      {"end 0 is open", q([](Request& r) { r.start = 0, r.end = 0; }),
       "GET /f.zip HTTP/1.1\r\nHost: h.test\r\nRange: bytes=0-\r\n" + kFixed + "\r\n"},
      {"basic right after host",
       q([](Request& r) { r.user = "ann", r.password = "pw1", r.start = 5, r.end = 6; }),
       "GET /f.zip HTTP/1.1\r\nHost: h.test\r\nAuthorization: Basic " + b64 +
           "\r\nRange: bytes=5-5\r\n" + kFixed + "\r\n"},
      {"user without password", q([](Request& r) { r.user = "ann", r.password = ""; }),
       "GET /f.zip HTTP/1.1\r\nHost: h.test\r\n" + kFixed + "\r\n"},
      {"referer and cookie",
       q([](Request& r) { r.ref = "http://r.test/", r.cookie = "Cookie: a=1\r\n"; }),
       "GET /f.zip HTTP/1.1\r\nHost: h.test\r\nReferer: http://r.test/\r\nCookie: a=1\r\n" +
           kFixed + "\r\n"},
      {"post form data", q([](Request& r) { r.post = 1, r.data = "a=1&b=2"; }),
       "POST /f.zip HTTP/1.1\r\nHost: h.test\r\nContent-Length: 7\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\n" + kFixed + "\r\na=1&b=2"},
      {"post =a", q([](Request& r) { r.post = 1, r.data = "=a&b"; }),
       "POST /f.zip HTTP/1.1\r\nHost: h.test\r\nContent-Length: 4\r\nContent-Type: "
       "application/octet-stream\r\n" + kFixed + "\r\n=a&b"},
      {"post a=1", q([](Request& r) { r.post = 1, r.data = "a=1"; }),
       "POST /f.zip HTTP/1.1\r\nHost: h.test\r\nContent-Length: 3\r\nContent-Type: "
       "application/octet-stream\r\n" + kFixed + "\r\na=1"},
      {"mini form, gzip both ways, no cookie",
       q([](Request& r) { r.mini = 1, r.post = 1, r.data = "x", r.gzip = 1, r.send_gzip = 1; }),
       "POST /f.zip HTTP/1.1\r\nHost: h.test\r\nContent-Length: 1\r\nContent-Type: "
       "application/octet-stream\r\n" + kFixed +
           "Accept-Encoding: gzip,deflate\r\nContent-Encoding: gzip\r\n" + identity() +
           "\r\n\r\nx"},
      {"mini form GET: no Content-Encoding, caller cookie carried whole",
       q([&](Request& r) { r.mini = 1, r.send_gzip = 1, r.cookie = big_cookie.c_str(); }),
       "GET /f.zip HTTP/1.1\r\nHost: h.test\r\n" + kFixed + identity() + "; " +
           std::string(2000, 'c') + "\r\n\r\n"},
      {"mini form, cookie text without Cookie:",
       q([](Request& r) { r.mini = 1, r.cookie = "X-Other: 1\r\n"; }),
       "GET /f.zip HTTP/1.1\r\nHost: h.test\r\nX-Other: 1\r\n" + kFixed + identity() +
           "\r\n\r\n"},
      {"mini form, cookie value without line end",
       q([](Request& r) { r.mini = 1, r.cookie = "Cookie:k=v"; }),
       "GET /f.zip HTTP/1.1\r\nHost: h.test\r\n" + kFixed + identity() + "; k=v\r\n\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(build(c.q), c.want) << c.name;
}

TEST(HttpRequest, PathTooLongAndBufferReuse) {
  // The slash makes this 1025 characters, one over the limit.
  std::string path = "/" + std::string(1024, 'p');
  Request q;
  q.path = path.c_str();
  int ret = 0;
  build(q, &ret);
  EXPECT_EQ(ret, HTTP_ERR_PATH_TOO_LONG);
  path.pop_back();  // 1024 characters are allowed
  build(q, &ret);
  EXPECT_EQ(ret, 0);

  // The first buffer is at least 512 bytes; a longer request grows it; a shorter one reuses it.
  char* buffer = nullptr;
  // Buffer and capacity belong together and pass from call to call unchanged; null with 0 makes
  // the first call allocate.
  u32 capacity = 0, len = 0;
  ASSERT_EQ(http_create_request(&buffer, &capacity, "/", nullptr, "h.test", 80, nullptr, nullptr,
                                nullptr, kNone, kNone, 0, 0, nullptr, 0, &len, 0, 0, 0),
            0);
  EXPECT_EQ(capacity, 512u);
  ASSERT_EQ(http_create_request(&buffer, &capacity, path.c_str(), nullptr, "h.test", 80, nullptr,
                                nullptr, nullptr, kNone, kNone, 0, 0, nullptr, 0, &len, 0, 0, 0),
            0);
  // Growth goes to exactly the size needed, with one byte for the terminator.
  EXPECT_EQ(capacity, len + 1);
  char* grown = buffer;
  ASSERT_EQ(http_create_request(&buffer, &capacity, "/", nullptr, "h.test", 80, nullptr, nullptr,
                                nullptr, kNone, kNone, 0, 0, nullptr, 0, &len, 0, 0, 0),
            0);
  // The same address shows that the shorter request was written into the grown buffer. The remains
  // of the longer text lie behind len and don't count.
  EXPECT_EQ(buffer, grown);
  EXPECT_EQ(std::string(buffer, len).substr(0, 16), "GET / HTTP/1.1\r\n");
  ob_free(buffer);
}

}  // namespace
