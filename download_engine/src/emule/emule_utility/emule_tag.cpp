// eD2k tags and tag lists. See emule_tag.h.
#include "emule/emule_utility/emule_tag.h"

#include <cstring>

#include "common/bytebuffer.h"
#include "common/mempool.h"
#include "emule/emule_utility/emule_memory_slab.h"

namespace {

// Builds, reads, writes and frees typed name-value records, and keeps them in lists ordered by
// name. The type byte steers everything: it selects the union member, the wire form and whether a
// heap buffer hangs on the record. Creation and parsing take a record from the tag pool first and
// give it back if a later step fails, so a caller sees a whole tag or none. Lists store pointers
// to tags, and reading or writing a list runs the single-tag functions in a loop.
constexpr u32 kHeaderSize = 3;
constexpr u32 kHashSize = 16;

// Must name the same types for which read_value calls read_buffer, plus the strings made by
// emule_create_str_tag. A type missing here would leak its buffer; one too many would pass a
// number to ob_free as a pointer.
bool owns_buffer(u8 type) {
  return type == EMULE_TAG_HASH || type == EMULE_TAG_STRING ||
         (type >= EMULE_TAG_STR1 && type <= EMULE_TAG_STR22);
}

// A fresh tag of that name (1 to 5 bytes; an empty name is taken, its write fails).
int new_tag(emule_tag** out, const char* name, u8 type) {
  if (!out || !name) return OB_ERR_INVALID_ARGUMENT;
  const size_t n = std::strlen(name);
  // Six bytes hold five characters and the NUL, so "abcde" passes and "abcdef" is refused before a
  // record is taken.
  if (n >= EMULE_TAG_NAME_SIZE) return -1;
  emule_tag* tag = nullptr;
  int ret = emule_get_emule_tag_slip(&tag);
  if (ret != 0) return ret;
  std::memcpy(tag->_name, name, n);
  tag->_type = type;
  *out = tag;
  return 0;
}

// An owned buffer of n bytes and a NUL, filled from the cursor.
int read_buffer(char** cursor, s32* remaining, u32 n, char** out) {
  void* block = nullptr;
  int ret = ob_malloc(n + 1, &block);
  if (ret != 0) return ret;
  char* text = static_cast<char*>(block);
  // A zero length skips the read and yields an empty string, so the tag still owns a buffer.
  ret = n > 0 ? ob_get_bytes(cursor, remaining, text, static_cast<s32>(n)) : 0;
  if (ret != 0) {
    ob_free(text);
    return ret;
  }
  text[n] = '\0';
  *out = text;
  return 0;
}

// Stores the value in the union member that belongs to the type already read. read_buffer sets its
// target just on success, so after an error there is no buffer to free.
int read_value(emule_tag* tag, char** cursor, s32* remaining) {
  const u8 type = tag->_type;
  switch (type) {
    case EMULE_TAG_HASH:
      return read_buffer(cursor, remaining, kHashSize, &tag->_value._buffer);
    case EMULE_TAG_STRING: {
      u16 n = 0;
      int ret = ob_get_int16_from_lt(cursor, remaining, &n);
      return ret != 0 ? ret : read_buffer(cursor, remaining, n, &tag->_value._buffer);
    }
    case EMULE_TAG_U32:
    case EMULE_TAG_FLOAT:
      return ob_get_int32_from_lt(cursor, remaining, &tag->_value._u32);
    case EMULE_TAG_BOOL:
    case EMULE_TAG_U8:
      return ob_get_int8(cursor, remaining, &tag->_value._u8);
    case EMULE_TAG_U16:
      return ob_get_int16_from_lt(cursor, remaining, &tag->_value._u16);
    case EMULE_TAG_U64:
      return ob_get_int64_from_lt(cursor, remaining, &tag->_value._u64);
    default:
      // The length sits in the type itself: type 20 is followed by 20 - 16 = 4 bytes of text.
      if (type >= EMULE_TAG_STR1 && type <= EMULE_TAG_STR22)
        return read_buffer(cursor, remaining, type - 16u, &tag->_value._buffer);
      return -1;
  }
}

}  // namespace

int emule_create_str_tag(emule_tag** tag, const char* name, const char* text) {
  if (!text) return OB_ERR_INVALID_ARGUMENT;
  int ret = new_tag(tag, name, EMULE_TAG_STRING);
  if (ret != 0) return ret;
  const size_t n = std::strlen(text);
  void* block = nullptr;
  // The wire form has a 16-bit length. For longer text the allocation is skipped and ret is still
  // 0, which is how the return below tells this case (-1) from a failed allocation.
  if (n > 0xFFFF || (ret = ob_malloc(static_cast<u32>(n + 1), &block)) != 0) {
    // Gives back the bare record; emule_destroy_tag would also try to free a buffer that was never
    // attached.
    emule_free_emule_tag_slip(*tag);
    *tag = nullptr;
    return ret != 0 ? ret : -1;
  }
  std::memcpy(block, text, n + 1);
  (*tag)->_value._buffer = static_cast<char*>(block);
  return 0;
}

