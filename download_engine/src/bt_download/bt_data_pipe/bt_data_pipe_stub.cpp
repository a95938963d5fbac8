// BitTorrent peer-wire pipes of a build without them: no pipe is made or opened.
#include "bt_download/bt_data_pipe/bt_data_pipe.h"

int bt_pipe_create(bt_data_manager* /*bdm*/, resource* /*res*/, data_pipe** out) {
  if (out != nullptr) *out = nullptr;
  return -1;
}

int bt_pipe_open(data_pipe* /*pipe*/) { return -1; }

int bt_pipe_close(data_pipe* /*pipe*/) { return SUCCESS; }

int bt_pipe_get_speed(data_pipe* /*pipe*/) { return SUCCESS; }

s32 bt_pipe_is_ever_unchoke(data_pipe* /*pipe*/) { return 0; }

int bt_pipe_notify_have_piece(data_pipe* /*pipe*/, u32 /*piece_index*/) { return SUCCESS; }

int bt_pipe_update_can_download_range(data_pipe* /*pipe*/) { return SUCCESS; }

int bt_pipe_change_ranges(data_pipe* /*pipe*/, const range* /*r*/, s32 /*reset*/) {
  return SUCCESS;
}
