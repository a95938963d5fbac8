/* The obfuscation of the eD2k server connection: a Diffie-Hellman key agreement over the 768-bit
 * prime of the eMule obfuscation (generator 2, a 128-bit secret exponent), then RC4 in each
 * direction, keyed by MD5(K || 0x22) to send and MD5(K || 0xCB) to receive, each stream with its
 * first 1,024 bytes dropped.
 *
 * The client speaks first: a marker byte, 2^a mod p as 96 big-endian bytes, a padding length c
 * (0 to 15) and c marker bytes (98 + c bytes). The server answers 103 bytes: its 96-byte value
 * and, encrypted, u32 sync value, u8 supported methods, u8 preferred method, u8 padding length;
 * then that much padding. The client then sends, encrypted: u32 0x835E6FC4, u8 0, u8 d (1 to
 * 15) and d random bytes; from then on every byte both ways passes the RC4 states. Integers are
 * little-endian. An answer whose sync value is not 0x835E6FC4 was keyed differently: it is
 * refused (20490) and the connection must close.
 *
 * Markers are random bytes none of 0x00, 0xC5, 0xD4, 0xE3 (they must not look like a protocol
 * byte); they and the padding lengths come from a generator of their own, seeded once from the
 * system's random source, so drawing them disturbs no other generator. The secret exponent
 * comes from the big-number kit's random bytes.
 *
 * Threads: engine thread (one connection, one encryptor); the test seam is process-wide. */
#ifndef EMULE_EMULE_TRANSFER_LAYER_EMULE_SERVER_ENCRYPTOR_H
#define EMULE_EMULE_TRANSFER_LAYER_EMULE_SERVER_ENCRYPTOR_H

#include "common/ob_define.h"
#include "common/rc4.h"

#define EMULE_SERVER_ENCRYPTOR_ERRORS(X) \
  X(EMULE_ERR_HANDSHAKE, 20490, "the server's obfuscation answer does not carry the sync value")

enum emule_server_encryptor_error {
  EMULE_SERVER_ENCRYPTOR_ERRORS(NB_ERROR_ENUM)
};

#define EMULE_DH_BYTES 96
#define EMULE_DH_SECRET_BYTES 16
#define EMULE_HANDSHAKE_MAX (EMULE_DH_BYTES + 2 + 15)
#define EMULE_HANDSHAKE_ANSWER 103
#define EMULE_HANDSHAKE_RESP_MAX (6 + 15)
#define EMULE_SYNC_VALUE 0x835E6FC4u

enum emule_encryptor_state {
  EMULE_ENC_NOT_STARTED = 0,
  EMULE_ENC_HANDSHAKE_SENT = 1,
  EMULE_ENC_KEY_AGREED = 2,
  EMULE_ENC_ESTABLISHED = 3
};

struct emule_server_encryptor {
  u32 _state;
  u8 _secret[EMULE_DH_SECRET_BYTES];
  struct rc4_state _send;
  struct rc4_state _recv;
  u32 _padding_left; /* the answer's padding still to come */
};

/* The prime p, 96 big-endian bytes. */
extern const u8 dh768_p[EMULE_DH_BYTES];

void emule_server_encryptor_init(struct emule_server_encryptor* enc);

/* The client handshake into out (room for EMULE_HANDSHAKE_MAX bytes): *length its size. 0; the
 * random source's error otherwise. State 1. */
int emule_server_encryptor_build_handshake(struct emule_server_encryptor* enc, u8* out, u32* length);
/* The server's 103-byte answer: keys set, the 7 bytes decrypted; *padding the padding length
 * to receive next. 0; 20490 for a wrong sync value; 1424 for fewer than 103 bytes. State 2. */
int emule_server_encryptor_recv_key(struct emule_server_encryptor* enc, const u8* data, u32 length,
                                    u32* padding);
/* The padding (decrypted and dropped), then the client's encrypted reply into out (room for
 * EMULE_HANDSHAKE_RESP_MAX bytes). 0. State 3. */
int emule_server_encryptor_build_handshake_resp(struct emule_server_encryptor* enc, const u8* padding,
                                                u32 padding_length, u8* out, u32* length);
/* In place, once established. */
void emule_server_encryptor_encode_data(struct emule_server_encryptor* enc, u8* data, u32 length);
void emule_server_encryptor_decode_data(struct emule_server_encryptor* enc, u8* data, u32 length);

/* Test seam: the secret exponent's bytes and the draws of the marker generator (null: the real
 * ones). */
struct emule_encryptor_random {
  void (*secret)(u8 out[EMULE_DH_SECRET_BYTES]);
  u32 (*draw)(void);
};
void emule_encryptor_set_random(const struct emule_encryptor_random* random);

#endif
