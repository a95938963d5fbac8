// A fresh stand-in UI per test: a main run loop on a virtual clock, an empty notification
// centre, a private data directory, new user defaults and a new shared application with a
// launcher that starts nothing.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nb_test_support.h"
#include "platform/ui/animator.h"
#include "platform/ui/application.h"
#include "platform/ui/cookie_store.h"
#include "platform/ui/file_manager.h"
#include "platform/ui/http_client.h"
#include "platform/ui/notification_center.h"
#include "platform/ui/run_loop.h"
#include "platform/ui/screen.h"
#include "platform/ui/user_defaults.h"

namespace uitest {

// A loopback port that takes connections (into the backlog) and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() {
    if (fd_ >= 0) close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int fd_ = -1;
  int port_ = -1;
};

class UiEnv {
 public:
  UiEnv() : clock(std::make_shared<ui::VirtualClock>()), loop(std::make_shared<ui::RunLoop>(clock)) {
    ui::RunLoop::setMain(loop);
    ui::NotificationCenter::resetDefault();
    ui::FileManager::defaultManager().setDataDirectory(dir.path() + "/data");
    ui::FileManager::defaultManager().setSizesSeam(nullptr);
    ui::UserDefaults::resetStandard();
    ui::UserDefaults::setBeforeRenameSeam(nullptr);
    ui::Application::resetShared();
    ui::Application::shared().setLauncher([this](const std::vector<std::string>& argv) {
      launched.push_back(argv);
      return true;
    });
    ui::Device::current().setSystemVersion("6.0");
    ui::Animator::clearHistory();
    ui::CookieStore::resetShared();
  }
  ~UiEnv() {
    ui::HttpClient::resetShared();
    ui::Application::resetShared();
    ui::NotificationCenter::resetDefault();
    ui::UserDefaults::resetStandard();
    ui::RunLoop::setMain(nullptr);
  }

  void advance(double s) { loop->advance(s); }

  // nginx writes a request's log line after it answered: waits (real time, at most 10 s) until
  // the log holds at least n lines, turning the loop meanwhile.
  template <class Server>
  bool waitForLog(const Server& server, size_t n) {
    return loop->runUntil([&] { return server.requests().size() >= n; }, 10);
  }

  nbtest::TempDir dir;
  std::shared_ptr<ui::VirtualClock> clock;
  std::shared_ptr<ui::RunLoop> loop;
  std::vector<std::vector<std::string>> launched;
};

}  // namespace uitest
