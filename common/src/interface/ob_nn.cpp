// Big numbers over GMP. See ob_nn.h.
#include "interface/ob_nn.h"

#include <gmp.h>

#include <cstring>

#include "interface/ob_random.h"

namespace {

// Mark of a created structure: R_RandomCreate stores it, R_GenerateBytes refuses a structure
// without it, and R_RandomFinal clears it.
constexpr u32 kReady = 0x52414E44;

// GMP's number from digits, least significant first.
void to_mpz(mpz_t out, const NN_DIGIT* a, u32 digits) {
  mpz_import(out, digits, -1, sizeof(NN_DIGIT), 0, 0, a);
}

// Digits from GMP's number; digits beyond the room are dropped, the rest zeroed.
void from_mpz(NN_DIGIT* a, u32 digits, const mpz_t n) {
  std::memset(a, 0, sizeof(NN_DIGIT) * digits);
  // Rounds the bit length up to whole digits: 33 bits give (33 + 31) / 32 = 2.
  const size_t needed = (mpz_sizeinbase(n, 2) + NN_DIGIT_BITS - 1) / NN_DIGIT_BITS;
  if (mpz_sgn(n) == 0) return;
  if (needed <= digits) {
    size_t count = 0;
    // Writes only the digits the number has; the memset above has already zeroed the higher ones.
    mpz_export(a, &count, -1, sizeof(NN_DIGIT), 0, 0, n);
    return;
  }
  mpz_t low;
  mpz_init(low);
  // Keeps n modulo 2^(32 x digits), so the export below cannot write past a.
  mpz_fdiv_r_2exp(low, n, static_cast<mp_bitcnt_t>(digits) * NN_DIGIT_BITS);
  size_t count = 0;
  if (mpz_sgn(low) != 0) mpz_export(a, &count, -1, sizeof(NN_DIGIT), 0, 0, low);
  mpz_clear(low);
}

}  // namespace

int R_RandomCreate(R_RANDOM_STRUCT* random) {
  if (random == nullptr) return OB_ERR_INVALID_ARGUMENT;
  random->_ready = kReady;
  return SUCCESS;
}

int R_GenerateBytes(u8* block, u32 len, R_RANDOM_STRUCT* random) {
  if (random == nullptr || random->_ready != kReady || (block == nullptr && len != 0)) return OB_ERR_INVALID_ARGUMENT;
  return len == 0 ? SUCCESS : ob_random_bytes(block, len);
}

void R_RandomFinal(R_RANDOM_STRUCT* random) {
  if (random != nullptr) random->_ready = 0;
}

void NN_Decode(NN_DIGIT* a, u32 digits, const u8* b, u32 len) {
  std::memset(a, 0, sizeof(NN_DIGIT) * digits);
  // The last byte is the least significant.
  for (u32 i = 0; i < len; ++i) {
    // With len 5, i = 4 reaches b[0], which becomes the lowest byte of digit 1.
    const u32 pos = len - 1 - i;  // byte i from the end
    const u32 digit = i / 4;
    if (digit >= digits) break;
    a[digit] |= static_cast<NN_DIGIT>(b[pos]) << (8 * (i % 4));
  }
}

void NN_Encode(u8* a, u32 len, const NN_DIGIT* b, u32 digits) {
  for (u32 i = 0; i < len; ++i) {
    const u32 digit = i / 4;
    // Positions past the last digit become leading zeros; a len shorter than the number drops its
    // high bytes.
    a[len - 1 - i] = digit < digits ? static_cast<u8>(b[digit] >> (8 * (i % 4))) : 0;
  }
}

// All inputs are copied into GMP numbers before a is written, so a may be the same array as b, c
// or d.
void NN_ModExp(NN_DIGIT* a, const NN_DIGIT* b, const NN_DIGIT* c, u32 c_digits, const NN_DIGIT* d, u32 d_digits) {
  mpz_t base, exponent, modulus, result;
  mpz_inits(base, exponent, modulus, result, nullptr);
  to_mpz(base, b, d_digits);
  to_mpz(exponent, c, c_digits);
  to_mpz(modulus, d, d_digits);
  // mpz_powm divides by the modulus, so zero must be kept away from it; result then still holds
  // the 0 from mpz_inits.
  if (mpz_sgn(modulus) != 0) mpz_powm(result, base, exponent, modulus);
  from_mpz(a, d_digits, result);
  mpz_clears(base, exponent, modulus, result, nullptr);
}

// {5, 0, 0} gives 1, and a number of only zero digits gives 0.
u32 NN_Digits(const NN_DIGIT* a, u32 digits) {
  while (digits > 0 && a[digits - 1] == 0) --digits;
  return digits;
}
