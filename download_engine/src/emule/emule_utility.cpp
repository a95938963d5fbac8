// eD2k file links taken apart into their name, size, hashes and sources.
#include "emule/emule_utility.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/base_codec.h"
#include "common/ob_iconv.h"
#include "common/url.h"
#include "download_task/download_task.h"

namespace {

using sv = std::string_view;

constexpr u32 kMaxLinkLen = 2048;
constexpr u32 kWorkBuffer = 1024;

bool iequal(sv a, sv b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_hex_text(sv text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool parse_hash(sv text, u8* out) {
  return text.size() == 32 && is_hex_text(text) && ob_decode_base16(text.data(), 32, out, 16) == 0;
}

bool parse_size(sv text, u64* out) {
  if (text.empty() || text.size() > 12) return false;  // 2^38 has 12 digits
  u64 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<u64>(c - '0');
  }
  if (value == 0 || value > ED2K_MAX_FILE_SIZE) return false;
  *out = value;
  return true;
}

// Percent-decodes the name and converts it to UTF-8 from the code page it seems to be in.
bool decode_name(sv text, char* out) {
  if (text.empty() || text.size() >= kWorkBuffer) return false;
  char raw[kWorkBuffer];
  std::memcpy(raw, text.data(), text.size());
  raw[text.size()] = '\0';
  char decoded[kWorkBuffer];
  if (url_object_decode_ex(raw, decoded, sizeof(decoded)) < 0) return false;
  const u32 length = static_cast<u32>(std::strlen(decoded));
  if (length == 0) return false;
  char converted[kWorkBuffer * 3];
  u32 converted_len = sizeof(converted);
  if (ob_any_format_to_utf8(decoded, length, converted, &converted_len) != 0) return false;
  if (converted_len == 0 || converted_len >= ED2K_NAME_BUFFER) return false;
  std::memcpy(out, converted, converted_len);
  out[converted_len] = '\0';
  return true;
}

// "ip:port,ip:port,..." after "sources,"; entries that do not parse are left out.
void parse_sources(sv list, ed2k_link_info* result) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    sv entry = list.substr(0, comma);
    list = comma == sv::npos ? sv() : list.substr(comma + 1);
    const size_t colon = entry.find(':');
    if (colon == sv::npos || colon == 0 || colon > 15) continue;
    std::string host(entry.substr(0, colon));
    sv port_text = entry.substr(colon + 1);
    in_addr address;
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) continue;
    u32 port = 0;
    bool ok = !port_text.empty() && port_text.size() <= 5;
    for (char c : port_text) {
      if (c < '0' || c > '9') ok = false;
      port = port * 10 + static_cast<u32>(c - '0');
    }
    if (!ok || port == 0 || port > 65535) continue;
    if (result->_source_num < ED2K_MAX_SOURCES) {
      result->_source_ip[result->_source_num] = address.s_addr;
      result->_source_port[result->_source_num] = static_cast<u16>(port);
    }
    ++result->_source_num;
  }
}

bool parse_optional(sv part, ed2k_link_info* result) {
  if (part.empty() || part == "/") return true;
  if (part.size() > 2 && iequal(part.substr(0, 2), "h=")) {
    sv hash = part.substr(2);
    if (hash.size() != 32 ||
        ob_decode_base32(hash.data(), 32, result->_aich_hash, sizeof(result->_aich_hash)) != 0) {
      return false;
    }
    result->_has_aich_hash = 1;
    return true;
  }
  if (part.size() > 2 && iequal(part.substr(0, 2), "p=")) {
    sv hashes = part.substr(2);
    u32 count = 0;
    while (!hashes.empty()) {
      const size_t colon = hashes.find(':');
      sv one = hashes.substr(0, colon);
      if (one.size() != 32 || !is_hex_text(one)) return false;
      ++count;
      hashes = colon == sv::npos ? sv() : hashes.substr(colon + 1);
    }
    result->_part_hash_num = count;
    return true;
  }
  if (part.size() > 2 && iequal(part.substr(0, 2), "s=")) {
    sv url = part.substr(2);
    const size_t n = std::min<size_t>(url.size(), ED2K_SOURCE_URL_BUFFER - 1);
    std::memcpy(result->_source_url, url.data(), n);
    result->_source_url[n] = '\0';
    return true;
  }
  if (part.size() > 8 && iequal(part.substr(0, 8), "sources,")) {
    parse_sources(part.substr(8), result);
    return true;
  }
  return true;  // parts of later link versions are passed over
}

}  // namespace

int emule_extract_ed2k_link(const char* link, ed2k_link_info* result) {
  if (link == nullptr || result == nullptr) return -1;
  std::memset(result, 0, sizeof(*result));
  sv text(link, strnlen(link, kMaxLinkLen + 1));
  if (text.size() > kMaxLinkLen) return -1;
  // "%7C" stands for the separator too.
  std::string normal;
  normal.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && text[i + 1] == '7' &&
        (text[i + 2] == 'C' || text[i + 2] == 'c')) {
      normal += '|';
      i += 2;
    } else {
      normal += text[i];
    }
  }
  std::vector<sv> parts;
  sv rest(normal);
  for (;;) {
    const size_t bar = rest.find('|');
    parts.push_back(rest.substr(0, bar));
    if (bar == sv::npos) break;
    rest = rest.substr(bar + 1);
  }
  if (parts.size() < 5 || !iequal(parts[0], "ed2k://") || !iequal(parts[1], "file")) return -1;
  if (parts[2].empty() || !parse_size(parts[3], &result->_file_size) ||
      !parse_hash(parts[4], result->_file_id)) {
    std::memset(result, 0, sizeof(*result));
    return -1;
  }
  if (!decode_name(parts[2], result->_file_name)) {
    std::memset(result, 0, sizeof(*result));
    return DT_ERR_INVALID_FILE_NAME;
  }
  for (size_t i = 5; i < parts.size(); ++i) {
    if (!parse_optional(parts[i], result)) {
      std::memset(result, 0, sizeof(*result));
      return -1;
    }
  }
  return 0;
}
