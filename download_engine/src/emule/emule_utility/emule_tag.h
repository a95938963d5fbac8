/* eD2k tags and tag lists: typed, named values as the eDonkey hello, the server login, the
 * server list file, the eMule info answer and KAD packets carry them.
 *
 * A tag on the wire: u8 type, u16 name length, the name bytes (no NUL), then the value:
 *   1 a 16-byte hash (read only)          2 u16 length and that many bytes (a string)
 *   3 u32                                 4 32 bits of a float, kept as u32 (read only)
 *   5 one byte, a bool (read only)        8 u16
 *   9 u8                                  11 u64
 *   17 to 38 (type - 16) bytes of text, no length (read only)
 * All integers little-endian. A tag's name is 1 to 5 bytes. Types 1, 2 and 17 to 38 own a
 * NUL-terminated buffer (the hash with a NUL after its 16 bytes for type 1).
 *
 * A tag list is a count and a set of tags ordered by name bytes, one tag per name. Its count
 * type says how the count is written: 0 one byte (KAD), 1 a u32 (the default), another value no
 * count. A list owns its tags only when it is emptied with the destroy flag.
 *
 * Records come from the eMule tag pool (emule_memory_slab.h), so the pools must be up. Engine
 * thread only. Codes: 0; -1 a type outside the table, a name of 6 bytes or more, or a write of a
 * type that cannot be written; 1424 a short buffer; 1624 a zero-length name or string on write;
 * 1274 a name already in the list; 1025 no memory. */
#ifndef EMULE_EMULE_UTILITY_EMULE_TAG_H
#define EMULE_EMULE_UTILITY_EMULE_TAG_H

#include "common/ob_define.h"
#include "common/set.h"

#define EMULE_TAG_NAME_SIZE 6

enum emule_tag_type {
  EMULE_TAG_HASH = 1,
  EMULE_TAG_STRING = 2,
  EMULE_TAG_U32 = 3,
  EMULE_TAG_FLOAT = 4,
  EMULE_TAG_BOOL = 5,
  EMULE_TAG_U16 = 8,
  EMULE_TAG_U8 = 9,
  EMULE_TAG_U64 = 11,
  EMULE_TAG_STR1 = 17, /* 17 to 38: 1 to 22 bytes of text */
  EMULE_TAG_STR22 = 38
};

struct emule_tag {
  char _name[EMULE_TAG_NAME_SIZE];
  u8 _type;
  union {
    u8 _u8;
    u16 _u16;
    u32 _u32;
    u64 _u64;
    char* _buffer; /* types 1, 2, 17 to 38 */
  } _value;
};

int emule_create_str_tag(emule_tag** tag, const char* name, const char* text);
int emule_create_u64_tag(emule_tag** tag, const char* name, u64 value);
int emule_create_u32_tag(emule_tag** tag, const char* name, u32 value);
int emule_create_u16_tag(emule_tag** tag, const char* name, u16 value);
int emule_create_u8_tag(emule_tag** tag, const char* name, u8 value);
/* Frees the owned buffer, then the record; null ignored. */
int emule_destroy_tag(emule_tag* tag);
/* The bytes emule_tag_to_buffer writes for the tag (the header only for types it cannot
 * write). */
u32 emule_tag_size(const emule_tag* tag);
int emule_tag_is_u32(const emule_tag* tag);
int emule_tag_is_str(const emule_tag* tag);
/* Reads one tag at the cursor (advancing it); on failure nothing is handed out. */
int emule_tag_from_buffer(emule_tag** tag, char** cursor, s32* remaining);
int emule_tag_to_buffer(const emule_tag* tag, char** cursor, s32* remaining);

struct emule_tag_list {
  u32 _count_type;
  set _tags;
};

/* Compares two tags by their NUL-terminated names. */
s32 emule_tag_comparator(void* first, void* second);

int emule_tag_list_init(emule_tag_list* list);
int emule_tag_list_set_count_type(emule_tag_list* list, u32 count_type);
/* Inserts the tag (the list holds it); 1274 when a tag of that name is there (still the
 * caller's). */
int emule_tag_list_add(emule_tag_list* list, emule_tag* tag);
/* The tag of that name, or null. */
emule_tag* emule_tag_list_get(emule_tag_list* list, const char* name);
u32 emule_tag_list_count(const emule_tag_list* list);
/* 0 for an empty list, else 4 plus the sizes of its tags (the u32-count form). */
u32 emule_tag_list_size(emule_tag_list* list);
/* The count by count type, then every tag in name order; a failing tag stops it. */
int emule_tag_list_to_buffer(emule_tag_list* list, char** cursor, s32* remaining);
/* Reads a u32 count (0, negative or missing: nothing) and that many tags into the list. A failed
 * tag stops the read with its code (the tags read stay); a tag whose name is there already is
 * destroyed; 1274 when the last tag was such a duplicate, else 0. */
int emule_tag_list_from_buffer(emule_tag_list* list, char** cursor, s32* remaining);
/* Removes every tag, destroying them when destroy is non-zero. */
int emule_tag_list_uninit(emule_tag_list* list, s32 destroy);

#endif
