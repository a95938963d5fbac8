// The eMule data manager over real files (the scripted file manager of the data-side tests) with
// hashes made by rhash: parts verify in any order and the file ends renamed; a unit shared by two
// parts is checked once both are; bad parts come again, and a writer who keeps sending them is
// blamed until the task fails with 102; a resume keeps what was verified; names that would leave
// the directory are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../../data_manager/data_manager/fake_file_io.h"
#include "../../engine_test_env.h"
#include "common/md4.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/pipe_interface.h"
#include "connect_manager/resource.h"
#include "data_manager/data_buffer.h"
#include "data_manager/data_manager.h"
#include "emule/emule_data_manager/emule_data_manager.h"
#include "emule/emule_task.h"
#include "interface/ob_fs.h"
#include "nb_test_support.h"

namespace {

using enginetest::ptr;

// Feeds an eMule data manager from a source held in memory and watches it through replaced
// surroundings. deliver copies units into engine buffers and passes them to emule_write_data;
// settle pumps the file operations and fires the recorded checker timer by hand, so checks advance
// without an engine loop; the task hooks note in g_log what the manager reports. The hooks and
// timer functions are plain function pointers and so work on globals, which SetUp resets.
// make_source has to run before create, which takes the size and hashes from it.
constexpr u64 P = EMULE_PART_SIZE;
// The part size is not a multiple of this, so neighbouring parts can meet inside one unit; the
// shared-unit tests rely on it.
constexpr u64 U = EMULE_UNIT_SIZE;

// ---- what the task hears ----

struct TaskLog {
  // Answers the manager's question whether the task runs; with 0, arriving data is dropped.
  int running = 1;
  int deletes_files = 0;
  std::vector<s32> created;  // states
  std::vector<s32> failed;   // codes
  int complete = 0;
  int succeeded = 0;
  int closed = 0;
};
TaskLog g_log;

// Filled by position. The three counting hooks have the same type, so swapping two of them would
// still compile and count the wrong event.
const emule_dm_task_hooks kHooks = {
    [](download_task*) -> s32 { return g_log.running; },
    [](download_task*, s32 state, s32) { g_log.created.push_back(state); },
    [](download_task*, s32 code) { g_log.failed.push_back(code); },
    [](download_task*) { ++g_log.complete; },
    [](download_task*) { ++g_log.succeeded; },
    [](download_task*) { ++g_log.closed; },
    [](download_task*) -> s32 { return g_log.deletes_files; },
};

// ---- the checker's timers: recorded, fired by the test ----

struct Timers {
  // A single slot, not a queue: null means that no timer is armed, and settle stops on that.
  void (*fire)(void*) = nullptr;
  void* checker = nullptr;
  std::vector<u32> intervals;
  // Incremented before use, so the first id is 1 and 0 is not handed out at the start.
  u32 ids = 0;
};
Timers g_timers;

const emule_checker_io kIo = {
    [](file_info* fi, range_data_buffer* b, void (*cb)(void*, range_data_buffer*, s32, u32), void* user) -> s32 {
      return file_info_read_data(fi, b, cb, user);
    },
    [](void (*fire)(void*), void* checker, u32 ms, u32* id) -> int {
      // Nothing waits for the interval; the callback is kept for settle to call.
      g_timers.fire = fire;
      g_timers.checker = checker;
      g_timers.intervals.push_back(ms);
      *id = ++g_timers.ids;
      return 0;
    },
    [](u32) -> int {
      // The id can be ignored because only one timer is held at a time.
      g_timers.fire = nullptr;
      return 0;
    },
};

// Returns the command's standard output without trailing line ends. The exit status is not looked
// at, so a failed command shows only in its output, which make_source checks by length.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Turns each pair of digits into one byte, so 32 digits give a 16-byte hash. A single digit left
// at the end is ignored, and std::stoi throws if a pair does not start with a hex digit.
std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Returns the 16 raw bytes, not hex, so the result can be appended to set_ directly.
std::string md4(const std::string& s) {
  md4_context ctx;
  md4_initialize(&ctx);
  md4_update(&ctx, reinterpret_cast<const u8*>(s.data()), static_cast<u32>(s.size()));
  u8 d[16];
  md4_finish(&ctx, d);
  return std::string(reinterpret_cast<char*>(d), 16);
}

class EmuleDataManager : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(init_data_manager_module(), 0);
    emule_install_tables(1);  // registers the eMule data manager as its pipes' sink
    g_log = TaskLog{};
    g_timers = Timers{};
    emule_dm_set_task_hooks(&kHooks);
    emule_dm_set_checker_io(&kIo);
    // One source of each kind, so that the byte counts and the blame can be traced to a writer.
    init_resource_info(&http_, HTTP_RESOURCE);
    init_resource_info(&ftp_, FTP_RESOURCE);
    init_resource_info(&peer_, EMULE_RESOURCE_TYPE);
    dir_ = tmp_.path() + "/";
  }
  void TearDown() override {
    // Comes first, while the hooks and the checker's functions are still installed: closing
    // reports to the task, asks whether files are to be deleted, and may need settle.
    close();
    emule_dm_set_task_hooks(nullptr);
    emule_dm_set_checker_io(nullptr);
    emule_install_tables(0);
    uninit_data_manager_module();
    EngineTest::TearDown();
  }

  // The source file: its bytes, its eD2k hash and part hashes as rhash computes them.
  void make_source(u64 size, u32 seed = 7) {
    // A fixed seed gives the same bytes, and so the same hashes, on every run.
    std::mt19937 gen(seed);
    src_.resize(size);
    for (auto& c : src_) c = static_cast<char>(gen());
    const std::string path = tmp_.path() + "/source.bin";
    ASSERT_TRUE(nbtest::write_file(path, src_));
    const std::string hash = run("rhash -p '%{ed2k}' '" + path + "'");
    ASSERT_EQ(hash.size(), 32u) << "rhash (install-deps) must be on the path: " << hash;
    file_hash_ = unhex(hash);
    set_.clear();
    for (u64 part = 0; part < emule_get_part_count(size); ++part) {
      // Skips whole blocks of the part size and reads one, so the last part comes out at its
      // shorter length.
      const std::string h = run("dd if='" + path + "' bs=" + std::to_string(P) + " skip=" + std::to_string(part) +
                                " count=1 status=none | rhash -p '%{md4}' -");
      ASSERT_EQ(h.size(), 32u);
      set_ += unhex(h);
    }
    // By the eD2k convention a size that is an exact multiple of the part size adds the hash of an
    // empty part, so a file of exactly P bytes has two hashes.
    if (size % P == 0) set_ += md4("");
    // Below one part the file hash is itself the MD4 of the data, so there is no separate set to
    // hand over.
    if (size < P) set_.clear();
    // The bytes stay in src_. The directory has to be empty again, because the test of refused
    // names counts its entries.
    ob_delete_file(path.c_str());
  }

  // Without a set, by choice or because set_ is empty, _part_hash stays null with length 0. The
  // name goes in as pointer and length, so a NUL inside it reaches the manager.
  int create(const std::string& name = "film.avi", bool with_set = true) {
    emule_dm_file f{};
    f._name = name.data();
    f._name_length = static_cast<u32>(name.size());
    f._file_size = src_.size();
    f._file_hash = reinterpret_cast<const u8*>(file_hash_.data());
    if (with_set && !set_.empty()) {
      f._part_hash = reinterpret_cast<const u8*>(set_.data());
      f._part_hash_len = static_cast<u32>(set_.size());
    }
    return emule_create_data_manager(&edm_, &f, dir_.c_str(), task_);
  }
  void close() {
    if (edm_ == nullptr) return;
    // A deferred close still has file work to finish, which settle drives to its end before the
    // pointer is forgotten.
    if (emule_close_data_manager(edm_) == EMULE_DM_CLOSE_DEFERRED) settle();
    // Makes a second call harmless, so a test may close early and TearDown can still call this.
    edm_ = nullptr;
  }

  // File completions and due retries until nothing is left, or until the checker waits for a
  // unit that has not arrived (its retry comes back with nothing else to do).
  void settle() {
    for (;;) {
      io_.pump();
      if (g_timers.fire == nullptr) break;
      auto fire = g_timers.fire;
      // Cleared before the call, because the checker may arm a new timer from inside it; clearing
      // afterwards would lose that one.
      g_timers.fire = nullptr;
      fire(g_timers.checker);
      // Without this exit, a checker that keeps waiting for a missing unit would be fired forever.
      if (io_.pending() == 0 && g_timers.fire != nullptr) break;
    }
  }

  // Delivers the units one at a time; the byte at corrupt (a file position) is flipped.
  void deliver(const std::vector<u32>& units, resource* res, s64 corrupt = -1) {
    u32 n = 0;
    for (u32 u : units) {
      const u64 at = u * U;
      // Cuts the last unit at the end of the file. The unit must start inside the source, since
      // the unsigned subtraction would wrap otherwise.
      const u32 length = static_cast<u32>(std::min<u64>(U, src_.size() - at));
      // The buffer is requested at full unit size even for a short last unit; the write below gets
      // the data length and the buffer length separately.
      u32 buffer_length = static_cast<u32>(U);
      char* buffer = nullptr;
      ASSERT_EQ(dm_get_buffer_from_data_buffer(&buffer_length, &buffer), 0);
      std::memcpy(buffer, src_.data() + at, length);
      // The default of -1 lies below every unit's start and so changes nothing. With 1000, unit 0
      // gets buffer[1000] altered; flipping one bit guarantees a different byte.
      if (corrupt >= static_cast<s64>(at) && corrupt < static_cast<s64>(at + length)) buffer[corrupt - at] ^= 0x20;
      const range r{u, 1};
      emule_write_data(edm_, &r, &buffer, length, buffer_length, res);
      // The write takes over the buffer and nulls the caller's pointer, also when the task is
      // stopped and the data is dropped.
      EXPECT_EQ(buffer, nullptr);
      // Lets file work run during a long delivery, so no more than 64 units are handed over
      // between two rounds.
      if (++n % 64 == 0) settle();
    }
    settle();
  }
  // A unit shared by two parts appears in both lists, as the last of one and the first of the
  // next.
  std::vector<u32> units_of(u32 part) const {
    const range r = emule_part_index_to_range(src_.size(), part);
    std::vector<u32> out;
    for (u32 u = r._index; u < r._index + r._num; ++u) out.push_back(u);
    return out;
  }
  // Asks for the verified mark, which is separate from the received one: a unit can have arrived
  // and still be unchecked.
  bool checked(u32 unit) {
    const range r{unit, 1};
    return file_info_range_is_check(&edm_->_file_info, &r) != 0;
  }
  std::string path(const std::string& name) const { return dir_ + name; }

  nbtest::TempDir tmp_;
  std::string dir_;
  dmtest::FakeFileIo io_;
  // Hashes are raw bytes: 16 in file_hash_, and 16 for each part in set_, one after another in
  // part order.
  std::string src_, file_hash_, set_;
  // Null while no manager is open. A test that closes it directly must null it, or TearDown would
  // close it again.
  emule_data_manager* edm_ = nullptr;
  // An invented address, used only to be compared; nothing in the tests may read through it.
  download_task* task_ = reinterpret_cast<download_task*>(0x7A5C);
  resource http_{}, ftp_{}, peer_{};
};

