// Info dictionaries of an exact size for the magnet tests, and what a magnet task writes of them.
#ifndef TESTS_BT_DOWNLOAD_BT_MAGNET_MAGNET_METADATA_H
#define TESTS_BT_DOWNLOAD_BT_MAGNET_MAGNET_METADATA_H

#include <string>
#include <vector>

#include "../torrent_builder.h"
#include "common/sha1.h"

namespace magnettest {

// A single-file info dictionary of exactly `size` bytes (a padding key makes up the rest).
inline std::string info_dict(size_t size, const std::string& name = "movie.bin") {
  using namespace torrenttest;
  const std::map<std::string, std::string> base = {
      {"length", bi(5 * 16384)}, {"name", bs(name)}, {"piece length", bi(16384)}, {"pieces", bs(std::string(100, 'h'))}};
  for (size_t pad = 0;; ++pad) {
    auto info = base;
    info["x-padding"] = bs(std::string(pad, 'p'));
    const std::string out = bd(info);
    if (out.size() == size) return out;
    if (out.size() > size) return {};
  }
}

inline std::vector<u8> sha1_of(const std::string& bytes) {
  sha1_context ctx;
  sha1_initialize(&ctx);
  sha1_update(&ctx, reinterpret_cast<const u8*>(bytes.data()), static_cast<u32>(bytes.size()));
  std::vector<u8> out(20);
  sha1_finish(&ctx, out.data());
  return out;
}

inline std::string upper_hex(const std::vector<u8>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (u8 b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The .torrent a magnet task writes for that metadata and those trackers.
inline std::string expected_torrent(const std::string& metadata, const std::vector<std::string>& trackers) {
  std::string announce;
  for (const auto& t : trackers) announce += t + ";";
  return "d8:announce" + torrenttest::bs(announce) + "4:info" + metadata + "e";
}

}  // namespace magnettest

#endif
