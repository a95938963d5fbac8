// A swarm on 127.0.0.1 for BitTorrent downloads: random content written to a seed directory, a
// torrent of it made by mktorrent, Debian's opentracker whose whitelist holds its info hash, and
// an aria2 seeder that the tracker introduces.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "nb_hex.h"
#include "nb_opentracker.h"
#include "nb_test_support.h"

namespace bttest {

// Bytes as lowercase hex (as the tracker and the scripted peers take hashes), and a SHA-1
// digest's bytes.
inline std::string hex(std::string_view bytes) { return nbtest::to_hex(bytes); }
inline std::string sha1(std::string_view bytes) { return nbtest::sha1_of(bytes); }

// The info hash of a torrent whose last root key is "info" (mktorrent sorts its keys).
inline std::string info_hash_of(const std::string& torrent) {
  const size_t at = torrent.find("4:info") + 6;
  return sha1(torrent.substr(at, torrent.size() - at - 1));
}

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

// Byte i of the scripted peer's torrent stream (bt_data_pipe/bt_scripted_peer.py).
inline std::string stream_bytes(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(((i * 2654435761ull) >> 13) & 0xff);
  return out;
}

// Until the tracker names the seeder listening on port among the torrent's peers (announcing as
// the seeder's own address adds no peer); false after 20 s.
inline bool wait_known(const nbtest::Opentracker& tracker, const std::string& hash, int port) {
  const std::string me = "127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < 200; ++i) {
    bool ok = false;
    const std::vector<std::string> peers = tracker.announce(hex(hash), "-QQ0001-000000000000", port, "started", &ok);
    if (std::find(peers.begin(), peers.end(), me) != peers.end()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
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

// The torrent's content: (path inside the torrent, size); one entry makes a single-file torrent,
// several a folder "set".
using SwarmFiles = std::vector<std::pair<std::string, size_t>>;

// The content, its torrent, the tracker and the seeder, below a directory of the caller's.
class Swarm {
 public:
  // Writes the content below root/seed, makes root/t.torrent and starts the tracker. "" when
  // done, else why not: starting with "skip" when aria2c, mktorrent or opentracker is missing.
  // stream: a single file holds the scripted peer's stream, so that it can serve it too.
  std::string make(const std::string& root, const SwarmFiles& files, int piece_log2, bool stream = false) {
    if (nbtest::run_command("command -v aria2c mktorrent >/dev/null && echo yes") != "yes\n" ||
        !nbtest::Opentracker::installed())
      return "skip: aria2c, mktorrent or opentracker is not installed (scripts/install-deps.sh installs them)";
    root_ = root;
    files_ = files;
    piece_log2_ = piece_log2;
    seed_dir_ = root + "/seed";
    const bool single = files.size() == 1;
    const std::string top = single ? files[0].first : std::string("set");
    if (mkdir(seed_dir_.c_str(), 0755) != 0 || (!single && mkdir((seed_dir_ + "/set").c_str(), 0755) != 0))
      return "cannot make " + seed_dir_;
    u32 seed = 7;
    for (const auto& [name, size] : files) {
      const std::string rel = single ? name : "set/" + name;
      const size_t slash = rel.rfind('/');
      if (slash != std::string::npos) nbtest::run_command("mkdir -p '" + seed_dir_ + "/" + rel.substr(0, slash) + "'");
      const std::string bytes = stream && single ? stream_bytes(size) : random_bytes(size, seed++);
      if (!nbtest::write_file(seed_dir_ + "/" + rel, bytes)) return "cannot write " + rel;
      expected_[rel] = bytes;
    }
    // The info hash does not depend on the announce URL: a first torrent gives it to the
    // tracker's whitelist, the second names the tracker.
    const std::string probe = root + "/probe.torrent";
    if (!make_torrent(top, "http://127.0.0.1:9/announce", probe)) return "mktorrent failed";
    hash_ = info_hash_of(nbtest::read_file(probe));
    tracker_ = std::make_unique<nbtest::Opentracker>(std::vector<std::string>{hex(hash_)});
    if (!tracker_->up()) return "opentracker did not come up";
    torrent_ = root + "/t.torrent";
    if (!make_torrent(top, tracker_->announce_url(), torrent_)) return "mktorrent failed";
    if (info_hash_of(nbtest::read_file(torrent_)) != hash_) return "the info hash moved with the announce URL";
    return "";
  }

  // The seeder, up and known to the tracker; extra: more aria2c options. "" when done, else why
  // not.
  std::string start_seeder(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{"/usr/bin/python3",
                                  nbtest::source_dir() + "/tests/download_engine/src/bt_download/aria2_seeder.py",
                                  torrent_, seed_dir_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    seeder_ = std::make_unique<nbtest::HelperProcess>(argv);
    if (!seeder_->wait_ready(60000)) return "aria2 did not come up";
    seeder_port_ = seeder_->ready_port();
    return wait_known(*tracker_, hash_, seeder_port_) ? "" : "aria2 never announced itself";
  }

  // Stops the seeder; after a failure, prints the end of its log.
  void stop(bool failed) {
    seeder_.reset();
    if (failed && seeder_port_ != 0) {
      const std::string log = nbtest::read_file(root_ + "/aria2-" + std::to_string(seeder_port_) + ".log");
      std::printf("aria2's log (the end):\n%s\n", log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
    }
  }

  // The files below data_dir are the content's, by name.
  std::vector<std::string> content_names() const {
    std::vector<std::string> want;
    for (const auto& [name, bytes] : expected_) want.push_back(name);
    std::sort(want.begin(), want.end());
    return want;
  }
  bool only_content_in(const std::string& data_dir) const {
    std::vector<std::string> found;
    list_files(data_dir, "", &found);
    return found == content_names();
  }

  // Every file of data_dir holds the content, and nothing else lies there.
  void expect_files_intact(const std::string& data_dir) const {
    std::vector<std::string> found;
    list_files(data_dir, "", &found);
    EXPECT_EQ(found, content_names()) << "files left beside the content";
    for (const auto& [name, bytes] : expected_) {
      EXPECT_EQ(nbtest::sha1_hex(nbtest::read_file(data_dir + "/" + name)), nbtest::sha1_hex(bytes)) << name;
    }
  }

  const nbtest::Opentracker& tracker() const { return *tracker_; }

  SwarmFiles files_;
  std::string root_, seed_dir_, torrent_, hash_;
  std::map<std::string, std::string> expected_;  // path inside the data directory: the bytes

  // A torrent of the content (top: its file or folder below the seed directory) that names
  // another tracker.
  bool make_torrent(const std::string& top, const std::string& announce, const std::string& out) {
    int status = -1;
    nbtest::run_command("cd '" + seed_dir_ + "' && mktorrent -d -t 1 -l " + std::to_string(piece_log2_) +
                            " -a '" + announce + "' -o '" + out + "' '" + top + "' >/dev/null 2>&1",
                        &status);
    return status == 0;
  }

 private:
  int piece_log2_ = 15;
  std::unique_ptr<nbtest::Opentracker> tracker_;
  std::unique_ptr<nbtest::HelperProcess> seeder_;
  int seeder_port_ = 0;
};

}  // namespace bttest

// For a test's body or SetUp: the swarm's answer as a skip or a fatal failure.
#define BTTEST_REQUIRE(answer)                                          \
  do {                                                                  \
    const std::string bttest_why = (answer);                            \
    if (bttest_why.rfind("skip", 0) == 0) GTEST_SKIP() << bttest_why;   \
    ASSERT_EQ(bttest_why, "");                                          \
  } while (0)