TEST_F(EmuleDataManager, UnitsInRandomOrderVerifyEveryPartAndTheFileEndsRenamed) {
  make_source(2 * P + 100);  // part 2 is 100 bytes inside the unit it shares with part 1
  ASSERT_EQ(create(), 0);
  std::vector<u32> all(compute_unit_num(src_.size()));
  for (u32 i = 0; i < all.size(); ++i) all[i] = i;
  std::shuffle(all.begin(), all.end(), std::mt19937(3));
  std::vector<u32> by_kind[3];
  for (u32 u : all) by_kind[u % 3].push_back(u);
  u64 bytes[3] = {};
  // The bytes expected from each source, with the last unit counted at its short length.
  for (int k = 0; k < 3; ++k)
    for (u32 u : by_kind[k]) bytes[k] += std::min<u64>(U, src_.size() - u * U);
  // Interleave the three sources.
  for (size_t i = 0; i < all.size(); i += 64) {
    const std::vector<u32> slice(all.begin() + i, all.begin() + std::min(all.size(), i + 64));
    // Must split by the same u % 3 as by_kind, or the totals below would not match. Each call
    // settles, so checks also run while parts are incomplete.
    for (u32 u : slice) deliver({u}, u % 3 == 0 ? &http_ : u % 3 == 1 ? &ftp_ : &peer_);
  }
  for (u32 part = 0; part < 3; ++part) EXPECT_EQ(emule_part_is_verified(edm_, part), 1) << part;
  EXPECT_EQ(g_log.created, std::vector<s32>{1});
  EXPECT_EQ(g_log.complete, 1);
  EXPECT_EQ(g_log.succeeded, 1);
  EXPECT_TRUE(g_log.failed.empty());
  EXPECT_EQ(nbtest::read_file(path("film.avi")), src_);
  EXPECT_FALSE(ob_file_exist(path("film.avi.bv").c_str()));
  EXPECT_FALSE(ob_file_exist(path("film.avi.bv.cfg").c_str()));
  u64 server = 0, peer = 0, emule = 0, cdn = 0, cloud = 0;
  emule_get_dl_bytes(edm_, &server, &peer, &emule, &cdn, &cloud);
  // HTTP and FTP are counted together as server bytes.
  EXPECT_EQ(server, bytes[0] + bytes[1]);
  EXPECT_EQ(emule, bytes[2]);
  EXPECT_EQ(peer + cdn + cloud, 0u);
  EXPECT_EQ(emule_close_data_manager(edm_), 0) << "the file is closed already";
  edm_ = nullptr;
}

