// Block hashes from memory, computed on a file worker.
//
// Two kinds of hash job, one at a time per file so that a block's pieces are hashed in order:
// - a block is ready when every unit that its hash still needs is cached: those buffers leave
//   the cache for the job, which finishes the block's hash (and starts the next block's, for a
//   buffer that reaches into it); after the verdict they are written;
// - a flush's buffers: for every block that they continue in unit order, the block's SHA-1
//   context is fed with their bytes (and finished when they complete it); then they are written.
// A job runs on a file worker (OP_RUN) over memory that only it touches: the buffers it holds and
// copies of the contexts. The engine thread takes the results back when the job completes. A
// piece that does not continue its block's context (another connection's data that reached the
// disk first) is written unhashed, and the block is read back once it is wholly written.
#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "common/sha1.h"
#include "data_manager/cid_checker.h"
#include "data_manager/data_receiver.h"
#include "data_manager/file_info.h"
#include "data_manager/file_info_internal.h"
#include "data_manager/file_info_io.h"

namespace {

constexpr s64 kAnyBlock = -1;

range_data_buffer* rdb_of(list_node* node) { return static_cast<range_data_buffer*>(node->_data); }

// A block whose first units are hashed: the next unit its context expects.
struct block_state {
  u32 next_unit;
  sha1_context ctx;
};

struct slice {
  const u8* data;
  u32 length;
};

// What a job does for one block: its context (a copy) fed with the slices, finished when the
// slices end the block.
struct segment {
  u32 block = 0;
  u32 end_unit = 0;  // the unit after the last one fed
  bool finish = false;
  sha1_context ctx;
  std::vector<slice> slices;
  u8 digest[SHA1_DIGEST_SIZE];
};

enum job_kind { JOB_READY_BLOCK, JOB_FLUSH };

struct hash_job {
  file_info* fi = nullptr;  // null once the record went away while the job ran
  job_kind kind = JOB_FLUSH;
  list buffers;             // the buffer records the job holds
  std::vector<segment> segments;
  u32 generation = 0;
};

struct hasher {
  std::map<u32, block_state> blocks;  // blocks partly hashed, by number
  std::vector<hash_job*> queue;       // waiting jobs, in order
  hash_job* running = nullptr;
  u32 generation = 0;                 // moves when hashed data is forgotten
};

hasher* hasher_of(file_info* fi, bool make) {
  if (fi->_hasher == nullptr && make) fi->_hasher = new (std::nothrow) hasher;
  return static_cast<hasher*>(fi->_hasher);
}

bool hashing_applies(const file_info* fi) {
  return fi->_is_calc_bcid != 0 && fi->_bcid_enable != 0 && fi->_file_size != 0 &&
         fi->_unit_num_per_block != 0 && fi->_bcid._bcid_num != 0 && fi->_is_closing == 0;
}

bool needs_hash(file_info* fi, const range& br) {
  if (br._num == 0 || range_list_is_include(&fi->_done_check_range, &br)) return false;
  return range_list_is_relevant(&fi->_no_need_check_range, &br) == 0;
}

// The slices of the job's buffers that continue each block (or only the given one), in order.
// Runs when the job starts, so that it sees what the jobs before it left. A block whose pieces
// in this job do not continue its context without a gap is left out and its context forgotten.
void plan(file_info* fi, hasher* h, hash_job* job, s64 only_block) {
  const u32 upb = fi->_unit_num_per_block;
  const u32 unit = get_data_unit_size();
  std::map<u32, segment> planned;
  std::vector<u32> broken;
  for (list_node* it = list_begin(&job->buffers); it != list_end(&job->buffers); it = it->_next) {
    const range_data_buffer* b = rdb_of(it);
    if (b->_range._num == 0) continue;
    const u32 first = b->_range._index;
    const u32 end = first + b->_range._num;
    for (u32 block = first / upb; block <= (end - 1) / upb && block < fi->_bcid._bcid_num; ++block) {
      if (only_block != kAnyBlock && block != only_block) continue;
      const range br = file_info_block_range(fi, block);
      if (!needs_hash(fi, br)) continue;
      const u32 from = first > br._index ? first : br._index;
      const u32 upto = end < br._index + br._num ? end : br._index + br._num;
      auto p = planned.find(block);
      if (p == planned.end()) {
        auto s = h->blocks.find(block);
        segment seg;
        seg.block = block;
        if (s != h->blocks.end()) {
          seg.end_unit = s->second.next_unit;
          seg.ctx = s->second.ctx;
        } else {
          seg.end_unit = br._index;
          sha1_initialize(&seg.ctx);
        }
        p = planned.emplace(block, std::move(seg)).first;
      }
      segment& seg = p->second;
      const u64 offset = static_cast<u64>(from - first) * unit;
      const u64 full = static_cast<u64>(upto - from) * unit;
      const u64 bytes = offset + full > b->_data_length ? (offset < b->_data_length ? b->_data_length - offset : 0) : full;
      // In order, and short only at the file's last unit.
      if (seg.end_unit != from || seg.finish || bytes == 0 || (bytes < full && upto != fi_total_units(fi))) {
        broken.push_back(block);
        continue;
      }
      seg.slices.push_back(slice{reinterpret_cast<const u8*>(b->_data_ptr) + offset, static_cast<u32>(bytes)});
      seg.end_unit = upto;
      seg.finish = upto == br._index + br._num;
    }
  }
  for (u32 block : broken) {
    planned.erase(block);
    h->blocks.erase(block);
  }
  for (auto& entry : planned) {
    if (!entry.second.slices.empty()) job->segments.push_back(std::move(entry.second));
  }
}

// Where a segment's feeding stands: its slice and the bytes of it already fed.
struct feed {
  segment* seg = nullptr;
  size_t slice = 0;
  u32 offset = 0;

