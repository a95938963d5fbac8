// The cloud XML server's screenshot and play-URL replies read from response files (plain and
// gzipped): root and reply-id checks, the result, required attributes, the screenshot count,
// picture files named by the GCID asked (a "g" of "../x" names none), the URL element that the
// video type picks, segment files, the inflate bound; the cloud link rewrite.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "interface/ob_gz.h"
#include "kom/em_common/em_webpage.h"
#include "kom/nubisk/nb_protocal_reply.h"
#include "kom/nubisk/nb_setting.h"
#include "kom/settings/em_settings.h"
#include "kom/nubisk/nb_protocal_xml.h"
#include "nb_fake_servers.h"
#include "nb_test_support.h"

namespace {

// Room for 64 bytes beyond the input is kept because gzip adds its own framing, so a short text
// can come out longer than it went in. The encoder reports the real length in n, and the string is
// cut to that length before it is used as a file.
std::string gzip_of(const std::string& data) {
  std::string out(data.size() + 64, '\0');
  u32 n = 0;
  EXPECT_EQ(ob_gz_encode_buffer(data.data(), static_cast<u32>(data.size()), out.data(), static_cast<u32>(out.size()), &n), 0);
  out.resize(n);
  return out;
}

// Wraps body in the root and Command elements that the readers check. The text goes in as it
// stands, so a body must already be valid XML. The result is the Command's own attribute: "0" is
// success, and the case that passes "2" expects the reader to return 2.
std::string reply(const char* id, const std::string& body, const char* result = "0") {
  return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<NubiskProtocol Version=\"1.0\">\r\n\t\t<Command id=\"") +
         id + "\" result=\"" + result + "\" message=\"m\">\r\n" + body + "\t\t</Command>\r\n</NubiskProtocol>\r\n";
}

// The hex spellings of the two ids that the tests build as bytes: 0 to 19 (last byte 0x13) and 255
// down to 236 (last byte 0xEC). They must change together with those loops, or the expected
// picture names no longer match.
const char kG0[] = "000102030405060708090A0B0C0D0E0F10111213";
const char kG1[] = "FFFEFDFCFBFAF9F8F7F6F5F4F3F2F1F0EFEEEDEC";

