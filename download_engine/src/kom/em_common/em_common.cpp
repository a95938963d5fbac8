/*
 * Holds the service's system directory in one static buffer and builds and tests version texts.
 * The path getter hands out that buffer itself, so a later set changes what earlier callers see.
 * Engine versions are read through em_engine(), so they follow whichever operation table is in
 * force.
 */
#include "kom/em_common/em_common.h"

#include "common/ob_string.h"
#include "kom/em_common/em_engine.h"
#include "kom/em_common/kom_define.h"

namespace {

char g_system_path[EM_SYSTEM_PATH_SIZE];

/* Reads a decimal number at *p and moves past it; true when a '.' follows (it is skipped). */
bool number_then_dot(const char*& p, u32* value) {
  u32 v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<u32>(*p++ - '0');
  *value = v;
  if (*p != '.') return false;
  ++p;
  return true;
}

}  // namespace

void em_set_system_path(const char* path, u32 length) {
  if (!path) length = 0;
  if (length >= EM_SYSTEM_PATH_SIZE) length = EM_SYSTEM_PATH_SIZE - 1;
  for (u32 i = 0; i < length; ++i) g_system_path[i] = path[i];
  g_system_path[length] = '\0';
}

const char* em_get_system_path(void) { return g_system_path; }

int em_get_version(char* buffer, u32 size) {
  if (!buffer || size == 0) return KOM_ERR_INVALID_ARGUMENT;
  ob_strncpy(buffer, EM_VERSION, size - 1);
  // Terminates a text cut short by the copy: a size of 4 leaves "1.8".
  buffer[size - 1] = '\0';
  const char* engine = em_engine()->get_version();
  const u32 have = ob_strlen(buffer);
  const u32 engine_len = engine ? ob_strlen(engine) : 0;
  if (engine_len > 0 && have + 4 + engine_len + 1 <= size) {
    ob_strcat(buffer, " -- ", 4);
    ob_strcat(buffer, engine, engine_len);
  }
  return 0;
}

int em_is_version_ok(const char* version) {
  if (!version) return 0;
  const char* p = version;
  u32 a = 0, b = 0, c = 0;
  if (!number_then_dot(p, &a)) return 0;
  if (a > 1) return 1;
  if (a < 1) return 0;
  if (!number_then_dot(p, &b)) return 0;
  if (b > 3) return 1;
  if (b < 3) return 0;
  if (!number_then_dot(p, &c)) return 0;
  return c > 2 ? 1 : 0;
}

int em_is_ko_version_ok(void) { return em_is_version_ok(em_engine()->get_version()); }
