// Link analysis: magnet links (hexadecimal and base32 hashes, names, sizes, refusals), the file
// name of every kind of link, the "%7C" replacement and the padded base64 decode; the two direct
// service calls built on them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kom/build_em/kom_api.h"
#include "kom/em_common/em_link.h"
#include "kom/em_common/kom_define.h"
#include "common/url.h"

namespace {

const char kHex[] = "0123456789abcdef0123456789abcdef01234567";
// The same 20 bytes as kHex at five bits a character, so 160 bits make 32 characters instead of
// 40. The magnet table relies on the two constants staying in step.
const char kBase32[] = "AERUKZ4JVPG66AJDIVTYTK6N54ASGRLH";

// A link without dn is named by its hash text as written, so the base32 link gets the base32 text
// and not the hexadecimal one. The two xl=12a rows differ only in what follows: at the end of the
// link the stray letter refuses it, with another field behind it the size is read as 12.
TEST(EmLink, MagnetLinksTable) {
  const std::string hex_link = std::string("magnet:?xt=urn:btih:") + kHex;
  const struct {
    std::string link;
    s32 ret;
    const char* name;  // null: not compared
    u64 size;
  } cases[] = {
      {hex_link + "&dn=a%20b.avi&xl=12345", 0, "a b.avi", 12345},
      {hex_link, 0, kHex, 0},
      {std::string("magnet:?xt=urn:btih:") + kBase32 + "&dn=x.mkv", 0, "x.mkv", 0},
      {std::string("magnet:?xt=urn:btih:") + kBase32, 0, kBase32, 0},
      {hex_link + "&xl=12a", KOM_ERR_INVALID_ARGUMENT, nullptr, 0},
      {hex_link + "&xl=12a&dn=n.bin", 0, "n.bin", 12},
      {"magnet:?xt=urn:sha1:" + std::string(kHex), KOM_ERR_BAD_URL, nullptr, 0},
      {"magnet:?xt=urn:btih:" + std::string(31, 'A'), KOM_ERR_BAD_URL, nullptr, 0},
      {"magnet:?xt=urn:btih:" + std::string(32, '1'), -1, nullptr, 0},  // not base32
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    // Fresh zeroed outputs for each row, so a value left by the row before cannot satisfy a check.
    u8 hash[20] = {};
    char name[EM_LINK_NAME_SIZE] = {};
    u64 size = 0;
    EXPECT_EQ(em_parse_magnet_url(c.link.c_str(), hash, name, &size), c.ret);
    // For a refused link only the return code is compared; what the outputs hold then is not fixed
    // by this test.
    if (c.ret != 0) continue;
    // The bytes of kHex written out, so the comparison does not depend on a second hex decoder.
    const u8 want[20] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23,
                         0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67};
    EXPECT_EQ(std::memcmp(hash, want, 20), 0) << "the base32 and hexadecimal forms give one hash";
    if (c.name != nullptr) {
      EXPECT_STREQ(name, c.name);
    }
    EXPECT_EQ(size, c.size);
  }
}

// A null name marks a link for which no name may be returned. The two rows with 1,100 extra
// characters differ: a magnet still gives its dn, while the http link gives nothing.
TEST(EmLink, FileNamesOfLinksTable) {
  const struct {
    std::string link;
    const char* name;  // null: no name
  } cases[] = {
      {"http://a", nullptr},  // 8 characters
      {"http://127.0.0.1/d/file.zip", "file.zip"},
      {"http://127.0.0.1/", "127.0.0.1.html"},
      {"ed2k://|file|a%20b.bin|1000|0123456789ABCDEF0123456789ABCDEF|/", "a b.bin"},
      {"ed2k://%7Cfile%7Ca%20b.bin%7C1000%7C0123456789ABCDEF0123456789ABCDEF%7C/", "a b.bin"},
      {"ed2k://||file||1000|/", nullptr},
      {"brevand://QUFodHRwOi8vMTI3LjAuMC4xL3gvbW92aWUubXA0Wlo", "movie.mp4"},
      {"brevand://QUJDRA==", nullptr},  // decodes to 4 characters: nothing is wrapped
      {"brevand://!!!!!!!!", nullptr},
      {std::string("magnet:?xt=urn:btih:") + kHex + "&dn=m.avi", "m.avi"},
      {std::string("magnet:?xt=urn:btih:") + kHex + "&dn=m.avi&tr=" + std::string(1100, 't'), "m.avi"},
      {"http://127.0.0.1/" + std::string(1100, 'p'), nullptr},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because two rows carry runs of 1,100 letters.
    SCOPED_TRACE(c.link.substr(0, 80));
    const char* got = em_get_file_name_from_url(c.link.c_str(), static_cast<u32>(c.link.size()));
    if (c.name == nullptr) {
      // The message is built only when the check fails, and got is then not null, so streaming it
      // is fine.
      EXPECT_EQ(got, nullptr) << got;
    } else {
      EXPECT_STREQ(got, c.name);
    }
  }
}

