/* The fake service's scenarios: what its models hold at the start, read from an XML file.
 *
 *   <scenario free_space="N">
 *     <member account="" password="" user_id="" nickname="" vip="" vas_vip="" vip_level=""
 *             level="" level_title="" session_id="" jumpkey="" avatar="" wrong_password_code=""/>
 *     <login account="" code=""/>                         a login of that account fails with code
 *     <cloud total_space="" available_space="" cookie="">
 *       <task id="" type="" state="" name="" size="" progress="" suffix="" cid="" gcid="" vod=""
 *             url="" cookie="" total="" finished="" days="" source="" vod_result="">
 *         <file id="" state="" name="" size="" progress="" suffix="" gcid="" url="" cookie=""/>
 *       </task>
 *     </cloud>
 *     <page url=""><link id="" type="" class="" state="" size="" name="" url=""/></page>
 *     <torrent path="" title="" info_hash=""><file name="" size=""/></torrent>
 *     <http url="" status="" set_cookie="" last_modified="" content_encoding="" body=""
 *           body_size="" error=""/>
 *     <downloadable pattern=""/>                           a shell pattern of downloadable URLs
 *     <size url="" size=""/>                               the size of a link of the video product
 *   </scenario>
 *
 * Every attribute is optional; numbers are decimal, cid, gcid and info_hash 40 hex digits; a
 * task's or file's cookie is the value (the record gets "Cookie: " before it); a task's source is
 * the link it was made from (duplicates are found by it); body_size makes a body of that many
 * bytes. An unknown element or attribute, a bad number or hex text refuses the whole file. */
#ifndef APP_FAKE_SERVICE_FAKE_SCENARIO_H
#define APP_FAKE_SERVICE_FAKE_SCENARIO_H

#include <map>
#include <string>
#include <vector>

#include "kom/em_common/kom_define.h"

namespace fakekom {

struct Member {
  bool present = false;
  std::string password;
  s32 wrong_password_code = 1;
  tagKOM_MEMBER_INFO info{};
};

struct CloudTask {
  t_enb_task_info info{};
  std::string source;
  s32 vod_result = 0;
  std::vector<t_enb_file_info> files;
};

struct Page {
  std::string url;
  std::vector<t_enb_downloadable_url> links;
};

struct Torrent {
  std::string path;
  std::string title;
  u8 info_hash[20] = {};
  std::vector<std::pair<std::string, u64>> files;
};

struct HttpAnswer {
  std::string url;
  u32 status = 200;
  std::string set_cookie;
  std::string last_modified;
  std::string content_encoding;
  std::string body;
  s32 error = 0; /* non-zero: the request ends with it and nothing else */
};

struct Scenario {
  u64 free_space = 1ull << 40;
  Member member;
  std::map<std::string, s32> login_codes;
  u64 total_space = 0;
  u64 available_space = 0;
  std::string cookie;
  std::vector<CloudTask> cloud_tasks;
  std::vector<Page> pages;
  std::vector<Torrent> torrents;
  std::vector<HttpAnswer> http;
  std::vector<std::string> downloadable;
  std::map<std::string, u64> url_sizes;
};

/* Reads the scenario file into *out: 0, or -1 with *error "line N: what is wrong" (the XML
 * reader's code for a malformed file) and *out untouched. */
int load_scenario(const std::string& path, Scenario* out, std::string* error);

/* Hex text of 40 digits into 20 bytes; false for anything else. */
bool hex_to_bytes20(const std::string& hex, u8 out[20]);

}  // namespace fakekom

#endif
