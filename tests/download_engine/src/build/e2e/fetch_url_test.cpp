// nb_fetch against nginx with URLs as the wider world writes them: a URL that names another one
// in its query goes nowhere but to its own scheme's refusal, a fragment never reaches the
// request line or the file name, and an unfinished download of the same name from another URL
// is not continued with the new URL's name on it; a refused connection is named as the system's
// error, each failed try as it comes; the line of the ended download gives its average speed (in
// both download programs).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "e2e_support.h"

namespace {

using namespace e2e;

struct FetchUrl : ::testing::Test {
  void SetUp() override {
    NBTEST_REQUIRE_NGINX(nginx);
    ASSERT_TRUE(exists(Fetch::binary())) << Fetch::binary();
    ASSERT_TRUE(nbtest::write_file(nginx.www("files/f.zip"), random_bytes(300000, 23)));
    ASSERT_EQ(mkdir(dir.file("dl").c_str(), 0755), 0);
  }
  // Runs nb_fetch on the URL into dl/; its exit code, its output in *out.
  int fetch(const std::string& url, std::string* out) {
    const std::string path = dir.file("fetch.out");
    Fetch f({"-l", dir.file("log.conf"), url, dir.file("dl")}, path);
    const int status = f.wait(120000);
    *out = nbtest::read_file(path);
    return status;
  }

  nbtest::Nginx nginx;
  nbtest::TempDir dir;
};

TEST_F(FetchUrl, UrlInsideTheQueryOfAnHttpsUrlIsRefusedWithoutAConnection) {
  // Port 1 stands for the https server: it must not be tried either.
  const std::string url = "https://127.0.0.1:1/login?next=" + nginx.url("/files/f.zip");
  std::string out;
  EXPECT_NE(fetch(url, &out), 0) << out;
  EXPECT_NE(out.find("(9223 HTTP_ERR_BAD_URL: "), std::string::npos) << out;
  // A marker request shows that the log is written and that nothing came before it.
  ASSERT_EQ(http_get_status(nginx.port(), "/marker"), 404);
  const auto requests = nginx.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].uri, "/marker");
}

TEST_F(FetchUrl, FragmentIsNeitherRequestedNorPartOfTheName) {
  std::string out;
  ASSERT_EQ(fetch(nginx.url("/files/f.zip#part-2"), &out), 0) << out;
  EXPECT_EQ(sha1sum(dir.file("dl/f.zip")), sha1sum(nginx.www("files/f.zip")));
  const auto requests = nginx.requests();
  ASSERT_FALSE(requests.empty());
  for (const nbtest::NginxRequest& r : requests) {
    EXPECT_EQ(r.uri, "/files/f.zip");
    EXPECT_EQ(r.status / 100, 2) << r.uri;
  }
}

