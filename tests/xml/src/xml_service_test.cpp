// The XML reading service: callbacks, depths, handles, text normalisation and errors.
#include <gtest/gtest.h>
#include <expat.h>

#include <string>
#include <vector>

#include "nb_test_support.h"
#include "xml/src/xml_service.h"

namespace {

// Records every callback as a line; each element's handle is its start's line number and its
// value its depth times 10, so that a child's start shows which parent it was handed.
struct Recorder {
  std::vector<std::string> events;
  // The delivered texts alone, for tests that do not care about depths and handles.
  std::vector<std::string> texts;
  // The callbacks are static so that they can be passed as plain function pointers; the user
  // pointer leads back to the recorder.
  static Recorder* of(void* user) { return static_cast<Recorder*>(user); }
  static std::string id(void* handle, s32 value) {
    return std::string("#") + std::to_string(reinterpret_cast<uintptr_t>(handle)) + "/" + std::to_string(value);
  }
  static s32 start(void* user, void* parent, s32 parent_value, s32 depth, const char* name,
                   void** handle, s32* value) {
    Recorder* r = of(user);
    // Recorded before the handle is set, so size() counts this line too: the first start gets
    // handle 1, and 0 is left to mean that no parent was handed over.
    r->events.push_back(std::to_string(depth) + " start " + name + " in " + id(parent, parent_value));
    *handle = reinterpret_cast<void*>(static_cast<uintptr_t>(r->events.size()));
    *value = depth * 10;
    return 0;
  }
  // The handle and value printed here are the ones start() gave out, so a mix-up between nested
  // elements shows as a wrong number in the line.
  static s32 end(void* user, void* handle, s32 value, s32 depth, const char* name) {
    of(user)->events.push_back(std::to_string(depth) + " end " + name + " " + id(handle, value));
    return 0;
  }
  static s32 attr(void* user, void* handle, s32 value, s32 depth, const char* name, const char* v) {
    of(user)->events.push_back(std::to_string(depth) + " attr " + name + "=" + v + " " + id(handle, value));
    return 0;
  }
  static s32 text(void* user, void* handle, s32 value, s32 depth, const char* t) {
    of(user)->events.push_back(std::to_string(depth) + " text " + t + " " + id(handle, value));
    of(user)->texts.push_back(t);
    return 0;
  }
};

class XmlServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { service_ = create_xml_service(); ASSERT_NE(service_, nullptr); }
  void TearDown() override { destroy_xml_service(service_); }
  // Each call overwrites the same doc.xml, so a test can read several documents in turn through
  // one service. The write is checked with EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  s32 read(const std::string& document, Recorder& r) {
    std::string path = dir_.file("doc.xml");
    EXPECT_TRUE(nbtest::write_file(path, document));
    return read_xml_file(service_, path.c_str(), static_cast<u32>(path.size()), &r, Recorder::start,
                         Recorder::end, Recorder::attr, Recorder::text);
  }
  // The text that one element <a> delivers, or "<none>".
  std::string text_of(const std::string& body) {
    Recorder r;
    EXPECT_EQ(read("<a>" + body + "</a>", r), 0) << body;
    // Only the first text is returned; a body that delivered none gives the marker, which keeps it
    // apart from an empty text.
    return r.texts.empty() ? "<none>" : r.texts[0];
  }
  nbtest::TempDir dir_;
  xml_service* service_ = nullptr;
};

