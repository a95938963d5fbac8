/* The service's settings store: key-value items kept in "kom.cfg" in the system directory.
 *
 * Keys are "module.name" strings, values strings with integer and boolean views; both are at
 * most 255 characters. Every read passes a default, which is stored (and the file saved) when
 * the key is missing, so the file lists every key ever read. Every change rewrites the file
 * whole: into "kom.cfg.tmp" beside it, which then replaces "kom.cfg" in one rename, so a save
 * cut short at any point leaves the old file or the new one. The file holds one "%s=%s\n" line
 * per item in list order; a reader takes every line with an "=" before its line feed (key
 * before the first "=", value after it, each cut to 255 characters and trimmed) and skips
 * lines without "=", lines holding a NUL byte, overlong lines and a last line without a line
 * feed.
 *
 * Threads: any thread; one lock guards the items and is held across a save (the application's
 * settings calls come from its own thread, the service's from the service thread).
 * Failure: codes below; a failed save leaves the items in memory and the file as it was, and the
 * next change tries again. */
#ifndef KOM_SETTINGS_EM_SETTINGS_H
#define KOM_SETTINGS_EM_SETTINGS_H

#include "common/ob_define.h"
#include "common/ob_settings.h"

#define EM_SETTINGS_ERRORS(X)                                                     \
  X(EM_SETTINGS_ERR_EMPTY_PATH, 14337, "the joined file path is empty")          \
  X(EM_SETTINGS_ERR_PARSE, 14339, "a parsed line ran past the text read")        \
  X(EM_SETTINGS_ERR_NOTHING_TO_SAVE, 14342, "nothing to save")

enum em_settings_error {
  EM_SETTINGS_ERRORS(NB_ERROR_ENUM)
  /* The engine settings store's codes, which this store answers too. */
  EM_SETTINGS_ERR_NULL_KEY = SETTINGS_NULL_KEY,
  EM_SETTINGS_ERR_NULL_VALUE = SETTINGS_NULL_VALUE,
};

#define EM_SETTINGS_FILE_NAME "kom.cfg"
/* The room of a key or a value, terminator included. */
#define EM_SETTINGS_ITEM_SIZE 256

/* Loads "kom.cfg" of the system directory (a missing or unreadable file leaves the store empty)
 * and enables saving; 0 also when already initialised. */
int em_settings_initialize(void);
/* Saves, then forgets every item; 0. */
int em_settings_uninitialize(void);

/* buffer (at least 256 bytes) holds the default on entry and receives the value. 14340 for a
 * null key, 14341 for a null buffer; a default added answers its save's result. */
int em_settings_get_str_item(const char* key, char* buffer);
/* 14340, 14341; else the save's result (the value stays in memory when the save fails). */
int em_settings_set_str_item(const char* key, const char* value);
/* *value holds the default, written as "%d" text. */
int em_settings_get_int_item(const char* key, s32* value);
int em_settings_set_int_item(const char* key, s32 value);
/* *flag holds the default (non-zero = 1); answers 1 for any non-zero stored number, else 0. */
int em_settings_get_bool_item(const char* key, s32* flag);
int em_settings_set_bool_item(const char* key, s32 flag);

/* Writes the file now: 0 unless saving is enabled; 14342 with no item; 102438 with no system
 * path; else 0 or the first file error. Takes the lock. */
int em_settings_config_save(void);

#endif
