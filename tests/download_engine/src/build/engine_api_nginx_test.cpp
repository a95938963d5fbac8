// A download through the engine API from nginx on 127.0.0.1: the URL travels percent-decoded,
// the cookie reaches the server, and the status board shows the task until it has finished.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "build/engine_api.h"
#include "engine_api_fixture.h"
#include "nb_nginx.h"

namespace {

class EngineApiNginx : public apitest::RunningEngine {
 protected:
  void SetUp() override {
    if (!nginx_.up()) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh installs it)";
    RunningEngine::SetUp();
  }
  void TearDown() override {
    if (nginx_.up()) RunningEngine::TearDown();
  }

  // Polls the board every 100 ms until the task has ended (at most 30 s); its last record.
  t_ko_task_info wait_for_end(u32 id) {
    t_ko_task_info info{};
    for (int i = 0; i < 300; ++i) {
      if (ko_get_task_info(id, &info) == 0 && (info._task_status == 3 || info._task_status == 4)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return info;
  }

  nbtest::Nginx nginx_;
};

TEST_F(EngineApiNginx, AFileDownloadsWithItsCookieAndEndsOnTheBoard) {
  std::string data(300 << 10, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  ASSERT_TRUE(nbtest::write_file(nginx_.www("files/two words.bin"), data));
  const std::string url = nginx_.url("/files/two words.bin");
  const std::string cookie = "Cookie: session=abc123";
  const std::string dir = dir_.path();
  u32 id = 0;
  ASSERT_EQ(ko_create_new_task_by_url(url.c_str(), static_cast<u32>(url.size()), nullptr, 0,
                                      cookie.c_str(), static_cast<u32>(cookie.size()), dir.c_str(),
                                      static_cast<u32>(dir.size()), "copy.bin", 8, &id),
            0);
  ASSERT_EQ(ko_start_task(id), 0);
  const t_ko_task_info info = wait_for_end(id);
  EXPECT_EQ(info._task_id, id);
  ASSERT_EQ(info._task_status, 3u) << "failure " << info._failed_code << "\n"
                                   << nbtest::read_file(nginx_.prefix() + "/access.log") << "\n"
                                   << nginx_.error_log() << "\n" << urgent_log();
  EXPECT_EQ(info._file_size, data.size());
  EXPECT_EQ(nbtest::read_file(dir_.file("copy.bin")), data);
  const std::vector<nbtest::NginxRequest> requests = nginx_.requests();
  ASSERT_FALSE(requests.empty());
  for (const nbtest::NginxRequest& request : requests) {
    EXPECT_EQ(request.uri, "/files/two%20words.bin");
    EXPECT_EQ(request.cookie, "session=abc123");
  }
  // A finished task is stopped before it can be deleted.
  EXPECT_EQ(ko_delete_task(id), TM_ERR_TASK_RUNNING);
  EXPECT_EQ(ko_stop_task(id), 0);
  EXPECT_EQ(ko_delete_task(id), 0);
}

}  // namespace
