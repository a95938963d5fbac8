/*
 * Supplies the lookups behind the request and response types: error texts by code, headers by
 * name, and MIME types by extension. Names and extensions are compared without regard to ASCII
 * case, while stored headers keep the spelling and order they were added in. Unknown codes and
 * extensions get a general answer instead of a failure, so callers need no error path.
 */
#include "platform/ui/url_request.h"

#include "platform/ui/ui_text.h"

namespace ui {

// An unlisted code is kept in the result and gets the general text: of(-5) has code -5 and "An
// unknown error occurred."
UrlError UrlError::of(int code) {
  const char* text = "An unknown error occurred.";
  switch (code) {
    case kUrlErrorCancelled: text = "cancelled"; break;
    case kUrlErrorTimedOut: text = "The request timed out."; break;
    case kUrlErrorUnsupportedURL: text = "unsupported URL"; break;
    case kUrlErrorCannotFindHost: text = "A server with the specified hostname could not be found."; break;
    case kUrlErrorCannotConnectToHost: text = "Could not connect to the server."; break;
    case kUrlErrorNetworkConnectionLost: text = "The network connection was lost."; break;
    case kUrlErrorTooManyRedirects: text = "too many HTTP redirects"; break;
    case kUrlErrorNotConnectedToInternet: text = "The Internet connection appears to be offline."; break;
    case kUrlErrorBadServerResponse: text = "The server returned a bad response."; break;
    case kUrlErrorCannotDecodeContentData: text = "cannot decode content data"; break;
    case kUrlErrorFileDoesNotExist: text = "The requested file does not exist."; break;
    case kWebErrorFrameLoadInterrupted: text = "Frame load interrupted"; break;
    default: break;
  }
  return {code, text};
}

// An absent header and one with an empty value look the same to the caller.
std::string headerValue(const HeaderList& headers, const std::string& name) {
  for (const auto& [k, v] : headers)
    if (equalsIgnoringCase(k, name)) return v;
  return {};
}

void UrlRequest::setHeader(const std::string& name, const std::string& value) {
  for (auto& [k, v] : headers)
    if (equalsIgnoringCase(k, name)) {
      // Replaces the value in place and keeps the existing name: after "Accept: a", setting
      // "accept" to "b" leaves "Accept: b". Later entries of the same name are not touched.
      v = value;
      return;
    }
  headers.emplace_back(name, value);
}

std::string mimeTypeForExtension(const std::string& extension) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"png", "image/png"},        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},        {"bmp", "image/bmp"},        {"txt", "text/plain"},
      {"html", "text/html"},       {"htm", "text/html"},        {"pdf", "application/pdf"},
      {"doc", "application/msword"}, {"xls", "application/vnd.ms-excel"},
      {"ppt", "application/vnd.ms-powerpoint"}, {"mp4", "video/mp4"}, {"mov", "video/quicktime"},
      {"m3u8", "application/vnd.apple.mpegurl"}, {"ts", "video/mp2t"}, {"mp3", "audio/mpeg"},
      {"wav", "audio/x-wav"},      {"torrent", "application/x-bittorrent"},
  };
  // The table is in lower case, so "PNG" must be lowered to match. The extension comes without its
  // dot, as pathExtension returns it; ".png" would get the fallback type.
  std::string ext = asciiLowercase(extension);
  for (const auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "application/octet-stream";
}

}  // namespace ui
