#include "common/sharebrd.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

struct Board {
  rw_sharebrd* b = nullptr;
  explicit Board(void* data) { EXPECT_EQ(init_customed_rw_sharebrd(data, &b), 0); }
  ~Board() { uninit_customed_rw_sharebrd(b); }
};

TEST(ShareBoard, EachSideIsRefusedWhileTheOtherHoldsIt) {
  int data = 5;
  Board board(&data);
  void* out = nullptr;

  ASSERT_EQ(cus_rws_begin_read_data(board.b, &out), 0);
  EXPECT_EQ(out, &data);
  out = &out;
  EXPECT_EQ(cus_rws_begin_write_data(board.b, &out), SHAREBRD_ERR_BUSY);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(cus_rws_end_read_data(board.b), 0);

  ASSERT_EQ(cus_rws_begin_write_data(board.b, &out), 0);
  EXPECT_EQ(out, &data);
  out = &out;
  EXPECT_EQ(cus_rws_begin_read_data(board.b, &out), SHAREBRD_ERR_BUSY);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(cus_rws_end_write_data(board.b), 0);

  ASSERT_EQ(cus_rws_begin_read_data(board.b, &out), 0);
  ASSERT_EQ(cus_rws_end_read_data(board.b), 0);
}

TEST(ShareBoard, TwoReadersKeepTheWriterOutUntilBothAreDone) {
  int data = 0;
  Board board(&data);
  ASSERT_EQ(cus_rws_begin_read_data(board.b, nullptr), 0);
  ASSERT_EQ(cus_rws_begin_read_data_block(board.b, nullptr), 0);
  cus_rws_end_read_data(board.b);
  EXPECT_EQ(cus_rws_begin_write_data(board.b, nullptr), SHAREBRD_ERR_BUSY);
  cus_rws_end_read_data(board.b);
  // An unmatched end leaves the count at zero rather than wrapping it.
  cus_rws_end_read_data(board.b);
  EXPECT_EQ(cus_rws_begin_write_data(board.b, nullptr), 0);
  cus_rws_end_write_data(board.b);
}

TEST(ShareBoard, BlockingReaderWaitsForTheWriter) {
  int data = 1;
  Board board(&data);
  void* w = nullptr;
  ASSERT_EQ(cus_rws_begin_write_data(board.b, &w), 0);
  std::atomic<bool> started{false}, released{false}, seen_released{false};
  std::atomic<int> seen_value{0};
  std::thread reader([&] {
    started = true;
    void* r = nullptr;
    EXPECT_EQ(cus_rws_begin_read_data_block(board.b, &r), 0);
    seen_released = released.load();
    seen_value = *static_cast<int*>(r);
    cus_rws_end_read_data(board.b);
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the reader try a few times
  *static_cast<int*>(w) = 2;
  released = true;
  cus_rws_end_write_data(board.b);
  reader.join();
  EXPECT_TRUE(seen_released);
  EXPECT_EQ(seen_value, 2);
}

TEST(ShareBoard, DefaultBoard) {
  int data = 3;
  ASSERT_EQ(init_default_rw_sharebrd(&data), 0);
  void* out = nullptr;
  ASSERT_EQ(begin_write_data(&out), 0);
  EXPECT_EQ(out, &data);
  *static_cast<int*>(out) = 4;
  end_write_data();
  ASSERT_EQ(begin_read_data_block(&out), 0);
  EXPECT_EQ(*static_cast<int*>(out), 4);
  end_read_data();
  ASSERT_EQ(uninit_default_rw_sharebrd(), 0);
}

// A writer republishes a record whose every word holds the publication number; readers check
// that each copy is whole and that publications never go backwards. The writer never waits, so
// readers that hold the board back to back could keep it out for as long as the scheduler lets
// them: each reader therefore reads a publication once and then waits for the next one, and the
// writer tries a skipped publication again. Readers and writer still meet on the board all the
// time, as every new publication sends all readers at it while the writer tries the next one.
TEST(ShareBoard, StressNoTornRecord) {
  constexpr int kWords = 64;
  constexpr u32 kPublications = 20000;
  struct Record {
    std::array<u32, kWords> words;
  } record{};
  Board board(&record);
  std::atomic<u32> last_published{0};
  std::atomic<bool> done{false};
  std::atomic<u32> torn{0};
  std::atomic<u32> backwards{0};

  auto reader = [&](bool blocking, u32* last_seen) {
    u32 last = 0;
    for (;;) {
      bool finished = done.load();
      if (last_published.load() == last) {
        if (finished) break;
        std::this_thread::yield();
        continue;
      }
      void* p = nullptr;
      int ret = blocking ? cus_rws_begin_read_data_block(board.b, &p)
                         : cus_rws_begin_read_data(board.b, &p);
      if (ret != 0) {
        std::this_thread::yield();
        continue;
      }
      Record copy = *static_cast<Record*>(p);
      cus_rws_end_read_data(board.b);
      for (u32 w : copy.words) {
        if (w != copy.words[0]) {
          ++torn;
          break;
        }
      }
      if (copy.words[0] < last) ++backwards;
      last = copy.words[0];
    }
    *last_seen = last;
  };
  std::array<u32, 3> last_seen{};
  std::vector<std::thread> readers;
  readers.emplace_back(reader, true, &last_seen[0]);
  readers.emplace_back(reader, false, &last_seen[1]);
  readers.emplace_back(reader, true, &last_seen[2]);

  u32 skipped = 0;
  for (u32 n = 1; n <= kPublications; ++n) {
    void* p = nullptr;
    while (cus_rws_begin_write_data(board.b, &p) != 0) {
      EXPECT_EQ(p, nullptr);
      ++skipped;
      std::this_thread::yield();
    }
    for (u32& w : static_cast<Record*>(p)->words) w = n;
    cus_rws_end_write_data(board.b);
    last_published.store(n);
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(backwards.load(), 0u);
  // Every reader saw the last publication whole.
  for (u32 seen : last_seen) EXPECT_EQ(seen, kPublications);
  RecordProperty("skipped_publications", static_cast<int>(skipped));
}

}  // namespace
