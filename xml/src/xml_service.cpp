// The XML reading service over expat. See xml_service.h.
#include "xml/src/xml_service.h"

#include <expat.h>

#include <cstring>
#include <new>

#include "common/mempool.h"
#include "interface/ob_fs.h"

namespace {

constexpr u32 kInlineText = 256;
constexpr u32 kPieceSize = 1024;

enum xml_state {
  XML_STATE_NONE = 0,
  XML_STATE_ELEMENT_END = 1, /* after an element's end: text is not collected */
  XML_STATE_IN_ELEMENT = 2,  /* inside an element: text is collected and normalised */
  XML_STATE_IN_CDATA = 3     /* inside a CDATA section: text is collected as it is */
};

struct open_element {
  void* handle;
  s32 value;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

struct xml_service {
  s32 depth;
  char text[kInlineText];  // the text while it fits with its NUL
  char* heap_text;         // beyond that; kept until the service is destroyed
  u32 heap_size;
  u32 text_len;
  s32 state;
  s32 cdata;           // a CDATA section started in the current element
  s32 trailing_space;  // the last text piece ended in white space
  // The handle and value of every open element, innermost last (both stacks in one array).
  open_element* stack;
  u32 stack_size;
  u32 stack_capacity;
  void* user;
  xml_node_start_callback node_start;
  xml_node_end_callback node_end;
  xml_node_attributes_callback node_attributes;
  xml_attribute_callback attribute;
  xml_text_value_callback text_value;
  // Set by a handler that cannot go on (no memory); the parse is stopped with it.
  s32 error;
  XML_Parser parser;
  u32 last_line;  // where the last read stopped
};

namespace {

char* current_text(xml_service* s) {
  return s->text_len + 1 <= kInlineText ? s->text : s->heap_text;
}

void fail(xml_service* s, s32 error) {
  if (s->error == 0) s->error = error;
  XML_StopParser(s->parser, XML_FALSE);
}

// Appends n bytes to the element's text, moving it to the heap once it outgrows the inline
// buffer. false when no memory is left.
bool append_text(xml_service* s, const char* data, u32 n) {
  const u32 new_len = s->text_len + n;
  if (new_len + 1 > kInlineText) {
    if (new_len + 1 > s->heap_size) {
      void* block = nullptr;
      if (ob_malloc(new_len + 1, &block) != 0) return false;
      char* grown = static_cast<char*>(block);
      if (s->text_len > 0) std::memcpy(grown, current_text(s), s->text_len);
      ob_free(s->heap_text);
      s->heap_text = grown;
      s->heap_size = new_len + 1;
    } else if (s->text_len + 1 <= kInlineText && s->text_len > 0) {
      std::memcpy(s->heap_text, s->text, s->text_len);
    }
  }
  // new_len decides the buffer from here on; text_len is still the old length.
  char* dest = new_len + 1 <= kInlineText ? s->text : s->heap_text;
  std::memcpy(dest + s->text_len, data, n);
  s->text_len = new_len;
  return true;
}

bool push_element(xml_service* s, void* handle, s32 value) {
  if (s->stack_size == s->stack_capacity) {
    u32 capacity = s->stack_capacity == 0 ? 16 : s->stack_capacity * 2;
    void* block = nullptr;
    if (ob_malloc(capacity * static_cast<u32>(sizeof(open_element)), &block) != 0) return false;
    if (s->stack_size > 0) std::memcpy(block, s->stack, s->stack_size * sizeof(open_element));
    ob_free(s->stack);
    s->stack = static_cast<open_element*>(block);
    s->stack_capacity = capacity;
  }
  s->stack[s->stack_size++] = open_element{handle, value};
  return true;
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** atts) {
  xml_service* s = static_cast<xml_service*>(data);
  ++s->depth;
  void* parent_handle = nullptr;
  s32 parent_value = 0;
  if (s->stack_size > 0) {
    parent_handle = s->stack[s->stack_size - 1].handle;
    parent_value = s->stack[s->stack_size - 1].value;
  }
  void* handle = nullptr;
  s32 value = 0;
  if (s->node_start != nullptr) {
    s->node_start(s->user, parent_handle, parent_value, s->depth, name, &handle, &value);
  } else if (s->node_attributes != nullptr) {
    s32 count = 0;
    while (atts[2 * count] != nullptr) ++count;
    s->node_attributes(s->user, parent_handle, parent_value, s->depth, name, atts, count,
                       &handle, &value);
  }
  if (!push_element(s, handle, value)) {
    fail(s, OB_ERR_NO_MEMORY);
    return;
  }
  if (s->attribute != nullptr) {
    for (s32 i = 0; atts[i] != nullptr; i += 2) {
      s->attribute(s->user, handle, value, s->depth, atts[i], atts[i + 1]);
    }
  }
  s->text_len = 0;
  s->state = XML_STATE_IN_ELEMENT;
}

void XMLCALL on_end(void* data, const XML_Char* name) {
  xml_service* s = static_cast<xml_service*>(data);
  open_element top{nullptr, 0};
  if (s->stack_size > 0) top = s->stack[--s->stack_size];
  if (s->text_len > 0 && s->text_value != nullptr) {
    char* text = current_text(s);  // taken before trimming: the length picks the buffer
    u32 len = s->text_len;
    if (!s->cdata) {
      while (len > 0 && is_space(text[len - 1])) --len;
    }
    if (len > 0) {
      text[len] = 0;
      s->text_value(s->user, top.handle, top.value, s->depth, text);
    }
  }
  s->text_len = 0;
  if (s->node_end != nullptr) s->node_end(s->user, top.handle, top.value, s->depth, name);
  --s->depth;
  s->state = XML_STATE_ELEMENT_END;
  s->cdata = 0;
  s->trailing_space = 0;
}

void XMLCALL on_text(void* data, const XML_Char* piece, int len) {
  xml_service* s = static_cast<xml_service*>(data);
  if (len <= 0) return;
  const u32 n = static_cast<u32>(len);
  if (s->state == XML_STATE_IN_CDATA) {
    if (!append_text(s, piece, n)) fail(s, OB_ERR_NO_MEMORY);
    return;
  }
  if (s->state != XML_STATE_IN_ELEMENT || s->cdata) return;  // text after a CDATA section
  u32 begin = 0, end = n;
  while (begin < end && is_space(piece[begin])) ++begin;
  while (end > begin && is_space(piece[end - 1])) --end;
  const bool leading = begin > 0;
  const bool trailing = end < n;
  if (begin == end) {  // only white space
    if (s->text_len > 0) s->trailing_space = 1;
    return;
  }
  if (s->text_len > 0 && (leading || s->trailing_space)) {
    if (!append_text(s, " ", 1)) {
      fail(s, OB_ERR_NO_MEMORY);
      return;
    }
  }
  if (!append_text(s, piece + begin, end - begin)) {
    fail(s, OB_ERR_NO_MEMORY);
    return;
  }
  s->trailing_space = trailing ? 1 : 0;
}

void XMLCALL on_cdata_start(void* data) {
  xml_service* s = static_cast<xml_service*>(data);
  s->state = XML_STATE_IN_CDATA;
  s->cdata = 1;
  s->text_len = 0;
}

void XMLCALL on_cdata_end(void* data) {
  static_cast<xml_service*>(data)->state = XML_STATE_IN_ELEMENT;
}

// Feeds the open file to the parser in pieces; the last piece, shorter than a whole one (empty
// when the file ends on a piece boundary), is marked final.
s32 feed_file(xml_service* s, ob_file file) {
  char piece[kPieceSize];
  for (;;) {
    u32 count = 0;
    s32 ret = ob_read(file, piece, kPieceSize, &count);
    if (ret != 0) return ret;
    const bool final = count < kPieceSize;
    if (XML_Parse(s->parser, piece, static_cast<int>(count), final ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      return s->error != 0 ? s->error : static_cast<s32>(XML_GetErrorCode(s->parser));
    }
    if (final) return 0;
  }
}

}  // namespace

xml_service* create_xml_service(void) {
  void* block = nullptr;
  if (ob_malloc(sizeof(xml_service), &block) != 0) return nullptr;
  std::memset(block, 0, sizeof(xml_service));
  return static_cast<xml_service*>(block);
}

void destroy_xml_service(xml_service* service) {
  if (service == nullptr) return;
  ob_free(service->stack);
  ob_free(service->heap_text);
  ob_free(service);
}

s32 read_xml_file(xml_service* service, const char* path, u32 /*path_len*/, void* user,
                  xml_node_start_callback node_start, xml_node_end_callback node_end,
                  xml_attribute_callback attribute, xml_text_value_callback text_value) {
  if (service == nullptr) return OB_ERR_INVALID_ARGUMENT;
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (parser == nullptr) return XML_SERVICE_ERR_NO_PARSER;
  service->depth = -1;
  service->text_len = 0;
  service->state = XML_STATE_NONE;
  service->cdata = 0;
  service->trailing_space = 0;
  service->stack_size = 0;
  service->error = 0;
  service->user = user;
  service->node_start = node_start;
  service->node_end = node_end;
  service->node_attributes = nullptr;
  service->attribute = attribute;
  service->text_value = text_value;
  service->parser = parser;
  service->last_line = 0;
  XML_SetUserData(parser, service);
  XML_SetElementHandler(parser, on_start, on_end);
  XML_SetCharacterDataHandler(parser, on_text);
  XML_SetCdataSectionHandler(parser, on_cdata_start, on_cdata_end);

  ob_file file = OB_INVALID_FILE;
  s32 ret = ob_open_ex(path, OB_OPEN_RDONLY, &file);
  if (ret == 0) {
    ret = feed_file(service, file);
    ob_close_ex(file);
    service->last_line = static_cast<u32>(XML_GetCurrentLineNumber(parser));
  }
  XML_ParserFree(parser);
  service->parser = nullptr;
  return ret;
}

u32 xml_service_line(const xml_service* service) {
  if (service == nullptr) return 0;
  if (service->parser != nullptr) return static_cast<u32>(XML_GetCurrentLineNumber(service->parser));
  return service->last_line;
}
