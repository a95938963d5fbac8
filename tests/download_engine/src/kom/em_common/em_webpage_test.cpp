// The page scan over page files: links found in text and in hrefs once each, the completion of
// links without a scheme, https links kept, other schemes dropped, the 1,023-character bound,
// the special sites' scans and names, the result's groups and name order, and the page file's
// own checks (empty, not HTML, gzip, the inflate bound).
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/base_codec.h"
#include "interface/ob_gz.h"
#include "kom/em_common/em_link.h"
#include "kom/em_common/em_webpage.h"
#include "nb_test_support.h"

namespace {

// Writes small page files, scans them and compares the links that come back. A page body goes
// through scan, which adds the HTML mark and writes a new file, then through scan_file, which
// makes the engine call, copies the records into plain values and frees them. Results are compared
// as whole vectors, so the order of the records is checked along with their content. Settings and
// the eD2k parser are scripted for each test by the fixture.
const char kHex[] = "0123456789ABCDEF0123456789ABCDEF01234567";

// Settings by key; a test fills in what it needs, and SetUp empties the map so that nothing
// carries over.
std::map<std::string, std::string> g_settings;
int read_setting(const char* key, char* buffer) {
  const auto it = g_settings.find(key);
  if (it == g_settings.end()) return -1;
  std::strcpy(buffer, it->second.c_str());
  return 0;
}

int fake_ed2k(const char* link, t_kom_ed2k_url_info* info) {
  if (std::strncmp(link, "ed2k://|file|", 13) != 0) return 99;
  const char* name = link + 13;
  // The name runs from the end of the 13-character prefix to the next bar; without that bar the
  // link is refused.
  const char* bar = std::strchr(name, '|');
  if (bar == nullptr) return 99;
  // Copies no terminator, so the name ends correctly only when the caller passes a zeroed record.
  std::memcpy(info->_file_name, name, static_cast<size_t>(bar - name));
  info->_file_size = 1000;
  // The id follows the first letter of the name, so e.bin and v.mkv in the group test have
  // different ids.
  for (int i = 0; i < 16; ++i) info->_file_id[i] = static_cast<u8>(name[0] + i);
  return 0;
}

// Builds a brevand link: the URL between "AA" and "ZZ", then base64.
std::string brevand(const std::string& url) {
  const std::string wrapped = "AA" + url + "ZZ";
  std::string text(ob_base64_encoded_size(static_cast<u32>(wrapped.size())), '\0');
  ob_base64_encode(reinterpret_cast<const u8*>(wrapped.data()), static_cast<u32>(wrapped.size()), text.data());
  // Trims the string to the encoded text, since the size asked for above may exceed it.
  text.resize(std::strlen(text.c_str()));
  return "brevand://" + text;
}

std::string gzip_of(const std::string& data) {
  // The extra 64 bytes leave room for the gzip header and trailer, which make a very short input
  // grow.
  std::string out(data.size() + 64, '\0');
  u32 n = 0;
  EXPECT_EQ(ob_gz_encode_buffer(data.data(), static_cast<u32>(data.size()), out.data(), static_cast<u32>(out.size()), &n), 0);
  out.resize(n);
  return out;
}

// The part of a record that the tests compare; class and size are left out.
struct Found {
  std::string url;
  u32 type;
  std::string name;
  bool operator==(const Found&) const = default;
};
// Lets a failed comparison print the links in readable form.
std::ostream& operator<<(std::ostream& os, const Found& f) {
  return os << "{" << f.url << ", " << f.type << ", " << f.name << "}";
}

// Both hooks are global to the process, so they are installed before each test and removed after
// it, even when a check in the test fails.
class EmWebpage : public ::testing::Test {
 protected:
  void SetUp() override {
    g_settings.clear();
    em_link_set_setting_reader(read_setting);
    em_link_set_ed2k_parser(fake_ed2k);
  }
  void TearDown() override {
    em_link_set_setting_reader(nullptr);
    em_link_set_ed2k_parser(nullptr);
  }
  // Scans the page file (written first unless it is null) for the page URL.
  s32 scan_file(const std::string& path, const std::string& url, std::vector<Found>* out) {
    u32 count = 0;
    t_enb_downloadable_url* records = nullptr;
    const s32 ret = em_get_downloadable_url_from_webpage(path.c_str(), url.c_str(), &count, &records);
    // Cleared first because callers pass the same vector to several scans.
    out->clear();
    // Copies the texts into strings, which must happen before the record array is freed.
    for (u32 i = 0; i < count; ++i) out->push_back({records[i]._url, records[i]._url_type, records[i]._name});
    if (count == 0) {
      // With no links found there must be no array either, so a caller has nothing to release.
      EXPECT_EQ(records, nullptr);
    }
    // The engine call hands over the array, and it is released with free. A null pointer is fine
    // here.
    std::free(records);
    return ret;
  }
  std::vector<Found> scan(const std::string& body, const std::string& url = "http://host/d/p.html") {
    // A new file for each scan, because a scan may rewrite its page file.
    const std::string path = dir.file("page" + std::to_string(++pages));
    // The mark in front makes the page count as HTML; without it the scan would refuse the file.
    EXPECT_TRUE(nbtest::write_file(path, "<!DOCTYPE html>" + body));
    std::vector<Found> out;
    EXPECT_EQ(scan_file(path, url, &out), 0);
    return out;
  }
  nbtest::TempDir dir;
  int pages = 0;
};

// Each row is a page of its own with its own page URL. Expected links stand in result order, not
// page order: a torrent comes before an archive although the archive's link is first on the page.
TEST_F(EmWebpage, LinksOfAPageTable) {
  const std::string magnet = std::string("magnet:?xt=urn:btih:") + kHex + "&dn=first.avi";
  // The scheme scan matches its header as written, the href scan in any case.
  const std::string magnet2 = std::string("MAGNET:?xt=urn:btih:") + kHex + "&dn=second.avi";
  std::string dirs;
  while (dirs.size() < 1023 - 12 - 5) dirs += "d/";
  dirs.resize(1023 - 12 - 5);
  // Keeps the slash before the file name if the lengths above are ever changed to leave an odd
  // count.
  if (dirs.back() != '/') dirs.back() = '/';
  const std::string long_path = "http://h.ex/" + dirs + "x.zip";
  const std::string too_long = "http://h.ex/" + dirs + "yy.zip";
  // Scheme and host alone are 7 + 60 + 8 = 75 characters, over the bound of 63 for a base.
  const std::string long_base = "http://" + std::string(60, 'b') + ".example/p.html";
  struct Case {
    const char* what;
    std::string body;
    std::string page_url;
    std::vector<Found> want;
  };
  // Kept URLs are not always the page's text: %7C in an eD2k link becomes a bar, and the magnet
  // link loses its tr part.
  const std::vector<Case> cases = {
      {"in text and in an href: once", "get http://h.ex/a.zip now <a href=\"http://h.ex/a.zip\">a</a>", "http://host/p.html",
       {{"http://h.ex/a.zip", 0, "a.zip"}}},
      {"a magnet link and an href to its hash: the scheme scan's record",
       "<a href=\"" + magnet2 + "\">x</a> " + magnet + " ", "http://host/p.html",
       {{magnet, 4, "first.avi"}}},
      {"a path from the page's scheme and host", "<a href=\"/d/x.zip\">", "http://host:8080/p/q.html?a=/b",
       {{"http://host:8080/d/x.zip", 0, "x.zip"}}},
      {"a relative path from the page's directory", "<a href=\"a.zip\"><a href=\"t.torrent\">", "http://host/d/p.html?x=/y/",
       {{"http://host/d/t.torrent", 5, "t.torrent"}, {"http://host/d/a.zip", 0, "a.zip"}}},
      {"a host-relative link takes the page's scheme", "<a href=\"//cdn/a.zip\">", "http://host/p.html",
       {{"http://cdn/a.zip", 0, "a.zip"}}},
      {"a page URL without a path is its own base", "<a href=\"a.zip\">", "http://host",
       {{"http://host/a.zip", 0, "a.zip"}}},
      {"a base over 63 characters completes nothing", "<a href=\"/a.zip\"><a href=\"http://h.ex/b.zip\">", long_base,
       {{"http://h.ex/b.zip", 0, "b.zip"}}},
      {"https hrefs are kept as written", "<a href=\"https://h.ex/a.zip\"><a href=\"HTTPS://h.ex/t.torrent\">", "http://host/p.html",
       {{"HTTPS://h.ex/t.torrent", 5, "t.torrent"}, {"https://h.ex/a.zip", 0, "a.zip"}}},
      {"other schemes give nothing", "<a href=\"mms://h.ex/a.wmv\"><a href=\"javascript:x('a.zip')\"><a href=\"x:a.zip\">",
       "http://host/p.html", {}},
      {"a 1,023-character link is kept, 1,024 skipped",
       " " + long_path + " " + too_long + " <a href=\"" + too_long + "\">", "http://host/p.html",
       {{long_path, 0, "x.zip"}}},
      {"pages and pages with queries are not files", " http://h.ex/a.htm http://h.ex/b.html?x.zip http://h.ex/c.zip?q=1 ",
       "http://host/p.html", {{"http://h.ex/c.zip?q=1", 0, "c.zip"}}},
      {"a ')' ends a link unless a '(' came before it", "(http://h.ex/a.zip) http://h.ex/b(1).zip<", "http://host/p.html",
       {{"http://h.ex/b(1).zip", 0, "b(1).zip"}, {"http://h.ex/a.zip", 0, "a.zip"}}},
      {"ftp, eD2k with %7C, magnet without an end",
       "'ftp://h.ex/f.exe' ed2k://%7Cfile%7Cmy.bin%7C10%7C00%7C/ " + magnet + "&tr=x", "http://host/p.html",
       {{magnet, 4, "first.avi"}, {"ed2k://|file|my.bin|10|00|/", 3, "my.bin"}, {"ftp://h.ex/f.exe", 1, "f.exe"}}},
      {"a header inside a link makes it illegal", " http://h.ex/http://x/a.zip ", "http://host/p.html", {}},
  };
  for (const Case& c : cases) {
    std::vector<Found> got = scan(c.body, c.page_url);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST_F(EmWebpage, GroupsComeInOrderAndNamesGreatestFirst) {
  const std::string magnet = std::string("magnet:?xt=urn:btih:") + kHex + "&dn=noclass";
  // The kinds are mixed up here so that the order expected below can only come from the sort. One
  // name is percent-encoded UTF-8 and must come out decoded.
  const std::string body = " http://h.ex/other.iso http://h.ex/ep2.avi http://h.ex/prog.exe http://h.ex/z.zip http://h.ex/doc.pdf "
                           "http://h.ex/t.torrent " + magnet + " ed2k://|file|e.bin|10|00|/ "
                           "http://h.ex/song.mp3 http://h.ex/ep10.avi http://h.ex/%E5%BD%B1.avi http://h.ex/ep9.avi "
                           "ed2k://|file|v.mkv|10|00|/ ";
  std::vector<std::string> names;
  for (const Found& f : scan(body)) names.push_back(f.name);
  // Within the videos the greatest name is first and digits count as numbers, so ep10 precedes
  // ep9. The non-ASCII name ranks below the ASCII ones, though its bytes are higher.
  EXPECT_EQ(names, (std::vector<std::string>{"v.mkv", "ep10.avi", "ep9.avi", "ep2.avi", "\xE5\xBD\xB1.avi", "song.mp3",
                                             "e.bin", "noclass", "t.torrent", "doc.pdf", "z.zip", "prog.exe",
                                             "other.iso"}));
}

TEST_F(EmWebpage, NameComparisonTable) {
  struct Case {
    const char* a;
    const char* b;
    // Only the sign is part of the contract. The last row has numbers of 11 digits, beyond 32
    // bits, that must still differ.
    int sign;
  } const cases[] = {
      {"ep10", "ep9", 1},  {"ep9", "ep10", -1}, {"ep2", "ep2", 0},   {"ab", "a", 1},   {"a", "ab", -1},
      {"a1", "ab", 1},     {"ab", "a1", -1},    {"b", "a", 1},       {"a", "\xE5", 1}, {"x12345678901", "x12345678902", -1},
  };
  for (const Case& c : cases) {
    const s32 r = em_filename_cmp(c.a, c.b);
    // Reduces the result to -1, 0 or 1 to match the table.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(em_check_movie_definition("big_1080P_x", 11), 3);
  EXPECT_EQ(em_check_movie_definition("720p 480p", 9), 1) << "searched in table order";
  EXPECT_EQ(em_check_movie_definition("hd", 2), -1);
}

TEST_F(EmWebpage, SpecialSitesScanAndName) {
  // Each numbered key names the host of one special site; the scans below choose their rules by
  // the page URL's host.
  g_settings = {{"nubisk.special_site_1", "dir.example"},
                {"nubisk.special_site_2", "films.example"},
                {"nubisk.special_site_3", "share.example"},
                {"nubisk.special_site_4", "soft.example"}};
  const std::string wrapped = brevand("http://h.ex/setup.exe");
  // Moves the links well away from the top of the page, where the directory site's names are not
  // taken.
  const std::string pad(600, ' ');
  EXPECT_EQ(em_get_special_website_id("http://www.share.example/x"), EM_SITE_FILE_SHARING);
  // The scheme and 60 letters already make 67 characters, so the site's host starts beyond the
  // part that is looked at.
  EXPECT_EQ(em_get_special_website_id(("http://" + std::string(60, 'a') + "/share.example").c_str()), EM_SITE_NONE)
      << "only the first 63 characters count";
  EXPECT_EQ(em_get_special_website_id("http://other/"), EM_SITE_NONE);

  // Both links would be found on an ordinary page; the file-sharing site gives none.
  EXPECT_EQ(scan(" http://h.ex/a.zip <a href=\"b.zip\">", "http://share.example/p"), std::vector<Found>{});
  // The http link is dropped, and so is b.avi, which has no '&' after it.
  EXPECT_EQ(scan(" http://h.ex/a.zip ftp://h.ex/film.mkv&x ftp://h.ex/b.avi", "http://films.example/p"),
            (std::vector<Found>{{"ftp://h.ex/film.mkv", 1, "film.mkv"}}))
      << "FTP links only, each up to its '&'";
  // On this site the name is the page's h1 heading, used without a suffix.
  EXPECT_EQ(scan("<h1 class=\"t\">Great Tool 2</h1> '" + wrapped + "' ", "http://soft.example/p"),
            (std::vector<Found>{{wrapped, 2, "Great Tool 2"}}));
  // Elsewhere the name comes from a title close behind the link and takes the suffix of the
  // wrapped URL, .exe.
  EXPECT_EQ(scan(" '" + wrapped + "' title=\"My Setup\"", "http://other/p"),
            (std::vector<Found>{{wrapped, 2, "My Setup.exe"}}));
  // The quote, the space and ten digits put 12 characters in between, so the name falls back to
  // the wrapped URL's own file name.
  EXPECT_EQ(scan(" '" + wrapped + "' 1234567890title=\"Far\"", "http://other/p"),
            (std::vector<Found>{{wrapped, 2, "setup.exe"}}))
      << "a title more than 9 characters after the link";
  // The name is built from three places: "Film One" from the decoded name without its .rmvb, 720p
  // from the id, and .mkv from the link.
  const std::string deep = pad + "<input id=\"m_720P\" name=\"Film%20One.rmvb\" type=\"h\" value=\"http://h.ex/x1.mkv\">";
  EXPECT_EQ(scan(deep, "http://dir.example/p"), (std::vector<Found>{{"http://h.ex/x1.mkv", 0, "Film One720p.mkv"}}));
  // The other form on this site: the name is the second argument of the play call.
  EXPECT_EQ(scan(pad + "play('http://h.ex/x2.mkv', 'Second Film')", "http://dir.example/p"),
            (std::vector<Found>{{"http://h.ex/x2.mkv", 0, "Second Film.mkv"}}));
  EXPECT_EQ(scan("<input name=\"Near\" value=\"http://h.ex/x3.mkv\">", "http://dir.example/p"),
            (std::vector<Found>{{"http://h.ex/x3.mkv", 0, "x3.mkv"}}))
      << "near the top of the page the name stays";
}

TEST_F(EmWebpage, PageFilesTheScanRefusesOrInflates) {
  const std::string html = "<!DOCTYPE html> http://h.ex/a.zip <a href=\"/b.pdf\">";
  const std::string url = "http://host/p.html";
  // The result of the uncompressed page is the reference for the gzip one.
  std::vector<Found> plain, got;
  const std::string p = dir.file("plain");
  ASSERT_TRUE(nbtest::write_file(p, html));
  ASSERT_EQ(scan_file(p, url, &plain), 0);
  // Makes sure the reference is not empty, or the comparison below would prove nothing.
  ASSERT_EQ(plain.size(), 2u);
  const std::string gz = dir.file("gz");
  ASSERT_TRUE(nbtest::write_file(gz, gzip_of(html)));
  EXPECT_EQ(scan_file(gz, url, &got), 0);
  EXPECT_EQ(got, plain);
  EXPECT_EQ(nbtest::read_file(gz), html) << "inflated in place";

  // What stays on disk depends on how far the scan got: gzip that inflates within the bound
  // replaces the file even if the text is then refused, while damaged or oversized gzip leaves the
  // file as it was.
  struct Case {
    const char* what;
    std::string bytes;
    s32 ret;
    std::string after;  // the page file after the scan
  } const refused[] = {
      {"empty", "", EM_ERR_EMPTY_PAGE, ""},
      {"not HTML, not gzip", "plain text http://h.ex/a.zip", EM_ERR_NOT_A_PAGE, "plain text http://h.ex/a.zip"},
      {"gzip of a text that is not HTML", gzip_of("no marks here"), EM_ERR_NOT_A_PAGE, "no marks here"},
      {"damaged gzip", gzip_of(html).substr(0, 20), EM_ERR_NOT_A_PAGE, gzip_of(html).substr(0, 20)},
      {"HTML over 16 MiB", "<!" + std::string(EM_OUTSIDE_FILE_MAX_SIZE, ' '), EM_ERR_NOT_A_PAGE,
       "<!" + std::string(EM_OUTSIDE_FILE_MAX_SIZE, ' ')},
      {"gzip of HTML over 16 MiB", gzip_of("<!" + std::string(EM_OUTSIDE_FILE_MAX_SIZE, ' ')), EM_ERR_NOT_A_PAGE,
       gzip_of("<!" + std::string(EM_OUTSIDE_FILE_MAX_SIZE, ' '))},
  };
  for (const Case& c : refused) {
    const std::string f = dir.file("refused");
    ASSERT_TRUE(nbtest::write_file(f, c.bytes));
    EXPECT_EQ(scan_file(f, url, &got), c.ret) << c.what;
    EXPECT_TRUE(got.empty()) << c.what;
    // Compares inside EXPECT_TRUE so that a failure does not print 16 MiB of page.
    EXPECT_TRUE(nbtest::read_file(f) == c.after) << c.what;
  }
  EXPECT_NE(scan_file(dir.file("missing"), url, &got), 0);
}

TEST_F(EmWebpage, AGzipBombStopsAtTheBoundAndLeavesTheFile) {
  // 1 GiB of zeros: one member of 1 MiB of them, written 1,024 times (every member is inflated).
  std::string zeros(1 << 20, '\0');
  // compressBound allows for the smaller zlib wrapper; the 32 bytes more cover the gzip header and
  // trailer.
  std::string member(compressBound(static_cast<uLong>(zeros.size())) + 32, '\0');
  z_stream z{};
  // Window bits of 31 mean the largest window, 15, plus 16 to ask zlib for a gzip wrapper.
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(zeros.data());
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(member.data());
  z.avail_out = static_cast<uInt>(member.size());
  // One call must finish the stream, which it can because the output holds the worst case.
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  member.resize(z.total_out);
  deflateEnd(&z);
  std::string bomb;
  // Gzip members placed one after another form a valid file, so 1,024 copies stand for 1 GiB
  // without compressing that much.
  for (int i = 0; i < 1024; ++i) bomb += member;
  const std::string f = dir.file("bomb");
  ASSERT_TRUE(nbtest::write_file(f, bomb));
  std::vector<Found> got;
  EXPECT_EQ(scan_file(f, "http://host/p.html", &got), EM_ERR_NOT_A_PAGE);
  EXPECT_TRUE(nbtest::read_file(f) == bomb) << "the page file stays as it was";
  struct stat st{};
  // The inflated text would go to a file beside the page with .tmp added to its name; stat must
  // fail to find it.
  EXPECT_NE(::stat((f + ".tmp").c_str(), &st), 0) << "nothing is left of the inflated part";
}

}  // namespace
