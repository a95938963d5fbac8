// The eMule part checker over a scripted file: parts verify one unit at a time from the cache or
// by an asynchronous read, in any order; what is not written or not readable is retried on its
// timer; checks wait for the part-hash set; only a set that hashes to the file hash is kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../../engine_test_env.h"
#include "common/md4.h"
#include "data_manager/file_info.h"
#include "emule/emule_data_manager/emule_part_checker.h"

namespace {

// Drives the eMule part checker without a disk or a clock. The fixture builds a random file with
// its part-hash set and creates a checker whose reads and timers go to fakes acting on one shared
// World. A test marks units as received, and the checker reads them through fake_read and reports
// through on_result, which records each verdict in order. Pending reads and the retry timer move
// only when the test calls complete_reads or fire. The set must be offered before parts are
// checked, except for a file smaller than one part.
constexpr u64 P = EMULE_PART_SIZE;
constexpr u64 U = EMULE_UNIT_SIZE;

// Gives the 16 raw digest bytes, not hex, so results can be appended to form a part-hash set and
// hashed again.
std::string md4(const std::string& s) {
  md4_context ctx;
  md4_initialize(&ctx);
  md4_update(&ctx, reinterpret_cast<const u8*>(s.data()), static_cast<u32>(s.size()));
  u8 d[16];
  md4_finish(&ctx, d);
  return std::string(reinterpret_cast<char*>(d), 16);
}

enum class Unit { cached, on_disk, not_written, missing };

// The scripted file and timers, and the owner's state.
struct World {
  std::string data;
  std::map<u32, Unit> units;  // default: cached
  struct Read {
    void (*callback)(void*, range_data_buffer*, s32, u32);
    void* user;
    range_data_buffer* buffer;
    u32 length;
  };
  // Reads answered with FILE_INFO_READ_PENDING wait here until complete_reads delivers them.
  std::vector<Read> reads;  // asynchronous, pending
  // There is one timer slot: null means no retry is waiting, and starting another timer overwrites
  // it.
  void (*pending_fire)(void*) = nullptr;
  void* pending_checker = nullptr;
  u32 pending_ms = 0;
  u32 timers = 0;
  std::vector<std::pair<u32, s32>> results;
  std::map<u32, bool> verified;
  std::map<u32, bool> received;  // units
  std::vector<u32> read_log;