TEST(EmLink, ReplaceAndDecode) {
  // An array and not a pointer to a literal, since the text is rewritten in place: 11 characters
  // shrink to 7. Both %7C and %7c are replaced, and the incomplete %7 at the end stays.
  char text[] = "a%7Cb%7cc%7";
  em_replace_7c(text);
  EXPECT_STREQ(text, "a|b|c%7");
  char out[32];
  u32 n = 0;
  ASSERT_EQ(em_base64_decode("aGVsbG8", 7, out, sizeof out, &n), 0);  // padded to "aGVsbG8="
  EXPECT_STREQ(out, "hello");
  // The count leaves out the terminator that the string comparison above depends on.
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(em_base64_decode("a$b=", 4, out, sizeof out, &n), -1);
  EXPECT_EQ(em_base64_decode("aGVsbG8", 7, out, 3, &n), -1) << "does not fit";
}

// The length argument works both ways: it brings in the buffer's capacity and takes out the name's
// length without the terminator, here 16 in and 8 out.
TEST(EmLink, NameAndSizeFromAUrlWorkUnloaded) {
  const std::string url = "http://127.0.0.1/d/file.zip";
  char name[16];
  u32 len = sizeof name;
  EXPECT_EQ(kom_get_file_name_and_size_from_url(url.c_str(), static_cast<u32>(url.size()), name, &len, nullptr), 0);
  EXPECT_STREQ(name, "file.zip");
  EXPECT_EQ(len, 8u);
  // Room for the 8 characters of "file.zip" but not for its terminator, so the call must refuse.
  len = 8;
  EXPECT_EQ(kom_get_file_name_and_size_from_url(url.c_str(), static_cast<u32>(url.size()), name, &len, nullptr),
            KOM_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 8u);
  // Starts at 7 so that the 0 checked below proves the call writes the size even when it returns
  // an error.
  u64 size = 7;
  // Name and length may both be null when only the size is wanted.
  EXPECT_EQ(kom_get_file_name_and_size_from_url(url.c_str(), static_cast<u32>(url.size()), nullptr, nullptr, &size),
            KOM_ERR_NO_SIZE);
  EXPECT_EQ(size, 0u);
  // The refused call left 8 here, so the full capacity has to be set again.
  len = sizeof name;
  EXPECT_EQ(kom_get_file_name_and_size_from_url("ed2k://||file||1/", 18, name, &len, nullptr), KOM_ERR_BAD_NAME);
  t_kom_magnet_info info{};
  EXPECT_EQ(kom_parse_magnet_url("magnet:?xt=urn:btih:x", &info), -1) << "unloaded";
}

// ---- link kinds ----

int g_setting_calls = 0;
// Read at each call of the reader, so the test can change the host without installing the reader
// again.
std::string g_send_host;
int read_setting(const char* key, char* buffer) {
  // Counts refused keys too; the test only needs to know that the reader was asked at all.
  ++g_setting_calls;
  if (std::string(key) != EM_FILE_SEND_HOST_SETTING) return -1;
  std::strcpy(buffer, g_send_host.c_str());
  return 0;
}

