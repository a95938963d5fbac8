// The dispatcher fetches a file from nginx over several pipes.
#include <set>
#include <string>

#include "nginx_download.h"

namespace {

using namespace dstest;
using namespace pipetest;

TEST_F(DispatcherNginx, FileComesInOverSeveralPipes) {
  // Both addresses are paced, so a single pipe cannot finish the file before others join in,
  // however fast or loaded the machine.
  start(nginx.url("/rate/big.bin"), {nginx.url("/rate2/big.bin")});
  EXPECT_TRUE(wait_finished());
  stop();
  EXPECT_TRUE(nbtest::read_file(dir.path() + "/big.bin") == make_data(kSize));
  // Several connections fetched ranges, from both addresses (nginx logs a request once its
  // connection has finished with it).
  std::set<std::string> connections;
  std::set<std::string> paths;
  auto logged = [&] {
    connections.clear();
    paths.clear();
    for (const std::string& line : nginx.log()) {
      connections.insert(line.substr(0, line.find(' ')));
      if (line.find("206") != std::string::npos) paths.insert(line.substr(line.rfind("\"/")));
    }
    return connections.size() >= 3 && paths.size() == 2;
  };
  // The closed connections' lines can come late on a loaded machine: a generous bound.
  const bool all_logged = loop.wait_until(logged, 60000);
  std::string log;
  for (const std::string& line : nginx.log()) log += line + "\n";
  EXPECT_TRUE(all_logged) << log;
  EXPECT_GE(connections.size(), 3u);
  EXPECT_EQ(paths.size(), 2u);
}

}  // namespace
