// The cloud command server's packets against the fake server written from the layout alone
// (tests/.../fake_cloud_cmd_server.py on 127.0.0.1): the four commands arrive with their fields
// (GBK title, sequence, version), the fake's scripted replies fill the records; the padding and
// length rules of both directions; the BitTorrent sub-task summary.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/aes.h"
#include "common/md5.h"
#include "kom/nubisk/nb_protocal_bin.h"
#include "nb_fake_servers.h"
#include "nb_test_support.h"

namespace {

// Checks the command packets from both ends. One test builds requests, posts them to a local
// scripted server, parses the replies and finally reads the server's log to see what arrived. Its
// order matters: the replies scripted for a command are used in turn, and the log is checked by
// position. The other tests need no server: one feeds hand-enciphered packets to the decipher
// step, the other runs tables through the status functions.
const u8 kJumpkey[] = {0x4A, 0x4B, 0x00, 0xFF, 0x10};

// The jumpkey holds a zero byte, so its size travels with the pointer; the user id needs more than
// 32 bits. The log lines checked later must show these same values.
nb_cmd_session session(u32 seq) { return nb_cmd_session{seq, 123456789012ull, 3, kJumpkey, sizeof kJumpkey}; }

// 12 + 32 bytes enciphered without padding (the last deciphered byte as given).
std::string raw_reply(u8 last) {
  // The 32 body bytes are 7 apart from the last one, so a padding count of 16 meets 15 bytes that
  // do not repeat it.
  std::string p(12 + 32, '\x07');
  const u32 head[3] = {10, 1, 32};
  std::memcpy(p.data(), head, 12);
  p.back() = static_cast<char>(last);
  u8 key[16];
  md5_context m;
  md5_initialize(&m);
  // The key is the MD5 of the first 8 bytes only, the version and the sequence; the length word is
  // not part of it.
  md5_update(&m, reinterpret_cast<const u8*>(p.data()), 8);
  md5_finish(&m, key);
  aes_context ctx;
  aes_init(&ctx, 16, key);
  // Each 16-byte block is enciphered on its own, at offsets 12 and 28; the head stays readable,
  // since the key is derived from it.
  for (size_t at = 12; at < p.size(); at += 16) {
    u8 block[16];
    aes_cipher(&ctx, reinterpret_cast<const u8*>(p.data() + at), block);
    std::memcpy(p.data() + at, block, 16);
  }
  return p;
}

// Replies by command number, each list in the order the test posts. The second reply to command 16
// carries a 65-byte block, written as 130 hex digits spliced into the raw string.
std::string script() {
  return R"({
 "12": [{"fields": [["u32",0],["text","ok"],["u64",5000],["u64",9000],["u64",11],["u64",12],["u32",13],
                    ["u64",21],["u64",22],["u64",23],["u64",24],["u64",25],["u32",0],["u32",0],["u32",0],["text","m"],
                    ["u64",777],["text","a"],["text","b"],["text","c"],["text","d"],["u64",31],["u32",0],["u32",2],["u32",41]]},
        {"fields": [["u32",0],["text",""],["u64",1],["u64",2],["u64",3],["u64",4],["u32",5],
                    ["u64",6],["u64",7],["u64",8],["u64",9],["u64",10],["u32",0],["u32",0],["u32",107],["text","no"]]}],
 "10": [{"fields": [["u32",0],["u32",0],["u32",0]]}, {"fields": [["u32",0],["u32",0],["u32",3]]}],
 "20": [{"fields": [["u32",0],["text","x"],["u32",1],["u32",2],["u64",3],["u64",21474836480259205]]}],
 "16": [{"fields": [["u32",0],["text","x"],["u32",1],["u64",88888],["u64",0],["u64",0],["i8",1],["i8",2],["u32",3],["u32",4],
                    ["block","00112233"],["u64",4444],["u32",1],["u32",2],["u32",3],["u32",4],["u32",5],["u32",6],["u64",7],
                    ["block",""],["i8",0],["i8",0],["u64",0],["u64",0]]},
        {"fields": [["u32",0],["text","x"],["u32",1],["u64",88888],["u64",0],["u64",0],["i8",1],["i8",2],["u32",3],["u32",4],
                    ["block",")" + std::string(65 * 2, 'a') + R"("],
                    ["u64",4444],["u32",1],["u32",2],["u32",3],["u32",4],["u32",5],["u32",6],["u64",7],
                    ["block",""],["i8",0],["i8",0],["u64",0],["u64",0]]}]
})";
}