// Three functions judge each link, and they disagree on purpose: "a.zip" has a type and passes the
// http check, yet is too short for em_is_url_downloadable.
TEST(EmLink, UrlTypesAndDownloadableLinksTable) {
  em_link_set_setting_reader(read_setting);
  g_send_host = "send.example";
  const struct {
    const char* link;
    s32 type;
    s32 http_downloadable;  // em_is_downloadable_url with header 0
  } cases[] = {
      {"http://h/a.docx", EM_URL_HTTP, 1},
      {"HTTP://h/a.doc?x=1", EM_URL_HTTP, 1},
      {"http://h/a.doc.htm", -1, 0},
      {"http://h/a.zip?from=b.htm", -1, 0},
      {"http://h/page.html?f=a.zip", EM_URL_HTTP, 0},  // a page with a query naming a file
      {"http://h/t.torrent", EM_URL_TORRENT, 1},
      {"http://h/A.ZIP", -1, 0},  // suffixes as written
      {"http://h/a.zipx", -1, 0},
      {"http://h/a.rmvb/", EM_URL_HTTP, 1},
      {"http://send.example/get?id=7", EM_URL_HTTP, 1},  // the file-sending host
      {"ftp://h/anything", EM_URL_FTP, 0},
      {"brevand://QUFodHRwOi8vaC9hLnppcFpa", EM_URL_BREVAND, 0},
      {"ed2k://|file|a.avi|1|0123456789ABCDEF0123456789ABCDEF|/", EM_URL_ED2K, 0},
      {"magnet:?xt=urn:btih:x", EM_URL_MAGNET, 0},
      {"a.zip", EM_URL_BARE_FILE, 1},
      {"/d/a.torrent", EM_URL_BARE_TORRENT, 1},
      {"mms://h/a.wmv", EM_URL_BARE_FILE, 1},  // no known scheme: the page scan decides
      {"nothing", -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(em_get_url_type(c.link), c.type);
    // Two conditions together: a known type and at least 9 characters. "a.zip" has 5 and gives 0,
    // "/d/a.torrent" has 12 and gives 1.
    EXPECT_EQ(em_is_url_downloadable(c.link), c.type >= 0 && std::strlen(c.link) >= 9 ? 1 : 0);
    EXPECT_EQ(em_is_downloadable_url(c.link, EM_URL_HTTP), c.http_downloadable);
  }
  // With a header other than 0 even "x" is accepted, so a 1 from this call says nothing about the
  // link's text there.
  for (u32 h = 1; h < EM_URL_HEADER_COUNT; ++h) EXPECT_EQ(em_is_downloadable_url("x", h), 1);
  EXPECT_GT(g_setting_calls, 0);
  // An empty host setting must not match every host: the link that was of type http above now has
  // no type.
  g_send_host.clear();
  EXPECT_EQ(em_get_url_type("http://send.example/get?id=7"), -1);
  // Removes the hook, and the check below shows that having no reader gives the same answer as an
  // empty host.
  em_link_set_setting_reader(nullptr);
  EXPECT_EQ(em_get_url_type("http://send.example/get?id=7"), -1);
}

TEST(EmLink, LegalLinksAndFileClasses) {
  EXPECT_EQ(em_is_legal_url("http://h/a.zip", EM_URL_HTTP), 1);
  EXPECT_EQ(em_is_legal_url("http://h/http://i/a.zip", EM_URL_HTTP), 0);
  EXPECT_EQ(em_is_legal_url("http://", EM_URL_HTTP), 0);  // under 9 characters
  // The hash here is just "h", so a legal link is not yet one that parses.
  EXPECT_EQ(em_is_legal_url("ed2k://|file|x|1|h|/", EM_URL_ED2K), 1);
  // The link that passed under EM_URL_HTTP; only the header number differs.
  EXPECT_EQ(em_is_legal_url("http://h/a.zip", 9), 0);
  // Suffixes match in any case here, as .RMVB and .Mp3 show, unlike the link scan above, where
  // A.ZIP has no type.
  const struct {
    const char* suffix;
    u32 file_class;
  } classes[] = {
      {".RMVB", EM_CLASS_VIDEO}, {".mkv", EM_CLASS_VIDEO}, {".dat", EM_CLASS_VIDEO}, {".Mp3", EM_CLASS_MUSIC},
      {".7z", EM_CLASS_ARCHIVE}, {".docx", EM_CLASS_DOCUMENT}, {".apk", EM_CLASS_PROGRAM},
      {".torrent", EM_CLASS_OTHER}, {".iso", EM_CLASS_OTHER}, {"abc", EM_CLASS_OTHER}, {".", EM_CLASS_OTHER},
  };
  for (const auto& c : classes) EXPECT_EQ(em_get_file_type(c.suffix), c.file_class) << c.suffix;
}

TEST(EmLink, TheServiceCallAsksOnlyFromTenCharacters) {
  EXPECT_EQ(kom_nubisk_is_url_downloadable("ftp://h/a"), 0);   // 9 characters
  EXPECT_EQ(kom_nubisk_is_url_downloadable("ftp://h/ab"), 1);  // 10
  EXPECT_EQ(kom_nubisk_is_url_downloadable("http://h/ab"), 0);
  EXPECT_EQ(kom_nubisk_is_url_downloadable("http://h/a.zip"), 1);
  EXPECT_EQ(kom_nubisk_is_url_downloadable(nullptr), 0);
}

// ---- link records ----

int fake_ed2k(const char* link, t_kom_ed2k_url_info* info) {
  // The code 99 has to come back unchanged from the record function, as the last row of its table
  // checks.
  if (std::strncmp(link, "ed2k://|file|", 13) != 0) return 99;
  // Name and size are fixed whatever the link says. The name stays escaped so that the record's
  // "my film.mkv" shows who decodes it.
  std::strcpy(info->_file_name, "my%20film.mkv");
  info->_file_size = 734003200;
  // Gives the bytes 0 to 15, the same 16 that the eD2k row lists as its key text.
  for (int i = 0; i < 16; ++i) info->_file_id[i] = static_cast<u8>(i);
  return 0;
}

// Uses the engine's own hash, so the table checks which text is hashed and not how. The length is
// passed along because the eD2k id starts with a zero byte.
u32 elf_hash(const std::string& s) {
  u32 h = 0;
  ob_get_url_hash_value(s.data(), static_cast<u32>(s.size()), &h);
  return h;
}

// The key's source depends on the kind of link: the URL for http, the wrapped URL for brevand, the
// 40 hexadecimal digits for a magnet and the 16 raw id bytes for eD2k.
TEST(EmLink, LinkRecordsTable) {
  em_link_set_ed2k_parser(fake_ed2k);
  const std::string hex = "0123456789ABCDEF0123456789ABCDEF01234567";
  struct Case {
    const char* what;
    std::string link;
    u32 type;
    bool page;
    s32 ret;
    const char* name;
    // The type can change during the call: an http link named x.torrent goes in as EM_URL_HTTP and
    // comes out as EM_URL_TORRENT, while a brevand link to a torrent keeps its type.
    u32 type_after, file_class;
    u64 size;
    std::string key_of;  // the text whose hash is the key
  };
  const std::string ed2k = "ed2k://|file|my%20film.mkv|734003200|000102030405060708090A0B0C0D0E0F|/";
  const Case cases[] = {
      {"http zip", "http://127.0.0.1/d/a.zip", EM_URL_HTTP, false, 0, "a.zip", EM_URL_HTTP, EM_CLASS_ARCHIVE, 0, "http://127.0.0.1/d/a.zip"},
      {"http named .torrent, page", "http://127.0.0.1/get/x.torrent", EM_URL_HTTP, true, 0, "x.torrent", EM_URL_TORRENT, 0, 0,
       "http://127.0.0.1/get/x.torrent"},
      {"type 5 in the header scan", "http://h/t.torrent", EM_URL_TORRENT, false, KOM_ERR_BAD_URL, nullptr, 0, 0, 0, ""},
      {"type 6", "a.zip", EM_URL_BARE_FILE, true, KOM_ERR_BAD_URL, nullptr, 0, 0, 0, ""},
      {"brevand with a trailing /", "brevand://QUFodHRwOi8vMTI3LjAuMC4xL2Rpci9hLnppcFpa/", EM_URL_BREVAND, true, 0, "a.zip",
       EM_URL_BREVAND, EM_CLASS_ARCHIVE, 0, "http://127.0.0.1/dir/a.zip"},
      {"brevand, header scan", "brevand://QUFodHRwOi8vMTI3LjAuMC4xL3QvYi50b3JyZW50Wlo=", EM_URL_BREVAND, false, 0, "b.torrent",
       EM_URL_BREVAND, 0, 0, "http://127.0.0.1/t/b.torrent"},
      {"brevand of 4 characters", "brevand://QUFaWg==", EM_URL_BREVAND, true, KOM_ERR_BAD_URL, nullptr, 0, 0, 0, ""},
      {"brevand not base64", "brevand://!!!!", EM_URL_BREVAND, true, KOM_ERR_BAD_URL, nullptr, 0, 0, 0, ""},
      {"magnet", "magnet:?xt=urn:btih:" + hex + "&dn=a%20b.avi&xl=77", EM_URL_MAGNET, true, 0, "a b.avi", EM_URL_MAGNET,
       EM_CLASS_VIDEO, 77, hex},
      {"magnet without btih", "magnet:?xt=urn:x", EM_URL_MAGNET, true, KOM_ERR_BAD_URL, nullptr, 0, 0, 0, ""},
      {"ed2k", ed2k, EM_URL_ED2K, true, 0, "my film.mkv", EM_URL_ED2K, EM_CLASS_VIDEO, 734003200,
       std::string("\0\1\2\3\4\5\6\7\10\11\12\13\14\15\16\17", 16)},
      {"ed2k the parser refuses", "ed2k://|server|1.2.3.4|4661|/", EM_URL_ED2K, true, 99, nullptr, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    t_enb_downloadable_url r{};
    // Copies one byte less than the field holds; the zeroed record supplies the terminator.
    std::strncpy(r._url, c.link.c_str(), sizeof r._url - 1);
    u32 key = 0;
    // The page flag picks between the two entry points, which share the same record and key
    // checks.
    const s32 ret = c.page ? em_parse_file_name_and_hash_value_from_url_new(&r, c.type, &key)
                           : em_parse_file_name_and_hash_value_from_url(&r, c.type, &key);
    ASSERT_EQ(ret, c.ret);
    if (ret != 0) continue;
    EXPECT_STREQ(r._name, c.name);
    EXPECT_EQ(r._url_type, c.type_after);
    EXPECT_EQ(r._file_class, c.file_class);
    EXPECT_EQ(r._file_size, c.size);
    EXPECT_EQ(key, elf_hash(c.key_of));
  }
  em_link_set_ed2k_parser(nullptr);
}

}  // namespace
