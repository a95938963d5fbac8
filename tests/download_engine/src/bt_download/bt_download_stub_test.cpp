// BitTorrent with its download switched off and without peer-wire pipes: disabled answers,
// peers as resources, buffers back to the pool.
#include <gtest/gtest.h>

#include "../engine_test_env.h"
#include "bt_download/bt_data_manager/bt_data_manager.h"
#include "bt_download/bt_data_pipe/bt_data_pipe.h"
#include "bt_download/bt_task.h"
#include "bt_download/torrent_parser/torrent_parser.h"
#include "common/ob_settings.h"
#include "connect_manager/resource.h"
#include "data_manager/data_buffer.h"

namespace {

using enginetest::ptr;
using enginetest::R;

class BtStubTest : public enginetest::EngineTest {};

TEST_F(BtStubTest, WithTheSwitchOffTasksAreRefused) {
  settings_set_int_item("bt.enable_bt_download", 0);
  ASSERT_EQ(init_bt_download_module(), 0);
  EXPECT_EQ(bt_is_enable_download(), 0);
  download_task* task = nullptr;
  // Creation still succeeds with the switch off; the refusal comes at start, with BT_ERR_DISABLED.
  // Stopping the refused task returns 0 and leaves it TASK_S_STOPPED, the state it is deleted in.
  ASSERT_EQ(bt_create_task(&task), 0);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(bt_start_task(task), BT_ERR_DISABLED);
  EXPECT_EQ(bt_stop_task(task), 0);
  EXPECT_EQ(task->_task_status, static_cast<u32>(TASK_S_STOPPED));
  EXPECT_EQ(bt_delete_task(task), 0);
  // Preset to 7 so that the 0 checked below must have been written by bt_init_task.
  u32 closing = 7;
  EXPECT_EQ(bt_init_task(nullptr, task, &closing), BT_ERR_DISABLED);  // the record is freed
  EXPECT_EQ(closing, 0u);  // nothing kept for a later answer
  const u8 hash[20] = {};
  EXPECT_EQ(bt_is_task_exist_by_info_hash(nullptr, hash), 0);
  EXPECT_EQ(bt_is_task_exist_by_gcid(nullptr, hash), 0);
  u32 index = 9;
  EXPECT_EQ(bt_get_task_connect_manager(nullptr, hash, &index), nullptr);
  EXPECT_EQ(bt_get_file_info(nullptr, nullptr, 0), BT_ERR_FILE_INDEX);
  // The address holds its first octet in the lowest byte: 0x0100007F is 7F 00 00 01 in memory on a
  // little-endian machine, 127.0.0.1.
  EXPECT_EQ(bt_add_bt_peer_resource(nullptr, 0x0100007F, 6881), DT_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(uninit_bt_download_module(), 0);
}

TEST_F(BtStubTest, PeersBecomeResourcesButNoPipeIsMade) {
  // A non-null marker that is never dereferenced: finding null after the failed create proves that
  // the call clears its output.
  resource* res = reinterpret_cast<resource*>(0x1);
  EXPECT_EQ(bt_resource_create(&res, 0x0100007F, 6881), OB_ERR_NO_MEMORY);  // module not up
  EXPECT_EQ(res, nullptr);
  ASSERT_EQ(init_bt_data_pipe(), 0);
  ASSERT_EQ(bt_resource_create(&res, 0x0100007F, 6881), 0);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(get_resource_type(res), static_cast<u32>(BT_RESOURCE_TYPE));
  EXPECT_EQ(bt_resource_get_ip(res), 0x0100007Fu);
  EXPECT_EQ(bt_resource_get_port(res), 6881);
  EXPECT_EQ(bt_resource_destroy(&res), 0);
  EXPECT_EQ(res, nullptr);
  // The first destroy set the caller's pointer to null, so a repeated call gets null and returns
  // -1 instead of freeing twice.
  EXPECT_EQ(bt_resource_destroy(&res), -1);
  EXPECT_EQ(uninit_bt_data_pipe(), 0);

  data_pipe* pipe = reinterpret_cast<data_pipe*>(0x1);
  EXPECT_EQ(bt_pipe_create(nullptr, nullptr, &pipe), -1);
  EXPECT_EQ(pipe, nullptr);

  u8 peer_id[20];
  // The bytes run from 0x80 to 0x93, all with the top bit set, so a hash that read them as signed
  // chars would sign-extend them.
  for (u8 i = 0; i < 20; ++i) peer_id[i] = static_cast<u8>(0x80 + i);
  u32 key = 0;
  EXPECT_EQ(bt_get_peer_hash_value(0x0201A8C0, 6881, peer_id, &key), 0x0B4B7D5Au);
  EXPECT_EQ(key, 0x0B4B7D5Au);

  // This resource lives on the stack and has another type: destroy has to refuse it and leave the
  // pointer as it was, and the port getter answers 0.
  resource server{};
  init_resource_info(&server, HTTP_RESOURCE);
  resource* other = &server;
  EXPECT_EQ(bt_resource_destroy(&other), -1);
  EXPECT_EQ(other, &server);
  EXPECT_EQ(bt_resource_get_port(other), 0);
}

TEST_F(BtStubTest, DataHandedOverGoesBackToThePool) {
  ASSERT_EQ(dm_data_buffer_init(), 0);
  char* buffer = nullptr;
  u32 length = 16384;
  ASSERT_EQ(bdm_get_data_buffer(nullptr, &buffer, &length), 0);
  EXPECT_EQ(bdm_bt_pipe_put_data(nullptr, ptr(R(0, 1)), &buffer, length, length, nullptr), 0);
  // The put takes the buffer over and nulls the caller's pointer, so the caller has nothing left
  // to free.
  EXPECT_EQ(buffer, nullptr);
  ASSERT_EQ(bdm_get_data_buffer(nullptr, &buffer, &length), 0);
  EXPECT_EQ(bdm_speedup_pipe_put_data(nullptr, 0, ptr(R(0, 1)), &buffer, length, length, nullptr),
            0);
  EXPECT_EQ(buffer, nullptr);
  // Equal counts mean that every allocated byte sits in the pool's cache, so neither put kept its
  // buffer. This has to be read before the pool is shut down.
  EXPECT_EQ(dm_data_buffer_allocated_bytes(), dm_data_buffer_cached_bytes());
  dm_data_buffer_unint();

  EXPECT_EQ(bdm_range_is_in_need_range(nullptr, ptr(R(0, 1))), 0);
  EXPECT_EQ(bdm_get_file_status(nullptr, 0), BT_ERR_FILE_INDEX);
  EXPECT_EQ(bdm_asyn_read_data_buffer(nullptr, nullptr, nullptr, nullptr, 0), -1);
  EXPECT_EQ(bdm_can_abandon_resource(nullptr, nullptr), 1);
  const u64* report = bdm_get_report_para(nullptr, 0);
  ASSERT_NE(report, nullptr);
  for (int i = 0; i < BT_REPORT_PARA_COUNT; ++i) EXPECT_EQ(report[i], 0u);
  // Preset to 9 so that the last check shows a failed conversion leaves the output's index
  // untouched.
  range out = R(9, 9);
  EXPECT_EQ(brs_padding_range_to_file_range(nullptr, 0, ptr(R(1, 1)), &out), BT_ERR_RANGE_SWITCH);
  EXPECT_EQ(out._index, 9u);
}

TEST_F(BtStubTest, ParserIsNotBuilt) {
  EXPECT_EQ(tp_set_default_switch_mode(6), BT_ERR_SWITCH_MODE);
  EXPECT_EQ(tp_set_default_switch_mode(5), 0);
  // Starts at 0, so the 5 checked below must come from the settings item, where the accepted mode
  // is stored.
  u32 mode = 0;
  settings_get_int_item("bt.encoding_switch_mode", &mode);
  EXPECT_EQ(mode, 5u);
  EXPECT_EQ(tp_get_seed_file_num(nullptr), 0u);
  EXPECT_EQ(tp_get_file_info(nullptr, 0, nullptr), BT_ERR_FILE_INDEX);
}

}  // namespace