TEST(NbProtocolReply, ScreenshotRepliesTable) {
  u8 gcids[40];
  for (int i = 0; i < 20; ++i) gcids[i] = static_cast<u8>(i), gcids[20 + i] = static_cast<u8>(255 - i);
  // The second entry has a nonzero ret and no bigshot_url, so this text also shows that an entry's
  // own result is handed on while the call returns 0, and that a missing picture address comes out
  // as an empty string.
  const std::string entries = std::string("<GcidInfoList list_num=\"2\">") + "<Gcid ret=\"0\" g=\"" + kG0 +
                              "\" section=\"1\" section_type=\"3\" smallshot_url=\"http://p/s0.jpg\" bigshot_url=\"http://p/b0.jpg\"/>" +
                              "<Gcid ret=\"4\" g=\"" + std::string(kG1) + "\" section_type=\"5\" smallshot_url=\"http://p/s1.jpg\"/>" +
                              "</GcidInfoList>";
  // A picture_size of 0 takes smallshot_url and 1 takes bigshot_url. The list_num is held against
  // the two ids asked, so 3 fails the whole call, whereas a bad entry fails by itself: the one
  // with "../x" gets no file name and NB_ERR_EMPTY_ATTRIBUTE, and the call still returns 0. The
  // last body holds EM_OUTSIDE_FILE_MAX_SIZE spaces plus the envelope, so it inflates past the
  // bound.
  struct Case {
    const char* what;
    std::string file;
    u32 zipped, picture_size;
    s32 ret;
    std::vector<nb_screenshot_entry> want;
  } const cases[] = {
      {"two entries, small shots", reply("screenshot_resp", entries), 0, 0, 0,
       {{0, 3, "http://p/s0.jpg", std::string("/pics/") + kG0 + ".jpg"}, {4, 5, "http://p/s1.jpg", std::string("/pics/") + kG1 + ".jpg"}}},
      {"gzipped, big shots", gzip_of(reply("screenshot_resp", entries)), 1, 1, 0,
       {{0, 3, "http://p/b0.jpg", std::string("/pics/") + kG0 + ".jpg"}, {4, 5, "", std::string("/pics/") + kG1 + ".jpg"}}},
      {"another count", reply("screenshot_resp", "<GcidInfoList list_num=\"3\"/>"), 0, 0, NB_ERR_SCREENSHOT_COUNT, {}},
      {"a g that climbs out", reply("screenshot_resp", std::string("<GcidInfoList list_num=\"2\"><Gcid ret=\"0\" g=\"../x\"/>") +
                                   "<Gcid ret=\"\" g=\"" + kG1 + "\"/></GcidInfoList>"),
       0, 0, 0, {{NB_ERR_EMPTY_ATTRIBUTE, 0, "", ""}, {NB_ERR_EMPTY_ATTRIBUTE, 0, "", ""}}},
      {"wrong root", "<Other><Command id=\"screenshot_resp\"/></Other>", 0, 0, NB_ERR_BAD_REPLY, {}},
      {"wrong reply id", reply("nbtasklist_resp", entries), 0, 0, NB_ERR_BAD_REPLY, {}},
      {"a nonzero result", reply("screenshot_resp", entries, "2"), 0, 0, 2, {}},
      {"gzip inflating past 16 MiB", gzip_of(reply("screenshot_resp", std::string(EM_OUTSIDE_FILE_MAX_SIZE, ' '))), 1, 0, -1, {}},
  };
  nbtest::TempDir dir;
  for (const Case& c : cases) {
    const std::string f = dir.file("resp.xml");
    ASSERT_TRUE(nbtest::write_file(f, c.file));
    std::vector<nb_screenshot_entry> got;
    s32 status = -99;
    EXPECT_EQ(nb_parse_resp_screenshot(f.c_str(), c.zipped, gcids, 2, c.picture_size, "/pics", &got, &status), c.ret) << c.what;
    // What a failed call leaves in got is not tested, so the error cases end at the return value.
    if (c.ret != 0) continue;
    // Stops the test on a size mismatch, since the loop below indexes the expected entries by the
    // size of got.
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].result, c.want[i].result) << c.what << " " << i;
      EXPECT_EQ(got[i].section_type, c.want[i].section_type) << c.what << " " << i;
      EXPECT_EQ(got[i].url, c.want[i].url) << c.what << " " << i;
      EXPECT_EQ(got[i].file, c.want[i].file) << c.what << " " << i;
    }
  }
}

