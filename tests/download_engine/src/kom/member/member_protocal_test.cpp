// The account protocol's wire: commands decoded by an independent Python codec
// (account_packet.py), replies it encodes read back (whole and cut at every byte), the
// membership text, and the password step against Python's hashlib and pow.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kom/member/member_protocal_cmd.h"
#include "nb_test_support.h"

namespace {

// Packets go out and come back through a separate Python program, so an error made alike in
// building and in reading would still show. Built commands are written to a file and decoded to
// text fields; replies are described in JSON, encoded to hexadecimal digits and handed to the
// member_read_ functions. No service and no network run here, but python3 and the source directory
// are needed. The command counter and the test pad digits are shared by the whole process.
const std::string kCodec = "/tests/download_engine/src/kom/member/account_packet.py";

// A failing codec fails the test with its arguments in the message; the output is still returned,
// so the caller goes on with whatever was printed.
std::string python(const std::string& args) {
  int status = -1;
  std::string out = nbtest::run_command("python3 " + nbtest::source_dir() + kCodec + " " + args,
                                        &status);
  EXPECT_EQ(status, 0) << args;
  return out;
}

// The packet is copied by its length because it may hold zero bytes.
std::map<std::string, std::string> decode(const char* packet, u32 len) {
  nbtest::TempDir dir;
  EXPECT_TRUE(nbtest::write_file(dir.file("cmd.bin"), std::string(packet, len)));
  std::map<std::string, std::string> fields;
  std::stringstream in(python("decode " + dir.file("cmd.bin")));
  std::string line;
  while (std::getline(in, line)) {
    // The split is at the first '=', so a value may contain more of them. A line without one is
    // skipped, and a field that is absent later reads as empty text through the map's operator[].
    const size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// The JSON stands between single quotes on the command line and must not contain one. Each pair of
// printed digits becomes one byte, so "00ff10" gives three.
std::string reply(const std::string& kind, const std::string& json) {
  std::string hex = python("reply " + kind + " '" + json + "'");
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

TEST(MemberWire, CommandsFieldByFieldWithGrowingSequenceNumbers) {
  char buf[MEMBER_SEND_BUFFER];
  u32 len = 0;
  // The builder gets these three as bare pointers without lengths, so each must have its full
  // width: 64, 32 and 16 characters.
  const std::string cipher(64, 'C'), digest(32, 'd'), peer = "0123456789ABCDEF";
  // Peeking does not use the number up: the first command carries exactly this value, and the next
  // two carry it plus 1 and plus 2. The test compares with it and not with a constant, since other
  // tests in the process may have built commands before.
  const u32 first = member_peek_sequence();
  ASSERT_EQ(member_build_login(buf, sizeof buf, &len, "ann", 3, "1.8.0.0", cipher.data(),
                               peer.data(), digest.data()), 0);
  auto f = decode(buf, len);
  EXPECT_EQ(f["version"], "100");
  EXPECT_EQ(f["seq"], std::to_string(first));
  EXPECT_EQ(f["zero32"], "0");
  EXPECT_EQ(f["cmd"], "1");
  EXPECT_EQ(f["name"], "ann");
  EXPECT_EQ(f["name_kind"], "0");
  EXPECT_EQ(f["word"], "0");
  EXPECT_EQ(f["product"], "9");
  EXPECT_EQ(f["client_version"], "1.8.0.0");
  EXPECT_EQ(f["cipher"], cipher);
  EXPECT_EQ(f["peer_id"], peer);
  EXPECT_EQ(f["digest"], digest);

  // The id is larger than 32 bits can hold, so a field cut to 32 bits would be noticed.
  ASSERT_EQ(member_build_user_info(buf, sizeof buf, &len, 1234567890123ull, "sess", 4, "1.8.0.0"), 0);
  f = decode(buf, len);
  EXPECT_EQ(f["seq"], std::to_string(first + 1));
  EXPECT_EQ(f["cmd"], "3");
  EXPECT_EQ(f["user_id"], "1234567890123");
  EXPECT_EQ(f["session"], "sess");
  EXPECT_EQ(f["kind"], "4");

  ASSERT_EQ(member_build_logout(buf, sizeof buf, &len, 42, "sess", 4, "1.8.0.0"), 0);
  f = decode(buf, len);
  EXPECT_EQ(f["seq"], std::to_string(first + 2));
  EXPECT_EQ(f["cmd"], "9");
  EXPECT_EQ(f["user_id"], "42");

  struct Query {
    u32 ip;
    u16 port;
    u32 kind;
    const char* dotted;
  } queries[] = {{0, 0, MEMBER_SERVER_LIST_LOGIN, "0.0.0.0"},
                 {inet_addr("10.1.2.3"), 8001, MEMBER_SERVER_LIST_VIP, "10.1.2.3"}};
  for (const Query& q : queries) {
    ASSERT_EQ(member_build_server_list_query(buf, sizeof buf, &len, "1.8.0.0", "localhost", q.ip,
                                             q.port, q.kind), 0);
    f = decode(buf, len);
    EXPECT_EQ(f["cmd"], "23");
    EXPECT_EQ(f["kind"], "4");
    EXPECT_EQ(f["host"], "localhost");
    EXPECT_EQ(f["address"], q.dotted);
    EXPECT_EQ(f["port"], std::to_string(q.port));
    EXPECT_EQ(f["list_kind"], std::to_string(q.kind));
  }
  // The same command fitted the full buffer above; with room for only 30 bytes the builder has to
  // report the shortage.
  EXPECT_EQ(member_build_logout(buf, 30, &len, 42, "sess", 4, "1.8.0.0"), OB_ERR_BUFFER_SHORT);
}

TEST(MemberWire, RepliesAreReadAndEveryCutIsRefused) {
  const std::string login = reply("login", R"({"user_id": 77, "name": "ann", "number": 123456,
      "name_kind": 0, "session": "S1", "jumpkey_hex": "00ff10", "avatar": "http://127.0.0.1/a.jpg"})");
  // Starts at a value the reply does not contain, so the 0 below must have been stored by the
  // reader.
  s8 result = -9;
  member_login_values lv;
  ASSERT_EQ(member_read_login_reply(login.data(), static_cast<u32>(login.size()), &result, &lv), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(lv._user_id, 77u);
  EXPECT_STREQ(lv._account_name, "ann");
  EXPECT_EQ(lv._account_number, 123456u);
  EXPECT_EQ(lv._name_kind, 0);
  EXPECT_STREQ(lv._session_id, "S1");
  EXPECT_EQ(lv._session_id_len, 2u);
  // The key is binary and begins with a zero byte, so its length has to come from the reply;
  // counting up to a terminator would give 0.
  ASSERT_EQ(lv._jumpkey_len, 3u);
  EXPECT_EQ(lv._jumpkey[1], 0xFF);
  EXPECT_STREQ(lv._avatar_url, "http://127.0.0.1/a.jpg");

  const std::string info = reply("user_info", R"({"nickname": "Ann", "points": 1000, "level": 9,
      "value": 5})");
  member_user_info_values uv;
  ASSERT_EQ(member_read_user_info_reply(info.data(), static_cast<u32>(info.size()), &result, &uv), 0);
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(uv._nickname, "Ann");
  EXPECT_EQ(uv._points, 1000u);
  EXPECT_EQ(uv._level, 9);
  EXPECT_EQ(uv._user_value, 5u);

  const std::string list = reply("server_list", R"({"servers": [["127.0.0.1", 4000], ["127.0.0.2", 80]]})");
  member_server_list sl;
  ASSERT_EQ(member_read_server_list_reply(list.data(), static_cast<u32>(list.size()), &sl), 0);
  ASSERT_EQ(sl._count, 2u);
  EXPECT_EQ(sl._servers[0]._ip, inet_addr("127.0.0.1"));
  EXPECT_EQ(sl._servers[0]._port, 4000);
  EXPECT_EQ(sl._servers[1]._port, 80);

  const std::string logout = reply("logout", R"({"result": 3})");
  ASSERT_EQ(member_read_logout_reply(logout.data(), static_cast<u32>(logout.size()), &result), 0);
  EXPECT_EQ(result, 3);

  // Every cut short of the whole reply is -1, or 1424 where the jumpkey is cut.
  for (const std::string* whole : {&login, &info, &list, &logout}) {
    // The loop starts at an empty reply and stops one byte short of the whole one. Because every
    // cut must fail, a reader that filled in a missing last field with a default would be caught.
    for (u32 cut = 0; cut < whole->size(); ++cut) {
      int ret = 0;
      if (whole == &login) ret = member_read_login_reply(whole->data(), cut, &result, &lv);
      if (whole == &info) ret = member_read_user_info_reply(whole->data(), cut, &result, &uv);
      if (whole == &list) ret = member_read_server_list_reply(whole->data(), cut, &sl);
      if (whole == &logout) ret = member_read_logout_reply(whole->data(), cut, &result);
      EXPECT_TRUE(ret == -1 || ret == OB_ERR_BUFFER_SHORT) << "cut " << cut << ": " << ret;
    }
  }
}

// The cases lie on or just beyond each limit. A text that is too long is refused and not
// shortened; a server count that is too high is lowered to 16 instead.
TEST(MemberWire, FieldLimitsOfTheReplies) {
  struct Case {
    const char* name;
    std::string kind, json;
    int expected;
  };
  // The two jumpkey errors differ. A stated length of 400 is within the limit of 512 but only two
  // bytes follow, which is a short buffer; 513 bytes are all present but exceed the limit, which
  // is -1.
  const Case cases[] = {
      {"a failed login carries only its result", "login", R"({"result": 8})", 0},
      {"account name of 65 bytes", "login", R"({"name": ")" + std::string(65, 'n') + R"("})", -1},
      {"session id of 64 bytes", "login", R"({"session": ")" + std::string(64, 's') + R"("})", 0},
      {"jumpkey longer than the rest", "login", R"({"jumpkey_hex": "0011", "jumpkey_len": 400})",
       OB_ERR_BUFFER_SHORT},
      {"jumpkey of 513 bytes", "login", R"({"jumpkey_hex": ")" + std::string(2 * 513, 'a') + R"("})", -1},
      {"avatar URL of 129 bytes", "login", R"({"avatar": ")" + std::string(129, 'u') + R"("})", -1},
      {"nickname of 65 bytes", "user_info", R"({"nickname": ")" + std::string(65, 'k') + R"("})", -1},
      {"a 32-byte text of 33", "user_info", R"({"texts": ["a", ")" + std::string(33, 't') + R"(", "c"]})",
       -1},
      {"17 servers count as 16", "server_list",
       R"({"count": 17, "servers": )" + [] {
         std::string s = "[";
         for (int i = 0; i < 16; ++i) s += std::string(i ? "," : "") + R"(["127.0.0.1", 1])";
         return s + "]";
       }() + "}",
       0},
      {"a dotted text of 32 characters", "server_list",
       R"({"servers": [[")" + std::string(32, '1') + R"(", 1]]})", -1},
      {"no dotted address", "server_list", R"({"servers": [["localhost", 1]]})", -1},
  };
  for (const Case& c : cases) {
    const std::string bytes = reply(c.kind, c.json);
    s8 result = 0;
    int ret = 0;
    member_login_values lv;
    member_user_info_values uv;
    member_server_list sl;
    if (c.kind == "login") ret = member_read_login_reply(bytes.data(), static_cast<u32>(bytes.size()), &result, &lv);
    if (c.kind == "user_info") ret = member_read_user_info_reply(bytes.data(), static_cast<u32>(bytes.size()), &result, &uv);
    if (c.kind == "server_list") {
      ret = member_read_server_list_reply(bytes.data(), static_cast<u32>(bytes.size()), &sl);
      // The only server-list case expected to succeed is the one with 17, which is why 16 can be
      // fixed here. A new successful case with another count would need its own expected number.
      if (ret == 0) {
        EXPECT_EQ(sl._count, 16u) << c.name;
      }
    }
    EXPECT_EQ(ret, c.expected) << c.name;
  }
}

// Names that are absent leave zeros and empty text. has_ret tells an explicit "ret=0" from no ret
// at all, as the value is 0 in both.
TEST(MemberWire, MembershipTextValues) {
  struct Case {
    std::string text;
    u32 has_ret;
    s32 ret;
    u32 vip, level;
    std::string expire;
    u32 vas;
  } cases[] = {
      {"isvip=1&level=3&expire=2027-01-31&vas_type=3", 0, 0, 1, 3, "2027-01-31", 3},
      {"ret=5&isvip=1", 1, 5, 1, 0, "", 0},
      {"ret=0&isvip=0&level=7", 1, 0, 0, 7, "", 0},
      {"level=2&expire=" + std::string(40, 'e'), 0, 0, 0, 2, std::string(31, 'e'), 0},
      {"", 0, 0, 0, 0, "", 0},
      {"isvip", 0, 0, 0, 0, "", 0},  // a name at the very end has an empty value
  };
  for (const Case& c : cases) {
    member_vip_values v;
    // The struct is not initialised here, so the parser must set all its fields itself, even for
    // an empty text.
    ASSERT_EQ(member_parse_vip_text(c.text.data(), static_cast<u32>(c.text.size()), &v), 0);
    EXPECT_EQ(v._has_ret, c.has_ret) << c.text;
    EXPECT_EQ(v._ret, c.ret) << c.text;
    EXPECT_EQ(v._is_vip, c.vip) << c.text;
    EXPECT_EQ(v._vip_level, c.level) << c.text;
    EXPECT_EQ(std::string(v._expire), c.expire) << c.text;
    EXPECT_EQ(v._vas_type, c.vas) << c.text;
  }
}

TEST(MemberPassword, DoubleDigestAndItsEncryptionMatchPython) {
  int status = -1;
  // The client hands the protocol the MD5 text of the password.
  const std::string md5_text = nbtest::run_command(
      "python3 -c 'import hashlib;print(hashlib.md5(b\"secret\").hexdigest(),end=\"\")'", &status);
  ASSERT_EQ(md5_text.size(), 32u);
  // Room for 32 digits and the terminating zero; the cipher below likewise needs 64 and one.
  char twice[33];
  member_double_md5(md5_text.data(), twice);
  EXPECT_EQ(std::string(twice), nbtest::run_command(
      "python3 -c 'import hashlib;print(hashlib.md5(hashlib.md5(b\"secret\").hexdigest().encode())"
      ".hexdigest(),end=\"\")'", &status));
  // These pad digits give a first half of 31 hexadecimal digits: it is sent with a leading 0.
  const char* pad = "DAA66D2C7DDF743F";
  char cipher[65];
  // The first 8 pad digits go behind the first half of the digest and the other 8 behind the
  // second half, and the two results are written one after the other.
  ASSERT_EQ(member_rsa(twice, pad, MEMBER_DEFAULT_MODULUS, cipher), 0);
  const std::string expected = nbtest::run_command(
      std::string("python3 -c 'N=int(\"") + MEMBER_DEFAULT_MODULUS + "\",16);d=\"" + twice +
          "\";p=\"" + pad + "\";print(\"%032X%032X\"%(pow(int(d[:16]+p[:8],16),65537,N),"
          "pow(int(d[16:]+p[8:],16),65537,N)),end=\"\")'", &status);
  EXPECT_EQ(std::string(cipher), expected);
  EXPECT_EQ(cipher[0], '0');
  // A modulus is refused when it is not hexadecimal, when it is zero, and when it has 33 digits,
  // one more than the 32 that each half of the cipher can show.
  EXPECT_EQ(member_rsa(twice, pad, "XYZ", cipher), -1);
  EXPECT_EQ(member_rsa(twice, pad, "0", cipher), -1);
  EXPECT_EQ(member_rsa(twice, pad, std::string(33, '1').c_str(), cipher), -1);

  // Pads: the test's digits when set, else 16 upper-case digits from the random source.
  char a[16], b[16];
  member_set_test_pad_digits(pad);
  ASSERT_EQ(member_pad_digits(a), 0);
  EXPECT_EQ(std::string(a, 16), pad);
  // Null turns the random source back on, and also keeps the fixed digits from reaching later
  // tests in the process.
  member_set_test_pad_digits(nullptr);
  ASSERT_EQ(member_pad_digits(a), 0);
  ASSERT_EQ(member_pad_digits(b), 0);
  // Two random draws of 16 hexadecimal digits agree by chance about once in 2^64, so equal pads
  // mean that the source is not random.
  EXPECT_NE(std::string(a, 16), std::string(b, 16));
  for (char c : std::string(a, 16)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
}

}  // namespace