// Checks the whole callback sequence of a nested document. The lines can be traced by hand:
// ver_num starts on the third line, so its text and end carry #3, and its depth of 2 gives the
// value 20. Its start names #2/10, the handle and value of lastest_version.
TEST_F(XmlServiceTest, MainConfigurationDeliversDepthsAttributesAndTexts) {
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<NubiskMainConfig>\n"
      "  <lastest_version>\n"
      "    <ver_num>120</ver_num>\n"
      "    <ver_str>1.2.0</ver_str>\n"
      "    <mandatory_update>0</mandatory_update>\n"
      "    <app_store_url>http://127.0.0.1/app?id=1&amp;x=2</app_store_url>\n"
      "    <what_is_new>\xe4\xbf\xae\xe5\xa4\x8d\n      \xe9\x97\xae\xe9\xa2\x98</what_is_new>\n"
      "  </lastest_version>\n"
      "  <recommend_websites>\n"
      "    <site_num>1</site_num>\n"
      "    <site id=\"7\" type=\"2\" name=\"Site &quot;A&quot;\" url=\"http://127.0.0.1/a\"/>\n"
      "  </recommend_websites>\n"
      "</NubiskMainConfig>\n";
  Recorder r;
  ASSERT_EQ(read(doc, r), 0);
  // The indentation between elements yields no text lines, entities arrive decoded, and the line
  // break with its indentation inside what_is_new becomes a single space. Attributes follow their
  // element's start, in document order.
  const std::vector<std::string> expected = {
      "0 start NubiskMainConfig in #0/0",
      "1 start lastest_version in #1/0",
      "2 start ver_num in #2/10",
      "2 text 120 #3/20",
      "2 end ver_num #3/20",
      "2 start ver_str in #2/10",
      "2 text 1.2.0 #6/20",
      "2 end ver_str #6/20",
      "2 start mandatory_update in #2/10",
      "2 text 0 #9/20",
      "2 end mandatory_update #9/20",
      "2 start app_store_url in #2/10",
      "2 text http://127.0.0.1/app?id=1&x=2 #12/20",
      "2 end app_store_url #12/20",
      "2 start what_is_new in #2/10",
      "2 text \xe4\xbf\xae\xe5\xa4\x8d \xe9\x97\xae\xe9\xa2\x98 #15/20",
      "2 end what_is_new #15/20",
      "1 end lastest_version #2/10",
      "1 start recommend_websites in #1/0",
      "2 start site_num in #19/10",
      "2 text 1 #20/20",
      "2 end site_num #20/20",
      "2 start site in #19/10",
      "2 attr id=7 #23/20",
      "2 attr type=2 #23/20",
      "2 attr name=Site \"A\" #23/20",
      "2 attr url=http://127.0.0.1/a #23/20",
      "2 end site #23/20",
      "1 end recommend_websites #19/10",
      "0 end NubiskMainConfig #1/0",
  };
  // Comparing whole vectors also catches extra, lost or reordered callbacks.
  EXPECT_EQ(r.events, expected);
}

// Plain text is trimmed at both ends, and the pieces around a comment or entity are joined into
// one text. In the comment case, the space on each side of the comment ends up as one. CDATA keeps
// its white space and displaces the ordinary text around it, and an element with a child delivers
// no text of its own.
TEST_F(XmlServiceTest, TextNormalisation) {
  const std::string long_text(300, 'x');
  struct Case {
    const char* name;
    std::string body, text;
  } cases[] = {
      {"plain", "abc", "abc"},
      {"trimmed", " \t\r\n abc \n ", "abc"},
      {"split by a comment", "one <!-- c --> two", "one two"},
      {"split by entities", "one &amp; two&lt;three", "one & two<three"},
      {"white-space piece between", "one<!--c-->\n<!--d-->two", "one two"},
      {"only white space", " \n\t ", "<none>"},
      {"empty", "", "<none>"},
      {"heap text", long_text, long_text},
      {"heap text grown in pieces", long_text + "<!--c-->" + long_text, long_text + long_text},
      {"cdata kept as it is", "<![CDATA[  raw <x> & text  ]]>", "  raw <x> & text  "},
      {"text around cdata dropped", "before <![CDATA[ in ]]> after", " in "},
      {"text of an element with a child", "x<b/>y", "<none>"},
  };
  // Several cases run through one service, so each also starts from whatever the one before left
  // behind; the name tells which one failed.
  for (const Case& c : cases) EXPECT_EQ(text_of(c.body), c.text) << c.name;
}

TEST_F(XmlServiceTest, HeapTextIsReusedAcrossElementsAndFiles) {
  // Long, short, then long again: bytes left over from the 600 would show up behind the 20 or the
  // 400 if the length were not reset between elements.
  const std::string a(600, 'a'), b(20, 'b'), c(400, 'c');
  Recorder r;
  ASSERT_EQ(read("<r><x>" + a + "</x><y>" + b + "</y><z>" + c + "</z></r>", r), 0);
  EXPECT_EQ(r.texts, (std::vector<std::string>{a, b, c}));
  Recorder again;  // the same service reads another file from a clean state
  ASSERT_EQ(read("<r><x>" + c + "</x></r>", again), 0);
  EXPECT_EQ(again.texts, (std::vector<std::string>{c}));
}