TEST(NbProtocolBin, CommandsReachTheFakeAndItsRepliesFillTheRecords) {
  nbfake::Server fake("fake_cloud_cmd_server.py", script());
  ASSERT_GT(fake.port, 0);
  t_enb_create_task_req create{};
  std::strcpy(create._url, "http://h.ex/\xE5\xBD\xB1.mkv");
  std::strcpy(create._title, "\xE5\xBD\xB1\xE7\x89\x87");  // UTF-8, sent as GBK
  create._value = 99;
  create._flag = 1;
  nb_cmd_session s = session(7);
  // One buffer serves all requests. Only its first n bytes are the packet, so n must be taken from
  // the latest build before posting.
  std::string out(NB_BUFFER_SIZE, '\0');
  u32 n = 0;
  ASSERT_EQ(nb_build_req_commit_task(&s, &create, out.data(), NB_BUFFER_SIZE, &n), 0);
  std::string reply = nbfake::post(fake.port, out.substr(0, n));
  t_enb_create_task_resp resp{};
  ASSERT_EQ(nb_parse_resp_commit_task(reply.data(), static_cast<u32>(reply.size()), &resp), 0);
  EXPECT_EQ(resp._available_space, 5000u);
  EXPECT_EQ(resp._total_space, 9000u);
  EXPECT_EQ(resp._values_a[0], 11u);
  EXPECT_EQ(resp._values_a[1], 12u);
  EXPECT_EQ(resp._value_b, 13u);
  EXPECT_EQ(resp._values_c[0], 21u);
  EXPECT_EQ(resp._values_c[4], 25u);
  EXPECT_EQ(resp._task_id, 777u);
  EXPECT_EQ(resp._value_d, 31u);
  EXPECT_EQ(resp._task_status, 3u) << "the cloud's 2 is finished";
  EXPECT_EQ(resp._progress, 41u);
  s.sequence = 8;
  ASSERT_EQ(nb_build_req_commit_task(&s, &create, out.data(), NB_BUFFER_SIZE, &n), 0);
  reply = nbfake::post(fake.port, out.substr(0, n));
  EXPECT_EQ(nb_parse_resp_commit_task(reply.data(), static_cast<u32>(reply.size()), &resp), 107) << "the second result";

  s.sequence = 9;
  // Two deletes with the same request; only the scripted third u32 differs, and the parser returns
  // it unchanged.
  for (s32 want : {0, 3}) {
    ASSERT_EQ(nb_build_req_delete_task(&s, 0x1122334455667788ull, out.data(), NB_BUFFER_SIZE, &n), 0);
    reply = nbfake::post(fake.port, out.substr(0, n));
    EXPECT_EQ(nb_parse_resp_delete_task(reply.data(), static_cast<u32>(reply.size())), want) << "the third u32";
  }
  ASSERT_EQ(nb_build_req_delay_task(&s, 42, out.data(), NB_BUFFER_SIZE, &n), 0);
  reply = nbfake::post(fake.port, out.substr(0, n));
  u32 days = 0;
  ASSERT_EQ(nb_parse_resp_delay_task(reply.data(), static_cast<u32>(reply.size()), &days), 0);
  // The scripted u64 is 5000000 * 2^32 + 259205. Its low half, 259205 s, divided by 86400 gives 3
  // whole days; dividing the full value first would not give 3.
  EXPECT_EQ(days, 3u) << "the low 32 bits of (5 << 32) + 3 days and 5 s";
  u64 total = 0, available = 0;
  ASSERT_EQ(nb_build_req_get_user_info_task(&s, out.data(), NB_BUFFER_SIZE, &n), 0);
  reply = nbfake::post(fake.port, out.substr(0, n));
  ASSERT_EQ(nb_parse_resp_get_user_info_task(reply.data(), static_cast<u32>(reply.size()), &total, &available), 0);
  EXPECT_EQ(total, 88888u);
  EXPECT_EQ(available, 4444u);
  // The same packet is posted once more to draw the second scripted reply, so the log gains a line
  // without a new build.
  reply = nbfake::post(fake.port, out.substr(0, n));
  EXPECT_EQ(nb_parse_resp_get_user_info_task(reply.data(), static_cast<u32>(reply.size()), &total, &available), -1)
      << "a key block over 64 bytes";

  const std::vector<std::string> log = fake.log();
  // Two commits, two deletes, one delay and two user-information requests; the indexes below
  // follow that order.
  ASSERT_EQ(log.size(), 7u);
  for (const std::string& line : log) EXPECT_EQ(line.find("\"error\""), std::string::npos) << line;
  EXPECT_NE(log[0].find("\"version\": 10, \"seq\": 7"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("\"cmd\": 12, \"jumpkey\": \"4a4b00ff10\", \"user_id\": 123456789012, \"vip_level\": 3, "
                        "\"flag\": 1, \"one\": 1"),
            std::string::npos)
      << log[0];
  EXPECT_NE(log[0].find("\"url\": \"http://h.ex/\xE5\xBD\xB1.mkv\""), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("\"title\": \"\xE5\xBD\xB1\xE7\x89\x87\", \"zero2\": 0, \"zero3\": 0, \"value\": 99, \"last\": 1"),
            std::string::npos)
      << log[0];
  // The task id is 0x1122334455667788 in decimal; eight different bytes would reveal a swapped
  // order or a lost half.
  EXPECT_NE(log[2].find("\"cmd\": 10, \"jumpkey\": \"4a4b00ff10\", \"user_id\": 123456789012, \"vip_level\": 3, \"kind\": 2, "
                        "\"one\": 1, \"task_id\": 1234605616436508552"),
            std::string::npos)
      << log[2];
  EXPECT_NE(log[4].find("\"cmd\": 20, \"jumpkey\": \"4a4b00ff10\", \"user_id\": 123456789012, \"vip_level\": 3, \"one\": 1, "
                        "\"task_id\": 42"),
            std::string::npos)
      << log[4];
  EXPECT_NE(log[5].find("\"cmd\": 16"), std::string::npos) << log[5];
}

TEST(NbProtocolBin, PaddingAndLengthsOfBothDirections) {
  // The user-information command with an 11-byte jumpkey has a 32-byte body after the head:
  // a whole block of padding makes it 48.
  const u8 key[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const nb_cmd_session s{1, 5, 0, key, sizeof key};
  std::string out(NB_BUFFER_SIZE, '\0');
  u32 n = 0;
  ASSERT_EQ(nb_build_req_get_user_info_task(&s, out.data(), NB_BUFFER_SIZE, &n), 0);
  EXPECT_EQ(n, 12u + 48u);
  u32 field = 0;
  std::memcpy(&field, out.data() + 8, 4);
  // The length word at offset 8 counts the padded body, 48, not the 32 bytes before padding.
  EXPECT_EQ(field, 48u);
  // 59 bytes of room, one short of the 60 needed.
  EXPECT_EQ(nb_build_req_get_user_info_task(&s, out.data(), 12 + 32 + 15, &n), -1) << "no room for the padding";
  // Length and packet are used after the refused build, so that call must leave a usable 60-byte
  // packet and its length behind.
  u32 plain = n;
  // Deciphers in place and lowers the length from 60 to 44 by dropping the 16 padding bytes. The
  // command lies past the 12-byte head, so the header can be read only after this.
  ASSERT_EQ(nb_aes_decrypt(out.data(), &plain), 0);
  EXPECT_EQ(plain, 12u + 32u);
  nb_pt_header h{};
  ASSERT_EQ(nb_pt_get_header(out.data(), plain, &h), 0);
  EXPECT_EQ(h.version, 10u);
  EXPECT_EQ(h.product_flag, NB_PRODUCT_FLAG);
  EXPECT_EQ(h.command, NB_CMD_USER_INFO);

  // The last deciphered byte is the padding count and must be 1 to 16. The count of 16 passes
  // although the other padding bytes are 7, so only that last byte is judged. Lengths fail when
  // the body is 20 bytes, not whole blocks, or absent.
  struct Case {
    const char* what;
    std::string reply;
    s32 ret;
  } const cases[] = {
      {"pad byte 0", raw_reply(0), -1},
      {"pad byte 17", raw_reply(17), -1},
      {"pad byte 16", raw_reply(16), 0},
      {"not 12 plus blocks", raw_reply(1).substr(0, 12 + 20), -1},
      {"the head alone", raw_reply(1).substr(0, 12), -1},
  };
  for (const Case& c : cases) {
    // A copy, because deciphering overwrites its input and the cases are const.
    std::string r = c.reply;
    u32 len = static_cast<u32>(r.size());
    EXPECT_EQ(nb_aes_decrypt(r.data(), &len), c.ret) << c.what;
  }
  // A reply longer than the receive buffer is malformed for these commands.
  std::string big = raw_reply(1);
  big.resize(12 + NB_BUFFER_SIZE);
  EXPECT_EQ(nb_parse_resp_delete_task(big.data(), static_cast<u32>(big.size())), -1);
}

TEST(NbProtocolBin, BitTorrentSubTaskSummaryTable) {
  // Progress is the mean, such as (10 + 20 + 30) / 3 = 20. In mapped statuses, 1 wins over 3 and
  // 4, 4 wins over 2 and 3, 2 wins over 3, and 0 wins over 3; 3 needs all sub-tasks finished. No
  // sub-tasks count as finished with 10000.
  struct Case {
    std::vector<u32> statuses, progresses;
    u32 status, progress;
  } const cases[] = {
      {{}, {}, 3, 10000},
      {{2, 1, 3}, {10, 20, 30}, 1, 20},
      {{2, 3, 5}, {0, 0, 0}, 4, 0},
      {{2, 6}, {100, 0}, 4, 50},
      {{2, 5}, {10000, 0}, 2, 5000},
      {{2, 2}, {10000, 10000}, 3, 10000},
      {{0, 2}, {0, 10000}, 0, 5000},
  };
  for (const Case& c : cases) {
    // No case expects 99, so an output left unwritten fails the check.
    u32 status = 99, progress = 99;
    // For the empty case data() may be null, so the arrays must not be read when the count is 0.
    nb_bt_sub_task_summary(c.statuses.data(), c.progresses.data(), static_cast<u32>(c.statuses.size()), &status, &progress);
    EXPECT_EQ(status, c.status) << c.statuses.size();
    EXPECT_EQ(progress, c.progress) << c.statuses.size();
  }
  struct Map {
    u32 in, out;
  } const maps[] = {{0, 0}, {1, 1}, {2, 3}, {5, 2}, {7, 4}, {3, 4}};
  // Raw values 3 and 7 both become 4, so the mapping cannot be reversed.
  for (const Map& m : maps) EXPECT_EQ(nb_map_task_status(m.in), m.out) << m.in;
}

}  // namespace