TEST_F(EmuleDataManager, ASharedUnitIsCheckedOnceBothItsPartsAre) {
  make_source(2 * P + 100);
  ASSERT_EQ(create(), 0);
  // Part 1 alone brings both shared units, its first with part 0 and its last with part 2.
  deliver(units_of(1), &http_);
  ASSERT_EQ(emule_part_is_verified(edm_, 1), 1);
  EXPECT_EQ(emule_part_is_verified(edm_, 2), 1) << "its only unit came with part 1";
  EXPECT_EQ(emule_part_is_verified(edm_, 0), 0);
  const u32 shared01 = units_of(1).front();
  const u32 shared12 = units_of(1).back();
  EXPECT_FALSE(checked(shared01)) << "part 0 is not verified yet";
  // The next unit lies wholly in part 1, so that part's check is enough for it.
  EXPECT_TRUE(checked(shared01 + 1));
  EXPECT_TRUE(checked(shared12));
  std::vector<u32> rest = units_of(0);
  rest.pop_back();  // received with part 1
  deliver(rest, &http_);
  EXPECT_EQ(emule_part_is_verified(edm_, 0), 1);
  EXPECT_TRUE(checked(shared01));
  EXPECT_EQ(g_log.succeeded, 1);
}

TEST_F(EmuleDataManager, ACorruptPartComesAgainAndAWriterWhoKeepsSendingItIsBlamedUntil102) {
  make_source(P + 100);
  ASSERT_EQ(create("data.bin"), 0);
  deliver(units_of(0), &http_, 1000);
  EXPECT_EQ(emule_part_is_verified(edm_, 0), 0);
  // The failed check also takes back the received mark; otherwise the part would not be requested
  // again.
  EXPECT_FALSE(file_info_range_is_recv(&edm_->_file_info, ptr(range{0, 1})));
  range_list window;
  range_list_init(&window);
  emule_get_uncomplete_range(edm_, &window);
  // A range is an index and a count, so this covers units 0 to 592.
  EXPECT_TRUE(range_list_is_include(&window, ptr(range{0, 593}))) << "the part is back in the window";
  range_list_clear(&window);
  // The same writer again and again: the correct manager gives up and the task fails.
  int rounds = 1;
  // The limit of 20 makes the test fail, not hang, if the manager never gives up.
  while (g_log.failed.empty() && rounds < 20) {
    deliver(units_of(0), &http_, 1000);
    ++rounds;
  }
  EXPECT_EQ(g_log.failed, std::vector<s32>{EMULE_DM_CANNOT_CORRECT});
  // rounds counts deliveries: the first one above, then at most the allowed number of corrections.
  EXPECT_LE(rounds, CORRECT_MANAGER_DEFAULT_MAX_CORRECT_TIMES + 1);
  EXPECT_EQ(get_resource_state(&http_), static_cast<u32>(RESOURCE_ABANDON));
  EXPECT_GT(emule_get_report_para(edm_)[FI_STAT_BAD_SERVER], 0u);
  // Good data from another source still completes the file.
  deliver(units_of(0), &ftp_);
  // The log still answers that the task runs, so the manager goes on taking data after reporting
  // the failure.
  EXPECT_EQ(emule_part_is_verified(edm_, 0), 1);
  EXPECT_EQ(emule_part_is_verified(edm_, 1), 1);
  EXPECT_EQ(nbtest::read_file(path("data.bin")), src_);
}

