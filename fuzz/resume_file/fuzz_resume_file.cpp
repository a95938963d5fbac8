// Resume files come from disk, where a crash or another program may have left anything. The
// reader must refuse what it cannot read without touching memory outside the image, and what it
// accepts must come back the same after a rebuild.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "data_manager/resume_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<char> input(data, data + size);  // exactly as long as the file: no slack to read
  resume_file_fields fields;
  u32 consumed = 0;
  if (resume_file_parse(input.data(), static_cast<u32>(input.size()), &fields, &consumed) != 0) return 0;
  if (consumed > size) abort();
  if (fields._version != RESUME_FILE_VERSION && fields._version != RESUME_FILE_VERSION_BLOCK_INDEX)
    return 0;  // older versions are read, never written
  std::vector<char> image;
  if (resume_file_build_image(&fields, &image) != 0) abort();
  resume_file_fields again;
  u32 again_consumed = 0;
  if (resume_file_parse(image.data(), static_cast<u32>(image.size()), &again, &again_consumed) != 0)
    abort();
  if (again_consumed != image.size()) abort();
  if (again._file_size != fields._file_size || again._name != fields._name ||
      again._origin_url != fields._origin_url || again._ref_url != fields._ref_url ||
      again._ranges.size() != fields._ranges.size() || again._map != fields._map ||
      again._block_index_flag != fields._block_index_flag)
    abort();
  for (size_t i = 0; i < fields._ranges.size(); ++i) {
    if (again._ranges[i]._index != fields._ranges[i]._index ||
        again._ranges[i]._num != fields._ranges[i]._num)
      abort();
  }
  return 0;
}
