// Fake pipes and resources for the connect manager's tests, installed through its kind table.
// Pipes never touch a socket: open puts them in the connecting state (or answers the scripted
// error), close answers the scripted result and frees the record. Resources are plain records
// (HTTP ones carry a parsed URL, so the HTTP resource getters work on them). The fakes count
// what is alive so that a test sees leaks and double frees.
#ifndef TESTS_CM_FAKES_H
#define TESTS_CM_FAKES_H

#include <map>
#include <set>
#include <vector>

#include "common/ob_define.h"
#include "connect_manager/cm_kind_table.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/resource.h"
#include "http_data_pipe/http_data_pipe.h"
#include "http_data_pipe/http_resource.h"
#include "p2p_data_pipe/p2p_data_pipe.h"

namespace cmtest {

struct fake_state {
  std::set<data_pipe*> pipes;          // alive
  std::set<resource*> resources;       // alive
  std::map<resource*, int> pipes_made; // pipes ever made per resource
  int open_result = 0;
  int close_result = 0;
  int closes = 0;
};

fake_state& fakes();

// Installs the fakes for HTTP, FTP and P2P (BitTorrent and eMule keep their modules) and
// clears the counters.
void install_fakes();

// Every live pipe of the resource.
std::vector<data_pipe*> pipes_of(resource* res);

}  // namespace cmtest

#endif
