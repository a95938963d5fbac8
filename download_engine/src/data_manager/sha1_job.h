/* SHA-1 off the engine thread: a context is fed with byte spans on a file worker (through the
 * file information's run_job, so that the tests' scripted file managers run it too), and the
 * caller hears back on the engine thread.
 *
 *   sha1_span spans[] = {{head, head_len}, {tail, tail_len}};
 *   sha1_job_start(&ctx, spans, 2, digest, on_hashed, owner);   // digest null: update only
 *   ...                                                          // ctx, digest, bytes: the job's
 *   void on_hashed(void* owner, s32 result) { ... digest holds the SHA-1 when result is 0 ... }
 *
 * Threads: start on the engine thread; the callback runs there. The job runs on a file worker.
 * Ownership: the span array is copied; the context, the digest and the spans' bytes belong to the
 * job from the start until the callback and the caller leaves them alone (a caller that goes
 * away meanwhile keeps that memory and frees it in the callback). The worker touches nothing
 * else. A finished context is initialised again (sha1_finish).
 * Failures: start answers 1025 without memory or the hand-off's error; nothing then runs and
 * no callback follows. result is 0, or the hand-off's error (the context is then unspecified). */
#ifndef DATA_MANAGER_SHA1_JOB_H
#define DATA_MANAGER_SHA1_JOB_H

#include "common/ob_define.h"
#include "common/sha1.h"

struct sha1_span {
  const u8* data;
  u32 length;
};

typedef void (*sha1_job_done)(void* owner, s32 result);

int sha1_job_start(sha1_context* ctx, const sha1_span* spans, u32 count, u8 digest[SHA1_DIGEST_SIZE],
                   sha1_job_done done, void* owner);

/* Two streams finished in one job, their rounds interleaved (sha1_update_pair: close to twice the
 * rate of two jobs on one worker). Each context is fed with its span and finished into its
 * digest; the contexts must differ. Ownership, threads and failures as sha1_job_start. */
struct sha1_stream {
  sha1_context* ctx;
  sha1_span span;
  u8* digest;
};

int sha1_job_start_pair(const sha1_stream* a, const sha1_stream* b, sha1_job_done done, void* owner);

#endif