int emule_create_u64_tag(emule_tag** tag, const char* name, u64 value) {
  int ret = new_tag(tag, name, EMULE_TAG_U64);
  if (ret == 0) (*tag)->_value._u64 = value;
  return ret;
}

int emule_create_u32_tag(emule_tag** tag, const char* name, u32 value) {
  int ret = new_tag(tag, name, EMULE_TAG_U32);
  if (ret == 0) (*tag)->_value._u32 = value;
  return ret;
}

int emule_create_u16_tag(emule_tag** tag, const char* name, u16 value) {
  int ret = new_tag(tag, name, EMULE_TAG_U16);
  if (ret == 0) (*tag)->_value._u16 = value;
  return ret;
}

int emule_create_u8_tag(emule_tag** tag, const char* name, u8 value) {
  int ret = new_tag(tag, name, EMULE_TAG_U8);
  if (ret == 0) (*tag)->_value._u8 = value;
  return ret;
}

int emule_destroy_tag(emule_tag* tag) {
  if (!tag) return 0;
  // The buffer goes first, since its pointer lives in the record.
  if (owns_buffer(tag->_type)) ob_free(tag->_value._buffer);
  return emule_free_emule_tag_slip(tag);
}

u32 emule_tag_size(const emule_tag* tag) {
  // The 3 fixed bytes are the type and the name length. A string tag with a one-byte name and the
  // text "abc" comes to 3 + 1 + 2 + 3 = 9 bytes.
  const u32 header = kHeaderSize + static_cast<u32>(strnlen(tag->_name, EMULE_TAG_NAME_SIZE));
  switch (tag->_type) {
    case EMULE_TAG_STRING:
      return header + 2 + static_cast<u32>(std::strlen(tag->_value._buffer));
    case EMULE_TAG_U32:
      return header + 4;
    case EMULE_TAG_U16:
      return header + 2;
    case EMULE_TAG_U8:
      return header + 1;
    case EMULE_TAG_U64:
      return header + 8;
    default:
      return header;
  }
}

int emule_tag_is_u32(const emule_tag* tag) { return tag && tag->_type == EMULE_TAG_U32 ? 1 : 0; }
int emule_tag_is_str(const emule_tag* tag) { return tag && tag->_type == EMULE_TAG_STRING ? 1 : 0; }

// Each step runs only while ret is 0, so the first error is the one returned. The cursor is not
// moved back after a failure, and the caller cannot resume at the next tag.
int emule_tag_from_buffer(emule_tag** out, char** cursor, s32* remaining) {
  emule_tag* tag = nullptr;
  int ret = emule_get_emule_tag_slip(&tag);
  if (ret != 0) return ret;
  u16 name_len = 0;
  ret = ob_get_int8(cursor, remaining, &tag->_type);
  if (ret == 0) ret = ob_get_int16_from_lt(cursor, remaining, &name_len);
  // Checked before the name is copied: at most 5 bytes go into the 6-byte field, and the
  // zero-filled record supplies the NUL.
  if (ret == 0 && name_len >= EMULE_TAG_NAME_SIZE) ret = -1;
  if (ret == 0 && name_len > 0) ret = ob_get_bytes(cursor, remaining, tag->_name, name_len);
  if (ret == 0) ret = read_value(tag, cursor, remaining);
  if (ret != 0) {
    // No buffer was kept by a failed value read.
    emule_free_emule_tag_slip(tag);
    return ret;
  }
  *out = tag;
  return 0;
}

// The header is written before the type is looked at, so a type that cannot be written fails with
// the cursor already past its header.
int emule_tag_to_buffer(const emule_tag* tag, char** cursor, s32* remaining) {
  const u16 name_len = static_cast<u16>(strnlen(tag->_name, EMULE_TAG_NAME_SIZE));
  int ret = ob_set_int8(cursor, remaining, static_cast<s8>(tag->_type));
  if (ret == 0) ret = ob_set_int16_to_lt(cursor, remaining, static_cast<s16>(name_len));
  if (ret == 0) ret = ob_set_bytes(cursor, remaining, tag->_name, name_len);
  if (ret != 0) return ret;
  switch (tag->_type) {
    case EMULE_TAG_STRING: {
      const u16 n = static_cast<u16>(std::strlen(tag->_value._buffer));
      ret = ob_set_int16_to_lt(cursor, remaining, static_cast<s16>(n));
      return ret != 0 ? ret : ob_set_bytes(cursor, remaining, tag->_value._buffer, n);
    }
    case EMULE_TAG_U32:
      return ob_set_int32_to_lt(cursor, remaining, static_cast<s32>(tag->_value._u32));
    case EMULE_TAG_U16:
      return ob_set_int16_to_lt(cursor, remaining, static_cast<s16>(tag->_value._u16));
    case EMULE_TAG_U8:
      return ob_set_int8(cursor, remaining, static_cast<s8>(tag->_value._u8));
    case EMULE_TAG_U64:
      return ob_set_int64_to_lt(cursor, remaining, static_cast<s64>(tag->_value._u64));
    default:
      return -1;
  }
}