TEST(NbProtocolReply, PlayUrlRepliesTakeTheVideoTypesElement) {
  // All three URL elements stand in one body with different times and addresses, so a wrong pick
  // shows in both values. The segment list is expected alike for each of the three types.
  const std::string body = std::string(
      "<play_url video_time=\"10\" normal_url=\"http://v/play\" normal_filesize=\"1\"/>"
      "<ts_url video_time=\"20\" normal_url=\"http://v/ts\"/>"
      "<mp4_url video_time=\"30\" normal_bit_rate=\"700\" normal_filesize=\"123456789012\" normal_url=\"http://v/mp4\" "
      "high_bit_rate=\"\" high_filesize=\"99\" high_url=\"http://v/hi\"/>"
      "<fpfilelist list_num=\"2\"><file filesize=\"5\" cid=\"") + kG0 + "\" gcid=\"" + kG1 +
      "\" bit_rate=\"6\" video_time=\"7\" url=\"http://v/f0\" section=\"x\"/>"
      "<file filesize=\"8\" cid=\"" + kG0 + "\" gcid=\"" + kG1 + "\" bit_rate=\"9\" video_time=\"10\" url=\"http://v/f1\"/></fpfilelist>";
  nbtest::TempDir dir;
  const std::string f = dir.file("vod.xml");
  struct Case {
    u32 video_type;
    u32 video_time;
    const char* url;
  } const cases[] = {{4, 30, "http://v/mp4"}, {2, 20, "http://v/ts"}, {1, 10, "http://v/play"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(nbtest::write_file(f, reply("getplayurl_resp", body)));
    // Zeroed for each case because the reader skips empty values: a field it leaves alone must
    // read 0 below, not a value of the case before.
    t_enb_vod_url_resp resp{};
    std::vector<t_enb_vod_segment> segs;
    s32 status = -1;
    ASSERT_EQ(nb_parse_resp_vod_url(f.c_str(), 0, c.video_type, &resp, &segs, &status), 0) << c.video_type;
    EXPECT_EQ(resp._video_time, c.video_time);
    EXPECT_STREQ(resp._normal_url, c.url);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(resp._segment_num, 2u);
    // The second segment is checked to show that the reader moves on through the list. Its gcid
    // starts with 0xFF and its cid with 0x00, so swapped ids would be noticed.
    EXPECT_EQ(segs[1]._file_size, 8u);
    EXPECT_EQ(segs[1]._gcid[0], 0xFF);
    EXPECT_STREQ(segs[1]._url, "http://v/f1");
    if (c.video_type == 4) {
      // The size 123456789012 does not fit in 32 bits, so a reader that narrows it would fail
      // here.
      EXPECT_EQ(resp._normal_file_size, 123456789012ull);
      EXPECT_EQ(resp._high_bit_rate, 0u) << "an empty value is skipped";
      EXPECT_EQ(resp._high_file_size, 99u);
    }
  }
  ASSERT_TRUE(nbtest::write_file(f, reply("getplayurl_resp", "<fpfilelist list_num=\"1\"><file filesize=\"5\" url=\"\"/></fpfilelist>")));
  t_enb_vod_url_resp resp{};
  std::vector<t_enb_vod_segment> segs;
  // A segment that lacks required values fails the whole call instead of being dropped. The null
  // status pointer shows that a caller may leave that output out.
  EXPECT_EQ(nb_parse_resp_vod_url(f.c_str(), 0, 4, &resp, &segs, nullptr), NB_ERR_EMPTY_ATTRIBUTE);
}

TEST(NbProtocolReply, CloudLinkRewriteTable) {
  // A link is rewritten when its host is the public one and fid, h and f are all there: h becomes
  // the host, f the path, and fid and any size stay as parameters, so the first row loses x and t.
  // The rows without f, with another host or without fid come back unchanged.
  struct Case {
    const char* in;
    const char* out;
  } const cases[] = {
      {"http://dl.example/get?x=1&fid=AB12&size=3&h=10.0.0.1&f=film.mkv&t=9", "http://10.0.0.1/film.mkv?fid=AB12&size=3"},
      {"http://dl.example/get?fid=AB&f=a.avi&h=h.ex", "http://h.ex/a.avi?fid=AB"},
      {"http://dl.example/get?fid=AB&h=h.ex", "http://dl.example/get?fid=AB&h=h.ex"},
      {"http://other.example/get?fid=AB&h=h&f=f", "http://other.example/get?fid=AB&h=h&f=f"},
      {"http://dl.example/get?h=h&f=f", "http://dl.example/get?h=h&f=f"},
  };
  for (const Case& c : cases) EXPECT_EQ(nb_rewrite_cloud_url(c.in, "dl.example"), c.out) << c.in;
  EXPECT_EQ(nb_rewrite_cloud_url(cases[0].in, ""), cases[0].in) << "no public host set";
}

}  // namespace

namespace {

TEST(NbSetting, ServerUrlsAndThePublicHostComeFromTheSettings) {
  // The defaults are read before this test sets anything; after the first set call the command
  // server would no longer answer with them.
  EXPECT_EQ(nb_server_url(NB_SERVER_XML), "http://localhost:80/");
  EXPECT_EQ(nb_public_download_host(), "localhost");
  ASSERT_EQ(em_settings_set_str_item("nubisk.cmd_server_host", "127.0.0.1"), 0);
  ASSERT_EQ(em_settings_set_int_item("nubisk.cmd_server_port", 40123), 0);
  EXPECT_EQ(nb_server_url(NB_SERVER_CMD), "http://127.0.0.1:40123/");
  // The XML server keeps its own host and port, so setting the command server's pair must not
  // reach it.
  EXPECT_EQ(nb_server_url(NB_SERVER_XML), "http://localhost:80/");
  // 70000 is above the highest port, 65535. The port then falls back to the default 80, not to the
  // 40123 set before, and the host setting still holds.
  ASSERT_EQ(em_settings_set_int_item("nubisk.cmd_server_port", 70000), 0);
  EXPECT_EQ(nb_server_url(NB_SERVER_CMD), "http://127.0.0.1:80/") << "a port out of range";
}

}  // namespace

