// Image sizes from file headers, and the bundle's manifest, placeholders and lookups.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nb_test_support.h"
#include "platform/ui/bundle.h"
#include "platform/ui/image.h"

namespace {

// Writes small PNG, JPEG and GIF files byte by byte, so that each size test knows the width and
// height it put in and can cut the data at a chosen place. The be16 and be32 helpers give the
// big-endian numbers of PNG and JPEG; gif writes its own little-endian ones. The image tests read
// these bytes from memory and from disk. The bundle tests check manifests against resources and
// lookups, and one of them sets the main bundle, which Image::named depends on, for its own
// duration.
std::string be16(unsigned v) { return {char(v >> 8), char(v & 0xFF)}; }
std::string be32(std::uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

// A PNG with its IHDR, one empty IDAT and IEND (the CRCs are not read by the probe).
std::string png(std::uint32_t w, std::uint32_t h) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  // 13 is the chunk's data length: 4 for the width, 4 for the height and 5 more bytes. Strings
  // with zeros get an explicit length, or they would end at the first one.
  s += be32(13) + "IHDR" + be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5) + be32(0);
  s += be32(2) + "IDAT" + std::string("\x78\x9c", 2) + be32(0);
  s += be32(0) + "IEND" + be32(0xAE426082);
  return s;
}

// A JPEG with APP0, a quantisation table, the frame header of the given kind (0xC0 baseline,
// 0xC2 progressive), a Huffman table, a scan and its end marker.
std::string jpeg(unsigned sof, unsigned w, unsigned h) {
  std::string s = "\xFF\xD8";
  // A JPEG segment length counts its own two bytes: 2 + 14 = 16 here, 2 + 65 = 67 for the table
  // below.
  s += "\xFF\xE0" + be16(16) + std::string("JFIF\0\x01\x01\x00\x00\x01\x00\x01\x00\x00", 14);
  s += "\xFF\xDB" + be16(67) + std::string(65, '\x01');
  // 2 + 1 + 2 + 2 + 4 = 11. The height comes before the width, the reverse of PNG and GIF.
  s += std::string("\xFF") + char(sof) + be16(11) + "\x08" + be16(h) + be16(w) +
       std::string("\x01\x01\x11\x00", 4);
  s += "\xFF\xC4" + be16(20) + std::string(18, '\x00');
  s += "\xFF\xDA" + be16(8) + std::string("\x01\x01\x00\x00\x3F\x00", 6);
  // A 0xFF followed by zero is data and not a marker, so a reader looking for the end has to step
  // over it.
  s += std::string("\x12\x34\xFF\x00\x56", 5);  // entropy-coded bytes with a stuffed 0xFF
  s += "\xFF\xD9";
  return s;
}

std::string gif(unsigned w, unsigned h) {
  std::string s = "GIF89a";
  // Low byte first: a width of 16 becomes 10 00. Bytes are appended singly, since adding two chars
  // would sum them.
  s += char(w & 0xFF);
  s += char(w >> 8);
  s += char(h & 0xFF);
  s += char(h >> 8);
  s += std::string("\x00\x00\x00", 3);
  s += std::string("\x2C\x00\x00\x00\x00", 5) + "\x3B";
  return s;
}

TEST(Image, SizesFromHeaders) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* format;  // null: no image
    double w, h;
  };
  // Kept whole in variables because the cases below cut them. The last 12 bytes of the PNG are its
  // IEND, and its first 20 end after the width, before the height. Cutting 4 bytes from the JPEG
  // leaves the scan ending on a bare 0xFF, and its first 30 bytes stop inside the quantisation
  // table.
  std::string p = png(640, 480), j = jpeg(0xC0, 1024, 768), g = gif(16, 9);
  std::vector<Case> cases = {
      {"png", p, "png", 640, 480},
      {"jpeg baseline", j, "jpeg", 1024, 768},
      {"jpeg progressive", jpeg(0xC2, 33, 7), "jpeg", 33, 7},
      {"gif", g, "gif", 16, 9},
      {"png cut before IEND", p.substr(0, p.size() - 12), nullptr, 0, 0},
      {"png cut in IHDR", p.substr(0, 20), nullptr, 0, 0},
      {"jpeg cut in the scan", j.substr(0, j.size() - 4), nullptr, 0, 0},
      {"jpeg cut before its frame", j.substr(0, 30), nullptr, 0, 0},
      {"gif without trailer", g.substr(0, g.size() - 1), nullptr, 0, 0},
      {"png of width 0", png(0, 5), nullptr, 0, 0},
      {"text", "<html>not a picture</html>", nullptr, 0, 0},
      {"empty", "", nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = ui::Image::fromData(c.bytes);
    // A file cut after its size is refused as well: the size alone does not make an image.
    if (!c.format) {
      EXPECT_EQ(img, nullptr);
      continue;
    }
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->format(), c.format);
    EXPECT_EQ(img->size(), (ui::Size{c.w, c.h}));
  }
}

