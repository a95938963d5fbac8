// The cloud command server's replies over arbitrary bytes: the first byte picks the reader, the
// rest is enciphered as a reply (or, with the top bit, taken as it is); every answer is 0, -1 or
// the reply's own result, and nothing is read outside the reply.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kom/nubisk/nb_protocal_bin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 20000) return 0;
  std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 0x80) == 0) {
    if (reply.size() < 12) return 0;
    reply.resize(reply.size() + 16);
    u32 n = static_cast<u32>(size - 1);
    if (nb_aes_encrypt(reply.data(), &n) != 0) abort();
    reply.resize(n);
  }
  const u32 len = static_cast<u32>(reply.size());
  switch (data[0] % 5) {
    case 0: {
      t_enb_create_task_resp r{};
      if (nb_parse_resp_commit_task(reply.data(), len, &r) == 0 && r._task_status > 4) abort();
      break;
    }
    case 1: {
      t_enb_create_task_resp r{};
      if (nb_parse_bt_resp_commit_task(reply.data(), len, &r) == 0 && r._task_status > 4) abort();
      break;
    }
    case 2:
      nb_parse_resp_delete_task(reply.data(), len);
      break;
    case 3: {
      u32 days = 0;
      nb_parse_resp_delay_task(reply.data(), len, &days);
      break;
    }
    default: {
      u64 total = 0, available = 0;
      nb_parse_resp_get_user_info_task(reply.data(), len, &total, &available);
      break;
    }
  }
  return 0;
}
