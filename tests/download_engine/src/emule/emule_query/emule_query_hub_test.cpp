// The eMule hub query against the fake hub over loopback: the request as the hub decodes it,
// and the answers (the file known, unknown, and one with a CID of 19 bytes) with the state each
// leaves and what reaches the task.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../res_query/hub_fixture.h"
#include "common/ob_peerid.h"
#include "emule/emule_query/emule_query.h"

namespace {

using hubtest::FakeHub;
using hubtest::HubLoop;

// Queries run on the loop's own thread: the hooks write what they hear into g_seen there, and the
// tests touch the query and read g_seen only through loop.run or wait_until. A test first scripts
// the hub's answer, then starts a HubLoop on that hub, and ask() returns the states in order. The
// request is checked afterwards from the fields the hub recorded.
const u8 kHash[16] = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
// A made-up address that must not be dereferenced; the hooks here ignore it.
download_task* const kTask = reinterpret_cast<download_task*>(0x7A5C);

struct Seen {
  std::vector<s32> states;
  int unaware = 0;
  std::string cid, gcid;
};
Seen g_seen;  // loop thread

const emule_query_hooks kHooks{
    [](download_task*, s32 state) { g_seen.states.push_back(state); },
    [](download_task*) { ++g_seen.unaware; },
    [](download_task*, const u8* cid, const u8* gcid) {
      g_seen.cid = hubtest::hex(cid, 20);
      g_seen.gcid = hubtest::hex(gcid, 20);
    },
    [](download_task*) -> emule_data_manager* { return nullptr; }};

class EmuleHub : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp at once, so the hooks stay unset and the test body does not run.
    if (!hub_.up()) GTEST_SKIP() << "the fake hub did not start";
    g_seen = Seen{};
    emule_query_set_hooks(&kHooks);
  }
  void TearDown() override { emule_query_set_hooks(nullptr); }

  // Asks and waits for the state after the running one.
  std::vector<s32> ask(HubLoop& loop) {
    // The size is one byte over an eD2k part of 9728000 bytes, so the file has two parts, as the
    // known file's two part hashes do.
    loop.run([] { EXPECT_EQ(emule_query_emule_info(kTask, kHash, 9728001), 0); });
    // The first state is the running one, so two states mean that the query is over. After a
    // timeout the shorter list comes back and the caller's comparison shows it.
    EXPECT_TRUE(loop.wait_until([] { return g_seen.states.size() >= 2; }));
    std::vector<s32> states;
    loop.run([&] { states = g_seen.states; });
    return states;
  }

  FakeHub hub_;
};

TEST_F(EmuleHub, TheRequestCarriesThePeerTheFileAndItsSizeAndAKnownFileAnswers) {
  // Ids travel as hex digits: 40 make 20 bytes, and the 64 of parts make two hashes of 16 bytes.
  const std::string aich(40, 'a'), cid(40, 'c'), gcid(40, 'd'), parts = std::string(32, '1') + std::string(32, '2');
  hub_.script(R"({"5001": [{"result": 1, "has_info": 1, "aich": ")" + aich + R"(", "part_hashes": ")" + parts +
              R"(", "cid": ")" + cid + R"(", "gcid": ")" + gcid + R"("}]})");
  HubLoop loop(hub_);
  ASSERT_TRUE(loop.up());
  EXPECT_EQ(ask(loop), (std::vector<s32>{EMULE_QUERY_RUNNING, EMULE_QUERY_ANSWERED}));
  std::string seen_cid, seen_gcid;
  loop.run([&] {
    seen_cid = g_seen.cid;
    seen_gcid = g_seen.gcid;
  });
  // The script's lower-case digits became bytes and hubtest::hex prints those in capitals, hence C
  // for c.
  EXPECT_EQ(seen_cid, std::string(40, 'C'));
  EXPECT_EQ(seen_gcid, std::string(40, 'D'));
  const auto requests = hub_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  char peer[17] = {};
  get_peerid(peer, sizeof peer);
  EXPECT_EQ(r.at("error"), "");
  EXPECT_EQ(r.at("version"), "54");
  EXPECT_EQ(r.at("seq"), "0");
  EXPECT_EQ(r.at("f.zero_u32"), "0");
  EXPECT_EQ(r.at("f.zero_u16"), "0");
  EXPECT_EQ(r.at("f.cmd"), "5001");
  EXPECT_EQ(r.at("f.peer_id"), peer);
  EXPECT_EQ(r.at("f.file_hash"), "0F1E2D3C4B5A69788796A5B4C3D2E1F0");
  EXPECT_EQ(r.at("f.size"), "9728001");
  EXPECT_EQ(r.at("f.flag"), "1");
  EXPECT_EQ(r.at("f.extra"), "");
  EXPECT_EQ(r.at("f.reserved"), "0");
}

TEST_F(EmuleHub, AnUnknownFileMarksTheTaskAndABadAnswerEndsTheQuery) {
  struct Case {
    const char* answer;
    int unaware;
  };
  const std::string id(40, 'e');
  // All three cases end the query; only the unaware count tells a file the hub does not know from
  // an answer that fails. The null entry stands for the answer built below, whose CID has 38
  // digits, 19 bytes.
  for (const Case& c : {Case{R"({"result": 0})", 1}, Case{R"({"result": 1, "has_info": 0})", 1},
                        Case{nullptr, 0}}) {
    const std::string answer = c.answer != nullptr ? c.answer
                                                   : R"({"result": 1, "has_info": 1, "aich": ")" + id + R"(", "cid": ")" +
                                                         std::string(38, 'e') + R"(", "gcid": ")" + id + R"("})";
    SCOPED_TRACE(answer);
    g_seen = Seen{};
    hub_.script(R"({"5001": [)" + answer + "]}");
    HubLoop loop(hub_);
    ASSERT_TRUE(loop.up());
    EXPECT_EQ(ask(loop), (std::vector<s32>{EMULE_QUERY_RUNNING, EMULE_QUERY_ENDED}));
    // No count can be -1, so a read that did not run would show.
    int unaware = -1;
    std::string cid;
    loop.run([&] {
      unaware = g_seen.unaware;
      cid = g_seen.cid;
    });
    EXPECT_EQ(unaware, c.unaware);
    EXPECT_EQ(cid, "");
  }
}

}  // namespace