TEST_F(EmuleDataManager, ARefetchedSharedUnitIsVerifiedOnBothSides) {
  make_source(2 * P + 100);
  ASSERT_EQ(create(), 0);
  deliver(units_of(0), &http_);
  ASSERT_EQ(emule_part_is_verified(edm_, 0), 1);
  // Part 1 fails; its first unit, shared with part 0, is fetched again, now with a bad byte on
  // part 0's side only: part 1 passes, part 0 must not.
  deliver(units_of(1), &ftp_, static_cast<s64>(P + 5000));
  ASSERT_EQ(emule_part_is_verified(edm_, 1), 0);
  const u32 shared = units_of(1).front();
  // shared * U is the unit's first byte, which lies before P; ten bytes further is still in part
  // 0, so part 1's hash does not cover the bad byte.
  deliver(units_of(1), &ftp_, static_cast<s64>(shared * U + 10));
  EXPECT_EQ(emule_part_is_verified(edm_, 0), 0) << "part 0 is checked again with the new unit";
  EXPECT_EQ(g_log.complete, 0);
  // Part 0 came again: the file is whole.
  std::vector<u32> missing;
  range_list window;
  range_list_init(&window);
  // Asks the manager what is missing, so the test need not assume which units were dropped.
  emule_get_uncomplete_range(edm_, &window);
  for (const range_list_node* n = window._head_node; n; n = n->_next_node)
    for (u32 u = n->_range._index; u < n->_range._index + n->_range._num; ++u) missing.push_back(u);
  range_list_clear(&window);
  ASSERT_FALSE(missing.empty());
  deliver(missing, &http_);
  EXPECT_EQ(g_log.succeeded, 1);
  EXPECT_EQ(nbtest::read_file(path("film.avi")), src_);
}

