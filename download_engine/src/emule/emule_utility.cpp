// eD2k file links taken apart into their name, size, hashes and sources.
#include "emule/emule_utility.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/base_codec.h"
#include "common/mempool.h"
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

// Decimal digits only; a value past 2^38 stays past it however many digits follow.
bool parse_size(sv text, u64* out) {
  u64 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = std::min<u64>(value * 10 + static_cast<u64>(c - '0'), ED2K_MAX_FILE_SIZE + 1);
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
  if (converted_len == 0 || converted_len > ED2K_NAME_MAX) return false;
  std::memcpy(out, converted, converted_len);
  out[converted_len] = '\0';
  return true;
}

bool is_base32_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
}

// At most 33 base32 characters into the 20-byte field; a shorter value fills the first bytes.
bool parse_aich(sv text, u8* out) {
  if (text.size() > ED2K_MAX_AICH_CHARS) return false;
  for (char c : text)
    if (!is_base32_char(c)) return false;
  // Characters beyond the last whole byte carry no byte of their own.
  u32 n = static_cast<u32>(text.size());
  while (n % 8 == 1 || n % 8 == 3 || n % 8 == 6) --n;
  if (n == 0) return true;
  return ob_decode_base32(text.data(), n, out, 20) == 0;
}

// The pieces between separators: an empty piece between two counts, nothing after the last
// separator makes none.
std::vector<sv> split(sv text, char separator) {
  std::vector<sv> pieces;
  while (!text.empty()) {
    const size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == sv::npos) break;
    text = text.substr(at + 1);
  }
  return pieces;
}

bool parse_port(sv text, u16* port) {
  if (text.empty() || text.size() > 10) return false;
  u64 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<u64>(c - '0');
  }
  *port = static_cast<u16>(value);
  return true;
}

// "sources,ip:port,ip:port,...": elements without ':' or with a host that is no dotted IPv4
// address are skipped.
int parse_sources(sv piece, emule_ed2k_link_info* result) {
  std::vector<emule_ed2k_source> found;
  const std::vector<sv> elements = split(piece, ',');
  for (size_t i = 1; i < elements.size(); ++i) {
    const sv entry = elements[i];
    const size_t colon = entry.find(':');
    if (colon == sv::npos || colon > 15) continue;
    std::string host(entry.substr(0, colon));
    in_addr address;
    u16 port = 0;
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) continue;
    if (!parse_port(entry.substr(colon + 1), &port)) continue;
    found.push_back(emule_ed2k_source{address.s_addr, port});
  }
  if (found.empty()) return SUCCESS;
  const u32 total = result->_source_count + static_cast<u32>(found.size());
  void* block = nullptr;
  int ret = ob_malloc(total * static_cast<u32>(sizeof(emule_ed2k_source)), &block);
  if (ret != SUCCESS) return ret;
  auto* sources = static_cast<emule_ed2k_source*>(block);
  if (result->_source_count > 0)
    std::memcpy(sources, result->_sources, result->_source_count * sizeof(emule_ed2k_source));
  std::memcpy(sources + result->_source_count, found.data(), found.size() * sizeof(emule_ed2k_source));
  ob_free(result->_sources);
  result->_sources = sources;
  result->_source_count = total;
  return SUCCESS;
}

// "p=": the rest split at ':' (a single hash without any ':' gives none), each element 32 hex
// digits.
int parse_part_hashes(sv rest, emule_ed2k_link_info* result) {
  if (rest.find(':') == sv::npos) return SUCCESS;
  const std::vector<sv> hashes = split(rest, ':');
  const u32 length = static_cast<u32>(hashes.size()) * 16;
  void* block = nullptr;
  int ret = ob_malloc(length, &block);
  if (ret != SUCCESS) return ret;
  ob_free(result->_part_hash);
  result->_part_hash = static_cast<u8*>(block);
  result->_part_hash_len = length;
  for (size_t i = 0; i < hashes.size(); ++i)
    if (!parse_hash(hashes[i], result->_part_hash + 16 * i)) return -1;
  return SUCCESS;
}

// The tests that every piece goes through, in this order.
int parse_optional(sv piece, emule_ed2k_link_info* result) {
  if (piece.substr(0, 2) == "h=") return parse_aich(piece.substr(2), result->_aich_hash) ? SUCCESS : -1;
  if (piece.substr(0, 8) == "sources,") return parse_sources(piece, result);
  if (piece.substr(0, 2) == "p=") return parse_part_hashes(piece.substr(2), result);
  if (piece.substr(0, 2) == "s=") {
    const sv url = piece.substr(2);
    const size_t n = std::min<size_t>(url.size(), ED2K_SOURCE_URL_BUFFER - 1);
    std::memcpy(result->_source_url, url.data(), n);
    result->_source_url[n] = '\0';
  }
  return SUCCESS;  // pieces of later link versions are passed over
}

int parse_link(sv text, emule_ed2k_link_info* result) {
  // A link without any '|' may write its separators as "%7C" (that case only).
  const bool escaped = text.find('|') == sv::npos;
  std::string normal;
  normal.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (escaped && text.substr(i, 3) == "%7C") {
      normal += '|';
      i += 2;
    } else {
      normal += text[i];
    }
  }
  const std::vector<sv> pieces = split(normal, '|');
  if (pieces.size() < 5 || !iequal(pieces[0], "ed2k://") || !iequal(pieces[1], "file")) return -1;
  if (pieces[2].empty() || !parse_size(pieces[3], &result->_file_size) ||
      !parse_hash(pieces[4], result->_file_hash)) {
    return -1;
  }
  if (pieces[2].size() > ED2K_NAME_MAX || !decode_name(pieces[2], result->_file_name))
    return DT_ERR_INVALID_FILE_NAME;
  for (const sv piece : pieces) {
    int ret = parse_optional(piece, result);
    if (ret != SUCCESS) return ret;
  }
  return SUCCESS;
}

}  // namespace

int emule_extract_ed2k_link(const char* link, emule_ed2k_link_info* result) {
  if (link == nullptr || result == nullptr) return -1;
  std::memset(result, 0, sizeof(*result));
  sv text(link, strnlen(link, kMaxLinkLen + 1));
  if (text.size() > kMaxLinkLen) return -1;
  const int ret = parse_link(text, result);
  if (ret != SUCCESS) {
    emule_ed2k_link_info_free(result);
    std::memset(result, 0, sizeof(*result));
  }
  return ret;
}

void emule_ed2k_link_info_free(emule_ed2k_link_info* info) {
  if (info == nullptr) return;
  ob_free(info->_sources);
  ob_free(info->_part_hash);
  info->_sources = nullptr;
  info->_source_count = 0;
  info->_part_hash = nullptr;
  info->_part_hash_len = 0;
}
