/* The cloud XML server's replies: a response file (gzip-compressed when the action travelled
 * zipped, inflated within EM_OUTSIDE_FILE_MAX_SIZE) read with the XML reading service. Depth 0
 * must be "NubiskProtocol" and depth 1 "Command" with the expected reply id, else 107523; its
 * "result", when nonzero, is the error; a required attribute that is empty gives 107525; once an
 * error is set the rest of the reply is ignored.
 *
 * Threads: no state; the service thread reads the replies. */
#ifndef KOM_NUBISK_NB_PROTOCAL_REPLY_H
#define KOM_NUBISK_NB_PROTOCAL_REPLY_H

#include <string>
#include <vector>

#include "common/ob_define.h"
#include "kom/em_common/kom_define.h"

#define NB_ERRORS(X)                                                                \
  X(NB_ERR_BAD_REPLY, 107523, "the cloud reply has another root element or reply id") \
  X(NB_ERR_EMPTY_ATTRIBUTE, 107525, "a required attribute of the cloud reply is empty") \
  X(NB_ERR_SCREENSHOT_COUNT, 107526, "the screenshot reply lists another count than asked") \
  X(NB_ERR_NOT_AN_ACTION, 107521, "the cloud request is not among the outstanding ones")    \
  X(NB_ERR_NO_JUMPKEY, 107522, "no jumpkey for a cloud command")                            \
  X(NB_ERR_NO_PICTURE_STARTED, 107528, "no screenshot picture could be started")

enum nb_error {
  NB_ERRORS(NB_ERROR_ENUM)
};

/* A screenshot reply's entry for the GCID asked at its position. */
struct nb_screenshot_entry {
  s32 result;        /* the entry's "ret", 107525 for an empty "ret" or a "g" that differs */
  s32 section_type;
  std::string url;   /* the small or the big shot, as asked */
  std::string file;  /* "<dir>/<GCID>.jpg", the GCID in 40 upper-case hexadecimal digits */
};

/* The reply's error (0, 107523, 107525, 107526, -1 for a file that does not inflate, or the
 * reader's error); *status the Command's "result". */
s32 nb_parse_resp_screenshot(const char* path, u32 zipped, const u8* gcids, u32 count, u32 picture_size,
                             const char* dir, std::vector<nb_screenshot_entry>* entries, s32* status);
/* The play-URL reply into resp (its URL fields from the element the video type names: "ts_url"
 * for 2, "mp4_url" for 4, "play_url" for any other) and the segment files. */
s32 nb_parse_resp_vod_url(const char* path, u32 zipped, u32 video_type, t_enb_vod_url_resp* resp,
                          std::vector<t_enb_vod_segment>* segments, s32* status);

/* The task-list reply into the task cache (nb_task_map.h): each "task" element becomes an entry
 * added at its end; an entry whose id is cached replaces the cached one only while that one's
 * status is below 3 (its sub-files stay), else it is dropped. An error ends the reading, the
 * entries before it stay cached. resp gets the spaces and the counts; *download_cookie takes
 * the first "cookie" value when it is empty; public_host is the public download host of the
 * cloud link rewrite. */
s32 nb_parse_resp_task_list(const char* path, u32 zipped, const char* public_host, std::string* download_cookie,
                            t_enb_task_list_resp* resp, s32* status);
/* The sub-file-list reply of task_id into that task's sub-file map (dropped when the task is not
 * cached); an existing sub-file takes the new status and progress. */
s32 nb_parse_resp_bt_task_list(const char* path, u32 zipped, u64 task_id, const char* public_host,
                               std::string* download_cookie, t_enb_bt_file_list_resp* resp, s32* status);

/* A cloud URL on the public download host ("http://" and the host) with "&fid=" (or "?fid=")
 * followed by both "&h=" and "&f=" becomes "http://<h>/<f>?fid=..." (the text from "fid=" to
 * before the first of "&h=" and "&f="); other URLs are kept. */
std::string nb_rewrite_cloud_url(const std::string& url, const std::string& public_host);

#endif
