// SHA-1 jobs on a file worker (see sha1_job.h).
#include "data_manager/sha1_job.h"

#include <cstddef>

#include "common/mempool.h"
#include "data_manager/file_info_io.h"

namespace {

// One allocation: the record, then its copy of the spans.
struct sha1_job {
  // Borrowed, like digest and the bytes behind spans; freeing the record releases none of them.
  sha1_context* ctx;
  // Null leaves the context open after the update, so a later job can feed it further spans.
  u8* digest;
  sha1_job_done done;
  void* owner;
  u32 count;
  // Declared with one element but allocated for count of them, so it has to stay the last member.
  sha1_span spans[1];
};

// Spans are hashed in array order as one continuous message. With count 0 and a digest, the job
// just finishes the context.
void run(void* arg) {
  auto* job = static_cast<sha1_job*>(arg);
  for (u32 i = 0; i < job->count; ++i) sha1_update(job->ctx, job->spans[i].data, job->spans[i].length);
  if (job->digest != nullptr) sha1_finish(job->ctx, job->digest);
}

struct sha1_pair_job {
  sha1_stream streams[2];
  sha1_job_done done;
  void* owner;
};

void run_pair(void* arg) {
  auto* job = static_cast<sha1_pair_job*>(arg);
  sha1_stream& a = job->streams[0];
  sha1_stream& b = job->streams[1];
  sha1_update_pair(a.ctx, a.span.data, a.span.length, b.ctx, b.span.data, b.span.length);
  sha1_finish(a.ctx, a.digest);
  sha1_finish(b.ctx, b.digest);
}

// Either record, freed before its caller hears back.
template <typename Job>
void finished(void* owner, s32 result) {
  auto* job = static_cast<Job*>(owner);
  // Both values are copied out first because the record is gone by the time the callback runs.
  const sha1_job_done done = job->done;
  void* caller = job->owner;
  ob_free(job);
  done(caller, result);
}

}  // namespace

int sha1_job_start(sha1_context* ctx, const sha1_span* spans, u32 count, u8 digest[SHA1_DIGEST_SIZE],
                   sha1_job_done done, void* owner) {
  if (ctx == nullptr || done == nullptr || (count != 0 && spans == nullptr)) return OB_ERR_INVALID_ARGUMENT;
  void* block = nullptr;
  // An empty job still reserves one span, so the block covers the whole declared struct; count 3
  // reserves three.
  const u32 spans_size = (count != 0 ? count : 1) * static_cast<u32>(sizeof(sha1_span));
  const int got = ob_malloc(static_cast<u32>(offsetof(sha1_job, spans)) + spans_size, &block);
  if (got != SUCCESS) return got;
  auto* job = static_cast<sha1_job*>(block);
  job->ctx = ctx;
  job->digest = digest;
  job->done = done;
  job->owner = owner;
  job->count = count;
  for (u32 i = 0; i < count; ++i) job->spans[i] = spans[i];
  // The record travels twice: as the argument of run on the worker and as the owner that finished
  // frees. Once this succeeds, job may no longer be touched here.
  const int ret = file_info_io()->run_job(run, job, finished<sha1_job>, job);
  if (ret != SUCCESS) {
    ob_free(job);
    return ret;
  }
  return SUCCESS;
}

int sha1_job_start_pair(const sha1_stream* a, const sha1_stream* b, sha1_job_done done, void* owner) {
  // Both digests are required because run_pair finishes both contexts. A context shared by the two
  // streams would have two messages mixed into one state. Null data is accepted only with length
  // 0.
  if (a == nullptr || b == nullptr || done == nullptr || a->ctx == nullptr || b->ctx == nullptr || a->ctx == b->ctx ||
      a->digest == nullptr || b->digest == nullptr || (a->span.length != 0 && a->span.data == nullptr) ||
      (b->span.length != 0 && b->span.data == nullptr)) {
    return OB_ERR_INVALID_ARGUMENT;
  }
  void* block = nullptr;
  const int got = ob_malloc(static_cast<u32>(sizeof(sha1_pair_job)), &block);
  if (got != SUCCESS) return got;
  auto* job = static_cast<sha1_pair_job*>(block);
  job->streams[0] = *a;
  job->streams[1] = *b;
  job->done = done;
  job->owner = owner;
  const int ret = file_info_io()->run_job(run_pair, job, finished<sha1_pair_job>, job);
  // A refused hand-off never reaches finished, so the record is freed here.
  if (ret != SUCCESS) {
    ob_free(job);
    return ret;
  }
  return SUCCESS;
}
