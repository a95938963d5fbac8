// The local peer id and the URL escaping of the BitTorrent modules.
#include "bt_download/bt_utility/bt_utility.h"

#include <cstring>

#include "common/ob_string.h"
#include "common/ob_utility.h"
#include "common/sha1.h"
#include "interface/ob_os.h"

namespace {

constexpr u32 kPeerIdLen = 20;

u8 g_bt_peerid[kPeerIdLen];
bool g_bt_peerid_made = false;

// Runs once, from the first bt_get_local_peerid call, which tests g_bt_peerid_made.
void bt_make_local_peerid() {
  u32 now = 0;
  ob_time(&now);
  ob_srand(now);
  char seed[kPeerIdLen] = {};  // the text cut to 19 characters, the rest NUL
  ob_snprintf(seed, sizeof(seed), "%s%u%d", BT_PEER_ID_PREFIX, now, ob_rand());
  sha1_context ctx;
  sha1_initialize(&ctx);
  // The whole 20-byte array is hashed, its NUL tail included, so the input length doesn't depend
  // on how many digits were printed.
  sha1_update(&ctx, reinterpret_cast<const u8*>(seed), sizeof(seed));
  sha1_finish(&ctx, g_bt_peerid);
  // A SHA-1 digest fills exactly the 20 bytes of g_bt_peerid, so the prefix has to be copied after
  // sha1_finish, over digest bytes 0 to 7.
  std::memcpy(g_bt_peerid, BT_PEER_ID_PREFIX, BT_PEER_ID_PREFIX_LEN);
  g_bt_peerid_made = true;
}

bool bt_is_kept(u8 byte) {
  return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= 'a' && byte <= 'z');
}

}  // namespace

int bt_get_local_peerid(char* buffer, u32 room) {
  if (buffer == nullptr || room < kPeerIdLen) return -1;
  if (!g_bt_peerid_made) bt_make_local_peerid();
  std::memcpy(buffer, g_bt_peerid, kPeerIdLen);
  return SUCCESS;
}

int bt_escape_string(const u8* bytes, s32 count, char* out, u32* room) {
  if (room == nullptr || (count > 0 && (bytes == nullptr || out == nullptr))) {
    return OB_ERR_INVALID_ARGUMENT;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  const u32 size = *room;
  u32 at = 0;
  for (s32 i = 0; i < count; ++i) {
    const u8 byte = bytes[i];
    const u32 need = bt_is_kept(byte) ? 1 : 3;
    // at never passes size, so the subtraction can't wrap. With room for 4, "a b" gives 'a' and
    // "%20"; 'b' then finds 0 bytes left and the call ends short with *room = 4.
    if (need > size - at) {
      *room = at;
      return OB_ERR_BUFFER_SHORT;
    }
    if (need == 1) {
      out[at++] = static_cast<char>(byte);
    } else {
      out[at++] = '%';
      // The high half of the byte goes first: '/' is 0x2F and becomes "%2F".
      out[at++] = kHex[byte >> 4];
      out[at++] = kHex[byte & 0x0F];
    }
  }
  *room = at;
  return SUCCESS;
}

s32 bt_is_bitcomet_peer(const u8* peer_id) {
  if (peer_id == nullptr) return 0;
  // Reads up to 4 bytes, so a non-null peer_id must have at least that many.
  return std::memcmp(peer_id, "-BC", 3) == 0 || std::memcmp(peer_id, "exbc", 4) == 0 ? 1 : 0;
}

s32 bt_is_UT_peer(const u8* peer_id) {
  return peer_id != nullptr && std::memcmp(peer_id, "-UT", 3) == 0 ? 1 : 0;
}