namespace {

// The screenshot and play-URL commands go to the fake XML server gzipped; it checks and logs
// them and answers gzipped fixtures, which the readers take from the response file.
TEST(NbProtocolReply, CommandsAndRepliesThroughTheFakeXmlServer) {
  const std::string g0 = kG0, g1 = kG1;
  const std::string shot = reply("screenshot_resp", "<GcidInfoList list_num=\"2\"><Gcid ret=\"0\" g=\"" + g0 +
                                                         "\" section_type=\"2\" smallshot_url=\"http://p/a.jpg\"/><Gcid ret=\"0\" g=\"" +
                                                         g1 + "\" section_type=\"2\" smallshot_url=\"http://p/b.jpg\"/></GcidInfoList>");
  const std::string vod = reply("getplayurl_resp", "<play_url video_time=\"9\" normal_url=\"http://v/p\"/>");
  // The replies hold quotes and line ends, so they must be escaped before they go into the JSON
  // script, which maps a command id to its list of replies.
  const auto quoted = nbfake::json_string;
  nbfake::Server fake("fake_cloud_xml_server.py",
                      "{\"screenshot_req\": [" + quoted(shot) + "], \"getplayurl_req\": [" + quoted(vod) + "]}");
  ASSERT_GT(fake.port, 0);
  // The name holds a quote and a "<" so that it has to be escaped in the XML attribute on its way
  // to the server.
  nb_xml_session s{77, "a\"<b", "", 1, 0, 16777343u, 2, 2};
  u8 gcids[40];
  for (int i = 0; i < 20; ++i) gcids[i] = static_cast<u8>(i), gcids[20 + i] = static_cast<u8>(255 - i);
  std::string body(16384, '\0');
  u32 n = 0;
  ASSERT_EQ(nb_build_req_screenshot(&s, gcids, 2, 1, body.data(), 16384, &n), 0);
  nbtest::TempDir dir;
  const std::string f = dir.file("resp.xml");
  // Posts the n bytes that the builder wrote and not the whole 16 KiB buffer, whose rest is
  // filler.
  ASSERT_TRUE(nbtest::write_file(f, nbfake::post(fake.port, body.substr(0, n))));
  std::vector<nb_screenshot_entry> entries;
  s32 status = -1;
  ASSERT_EQ(nb_parse_resp_screenshot(f.c_str(), 1, gcids, 2, 0, dir.path().c_str(), &entries, &status), 0);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].url, "http://p/b.jpg");
  EXPECT_EQ(entries[1].file, dir.path() + "/" + g1 + ".jpg");
  t_enb_vod_url_req req{};
  req._video_type = 1;
  ASSERT_EQ(nb_build_req_vod_url(&s, &req, 1, body.data(), 16384, &n), 0);
  ASSERT_TRUE(nbtest::write_file(f, nbfake::post(fake.port, body.substr(0, n))));
  t_enb_vod_url_resp resp{};
  std::vector<t_enb_vod_segment> segs;
  ASSERT_EQ(nb_parse_resp_vod_url(f.c_str(), 1, 1, &resp, &segs, &status), 0);
  EXPECT_STREQ(resp._normal_url, "http://v/p");
  const std::vector<std::string> log = fake.log();
  ASSERT_EQ(log.size(), 2u);
  // Both posts are done by now, so the log has one line for each command; a line with an "error"
  // key fails the test.
  for (const std::string& line : log) EXPECT_EQ(line.find("\"error\""), std::string::npos) << line;
  // The logged name has its quote and "<" back, the quote escaped once more for JSON, so the XML
  // escaping was undone correctly by the server's parser.
  EXPECT_NE(log[0].find("\"command\": \"screenshot_req\", \"user\": {\"id\": \"77\", \"name\": \"a\\\"<b\""), std::string::npos)
      << log[0];
  EXPECT_NE(log[0].find("{\"element\": \"Gcid\", \"g\": \"" + g1 + "\"}"), std::string::npos) << log[0];
  EXPECT_NE(log[1].find("\"video_type\": \"1\""), std::string::npos) << log[1];
}

}  // namespace
