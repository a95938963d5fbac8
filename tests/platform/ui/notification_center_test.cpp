// Notifications: order, nested posts and removal during a delivery.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ui/notification_center.h"

namespace {

// Checks the notification center by having handlers append to a local log and comparing that log
// after the posts. Observers are identified by the addresses of local ints, and a registration can
// be withdrawn for one name or for the observer as a whole. The later tests post, add and remove
// from inside a running handler, where the log shows what the delivery in progress still reaches.
TEST(NotificationCenter, DeliversInRegistrationOrderWithInfo) {
  ui::NotificationCenter nc;
  std::vector<std::string> log;
  int a = 0, b = 0, sender = 0;
  nc.addObserver(&a, "change", [&](const ui::Notification& n) {
    log.push_back("a:" + std::to_string(n.info<int>("status", -1)) +
                  (n.object == &sender ? "@sender" : ""));
  });
  nc.addObserver(&b, "change", [&](const ui::Notification&) { log.push_back("b"); });
  nc.addObserver(&b, "other", [&](const ui::Notification&) { log.push_back("other"); });
  nc.post("change", &sender, {{"status", 2}});
  EXPECT_EQ(log, (std::vector<std::string>{"a:2@sender", "b"}));
  nc.removeObserver(&b, "change");
  // This post carries no info and a null object, so info<int> falls back to -1 and the sender
  // suffix stays off: "a:-1".
  nc.post("change", nullptr);
  EXPECT_EQ(log.back(), "a:-1");
  nc.removeObserver(&a);
  // Nobody observes "change" any more, so this adds nothing; "other" still reaches b, whose
  // removal named "change" only.
  nc.post("change");
  nc.post("other");
  EXPECT_EQ(log, (std::vector<std::string>{"a:2@sender", "b", "a:-1", "other"}));
  EXPECT_EQ(nc.observerCount("change"), 0);
}

TEST(NotificationCenter, APostInAHandlerIsDeliveredAtOnce) {
  ui::NotificationCenter nc;
  std::vector<std::string> log;
  int o = 0;
  nc.addObserver(&o, "outer", [&](const ui::Notification&) {
    log.push_back("outer begins");
    nc.post("inner");
    log.push_back("outer ends");
  });
  nc.addObserver(&o, "inner", [&](const ui::Notification&) { log.push_back("inner"); });
  nc.post("outer");
  EXPECT_EQ(log, (std::vector<std::string>{"outer begins", "inner", "outer ends"}));
}

TEST(NotificationCenter, AnObserverRemovedDuringDeliveryGetsNothingMore) {
  ui::NotificationCenter nc;
  std::vector<std::string> log;
  int first = 0, second = 0, self = 0, late = 0;
  nc.addObserver(&first, "n", [&](const ui::Notification&) {
    log.push_back("first");
    nc.removeObserver(&second);
    // Registered while "n" is being delivered, late is not called in that same delivery.
    nc.addObserver(&late, "n", [&](const ui::Notification&) { log.push_back("late"); });
  });
  nc.addObserver(&second, "n", [&](const ui::Notification&) { log.push_back("second"); });
  nc.addObserver(&self, "n", [&](const ui::Notification&) {
    log.push_back("self");
    nc.removeObserver(&self, "n");  // removes the running handler; it must finish safely
    log.push_back("self still running");
  });
  nc.post("n");
  EXPECT_EQ(log, (std::vector<std::string>{"first", "self", "self still running"}));
  log.clear();
  // Without this removal late would log in the second post. That post runs first again, which adds
  // late again, once more after the delivery has begun.
  nc.removeObserver(&late);
  nc.post("n");
  EXPECT_EQ(log, (std::vector<std::string>{"first"}));
}

}  // namespace
