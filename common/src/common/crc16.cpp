/*
 * Computes the checksum a byte at a time, using a 256-entry table that is built at compile time.
 */
#include "common/crc16.h"

#include <array>

namespace {

constexpr std::array<u16, 256> make_table() {
  std::array<u16, 256> table{};
  for (u32 n = 0; n < 256; ++n) {
    u16 c = static_cast<u16>(n);
    for (int k = 0; k < 8; ++k) c = static_cast<u16>((c & 1) ? (c >> 1) ^ 0x8408 : c >> 1);
    table[n] = c;
  }
  return table;
}

constexpr std::array<u16, 256> kTable = make_table();

}  // namespace

u16 ob_add_crc16(u16 crc, const u8* data, u32 length) {
  if (data == nullptr) return crc;
  // The low byte of crc ^ data picks the entry, so input split over several calls gives the same
  // value.
  for (u32 n = 0; n < length; ++n) crc = static_cast<u16>((crc >> 8) ^ kTable[(crc ^ data[n]) & 0xFF]);
  return crc;
}

u16 ob_inv_crc16(u16 crc) { return static_cast<u16>(crc ^ 0xFFFF); }

u16 ob_get_crc16(const u8* data, u32 length) {
  return ob_inv_crc16(ob_add_crc16(0xFFFF, data, length));
}
