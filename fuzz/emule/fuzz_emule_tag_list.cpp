// Fuzzes the eD2k tag-list reader on any bytes (a buffer of exactly the input's size, so a read
// past it is caught). Whatever it keeps is written back in the u32-count form, which must read
// again into the same tags; every record goes back to its pool.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/set.h"
#include "emule/emule_utility/emule_memory_slab.h"
#include "emule/emule_utility/emule_tag.h"

namespace {

bool setup() {
  set_alloctor_init();
  emule_init_memory_slab();
  return true;
}

std::string write(emule_tag_list* list) {
  std::string out(emule_tag_list_size(list) + 4, '\0');
  char* cursor = out.data();
  s32 room = static_cast<s32>(out.size());
  if (emule_tag_list_to_buffer(list, &cursor, &room) != 0) return "";
  out.resize(out.size() - static_cast<size_t>(room));
  return out;
}

// Only lists of writable tags round-trip; a list holding another type is only read.
bool writable(emule_tag_list* list) {
  for (set_node* n = set_begin(&list->_tags); n != set_end(&list->_tags);
       n = successor(&list->_tags, n)) {
    const emule_tag* t = static_cast<emule_tag*>(n->_data);
    const bool ok = t->_name[0] != '\0' &&
                    ((t->_type == EMULE_TAG_STRING && t->_value._buffer[0] != '\0') ||
                     t->_type == EMULE_TAG_U32 || t->_type == EMULE_TAG_U16 ||
                     t->_type == EMULE_TAG_U8 || t->_type == EMULE_TAG_U64);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setup();
  (void)ready;
  if (size > 65536) return 0;
  std::vector<char> bytes(data, data + size);
  char* cursor = bytes.data();
  s32 left = static_cast<s32>(size);
  emule_tag_list list;
  emule_tag_list_init(&list);
  emule_tag_list_from_buffer(&list, &cursor, &left);
  if (left < 0 || cursor > bytes.data() + size) __builtin_trap();
  if (emule_tag_list_count(&list) > 0 && writable(&list)) {
    const std::string first = write(&list);
    if (first.empty()) __builtin_trap();
    emule_tag_list again;
    emule_tag_list_init(&again);
    std::string copy = first;
    char* c2 = copy.data();
    s32 l2 = static_cast<s32>(copy.size());
    if (emule_tag_list_from_buffer(&again, &c2, &l2) != 0 || l2 != 0) __builtin_trap();
    if (write(&again) != first) __builtin_trap();
    emule_tag_list_uninit(&again, 1);
  }
  emule_tag_list_uninit(&list, 1);
  if (emule_memory_slab_items_out() != 0) __builtin_trap();
  return 0;
}