  bool done() const { return seg == nullptr || slice == seg->slices.size(); }
  const u8* data() const { return seg->slices[slice].data + offset; }
  u32 left() const { return seg->slices[slice].length - offset; }
  void advance(u32 n) {
    offset += n;
    if (offset == seg->slices[slice].length) {
      ++slice;
      offset = 0;
    }
  }
};

u64 bytes_of(const segment& seg) {
  u64 n = 0;
  for (const slice& s : seg.slices) n += s.length;
  return n;
}

// On the file worker: the job's own memory only. Two blocks' contexts are fed side by side
// while two have bytes left (sha1_update_pair hashes them about twice as fast as one by one).
// The blocks are taken the longest first, each lane taking the next when its block ends: the
// lanes end close together and little is left to hash alone.
void run_job(void* arg) {
  auto* job = static_cast<hash_job*>(arg);
  std::vector<std::pair<u64, segment*>> order;
  order.reserve(job->segments.size());
  for (segment& seg : job->segments) order.emplace_back(bytes_of(seg), &seg);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  size_t next = 0;
  feed pair[2];
  for (;;) {
    for (feed& f : pair) {
      while (f.done()) {
        if (f.seg != nullptr && f.seg->finish) sha1_finish(&f.seg->ctx, f.seg->digest);
        f = feed{};
        if (next == order.size()) break;
        f.seg = order[next++].second;
      }
    }
    feed& x = pair[0];
    feed& y = pair[1];
    if (x.seg == nullptr && y.seg == nullptr) break;
    if (x.seg != nullptr && y.seg != nullptr) {
      const u32 n = x.left() < y.left() ? x.left() : y.left();
      sha1_update_pair(&x.seg->ctx, x.data(), n, &y.seg->ctx, y.data(), n);
      x.advance(n);
      y.advance(n);
    } else {
      feed& f = x.seg != nullptr ? x : y;
      const u32 n = f.left();
      sha1_update(&f.seg->ctx, f.data(), n);
      f.advance(n);
    }
  }
}

void free_job(hash_job* job) {
  drop_buffer_list(&job->buffers);
  delete job;
}

void start_next(file_info* fi);

// The job's buffers that touch the block leave it, and their units the received list (a buffer
// reaching into a neighbour takes that block's hashed start with it).
void drop_block_buffers(file_info* fi, hasher* h, hash_job* job, const range& br) {
  const u32 upb = fi->_unit_num_per_block;
  for (list_node* it = list_begin(&job->buffers); it != list_end(&job->buffers);) {
    list_node* next = it->_next;
    range_data_buffer* b = rdb_of(it);
    if (range_is_overlap(&b->_range, &br)) {
      data_receiver_erase_range(&fi->_receiver, &b->_range);
      for (u32 blk = b->_range._index / upb; blk <= (b->_range._index + b->_range._num - 1) / upb; ++blk) {
        h->blocks.erase(blk);
      }
      drop_buffer_from_range_buffer(b);
      free_range_data_buffer_node(b);
      list_erase(&job->buffers, it);
    }
    it = next;
  }
}

u8* bcid_of(file_info* fi, u32 block) { return fi->_bcid._bcid_buffer + static_cast<size_t>(block) * SHA1_DIGEST_SIZE; }

void judge(file_info* fi, hasher* h, hash_job* job, const segment& seg) {
  const range br = file_info_block_range(fi, seg.block);
  if (fi->_bcid_hub_valid) {
    if (std::memcmp(seg.digest, bcid_of(fi, seg.block), SHA1_DIGEST_SIZE) != 0) {
      drop_block_buffers(fi, h, job, br);
      file_info_notify_check(fi, seg.block, FALSE);
      return;
    }
  } else if (fi->_is_calc_bcid) {
    std::memcpy(bcid_of(fi, seg.block), seg.digest, SHA1_DIGEST_SIZE);
  }
  file_info_notify_check(fi, seg.block, TRUE);
}

// The range that the job's buffers cover (lowest to highest unit).
range span_of(list* buffers) {
  if (list_size(buffers) == 0) return range{0, 0};
  u32 start = rdb_of(list_begin(buffers))->_range._index, end = 0;
  for (list_node* it = list_begin(buffers); it != list_end(buffers); it = it->_next) {
    const range& r = rdb_of(it)->_range;
    if (r._index < start) start = r._index;
    if (r._index + r._num > end) end = r._index + r._num;
  }
  return range{start, end - start};
}

void on_job_done(void* owner, s32 result) {
  auto* job = static_cast<hash_job*>(owner);
  file_info* fi = job->fi;
  if (fi == nullptr) {  // the record went away meanwhile
    free_job(job);
    return;
  }
  hasher* h = hasher_of(fi, false);
  h->running = nullptr;
  // Results count only while nothing hashed was forgotten since the job was planned.
  const bool valid = result == SUCCESS && job->generation == h->generation;
  for (const segment& seg : job->segments) {
    if (valid && !seg.finish) {
      h->blocks[seg.block] = block_state{seg.end_unit, seg.ctx};
      continue;
    }
    h->blocks.erase(seg.block);
    const range br = file_info_block_range(fi, seg.block);
    if (valid && range_list_is_include(&fi->_receiver._total_receive_range, &br)) judge(fi, h, job, seg);
  }
  const range span = span_of(&job->buffers);
  fi_write_or_wait(fi, &job->buffers);
  free_job(job);
  if (fi->_close_after_hash != 0) {
    fi->_close_after_hash = 0;
    fi_close_rest(fi);
    return;
  }
  // The block after the job's buffers may have become ready (its start was hashed just now).
  if (span._num != 0) {
    const range next{span._index, span._num + fi->_unit_num_per_block};
    fi_hash_completed_blocks(fi, &next);
  }
  start_next(fi);
}

// Bytes that a job would hash alone: what its longest block has beyond all the others.
u64 lone_bytes(const hash_job* job) {
  u64 total = 0, longest = 0;
  for (const segment& seg : job->segments) {
    const u64 n = bytes_of(seg);
    total += n;
    longest = std::max(longest, n);
  }
  return 2 * longest > total ? 2 * longest - total : 0;
}

// A job that would hash much alone takes cached runs that continue other blocks' hashes, up to
// that many bytes: they are hashed beside it (and written after it) instead of alone in a later
// job. A run starts where its block's hash stands and goes on while the buffers follow each
// other; a block whose later units are already on disk (hashed from the disk once whole) gives
// none. Answers whether it took any.
bool take_partners(file_info* fi, hasher* h, hash_job* job, u64 want) {
  constexpr u64 kWorthIt = 256 * 1024;
  if (want < kWorthIt) return false;
  const u32 upb = fi->_unit_num_per_block;
  data_receiver* rc = &fi->_receiver;
  auto in_job = [job](u32 block) {
    for (const segment& seg : job->segments)
      if (seg.block == block) return true;
    return false;
  };
  u64 taken = 0;
  for (list_node* it = list_begin(&rc->_buffer_list); it != list_end(&rc->_buffer_list) && taken < want;) {
    const range& first = rdb_of(it)->_range;
    const u32 block = first._index / upb;
    const range br = file_info_block_range(fi, block);
    auto s = h->blocks.find(block);
    const u32 from = s != h->blocks.end() ? s->second.next_unit : br._index;
    // A block whose later units are on disk already cannot be finished from memory.
    const range rest{from, br._index + br._num - from};
    if (first._num == 0 || first._index != from || in_job(block) || !needs_hash(fi, br) ||
        range_list_is_relevant(&fi->_writed_range, &rest)) {
      it = it->_next;
      continue;
    }
    u32 end = first._index;
    while (it != list_end(&rc->_buffer_list) && taken < want) {
      range_data_buffer* buf = rdb_of(it);
      if (buf->_range._index != end || buf->_range._num == 0) break;
      if (list_push(&job->buffers, buf) != SUCCESS) return taken != 0;  // it stays cached
      end = buf->_range._index + buf->_range._num;
      taken += buf->_data_length;
      list_node* next = it->_next;
      range_list_delete_range(&rc->_cur_cache_range, &buf->_range, nullptr, nullptr);
      list_erase(&rc->_buffer_list, it);
      it = next;
    }
  }
  return taken != 0;
}

void start_next(file_info* fi) {
  hasher* h = hasher_of(fi, false);
  while (h != nullptr && h->running == nullptr && !h->queue.empty()) {
    hash_job* job = h->queue.front();
    h->queue.erase(h->queue.begin());
    // The jobs waiting behind it go with it, their buffers after its own (the order in which
    // each block's pieces are fed stays): one hand-off for them all, and more blocks that the
    // job can hash side by side.
    for (hash_job* later : h->queue) {
      list_cat_and_clear(&job->buffers, &later->buffers);
      free_job(later);
    }
    h->queue.clear();
    if (hashing_applies(fi)) {
      plan(fi, h, job, kAnyBlock);
      if (take_partners(fi, h, job, lone_bytes(job))) {
        job->segments.clear();
        plan(fi, h, job, kAnyBlock);
      }
    }
    if (job->segments.empty()) {  // nothing to hash
      fi_write_or_wait(fi, &job->buffers);
      free_job(job);
      continue;
    }
    job->generation = h->generation;
    h->running = job;
    if (file_info_io()->run_job(run_job, job, on_job_done, job) != SUCCESS) {
      h->running = nullptr;
      for (const segment& seg : job->segments) h->blocks.erase(seg.block);
      fi_write_or_wait(fi, &job->buffers);
      free_job(job);
    }
  }
}

hash_job* new_job(file_info* fi, job_kind kind) {
  if (!hashing_applies(fi) || hasher_of(fi, true) == nullptr) return nullptr;
  auto* job = new (std::nothrow) hash_job;
  if (job == nullptr) return nullptr;
  job->fi = fi;
  job->kind = kind;
  buffer_list_init(&job->buffers);
  return job;
}

}  // namespace

