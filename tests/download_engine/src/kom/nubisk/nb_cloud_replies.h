// Reply texts of the fake cloud XML server for the tests: a reply document, one task element
// and a task list.
#ifndef TESTS_KOM_NUBISK_NB_CLOUD_REPLIES_H
#define TESTS_KOM_NUBISK_NB_CLOUD_REPLIES_H

#include <string>
#include <utility>
#include <vector>

#include "common/ob_define.h"

namespace nbreply {

inline std::string reply(const char* id, const std::string& body, const char* result = "0") {
  return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<NubiskProtocol Version=\"1.0\">\r\n\t\t<Command id=\"") +
         id + "\" result=\"" + result + "\" message=\"\">\r\n" + body + "\t\t</Command>\r\n</NubiskProtocol>\r\n";
}

// One task element; extra attributes replace the defaults of the same name.
inline std::string task(u64 id, const std::string& extra, u32 restype = 1) {
  std::string a = " id=\"" + std::to_string(id) + "\"";
  const std::vector<std::pair<std::string, std::string>> defaults = {
      {"restype", std::to_string(restype)}, {"filesize", "100"},   {"filetype", "9"}, {"download_status", "2"},
      {"progress", "10000"},                {"vod", "1"},           {"flag_killed_in_a_second", "0"},
      {"finish_num", "0"},                  {"total_num", "0"},    {"taskname", "t" + std::to_string(id) + ".mkv"}};
  for (const auto& [k, v] : defaults) {
    if (extra.find(" " + k + "=") == std::string::npos) a += " " + k + "=\"" + v + "\"";
  }
  return "<task" + a + extra + "/>";
}

inline std::string task_list(const std::string& tasks, int n, const char* result = "0") {
  return reply("nbtasklist_resp",
               "<userinfo max_store=\"1000\" available_space=\"400\"/><tasklist list_num=\"" + std::to_string(n) +
                   "\" total_num=\"9\">" + tasks + "</tasklist>",
               result);
}

}  // namespace nbreply

#endif
