// Beside a fast source on nginx, a source that sends about 1 KB/s loses its pipe to the
// connect manager's low-speed filter.
#include <string>

#include "common/ob_settings.h"
#include "interface/ob_network.h"
#include "nginx_download.h"

namespace {

using namespace dstest;
using namespace pipetest;

TEST_F(DispatcherNginx, SlowSourceLosesItsPipeToTheFilter) {
  ob_test_set_net_type(OB_NET_TYPE_WIFI);
  // A short test time, so that the slow pipe is soon old enough.
  loop.run([] { settings_set_int_item("connect_manager.pipe_speed_test_time", 500); });
  Server slow({"/usr/bin/python3",
               nbtest::source_dir() +
                   "/tests/download_engine/src/dispatcher/nginx/servers/slow_http_server.py",
               dir.file("slow.log"), std::to_string(kSize)});
  ASSERT_GT(slow.port, 0);
  start(nginx.url("/files/big.bin"), {slow.url("/big.bin")});
  // A round closes the slow pipe while its body still comes (the server sees the cut).
  auto cut = [&] { return nbtest::read_file(dir.file("slow.log")).find("cut") != std::string::npos; };
  EXPECT_TRUE(wait_finished(cut));
  const std::string log = nbtest::read_file(dir.file("slow.log"));
  stop(false);
  EXPECT_NE(log.find("get "), std::string::npos) << log;
  EXPECT_TRUE(nbtest::read_file(dir.path() + "/big.bin") == make_data(kSize));
}

}  // namespace