TEST_F(EmuleDataManager, PartsWrittenBeforeAnySetWaitForItAndTheFirstAcceptableSetIsKept) {
  make_source(P + 100);
  ASSERT_EQ(create("film.avi", false), 0);
  EXPECT_EQ(emule_is_part_hash_valid(edm_), 0);
  deliver(units_of(0), &peer_);
  EXPECT_EQ(emule_part_is_verified(edm_, 0), 0);
  const range all = {0, compute_unit_num(src_.size())};
  EXPECT_EQ(range_list_is_include(emule_get_recved_range_list(edm_), &all), 1)
      << "nothing is dropped to be fetched again for want of a set";
  std::string wrong = set_;
  wrong[3] ^= 1;
  // A set is accepted only if it fits the file hash, so a single changed bit is enough for a
  // refusal.
  EXPECT_EQ(emule_set_part_hash(edm_, reinterpret_cast<const u8*>(wrong.data()), 32), EMULE_PART_HASH_REFUSED);
  // A file of P + 100 bytes has two parts and needs 32 bytes of hashes; 16 cover only one.
  EXPECT_EQ(emule_set_part_hash(edm_, reinterpret_cast<const u8*>(set_.data()), 16), EMULE_PART_HASH_REFUSED);
  ASSERT_EQ(emule_set_part_hash(edm_, reinterpret_cast<const u8*>(set_.data()), 32), 0);
  std::string other = set_;
  other[20] ^= 1;
  // Byte 20 is in the second hash. The 0 does not mean the set was taken, so the kept bytes are
  // compared below.
  EXPECT_EQ(emule_set_part_hash(edm_, reinterpret_cast<const u8*>(other.data()), 32), 0) << "ignored";
  u8* kept = nullptr;
  u32 kept_len = 0;
  emule_get_part_hash(edm_, &kept, &kept_len);
  ASSERT_EQ(kept_len, 32u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(kept), 32), set_);
  settle();  // the set started the waiting checks
  EXPECT_EQ(emule_part_is_verified(edm_, 0), 1);
  EXPECT_EQ(emule_part_is_verified(edm_, 1), 1);
  EXPECT_EQ(g_log.succeeded, 1);
  EXPECT_EQ(nbtest::read_file(path("film.avi")), src_);
}