// ---- lists ----

s32 emule_tag_comparator(void* first, void* second) {
  return std::strncmp(static_cast<emule_tag*>(first)->_name, static_cast<emule_tag*>(second)->_name,
                      EMULE_TAG_NAME_SIZE);
}

int emule_tag_list_init(emule_tag_list* list) {
  list->_count_type = 1;
  return set_init(&list->_tags, emule_tag_comparator);
}

int emule_tag_list_set_count_type(emule_tag_list* list, u32 count_type) {
  list->_count_type = count_type;
  return 0;
}

int emule_tag_list_add(emule_tag_list* list, emule_tag* tag) {
  return set_insert_node(&list->_tags, tag);
}

emule_tag* emule_tag_list_get(emule_tag_list* list, const char* name) {
  // The search needs a tag to compare with, but the comparator looks at the name alone, so a
  // zeroed one on the stack is enough. The copy stops at 5 bytes to keep the NUL.
  emule_tag key{};
  std::strncpy(key._name, name, EMULE_TAG_NAME_SIZE - 1);
  void* found = nullptr;
  set_find_node(&list->_tags, &key, &found);
  return static_cast<emule_tag*>(found);
}

u32 emule_tag_list_count(const emule_tag_list* list) { return set_size(&list->_tags); }

u32 emule_tag_list_size(emule_tag_list* list) {
  if (set_size(&list->_tags) == 0) return 0;
  u32 size = 4;
  for (set_node* n = set_begin(&list->_tags); n != set_end(&list->_tags);
       n = successor(&list->_tags, n))
    size += emule_tag_size(static_cast<emule_tag*>(n->_data));
  return size;
}

int emule_tag_list_to_buffer(emule_tag_list* list, char** cursor, s32* remaining) {
  const u32 count = set_size(&list->_tags);
  int ret = 0;
  // With a count type other than 0 or 1 neither line runs, ret stays 0 and the tags follow
  // directly.
  if (list->_count_type == 0) ret = ob_set_int8(cursor, remaining, static_cast<s8>(count));
  if (list->_count_type == 1) ret = ob_set_int32_to_lt(cursor, remaining, static_cast<s32>(count));
  for (set_node* n = set_begin(&list->_tags); ret == 0 && n != set_end(&list->_tags);
       n = successor(&list->_tags, n))
    ret = emule_tag_to_buffer(static_cast<emule_tag*>(n->_data), cursor, remaining);
  return ret;
}

int emule_tag_list_from_buffer(emule_tag_list* list, char** cursor, s32* remaining) {
  s32 count = 0;
  // Input that ends before the count is taken as an empty list, not as an error.
  if (ob_get_int32_from_lt(cursor, remaining, &count) != 0) count = 0;
  bool last_was_duplicate = false;
  for (s32 i = 0; i < count; ++i) {
    emule_tag* tag = nullptr;
    int ret = emule_tag_from_buffer(&tag, cursor, remaining);
    if (ret != 0) return ret;
    ret = emule_tag_list_add(list, tag);
    // Overwritten on each turn, so just the last tag decides the answer: names A, A, B give 0,
    // while A, B, A give CONTAINER_ALREADY_EXIST.
    last_was_duplicate = ret == CONTAINER_ALREADY_EXIST;
    if (ret != 0) {
      // The set did not take the tag, so it still belongs to this loop.
      emule_destroy_tag(tag);
      if (!last_was_duplicate) return ret;
    }
  }
  return last_was_duplicate ? CONTAINER_ALREADY_EXIST : 0;
}

int emule_tag_list_uninit(emule_tag_list* list, s32 destroy) {
  // The walk follows the nodes and never compares names, so tags can be freed during it; the nodes
  // themselves go in set_clear.
  if (destroy) {
    for (set_node* n = set_begin(&list->_tags); n != set_end(&list->_tags);
         n = successor(&list->_tags, n))
      emule_destroy_tag(static_cast<emule_tag*>(n->_data));
  }
  return set_clear(&list->_tags);
}
