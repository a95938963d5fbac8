/*
 * Turns numeric codes into names and texts for logs and callers. The modules' error lists are
 * expanded at compile time into one table, which describe searches before it falls back on HTTP
 * statuses and the system's errno values. A null row from describe means that the C library names
 * the code, after base_code has stripped any failure flags. The plain and the source lookups
 * differ only where a number is both a data manager status and an errno value. The tables are
 * constant, so no state is kept between calls.
 */
#include "build/engine_errors.h"

#include <string.h>

#include "asyn_frame/device.h"
#include "asyn_frame/dns_cache.h"
#include "asyn_frame/msg.h"
#include "bt_download/bt_data_manager/bt_piece_checker.h"
#include "bt_download/bt_data_manager/bt_pipe_reader.h"
#include "bt_download/bt_data_manager/bt_sub_file_manager.h"
#include "bt_download/bt_data_pipe/bt_cmd.h"
#include "bt_download/bt_magnet/bt_magnet_errors.h"
#include "bt_download/bt_define.h"
#include "bt_download/torrent_parser/bencode.h"
#include "build/engine_api.h"
#include "common/container_define.h"
#include "common/ob_peerid.h"
#include "common/ob_settings.h"
#include "common/ob_utility.h"
#include "common/sharebrd.h"
#include "connect_manager/connect_manager_interface.h"
#include "data_manager/data_buffer.h"
#include "data_manager/data_manager.h"
#include "data_manager/file_info.h"
#include "data_manager/file_manager.h"
#include "data_manager/resume_file.h"
#include "download_task/download_task.h"
#include "emule/emule_data_manager/emule_data_manager.h"
#include "emule/emule_pipe/emule_send_throttle.h"
#include "emule/emule_server/emule_server_protocol.h"
#include "emule/emule_task.h"
#include "emule/emule_transfer_layer/emule_server_encryptor.h"
#include "ftp_data_pipe/ftp_data_pipe.h"
#include "http_data_pipe/http_data_pipe.h"
#include "http_data_pipe/http_protocol.h"
#include "interface/ob_fs.h"
#include "interface/ob_socket.h"
#include "interface/ob_zlib.h"
#include "p2p_data_pipe/p2p_cmd_define.h"
#include "p2p_transfer_layer/ptl_cmd_define.h"
#include "p2p_transfer_layer/udt/udt_interface.h"
#include "p2sp_download/p2sp_task.h"
#include "res_query/dk_res_query/dk_res_query.h"
#include "reporter/reporter_interface.h"
#include "res_query/res_query_interface.h"
#include "socket_proxy/socket_proxy_interface.h"
#include "task_manager/task_manager.h"

