// The engine API on a running engine: the argument checks at their limits, the refusal of texts
// that would break into request headers, the second start, the critical error word and the
// task board.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "build/engine_api.h"
#include "common/ob_errcode.h"
#include "engine_api_fixture.h"
#include "http_data_pipe/mini_http.h"

namespace {

using apitest::RunningEngine;

// Answers that only the API's own checks give: an accepted call may still be refused by the
// task's kind, but never with one of these.
const std::set<int> kArgumentCodes = {KO_ERR_INVALID_TASK_ID,   KO_ERR_INVALID_ARGUMENT,
                                      KO_ERR_INVALID_URL,       KO_ERR_INVALID_DIR,
                                      KO_ERR_INVALID_FILE_NAME, KO_ERR_INVALID_TCID};
// Stands in the tables for "got past the argument checks". It is a marker for expect_answer and is
// not itself compared with an answer.
constexpr int kAccepted = 0x7FFF;

// Builds a URL of exactly length characters: 19 for the prefix, the 'u' filling and 4 for ".bin".
// For 40 the filling is 40 - 19 - 4 = 17. The length must be at least 23, or the unsigned
// subtraction wraps around.
std::string url_of(size_t length) {
  std::string url = "http://127.0.0.1:1/";
  url += std::string(length - url.size() - 4, 'u') + ".bin";
  return url;
}

// Adds to the running engine one way of judging an answer, shared by the tests whose calls may be
// accepted. Each test gets its own engine and directories, so task ids and settings do not carry
// over from one test to the next.
class EngineApi : public RunningEngine {
 protected:
  // Checks an answer: an argument code must match exactly; an accepted call must get past the
  // checks (its task, if one was made, is deleted again).
  void expect_answer(int ret, int expected, u32 task_id, const std::string& what) {
    // An accepted call need not answer 0: a task whose seed file is missing, for example, may fail
    // later with another code. Only the six argument codes count as a failure here.
    if (expected == kAccepted) {
      EXPECT_EQ(kArgumentCodes.count(ret), 0u) << what << " answered " << ret;
      // Both conditions are needed, since an id is worth deleting only if the call succeeded and
      // wrote one.
      if (ret == 0 && task_id != 0) {
        EXPECT_EQ(ko_delete_task(task_id), 0) << what;
      }
    } else {
      EXPECT_EQ(ret, expected) << what;
    }
  }
};

// Each table row departs from a good call in one argument, so the code it answers tells which
// check refused it.
TEST_F(EngineApi, UrlTaskArgumentsAtTheirLimits) {
  const std::string url = url_of(40);
  const std::string url1023 = url_of(1023);
  const std::string url1024 = url_of(1024);
  const std::string dir = dir_.path();
  const std::string dir511 = directory_of(511, false);
  const std::string dir511_slash = directory_of(511, true);
  // The same directory as dir511 with a '/' added, so it exists and only its 512 characters are
  // too many.
  const std::string dir512 = directory_of(512, true);
  // 503 characters is the longest file name accepted, and 504 the first one refused.
  const std::string name503(503, 'n');
  const std::string name504(504, 'n');
  const std::string ref1024(1024, 'r');
  struct Case {
    bool continued;
    const char* url;
    u32 url_len;
    const char* dir;
    u32 dir_len;
    const char* name;
    u32 name_len;
    int expected;
  };
  auto n = [](const std::string& s) { return static_cast<u32>(s.size()); };
  // A length must agree with its text: "a.bin" is refused with 4 and with 6, and an empty URL or
  // directory is refused even with a length above 0. A new task may go without a name, while a
  // continued one must have it.
  const Case cases[] = {
      {false, url1023.c_str(), 1023, dir.c_str(), n(dir), "a.bin", 5, kAccepted},
      {false, url1024.c_str(), 1024, dir.c_str(), n(dir), "a.bin", 5, KO_ERR_INVALID_URL},
      {false, nullptr, 10, dir.c_str(), n(dir), "a.bin", 5, KO_ERR_INVALID_URL},
      {false, url.c_str(), 0, dir.c_str(), n(dir), "a.bin", 5, KO_ERR_INVALID_URL},
      {false, "", 5, dir.c_str(), n(dir), "a.bin", 5, KO_ERR_INVALID_URL},
      // 511 characters pass the API; without a '/' the P2SP task has no room to add one.
      {false, url.c_str(), n(url), dir511.c_str(), 511, "a.bin", 5, KO_ERR_INVALID_DIR},
      {false, url.c_str(), n(url), dir511_slash.c_str(), 511, "a.bin", 5, kAccepted},
      {false, url.c_str(), n(url), dir512.c_str(), 512, "a.bin", 5, KO_ERR_INVALID_DIR},
      {false, url.c_str(), n(url), nullptr, 5, "a.bin", 5, KO_ERR_INVALID_DIR},
      {false, url.c_str(), n(url), dir.c_str(), 0, "a.bin", 5, KO_ERR_INVALID_DIR},
      {false, url.c_str(), n(url), "", 3, "a.bin", 5, KO_ERR_INVALID_DIR},
      {false, url.c_str(), n(url), dir.c_str(), n(dir), name503.c_str(), 503, kAccepted},
      {false, url.c_str(), n(url), dir.c_str(), n(dir), name504.c_str(), 504,
       KO_ERR_INVALID_FILE_NAME},
      {false, url.c_str(), n(url), dir.c_str(), n(dir), "a.bin", 4, KO_ERR_INVALID_FILE_NAME},
      {false, url.c_str(), n(url), dir.c_str(), n(dir), "a.bin", 6, KO_ERR_INVALID_FILE_NAME},
      {false, url.c_str(), n(url), dir.c_str(), n(dir), "", 0, kAccepted},
      {false, url.c_str(), n(url), dir.c_str(), n(dir), nullptr, 0, kAccepted},
      {true, url.c_str(), n(url), dir.c_str(), n(dir), "", 0, KO_ERR_INVALID_FILE_NAME},
      {true, url.c_str(), n(url), dir.c_str(), n(dir), nullptr, 0, KO_ERR_INVALID_FILE_NAME},
      {true, url.c_str(), n(url), dir.c_str(), n(dir), name504.c_str(), 504,
       KO_ERR_INVALID_FILE_NAME},
      {true, url.c_str(), n(url), dir.c_str(), n(dir), "a.bin", 4, KO_ERR_INVALID_FILE_NAME},
      {true, url1024.c_str(), 1024, dir.c_str(), n(dir), "a.bin", 5, KO_ERR_INVALID_URL},
  };
  for (const Case& c : cases) {
    // Starts at 0 in each turn, so that an id left by an earlier row is not taken for a task of
    // this one.
    u32 id = 0;
    // The two calls take the same parameters, so one table can drive both through a function
    // pointer.
    auto create = c.continued ? ko_create_continue_task_by_url : ko_create_new_task_by_url;
    // The answer is stored first, so that id is read for the check only after the call has written
    // it.
    const int ret = create(c.url, c.url_len, nullptr, 0, nullptr, 0, c.dir, c.dir_len, c.name,
                           c.name_len, &id);
    expect_answer(ret, c.expected, id,
                  std::string(c.continued ? "continue" : "new") + " url " + std::to_string(c.url_len) +
                      " dir " + std::to_string(c.dir_len) + " name " + std::to_string(c.name_len));
  }
  // The referrer's length and the id pointer.
  EXPECT_EQ(ko_create_new_task_by_url(url.c_str(), n(url), ref1024.c_str(), 1024, nullptr, 0,
                                      dir.c_str(), n(dir), "", 0, nullptr),
            KO_ERR_INVALID_ARGUMENT);
  // Without a referrer the null id pointer alone brings the refusal.
  EXPECT_EQ(ko_create_new_task_by_url(url.c_str(), n(url), nullptr, 0, nullptr, 0, dir.c_str(),
                                      n(dir), "", 0, nullptr),
            KO_ERR_INVALID_ARGUMENT);
}

// Every call here is to be refused, so no task has to be deleted. The first two groups of calls
// answer with the code of the broken argument: content id, directory, file name or id pointer.
TEST_F(EngineApi, ContentIdTaskArguments) {
  const u8 cid[20] = {1};
  const std::string dir = dir_.path();
  const u32 dir_len = static_cast<u32>(dir.size());
  const std::string dir512 = directory_of(512, true);
  const std::string name504(504, 'n');
  u32 id = 0;
  EXPECT_EQ(ko_create_new_task_by_tcid(nullptr, 10, "a", 1, dir.c_str(), dir_len, &id),
            KO_ERR_INVALID_TCID);
  EXPECT_EQ(ko_create_new_task_by_tcid(cid, 10, "a", 1, dir512.c_str(), 512, &id),
            KO_ERR_INVALID_DIR);
  // A null directory is refused even though its length of 3 is within the limit.
  EXPECT_EQ(ko_create_new_task_by_tcid(cid, 10, "a", 1, nullptr, 3, &id), KO_ERR_INVALID_DIR);
  EXPECT_EQ(ko_create_new_task_by_tcid(cid, 10, "", 0, dir.c_str(), dir_len, &id),
            KO_ERR_INVALID_FILE_NAME);
  EXPECT_EQ(ko_create_new_task_by_tcid(cid, 10, name504.c_str(), 504, dir.c_str(), dir_len, &id),
            KO_ERR_INVALID_FILE_NAME);
  // The length 1 stops short of the end of "ab". A name is not cut to the length given but
  // refused.
  EXPECT_EQ(ko_create_new_task_by_tcid(cid, 10, "ab", 1, dir.c_str(), dir_len, &id),
            KO_ERR_INVALID_FILE_NAME);
  EXPECT_EQ(ko_create_new_task_by_tcid(cid, 10, "a", 1, dir.c_str(), dir_len, nullptr),
            KO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ko_create_continue_task_by_tcid(nullptr, "a", 1, dir.c_str(), dir_len, &id),
            KO_ERR_INVALID_TCID);
  // As with a continued URL task, the name cannot be left out.
  EXPECT_EQ(ko_create_continue_task_by_tcid(cid, nullptr, 0, dir.c_str(), dir_len, &id),
            KO_ERR_INVALID_FILE_NAME);
  EXPECT_EQ(ko_create_continue_task_by_tcid(cid, "a", 1, "", 0, &id), KO_ERR_INVALID_DIR);
  // Every refusal of the content-id, size and GCID creation is 4112.
  const u8 gcid[20] = {2};
  struct Case {
    const u8* cid;
    u64 size;
    const u8* gcid;
    const char* name;
    u32 name_len;
    const char* dir;
    u32 dir_len;
    u32* id;
  } cases[] = {
      {nullptr, 10, gcid, "a", 1, dir.c_str(), dir_len, &id},
      {cid, 0, gcid, "a", 1, dir.c_str(), dir_len, &id},
      {cid, 10, nullptr, "a", 1, dir.c_str(), dir_len, &id},
      {cid, 10, gcid, "", 0, dir.c_str(), dir_len, &id},
      {cid, 10, gcid, name504.c_str(), 504, dir.c_str(), dir_len, &id},
      {cid, 10, gcid, "a", 1, dir512.c_str(), 512, &id},
      {cid, 10, gcid, "a", 1, "", 0, &id},
      {cid, 10, gcid, "a", 1, dir.c_str(), dir_len, nullptr},
  };
  // The faults that had codes of their own above, such as a missing content id or a directory that
  // is too long, share one code in this call. A size of 0 is refused too.
  for (const Case& c : cases) {
    EXPECT_EQ(ko_create_task_by_tcid_file_size_gcid(c.cid, c.size, c.gcid, c.name, c.name_len,
                                                    c.dir, c.dir_len, c.id),
              KO_ERR_INVALID_ARGUMENT);
  }
}

TEST_F(EngineApi, BitTorrentAndEmuleTaskArguments) {
  // The path names a file that this test does not create. The argument checks look at the text and
  // its length, so the accepted call below may still fail when the seed is read.
  const std::string seed = dir_.file("x.torrent");
  const u32 seed_len = static_cast<u32>(seed.size());
  const std::string dir = dir_.path();
  const u32 dir_len = static_cast<u32>(dir.size());
  const std::string dir511 = directory_of(511, false);
  const std::string dir511_slash = directory_of(511, true);
  const std::string dir512 = directory_of(512, true);
  const std::string seed1016(1016, 's');
  u32 index = 0;
  u32 id = 0;
  // A 511-character directory has no room for the '/' that the record needs; with it, it passes.
  EXPECT_EQ(ko_create_bt_task(seed.c_str(), seed_len, dir511.c_str(), 511, &index, 1, 5, &id),
            KO_ERR_INVALID_DIR);
  expect_answer(ko_create_bt_task(seed.c_str(), seed_len, dir511_slash.c_str(), 511, &index, 1, 5, &id),
                kAccepted, id, "bt 511 with '/'");
  // The limits differ from the directory case above: 512 characters fail the general argument
  // check, while 511 without a '/' pass it and are refused afterwards with the directory's own
  // code.
  struct Case {
    const char* seed;
    u32 seed_len;
    const char* dir;
    u32 dir_len;
    u32* indexes;
    u32 count;
    u32* id;
  } refused[] = {
      {"", 0, dir.c_str(), dir_len, &index, 1, &id},
      {seed.c_str(), seed_len + 1, dir.c_str(), dir_len, &index, 1, &id},
      {seed1016.c_str(), 1016, dir.c_str(), dir_len, &index, 1, &id},
      {seed.c_str(), seed_len, dir512.c_str(), 512, &index, 1, &id},
      {seed.c_str(), seed_len, dir.c_str(), dir_len - 1, &index, 1, &id},
      {seed.c_str(), seed_len, "", 0, &index, 1, &id},
      {seed.c_str(), seed_len, dir.c_str(), dir_len, nullptr, 1, &id},
      {seed.c_str(), seed_len, dir.c_str(), dir_len, &index, 0, &id},
      {seed.c_str(), seed_len, dir.c_str(), dir_len, &index, 1, nullptr},
  };
  // The rows with seed_len + 1 and dir_len - 1 show that both lengths must match their texts
  // exactly.
  for (const Case& c : refused) {
    EXPECT_EQ(ko_create_bt_task(c.seed, c.seed_len, c.dir, c.dir_len, c.indexes, c.count, 5, c.id),
              KO_ERR_INVALID_ARGUMENT)
        << c.seed_len << " " << c.dir_len;
  }

  // One character over the limit of 2048. The last call of this test passes the same text with the
  // length 2048.
  const std::string link(2048 + 1, 'l');
  const std::string name504(504, 'n');
  EXPECT_EQ(ko_create_emule_task(nullptr, 0, dir.c_str(), dir_len, "", 0, &id),
            KO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ko_create_emule_task(link.c_str(), 2048 + 1, dir.c_str(), dir_len, "", 0, &id),
            KO_ERR_INVALID_ARGUMENT);
  // An eMule task takes a directory of up to 512 characters, one more than the URL and BitTorrent
  // tasks do, so the first length refused is 513.
  EXPECT_EQ(ko_create_emule_task("ed2k://", 7, dir512.c_str(), 513, "", 0, &id),
            KO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ko_create_emule_task("ed2k://", 7, dir.c_str(), dir_len, "", 0, nullptr),
            KO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ko_create_emule_task("ed2k://", 7, dir.c_str(), dir_len, name504.c_str(), 504, &id),
            KO_ERR_INVALID_FILE_NAME);
  // The length 3 reaches past the end of "ab", and a name must match its length here too.
  EXPECT_EQ(ko_create_emule_task("ed2k://", 7, dir.c_str(), dir_len, "ab", 3, &id),
            KO_ERR_INVALID_FILE_NAME);
  // Link and directory both stand at their largest length. The link's buffer holds 2049
  // characters, so a link, unlike a name, may be longer than the length given with it.
  expect_answer(ko_create_emule_task(link.c_str(), 2048, dir512.c_str(), 512, "", 0, &id), kAccepted,
                id, "emule at its limits");
}

// The first group passes id 0 and the second passes id 1 with a bad argument. The engine has no
// tasks, yet id 1 answers with the argument's code, so the arguments are checked before the task
// is looked up.
TEST_F(EngineApi, TaskIdZeroAndMissingRecords) {
  t_ko_task_info info;
  t_ko_task_resource res{};
  char name[16];
  // Goes in as the capacity of name. A capacity of 0 is refused further down.
  u32 size = sizeof(name);
  u8 tcid[20];
  EXPECT_EQ(ko_start_task(0), KO_ERR_INVALID_TASK_ID);
  EXPECT_EQ(ko_stop_task(0), KO_ERR_INVALID_TASK_ID);
  EXPECT_EQ(ko_delete_task(0), KO_ERR_INVALID_TASK_ID);
  EXPECT_EQ(ko_get_task_info(0, &info), KO_ERR_INVALID_TASK_ID);
  EXPECT_EQ(ko_get_task_file_name(0, name, &size), KO_ERR_INVALID_TASK_ID);
  EXPECT_EQ(ko_get_task_tcid(0, tcid), KO_ERR_INVALID_TASK_ID);
  EXPECT_EQ(ko_add_task_resource(0, &res), KO_ERR_INVALID_TASK_ID);
  // The null record is not what is reported: the id is checked before the pointer.
  EXPECT_EQ(ko_get_bt_file_info(0, 0, nullptr), KO_ERR_INVALID_TASK_ID);

  EXPECT_EQ(ko_get_task_info(1, nullptr), KO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ko_get_task_file_name(1, nullptr, &size), KO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ko_get_task_file_name(1, name, nullptr), KO_ERR_INVALID_ARGUMENT);
  u32 zero = 0;
  EXPECT_EQ(ko_get_task_file_name(1, name, &zero), KO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ko_get_task_tcid(1, nullptr), KO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ko_add_task_resource(1, nullptr), KO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ko_get_bt_file_info(1, 0, nullptr), KO_ERR_INVALID_ARGUMENT);
  // The buffer only supplies a pointer that is not null. The index -1 must be refused before
  // anything is written through it.
  EXPECT_EQ(ko_get_bt_file_info(1, -1, reinterpret_cast<bt_file_info_for_user*>(name)),
            KO_ERR_INVALID_ARGUMENT);
  u32 ids[4];
  u32 count = 0;
  EXPECT_EQ(ko_get_all_task_id(nullptr, ids), KO_ERR_INVALID_ARGUMENT);
  // The count goes in as the capacity of ids, and 0 leaves no room for an id.
  EXPECT_EQ(ko_get_all_task_id(&count, ids), KO_ERR_INVALID_ARGUMENT);
  // With room for four ids, the null array is the only thing wrong in the next call.
  count = 4;
  EXPECT_EQ(ko_get_all_task_id(&count, nullptr), KO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ko_http_close(0), KO_ERR_INVALID_ARGUMENT);
  u32 request_id = 0;
  EXPECT_EQ(ko_http_get(nullptr, &request_id), KO_ERR_INVALID_ARGUMENT);
  t_ko_http_request request{};
  EXPECT_EQ(ko_http_get(&request, &request_id), KO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ko_http_post(&request, &request_id), KO_ERR_INVALID_ARGUMENT);
  // A request line or referrer that would carry a line break of its own.
  request._url = "http://127.0.0.1:1/a\r\nX-Evil: 1";
  // 20 characters up to the 'a', 2 for the line break and 9 for the header text make 31, so the
  // break lies inside the length given.
  request._url_len = 31;
  // Set before the header checks, so that a missing callback cannot be the reason for the refusals
  // that follow.
  request._callback_fun = [](t_ko_http_event*) -> s32 { return -1; };
  EXPECT_EQ(ko_http_get(&request, &request_id), KO_ERR_INVALID_ARGUMENT);
  request._url = "http://127.0.0.1:1/a";
  request._url_len = 20;
  request._ref_url = "http://127.0.0.1/\n";
  request._ref_url_len = 18;
  EXPECT_EQ(ko_http_post(&request, &request_id), KO_ERR_INVALID_ARGUMENT);
  // The bad referrer is taken out again, which leaves the cookie as the only unusual text in the
  // next request.
  request._ref_url = nullptr;
  request._ref_url_len = 0;
  request._cookie = "X-Own: header\r\n";  // the caller's own header lines pass
  request._cookie_len = 15;
  const int answer = ko_http_get(&request, &request_id);
  // Whether the request can really be opened is left open. What counts is that the argument check
  // let the cookie through.
  EXPECT_NE(answer, KO_ERR_INVALID_ARGUMENT);
  if (answer == 0) {
    EXPECT_EQ(ko_http_close(request_id), 0);
  }
  EXPECT_EQ(ko_reporter_set_version(nullptr, 1, 2), KO_ERR_INVALID_ARGUMENT);
}

// The task limit is refused at 0 and 17 and accepted at 16, the connection limit is refused at 0
// and 2001 and accepted at 2000. A speed limit of 0 is refused in either position.
TEST_F(EngineApi, SettingsOutOfRange) {
  EXPECT_EQ(ko_set_max_tasks(0), KO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ko_set_max_tasks(17), KO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ko_set_max_tasks(16), 0);
  EXPECT_EQ(ko_set_max_task_connection(0), KO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ko_set_max_task_connection(2001), KO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ko_set_max_task_connection(2000), 0);
  EXPECT_EQ(ko_set_limit_speed(0, 10), KO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ko_set_limit_speed(10, 0), KO_ERR_INVALID_ARGUMENT);
}

TEST_F(EngineApi, TextsThatWouldBreakIntoRequestHeadersAreRefused) {
  const std::string dir = dir_.path();
  const u32 dir_len = static_cast<u32>(dir.size());
  // Its %20 decodes to a space and is accepted, so an escape is not refused as such, only one that
  // decodes to a line break or a zero byte.
  const std::string good = "http://127.0.0.1:1/a%20b.bin";
  // The texts are std::string because some rows hold a zero byte, at which a plain C string would
  // end.
  struct Case {
    std::string url;
    std::string ref;
    std::string cookie;
    int expected;
  } cases[] = {
      {"http://127.0.0.1:1/a.bin%0D%0AX-Evil:%201", "", "", KO_ERR_INVALID_URL},
      {"http://127.0.0.1:1/a.bin%0aX-Evil:1", "", "", KO_ERR_INVALID_URL},
      {"http://127.0.0.1:1/a.bin%00.txt", "", "", KO_ERR_INVALID_URL},
      {"http://127.0.0.1:1/a.bin\r\nX-Evil: 1", "", "", KO_ERR_INVALID_URL},
      {std::string("http://127.0.0.1:1/a.bin\0.txt", 30), "", "", KO_ERR_INVALID_URL},
      {good, "http://127.0.0.1/%0D%0AX-Evil:1", "", KO_ERR_INVALID_URL},
      {good, "http://127.0.0.1/\nX-Evil:1", "", KO_ERR_INVALID_URL},
      {good, std::string("http://127.0.0.1/\0", 18), "", KO_ERR_INVALID_URL},
      {good, "", "Cookie: a=b\r\nX-Evil: 1", KO_ERR_INVALID_ARGUMENT},
      {good, "", std::string("Cookie: a=b\0", 12), KO_ERR_INVALID_ARGUMENT},
      {good, "http://127.0.0.1/page%20one.html", "Cookie: a=b", 0},
  };
  for (const Case& c : cases) {
    u32 id = 0;
    // data() and size() hand over the whole text, including what follows a zero byte. An empty
    // referrer or cookie goes in as null with length 0.
    const int ret = ko_create_new_task_by_url(
        c.url.data(), static_cast<u32>(c.url.size()), c.ref.empty() ? nullptr : c.ref.data(),
        static_cast<u32>(c.ref.size()), c.cookie.empty() ? nullptr : c.cookie.data(),
        static_cast<u32>(c.cookie.size()), dir.c_str(), dir_len, "", 0, &id);
    EXPECT_EQ(ret, c.expected) << c.url << " | " << c.ref << " | " << c.cookie;
    // Only the last row expects 0, so the resource checks run on the task that it made.
    if (ret == 0) {
      EXPECT_NE(id, 0u);
      // A cloud server added to the task is checked the same way.
      const std::string bad_url = "http://127.0.0.1:2/x\r\nX-Evil: 1";
      t_ko_task_resource res{};
      res._kind = 0;
      res._file_index = -1;
      res._url = bad_url.c_str();
      res._url_len = static_cast<u32>(bad_url.size());
      EXPECT_EQ(ko_add_task_resource(id, &res), KO_ERR_INVALID_URL);
      // Each step puts back a good value before it breaks the next field, so a refusal can come
      // only from the field under test.
      res._url = good.c_str();
      res._url_len = static_cast<u32>(good.size());
      res._ref_url = "http://127.0.0.1/\r\n";
      res._ref_url_len = 19;
      EXPECT_EQ(ko_add_task_resource(id, &res), KO_ERR_INVALID_URL);
      res._ref_url = nullptr;
      res._ref_url_len = 0;
      // A task's resource may not carry a line break in its cookie, unlike the direct HTTP request
      // above, which accepts the caller's own header lines.
      res._cookie = "Cookie: a=1\nX: 2";
      res._cookie_len = 16;
      EXPECT_EQ(ko_add_task_resource(id, &res), KO_ERR_INVALID_ARGUMENT);
      // The task was not started, so it can be deleted without a stop.
      EXPECT_EQ(ko_delete_task(id), 0);
    }
  }
}

TEST_F(EngineApi, ASecondStartAnswers3672AndLeavesTheEngineAsItWas) {
  const u32 id = create_task();
  ASSERT_NE(id, 0u);
  // The refusal must leave the first start untouched: the engine still runs and its one task is
  // still listed under the same id.
  EXPECT_EQ(ko_init(nullptr), KO_ERR_ALREADY_INIT);
  EXPECT_EQ(ko_check_running(), 1);
  u32 ids[16];
  // Goes in as the room in ids and comes back as the number of tasks, here 1.
  u32 count = 16;
  ASSERT_EQ(ko_get_all_task_id(&count, ids), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(ids[0], id);
  EXPECT_EQ(ko_delete_task(id), 0);
}

TEST_F(EngineApi, ATaskNotYetOnTheBoardIsUnknownToTheStatusRead) {
  const u32 id = create_task();
  ASSERT_NE(id, 0u);
  t_ko_task_info info;
  // The status read knows only the board, and a created task that was not started is not there
  // yet. The id is still valid for the task manager, as the deletion below shows.
  EXPECT_EQ(ko_get_task_info(id, &info), KO_ERR_INVALID_TASK_ID);
  EXPECT_EQ(ko_delete_task(id), 0);
}

TEST_F(EngineApi, TheCriticalErrorWordIsAnsweredByEveryCheckedCall) {
  EXPECT_EQ(ko_check_critical_error(), 0);
  // Set directly, in place of a real failure. The calls below must then answer this word before
  // they look at their own arguments or at the task, and no task 1 exists.
  set_critical_error(1234);
  t_ko_task_info info;
  EXPECT_EQ(ko_check_critical_error(), 1234);
  EXPECT_EQ(ko_start_task(1), 1234);
  EXPECT_EQ(ko_set_max_tasks(17), 1234);  // before the argument check
  EXPECT_EQ(ko_get_task_info(1, &info), 1234);
  EXPECT_EQ(ko_delete_task(1),
            TM_ERR_NO_TASKS);  // no critical-error check: the task manager answers
  set_critical_error(OB_ERR_GENERIC);
  // A start answers the generic error as -1, while the board read hands back the stored code.
  EXPECT_EQ(ko_start_task(1), -1);
  EXPECT_EQ(ko_get_task_info(1, &info), OB_ERR_GENERIC);  // the board read answers it unchanged
  // The word must be 0 again, so that the next answer comes from the state of the network alone.
  set_critical_error(0);
  // Once the service has brought the network up, a lost connection reads as 1726.
  ASSERT_EQ(ob_init_network(7, nullptr), 0);
  EXPECT_EQ(ko_check_critical_error(), KO_ERR_NETWORK_DOWN);
  // Taking the network down again ends the error without any further reset: it is read from the
  // current state and not stored in the word.
  ob_uninit_network();
  EXPECT_EQ(ko_check_critical_error(), 0);
}

TEST_F(EngineApi, AStopAfterACriticalErrorStillClearsTheTasksSoTheEngineCanStartAgain) {
  ASSERT_NE(create_task(), 0u);
  set_critical_error(1234);
  // The stop itself is not held up by the critical error and answers 0.
  EXPECT_EQ(ko_uninit(), 0);
  // The stop has also cleared the word, which would otherwise be the answer of the checked calls
  // after the new start.
  EXPECT_EQ(ko_check_critical_error(), 0);
  // Besides proving the restart, this leaves an engine running for the fixture to stop at the end.
  ASSERT_EQ(ko_init(nullptr), 0);
  u32 ids[16];
  u32 count = 16;
  // An empty task list is reported by this code, not by an answer of 0 with a count of 0.
  EXPECT_EQ(ko_get_all_task_id(&count, ids), TM_ERR_NO_TASKS);  // no task survived
}

}  // namespace
