// A P2SP task module up without a loop: real connect manager, data manager and dispatcher;
// HTTP pipes are never made (their constructor refuses), files go through the data tests' fake
// file manager, the hub queries wait in the stand-in for the test to answer them, and the
// re-query timers are recorded for the test to fire.
#ifndef TESTS_P2SP_FIXTURE_H
#define TESTS_P2SP_FIXTURE_H

#include <map>
#include <set>
#include <string>

#include "../data_manager/data_manager/fake_file_io.h"
#include "../engine_test_env.h"
#include "dispatcher/dispatcher.h"
#include "nb_test_support.h"
#include "p2sp_download/p2sp_task.h"
#include "res_query/res_query_interface.h"
#include "res_query/res_query_test.h"

namespace pttest {

struct fake_timer {
  msg_handler handler;
  uintptr_t user_data;
  u32 tag;
};

// Timers started and not cancelled, by id.
std::map<u32, fake_timer>& timers();
// Ids and URLs that "other tasks" hold.
std::set<std::string>& other_tasks();

std::string hex_id(const u8* id);

class P2spTest : public enginetest::EngineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creation with the record's usual fields; name may be empty.
  int create_url(u32 kind, const std::string& url, const std::string& name,
                 download_task** out);
  int create_tcid(u32 kind, const u8* cid, const u8* gcid, u64 size, const std::string& name,
                  download_task** out);
  // Deletes a task made here, running the deferred close.
  void destroy(download_task* task);
  // Fires the task's timer of that tag once.
  void fire(download_task* task, u32 msgid);
  // Answers the first waiting shub query with a result.
  void answer_shub(u64 size, const u8* cid, const u8* gcid, u32 no_result = 0);

  p2sp_task* pt(download_task* t) { return pt_of(t); }
  std::string dir() const { return tmp_.path(); }

  nbtest::TempDir tmp_;
  dmtest::FakeFileIo io_;
};

}  // namespace pttest

#endif
