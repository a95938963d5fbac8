// The local peer id and the escaping of bytes for tracker URLs.
#include "bt_download/bt_utility/bt_utility.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/ob_string.h"
#include "common/ob_utility.h"
#include "common/sha1.h"
#include "interface/ob_os.h"

namespace {

// The second call comes 5 s later on the test clock and must still give the first id, so the id
// isn't made anew for each call.
TEST(BtUtilityTest, PeerIdIsMadeOnceFromThePrefixTimeAndRandomNumber) {
  // The test clock fixes the time, so the id can be made again here from its ingredients.
  const u32 now = 1700000000;
  ob_test_clock_enable(static_cast<u64>(now) * 1000);
  char id[21] = {};
  ASSERT_EQ(bt_get_local_peerid(id, 20), 0);
  ob_test_clock_advance(5000);
  char again[20];
  ASSERT_EQ(bt_get_local_peerid(again, sizeof(again)), 0);
  ob_test_clock_disable();
  EXPECT_EQ(std::memcmp(id, again, 20), 0);
  EXPECT_EQ(std::string(id, 8), "-UT3000-");

  // Seeding again with the same second makes ob_rand() repeat the number that went into the id.
  ob_srand(now);
  char seed[20] = {};
  ob_snprintf(seed, sizeof(seed), "%s%u%d", "-UT3000-", now, ob_rand());
  sha1_context ctx;
  sha1_initialize(&ctx);
  // All 20 bytes are hashed, not just the text. Prefix and time take 8 + 10 of them, which leaves
  // two for the random number and the end of the text.
  sha1_update(&ctx, reinterpret_cast<const u8*>(seed), sizeof(seed));
  u8 digest[20];
  sha1_finish(&ctx, digest);
  // The prefix covers the first 8 bytes, so the tail is digest bytes 8 to 19, not 0 to 11.
  EXPECT_EQ(std::memcmp(id + 8, digest + 8, 12), 0);

  EXPECT_EQ(bt_get_local_peerid(again, 19), -1);
  EXPECT_EQ(bt_get_local_peerid(nullptr, 20), -1);
}

TEST(BtUtilityTest, EscapeKeepsLettersAndDigitsOnly) {
  const struct {
    std::string bytes;
    s32 count;  // -1: the whole text
    std::string escaped;
  } cases[] = {
      {"", -1, ""},
      {"a Z9", -1, "a%20Z9"},
      {std::string("\x00\xff-._~/%", 8), -1, "%00%FF%2D%2E%5F%7E%2F%25"},
      {"abc", 0, ""},
      {"abc", -5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    char out[64];
    u32 room = sizeof(out);
    // Only -1 is replaced by the real size; -5 goes through as it is and must give an empty text.
    const s32 count = c.count == -1 ? static_cast<s32>(c.bytes.size()) : c.count;
    ASSERT_EQ(bt_escape_string(reinterpret_cast<const u8*>(c.bytes.data()), count, out, &room),
              0);
    // room goes in as the buffer's size and comes back as the length written: 64 becomes 6 for
    // "a%20Z9".
    EXPECT_EQ(std::string(out, room), c.escaped);
  }
}

TEST(BtUtilityTest, EscapeStopsAtTheRoomWithAnError) {
  u8 hash[20];
  // From i = 16 the sum wraps to 0x00 to 0x03, which are no letters or digits either, so 20 bytes
  // give 60 characters.
  for (u8 i = 0; i < 20; ++i) hash[i] = static_cast<u8>(0xF0 + i);  // every byte escaped
  char out[61];
  u32 room = sizeof(out);
  ASSERT_EQ(bt_escape_string(hash, 20, out, &room), 0);
  EXPECT_EQ(room, 60u);
  EXPECT_EQ(std::string(out, 6), "%F0%F1");

  std::memset(out, '#', sizeof(out));
  // 19 escapes take 57 characters and the two left can't hold another.
  room = 59;
  EXPECT_EQ(bt_escape_string(hash, 20, out, &room), OB_ERR_BUFFER_SHORT);
  EXPECT_EQ(room, 57u);  // no escape cut in half
  EXPECT_EQ(out[57], '#');
  EXPECT_EQ(bt_escape_string(hash, 20, nullptr, &room), OB_ERR_INVALID_ARGUMENT);
}

TEST(BtUtilityTest, PeerKindsAreToldByTheIdsPrefix) {
  // The prefixes are case-sensitive. The second id is split in two literals because the "a" after
  // \x02 would be read as another hex digit.
  const struct {
    const char* id;
    s32 bitcomet, ut;
  } cases[] = {
      {"-BC0150-aaaaaaaaaaaa", 1, 0}, {"exbc\x01\x02" "aaaaaaaaaaaaaa", 1, 0},
      {"-UT3000-aaaaaaaaaaaa", 0, 1}, {"-UT2210-aaaaaaaaaaaa", 0, 1},
      {"-ut3000-aaaaaaaaaaaa", 0, 0}, {"-bc0150-aaaaaaaaaaaa", 0, 0},
      {"EXBCaaaaaaaaaaaaaaaa", 0, 0}, {"-TR2940-aaaaaaaaaaaa", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto* id = reinterpret_cast<const u8*>(c.id);
    EXPECT_EQ(bt_is_bitcomet_peer(id), c.bitcomet);
    EXPECT_EQ(bt_is_UT_peer(id), c.ut);
  }
  EXPECT_EQ(bt_is_bitcomet_peer(nullptr), 0);
  EXPECT_EQ(bt_is_UT_peer(nullptr), 0);
}

}  // namespace
