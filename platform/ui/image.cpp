/*
 * Recognises image data and reads its size from the header bytes. Bytes from a file or from memory
 * meet in one probe that tries PNG, then JPEG, then GIF; the leading bytes differ, so at most one
 * format can match. An image object is made only for accepted data, and a null reference reports
 * an unreadable file and bad data alike.
 */
#include "platform/ui/image.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/ui/bundle.h"

namespace ui {

namespace {

// The caller makes sure four bytes exist at this offset. Each char passes through uint8_t first,
// since a signed char such as 0x89 would widen to a negative number and spoil the higher bits.
std::uint32_t be32(std::string_view b, size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}
unsigned be16(std::string_view b, size_t at) {
  return (unsigned(std::uint8_t(b[at])) << 8) | unsigned(std::uint8_t(b[at + 1]));
}
unsigned le16(std::string_view b, size_t at) {
  return unsigned(std::uint8_t(b[at])) | (unsigned(std::uint8_t(b[at + 1])) << 8);
}

std::optional<ImageInfo> probePng(std::string_view b) {
  static const char kSig[] = "\x89PNG\r\n\x1a\n";
  // 45 bytes is the smallest whole file: signature 8, IHDR chunk 25 (12 of framing and 13 of
  // data), IEND chunk 12.
  if (b.size() < 8 + 25 + 12 || b.substr(0, 8) != std::string_view(kSig, 8)) return std::nullopt;
  if (be32(b, 8) != 13 || b.substr(12, 4) != "IHDR") return std::nullopt;
  std::uint32_t w = be32(b, 16), h = be32(b, 20);
  if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) return std::nullopt;
  // Walk the chunks to IEND: a file cut short has none.
  size_t at = 8;
  while (at + 12 <= b.size()) {
    std::uint32_t len = be32(b, at);
    // The loop condition keeps this subtraction from wrapping; a chunk that claims more than the
    // remaining bytes is refused.
    if (len > b.size() - at - 12) return std::nullopt;
    if (b.substr(at + 4, 4) == "IEND") return ImageInfo{"png", {double(w), double(h)}};
    at += 12 + len;
  }
  return std::nullopt;
}

std::optional<ImageInfo> probeJpeg(std::string_view b) {
  if (b.size() < 4 || std::uint8_t(b[0]) != 0xFF || std::uint8_t(b[1]) != 0xD8) return std::nullopt;
  size_t at = 2;
  std::optional<ImageInfo> found;
  while (at < b.size()) {
    if (std::uint8_t(b[at]) != 0xFF) return std::nullopt;
    while (at < b.size() && std::uint8_t(b[at]) == 0xFF) ++at;
    if (at >= b.size()) return std::nullopt;
    std::uint8_t m = std::uint8_t(b[at++]);
    // These markers carry no length field, so the next marker follows at once.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;
    if (m == 0xD9) return std::nullopt;  // end before any scan
    if (at + 2 > b.size()) return std::nullopt;
    unsigned len = be16(b, at);
    if (len < 2 || at + len > b.size()) return std::nullopt;
    // C4, C8 and CC lie inside the range of frame headers but hold no picture size.
    bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) {
      if (len < 7) return std::nullopt;
      // The length counts its own two bytes; one precision byte follows, then height before width.
      unsigned h = be16(b, at + 3), w = be16(b, at + 5);
      if (w == 0 || h == 0) return std::nullopt;
      found = ImageInfo{"jpeg", {double(w), double(h)}};
    }
    if (m == 0xDA) {
      // Entropy-coded data follows; the image is whole when the data ends with the EOI marker.
      if (!found) return std::nullopt;
      // Keeps the last bytes of the scan header from passing for the end marker.
      if (b.size() < at + len + 2) return std::nullopt;
      if (std::uint8_t(b[b.size() - 2]) != 0xFF || std::uint8_t(b[b.size() - 1]) != 0xD9)
        return std::nullopt;
      return found;
    }
    at += len;
  }
  return std::nullopt;
}

std::optional<ImageInfo> probeGif(std::string_view b) {
  // Signature 6, screen descriptor 7, trailer 1.
  if (b.size() < 14) return std::nullopt;
  if (b.substr(0, 6) != "GIF87a" && b.substr(0, 6) != "GIF89a") return std::nullopt;
  unsigned w = le16(b, 6), h = le16(b, 8);
  if (w == 0 || h == 0 || b.back() != '\x3b') return std::nullopt;
  return ImageInfo{"gif", {double(w), double(h)}};
}

bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

std::optional<ImageInfo> probeImage(std::string_view bytes) {
  if (auto p = probePng(bytes)) return p;
  if (auto j = probeJpeg(bytes)) return j;
  return probeGif(bytes);
}

ImageRef Image::fromData(std::string_view bytes, std::string source) {
  auto info = probeImage(bytes);
  if (!info) return nullptr;
  return std::make_shared<const Image>(std::move(*info), std::move(source));
}

ImageRef Image::fromFile(const std::string& path) {
  std::string bytes;
  if (!readFile(path, &bytes)) return nullptr;
  return fromData(bytes, path);
}

ImageRef Image::named(const std::string& name) { return Bundle::main().image(name); }

}  // namespace ui
