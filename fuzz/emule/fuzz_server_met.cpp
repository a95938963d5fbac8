// Fuzzes the server list reader on any bytes (a buffer of exactly the input's size): a wrong
// version keeps nothing, every record kept is one per address with a terminated name, and a
// second read of the same bytes into the filled set answers the same and adds nothing.
#include <cstdint>
#include <cstring>
#include <vector>

#include "emule/emule_server/emule_server_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::vector<char> copy(data, data + size);
  emule_server_set set;
  const int ret = emule_server_met_parse(copy.data(), static_cast<u32>(copy.size()), &set);
  if (ret == -1 && !set.empty()) __builtin_trap();
  for (const auto& [ip, server] : set) {
    if (server._ip != ip) __builtin_trap();
    if (std::memchr(server._name, 0, sizeof(server._name)) == nullptr) __builtin_trap();
  }
  const size_t count = set.size();
  if (emule_server_met_parse(copy.data(), static_cast<u32>(copy.size()), &set) != ret) __builtin_trap();
  if (set.size() != count) __builtin_trap();
  return 0;
}
