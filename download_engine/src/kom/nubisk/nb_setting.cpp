/*
 * Builds the cloud servers' addresses from the settings store, falling back to a default for each
 * value that cannot be read.
 */
#include "kom/nubisk/nb_setting.h"

#include <cstdio>

#include "kom/settings/em_settings.h"

namespace {

std::string str_setting(const char* key, const char* fallback) {
  char buffer[EM_SETTINGS_ITEM_SIZE];
  std::snprintf(buffer, sizeof buffer, "%s", fallback);
  // The fallback is written again because a failed read may have changed the buffer.
  if (em_settings_get_str_item(key, buffer) != 0) std::snprintf(buffer, sizeof buffer, "%s", fallback);
  return buffer;
}

}  // namespace

std::string nb_server_url(nb_server server) {
  const bool xml = server == NB_SERVER_XML;
  const std::string host = str_setting(xml ? "nubisk.xml_server_host" : "nubisk.cmd_server_host", "localhost");
  s32 port = 80;
  // A port outside 1 to 65535, such as 0 or 70000, counts as unset and gives 80.
  if (em_settings_get_int_item(xml ? "nubisk.xml_server_port" : "nubisk.cmd_server_port", &port) != 0 || port <= 0 ||
      port > 65535)
    port = 80;
  char url[128];
  std::snprintf(url, sizeof url, "http://%s:%d/", host.c_str(), port);
  return url;
}

std::string nb_public_download_host(void) { return str_setting("nubisk.public_download_host", "localhost"); }
