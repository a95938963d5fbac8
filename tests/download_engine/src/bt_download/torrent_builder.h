// Torrents built by hand for the BitTorrent tests: a small bencode writer and multi-file and
// single-file torrents whose "pieces" hold one 20-byte hash per piece unless told otherwise.
#ifndef TESTS_BT_DOWNLOAD_TORRENT_BUILDER_H
#define TESTS_BT_DOWNLOAD_TORRENT_BUILDER_H

#include <map>
#include <string>
#include <vector>

#include "common/sha1.h"

namespace torrenttest {

inline std::string bs(const std::string& s) { return std::to_string(s.size()) + ":" + s; }
inline std::string bi(long long v) { return "i" + std::to_string(v) + "e"; }
inline std::string bl(const std::vector<std::string>& items) {
  std::string out = "l";
  for (const auto& i : items) out += i;
  return out + "e";
}
inline std::string bd(const std::map<std::string, std::string>& pairs) {
  std::string out = "d";
  for (const auto& [k, v] : pairs) out += bs(k) + v;
  return out + "e";
}
inline std::string strs(const std::vector<std::string>& items) {
  std::vector<std::string> encoded;
  for (const auto& i : items) encoded.push_back(bs(i));
  return bl(encoded);
}

struct FileSpec {
  std::vector<std::string> path;
  long long length;
};

// A multi-file torrent with `pieces` holding exactly the right number of hashes unless told.
inline std::string multi_torrent(const std::string& name, const std::vector<FileSpec>& files,
                          long long piece_length = 16384,
                          std::map<std::string, std::string> root = {},
                          std::map<std::string, std::string> info_extra = {},
                          long long pieces_delta = 0) {
  std::vector<std::string> entries;
  long long total = 0;
  for (const auto& f : files) {
    entries.push_back(bd({{"length", bi(f.length)}, {"path", strs(f.path)}}));
    total += f.length;
  }
  const long long n = piece_length == 0 ? 0 : (total + piece_length - 1) / piece_length;
  std::map<std::string, std::string> info = {{"files", bl(entries)},
                                             {"name", bs(name)},
                                             {"piece length", bi(piece_length)},
                                             {"pieces", bs(std::string(n * 20 + pieces_delta, 'h'))}};
  for (auto& [k, v] : info_extra) info[k] = v;
  root["info"] = bd(info);
  return bd(root);
}

inline std::string single_torrent(const std::string& name, long long length,
                           std::map<std::string, std::string> root = {},
                           std::map<std::string, std::string> info_extra = {}) {
  const long long n = (length + 16383) / 16384;
  std::map<std::string, std::string> info = {{"length", bi(length)},
                                             {"name", bs(name)},
                                             {"piece length", bi(16384)},
                                             {"pieces", bs(std::string(n * 20, 'h'))}};
  for (auto& [k, v] : info_extra) info[k] = v;
  root["info"] = bd(info);
  return bd(root);
}

// The info hash of a torrent whose last root key is "info" (as the builders above make it).
inline std::string info_hash_of(const std::string& torrent) {
  const size_t at = torrent.find("4:info") + 6;
  const std::string info = torrent.substr(at, torrent.size() - at - 1);
  sha1_context ctx;
  sha1_initialize(&ctx);
  sha1_update(&ctx, reinterpret_cast<const u8*>(info.data()), static_cast<u32>(info.size()));
  u8 digest[20];
  sha1_finish(&ctx, digest);
  return std::string(reinterpret_cast<const char*>(digest), 20);
}

}  // namespace torrenttest

#endif
