/*
 * Answers questions about the device from an ob_device_data that each query fetches onto its own
 * stack, so nothing is cached between calls. Texts are put together as a std::string and then cut
 * into the caller's buffer. The machine name is mapped to a numeric type, which also decides the
 * scale used for the screen size.
 */
#include "interface/ob_device_info.h"

#include <string.h>
#include <strings.h>

#include <string>

#include "linux_interface/ob_linux_device_info.h"

namespace {

constexpr u64 k_large_memory = 300000000ull;

// Copies text into buffer (size > 0), cut to fit.
void put_text(char* buffer, u32 size, const std::string& text) {
  // The last byte is kept for the terminator: size 4 turns "Linux" into "Lin". Size 0 would wrap
  // here, so callers refuse it first.
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

struct machine_type {
  const char* name;
  s32 type;
};

constexpr machine_type k_machine_types[] = {
    {"iPhone1,1", 4}, {"iPhone1,2", 7}, {"iPhone2,1", 9}, {"iPhone3,1", 10}, {"iPod1,1", 5},
    {"iPod2,1", 6},   {"iPod3,1", 8},   {"iPod4,1", 11},  {"iPad1,1", 2},    {"iPhone4,1", 12},
    {"i386", 1},      {"x86_64", 1},
};

}  // namespace

s32 ob_hardware_type_of(const char* machine) {
  if (machine == nullptr) return 0;
  for (const machine_type& known : k_machine_types) {
    if (strcmp(machine, known.name) == 0) return known.type;
  }
  // The table matches whole names only; this prefix takes the whole family, such as "iPad3,4".
  if (strncmp(machine, "iPad3", 5) == 0) return 3;
  return 0;
}

s32 ob_get_hardware_type(void) {
  ob_device_data data;
  ob_linux_get_device_data(&data);
  return ob_hardware_type_of(data.machine);
}

s32 ob_get_os(char* buffer, u32 size) {
  if (buffer == nullptr || size < 64) return -1;
  ob_device_data data;
  ob_linux_get_device_data(&data);
  put_text(buffer, size, std::string(data.model) + "_" + data.system_version);
  return SUCCESS;
}

s32 ob_get_device_name(char* buffer, u32 size) {
  if (buffer == nullptr || size == 0) return OB_ERR_INVALID_ARGUMENT;
  ob_device_data data;
  ob_linux_get_device_data(&data);
  // The name travels in HTTP headers: CR, LF and every other control character go.
  std::string name;
  for (const char* p = data.device_name; *p != '\0' && p < data.device_name + OB_DEVICE_TEXT; ++p) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and are kept.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F) continue;
    name.push_back(static_cast<char>(c));
  }
  put_text(buffer, size, name);
  return SUCCESS;
}

s32 ob_get_hardware_version(char* buffer, u32 size) {
  if (buffer == nullptr || size == 0) return OB_ERR_INVALID_ARGUMENT;
  ob_device_data data;
  ob_linux_get_device_data(&data);
  // Strictly more is needed for "2": exactly 300000000 bytes still gives "1".
  put_text(buffer, size, std::string(data.model) + (data.physical_memory > k_large_memory ? "2" : "1"));
  return SUCCESS;
}

s32 ob_get_screen_size(u32* width, u32* height) {
  if (width == nullptr || height == nullptr) return OB_ERR_INVALID_ARGUMENT;
  ob_device_data data;
  ob_linux_get_device_data(&data);
  // Type 3 uses scale 2 whatever the data says: a 768 by 1024 frame gives 1536 by 2048 in
  // portrait.
  u32 scale = ob_hardware_type_of(data.machine) == 3 ? 2 : data.scale;
  if (scale == 0) {
    *width = 0;
    *height = 0;
    return SUCCESS;
  }
  u32 w = data.frame_width * scale;
  u32 h = data.frame_height * scale;
  bool portrait = data.orientation == 1 || data.orientation == 2;
  *width = portrait ? w : h;
  *height = portrait ? h : w;
  return SUCCESS;
}

s32 ob_is_ipad3(void) {
  ob_device_data data;
  ob_linux_get_device_data(&data);
  return (strcasecmp(data.kernel_name, "Darwin") == 0 && strncmp(data.kernel_release, "10.3", 4) == 0) ? 1 : 0;
}

const char* get_imei(void) {
  static const char k_device_id[16] = "123456789012345";
  return k_device_id;
}