  static World* of(void* p) { return static_cast<World*>(p); }
};
World* g_world = nullptr;

// Serves the unit at the range's index by its scripted state, and logs every attempt, failed ones
// included. The last unit of the file is usually short, so the length is cut to the bytes that
// remain.
s32 fake_read(file_info*, range_data_buffer* b, void (*callback)(void*, range_data_buffer*, s32, u32),
              void* user) {
  World& w = *g_world;
  const u32 unit = b->_range._index;
  w.read_log.push_back(unit);
  const Unit state = w.units.count(unit) ? w.units[unit] : Unit::cached;
  if (state == Unit::not_written) return FILE_INFO_READ_NOT_WRITTEN;
  if (state == Unit::missing) return -1;
  const u64 at = unit * U;
  const u32 n = static_cast<u32>(std::min<u64>(U, w.data.size() - at));
  std::memcpy(b->_data_ptr, w.data.data() + at, n);
  b->_data_length = n;
  // The bytes are copied before the read is reported as pending, so data changed afterwards does
  // not reach this buffer; the callback only brings the result and length.
  if (state == Unit::on_disk) {
    w.reads.push_back({callback, user, b, n});
    return FILE_INFO_READ_PENDING;
  }
  return 0;
}

int fake_start_timer(void (*fire)(void*), void* checker, u32 ms, u32* id) {
  World& w = *g_world;
  w.pending_fire = fire;
  w.pending_checker = checker;
  w.pending_ms = ms;
  *id = ++w.timers;
  return 0;
}

// The id is ignored because only one timer can wait. Clearing the callback is what lets a test see
// the cancellation.
int fake_cancel_timer(u32) {
  g_world->pending_fire = nullptr;
  return 0;
}

const emule_checker_io kIo = {fake_read, fake_start_timer, fake_cancel_timer};

// A failed part is recorded but not marked verified, so it stays open to another check.
void on_result(void* owner, u32 part, s32 ok) {
  World::of(owner)->results.emplace_back(part, ok);
  if (ok) World::of(owner)->verified[part] = true;
}
s32 is_verified(void* owner, u32 part) { return World::of(owner)->verified[part] ? 1 : 0; }
// One missing unit is enough to answer no. Neighbouring parts can share a unit, so receiving one
// part may also complete a small neighbour.
s32 all_received(void* owner, const range* r) {
  for (u32 u = r->_index; u < r->_index + r->_num; ++u)
    if (!World::of(owner)->received[u]) return 0;
  return 1;
}
s32 none_checked(void*, const range*) { return 0; }

const emule_checker_owner_ops kOps = {on_result, is_verified, all_received, none_checked};

class PartChecker : public enginetest::EngineTest {
 protected:
  // A file of the size with random bytes; its part-hash set and file hash by eD2k's rule.
  void make(u64 size, u32 seed = 1) {
    std::mt19937 gen(seed);
    world_.data.resize(size);
    for (auto& c : world_.data) c = static_cast<char>(gen());
    set_.clear();
    // The bound includes size itself, so an exact multiple of P gets a closing entry, the MD4 of
    // no bytes. 2 * P gives three entries (0, P and the empty one at 2 * P), and 2 * P + 100 also
    // gives three, the last over 100 bytes.
    for (u64 at = 0; at <= size; at += P) {
      if (at == size && size % P != 0) break;
      set_ += md4(world_.data.substr(at, std::min<u64>(P, size - at)));
    }
    // Below P the single part hash is the file hash. From P upwards the file hash is the MD4 of
    // the concatenated entries, so a file of exactly P already hashes two of them.
    file_hash_ = size < P ? set_.substr(0, 16) : md4(set_);
    // The io fakes get no owner pointer, so the global must be set before the checker exists and
    // can call them.
    g_world = &world_;
    ASSERT_EQ(emule_create_part_checker(&checker_, &world_, &kOps, &kIo, nullptr, size,
                                        reinterpret_cast<const u8*>(file_hash_.data())),
              0);
    created_ = true;
  }
  void TearDown() override {
    // Close comes before g_world is cleared, because cancelling a waiting retry writes through
    // that pointer.
    if (created_) emule_close_part_checker(&checker_);
    g_world = nullptr;
    EngineTest::TearDown();
  }
  int offer(const std::string& set) {
    return emule_checker_set_part_hash(&checker_, reinterpret_cast<const u8*>(set.data()),
                                       static_cast<u32>(set.size()));
  }
  // Units are marked before the checker is told, since it can ask all_received during the call.
  void receive(u32 part) {
    const range r = emule_part_index_to_range(world_.data.size(), part);
    for (u32 u = r._index; u < r._index + r._num; ++u) world_.received[u] = true;
    ASSERT_EQ(emule_checker_recv_range(&checker_, &r), 0);
  }
  void complete_reads() {
    while (!world_.reads.empty()) {
      // The entry is copied and removed before its callback runs: the callback may start the next
      // read, which appends to this same vector. The loop then picks up that read too.
      const World::Read r = world_.reads.front();
      world_.reads.erase(world_.reads.begin());
      r.callback(r.user, r.buffer, 0, r.length);
    }
  }
  // Fires the pending retry timer; its interval in *ms.
  bool fire(u32* ms) {
    if (!world_.pending_fire) return false;
    auto fire_fn = world_.pending_fire;
    *ms = world_.pending_ms;
    // Cleared before the call, so that a retry armed again inside the callback is not wiped out.
    world_.pending_fire = nullptr;
    fire_fn(world_.pending_checker);
    return true;
  }

