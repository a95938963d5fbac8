/* Error codes shared by the containers (lists, sets, maps, queues) and their allocators.
 *
 * They belong to the platform range that starts at 1025 (no memory, OB_ERR_NO_MEMORY, is in
 * ob_define.h). Any thread may include this. */
#ifndef CONTAINER_DEFINE_H
#define CONTAINER_DEFINE_H

#include "common/ob_define.h"

#define CONTAINER_ERRORS(X)                                                               \
  X(QUEUE_NO_FREE_NODE, 1124, "a non-allocating push found no spare node in the ring")    \
  X(CONTAINER_ALREADY_EXIST, 1274, "an equal element or key is present; nothing changed") \
  X(CONTAINER_NOT_FOUND, 1324, "the element or key to erase is absent")                   \
  X(CONTAINER_END_POSITION, 1374, "an erase named the end (a list head or a set header)")

enum container_error {
  CONTAINER_ERRORS(NB_ERROR_ENUM)
};

/* Element comparator of sets and key comparator of maps: negative when the first argument
 * orders before the second, 0 when they are equal, positive otherwise. */
typedef s32 (*data_comparator)(void* first, void* second);

#endif
