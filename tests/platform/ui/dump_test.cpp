// The window dump against a golden text.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "nb_test_support.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/label.h"
#include "platform/ui/text_field.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/widgets.h"
#include "platform/ui/window.h"
#include "ui_test_env.h"

namespace {

using ui::Rect;

// Builds one window by hand, with a view tree and an alert on top, and compares the driver's text
// dump with a stored file. The tree mixes states a dump has to cope with: a hidden label, a
// disabled button, an empty field with a placeholder and a half-transparent running spinner. The
// comparison is exact, so a change to a frame, identifier or text here may need the same change in
// the golden file.
TEST(Dump, AFixtureTreeMatchesItsGoldenText) {
  uitest::UiEnv env;
  auto window = std::make_shared<ui::Window>();
  window->makeKeyAndVisible();
  auto root = ui::View::make(Rect(0, 0, 1024, 768));
  root->setIdentifier("view");
  window->addSubview(root);
  auto name = std::make_shared<ui::Label>(Rect(60, 6, 450, 30));
  name->setIdentifier("lbTaskName");
  name->setText("电影.mp4");
  root->addSubview(name);
  auto hiddenLabel = std::make_shared<ui::Label>(Rect(630, 35, 54, 18));
  hiddenLabel->setText("保留7天");
  hiddenLabel->setHidden(true);
  root->addSubview(hiddenLabel);
  auto button = std::make_shared<ui::Button>(Rect(873, 2, 60, 60));
  button->setIdentifier("btnDownloadToLocal");
  button->setTitle("取回", ui::kStateNormal);
  button->setEnabled(false);
  root->addSubview(button);
  auto field = std::make_shared<ui::TextField>(Rect(20, 100, 280, 31));
  field->setIdentifier("txtfUsername");
  field->setPlaceholder("帐号");
  root->addSubview(field);
  auto spinner = std::make_shared<ui::ActivityIndicatorView>(ui::kActivityWhiteLarge);
  // Placed by its centre, as the style and not a frame gives the size.
  spinner->setCenter({512, 564});
  spinner->startAnimating();
  spinner->setAlpha(0.5);
  root->addSubview(spinner);
  std::string ok = "确定";
  // The message holds a line break, so the dump meets text of two lines.
  auto alert = ui::AlertView::make("提示", "两行\n文字", nullptr, &ok);
  alert->setTag(111);
  alert->show();
  std::string golden = nbtest::read_file(nbtest::source_dir() + "/tests/platform/ui/fixtures/dump.golden");
  // Stops at an empty read, so a fixture that was not found is not reported as a difference in the
  // dump.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(ui::Driver().dumpTree(), golden);
}

}  // namespace