namespace {

// Every list of the engine and the layers below it, one line each.
constexpr nb_error_row kRows[] = {
    OB_COMMON_ERRORS(NB_ERROR_ROW)
    OB_FS_ERRORS(NB_ERROR_ROW)
    OB_SOCKET_ERRORS(NB_ERROR_ROW)
    OB_ZLIB_ERRORS(NB_ERROR_ROW)
    CONTAINER_ERRORS(NB_ERROR_ROW)
    SHAREBRD_ERRORS(NB_ERROR_ROW)
    OB_UTILITY_ERRORS(NB_ERROR_ROW)
    OB_PEERID_ERRORS(NB_ERROR_ROW)
    OB_SETTINGS_ERRORS(NB_ERROR_ROW)
    ASYN_FRAME_ERRORS(NB_ERROR_ROW)
    DEVICE_ERRORS(NB_ERROR_ROW)
    DNS_ERRORS(NB_ERROR_ROW)
    SOCKET_PROXY_ERRORS(NB_ERROR_ROW)
    RESOURCE_ERRORS(NB_ERROR_ROW)
    CONNECT_MANAGER_ERRORS(NB_ERROR_ROW)
    DATA_BUFFER_ERRORS(NB_ERROR_ROW)
    FILE_MANAGER_ERRORS(NB_ERROR_ROW)
    RESUME_FILE_ERRORS(NB_ERROR_ROW)
    FILE_INFO_ERRORS(NB_ERROR_ROW)
    FILE_INFO_RESULTS(NB_ERROR_ROW)
    DATA_MANAGER_STATUSES(NB_ERROR_ROW)
    DATA_MANAGER_ERRORS(NB_ERROR_ROW)
    HTTP_PROTOCOL_ERRORS(NB_ERROR_ROW)
    HTTP_DATA_PIPE_ERRORS(NB_ERROR_ROW)
    FTP_DATA_PIPE_ERRORS(NB_ERROR_ROW)
    UDT_ERRORS(NB_ERROR_ROW)
    PTL_ERRORS(NB_ERROR_ROW)
    P2P_PIPE_ERRORS(NB_ERROR_ROW)
    BENCODE_ERRORS(NB_ERROR_ROW)
    TORRENT_PARSER_ERRORS(NB_ERROR_ROW)
    BRS_ERRORS(NB_ERROR_ROW)
    BFM_ERRORS(NB_ERROR_ROW)
    BT_CHECKER_ERRORS(NB_ERROR_ROW)
    BT_READER_ERRORS(NB_ERROR_ROW)
    BT_ERRORS(NB_ERROR_ROW)
    BT_CMD_ERRORS(NB_ERROR_ROW)
    BT_MAGNET_ERRORS(NB_ERROR_ROW)
    EMULE_DM_ERRORS(NB_ERROR_ROW)
    EMULE_SERVER_ENCRYPTOR_ERRORS(NB_ERROR_ROW)
    EMULE_PIPE_ERRORS(NB_ERROR_ROW)
    EMULE_SERVER_ERRORS(NB_ERROR_ROW)
    EMULE_ERRORS(NB_ERROR_ROW)
    DOWNLOAD_TASK_ERRORS(NB_ERROR_ROW)
    P2SP_TASK_ERRORS(NB_ERROR_ROW)
    RES_QUERY_ERRORS(NB_ERROR_ROW)
    REPORTER_ERRORS(NB_ERROR_ROW)
    DK_RES_QUERY_ERRORS(NB_ERROR_ROW)
    TASK_MANAGER_ERRORS(NB_ERROR_ROW)
    ENGINE_API_ERRORS(NB_ERROR_ROW)
};

// The data manager's statuses, whose numbers are errno values too.
constexpr nb_error_row kDataStatuses[] = {
    FILE_INFO_RESULTS(NB_ERROR_ROW)
    DATA_MANAGER_STATUSES(NB_ERROR_ROW)
};

bool is_data_status_row(s32 code) {
  for (const nb_error_row& row : kDataStatuses) {
    if (row.code == code) return true;
  }
  return false;
}

// strerrorname_np gives null for a number the system does not know; 0 is excluded because it
// stands for success, not an error.
bool is_errno(s32 code) { return code > 0 && strerrorname_np(code) != nullptr; }

constexpr nb_error_row kSuccess = {0, "SUCCESS", "no error"};
constexpr nb_error_row kFailed = {
    -1, "NB_FAILED",
    "the call failed: no engine is loaded, it came on the engine thread, or a generic failure"};
constexpr nb_error_row kDetailWithoutOrigin = {
    static_cast<s32>(PT_RF_COMPUTED), "PT_DETAIL_CODE",
    "the download failed; no origin error (the code's flags tell which sources were known)"};
// One row serves the whole range 300 to 599, so its code of 0 is only a filler; the lookups read
// just the name and the text.
constexpr nb_error_row kHttpStatus = {0, "HTTP_STATUS", "the server answered this HTTP status"};
constexpr nb_error_row kUnknown = {0, "UNKNOWN", "a code that no list of the engine holds"};

const nb_error_row* find_row(s32 code) {
  for (const nb_error_row& row : kRows) {
    // The first match wins, so the order of the lists in kRows decides if two of them hold the
    // same number.
    if (row.code == code) return &row;
  }
  return nullptr;
}

// The row that describes code; null for a system errno value. source: the code is a source's
// error, where an errno value comes before a data manager's status.
const nb_error_row* describe(s32 code, bool source) {
  if (code == 0) return &kSuccess;
  // Must come before the flag test: -1 has every bit set and would otherwise be read as a detailed
  // code with origin error 65535.
  if (code == -1) return &kFailed;
  const u32 bits = static_cast<u32>(code);
  if ((bits & PT_RF_COMPUTED) != 0) {
    // A detailed failure code: flags above, the origin's last error in the low 16 bits.
    const s32 origin_error = static_cast<s32>(bits & 0xFFFFu);
    if (origin_error == 0) return &kDetailWithoutOrigin;
    // The origin's error is described as a source's error whatever the caller asked for. With 404
    // in the low 16 bits, the answer is that of 404 and the flags are dropped.
    return describe(origin_error, true);
  }
  // Both conditions are needed: a status number without an errno meaning still finds its row
  // below.
  if (source && is_data_status_row(code) && is_errno(code)) return nullptr;
  // The engine's own lists come before the general ranges, so a listed number between 300 and 599
  // keeps its listed name.
  if (const nb_error_row* row = find_row(code)) return row;
  if (code >= 300 && code <= 599) return &kHttpStatus;
  if (is_errno(code)) return nullptr;
  return &kUnknown;
}

// The code a detailed failure code stands for (its origin error), else code itself.
s32 base_code(s32 code) {
  const u32 bits = static_cast<u32>(code);
  // Mirrors the tests of describe, so both agree on which number is meant: flags with 110 in the
  // low bits give 110, which Linux names ETIMEDOUT.
  if (code == -1 || (bits & PT_RF_COMPUTED) == 0 || (bits & 0xFFFFu) == 0) return code;
  return static_cast<s32>(bits & 0xFFFFu);
}

}  // namespace

const char* nb_error_name(s32 code) {
  // Without the source flag, a number shared by a status and an errno value is named as the
  // status.
  const nb_error_row* row = describe(code, false);
  return row != nullptr ? row->name : strerrorname_np(base_code(code));
}

const char* nb_error_text(s32 code) {
  const nb_error_row* row = describe(code, false);
  return row != nullptr ? row->text : strerrordesc_np(base_code(code));
}

const char* nb_source_error_name(s32 code) {
  // Here the shared number is named as the errno value, since a source's error more likely comes
  // from the system.
  const nb_error_row* row = describe(code, true);
  return row != nullptr ? row->name : strerrorname_np(base_code(code));
}

const char* nb_source_error_text(s32 code) {
  const nb_error_row* row = describe(code, true);
  return row != nullptr ? row->text : strerrordesc_np(base_code(code));
}

bool nb_is_data_manager_status(s32 code) {
  // A lack of memory for a check is waited out (answered as a running download), and the read
  // results serve peers: none of those ends a task.
  switch (code) {
    case DM_STATUS_STOPPED: case DM_STATUS_SUCCESS: case DM_STATUS_RUNNING:
    case DM_STATUS_NO_MEMORY_CHECK: case DM_STATUS_NO_MEMORY_CID:
    case FILE_INFO_READ_PENDING: case FILE_INFO_READ_NOT_WRITTEN:
      return false;
    default:
      // Any status not exempted above counts as ending a task, so a row newly added to either
      // status list does too until it gets a case here.
      return is_data_status_row(code);
  }
}

// The span views a constant table of static storage and stays valid; the special rows such as
// kSuccess and kHttpStatus are kept outside it.
std::span<const nb_error_row> nb_error_rows(void) { return kRows; }
