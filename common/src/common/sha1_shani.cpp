// SHA-1 block function on the x86 SHA instruction extensions. The functions here are compiled
// for those instructions; none runs unless sha1_shani_supported() said yes.
#include "common/sha1_block.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

#include <utility>

// Applied per function so that the rest of the file, the processor check included, is compiled for
// the build's ordinary target and can run anywhere.
#define SHA_TARGET __attribute__((target("sha,ssse3,sse4.1")))

namespace {

// One group of four rounds. K is the group (0..19); the message schedule is computed three
// groups ahead in the four registers msg[], and the E values alternate between e[0] and e[1].
template <int K>
SHA_TARGET __attribute__((always_inline)) inline void group(__m128i& abcd, __m128i (&e)[2],
                                                 __m128i (&msg)[4]) {
  // Group 0 gets E directly from the state. Later groups derive it from the A saved one group
  // earlier, which sha1nexte rotates by 30 and adds to the message words.
  if constexpr (K == 0)
    e[0] = _mm_add_epi32(e[0], msg[0]);
  else
    e[K % 2] = _mm_sha1nexte_epu32(e[K % 2], msg[K % 4]);
  // Saved before the rounds change abcd, as the next group takes its E from this value.
  e[(K + 1) % 2] = abcd;
  // Last of three schedule steps for the next group's words. For words 16 to 19 in msg[0], group 1
  // runs msg1, group 2 the xor and group 3 this step. The K limits of the three steps yield
  // exactly the words of groups 4 to 19.
  if constexpr (K >= 3 && K <= 18)
    msg[(K + 1) % 4] = _mm_sha1msg2_epu32(msg[(K + 1) % 4], msg[K % 4]);
  // K / 5 selects the round function and constant: groups 0 to 4 cover rounds 0 to 19, and so on.
  // The instruction needs it as a compile-time constant, which is why K is a template argument.
  abcd = _mm_sha1rnds4_epu32(abcd, e[K % 2], K / 5);
  if constexpr (K >= 1 && K <= 16)
    msg[(K + 3) % 4] = _mm_sha1msg1_epu32(msg[(K + 3) % 4], msg[K % 4]);
  if constexpr (K >= 2 && K <= 17) msg[(K + 2) % 4] = _mm_xor_si128(msg[(K + 2) % 4], msg[K % 4]);
}

// The comma fold expands the groups in rising order, which the schedule depends on.
template <int... K>
SHA_TARGET __attribute__((always_inline)) inline void all_groups(__m128i& abcd, __m128i (&e)[2],
                                                      __m128i (&msg)[4],
                                                      std::integer_sequence<int, K...>) {
  (group<K>(abcd, e, msg), ...);
}

}  // namespace

SHA_TARGET void sha1_blocks_shani(u32 state[5], const u8* data, u32 blocks) {
  // Reverses all 16 bytes, which turns big-endian words into native ones and puts the first word
  // in the highest lane, where the SHA instructions expect it.
  const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  // 0x1B reverses the four lanes, moving A from the lowest to the highest. The same shuffle undoes
  // this before the state is stored.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  // E occupies the top lane and the others are zero, so adding it to msg[0] changes only the first
  // word.
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (; blocks != 0; --blocks, data += 64) {
    const __m128i abcd_saved = abcd;
    const __m128i e_saved = e0;
    __m128i msg[4];
    for (int i = 0; i < 4; ++i)
      msg[i] = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_swap);
    // e[1] is overwritten in group 0 before it is read; its starting value has no effect on the
    // result.
    __m128i e[2] = {e0, e0};
    all_groups(abcd, e, msg, std::make_integer_sequence<int, 20>{});
    // After group 19, e[0] holds abcd from before the last four rounds. Rotating its A gives the
    // final E, and the same instruction adds the E from the block's start.
    e0 = _mm_sha1nexte_epu32(e[0], e_saved);
    abcd = _mm_add_epi32(abcd, abcd_saved);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<u32>(_mm_extract_epi32(e0, 3));
}

namespace {

// Alternates the messages group by group; they share no registers, so each result equals that of a
// separate run.
template <int... K>
SHA_TARGET __attribute__((always_inline)) inline void all_groups_pair(
    __m128i& abcd_a, __m128i (&e_a)[2], __m128i (&msg_a)[4], __m128i& abcd_b, __m128i (&e_b)[2],
    __m128i (&msg_b)[4], std::integer_sequence<int, K...>) {
  ((group<K>(abcd_a, e_a, msg_a), group<K>(abcd_b, e_b, msg_b)), ...);
}

}  // namespace

// The same rounds for two messages at once: each round instruction waits for the one before it
// in its own message, so the other message's rounds fill the gaps.
SHA_TARGET void sha1_blocks_shani_pair(u32 state_a[5], const u8* data_a, u32 state_b[5],
                                       const u8* data_b, u32 blocks) {
  const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd_a = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state_a)), 0x1B);
  __m128i abcd_b = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state_b)), 0x1B);
  __m128i e0_a = _mm_set_epi32(static_cast<int>(state_a[4]), 0, 0, 0);
  __m128i e0_b = _mm_set_epi32(static_cast<int>(state_b[4]), 0, 0, 0);
  for (; blocks != 0; --blocks, data_a += 64, data_b += 64) {
    const __m128i abcd_saved_a = abcd_a, abcd_saved_b = abcd_b;
    const __m128i e_saved_a = e0_a, e_saved_b = e0_b;
    __m128i msg_a[4], msg_b[4];
    for (int i = 0; i < 4; ++i) {
      msg_a[i] = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(data_a + 16 * i)), byte_swap);
      msg_b[i] = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(data_b + 16 * i)), byte_swap);
    }
    __m128i e_a[2] = {e0_a, e0_a}, e_b[2] = {e0_b, e0_b};
    all_groups_pair(abcd_a, e_a, msg_a, abcd_b, e_b, msg_b, std::make_integer_sequence<int, 20>{});
    e0_a = _mm_sha1nexte_epu32(e_a[0], e_saved_a);
    e0_b = _mm_sha1nexte_epu32(e_b[0], e_saved_b);
    abcd_a = _mm_add_epi32(abcd_a, abcd_saved_a);
    abcd_b = _mm_add_epi32(abcd_b, abcd_saved_b);
  }
  // Both states are read at the start and written only here, so they must be different arrays.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state_a), _mm_shuffle_epi32(abcd_a, 0x1B));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state_b), _mm_shuffle_epi32(abcd_b, 0x1B));
  state_a[4] = static_cast<u32>(_mm_extract_epi32(e0_a, 3));
  state_b[4] = static_cast<u32>(_mm_extract_epi32(e0_b, 3));
}

#undef SHA_TARGET

bool sha1_shani_supported() {
  unsigned a, b, c, d;
  // Leaf 1 reports SSSE3 and SSE4.1 in ecx, leaf 7 reports SHA in ebx. The first answers are kept
  // in variables because the second query overwrites the registers, and a missing leaf means no.
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & bit_SSSE3) != 0;
  const bool sse41 = (c & bit_SSE4_1) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = (b & bit_SHA) != 0;
  return ssse3 && sse41 && sha;
}

#else

void sha1_blocks_shani(u32 state[5], const u8* data, u32 blocks) {
  sha1_blocks_portable(state, data, blocks);
}

void sha1_blocks_shani_pair(u32 state_a[5], const u8* data_a, u32 state_b[5], const u8* data_b,
                            u32 blocks) {
  sha1_blocks_portable(state_a, data_a, blocks);
  sha1_blocks_portable(state_b, data_b, blocks);
}

bool sha1_shani_supported() { return false; }

#endif