void fi_hash_completed_blocks(file_info* fi, const range* r) {
  const u32 upb = fi->_unit_num_per_block;
  if (r == nullptr || r->_num == 0 || upb == 0 || !hashing_applies(fi)) return;
  hasher* h = hasher_of(fi, true);
  if (h == nullptr) return;
  data_receiver* rc = &fi->_receiver;
  const u64 last = (static_cast<u64>(r->_index) + r->_num - 1) / upb;
  for (u64 b = r->_index / upb; b <= last && b < fi->_bcid._bcid_num; ++b) {
    const u32 block = static_cast<u32>(b);
    const range br = file_info_block_range(fi, block);
    if (!needs_hash(fi, br)) continue;
    // What the block's hash still needs: all of it, or what follows its hashed start.
    auto s = h->blocks.find(block);
    const u32 from = s != h->blocks.end() ? s->second.next_unit : br._index;
    const range rest{from, br._index + br._num - from};
    if (rest._num == 0 || !range_list_is_include(&rc->_cur_cache_range, &rest)) continue;
    // A buffer that begins in the block before belongs to that block's hash first: this block
    // waits until that one took it (its job then starts this block's hash).
    list_node* first = list_begin(&rc->_buffer_list);
    while (first != list_end(&rc->_buffer_list) && !range_is_overlap(&rdb_of(first)->_range, &rest)) first = first->_next;
    if (first == list_end(&rc->_buffer_list) || rdb_of(first)->_range._index < rest._index) continue;
    hash_job* job = new_job(fi, JOB_READY_BLOCK);
    if (job == nullptr) return;
    for (list_node* it = first; it != list_end(&rc->_buffer_list);) {
      list_node* next = it->_next;
      range_data_buffer* buf = rdb_of(it);
      if (buf->_range._index >= rest._index + rest._num) break;
      if (range_is_overlap(&buf->_range, &rest)) {
        if (list_push(&job->buffers, buf) != SUCCESS) break;  // the rest stays cached
        range_list_delete_range(&rc->_cur_cache_range, &buf->_range, nullptr, nullptr);
        list_erase(&rc->_buffer_list, it);
      }
      it = next;
    }
    h->queue.push_back(job);
  }
  start_next(fi);
}