TEST(Image, AFileIsReadAnewOnEveryCall) {
  nbtest::TempDir dir;
  std::string path = dir.file("tmp.png");
  EXPECT_EQ(ui::Image::fromFile(path), nullptr);
  ASSERT_TRUE(nbtest::write_file(path, png(80, 30)));
  auto first = ui::Image::fromFile(path);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->size(), (ui::Size{80, 30}));
  // Same path, other size: an image cached by path would still say 80 x 30 below.
  ASSERT_TRUE(nbtest::write_file(path, png(120, 40)));
  auto second = ui::Image::fromFile(path);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->size(), (ui::Size{120, 40}));
  EXPECT_EQ(first->size(), (ui::Size{80, 30})) << "an image keeps what it was made from";
}

TEST(Bundle, PlaceholdersReadBackAtTheirManifestSizes) {
  auto bundle = std::make_shared<ui::Bundle>(UI_TEST_RESOURCES);
  // Image::named takes no bundle, so the lookups below go through the main one.
  ui::Bundle::setMain(bundle);
  EXPECT_TRUE(bundle->manifestErrors().empty());
  ASSERT_EQ(bundle->resources().size(), 4u);
  for (const auto& r : bundle->resources()) {
    if (r.kind != "png") continue;
    auto img = ui::Image::named(r.name);
    ASSERT_NE(img, nullptr) << r.name;
    EXPECT_EQ(img->size(), (ui::Size{double(r.width), double(r.height)})) << r.name;
    // Compares pointers, so both spellings have to give the same object and not just equal
    // pictures.
    EXPECT_EQ(ui::Image::named(r.name + ".png"), img) << "a named picture is shared";
  }
  EXPECT_EQ(ui::Image::named("missing"), nullptr);
  EXPECT_EQ(ui::Image::named(""), nullptr);
  std::string wav = bundle->pathForResource("beep", "wav");
  EXPECT_EQ(wav, std::string(UI_TEST_RESOURCES) + "/beep.wav");
  EXPECT_EQ(nbtest::read_file(wav).substr(0, 4), "RIFF");
  // 250 ms of 16-bit samples at 8000 Hz after the 44-byte header.
  EXPECT_EQ(nbtest::read_file(wav).size(), 44u + 2 * 2000);
  // The name exists, but under another kind.
  EXPECT_EQ(bundle->pathForResource("beep", "png"), "");
  EXPECT_EQ(bundle->pathForResource("missing", "wav"), "");
  ui::Bundle::setMain(nullptr);
}

TEST(Bundle, TheMainBundlesManifestIsWrittenWhole) {
  std::vector<int> bad;
  // Parses the manifest directly, so that the count and files of the bundle can be held against a
  // separate list.
  auto listed = ui::Bundle::parseManifest(nbtest::read_file(UI_MAIN_MANIFEST), &bad);
  EXPECT_TRUE(bad.empty());
  ui::Bundle main(ui::Bundle::defaultResourceDirectory());
  EXPECT_EQ(main.resources().size(), listed.size());
  for (const auto& r : listed)
    EXPECT_NE(main.pathForResource(r.name, r.kind), "") << r.name;
  // Asks the bundle object itself, so no main bundle has to be set.
  EXPECT_NE(main.image("main_loading_small_bg"), nullptr);
}

TEST(Bundle, VersionAndManifestErrors) {
  nbtest::TempDir dir;
  ASSERT_TRUE(nbtest::write_file(dir.file("manifest.txt"),
                                 "# comment\n"
                                 "ok png 2 3\n"
                                 "bad png 0 3\n"
                                 "odd kind 1 1\n"
                                 "few png 1\n"
                                 "../escape png 1 1\n"
                                 "sound wav 10 0 # trailing comment\n"));
  ui::Bundle b(dir.path());
  EXPECT_EQ(b.manifestErrors(), (std::vector<int>{3, 4, 5, 6}));
  // A bad line is skipped without ending the parse: "ok" and "sound" are both kept.
  EXPECT_EQ(b.resources().size(), 2u);
  EXPECT_EQ(b.pathForResource("ok", "png"), "") << "listed but not on disk";
  std::string v = b.objectForInfoDictionaryKey("CFBundleVersion");
  int dots = 0;
  for (char c : v) dots += c == '.';
  // Three dots mean a version of four parts.
  EXPECT_EQ(dots, 3) << v;
  EXPECT_EQ(b.objectForInfoDictionaryKey("NoSuchKey"), "");
}

}  // namespace
