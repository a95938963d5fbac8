/* Big numbers for key agreements, in the RSAREF style: a number is an array of NN_DIGIT (32-bit
 * digits, least significant first) of a given digit count; NN_Decode and NN_Encode turn
 * big-endian byte strings into numbers and back (an encoding is cut or zero-padded at the front
 * to its length), NN_ModExp computes b^c mod d, and the random structure hands out bytes of the
 * operating system's generator (ob_random.h).
 *
 * Threads: any thread; each structure and number belongs to its caller. The arithmetic is
 * the GMP library's. */
#ifndef OB_NN_H
#define OB_NN_H

#include "common/ob_define.h"

typedef u32 NN_DIGIT;
#define NN_DIGIT_BITS 32
/* Room for numbers of up to 1,024 bits and one digit more. */
#define MAX_NN_DIGITS 33

/* An RSAREF random structure: bytes come from the system generator, nothing needs seeding. */
struct R_RANDOM_STRUCT {
  u32 _ready;
};

/* 0. */
int R_RandomCreate(struct R_RANDOM_STRUCT* random);
/* Fills len bytes: 0; 1624 without a created structure; errno when the generator fails. */
int R_GenerateBytes(u8* block, u32 len, struct R_RANDOM_STRUCT* random);
void R_RandomFinal(struct R_RANDOM_STRUCT* random);

/* a (digits digits) = the big-endian bytes b[0 .. len); bytes beyond the digits are dropped. */
void NN_Decode(NN_DIGIT* a, u32 digits, const u8* b, u32 len);
/* a[0 .. len) = the big-endian bytes of b (digits digits), zero-padded at the front. */
void NN_Encode(u8* a, u32 len, const NN_DIGIT* b, u32 digits);
/* a (d_digits digits) = b^c mod d; b has d_digits digits, c c_digits. A d of 0 gives a = 0. */
void NN_ModExp(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, u32 c_digits, const NN_DIGIT* d,
               u32 d_digits);
/* Digits of a up to its most significant non-zero one. */
u32 NN_Digits(const NN_DIGIT* a, u32 digits);

#endif
