// A file_info record with a recording owner and the scripted file manager, over a temporary
// directory.
#ifndef TESTS_FILE_INFO_FIXTURE_H
#define TESTS_FILE_INFO_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../../engine_test_env.h"
#include "data_manager/cid_checker.h"
#include "data_manager/data_buffer.h"
#include "data_manager/file_info.h"
#include "fake_file_manager.h"
#include "nb_hex.h"
#include "nb_test_support.h"

namespace fitest {

constexpr u32 kUnit = 16384;

using Ranges = std::vector<std::pair<u32, u32>>;

inline Ranges ranges_of(const range_list* l) {
  Ranges out;
  for (const range_list_node* n = l->_head_node; n != nullptr; n = n->_next_node) {
    out.emplace_back(n->_range._index, n->_range._num);
  }
  return out;
}

struct Owner {
  std::vector<s32> creates;
  std::vector<s32> closes;
  std::vector<s32> file_results;
  std::vector<std::pair<range, s32>> checks;

  static s32 on_create(void* o, file_info*, s32 r) {
    static_cast<Owner*>(o)->creates.push_back(r);
    return 0;
  }
  static s32 on_close(void* o, file_info*, s32 r) {
    static_cast<Owner*>(o)->closes.push_back(r);
    return 0;
  }
  static s32 on_check(void* o, file_info*, const range* b, s32 ok) {
    static_cast<Owner*>(o)->checks.emplace_back(*b, ok);
    return 0;
  }
  static s32 on_result(void* o, file_info*, s32 r) {
    static_cast<Owner*>(o)->file_results.push_back(r);
    return 0;
  }
  std::vector<s32> failed_blocks(u32 units_per_block) const {
    std::vector<s32> out;
    for (const auto& c : checks) {
      if (c.second == 0) out.push_back(static_cast<s32>(c.first._index / units_per_block));
    }
    return out;
  }
};

inline std::string random_bytes(size_t n, u32 seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The SHA-1 of bytes, as 20 raw bytes.
using nbtest::sha1_of;

class FileInfoFixture : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Room for what the scripted file manager holds until the test runs it.
    settings_set_int_item("data_buffer.max_alloc_buffer_size", 64 << 20);
    ASSERT_EQ(dm_data_buffer_init(), 0);
    ASSERT_EQ(init_range_data_buffer_slab(), 0);
    file_info_adjust_max_read_length();
    fm_ = std::make_unique<fakefm::FakeFileManager>();
    fresh_record(false);
  }
  // A new record in the temporary directory, the owner's records emptied.
  void fresh_record(bool unit_old = true) {
    if (unit_old) {
      fm_->run();
      unit_file_info(&fi_);
    }
    init_file_info(&fi_, &owner_);
    file_info_register_callbacks(&fi_, Owner::on_create, Owner::on_close, Owner::on_check, Owner::on_result,
                                 nullptr);
    ASSERT_EQ(file_info_set_user_name(&fi_, nullptr, dir_.path().c_str()), 0);
    owner_ = Owner{};
  }
  void TearDown() override {
    fm_->run();
    unit_file_info(&fi_);
    fm_.reset();
    EXPECT_EQ(dm_data_buffer_allocated_bytes(), dm_data_buffer_cached_bytes()) << "a buffer leaked";
    destroy_range_data_buffer_slab();
    dm_data_buffer_unint();
    EngineTest::TearDown();
  }

  // A download of `size` bytes (0: unknown) named name + ".bv"; its content is `content_`
  // (random for the first 8 MiB, zeros after).
  void start(const char* name, u64 size, u32 seed = 1) {
    std::string stored = std::string(name) + ".bv";
    ASSERT_EQ(file_info_set_final_file_name(&fi_, stored.c_str()), 0);
    file_info_set_bv_flag(&fi_);
    if (size != 0) {
      ASSERT_EQ(file_info_set_filesize(&fi_, size), 0);
    }
    content_ = random_bytes(static_cast<size_t>(size < (8u << 20) ? size : (8u << 20)), seed);
  }

  // Puts units index .. index + num - 1 of the content with `length` bytes (default: as many as
  // the content has there); answers the put's result. A refused buffer goes back to the pool.
  int put(u32 index, u32 num, s64 length = -1) {
    u32 buffer_length = num * kUnit;
    char* buffer = nullptr;
    EXPECT_EQ(dm_get_buffer_from_data_buffer(&buffer_length, &buffer), 0);
    const u64 start = static_cast<u64>(index) * kUnit;
    u64 available = start < content_.size() ? content_.size() - start : 0;
    if (available > static_cast<u64>(num) * kUnit) available = static_cast<u64>(num) * kUnit;
    std::memset(buffer, 0, buffer_length);
    if (available != 0) std::memcpy(buffer, content_.data() + start, static_cast<size_t>(available));
    u64 natural = static_cast<u64>(num) * kUnit;  // to the end of the file at most
    if (fi_._file_size != 0) natural = start < fi_._file_size ? std::min(natural, fi_._file_size - start) : 0;
    const u32 data_length = length >= 0 ? static_cast<u32>(length) : static_cast<u32>(natural);
    const range r{index, num};
    const int ret = file_info_put_data(&fi_, &r, &buffer, data_length, buffer_length);
    if (buffer != nullptr) dm_free_buffer_to_data_buffer(buffer_length, &buffer);
    return ret;
  }

  // Puts the whole content in one-unit buffers, running the file manager after each.
  void put_all() {
    const u32 units = compute_unit_num(content_.size());
    for (u32 i = 0; i < units; ++i) {
      ASSERT_EQ(put(i, 1), 0) << "unit " << i;
      fm_->run();
    }
  }

  std::string disk_path() const { return dir_.path() + "/" + fi_._file_name; }

  nbtest::TempDir dir_;
  std::unique_ptr<fakefm::FakeFileManager> fm_;
  file_info fi_{};
  Owner owner_;
  std::string content_;
};

}  // namespace fitest

#endif
