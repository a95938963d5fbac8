// Pieces the download tests against real BitTorrent clients share: digests, made-up content, the
// files a download left, and the wait until a seeder is known to the tracker.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/sha1.h"
#include "nb_opentracker.h"
#include "torrent_builder.h"

namespace bttest {

inline std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string sha1(const std::string& bytes) {
  sha1_context ctx;
  sha1_initialize(&ctx);
  sha1_update(&ctx, reinterpret_cast<const u8*>(bytes.data()), static_cast<u32>(bytes.size()));
  u8 digest[20];
  sha1_finish(&ctx, digest);
  return std::string(reinterpret_cast<const char*>(digest), 20);
}

using torrenttest::info_hash_of;

inline std::string random_bytes(size_t n, u32 seed) {
  std::string out(n, '\0');
  u32 x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

// Every file under a directory, relative paths, sorted.
inline void list_files(const std::string& root, const std::string& rel, std::vector<std::string>* out) {
  DIR* d = opendir((root + "/" + rel).c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (stat((root + "/" + path).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      list_files(root, path, out);
    } else {
      out->push_back(path);
    }
  }
  closedir(d);
  std::sort(out->begin(), out->end());
}

// Until the tracker names the seeder listening on port among the torrent's peers (announcing as
// the seeder's own address adds no peer); pause(ms) lets time pass between tries.
inline bool wait_known(const nbtest::Opentracker& tracker, const std::string& hash, int port,
                       const std::function<void(int)>& pause) {
  const std::string me = "127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < 200; ++i) {
    bool ok = false;
    const std::vector<std::string> peers = tracker.announce(hex(hash), "-QQ0001-000000000000", port, "started", &ok);
    if (std::find(peers.begin(), peers.end(), me) != peers.end()) return true;
    pause(100);
  }
  return false;
}

}  // namespace bttest
