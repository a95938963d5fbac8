// The eMule settings over the engine settings store.
#include "emule/emule_utility/emule_setting.h"

#include <cstring>

#include "common/ob_settings.h"
#include "common/ob_utility.h"

namespace {

// Turns entries of the settings store into values the eMule code can use directly. The switches
// share one helper that folds a non-zero number to 1, while the nickname and the designated server
// are checked or cut before they are handed out. Nothing is cached here, so a changed setting
// shows at the next call.
s32 setting_on(const char* key, s32 fallback) {
  s32 value = fallback;
  settings_get_bool_item(key, &value);
  return value != 0 ? 1 : 0;
}

}  // namespace

s32 emule_enable_emule_download(void) { return setting_on("emule.enable_emule_download", 1); }
s32 emule_enable_p2sp(void) { return setting_on("emule.enable_p2sp", 1); }
s32 emule_enable_server(void) { return setting_on("emule.enable_server", 1); }
s32 emule_enable_obfuscation(void) { return setting_on("emule.enable_obfuscation", 0); }
s32 emule_enable_source_exchange(void) { return setting_on("emule.enable_source_exchange", 1); }
s32 emule_enable_kad(void) { return setting_on("emule.enable_kad", 1); }
s32 emule_enable_brevand_tag(void) { return setting_on("emule.enable_brevand_tag", 0); }

void emule_get_nickname(char* buffer) {
  char text[SETTINGS_ITEM_SIZE] = "[CHN]tolvear";
  settings_get_str_item("emule.nickname", text);
  size_t n = std::strlen(text);
  if (n > EMULE_NICKNAME_MAX) {
    // With 70 bytes of text n starts at 63; if text[63] continues a character, n moves back to
    // that character's first byte, and the whole character is left out.
    n = EMULE_NICKNAME_MAX;
    // Not inside a UTF-8 sequence: back over continuation bytes.
    while (n > 0 && (static_cast<u8>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
}

s32 emule_designate_server(u32* ip, u16* port) {
  char text[SETTINGS_ITEM_SIZE] = "";
  u32 number = 0;
  settings_get_str_item("emule.server_ip", text);
  settings_get_int_item("emule.server_port", &number);
  const size_t length = std::strlen(text);
  if (length == 0 || length > 15 || number == 0 || number > 0xFFFF) return 0;
  for (size_t i = 0; i < length; ++i) {
    // Host names and signs stop here, before the conversion sees them.
    if ((text[i] < '0' || text[i] > '9') && text[i] != '.') return 0;
  }
  const u32 address = ob_inet_addr(text);
  if (address == 0xFFFFFFFFu || address == 0) return 0;
  if (ip != nullptr) *ip = address;
  if (port != nullptr) *port = static_cast<u16>(number);
  return 1;
}