  World world_;
  emule_part_checker checker_{};
  std::string set_;
  std::string file_hash_;
  bool created_ = false;
};

TEST_F(PartChecker, PartsVerifyInAnyOrderFromCacheAndDisk) {
  make(2 * P + 100);
  ASSERT_EQ(offer(set_), 0);
  // Part 1's units on disk (asynchronous reads) but for the last, which it shares with the
  // 100-byte part 2; the others in the cache.
  const range p1 = emule_part_index_to_range(world_.data.size(), 1);
  // Part 1 covers units 593 to 1187. Stopping one short leaves unit 1187, which also holds all of
  // part 2, in the cache, so part 2 can finish without a pending read.
  for (u32 u = p1._index; u + 1 < p1._index + p1._num; ++u) world_.units[u] = Unit::on_disk;
  receive(2);
  receive(1);
  receive(0);
  EXPECT_EQ(world_.results, (std::vector<std::pair<u32, s32>>{{2, 1}})) << "part 1 waits on a read";
  complete_reads();
  EXPECT_EQ(world_.results, (std::vector<std::pair<u32, s32>>{{2, 1}, {1, 1}, {0, 1}}));
  receive(0);
  EXPECT_EQ(world_.results.size(), 3u) << "a verified part is not checked again";
}

TEST_F(PartChecker, ACorruptPartFailsAndPassesOnceRefetched) {
  make(P + 100);
  ASSERT_EQ(offer(set_), 0);
  // Flipping one bit makes part 0 hash wrongly, and the same XOR after the first check restores
  // it. Receiving part 0 also covers unit 593 with part 1's 100 bytes, hence the results: 0 fails,
  // 1 passes, then 0 passes.
  world_.data[5] ^= 1;
  receive(0);
  world_.data[5] ^= 1;
  receive(0);
  EXPECT_EQ(world_.results, (std::vector<std::pair<u32, s32>>{{0, 0}, {1, 1}, {0, 1}}))
      << "part 1's 100 bytes lie in part 0's last unit: both are received";
}

TEST_F(PartChecker, PartsWaitForTheSetAndOnlyAnAcceptableSetIsKept) {
  make(2 * P);
  // A resume queues part 0 (on disk) and a write completes part 1, both before any peer has sent
  // the set: nothing is read, so no part can fail for want of it and be fetched again.
  const range p0 = emule_part_index_to_range(world_.data.size(), 0);
  for (u32 u = p0._index; u < p0._index + p0._num; ++u) {
    world_.units[u] = Unit::on_disk;
    world_.received[u] = true;
  }
  range_list resumed;
  range_list_init(&resumed);
  range_list_add_range(&resumed, &p0, nullptr, nullptr);
  ASSERT_EQ(emule_checker_init_check_range(&checker_, &resumed), 0);
  // The list is emptied before the set arrives, yet part 0 is still checked later, so the queue
  // must not depend on the caller's list.
  range_list_clear(&resumed);
  receive(1);
  EXPECT_TRUE(world_.read_log.empty()) << "no check before the set";
  EXPECT_EQ(offer(set_.substr(0, 32)), EMULE_PART_HASH_REFUSED) << "two of three entries";
  // The length stays right at 48 bytes, so only the comparison with the file hash can refuse this
  // set.
  std::string forged = set_;
  forged[0] ^= 1;
  EXPECT_EQ(offer(forged), EMULE_PART_HASH_REFUSED);
  EXPECT_EQ(emule_checker_has_part_hash(&checker_), 0);
  EXPECT_TRUE(world_.read_log.empty()) << "a refused set starts nothing";
  ASSERT_EQ(offer(set_), 0);
  // These 48 bytes would not hash to the file hash. Returning 0 shows that an offer is not
  // examined once a set is held.
  EXPECT_EQ(offer(std::string(48, 'x')), 0) << "a second set is ignored";
  complete_reads();
  EXPECT_EQ(world_.results, (std::vector<std::pair<u32, s32>>{{0, 1}, {1, 1}}))
      << "the acceptable set starts the queued checks in their order";
}

TEST_F(PartChecker, ASmallFileChecksAgainstItsFileHash) {
  make(P - 1);
  // No set was offered: below P the file hash given at creation already serves as the only part
  // hash.
  EXPECT_EQ(emule_checker_has_part_hash(&checker_), 1);
  receive(0);
  EXPECT_EQ(world_.results, (std::vector<std::pair<u32, s32>>{{0, 1}}));
}

TEST_F(PartChecker, UnwrittenAndUnreadableUnitsAreRetriedOnTheirTimers) {
  make(P + 100);
  ASSERT_EQ(offer(set_), 0);
  world_.units[3] = Unit::not_written;
  receive(1);
  receive(0);
  EXPECT_EQ(world_.results, (std::vector<std::pair<u32, s32>>{{1, 1}}));
  u32 ms = 0;
  // fire reports the interval of the wait that just ended, not of one armed by the retry. A failed
  // read therefore shows its longer interval only at the next call, which is why the second fire
  // still reports the not-written wait.
  ASSERT_TRUE(fire(&ms));  // still not written: the same wait again
  EXPECT_EQ(ms, 0u + EMULE_CHECK_RETRY_NOT_WRITTEN_MS);
  world_.units[3] = Unit::missing;
  ASSERT_TRUE(fire(&ms));
  EXPECT_EQ(ms, 0u + EMULE_CHECK_RETRY_NOT_WRITTEN_MS);
  ASSERT_TRUE(world_.pending_fire) << "a failed read waits again";
  world_.units[3] = Unit::cached;
  ASSERT_TRUE(fire(&ms));
  EXPECT_EQ(ms, 0u + EMULE_CHECK_RETRY_READ_FAILED_MS) << "a failed read waits longer";
  EXPECT_EQ(world_.results, (std::vector<std::pair<u32, s32>>{{1, 1}, {0, 1}}));
  EXPECT_EQ(std::count(world_.read_log.begin(), world_.read_log.end(), 3u), 4)
      << "unit 3 read at first and at each of the three retries";
  // Unit 2 comes before the one that stalled. A single read shows that a retry resumes at unit 3
  // and keeps the hashing done so far.
  EXPECT_EQ(std::count(world_.read_log.begin(), world_.read_log.end(), 2u), 1);
}

TEST_F(PartChecker, AResumeQueuesThePartsOfTheReceivedRangesAndCloseCancelsTheRetry) {
  make(2 * P + 100);
  ASSERT_EQ(offer(set_), 0);
  world_.units[1] = Unit::not_written;
  range_list received;
  range_list_init(&received);
  // Rounded up so the partial last unit counts: 1188 units, 0 to 1187.
  const range all{0, static_cast<u32>((world_.data.size() + U - 1) / U)};
  range_list_add_range(&received, &all, nullptr, nullptr);
  ASSERT_EQ(emule_checker_init_check_range(&checker_, &received), 0);
  EXPECT_TRUE(world_.results.empty()) << "part 0 waits at its unit 1; the others wait behind it";
  EXPECT_TRUE(world_.pending_fire);
  emule_close_part_checker(&checker_);
  // Keeps TearDown from closing the same checker twice.
  created_ = false;
  EXPECT_FALSE(world_.pending_fire) << "the retry is cancelled";
  range_list_clear(&received);
}

}  // namespace
