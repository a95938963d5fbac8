// The cloud XML server's four commands byte for byte before gzip (a fixed session), their gzip
// framing read back by Python's gzip, the screenshot command's room per GCID, attribute values
// escaped, and the file-type suffix table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kom/nubisk/nb_protocal_xml.h"
#include "nb_test_support.h"

namespace {

const char kHead[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<NubiskProtocol Version=\"1.0\">\r\n";
// These values must match session() below, since each expected command contains this line.
const char kUser[] =
    "\t\t<user id=\"4200000001\" name=\"ann\" newno=\"\" vip_level=\"2\" net=\"0\" ip=\"16777343\" key=\"\" from=\"2\"/>\r\n";
// The closing root tag is indented by two tabs although the opening one is not. The comparison is
// by bytes, so this stays as it is.
const char kTail[] = "\t\t</Command>\r\n\t\t</NubiskProtocol>\r\n";

// The user id 4200000001 fits an unsigned 32-bit number but not a signed one, so printing it as
// signed would change the text.
nb_xml_session session() { return nb_xml_session{4200000001ull, "ann", "", 2, 0, 16777343u, 2, 1}; }

// The text a builder writes into a 16 KiB body.
template <class Build>
std::string text_of(Build build) {
  std::string body(16384, '\0');
  u32 n = 0;
  EXPECT_EQ(build(body.data(), &n), 0);
  return body.substr(0, n);
}

TEST(NbProtocolXml, CommandsByteForByte) {
  const nb_xml_session s = session();
  std::string body(16384, '\0');
  u32 n = 0;
  // The request's order differs from that of the XML: 0 is sent as fileattribute, 1 as type, 20 as
  // offset and 1500 as num. The space before "=" after fileattribute is part of the expected
  // bytes.
  const t_enb_task_list_req list{0, 1, 20, 1500, nullptr, nullptr};
  EXPECT_EQ(text_of([&](char* b, u32* len) { return nb_build_req_task_ls(&s, &list, 0, b, 16384, len); }),
            std::string(kHead) + "\t\t<Command id=\"nbtasklist_req\">\r\n" + kUser +
                "\t\t<info offset=\"20\" num=\"1500\" type=\"1\" fileattribute =\"0\"/>\r\n" + kTail);
  // The task id 987654321012 needs more than 32 bits, so a narrowing print would show up here.
  const t_enb_bt_file_list_req bt{987654321012ull, 3, 0, 0, 500, nullptr, nullptr};
  EXPECT_EQ(text_of([&](char* b, u32* len) { return nb_build_req_bt_task_ls(&s, &bt, 0, b, 16384, len); }),
            std::string(kHead) + "\t\t<Command id=\"getbtlist_req\">\r\n" + kUser + "\t\t<bttask>\r\n" +
                "\t\t<maintask id=\"987654321012\" filter=\"0\" type=\"0\" offset=\"0\" num=\"500\" fileattribute =\"3\"/>\r\n" +
                "\t\t</bttask>\r\n" + kTail);
  u8 gcids[40];
  // The products pass 255 and wrap: i = 36 gives 252 (FC) and i = 37 gives 259, kept as 03, which
  // is where the second id reads FC030A11.
  for (int i = 0; i < 40; ++i) gcids[i] = static_cast<u8>(i * 7);
  EXPECT_EQ(text_of([&](char* b, u32* len) { return nb_build_req_screenshot(&s, gcids, 2, 0, b, 16384, len); }),
            std::string(kHead) + "\t\t<Command id=\"screenshot_req\">\r\n" + kUser + "\t\t<Content section_type=\"1\"/>\r\n" +
                "\t\t<Gcidlist>\r\n<Gcid  g=\"00070E151C232A31383F464D545B626970777E85\" />\r\n" +
                "<Gcid  g=\"8C939AA1A8AFB6BDC4CBD2D9E0E7EEF5FC030A11\" />\r\n</Gcidlist>\r\n" + kTail);
  // Two ids at 64 bytes each need 128, so a buffer of 127 is refused.
  EXPECT_EQ(nb_build_req_screenshot(&s, gcids, 2, 0, body.data(), 127, &n), -1) << "64 bytes of room per GCID";
  t_enb_vod_url_req vod{};
  vod._device_width = 1280;
  vod._device_height = 720;
  vod._video_type = 3;  // sent as 1
  vod._file_size = 123456789012ull;
  // Different fill bytes for the two ids make a swap of cid and gcid visible in the text.
  std::memset(vod._cid, 0xAB, 20);
  std::memset(vod._gcid, 0x01, 20);
  vod._max_segment_num = 9;
  // The attribute name dev_hight is matched as spelled here; a corrected spelling in the builder
  // would fail this test.
  EXPECT_EQ(text_of([&](char* b, u32* len) { return nb_build_req_vod_url(&s, &vod, 0, b, 16384, len); }),
            std::string(kHead) + "\t\t<Command id=\"getplayurl_req\">\r\n" + kUser + "\t\t<content gcid=\"" +
                "0101010101010101010101010101010101010101\" cid=\"" +
                "ABABABABABABABABABABABABABABABABABABABAB\" dev_width=\"1280\" dev_hight=\"720\" section_type=\"1\" "
                "filesize=\"123456789012\" max_fpfile_num=\"9\" video_type=\"1\" />\r\n" + kTail);
}

TEST(NbProtocolXml, EscapedValuesAndGzipFraming) {
  nb_xml_session s = session();
  s.name = "a\"<&>b";
  std::string body(16384, '\0');
  u32 n = 0;
  const t_enb_task_list_req list{0, 0, 0, 1500, nullptr, nullptr};
  ASSERT_EQ(nb_build_req_task_ls(&s, &list, 0, body.data(), 16384, &n), 0);
  // A copy is taken because the gzipped build below writes into the same buffer.
  const std::string plain = body.substr(0, n);
  EXPECT_NE(plain.find("name=\"a&quot;&lt;&amp;&gt;b\" newno"), std::string::npos) << plain;
  ASSERT_EQ(nb_build_req_task_ls(&s, &list, 1, body.data(), 16384, &n), 0);
  nbtest::TempDir dir;
  ASSERT_TRUE(nbtest::write_file(dir.file("body.gz"), body.substr(0, n)));
  int status = 0;
  // Python's gzip is a second, independent reader of the framing. It writes through stdout.buffer,
  // so the CR LF pairs reach the comparison as raw bytes.
  const std::string out = nbtest::run_command(
      "python3 -c 'import gzip,sys; sys.stdout.buffer.write(gzip.open(sys.argv[1]).read())' " + dir.file("body.gz"), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, plain);
}

TEST(NbProtocolXml, FileTypeSuffixTable) {
  struct Case {
    u32 code;
    const char* suffix;
  } const cases[] = {{0, ""}, {1, "wmv"}, {3, "rmvb"}, {9, "mkv"}, {13, "w3g"}, {19, "ram"}, {21, "mpe"}, {23, "ts"}, {24, ""}};
  for (const Case& c : cases) {
    // The buffer starts as "x" so that codes 0 and 24 pass only if the function really writes an
    // empty string.
    char suffix[16] = "x";
    nb_pt_file_type_to_file_suffix(c.code, suffix);
    EXPECT_STREQ(suffix, c.suffix) << c.code;
  }
}

}  // namespace
