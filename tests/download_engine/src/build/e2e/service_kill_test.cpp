// The service killed with SIGKILL at random moments, each time followed by a new process that
// continues (service_kill_child: three downloads from a rate-limited nginx while a seeded
// schedule creates, pauses, resumes and destroys other tasks). After every kill the store, read
// by the independent tool, holds every task whose create had returned and that was not being
// destroyed; no task stands as a success without its whole file; every range that a resume file
// lists as written holds the source's bytes; each new process starts without a critical error.
// At the end every main task has succeeded with the source's bytes.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "kom/build_em/kom_api.h"
#include "nb_nginx.h"

namespace {

using namespace e2e;

constexpr int kKills = 20;
constexpr size_t kMainSize = 6u << 20;
constexpr size_t kOtherSize = 300000;

std::string child_binary() {
  const char* build = getenv("NB_BUILD_DIR");
  return std::string(build ? build : ".") + "/tests/download_engine/src/build/e2e/service_kill_child";
}

struct Record {
  u32 id = 0;
  u32 state = 0;
  std::string path, name;
  std::string source;  // the URL's file name (a clash may have given the task another name)
};

// The valid records of the store, from the tool's dump.
std::map<u32, Record> stored_tasks(const std::string& store) {
  const std::string tool = nbtest::source_dir() + "/tests/support/task_store_tool.py";
  std::map<u32, Record> out;
  std::istringstream in(nbtest::run_command("python3 " + tool + " dump " + store));
  std::string line;
  auto field = [](const std::string& l, const std::string& key) {
    const size_t at = l.find(" " + key + "=");
    if (at == std::string::npos) return std::string();
    const size_t from = at + key.size() + 2;
    return l.substr(from, l.find(' ', from) - from);
  };
  while (std::getline(in, line)) {
    if (line.rfind("record ", 0) != 0 || field(line, "valid") != "1") continue;
    Record r;
    r.id = static_cast<u32>(std::stoul(field(line, "id")));
    r.state = static_cast<u32>(std::stoul(field(line, "state")));
    r.path = field(line, "path");
    r.name = field(line, "name");
    const std::string url = field(line, "url");
    r.source = url.substr(url.rfind('/') + 1);
    out[r.id] = r;
  }
  return out;
}

// What the logs say: the tasks whose create returned, less those being or having been destroyed.
struct Calls {
  std::set<u32> alive;
  std::vector<std::string> starts;  // the "init" and "first" answers
};

Calls read_log(const std::string& log) {
  Calls c;
  for (const std::string& line : nbtest::read_lines(log)) {
    std::istringstream in(line);
    std::string what;
    in >> what;
    if (what == "create") {
      std::string url;
      int ret = 0;
      u32 id = 0;
      if (in >> url >> ret >> id && (ret == 0 || ret == KOM_ERR_TASK_EXIST) && id != 0) c.alive.insert(id);
    } else if (what == "destroying") {
      u32 id = 0;
      if (in >> id) c.alive.erase(id);
    } else if (what == "init" || what == "first") {
      c.starts.push_back(line);
    }
  }
  return c;
}

TEST(ServiceKill, KilledServicesContinueTheirTasksWithTheStoreIntact) {
  nbtest::Nginx nginx{nbtest::NginxOptions{"128k", ""}};
  NBTEST_REQUIRE_NGINX(nginx);
  ASSERT_TRUE(exists(child_binary())) << child_binary();
  nbtest::TempDir dir;
  const std::string system_dir = dir.file("sys"), dl = dir.file("dl"), log = dir.file("calls.log");
  ASSERT_EQ(mkdir(system_dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dl.c_str(), 0755), 0);
  std::map<std::string, std::string> sources;  // file name -> served path
  std::vector<std::string> mains, others;
  for (int k = 0; k < 3; ++k) {
    const std::string name = "main" + std::to_string(k) + ".bin";
    sources[name] = nginx.www("files/" + name);
    ASSERT_TRUE(nbtest::write_file(sources[name], random_bytes(kMainSize, 70 + k)));
    mains.push_back(nginx.url("/files/" + name));
  }
  for (int k = 0; k < 4; ++k) {
    const std::string name = "other" + std::to_string(k) + ".bin";
    sources[name] = nginx.www("files/" + name);
    ASSERT_TRUE(nbtest::write_file(sources[name], random_bytes(kOtherSize, 80 + k)));
    others.push_back(nginx.url("/files/" + name));
  }
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> moment_ms(300, 1500);
  auto args = [&](unsigned run_seed) {
    std::vector<std::string> a = {system_dir, dl, log, std::to_string(run_seed)};
    a.insert(a.end(), mains.begin(), mains.end());
    a.push_back("--");
    a.insert(a.end(), others.begin(), others.end());
    return a;
  };

  int kills = 0, checked_ranges = 0;
  size_t most_alive = 0;
  bool finished = false;
  for (int run = 0; kills < kKills && !finished; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    {
      Fetch child(args(seed + run), dir.file("child.out"), child_binary());
      std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(rng)));
      if (!child.running()) {
        ASSERT_EQ(child.wait(0), 0) << nbtest::read_file(dir.file("child.out"));
        finished = true;
      } else {
        child.kill9();
        ASSERT_EQ(child.wait(10000), -1);
        ++kills;
      }
    }
    const Calls calls = read_log(log);
    const std::map<u32, Record> stored = stored_tasks(system_dir + "/kom_task_store.dat");
    most_alive = std::max(most_alive, calls.alive.size());
    for (u32 id : calls.alive) EXPECT_EQ(stored.count(id), 1u) << "task " << id << " was lost";
    for (const auto& [id, r] : stored) {
      if (r.state != KOM_TASK_SUCCESS) continue;
      ASSERT_EQ(sources.count(r.source), 1u) << r.source;
      EXPECT_EQ(sha1sum(r.path + "/" + r.name), sha1sum(sources[r.source])) << "task " << id << " " << r.name;
    }
    for (const auto& [id, r] : stored) {
      const std::string copy = r.path + "/" + r.name;
      if (sources.count(r.source) == 0 || !exists(copy + ".bv.cfg") || !exists(copy + ".bv")) continue;
      std::string report;
      EXPECT_EQ(bvcfg_check(copy + ".bv.cfg", copy + ".bv", sources[r.source], &report), 0) << copy << ": " << report;
      ++checked_ranges;
    }
  }
  EXPECT_GE(kills, kKills / 2) << "the downloads ended too soon";
  EXPECT_GT(checked_ranges, 0) << "no kill came after a resume file was written";
  EXPECT_GT(most_alive, 3u) << "the schedule made no other task";
  const std::string calls = nbtest::read_file(log);
  for (const char* what : {"\ndestroy ", "\npause ", "\nresume "})
    EXPECT_NE(calls.find(what), std::string::npos) << "the schedule never called" << what;

  // A last run to the end.
  if (!finished) {
    Fetch last(args(seed + 1000), dir.file("last.out"), child_binary());
    ASSERT_EQ(last.wait(240000), 0) << nbtest::read_file(dir.file("last.out"));
  }
  for (const std::string& line : read_log(log).starts) EXPECT_EQ(line.substr(line.find(' ') + 1), "0") << line;
  for (int k = 0; k < 3; ++k) {
    const std::string name = "main" + std::to_string(k) + ".bin";
    EXPECT_EQ(sha1sum(dl + "/" + name), sha1sum(sources[name]))
        << name << "\n" << nbtest::run_command("ls -la " + dl) << nbtest::read_file(log)
        << nbtest::run_command("python3 " + nbtest::source_dir() + "/tests/support/task_store_tool.py dump " +
                               system_dir + "/kom_task_store.dat");
    EXPECT_FALSE(exists(dl + "/" + name + ".bv")) << name;
  }
}

}  // namespace