void fi_hash_flush_queue(file_info* fi) {
  hasher* h = hasher_of(fi, false);
  if (h == nullptr) return;
  std::vector<hash_job*> waiting;
  waiting.swap(h->queue);
  for (hash_job* job : waiting) {
    fi_write_or_wait(fi, &job->buffers);
    free_job(job);
  }
}

void fi_hash_then_write(file_info* fi, list* buffers) {
  if (list_size(buffers) == 0) return;
  hash_job* job = new_job(fi, JOB_FLUSH);
  if (job == nullptr) {
    fi_write_or_wait(fi, buffers);
    return;
  }
  list_cat_and_clear(&job->buffers, buffers);
  hasher_of(fi, false)->queue.push_back(job);
  start_next(fi);
}

bool fi_hash_running(file_info* fi) {
  hasher* h = hasher_of(fi, false);
  return h != nullptr && h->running != nullptr;
}

bool fi_hash_busy(file_info* fi) {
  hasher* h = hasher_of(fi, false);
  return h != nullptr && (h->running != nullptr || !h->queue.empty());
}

void fi_hash_forget(file_info* fi) {
  hasher* h = hasher_of(fi, false);
  if (h == nullptr) return;
  h->blocks.clear();
  ++h->generation;
}

void fi_hash_free(file_info* fi) {
  hasher* h = hasher_of(fi, false);
  if (h == nullptr) return;
  for (hash_job* job : h->queue) free_job(job);
  // A running job still owns its memory: it frees itself when it comes back.
  if (h->running != nullptr) h->running->fi = nullptr;
  delete h;
  fi->_hasher = nullptr;
}