TEST_F(EmuleDataManager, AOnePartFileChecksAgainstItsFileHash) {
  make_source(P - 1);
  ASSERT_EQ(create(), 0);
  // Valid although create passed no set: the file is shorter than one part, and its file hash
  // serves as the part's hash.
  EXPECT_EQ(emule_is_part_hash_valid(edm_), 1);
  deliver(units_of(0), &peer_);
  EXPECT_EQ(g_log.succeeded, 1);
  EXPECT_EQ(nbtest::read_file(path("film.avi")), src_);
}

TEST_F(EmuleDataManager, AResumeKeepsWhatWasReceivedAndVerified) {
  make_source(2 * P + 100);
  ASSERT_EQ(create(), 0);
  deliver(units_of(0), &http_);
  std::vector<u32> half = units_of(1);
  // Leaves part 1 incomplete, so the resume has to keep units that no hash has confirmed yet.
  half.resize(half.size() / 2);
  half.erase(half.begin());  // the shared unit came with part 0
  deliver(half, &http_);
  ASSERT_EQ(emule_part_is_verified(edm_, 0), 1);
  close();
  EXPECT_EQ(g_log.closed, 1);
  ASSERT_TRUE(ob_file_exist(path("film.avi.bv.cfg").c_str()));

  // The same name and directory lead the new manager to the files left by the first.
  ASSERT_EQ(create(), 0);
  settle();
  EXPECT_EQ(emule_part_is_verified(edm_, 0), 1) << "checked again from the disk";
  range_list window;
  range_list_init(&window);
  emule_get_uncomplete_range(edm_, &window);
  // Units 0 to half.back() are all of part 0 and the first half of part 1, without a gap; any
  // overlap with the window would mean a repeated download.
  EXPECT_FALSE(range_list_is_relevant(&window, ptr(range{0, half.back() + 1})))
      << "nothing received is asked for again";
  std::vector<u32> missing;
  for (const range_list_node* n = window._head_node; n; n = n->_next_node)
    for (u32 u = n->_range._index; u < n->_range._index + n->_range._num; ++u) missing.push_back(u);
  range_list_clear(&window);
  // Only the missing units are sent, so the full file at the end also shows that the kept ones
  // were intact.
  deliver(missing, &ftp_);
  EXPECT_EQ(g_log.succeeded, 1);
  EXPECT_EQ(nbtest::read_file(path("film.avi")), src_);
}

