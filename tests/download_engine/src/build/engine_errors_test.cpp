// The error catalogue: one row per value, aliases answered by the listed name, and the codes
// that no list holds (detailed failure codes, HTTP statuses, errno values) named too.
#include "build/engine_errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "build/engine_api.h"
#include "data_manager/data_manager.h"
#include "data_manager/file_info.h"
#include "http_data_pipe/http_data_pipe.h"
#include "p2sp_download/p2sp_task.h"
#include "socket_proxy/socket_proxy_interface.h"

namespace {

TEST(EngineErrors, EveryValueIsListedOnceWithANameAndAText) {
  std::map<s32, std::string> seen;
  std::set<std::string> names;
  for (const nb_error_row& row : nb_error_rows()) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(seen.emplace(row.code, row.name).second)
        << row.code << " is listed as " << seen[row.code] << " too";
    EXPECT_TRUE(names.insert(row.name).second) << "a name listed twice";
    EXPECT_GT(std::string(row.text).size(), 4u);
    EXPECT_STREQ(nb_error_name(row.code), row.name);
    EXPECT_STREQ(nb_error_text(row.code), row.text);
  }
}

TEST(EngineErrors, AliasesAnswerWithTheListedName) {
  const struct {
    s32 code;
    const char* name;
  } cases[] = {
      {HTTP_PIPE_ERR_PEER_CLOSED, "DEVICE_ERR_PEER_CLOSED"},
      {SOCKET_PROXY_PEER_CLOSED, "DEVICE_ERR_PEER_CLOSED"},
      {HTTP_PIPE_ERR_BAD_URL, "HTTP_ERR_BAD_URL"},
      {HTTP_PIPE_ERR_SERVER_BUSY, "RES_ERR_HTTP_SERVER_BUSY"},
      {KO_ERR_INVALID_TASK_ID, "TM_ERR_NO_SUCH_TASK"},
      {KO_ERR_INVALID_URL, "CM_ERR_ORIGIN_SCHEME"},
      {KO_ERR_INVALID_FILE_NAME, "DT_ERR_INVALID_FILE_NAME"},
      {KO_ERR_NOT_SUPPORTED, "AF_ERR_BAD_DEVICE_TYPE"},
      {DM_STATUS_WRITE_FAILED, "FILE_INFO_WRITE_FAILED"},
      {TM_ERR_ANSWER_DEFERRED, "DM_ERR_DEFERRED"},
  };
  for (const auto& c : cases) EXPECT_STREQ(nb_error_name(c.code), c.name) << c.code;
}

TEST(EngineErrors, CodesOutsideTheListsAreNamedToo) {
  const u32 detail = PT_RF_COMPUTED | 0x4000000u | 0x90000u;
  const struct {
    s32 code;
    const char* name;
  } cases[] = {
      {0, "SUCCESS"},
      {-1, "NB_FAILED"},
      // A detailed failure code is named by the origin's error in its low 16 bits.
      {static_cast<s32>(detail | HTTP_PIPE_ERR_RANGE_IGNORED), "HTTP_PIPE_ERR_RANGE_IGNORED"},
      {static_cast<s32>(detail | 404u), "HTTP_STATUS"},
      {static_cast<s32>(detail), "PT_DETAIL_CODE"},
      {PT_ERR_STALLED, "PT_ERR_STALLED"},
      {404, "HTTP_STATUS"},
      {503, "HTTP_STATUS"},
      {ENOENT, "ENOENT"},
      {ENOSPC, "ENOSPC"},
      {77777, "UNKNOWN"},
      {-5, "UNKNOWN"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(nb_error_name(c.code), c.name) << c.code;
    EXPECT_NE(nb_error_text(c.code), nullptr) << c.code;
  }
  EXPECT_STREQ(nb_error_text(static_cast<s32>(detail | HTTP_PIPE_ERR_RANGE_IGNORED)),
               nb_error_text(HTTP_PIPE_ERR_RANGE_IGNORED));
  EXPECT_STRNE(nb_error_text(ENOENT), nb_error_text(ENOSPC));
}

// The errno values that share their numbers with the data manager's statuses: a source's error
// reads as the errno value, a task's code as the status; a detailed failure code carries a
// source's error.
TEST(EngineErrors, ASourcesErrnoValueIsNotReadAsADataManagerStatus) {
  const u32 detail = PT_RF_COMPUTED | 0x90000u;
  const struct {
    s32 code;
    const char* name;         // nb_error_name
    const char* source_name;  // nb_source_error_name
    bool data_status;         // ends a task from the data manager
  } cases[] = {
      {ECONNREFUSED, "FILE_INFO_NO_MEMORY_FOR_CHECK", "ECONNREFUSED", false},
      {ECONNRESET, "DM_STATUS_GCID_NOT_COMPUTED", "ECONNRESET", true},
      {ETIMEDOUT, "FILE_INFO_NO_MEMORY_FOR_BCID", "ETIMEDOUT", true},
      {FILE_INFO_NO_DISK_SPACE, "FILE_INFO_NO_DISK_SPACE", "EHOSTDOWN", true},
      {DM_STATUS_RUNNING, "DM_STATUS_RUNNING", "ENETUNREACH", false},
      {static_cast<s32>(detail | ECONNREFUSED), "ECONNREFUSED", "ECONNREFUSED", false},
      {ENOENT, "ENOENT", "ENOENT", false},
      {HTTP_PIPE_ERR_BAD_LENGTH, "HTTP_ERR_BAD_LENGTH", "HTTP_ERR_BAD_LENGTH", false},
      {FILE_INFO_READ_PENDING, "FILE_INFO_READ_PENDING", "FILE_INFO_READ_PENDING", false},
      {404, "HTTP_STATUS", "HTTP_STATUS", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(nb_error_name(c.code), c.name);
    EXPECT_STREQ(nb_source_error_name(c.code), c.source_name);
    EXPECT_EQ(nb_is_data_manager_status(c.code), c.data_status);
  }
  EXPECT_STREQ(nb_source_error_text(ECONNREFUSED), strerrordesc_np(ECONNREFUSED));
  EXPECT_STREQ(nb_error_text(static_cast<s32>(detail | ECONNREFUSED)),
               strerrordesc_np(ECONNREFUSED));
}

}  // namespace