// The name's unfinished download came from one URL; asked for another, nb_fetch names both and
// touches nothing; with -f it deletes the old files and ends with the other URL's file.
TEST(FetchOtherUrl, UnfinishedDownloadOfAnotherUrlIsRefusedUnlessStartedAfresh) {
  nbtest::Nginx nginx{nbtest::NginxOptions{"1m", ""}};
  NBTEST_REQUIRE_NGINX(nginx);
  ASSERT_TRUE(exists(Fetch::binary())) << Fetch::binary();
  ASSERT_EQ(mkdir(nginx.www("files/one").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(nginx.www("files/two").c_str(), 0755), 0);
  ASSERT_TRUE(nbtest::write_file(nginx.www("files/one/f.bin"), random_bytes(16u << 20, 1)));
  const std::string other = nginx.www("files/two/f.bin");
  ASSERT_TRUE(nbtest::write_file(other, random_bytes(2u << 20, 2)));
  nbtest::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("dl").c_str(), 0755), 0);
  const std::string copy = dir.file("dl/f.bin");
  const std::string first = nginx.url("/files/one/f.bin"), second = nginx.url("/files/two/f.bin");
  {
    Fetch fetch({first, dir.file("dl")}, dir.file("first.out"));
    for (int i = 0; i < 400 && bvcfg_ranges(copy + ".bv.cfg").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fetch.kill9();
    ASSERT_EQ(fetch.wait(10000), -1);
  }
  ASSERT_FALSE(bvcfg_ranges(copy + ".bv.cfg").empty()) << "nothing written before the kill";
  const std::string cfg_before = nbtest::read_file(copy + ".bv.cfg");
  const size_t requests_before = nginx.requests().size();

  const std::string refused_out = dir.file("refused.out");
  Fetch refused({second, dir.file("dl")}, refused_out);
  EXPECT_EQ(refused.wait(30000), 4);
  const std::string said = nbtest::read_file(refused_out);
  EXPECT_NE(said.find(first), std::string::npos) << said;
  EXPECT_NE(said.find(second), std::string::npos) << said;
  EXPECT_NE(said.find("-f"), std::string::npos) << said;
  EXPECT_EQ(nbtest::read_file(copy + ".bv.cfg"), cfg_before);
  EXPECT_TRUE(exists(copy + ".bv"));
  EXPECT_EQ(nginx.requests().size(), requests_before);  // nothing was asked of either URL

  const std::string afresh_out = dir.file("afresh.out");
  Fetch afresh({"-f", second, dir.file("dl")}, afresh_out);
  ASSERT_EQ(afresh.wait(60000), 0) << nbtest::read_file(afresh_out);
  EXPECT_EQ(sha1sum(copy), sha1sum(other));
  EXPECT_FALSE(exists(copy + ".bv"));
  EXPECT_FALSE(exists(copy + ".bv.cfg"));
  for (const nbtest::NginxRequest& r : nginx.requests()) {
    if (r.uri == "/files/two/f.bin") continue;
    EXPECT_EQ(r.uri, "/files/one/f.bin");
  }
}

// The service's download program, beside nb_fetch.
std::string service_binary() {
  std::string binary = Fetch::binary();
  binary.replace(binary.rfind("fetch/nb_fetch"), std::string("fetch/nb_fetch").size(),
                 "service_fetch/nb_service_fetch");
  return binary;
}

// A download program's line for the ended download: the speed in bytes a second and the seconds
// it gives.
using EndedLine = bool (*)(const std::string& line, double* bytes_per_second, double* seconds);

struct Program {
  const char* name;
  std::string (*binary)();
  std::vector<std::string> (*args)(const nbtest::TempDir& dir, const std::string& url);
  const char* ended_prefix;  // the ended download's line begins so
  const char* done_prefix;   // the line after it
  const char* gone_word;     // what the ended download's line has not
  const char* running_mark;  // what each line of the running download has
  EndedLine ended;
};

const Program kPrograms[] = {
    {"nb_fetch", Fetch::binary,
     [](const nbtest::TempDir& dir, const std::string& url) {
       return std::vector<std::string>{"-l", dir.file("log.conf"), url, dir.file("dl")};
     },
     "success   100%", "done: ", "pipes", " connecting  received ",
     [](const std::string& line, double* speed, double* seconds) {
       const bool ok = sscanf(line.c_str(), "success %*u%% %lf MiB/s average over %lf s", speed, seconds) == 2;
       *speed *= 1 << 20;
       return ok && line.find("connecting") == std::string::npos;
     }},
    {"nb_service_fetch", service_binary,
     [](const nbtest::TempDir& dir, const std::string& url) {
       return std::vector<std::string>{dir.file("dl"), url};
     },
     "task 1: done    100%", "done: task 1 ", "connections", " connections ",
     [](const std::string& line, double* speed, double* seconds) {
       return sscanf(line.c_str(), "task 1: done %*u%% %lf B/s average over %lf s", speed, seconds) == 2;
     }},
};

