// The page scan of generated pages of about 2 MB: 5,000 links of every kind (text and href,
// absolute, relative, magnet, eD2k, "brevand://", duplicates and pages among them) and 500 of
// them in the same bytes; beside it the floor, one pass of the library's substring search per
// link scheme and for the href mark over the same bytes.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "common/base_codec.h"
#include "common/url.h"
#include "kom/em_common/em_link.h"
#include "kom/em_common/em_webpage.h"

namespace {

// Times em_get_downloadable_url_from_webpage on generated HTML and sets it against a bare
// substring search. link_html makes the links, page pads each one to an even share of kPageSize,
// and write_page puts the result into a temporary file, because the scan takes a path. The scan
// case installs fake_ed2k as the link parser before its first pass and clears it at the end, while
// the search case works on a page held in memory.
constexpr size_t kPageSize = 2 << 20;

int fake_ed2k(const char* link, t_kom_ed2k_url_info* info) {
  const char* name = strstr(link, "|file|");
  if (name == nullptr) return -1;
  name += 6;
  const char* bar = strchr(name, '|');
  if (bar == nullptr || bar - name >= 256) return -1;
  memcpy(info->_file_name, name, static_cast<size_t>(bar - name));
  info->_file_size = 1000;
  u32 h = 0;
  ob_get_url_hash_value(name, static_cast<u32>(bar - name), &h);
  memcpy(info->_file_id, &h, sizeof h);
  return 0;
}

std::string brevand(const std::string& url) {
  const std::string wrapped = "AA" + url + "ZZ";
  std::string text(ob_base64_encoded_size(static_cast<u32>(wrapped.size())), '\0');
  ob_base64_encode(reinterpret_cast<const u8*>(wrapped.data()), static_cast<u32>(wrapped.size()), text.data());
  // Cutting at the first zero byte keeps the unused end of the buffer out of the page.
  text.resize(strlen(text.c_str()));
  return "brevand://" + text;
}

// One link of kind i % 10 with a number that makes it distinct (every 7th repeats an earlier one).
std::string link_html(size_t i) {
  const size_t n = i % 7 == 6 ? i - 6 : i;
  const std::string k = std::to_string(n);
  char hex[41];
  // Forty digits and the terminator fill hex exactly. The ed2k case uses the first 32 digits, a
  // field that fake_ed2k does not read.
  snprintf(hex, sizeof hex, "%040zx", n + 1);
  switch (i % 10) {
    case 0: return " http://h" + k + ".example/files/movie" + k + ".mkv ";
    case 1: return "<a href=\"/d/doc" + k + ".pdf\">doc</a>";
    case 2: return "<a href=\"rel/ep" + k + ".avi\">ep</a>";
    case 3: return " ftp://f.example/pub/a" + k + ".zip ";
    case 4: return " 'magnet:?xt=urn:btih:" + std::string(hex) + "&dn=film%20" + k + ".rmvb&xl=12345' ";
    case 5: return " ed2k://|file|song" + k + ".mp3|4000|" + std::string(hex, 32) + "|/ ";
    case 6: return " '" + brevand("http://b.example/setup" + k + ".exe") + "' title=\"Setup " + k + "\"";
    case 7: return "<a href=\"https://s.example/t" + k + ".torrent\">t</a>";
    case 8: return " http://h.example/page" + k + ".html ";
    default: return "<a href=\"//cdn.example/img" + k + ".iso\">i</a>";
  }
}

std::string page(size_t links) {
  std::string filler = "<p>Some ordinary text of the page, with words and no links at all in it.</p>\n";
  std::string s = "<!DOCTYPE html><html><body>\n";
  // With 5,000 links each share is 419 bytes, with 500 it is 4,194. Filler goes in as whole
  // 77-byte lines, so a share can run over by up to 76 bytes.
  const size_t per = kPageSize / links;
  for (size_t i = 0; i < links; ++i) {
    const std::string l = link_html(i);
    s += l;
    for (size_t written = l.size(); written < per; written += filler.size()) s += filler;
  }
  s += "</body></html>\n";
  return s;
}

std::string write_page(size_t links) {
  const char* base = getenv("TMPDIR");
  const std::string path = std::string(base && *base ? base : "/tmp") + "/webpage_bench." +
                           std::to_string(getpid()) + "." + std::to_string(links);
  const std::string text = page(links);
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return "";
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  return path;
}

void BM_WebpageScan(benchmark::State& state) {
  em_link_set_ed2k_parser(fake_ed2k);
  const std::string path = write_page(static_cast<size_t>(state.range(0)));
  u32 count = 0;
  for (auto _ : state) {
    t_enb_downloadable_url* records = nullptr;
    if (em_get_downloadable_url_from_webpage(path.c_str(), "http://host.example/d/p.html", &count, &records) != 0) {
      state.SkipWithError("the scan failed");
      break;
    }
    free(records);
  }
  state.counters["records"] = count;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPageSize));
  unlink(path.c_str());
  em_link_set_ed2k_parser(nullptr);
}
BENCHMARK(BM_WebpageScan)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_WebpageSearchFloor(benchmark::State& state) {
  const std::string text = page(5000);
  const char* marks[] = {"http://", "ftp://", "brevand://", "ed2k://", "magnet:?", "ref=\""};
  for (auto _ : state) {
    size_t hits = 0;
    for (const char* m : marks) {
      const size_t n = strlen(m);
      // The search resumes just past each hit with the remaining length worked out anew, so each
      // mark costs one pass over the text.
      for (const char* at = text.data(); (at = static_cast<const char*>(memmem(at, text.data() + text.size() - at, m, n))) != nullptr; at += n) ++hits;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_WebpageSearchFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
