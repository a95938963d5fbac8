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
  loop.run([] {
    // A short test time, so that the slow pipe is soon old enough.
    settings_set_int_item("connect_manager.pipe_speed_test_time", 500);
    // The filter walks from the slowest pipe and stops at the first one it spares. A fast nginx
    // pipe whose speed reads 0 for a moment (between ranges, waiting for a buffer) sorts
    // beside the slow one and would be spared as once fast, shielding the slow pipe in every
    // round until the download ends. Without that grace it is closed (and made again) instead.
    settings_set_int_item("connect_manager.filt_max_speed_time", 0);
  });
  Server slow({"/usr/bin/python3",
               nbtest::source_dir() +
                   "/tests/download_engine/src/dispatcher/nginx/servers/slow_http_server.py",
               dir.file("slow.log"), std::to_string(kSize)});
  ASSERT_GT(slow.port, 0);
  // nginx at 16 MB/s a connection: the download lasts some seconds, long after the slow pipe is
  // old enough for the filter, whatever the machine's load.
  start(nginx.url("/rate/big.bin"), {slow.url("/big.bin")});
  // A round closes the slow pipe while its body still comes (the server sees the cut).
  auto cut = [&] { return nbtest::read_file(dir.file("slow.log")).find("cut") != std::string::npos; };
  EXPECT_TRUE(wait_finished(cut));
  const std::string log = nbtest::read_file(dir.file("slow.log"));
  stop(false);
  EXPECT_NE(log.find("get "), std::string::npos) << log;
  EXPECT_TRUE(nbtest::read_file(dir.path() + "/big.bin") == make_data(kSize));
}

}  // namespace