// The line printed when the download has ended is how it went: the state, the bytes over the
// time the run took (between what nginx saw of it and the program's whole life), and no pipes or
// connections, which are gone by then; the lines before it show them as they run. Both download
// programs.
TEST(FetchBoard, TheLastLineGivesTheAverageSpeedAndNoPipes) {
  struct Case {
    const char* limit_rate;
    size_t size;
  };
  for (const Program& program : kPrograms) {
    ASSERT_TRUE(exists(program.binary())) << program.binary();
    for (const Case c : {Case{"2m", 6u << 20}, Case{"", 300000}}) {
      SCOPED_TRACE(std::string(program.name) + ", limit_rate " + c.limit_rate);
      nbtest::Nginx nginx{nbtest::NginxOptions{c.limit_rate, ""}};
      NBTEST_REQUIRE_NGINX(nginx);
      ASSERT_TRUE(nbtest::write_file(nginx.www("files/f.bin"), random_bytes(c.size, 5)));
      nbtest::TempDir dir;
      ASSERT_EQ(mkdir(dir.file("dl").c_str(), 0755), 0);
      const auto spawned = std::chrono::steady_clock::now();
      Fetch fetch(program.args(dir, nginx.url("/files/f.bin")), dir.file("out"), program.binary());
      ASSERT_EQ(fetch.wait(120000), 0) << nbtest::read_file(dir.file("out"));
      const std::chrono::duration<double> life = std::chrono::steady_clock::now() - spawned;
      const std::vector<std::string> lines = nbtest::read_lines(dir.file("out"));
      const std::string said = nbtest::read_file(dir.file("out"));
      size_t done = 0;
      while (done < lines.size() && lines[done].rfind(program.done_prefix, 0) != 0) ++done;
      ASSERT_TRUE(done > 0 && done < lines.size()) << said;
      const std::string& last = lines[done - 1];
      EXPECT_EQ(last.rfind(program.ended_prefix, 0), 0u) << said;
      EXPECT_EQ(last.find(program.gone_word), std::string::npos) << said;
      double speed = 0, seconds = 0;
      ASSERT_TRUE(program.ended(last, &speed, &seconds)) << last;
      double first = 0, end = 0;
      for (const nbtest::NginxRequest& r : nginx.requests()) {
        if (first == 0 || r.start_time < first) first = r.start_time;
        end = std::max(end, r.end_time);
      }
      ASSERT_GT(end, 0) << "nginx saw no request";
      EXPECT_GE(seconds + 0.06, end - first) << said;
      EXPECT_LE(seconds, life.count() + 0.06) << said;
      const double mib = static_cast<double>(c.size) / (1 << 20);
      const double mib_per_second = speed / (1 << 20);
      EXPECT_NEAR(mib_per_second * seconds, mib, mib_per_second * 0.051 + seconds * 0.0051 + 0.001) << said;
      for (size_t i = 0; i + 1 < done; ++i) {
        if (lines[i].find("running") == std::string::npos) continue;
        EXPECT_NE(lines[i].find(program.running_mark), std::string::npos) << lines[i];
      }
    }
  }
}

