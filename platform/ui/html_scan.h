// What the stand-in web view reads of a page: its title, charset, links and frame sources.
//
// A tolerant scan, not a parser: tags are found by name in any case, attribute values quoted
// with ' or " or unquoted; comments and the insides of script and style elements are skipped.
// The title is decoded from the page's charset (the response's, else a meta tag's; GBK and GB2312
// through the GBK converter, Big5 through the Big5 converter, anything else taken as UTF-8) and
// its entities resolved.
//
// Threads: pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

struct HtmlTag {
  std::string name;  // lower case
  std::map<std::string, std::string> attributes;  // names lower case, values as written
};

// The start tags of the given names ("a", "iframe", "frame", "meta"), in page order.
std::vector<HtmlTag> scanTags(std::string_view html, const std::vector<std::string>& names);
// The raw bytes between <title> and </title>, empty when none.
std::string rawTitle(std::string_view html);
// The charset named by a meta tag, lower case, empty when none.
std::string metaCharset(std::string_view html);
// Bytes in the charset to UTF-8 ("" or unknown: as they are).
std::string toUtf8(std::string_view bytes, const std::string& charset);
// &amp; &lt; &gt; &quot; &apos; &nbsp; and numeric references resolved; blanks folded.
std::string decodeEntities(std::string_view text);

}  // namespace ui
