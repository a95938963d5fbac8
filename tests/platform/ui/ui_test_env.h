// A fresh stand-in UI per test: a main run loop on a virtual clock, an empty notification
// centre, a private data directory, new user defaults and a new shared application with a
// launcher that starts nothing.
#pragma once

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

  nbtest::TempDir dir;
  std::shared_ptr<ui::VirtualClock> clock;
  std::shared_ptr<ui::RunLoop> loop;
  std::vector<std::vector<std::string>> launched;
};

}  // namespace uitest
