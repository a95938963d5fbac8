// Requests, responses and errors of the stand-in UI's URL loading (HTTP client, URL
// connection, web view).
//
// Errors carry the platform's codes: -999 cancelled, -1001 timed out, -1002 unsupported URL,
// -1003 host not found, -1004 cannot connect, -1005 connection lost, -1007 too many redirects,
// -1009 not connected to the internet, -1011 bad server response, -1016 a body that cannot be
// decoded, -1100 file does not exist;
// and the web view's 102, a frame load interrupted (a refused redirect).
//
// Threads: values; any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/ui/url.h"

namespace ui {

enum UrlErrorCode {
  kUrlErrorCancelled = -999,
  kUrlErrorTimedOut = -1001,
  kUrlErrorUnsupportedURL = -1002,
  kUrlErrorCannotFindHost = -1003,
  kUrlErrorCannotConnectToHost = -1004,
  kUrlErrorNetworkConnectionLost = -1005,
  kUrlErrorTooManyRedirects = -1007,
  kUrlErrorNotConnectedToInternet = -1009,
  kUrlErrorBadServerResponse = -1011,
  kUrlErrorCannotDecodeContentData = -1016,
  kUrlErrorFileDoesNotExist = -1100,
  kWebErrorFrameLoadInterrupted = 102,
};

struct UrlError {
  int code = 0;
  std::string description;
  // The platform's description of a code.
  static UrlError of(int code);
};

// The platform's request cache policies (only recorded).
enum UrlCachePolicy { kCacheUseProtocolPolicy = 0, kCacheReloadIgnoringLocalData = 1 };

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, by name in any case; empty when absent.
std::string headerValue(const HeaderList& headers, const std::string& name);

struct UrlRequest {
  Url url;
  std::string method = "GET";
  HeaderList headers;
  std::string body;
  double timeout = 60.0;  // seconds without progress
  int cachePolicy = kCacheUseProtocolPolicy;
  // The page whose load made this request (a frame's page), empty for a page itself.
  std::string mainDocumentURL;

  UrlRequest() = default;
  explicit UrlRequest(Url u, double timeout_s = 60.0) : url(std::move(u)), timeout(timeout_s) {}
  void setHeader(const std::string& name, const std::string& value);
};

struct UrlResponse {
  Url url;
  int statusCode = 0;  // 0 for responses that are not HTTP
  HeaderList headers;
  std::string mimeType;          // lower case, without parameters
  std::string textEncodingName;  // the charset parameter, lower case, empty when none
  long long expectedContentLength = -1;
};

// The MIME type the platform gives a file by its extension ("image/png", "text/plain", ...),
// "application/octet-stream" when it knows none.
std::string mimeTypeForExtension(const std::string& extension);

}  // namespace ui
