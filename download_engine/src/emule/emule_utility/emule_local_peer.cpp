// The local eD2k client: user hash, client id, ports and hello tags.
#include "emule/emule_utility/emule_local_peer.h"

#include <cstring>

#include "common/base_codec.h"
#include "common/ob_peerid.h"
#include "common/ob_settings.h"
#include "emule/emule_utility/emule_setting.h"
#include "interface/ob_random.h"

namespace {

// Holds the identity this client shows to eD2k peers: a 16-byte user hash kept in the settings and
// a list of hello tags. emule_local_peer_init reuses the stored hash or makes and stores a new
// one, then builds the tags into the one shared record that emule_get_local_peer hands out. The
// same builder fills a caller's list with the UDP port init recorded, so init has to run first.
constexpr char kUserIdKey[] = "emule.userid";
constexpr u32 kProtocolVersion = 60;
constexpr u32 kEmuleVersion = 0xC000;

emule_local_peer g_local;
// True while g_local's tag list is initialised, so uninit may run before the first init or twice
// in a row.
bool g_tags_up = false;

// The stored hash when the text is the base64 form of exactly 16 bytes.
bool stored_hash(u8* hash) {
  char text[SETTINGS_ITEM_SIZE] = "";
  settings_get_str_item(kUserIdKey, text);
  if (std::strlen(text) != ob_base64_encoded_size(EMULE_USER_HASH_SIZE) - 1) return false;
  // 24 characters without padding decode to 18 bytes, hence the two spare bytes.
  u8 decoded[EMULE_USER_HASH_SIZE + 2] = {};
  if (ob_base64_decode(text, decoded, sizeof decoded, nullptr) != 0) return false;
  // Encoding the first 16 bytes again must give the same text; an unpadded 24-character value
  // fails here, since 16 bytes encode with "==" at the end.
  char again[ob_base64_encoded_size(EMULE_USER_HASH_SIZE)];
  ob_base64_encode(decoded, EMULE_USER_HASH_SIZE, again);
  if (std::strcmp(again, text) != 0) return false;
  std::memcpy(hash, decoded, EMULE_USER_HASH_SIZE);
  return true;
}

int new_hash(u8* hash) {
  const s32 ret = ob_random_bytes(hash, EMULE_USER_HASH_SIZE);
  if (ret != 0) return ret;
  // These two bytes make emule_get_user_id_type return 0 for this hash; they are set before
  // encoding so the stored copy has them too.
  hash[5] = 14;
  hash[14] = 111;
  char text[ob_base64_encoded_size(EMULE_USER_HASH_SIZE)];
  ob_base64_encode(hash, EMULE_USER_HASH_SIZE, text);
  return settings_set_str_item(kUserIdKey, text);
}

int add_u32(emule_tag_list* list, u8 name, u32 value) {
  const char key[2] = {static_cast<char>(name), '\0'};
  emule_tag* tag = nullptr;
  int ret = emule_create_u32_tag(&tag, key, value);
  // A tag the list did not take still belongs to this function.
  if (ret == SUCCESS && (ret = emule_tag_list_add(list, tag)) != SUCCESS) emule_destroy_tag(tag);
  return ret;
}

int add_str(emule_tag_list* list, u8 name, const char* text) {
  const char key[2] = {static_cast<char>(name), '\0'};
  emule_tag* tag = nullptr;
  int ret = emule_create_str_tag(&tag, key, text);
  if (ret == SUCCESS && (ret = emule_tag_list_add(list, tag)) != SUCCESS) emule_destroy_tag(tag);
  return ret;
}

// Stops at the first error and leaves the tags added so far in the list, for the caller to
// release.
int build_hello_tags(emule_tag_list* list, u16 udp_port) {
  char nickname[EMULE_NICKNAME_MAX + 1];
  emule_get_nickname(nickname);
  int ret = add_str(list, 0x01, nickname);
  if (ret == SUCCESS) ret = add_u32(list, 0x11, kProtocolVersion);
  if (ret == SUCCESS && emule_enable_brevand_tag() == 1) {
    char peer_id[PEER_ID_SIZE + 1] = {};
    get_peerid(peer_id, sizeof peer_id);
    ret = add_str(list, 0xD2, peer_id);
  }
  if (ret == SUCCESS) ret = add_str(list, 0x55, EMULE_MOD_VERSION);
  if (ret == SUCCESS) ret = add_u32(list, 0xFB, kEmuleVersion);
  if (ret == SUCCESS) ret = add_u32(list, 0xF9, udp_port);
  if (ret == SUCCESS) ret = add_u32(list, 0xFA, EMULE_OPTION_WORD_1);
  if (ret == SUCCESS) ret = add_u32(list, 0xFE, EMULE_OPTION_WORD_2);
  return ret;
}

}  // namespace

emule_local_peer* emule_get_local_peer(void) { return &g_local; }

int emule_local_peer_init(u16 udp_port) {
  emule_local_peer_uninit();
  g_local._client_id = 0;
  g_local._tcp_port = 0;
  g_local._udp_port = udp_port;
  emule_tag_list_init(&g_local._hello_tags);
  g_tags_up = true;
  int ret = stored_hash(g_local._user_hash) ? SUCCESS : new_hash(g_local._user_hash);
  if (ret == SUCCESS) ret = build_hello_tags(&g_local._hello_tags, udp_port);
  if (ret != SUCCESS) emule_local_peer_uninit();
  return ret;
}

int emule_local_peer_add_hello_tags(emule_tag_list* list) {
  return list != nullptr ? build_hello_tags(list, g_local._udp_port) : -1;
}

int emule_local_peer_uninit(void) {
  if (g_tags_up) emule_tag_list_uninit(&g_local._hello_tags, 1);
  g_tags_up = false;
  return SUCCESS;
}

// Both marker bytes must match one pair: 14 with 110 gives 54, the same as a null hash.
s32 emule_get_user_id_type(const u8* user_hash) {
  if (user_hash == nullptr) return 54;
  const u8 a = user_hash[5];
  const u8 b = user_hash[14];
  if (a == 14 && b == 111) return 0;
  if (a == 13 && b == 110) return 52;
  if (a == 77 && b == 76) return 10;
  return 54;
}
