/*
 * Answers device queries with either a whole record that a test has stored or defaults built
 * afresh on each call. The stored record and its flag share one lock, held while a reader copies,
 * so no reader sees a half-written record. The defaults need no lock.
 */
#include "linux_interface/ob_linux_device_info.h"

#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <mutex>

namespace {

std::mutex g_lock;
bool g_override = false;
ob_device_data g_data;

void copy_text(char* to, const char* from) {
  // At most 63 bytes are taken, which leaves room for the terminator: a 70-byte text is cut to 63.
  size_t n = strnlen(from, OB_DEVICE_TEXT - 1);
  memcpy(to, from, n);
  to[n] = '\0';
}

}  // namespace

void ob_linux_default_device_data(ob_device_data* out) {
  if (out == nullptr) return;
  memset(out, 0, sizeof(*out));
  copy_text(out->model, "Linux");
  copy_text(out->system_version, "1.0");
  copy_text(out->device_name, "Linux device");
  struct utsname names;
  if (uname(&names) == 0) {
    copy_text(out->machine, names.machine);
    copy_text(out->kernel_name, names.sysname);
    copy_text(out->kernel_release, names.release);
  }
  out->frame_width = 768;
  out->frame_height = 1024;
  out->scale = 1;
  out->orientation = 3;
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  // sysconf answers -1 on failure; the memory then stays 0 from the memset.
  if (pages > 0 && page_size > 0) out->physical_memory = static_cast<u64>(pages) * static_cast<u64>(page_size);
}

void ob_linux_get_device_data(ob_device_data* out) {
  if (out == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_override) {
      *out = g_data;
      return;
    }
  }
  ob_linux_default_device_data(out);
}

void ob_test_set_device_data(const ob_device_data* data) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (data == nullptr) {
    g_override = false;
    return;
  }
  g_data = *data;
  g_override = true;
}

void ob_test_reset_device_data(void) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_override = false;
}
