/* The engine's settings store: texts under keys of the form module.key (for example
 * "range.data_unit_size"), in memory only.
 *
 * Modules read their settings at start with their defaults: a read of a missing key stores the
 * caller's default and leaves it in the caller's buffer, so the store ends up holding every
 * setting in use. The service pushes its persisted values in with the set functions when it
 * starts the engine. Keys and values hold at most 255 characters; new keys and values are
 * trimmed of TAB, LF, CR and space; a lookup compares the caller's key byte for byte, oldest
 * item first.
 *
 * Threads: any thread, between settings_initialize() and settings_uninitialize(); each call
 * holds the store's lock. Calls outside that span answer 14338 and leave the caller's buffer or
 * value (its default) as it was. Failure: a failed insertion leaves the store unchanged. */
#ifndef OB_SETTINGS_H
#define OB_SETTINGS_H

#include "common/ob_define.h"

#define OB_SETTINGS_ERRORS(X)                               \
  X(SETTINGS_NOT_INITIALIZED, 14338, "the store is not up") \
  X(SETTINGS_NULL_KEY, 14340, "null key")                   \
  X(SETTINGS_NULL_VALUE, 14341, "null value or buffer")

enum ob_settings_error {
  OB_SETTINGS_ERRORS(NB_ERROR_ENUM)
};

/* Room of a key or value, terminator included; the text buffer of a string read must hold
 * this many bytes. */
#define SETTINGS_ITEM_SIZE 256

/* Once; 0 when already up. */
int settings_initialize(void);
/* Frees every item and the lock; 0 also when not up. */
int settings_uninitialize(void);

/* in/out text: holds the default (stored when the key is missing); receives the stored value
 * (at most 255 characters and a terminator) when the key exists. */
int settings_get_str_item(const char* key, char* text);
/* The default is stored as "%d" text; the value is read back with ob_atoi. */
int settings_get_int_item(const char* key, u32* value);
/* The default is stored as 1 or 0; the value is 1 for any non-zero text value. */
int settings_get_bool_item(const char* key, s32* value);

/* An existing item gets the value (cut to 255 characters, not trimmed); otherwise a new trimmed
 * item is inserted. */
int settings_set_str_item(const char* key, const char* value);
int settings_set_int_item(const char* key, s32 value);
int settings_set_bool_item(const char* key, s32 flag);

#endif
