// The block-index variant of the file manager: slots taken in first-write order, pieces cut at
// block boundaries and at the file's last block, 6250 and 6246, error 28, and the index array
// in the resume file (round trip and the checks on load).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/bytebuffer.h"
#include "fm_fixture.h"

namespace {

using fmtest::FileManagerTest;
using fmtest::Piece;
using fmtest::ReadDone;
using fmtest::U;
using Writes = std::vector<std::pair<u64, u64>>;

// Block b holds units 2b and 2b + 1, so the writes below can be read as blocks: units 6-7 are
// block 3.
constexpr u32 kBlock = 2 * U;                      // two units per block
// Unit 8 is the only unit of block 4 and holds just 10000 bytes. The cast keeps the product in 64
// bits.
constexpr u64 kSize = 4 * static_cast<u64>(kBlock) + 10000;  // five blocks, the last 10000 bytes

off_t size_of(const std::string& path) {
  struct stat st {};
  // -1 marks a missing file, which keeps it apart from an existing empty one.
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// (offset, length) of every write the workers ran.
std::vector<std::pair<u64, u32>> raw_writes() {
  // The offsets are positions in the file on disk. With a block index they differ from the logical
  // positions, and the tests compare them to see which slot a block went to.
  std::vector<fs_fault_write> log(FS_FAULT_LOG_SIZE);
  u32 n = fs_fault_writes(log.data(), FS_FAULT_LOG_SIZE);
  std::vector<std::pair<u64, u32>> out;
  for (u32 i = 0; i < n; ++i) out.emplace_back(log[i].offset, log[i].length);
  return out;
}

// The helpers send direct calls to the file manager through run() and wait for the completion of
// each read or write, so a test reads as a sequence of finished steps.
class BlockIndexTest : public FileManagerTest {
 protected:
  tmp_file* create_blocks(const std::string& name) {
    tmp_file* f = create(name, kSize, 1);
    EXPECT_EQ(creates.back(), 0);
    // The size and the block size must be known before the first write, because they fix the
    // number of slots and where pieces are cut.
    run([&] { EXPECT_EQ(fm_init_file_info(f, kSize, kBlock), 0); });
    return f;
  }

  std::vector<std::pair<u32, u32>> slots(tmp_file* f) {
    std::vector<std::pair<u32, u32>> out;
    run([&] {
      // Only slots below _used_slots are listed; those above have not been handed out yet.
      for (u32 i = 0; i < f->_index._used_slots; ++i)
        out.emplace_back(f->_index._slots[i]._block_no, f->_index._slots[i]._used);
    });
    return out;
  }

  s32 write_one(tmp_file* f, const std::vector<Piece>& pieces) {
    // The count is taken before the write is issued, so that wait() ends on this write's
    // completion and not on an earlier one.
    size_t before = writes_done().size();
    EXPECT_EQ(write(f, pieces), 0);
    EXPECT_TRUE(wait([&] { return writes.size() > before; }));
    return writes_done().back().result;
  }

  s32 read_one(tmp_file* f, const Piece& p, ReadDone* out) {
    size_t before = reads_done().size();
    EXPECT_EQ(read(f, p), 0);
    EXPECT_TRUE(wait([&] { return reads.size() > before; }));
    *out = reads_done().back();
    return out->result;
  }

  // Loads an index array from a file holding the given bytes.
  s32 load(tmp_file* f, const std::string& bytes) {
    std::string cfg = path("index.cfg");
    nbtest::write_file(cfg, bytes);
    // A failed ASSERT inside the lambda leaves only the lambda, so -1 remains as the result and
    // the caller's comparison fails too.
    s32 ret = -1;
    run([&] {
      ob_file fd = -1;
      ASSERT_EQ(ob_open_ex(cfg.c_str(), OB_OPEN_RDONLY, &fd), 0);
      ret = fm_load_cfg_block_index_array(f, fd);
      ob_close_ex(fd);
    });
    return ret;
  }
};

// The array starts with 16 bytes: the slot count, the used count and two fields of -1. Each slot
// then takes 8 bytes, its block number and its used flag, so five slots make 16 + 40 = 56 bytes.
std::string index_bytes(u32 count, u32 used, const std::vector<std::pair<u32, u32>>& entries) {
  std::string out(16 + 8 * entries.size(), '\0');
  char* c = out.data();
  s32 left = static_cast<s32>(out.size());
  // Each call moves c forward and lowers left, so the order of the calls is the layout of the
  // fields.
  ob_set_int32_to_lt(&c, &left, static_cast<s32>(count));
  ob_set_int32_to_lt(&c, &left, static_cast<s32>(used));
  ob_set_int32_to_lt(&c, &left, -1);
  ob_set_int32_to_lt(&c, &left, -1);
  for (auto [block, flag] : entries) {
    ob_set_int32_to_lt(&c, &left, static_cast<s32>(block));
    ob_set_int32_to_lt(&c, &left, static_cast<s32>(flag));
  }
  return out;
}

TEST_F(BlockIndexTest, BlocksTakeSlotsInFirstWriteOrder) {
  tmp_file* f = create_blocks("b.bv");
  EXPECT_EQ(size_of(path("b.bv")), 0) << "the file is not pre-sized";
  // Units 6-7 are block 3, but as the first block written it takes slot 0 at offset 0. The file
  // therefore grows by one block only, with no gap for blocks 0-2.
  EXPECT_EQ(write_one(f, {{6, 2}}), 0);  // block 3
  EXPECT_EQ(size_of(path("b.bv")), static_cast<off_t>(kBlock));
  EXPECT_EQ(write_one(f, {{0, 2}}), 0);  // block 0
  EXPECT_EQ(size_of(path("b.bv")), static_cast<off_t>(2 * kBlock));
  EXPECT_EQ(write_one(f, {{8, 1, 10000}}), 0);  // block 4, the last
  // The short last block adds only its 10000 bytes. It happens to be written last here; its place
  // follows from the order of writing, not from its number.
  EXPECT_EQ(size_of(path("b.bv")), static_cast<off_t>(2 * kBlock + 10000));
  EXPECT_EQ(slots(f), (std::vector<std::pair<u32, u32>>{{3, 1}, {0, 1}, {4, 1}}));
  EXPECT_EQ(raw_writes(), (std::vector<std::pair<u64, u32>>{{0, kBlock}, {kBlock, kBlock}, {2 * kBlock, 10000}}));

  ReadDone r{};
  EXPECT_EQ(read_one(f, {6, 2}, &r), 0);
  EXPECT_TRUE(r.data_ok);
  EXPECT_EQ(r.bytes, kBlock);
  EXPECT_EQ(read_one(f, {8, 1, 10000}, &r), 0);
  EXPECT_TRUE(r.data_ok);
  EXPECT_EQ(read_one(f, {2, 2}, &r), FM_ERR_CLOSING) << "block 1 has no slot";
  bool ok = false;
  EXPECT_EQ(syn_read(f, {0, 2}, &ok), 0);
  EXPECT_TRUE(ok);
  // Unit 3 is the second half of block 1, so the synchronous read gives the same error for a block
  // that was never written.
  EXPECT_EQ(syn_read(f, {3, 1}, &ok), FM_ERR_CLOSING);

  // A block written twice.
  EXPECT_EQ(write_one(f, {{0, 1}}), FM_ERR_NO_SLOT);
  close(f);
}

TEST_F(BlockIndexTest, PiecesAreCutAtBlocksAndAtTheLastBlock) {
  tmp_file* f = create_blocks("p.bv");
  // Units 1-2 span blocks 0 and 1; a whole unit 8 is cut to the last block's 10000 bytes.
  EXPECT_EQ(write_one(f, {{1, 2}, {8, 1}}), 0);
  EXPECT_EQ(slots(f), (std::vector<std::pair<u32, u32>>{{0, 1}, {1, 1}, {4, 1}}));
  // Unit 1 is the second half of block 0 and keeps that place within slot 0, at offset U. Unit 2
  // starts block 1, which has slot 1 at kBlock.
  EXPECT_EQ(raw_writes(), (std::vector<std::pair<u64, u32>>{{U, U}, {kBlock, U}, {2 * kBlock, 10000}}));
  ReadDone r{};
  EXPECT_EQ(read_one(f, {1, 2}, &r), 0);
  EXPECT_TRUE(r.data_ok);
  // One read is put together from two slots, and the caller sees a single result with the total
  // length.
  EXPECT_EQ(r.bytes, 2 * U);
  close(f);
}

TEST_F(BlockIndexTest, FailuresAndErrorTwentyEight) {
  tmp_file* f = create_blocks("e.bv");
  // The first two attempts fail with error 5 and the third succeeds, so the write as a whole
  // reports 0 after three operations.
  fs_fault_add(OP_WRITE, 0, 2, FS_FAULT_ERROR, 5);
  EXPECT_EQ(write_one(f, {{0, 2}}), 0);
  EXPECT_EQ(fs_fault_op_count(OP_WRITE), 3u);
  // The reset clears the operation counts along with the faults, so the next count starts from 0.
  fs_fault_reset();
  fs_fault_add(OP_WRITE, 0, 3, FS_FAULT_ERROR, 28);
  // Error 28 is ENOSPC. It ends the request at once: the count of 1 shows that the second piece,
  // block 2, is not tried either.
  EXPECT_EQ(write_one(f, {{2, 2}, {4, 2}}), 28);
  EXPECT_EQ(fs_fault_op_count(OP_WRITE), 1u) << "no space must not be retried";
  close(f);
}

TEST_F(BlockIndexTest, IndexArrayRoundTrip) {
  tmp_file* f = create_blocks("i.bv");
  EXPECT_EQ(write_one(f, {{4, 2}, {0, 2}}), 0);
  std::string cfg = path("i.bv.cfg");
  run([&] {
    ob_file fd = -1;
    ASSERT_EQ(ob_open_ex(cfg.c_str(), OB_OPEN_RDWR_CREATE, &fd), 0);
    u32 put = 0;
    // The four bytes move the file position forward. The array is written from where the
    // descriptor stands, not from the start of the file.
    ASSERT_EQ(ob_write(fd, "head", 4, &put), 0);  // the array follows other fields
    EXPECT_EQ(fm_flush_cfg_block_index_array(f, fd), 0);
    ob_close_ex(fd);
  });
  std::string bytes = nbtest::read_file(cfg);
  // All five slots are stored although two are in use, and the rest are zero. Their 0 is not taken
  // for block 0, because the used flag is 0 as well.
  EXPECT_EQ(bytes.substr(4), index_bytes(5, 2, {{2, 1}, {0, 1}, {0, 0}, {0, 0}, {0, 0}}));
  close(f);

  // A new record on the same file reads the array back and finds the data.
  tmp_file* g = create_blocks("i.bv");
  EXPECT_EQ(load(g, bytes.substr(4)), 0);
  EXPECT_EQ(slots(g), (std::vector<std::pair<u32, u32>>{{2, 1}, {0, 1}}));
  ReadDone r{};
  EXPECT_EQ(read_one(g, {4, 2}, &r), 0);
  EXPECT_TRUE(r.data_ok);
  // The new block continues behind the loaded slots and takes slot 2. Starting again at slot 0
  // would overwrite block 2.
  EXPECT_EQ(write_one(g, {{6, 2}}), 0);
  EXPECT_EQ(slots(g), (std::vector<std::pair<u32, u32>>{{2, 1}, {0, 1}, {3, 1}}));
  close(g);
}

TEST_F(BlockIndexTest, LoadChecksTheArray) {
  tmp_file* f = create_blocks("v.bv");
  struct Case {
    const char* name;
    std::string bytes;
    // The size the data file is given before the load. The used slots are checked against it,
    // since an index pointing past the end would promise data that is not there.
    off_t file_size;
    s32 result;
  };
  const std::vector<std::pair<u32, u32>> two = {{3, 1}, {1, 1}, {0, 0}, {0, 0}, {0, 0}};
  // Two used slots need more than one whole block on disk: kBlock + 1 passes, because the last
  // slot may hold the short final block, while kBlock leaves the second slot with nothing. The 30
  // bytes of the last case end inside the second slot's entry (16 + 8 + 6).
  const Case cases[] = {
      {"valid", index_bytes(5, 2, two), 2 * kBlock, 0},
      {"valid, file short by less than a block", index_bytes(5, 2, two), kBlock + 1, 0},
      {"slot count differs from the file", index_bytes(4, 2, {{3, 1}, {1, 1}, {0, 0}, {0, 0}}),
       2 * kBlock, FM_ERR_BAD_BLOCK_INDEX},
      {"more used slots than slots", index_bytes(5, 6, two), 2 * kBlock, FM_ERR_BAD_BLOCK_INDEX},
      {"a block in two used slots", index_bytes(5, 2, {{3, 1}, {3, 1}, {0, 0}, {0, 0}, {0, 0}}),
       2 * kBlock, FM_ERR_BAD_BLOCK_INDEX},
      {"file short by a whole block", index_bytes(5, 2, two), kBlock, FM_ERR_BAD_BLOCK_INDEX},
      {"array cut short", index_bytes(5, 2, two).substr(0, 30), 2 * kBlock, FM_ERR_BAD_BLOCK_INDEX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::truncate(path("v.bv").c_str(), c.file_size), 0);
    EXPECT_EQ(load(f, c.bytes), c.result);
  }
  // Every slot used, one of them free: a new block finds no slot.
  ASSERT_EQ(::truncate(path("v.bv").c_str(), kSize), 0);
  // The fifth slot repeats block 0 with flag 0, which is no duplicate because only flagged slots
  // are compared. Block 4 has no slot, and the used count has reached the end; an unflagged slot
  // below that count is not handed out again.
  ASSERT_EQ(load(f, index_bytes(5, 5, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {0, 0}})), 0);
  EXPECT_EQ(write_one(f, {{8, 1, 10000}}), FM_ERR_NO_SLOT);
  close(f);
}

}  // namespace