TEST_F(XmlServiceTest, FilesOnPieceBoundariesParseWhole) {
  // The sizes are 1024, one byte to either side of it, and two and four times that, so the closing
  // tag ends just before, on or just after a multiple of 1024.
  for (size_t size : {1023u, 1024u, 1024u + 1, 2048u, 4096u}) {
    std::string doc = "<r>";
    std::string tail = "</r>";
    // Fills the document to the exact size: for 1024, 3 bytes of opening tag and 4 of closing tag
    // leave 1017 for the text.
    doc += std::string(size - doc.size() - tail.size(), 'q') + tail;
    ASSERT_EQ(doc.size(), size);
    Recorder r;
    ASSERT_EQ(read(doc, r), 0) << size;
    // One text however long the file is: content read in several pieces must not be delivered as
    // several callbacks.
    ASSERT_EQ(r.texts.size(), 1u) << size;
    EXPECT_EQ(r.texts[0].size(), size - 7) << size;
    EXPECT_EQ(r.events.back(), "0 end r #1/0") << size;
  }
}

// The event counts show how far reading got. In the mismatched tag case both starts are reported,
// but the text t is not, since b never ends properly. The unclosed root gives three, as b starts
// and ends before the file runs out. A bad attribute spoils the whole tag, so not even its start
// is reported.
TEST_F(XmlServiceTest, ErrorsAreReported) {
  struct Case {
    const char* name;
    std::string doc;
    s32 error;
    size_t events;  // callbacks made before the error
    u32 line;       // where the reader stopped
  } cases[] = {
      {"mismatched tag", "<a><b>t</a>", XML_ERROR_TAG_MISMATCH, 2, 1},
      {"unclosed root", "<a><b/>", XML_ERROR_NO_ELEMENTS, 3, 1},
      {"empty file", "", XML_ERROR_NO_ELEMENTS, 0, 1},
      {"junk after the root", "<a/><b/>", XML_ERROR_JUNK_AFTER_DOC_ELEMENT, 2, 1},
      {"bad attribute", "<a x=1/>", XML_ERROR_INVALID_TOKEN, 0, 1},
      {"mismatch on line 3", "<a>\n<b>\n</a>", XML_ERROR_TAG_MISMATCH, 2, 3},
  };
  for (const Case& c : cases) {
    Recorder r;
    // The expected codes are expat's own, so the service has to pass them through unchanged.
    EXPECT_EQ(read(c.doc, r), c.error) << c.name;
    EXPECT_EQ(r.events.size(), c.events) << c.name;
    EXPECT_EQ(xml_service_line(service_), c.line) << c.name;
  }
  Recorder r;
  std::string missing = dir_.file("missing.xml");
  EXPECT_NE(read_xml_file(service_, missing.c_str(), 0, &r, Recorder::start, Recorder::end,
                          Recorder::attr, Recorder::text),
            0);
  EXPECT_TRUE(r.events.empty());
  // The last case above left the line at 3, so this also shows that a failed open clears the old
  // value.
  EXPECT_EQ(xml_service_line(service_), 0u) << "a file that did not open has no line";
}

// Inside a callback the line is that of the element being reported.
TEST_F(XmlServiceTest, LineOfTheElementBeingReported) {
  // The callback needs the service to ask for the line, so both travel through the user pointer; a
  // lambda with captures would not convert to a function pointer.
  struct Lines {
    xml_service* service;
    std::vector<std::string> seen;
  } lines{service_, {}};
  std::string path = dir_.file("doc.xml");
  ASSERT_TRUE(nbtest::write_file(path, "<a>\n\n  <b x=\"1\"/>\n<c/></a>\n"));
  auto start = [](void* user, void*, s32, s32, const char* name, void**, s32*) -> s32 {
    auto* l = static_cast<Lines*>(user);
    l->seen.push_back(std::string(name) + "@" + std::to_string(xml_service_line(l->service)));
    return 0;
  };
  ASSERT_EQ(read_xml_file(service_, path.c_str(), 0, &lines, start, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(lines.seen, (std::vector<std::string>{"a@1", "b@3", "c@4"}));
}

TEST_F(XmlServiceTest, NullCallbacksAreSkipped) {
  std::string path = dir_.file("doc.xml");
  ASSERT_TRUE(nbtest::write_file(path, "<a x=\"1\"><b>t</b></a>"));
  Recorder r;
  ASSERT_EQ(read_xml_file(service_, path.c_str(), 0, &r, nullptr, nullptr, nullptr, Recorder::text), 0);
  // With no start callback to set them, the handle and value stay 0, yet the depth is still
  // counted: b is at 1. The attribute of a passes without a trace.
  EXPECT_EQ(r.events, (std::vector<std::string>{"1 text t #0/0"}));
}

}  // namespace