TEST_F(EmuleDataManager, AFinalFilePresentAtTheLinksSizeIsCompleteAtOnce) {
  make_source(P + 100);
  ASSERT_TRUE(nbtest::write_file(path("film.avi"), src_));
  ASSERT_EQ(create(), 0);
  // No settle comes before this, so completeness was already decided within create.
  EXPECT_EQ(emule_is_complete(edm_), 1);
  close();
  // Drops the first byte, which leaves the file one byte short of the expected size.
  ASSERT_TRUE(nbtest::write_file(path("film.avi"), src_.substr(1)));
  ASSERT_EQ(create(), 0);
  EXPECT_EQ(emule_is_complete(edm_), 0) << "another size is another file";
}

TEST_F(EmuleDataManager, NamesThatLeaveTheDirectoryAreRefusedBeforeAnythingIsCreated) {
  make_source(1000);
  // The explicit length 3 keeps the NUL in the last name; built from the bare literal it would be
  // just "a".
  for (const std::string& name : std::vector<std::string>{"../x", "a/b", ".", "..", "", std::string("a\0b", 3)}) {
    EXPECT_EQ(create(name), EMULE_ERR_LINK) << name;
    EXPECT_EQ(edm_, nullptr);
  }
  settle();
  EXPECT_EQ(run("ls -A '" + tmp_.path() + "' | wc -l"), "0");
}

TEST_F(EmuleDataManager, AClosedTaskThatDeletesItsFilesLeavesNothingAndDataAfterAStopIsDropped) {
  make_source(P + 100);
  ASSERT_EQ(create(), 0);
  std::vector<u32> some = units_of(0);
  // Too few units to finish the part, so the temporary file is still there to be deleted.
  some.resize(40);
  deliver(some, &http_);
  ASSERT_TRUE(ob_file_exist(path("film.avi.bv").c_str()));
  g_log.running = 0;
  // Unit 100 is not among the 40 sent before, so a received mark on it could only come from this
  // write.
  deliver({100}, &http_);
  EXPECT_FALSE(file_info_range_is_recv(&edm_->_file_info, ptr(range{100, 1})));
  // Has to be set before close, during which the manager asks for it.
  g_log.deletes_files = 1;
  close();
  EXPECT_EQ(g_log.closed, 1);
  EXPECT_FALSE(ob_file_exist(path("film.avi.bv").c_str()));
  EXPECT_FALSE(ob_file_exist(path("film.avi.bv.cfg").c_str()));
}

TEST_F(EmuleDataManager, PipesOfBothEMuleInterfacesFindTheTask) {
  make_source(1000);
  ASSERT_EQ(create(), 0);
  for (u32 type : {EMULE_PIPE_INTERFACE, EMULE_SUB_PIPE_INTERFACE}) {
    pipe_interface iface{};
    pi_init_pipe_interface(&iface, type, -1, nullptr, nullptr);
    data_pipe pipe{};
    // The pipe is given the data manager, not the task, so dp_get_task_ptr has to get from one to
    // the other for either interface type.
    init_pipe_info(&pipe, 0, &peer_, edm_);
    dp_set_pipe_interface(&pipe, &iface);
    EXPECT_EQ(dp_get_task_ptr(&pipe), task_) << type;
    uninit_pipe_info(&pipe);
  }
}

}  // namespace
