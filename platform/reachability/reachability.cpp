/*
 * Works out how the machine reaches the internet by looking for a default route in the kernel's
 * route tables. A status query takes the override first, then the fake source, then the routes;
 * these three settings are shared by all monitors. The notifier remembers the last status and
 * compares it on each timer tick, while the HTTP client's check queries the status directly and
 * needs no running notifier.
 */
#include "platform/reachability/reachability.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/ui/http_client.h"
#include "platform/ui/notification_center.h"

namespace ui {

namespace {
std::string g_root;
// Any negative value means no override, since 0 is a valid status.
int g_override = -1;
std::function<int()> g_fake;

// Trailing slashes are dropped, so "/tmp/x/" gives "/tmp/x/proc/net/route" and "/" gives
// "/proc/net/route".
std::string procFile(const std::string& root, const char* name) {
  std::string r = root.empty() ? "" : root;
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + "/proc/net/" + name;
}

bool startsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }
}  // namespace

std::shared_ptr<Reachability> Reachability::forInternetConnection() {
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required for
  // weak_from_this in feedHttpClient.
  return std::shared_ptr<Reachability>(new Reachability());
}

Reachability::~Reachability() { stopNotifier(); }

void Reachability::setProcRoot(const std::string& root) { g_root = root; }
void Reachability::setOverride(int status) { g_override = status; }
void Reachability::applyLaunchOptions(const LaunchOptions& options) {
  auto v = options.value("network");
  // Only the three exact texts reach atoi; anything else leaves the current override in place.
  if (v && (*v == "0" || *v == "1" || *v == "2")) setOverride(std::atoi(v->c_str()));
}

void Reachability::setFake(std::function<int()> fake) { g_fake = std::move(fake); }

int Reachability::classifyInterface(const std::string& name) {
  // For example, "ppp0" gives 2, while "eth0", "wlan0" and "tun0" give 1.
  if (startsWith(name, "wwan") || startsWith(name, "ppp") || startsWith(name, "rmnet")) return kReachableViaWWAN;
  return kReachableViaWiFi;
}

int Reachability::statusFromRoutes(const std::string& root, std::string* interface_name) {
  // IPv4: "Iface Destination Gateway Flags RefCnt Use Metric Mask ..." in hex; the default route
  // has destination and mask 0 and the up flag (1).
  std::ifstream v4(procFile(root, "route"));
  std::string line;
  // If the file cannot be opened, this and the loop's reads fail, and the search moves on to IPv6.
  std::getline(v4, line);  // the heading
  while (std::getline(v4, line)) {
    std::istringstream w(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(w >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
    // The first matching row decides; metrics are not compared. Flags "0003" parse to 3, whose
    // lowest bit is set, so that route is up. The loopback interface does not lead off the
    // machine.
    if (dest == "00000000" && mask == "00000000" && (f & 1) && iface != "lo") {
      if (interface_name) *interface_name = iface;
      return classifyInterface(iface);
    }
  }
  // IPv6: "dest prefix src prefix next-hop metric refcnt use flags iface", no heading.
  std::ifstream v6(procFile(root, "ipv6_route"));
  while (std::getline(v6, line)) {
    std::istringstream w(line);
    std::string dest, dest_len, src, src_len, hop, metric, refcnt, use, flags, iface;
    if (!(w >> dest >> dest_len >> src >> src_len >> hop >> metric >> refcnt >> use >> flags >> iface)) continue;
    unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
    // The IPv6 default route is an address of 32 zero digits with prefix length "00".
    if (dest == std::string(32, '0') && dest_len == "00" && (f & 1) && iface != "lo") {
      if (interface_name) *interface_name = iface;
      return classifyInterface(iface);
    }
  }
  return kNotReachable;
}

int Reachability::status() const {
  if (g_override >= 0) return g_override;
  if (g_fake) return g_fake();
  return statusFromRoutes(g_root);
}

bool Reachability::startNotifier() {
  if (timer_) return true;
  // The starting status is taken before the timer runs, so the first tick posts only if something
  // changed since this call.
  last_ = status();
  Reachability* self = this;
  // The timer captures a plain pointer and does not keep the monitor alive, so the destructor must
  // invalidate it through stopNotifier.
  timer_ = RunLoop::main().scheduleTimer(1.0, true, [self](Timer&) { self->poll(); });
  return true;
}

void Reachability::stopNotifier() {
  if (timer_) timer_->invalidate();
  timer_.reset();
}

void Reachability::poll() {
  int now = status();
  if (now == last_) return;
  // Stored before posting, so a poll entered again from an observer does not report the same
  // change twice.
  last_ = now;
  NotificationCenter::defaultCenter().post(kReachabilityChangedNotification, this, {{"status", now}});
}

void Reachability::feedHttpClient(HttpClient& client) {
  // The client holds only a weak reference. Once the monitor is gone, the check answers true and
  // requests are let through.
  std::weak_ptr<Reachability> weak = weak_from_this();
  client.setNetworkCheck([weak] {
    auto self = weak.lock();
    return !self || self->status() != kNotReachable;
  });
}

}  // namespace ui
