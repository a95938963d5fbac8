// The cloud XML server's four replies over arbitrary files: the first byte picks the reader, the
// video type and whether the rest is gzipped; picture files are named only by the GCIDs asked,
// segment records stay within the reply's list, and the cached tasks and sub-files hold
// terminated texts with the lengths they claim.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "interface/ob_gz.h"
#include "kom/nubisk/nb_protocal_reply.h"
#include "kom/nubisk/nb_task_map.h"

namespace {

// Built once per process and reused by each run. The process id keeps parallel fuzzers from
// overwriting each other's file; an unset or empty TMPDIR falls back to /tmp.
const std::string& work_path() {
  static const std::string path = [] {
    const char* base = getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/fuzz_nb_xml_reply." + std::to_string(getpid());
  }();
  return path;
}

// The search is bounded by the field's size, so a missing terminator is reported instead of being
// read past.
bool terminated(const char* text, size_t size) { return memchr(text, 0, size) != nullptr; }

// Each map key must match the id inside its entry, for tasks and sub-files alike. The source URL's
// terminator is tested before strlen runs on it, so keep that order.
void check_cache() {
  for (const auto& [id, e] : nb_task_map()) {
    const t_enb_task_info& t = e->info;
    if (t._task_id != id || !terminated(t._name, sizeof t._name) || !terminated(t._suffix, sizeof t._suffix) ||
        !terminated(t._nubisk_url, sizeof t._nubisk_url) || !terminated(t._cookie, sizeof t._cookie) ||
        !terminated(e->source_url, sizeof e->source_url) || e->source_url_len != strlen(e->source_url))
      abort();
    for (const auto& [file_id, f] : e->files)
      if (f->_file_id != file_id || !terminated(f->_name, sizeof f->_name) || !terminated(f->_cookie, sizeof f->_cookie)) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const u32 zipped = (data[0] & 2) ? 1 : 0;
  if (zipped != 0) {
    // Gzip adds a header and trailer, so a tiny input grows; the 64 spare bytes leave room for
    // them.
    std::string gz(bytes.size() + 64, '\0');
    u32 n = 0;
    if (ob_gz_encode_buffer(bytes.data(), static_cast<u32>(bytes.size()), gz.data(), static_cast<u32>(gz.size()), &n) != 0) return 0;
    bytes.assign(gz.data(), n);
  }
  const std::string& path = work_path();
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  fwrite(bytes.data(), 1, bytes.size(), f);
  // Closing flushes the bytes before a reader opens the file by its path.
  fclose(f);
  s32 status = 0;
  // Bits 5 and 6 choose a list reader; 0 and 3 fall through to bit 0, which picks screenshots or
  // the video URL. For example, 0x22 is a gzipped task list, and 0x14 a plain video reply of type
  // 5.
  const int list_reader = (data[0] >> 5) & 3;
  std::string cookie;
  if (list_reader == 1) {
    t_enb_task_list_resp resp{};
    nb_parse_resp_task_list(path.c_str(), zipped, "dl.example", &cookie, &resp, &status);
    check_cache();
    // The map outlives the call, so it is emptied to keep one input's tasks out of the next run.
    nb_clear_task_map();
  } else if (list_reader == 2) {
    // Puts a BT task with id 1 in the map first, the same id the reader is given below.
    auto task = std::make_unique<nb_task_entry>();
    task->info._task_id = 1;
    task->info._res_type = NB_RES_TYPE_BT;
    nb_add_task_to_map(std::move(task));
    t_enb_bt_file_list_resp resp{};
    nb_parse_resp_bt_task_list(path.c_str(), zipped, 1, "dl.example", &cookie, &resp, &status);
    check_cache();
    nb_clear_task_map();
  } else if (data[0] & 1) {
    // Three GCIDs of 20 bytes each, holding 0 to 59, so all differ.
    u8 gcids[60];
    for (int i = 0; i < 60; ++i) gcids[i] = static_cast<u8>(i);
    std::vector<nb_screenshot_entry> entries;
    if (nb_parse_resp_screenshot(path.c_str(), zipped, gcids, 3, data[0] & 4, "/d", &entries, &status) == 0) {
      // An empty name is accepted. Otherwise it has 47 characters: 3 for the directory and slash,
      // 40 for the GCID in hex, 4 for the ending.
      for (const nb_screenshot_entry& e : entries)
        if (!e.file.empty() && (e.file.size() != 3 + 40 + 4 || e.file.find("..") != std::string::npos)) abort();
    }
  } else {
    t_enb_vod_url_resp resp{};
    std::vector<t_enb_vod_segment> segs;
    nb_parse_resp_vod_url(path.c_str(), zipped, (data[0] >> 2) & 7, &resp, &segs, &status);
    // Checked even when the parse fails: the zeroed reply and the empty vector agree from the
    // start, and must still agree afterwards.
    if (resp._segment_num != segs.size()) abort();
    if (memchr(resp._normal_url, 0, sizeof resp._normal_url) == nullptr) abort();
  }
  unlink(path.c_str());
  return 0;
}
