// The eMule downloads through the engine API, with Debian's amuled as the peer and the plain fake
// eD2k server naming it as the file's source (its 0x42 answer), both inside a network namespace
// of the test's own; the ed2k link is rhash's. A whole download reaches success with the file
// byte-identical, its ".bv" and ".bv.cfg" gone and its statistics sent; a download whose
// engine's process is killed is continued by a new engine (from an amuled started afresh), which
// fetches nothing that the first had written (so no part it had verified) and ends with the file
// byte-identical.
#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../res_query/hub_fixture.h"
#include "common/ob_peerid.h"
#include "e2e_support.h"
#include "emule/emule_task.h"
#include "interface/ob_network.h"
#include "task_manager/tm_test.h"
#include "nb_child.h"
#include "nb_netns.h"

namespace {

using namespace e2e;
using hubtest::Request;

constexpr char kInNamespace[] = "NB_EMULE_E2E_NETNS";

// Why this machine cannot run the tests, "" when it can.
std::string missing_tools() {
  if (std::system("command -v amuled >/dev/null 2>&1 && command -v amulecmd >/dev/null 2>&1 && "
                  "command -v rhash >/dev/null 2>&1") != 0) {
    return "amuled, amulecmd or rhash missing (scripts/install-deps.sh installs them)";
  }
  return "";
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// amuled sharing a file of random bytes and the fake server that names it; then the engine's
// settings and the task of the link.
class EmuleE2e : public ::testing::Test {
 protected:
  void serve(size_t size, unsigned seed) {
    share_ = work_.file("share");
    ASSERT_EQ(std::system(("mkdir -p " + share_).c_str()), 0);
    data_ = random_bytes(size, seed);
    ASSERT_TRUE(nbtest::write_file(share_ + "/film.bin", data_));
    int status = 0;
    link_ = trimmed(nbtest::run_command("rhash --ed2k-link " + share_ + "/film.bin", &status));
    ASSERT_EQ(status, 0) << link_;
    ASSERT_EQ(link_.rfind("ed2k://|file|film.bin|" + std::to_string(size) + "|", 0), 0u) << link_;
    ASSERT_NO_FATAL_FAILURE(start_peer("amuled", 4662));
  }

  // amuled on the TCP port (its UDP port + 10, its external connections + 50) in work_/dir, and
  // the fake server that names it; each replaces the one before.
  void start_peer(const std::string& dir, int port) {
    server_.reset();
    amuled_.reset();
    amuled_ = std::make_unique<nbtest::HelperProcess>(std::vector<std::string>{
        "/usr/bin/python3", nbtest::source_dir() + "/tests/support/run_amuled.py", work_.file(dir), share_,
        "nbtest-ec", std::to_string(port), std::to_string(port + 10), std::to_string(port + 50)});
    ASSERT_TRUE(amuled_->wait_ready(150000)) << nbtest::read_file(work_.file(dir + "/amuled.log"));
    server_ = std::make_unique<nbtest::HelperProcess>(std::vector<std::string>{
        "/usr/bin/python3", nbtest::source_dir() + "/tests/download_engine/src/emule/emule_server/fake_ed2k_server.py",
        "--log", work_.file("server.log"), "--found-at", "127.0.0.1:" + std::to_string(amuled_->ready_port())});
    ASSERT_TRUE(server_->wait_ready());
  }

  // Each engine makes a user hash of its own.
  std::vector<std::pair<std::string, std::string>> settings() const {
    return {{"emule.enable_p2sp", "0"},
            {"emule.enable_kad", "0"},
            {"emule.enable_server", "1"},
            {"emule.server_ip", "127.0.0.1"},
            {"emule.server_port", std::to_string(server_->ready_port())}};
  }

  // The link's file hash, upper-case hex.
  std::string file_hash() const {
    std::string hash = link_.substr(link_.find(std::to_string(data_.size()) + "|") + std::to_string(data_.size()).size() + 1, 32);
    for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hash;
  }

  u32 create_task(const std::string& dir) {
    u32 id = 0;
    EXPECT_EQ(ko_create_emule_task(link_.c_str(), static_cast<u32>(link_.size()), dir.c_str(),
                                   static_cast<u32>(dir.size()), "", 0, &id),
              0);
    return id;
  }

  void expect_finished_whole(u32 id, const std::string& dir) {
    t_ko_task_info info{};
    ASSERT_TRUE(poll_board(id, finished, &info, 240000))
        << info._task_status << " " << nbtest::read_file(work_.file("server.log"));
    ASSERT_EQ(info._task_status, static_cast<u32>(TASK_S_SUCCESS)) << info._failed_code;
    EXPECT_EQ(sha1sum(dir + "/film.bin"), sha1sum(share_ + "/film.bin"));
    EXPECT_FALSE(exists(dir + "/film.bin.bv"));
    EXPECT_FALSE(exists(dir + "/film.bin.bv.cfg"));
  }

  nbtest::TempDir work_;
  std::string share_, data_, link_;
  std::unique_ptr<nbtest::HelperProcess> amuled_, server_;
};

// The data manager of the eMule task with that id (engine thread).
emule_data_manager* data_manager_of(u32 task_id) {
  download_task* task = tm_test_find_task(task_id);
  return task != nullptr ? reinterpret_cast<emule_task*>(task)->_data_manager : nullptr;
}

// The bytes of a unit range list.
u64 bytes_of(u64 file_size, const range_list* list) {
  u64 n = 0;
  for (const range_list_node* node = list->_head_node; node != nullptr; node = node->_next_node)
    n += emule_get_range_size(file_size, &node->_range);
  return n;
}

TEST_F(EmuleE2e, AmuledFoundThroughTheServerServesTheFileWholeAndItsStatisticsGoOut) {
  const std::string why = missing_tools();
  if (!why.empty()) GTEST_SKIP() << why;
  NBTEST_RUN_IN_OWN_NETNS(kInNamespace);
  // Two and a half parts of 9,728,000 bytes.
  ASSERT_NO_FATAL_FAILURE(serve(24000000, 69));
  hubtest::FakeServer stat{"tests/download_engine/src/reporter/fake_stat_server.py"};
  ASSERT_TRUE(stat.up());

  auto settings = this->settings();
  for (auto& s : hubtest::report_settings(stat)) settings.push_back(std::move(s));
  Engine engine(settings);
  ASSERT_TRUE(engine.up());
  // A hardware address gives the peer id that every report carries.
  hubtest::bring_network_up({0x02, 0x10, 0x20, 0x30, 0x40, 0x69});

  nbtest::TempDir dir;
  const std::string path = dir.path();
  const u32 id = create_task(path);
  ASSERT_NE(id, 0u);
  const auto reports = [&](const std::string& cmd) {
    std::vector<Request> out;
    for (const Request& r : stat.requests())
      if (r.at("cmd") == cmd) out.push_back(r);
    return out;
  };
  const auto wait_report = [&](const std::string& cmd) {
    for (int i = 0; i < 3000 && reports(cmd).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !reports(cmd).empty();
  };
  // The whole file in one go.
  ASSERT_EQ(ko_start_task(id), 0);
  ASSERT_NO_FATAL_FAILURE(expect_finished_whole(id, path));
  ASSERT_TRUE(wait_report("5005"));
  const Request stat_report = reports("5005")[0];
  EXPECT_EQ(stat_report.at("error"), "");
  EXPECT_EQ(stat_report.at("f.size"), "24000000");
  EXPECT_EQ(stat_report.at("f.name"), "film.bin");
  EXPECT_EQ(stat_report.at("f.file_id"), file_hash());
  EXPECT_EQ(stat_report.at("f.emule_bytes"), std::to_string(data_.size()));
  EXPECT_EQ(stat_report.at("f.server_bytes"), "0");
  EXPECT_EQ(ko_stop_task(id), 0);
  EXPECT_EQ(ko_delete_task(id), 0);

  ob_uninit_network();
  peerid_test_reset();
}

// What the first engine tells the test while it downloads.
struct Progress {
  u64 verified_parts = 0;  // bit p: part p verified
  u64 written = 0;         // bytes written
  u64 complete = 0;
};

TEST_F(EmuleE2e, ANewEngineContinuesTheDownloadOfAKilledOneAndFetchesNothingWrittenAgain) {
  const std::string why = missing_tools();
  if (!why.empty()) GTEST_SKIP() << why;
  NBTEST_RUN_IN_OWN_NETNS(kInNamespace);
  // Two parts and a bit: the first engine is killed once a part is verified, well before the end.
  constexpr u64 kSize = 20000000;
  ASSERT_NO_FATAL_FAILURE(serve(kSize, 70));
  const std::string dir = work_.file("data");
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  const u32 parts = emule_get_part_count(kSize);

  nbtest::ReportingChild<Progress> first([&](const nbtest::ReportingChild<Progress>::Send& send) {
    // The first engine: it downloads and tells the test what it has, until killed. Its
    // temporary directories go under the test's own.
    setenv("TMPDIR", work_.path().c_str(), 1);
    Engine engine(settings());
    if (!engine.up()) return;
    const u32 id = create_task(dir);
    if (id == 0 || ko_start_task(id) != 0) return;
    for (;;) {
      Progress now;
      nbtest::run_on_loop(
          [&] {
            emule_data_manager* edm = data_manager_of(id);
            if (edm == nullptr) return;
            for (u32 p = 0; p < parts; ++p)
              if (emule_part_is_verified(edm, p) == 1) now.verified_parts |= u64{1} << p;
            now.written = bytes_of(kSize, emule_get_recved_range_list(edm));
            now.complete = static_cast<u64>(emule_is_complete(edm));
          },
          10);
      send(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  ASSERT_TRUE(first.started());
  // The kill comes once a verified part is in the resume file on disk (it is saved at most once
  // a second, so a part verified just before a kill can still be fetched again).
  const std::string cfg = dir + "/film.bin.bv.cfg";
  const auto saved = [&](u64 parts_mask) {
    const auto ranges = bvcfg_ranges(cfg);
    for (u32 p = 0; p < parts; ++p) {
      if ((parts_mask >> p & 1) == 0) continue;
      const u64 from = p * EMULE_PART_SIZE;
      const u64 to = std::min<u64>(from + EMULE_PART_SIZE, kSize);
      bool in = false;
      for (const auto& [start, end] : ranges) in = in || (start <= from && to <= end);
      if (in) return u64{1} << p;
    }
    return u64{0};
  };
  Progress cut;
  u64 saved_part = 0;
  for (Progress n; saved_part == 0 && cut.complete == 0 && first.next(&n);) {
    cut = n;
    if (cut.verified_parts != 0) saved_part = saved(cut.verified_parts);
  }
  ASSERT_TRUE(first.kill9()) << "the first engine ended by itself";
  ASSERT_NE(saved_part, 0u) << "no verified part was saved";
  ASSERT_EQ(cut.complete, 0u) << "the first engine finished before it was killed";
  ASSERT_TRUE(exists(dir + "/film.bin.bv.cfg"));

  // The second engine meets an amuled that never knew the killed one. The first amuled can take a
  // second engine from the same address, with the same server-given id and port, for the killed
  // one: with a new user hash it answers the hello and nothing after it, and closes every later
  // connection at once (a ban); with the same hash it accepts the upload into the killed one's
  // session and sends nothing. Neither is what continuing a download from its files is about.
  ASSERT_NO_FATAL_FAILURE(start_peer("amuled-2", 4663));
  // The second engine starts from what the resume file holds: every part verified before the
  // kill, and whatever else was written. It fetches only the rest.
  Engine engine(settings());
  ASSERT_TRUE(engine.up());
  const u32 id = create_task(dir);
  ASSERT_NE(id, 0u);
  u64 had = 0;
  ASSERT_TRUE(nbtest::run_on_loop(
      [&] {
        emule_data_manager* edm = data_manager_of(id);
        ASSERT_NE(edm, nullptr);
        range_list* written = emule_get_recved_range_list(edm);
        had = bytes_of(kSize, written);
        for (u32 p = 0; p < parts; ++p) {
          if ((saved_part >> p & 1) == 0) continue;
          const range units = emule_part_index_to_range(kSize, p);
          EXPECT_EQ(range_list_is_include(written, &units), 1) << "part " << p << " was saved before the kill";
        }
      },
      10));
  ASSERT_EQ(ko_start_task(id), 0);
  ASSERT_NO_FATAL_FAILURE(expect_finished_whole(id, dir));
  u64 fetched = 0;
  ASSERT_TRUE(nbtest::run_on_loop(
      [&] { ASSERT_EQ(emule_get_dl_bytes(data_manager_of(id), nullptr, nullptr, &fetched, nullptr, nullptr), 0); },
      10));
  EXPECT_LE(fetched, kSize - had) << had << " bytes were written before the kill (" << cut.written << " seen)";
  EXPECT_EQ(ko_stop_task(id), 0);
  EXPECT_EQ(ko_delete_task(id), 0);
}

}  // namespace
