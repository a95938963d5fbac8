// A whole engine as another host of the transfer layer's tests: it starts through the engine
// API with its own peer id, its SN server and its sockets on free ports of the given address,
// prints "ready <udp port> <tcp port> <peer id>" and runs until SIGTERM or SIGINT.
//
//   ptl_peer --dir DIR --sn ADDRESS:PORT [--mac 12HEXDIGITS] [--bind ADDRESS] [--wifi]
#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "build/engine_api.h"
#include "common/ob_local_ip.h"
#include "common/ob_peerid.h"
#include "common/ob_settings.h"
#include "interface/ob_network.h"
#include "interface/ob_os.h"
#include "nb_test_support.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"

namespace {

struct options {
  std::string dir;
  std::string sn_address = "127.0.0.1";
  int sn_port = 0;
  std::string mac = "020000000002";
  std::string bind = "127.0.0.1";
  bool wifi = false;
};

bool parse(int argc, char** argv, options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--wifi") {
      o->wifi = true;
    } else if (a == "--dir" && has_value) {
      o->dir = argv[++i];
    } else if (a == "--sn" && has_value) {
      const std::string v = argv[++i];
      const size_t colon = v.find(':');
      if (colon == std::string::npos) return false;
      o->sn_address = v.substr(0, colon);
      o->sn_port = atoi(v.c_str() + colon + 1);
    } else if (a == "--mac" && has_value) {
      o->mac = argv[++i];
    } else if (a == "--bind" && has_value) {
      o->bind = argv[++i];
    } else {
      return false;
    }
  }
  return !o->dir.empty() && o->sn_port > 0 && o->mac.size() == 12;
}

// The interface list holds one interface with the given address and hardware address, so that
// the peer id is this host's own.
void use_interface(const options& o) {
  ob_net_interface eth{};
  snprintf(eth.name, sizeof eth.name, "eth0");
  eth.ipv4 = inet_addr(o.bind.c_str());
  eth.is_up = 1;
  eth.has_mac = 1;
  for (int i = 0; i < 6; ++i) eth.mac[i] = static_cast<u8>(strtoul(o.mac.substr(2 * i, 2).c_str(), nullptr, 16));
  ob_test_set_interfaces(&eth, 1);
  peerid_test_reset();
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parse(argc, argv, &o)) {
    fprintf(stderr, "usage: ptl_peer --dir DIR --sn ADDRESS:PORT [--mac HEX12] [--bind ADDRESS] [--wifi]\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  if (ko_os_init((o.dir + "/log.conf").c_str()) != 0) return 3;
  settings_set_int_item("task_manager.check_server_port", 0);
  settings_set_str_item("p2p_setting.net_server_addr", o.sn_address.c_str());
  settings_set_int_item("p2p_setting.net_server_port", o.sn_port);
  use_interface(o);
  ob_set_local_ip(inet_addr(o.bind.c_str()));
  ptl_test_set_bind_address(inet_addr(o.bind.c_str()));
  if (o.wifi) ob_test_set_net_type(OB_NET_TYPE_WIFI);
  const int ret = ko_init(nullptr);
  if (ret != 0) {
    fprintf(stderr, "ptl_peer: the engine did not start (%d)\n", ret);
    ko_os_uninit();
    return 3;
  }
  u16 udp = 0, tcp = 0;
  nbtest::run_on_loop([&] {
    udp = ptl_get_local_udp_port();
    tcp = ptl_get_local_tcp_port();
  }, 10);
  char peerid[17] = {};
  get_peerid(peerid, sizeof peerid);
  printf("ready %u %u %s\n", udp, tcp, peerid);
  fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  ko_uninit();
  ko_os_uninit();
  return 0;
}