// An interrupt that comes once the file is complete, before the program has looked again, is
// answered with how the download ended: done, not "run again to continue" for a file that a
// second run would refuse as already there.
TEST_F(FetchUrl, AnInterruptAfterTheEndSaysTheDownloadIsDone) {
  const std::string path = dir.file("fetch.out");
  const std::string done = dir.file("dl/f.zip");
  Fetch f({"-l", dir.file("log.conf"), nginx.url("/files/f.zip"), dir.file("dl")}, path);
  struct stat st{};
  for (int i = 0; i < 60000 && ::stat(done.c_str(), &st) != 0 && f.running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(::stat(done.c_str(), &st), 0) << nbtest::read_file(path);
  f.interrupt();
  EXPECT_EQ(f.wait(60000), 0) << nbtest::read_file(path);
  const std::string said = nbtest::read_file(path);
  EXPECT_NE(said.find("\ndone: "), std::string::npos) << said;
  EXPECT_EQ(said.find("interrupted"), std::string::npos) << said;
  EXPECT_EQ(nbtest::read_file(done), random_bytes(300000, 23));
}

// A refused connection ends the download with the system's error of that number, not with the
// data manager's status that shares it; while the tries last, each failed one is shown with its
// error and count (the count as the engine had it when the program looked: a line per look).
TEST(FetchRefused, ARefusedConnectionIsShownAsTheSystemError) {
  ASSERT_TRUE(exists(Fetch::binary())) << Fetch::binary();
  const nbtest::RefusedPort origin;
  nbtest::TempDir dir;
  const std::string out = dir.file("fetch.out");
  Fetch fetch({"-l", dir.file("log.conf"), "-s", "connect_manager.max_orgin_res_retry_times=4",
               "http://127.0.0.1:" + std::to_string(origin.port()) + "/f.bin", dir.path()},
              out);
  EXPECT_EQ(fetch.wait(120000), 1);
  const std::string said = nbtest::read_file(out);
  EXPECT_NE(said.find("\nfailed: 111 ECONNREFUSED: Connection refused"), std::string::npos) << said;
  int last = 0;
  for (const std::string& line : nbtest::read_lines(out)) {
    if (line.rfind("try ", 0) != 0) continue;
    const int n = std::stoi(line.substr(4));
    EXPECT_GT(n, last) << said;
    last = n;
    const std::string tail = n < 4 ? "; trying again" : "";
    EXPECT_EQ(line, "try " + std::to_string(n) + " of 4 failed: 111 ECONNREFUSED: Connection refused" + tail);
  }
  EXPECT_EQ(last, 4) << "the last try is shown before the failure\n" << said;
  EXPECT_LT(said.find("try 4 of 4"), said.find("\nfailed: 111")) << said;
}

// Once the origin has no tries left, the task runs on while the server hub may still name other
// sources of the file: the program says what it waits for, after the last try and before the
// failure, which comes once the hub has failed too (here: its connection reset, no retry).
TEST(FetchRefused, TheWaitForTheHubAfterTheLastTryIsSaid) {
  ASSERT_TRUE(exists(Fetch::binary())) << Fetch::binary();
  const nbtest::RefusedPort origin;
  // A hub that takes the connection (the kernel's backlog) and never answers.
  const int hub = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(hub, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t at_len = sizeof at;
  ASSERT_EQ(bind(hub, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(hub, 8), 0);
  ASSERT_EQ(getsockname(hub, reinterpret_cast<sockaddr*>(&at), &at_len), 0);
  nbtest::TempDir dir;
  const std::string out = dir.file("fetch.out");
  Fetch fetch({"-l", dir.file("log.conf"), "-s", "connect_manager.max_orgin_res_retry_times=2",
               "-s", "res_query_setting.shub_addr=127.0.0.1",
               "-s", "res_query_setting.shub_port=" + std::to_string(ntohs(at.sin_port)),
               "-s", "res_query_setting.cmd_retry_times=0",
               "http://127.0.0.1:" + std::to_string(origin.port()) + "/f.bin", dir.path()},
              out);
  const std::string waiting =
      "no tries of the origin server left; waiting for the server hub to answer with other sources";
  for (int i = 0; i < 600 && nbtest::read_file(out).find(waiting) == std::string::npos && fetch.running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string before_reset = nbtest::read_file(out);
  close(hub);  // resets the hub's connection waiting in the backlog
  EXPECT_EQ(fetch.wait(60000), 1);
  const std::string said = nbtest::read_file(out);
  ASSERT_NE(before_reset.find(waiting), std::string::npos) << said;
  EXPECT_EQ(before_reset.find("\nfailed: "), std::string::npos) << "the task failed while the hub was asked\n" << said;
  const size_t last_try = said.find("try 2 of 2 failed: 111 ECONNREFUSED: Connection refused\n");
  ASSERT_NE(last_try, std::string::npos) << said;
  EXPECT_LT(last_try, said.find(waiting)) << said;
  EXPECT_EQ(said.find(waiting), said.rfind(waiting)) << "said once\n" << said;
  EXPECT_LT(said.find(waiting), said.find("\nfailed: 111 ECONNREFUSED: Connection refused")) << said;
}

// The service's download program reads a task's refused connection the same way, and says the
// run failed.
TEST(FetchRefused, TheServiceProgramShowsARefusedConnectionAsTheSystemError) {
  const std::string binary = service_binary();
  ASSERT_TRUE(exists(binary)) << binary;
  const nbtest::RefusedPort origin;
  nbtest::TempDir dir;
  int status = -1;
  const std::string said = nbtest::run_command(
      "timeout 120 " + binary + " " + dir.path() + " http://127.0.0.1:" +
          std::to_string(origin.port()) + "/f.bin </dev/null 2>&1",
      &status);
  EXPECT_EQ(status, 1) << said;
  EXPECT_NE(said.find("failed: task 1 (111 ECONNREFUSED: Connection refused)"), std::string::npos)
      << said;
}

}  // namespace
