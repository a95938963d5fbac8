/* The XML reading service: a small event-driven reader of XML files over expat.
 *
 * The caller gives callbacks for an element's start, its attributes, its text and its end, and
 * a user pointer. For every open element the service keeps the handle and the value that the
 * caller's start callback gave back, and hands them to the element's attribute, text and end
 * callbacks, and to each child's start as the parent's. Text is collected per element,
 * white-space-normalised (runs of white space between pieces become one space, leading and
 * trailing white space is dropped; CDATA content is kept as it is) and delivered once, just
 * before the element's end. Text of an element that has child elements is not delivered.
 *
 * Threads: one service is used by one thread at a time; separate services may run at once.
 * Callbacks run inside read_xml_file on the calling thread; their results are ignored.
 * Ownership: create_xml_service gives a record that the caller frees with destroy_xml_service.
 * The names, attributes and texts passed to callbacks live only during the callback.
 * Failure: read_xml_file stops at the first error; callbacks already made stay made. */
#ifndef XML_SERVICE_H
#define XML_SERVICE_H

#include "common/ob_define.h"

/* Answer of read_xml_file when no parser can be made. Other failures answer the parser's error
 * code (expat's XML_Error, from 1), the failing open or read's error, or 1025 when the text of
 * an element cannot be stored. */
#define XML_SERVICE_ERR_NO_PARSER 1

typedef struct xml_service xml_service;

/* parent handle and value are 0 for the root, whose depth is 0. */
typedef s32 (*xml_node_start_callback)(void* user, void* parent_handle, s32 parent_value,
                                       s32 depth, const char* name, void** handle, s32* value);
typedef s32 (*xml_node_end_callback)(void* user, void* handle, s32 value, s32 depth,
                                     const char* name);
/* Used only when no node start callback is given: attributes as name, value pairs. */
typedef s32 (*xml_node_attributes_callback)(void* user, void* parent_handle, s32 parent_value,
                                            s32 depth, const char* name,
                                            const char** attributes, s32 attribute_count,
                                            void** handle, s32* value);
/* Once per attribute, in document order, right after the element's node start. */
typedef s32 (*xml_attribute_callback)(void* user, void* handle, s32 value, s32 depth,
                                      const char* name, const char* attribute_value);
/* At most once per element, before its node end, with the element's non-empty text. */
typedef s32 (*xml_text_value_callback)(void* user, void* handle, s32 value, s32 depth,
                                       const char* text);

/* A fresh service; null when memory runs out. */
xml_service* create_xml_service(void);
/* Frees the service and its text storage; null is ignored. */
void destroy_xml_service(xml_service* service);

/* Reads the file (path_len is not used) and runs the callbacks; any callback may be null.
 * 0 at the end of a well-formed document; else an error as listed above. The parser is freed
 * and the file closed on every path. */
s32 read_xml_file(xml_service* service, const char* path, u32 path_len, void* user,
                  xml_node_start_callback node_start, xml_node_end_callback node_end,
                  xml_attribute_callback attribute, xml_text_value_callback text_value);

/* The line of the file the reader is at (from 1): inside a callback the line of the element
 * being reported, after read_xml_file the line where it stopped (0 before any read, and when the
 * file could not be opened). */
u32 xml_service_line(const xml_service* service);

#endif
