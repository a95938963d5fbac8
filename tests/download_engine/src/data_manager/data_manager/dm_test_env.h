// What the data-manager tests share: the engine pieces up, a fake task behind the hooks, a
// fake pipe on the common pipe function table, the source bytes and a put helper.
#ifndef TESTS_DM_TEST_ENV_H
#define TESTS_DM_TEST_ENV_H

#include <cstring>
#include <string>
#include <vector>

#include "common/sha1.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/pipe_function_tables.h"
#include "connect_manager/pipe_interface.h"
#include "connect_manager/resource.h"
#include "data_manager/data_manager.h"
#include "data_manager/dm_task_hooks.h"
#include "../../engine_test_env.h"
#include "fake_file_io.h"
#include "nb_test_support.h"

namespace dmtest {

// What the fake task was told.
struct fake_task_log {
  int created_ok = 0;
  int created_failed = 0;
  int closed = 0;
  int origin_mode = 0;
  int dispatched = 0;
};

inline fake_task_log& task_log() {
  static fake_task_log log;
  return log;
}

inline void install_fake_task() {
  task_log() = fake_task_log{};
  dm_task_hooks hooks{};
  hooks.pt_notify_file_creating_result_event = [](download_task*, s32 ok) -> s32 {
    ++(ok ? task_log().created_ok : task_log().created_failed);
    return SUCCESS;
  };
  hooks.pt_notify_file_closing_result_event = [](download_task*, s32) -> s32 {
    ++task_log().closed;
    return SUCCESS;
  };
  hooks.pt_set_origin_download_mode = [](download_task*, resource*) -> s32 {
    ++task_log().origin_mode;
    return SUCCESS;
  };
  hooks.dt_dispatch_at_pipe = [](download_task*, data_pipe*) -> s32 {
    ++task_log().dispatched;
    return SUCCESS;
  };
  // The test's resources are bare records, not HTTP resources.
  hooks.http_resource_is_nubisk = [](resource*) -> u32 { return 0; };
  dm_set_task_hooks(&hooks);
}

// The source file's byte at a position.
inline char source_byte(u64 pos) { return static_cast<char>((pos * 131 + pos / 7 + 3) & 0xFF); }

inline std::string source_bytes(u64 from, u64 length) {
  std::string s(length, '\0');
  for (u64 i = 0; i < length; ++i) s[i] = source_byte(from + i);
  return s;
}

class DataManagerTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(init_data_manager_module(), 0);  // fills the common pipe function table
    install_fake_task();
    init_resource_info(&origin_, HTTP_RESOURCE);
    init_resource_info(&other_, HTTP_RESOURCE);
    init_resource_info(&third_, FTP_RESOURCE);
    ASSERT_EQ(dm_init_data_manager(&dm_, nullptr), 0);
    pi_init_pipe_interface(&iface_, COMMON_PIPE_INTERFACE, -1, nullptr, pft_get_common_pipe_function_table());
    init_pipe_info(&pipe_, HTTP_PIPE, &origin_, &dm_);
    dp_set_pipe_interface(&pipe_, &iface_);
    dir_ = tmp_.path() + "/";
  }
  void TearDown() override {
    if (!stopped_) stop();
    uninit_pipe_info(&pipe_);
    dm_set_task_hooks(nullptr);
    uninit_data_manager_module();
    EngineTest::TearDown();
  }

  void start(const char* user_name, u64 size) {
    ASSERT_EQ(dm_set_file_info(&dm_, user_name, dir_.c_str(), "http://127.0.0.1/file", ""), 0);
    dm_set_origin_resource(&dm_, &origin_);
    if (size != 0) {
      ASSERT_EQ(dm_set_file_size(&dm_, size), 0);
    }
    size_ = size;
  }
  void stop() {
    dm_unit_data_manager(&dm_);
    io_.pump();
    stopped_ = true;
  }

  // Delivers units first .. first + num - 1 from res through the pipe's table, at most five units
  // a buffer; corrupt flips the first byte of every buffer.
  void put(u32 first, u32 num, resource* res, bool corrupt = false) {
    const u32 u = get_data_unit_size();
    while (num > 0) {
      const u32 n = num < 5 ? num : 5;
      const u64 pos = static_cast<u64>(first) * u;
      u64 length = static_cast<u64>(n) * u;
      if (size_ != 0 && pos + length > size_) {
        length = size_ - pos;
      }
      char* buffer = nullptr;
      u32 buffer_length = static_cast<u32>(length);
      ASSERT_EQ(pi_get_data_buffer(&pipe_, &buffer, &buffer_length), 0);
      const std::string bytes = source_bytes(pos, length);
      std::memcpy(buffer, bytes.data(), length);
      if (corrupt) buffer[0] = static_cast<char>(buffer[0] ^ 0x5A);
      const range r{first, n};
      pipe_._p_resource = res;
      pi_put_data(&pipe_, &r, &buffer, static_cast<u32>(length), buffer_length, res);
      EXPECT_EQ(buffer, nullptr);
      first += n;
      num -= n;
    }
  }

  // The hub's block hashes of the source file.
  std::vector<u8> source_bcids(u64 size, u32 block_size) {
    std::vector<u8> out;
    for (u64 pos = 0; pos < size; pos += block_size) {
      const u64 len = size - pos < block_size ? size - pos : block_size;
      const std::string bytes = source_bytes(pos, len);
      sha1_context ctx;
      sha1_initialize(&ctx);
      sha1_update(&ctx, reinterpret_cast<const u8*>(bytes.data()), static_cast<u32>(len));
      u8 digest[SHA1_DIGEST_SIZE];
      sha1_finish(&ctx, digest);
      out.insert(out.end(), digest, digest + SHA1_DIGEST_SIZE);
    }
    return out;
  }

  std::string path(const std::string& name) const { return dir_ + name; }

  nbtest::TempDir tmp_;
  std::string dir_;
  FakeFileIo io_;
  data_manager dm_{};
  resource origin_{};
  resource other_{};
  resource third_{};
  pipe_interface iface_{};
  data_pipe pipe_{};
  u64 size_ = 0;
  bool stopped_ = false;
};

}  // namespace dmtest

#endif
