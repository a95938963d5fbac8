// The network reachability monitor of the stand-in platform.
//
// The status of the internet connection: 0 not reachable, 1 reachable through Wi-Fi (any local
// network), 2 reachable through the mobile data network. On Linux it is the interface of the
// default route, read from /proc/net/route (IPv4) and, when that has none, /proc/net/ipv6_route:
// an interface whose name begins "wwan", "ppp" or "rmnet" gives 2, any other 1, no default route
// 0. status() reads it at the moment of the call, so a query sees a change before its
// notification. The notifier polls once a second on the main run loop and posts
// kReachabilityChangedNotification on the default centre only when the status changed.
//
// Seams: the root under which /proc is read (route-table fixtures), an override (the run's
// --network=0|1|2) and a fake source. feedHttpClient makes the HTTP client's network check ask
// this monitor.
//
// Threads: main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/launch_options.h"
#include "platform/ui/run_loop.h"

namespace ui {

class HttpClient;

inline constexpr const char* kReachabilityChangedNotification = "kNetworkReachabilityChangedNotification";

enum NetworkStatus { kNotReachable = 0, kReachableViaWiFi = 1, kReachableViaWWAN = 2 };

class Reachability : public std::enable_shared_from_this<Reachability> {
 public:
  // The monitor of the default route.
  static std::shared_ptr<Reachability> forInternetConnection();
  ~Reachability();

  int status() const;
  bool startNotifier();
  void stopNotifier();
  bool isNotifying() const { return timer_ != nullptr; }
  // The HTTP client refuses requests (-1009) while this monitor answers 0.
  void feedHttpClient(HttpClient& client);

  // Seams for tests and runs.
  static void setProcRoot(const std::string& root);  // "" is "/"
  // -1 reads the routes; 0, 1 or 2 answers that (the --network option).
  static void setOverride(int status);
  // Takes --network=0|1|2 from a run's options (any other value is ignored).
  static void applyLaunchOptions(const LaunchOptions& options);
  // A fake source in place of the routes (empty: the routes again).
  static void setFake(std::function<int()> fake);

  // The route reading alone, from a root: the status and the interface it came from.
  static int statusFromRoutes(const std::string& root, std::string* interface_name = nullptr);
  static int classifyInterface(const std::string& name);

 private:
  Reachability() = default;
  void poll();

  int last_ = -1;
  TimerRef timer_;
};

}  // namespace ui
