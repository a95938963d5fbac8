/* The eMule part checker: verifies downloaded parts of 9,728,000 bytes against the file's
 * part-hash set with MD4, one data unit (16,384 bytes) at a time, so a check never holds a whole
 * part in memory.
 *
 * Parts wait in a queue; the checker hashes one at a time. Each unit is read through the file
 * record's read (file_info_read_data): 0 the data came at once, 1926 a read was started (its
 * callback goes on), 1927 the unit is not written yet (the same unit again after 1,000 ms), -1
 * the file is not open or the unit is not received (again after 5,000 ms), 6248 stop. Only the
 * bytes of a unit that lie inside the part are hashed. No check starts before the set is stored:
 * the queue waits, and storing the set starts it. When the last unit is hashed the digest is
 * compared with the part's entry of the set (a part without an entry fails). The result goes to
 * the owner; the checker then takes the next part.
 *
 * The set and the AICH root hash are stored once: the first acceptable offer is kept, later ones
 * are ignored. An offered set is acceptable only when emule_part_hash_set_is_acceptable says so
 * (a wrong or forged set would fail every part, or pass forged data), else it is refused and the
 * next offer is considered. A file smaller than one part keeps its file hash as its set.
 *
 * Engine thread only; the retries are one-shot engine timers (a cancelled one does nothing). */
#ifndef EMULE_EMULE_DATA_MANAGER_EMULE_PART_CHECKER_H
#define EMULE_EMULE_DATA_MANAGER_EMULE_PART_CHECKER_H

#include <deque>

#include "common/md4.h"
#include "common/ob_define.h"
#include "common/range.h"
#include "data_manager/data_receiver.h"
#include "emule/emule_data_manager/emule_part.h"

struct file_info;

#define EMULE_CHECK_RETRY_NOT_WRITTEN_MS 1000
#define EMULE_CHECK_RETRY_READ_FAILED_MS 5000
/* An offered part-hash set that does not hash to the file hash (or has the wrong count). */
#define EMULE_PART_HASH_REFUSED -2

/* What the checker asks of its owner (the data manager). */
struct emule_checker_owner_ops {
  /* A part's check ended: ok 1 verified, 0 failed. */
  void (*on_result)(void* owner, u32 part, s32 ok);
  /* 1 when the part is verified already (its bitmap bit). */
  s32 (*is_part_verified)(void* owner, u32 part);
  /* 1 when every unit of the range is received / checked. */
  s32 (*range_is_received)(void* owner, const range* r);
  s32 (*range_is_checked)(void* owner, const range* r);
};

/* The engine calls the checker makes; tests replace them. */
struct emule_checker_io {
  s32 (*read_data)(file_info* fi, range_data_buffer* buffer,
                   void (*callback)(void* user, range_data_buffer* buffer, s32 result,
                                    u32 read_length),
                   void* user);
  int (*start_timer)(void (*fire)(void* checker), void* checker, u32 ms, u32* timer_id);
  int (*cancel_timer)(u32 timer_id);
};

struct emule_part_checker {
  void* _owner;
  emule_checker_owner_ops _ops;
  const emule_checker_io* _io;
  file_info* _file;
  u64 _file_size;
  u8 _file_hash[EMULE_HASH_SIZE];
  std::deque<u32>* _queue;
  s32 _current_part; /* -1 idle */
  range_data_buffer _read;
  char* _read_buffer; /* one unit */
  u32 _next_unit;     /* of the current part */
  u32 _units_left;
  md4_context _md4;
  u8* _part_hash;
  u32 _part_hash_len;
  u8* _aich_hash;
  u32 _aich_hash_len;
  u32 _retry_timer; /* 0 none */
  u32 _read_pending;
};

/* The engine's own calls (file_info_read_data and one-shot timers). */
const emule_checker_io* emule_checker_engine_io(void);

/* Sets up the checker for the file (size and eD2k hash); io null takes the engine's. A file
 * smaller than one part stores its file hash as the set. 1025 when no memory. */
int emule_create_part_checker(emule_part_checker* checker, void* owner,
                              const emule_checker_owner_ops* ops, const emule_checker_io* io,
                              file_info* file, u64 file_size, const u8 file_hash[EMULE_HASH_SIZE]);
/* Cancels a pending retry, drops the queue and frees the buffers. */
int emule_close_part_checker(emule_part_checker* checker);

/* Stores the set once and starts the checks queued until then: 0 kept or ignored (one is
 * stored), EMULE_PART_HASH_REFUSED when it does not hash to the file hash, 1025 no memory. */
int emule_checker_set_part_hash(emule_part_checker* checker, const u8* hashes, u32 length);
/* Stores the 20-byte AICH root once (kept and reported, never used to check). */
int emule_checker_set_aich_hash(emule_part_checker* checker, const u8* hash, u32 length);
s32 emule_checker_has_part_hash(const emule_part_checker* checker);

/* After a write of the range: queues every part it touches whose units are all received and not
 * all checked, then starts the next check when idle. */
int emule_checker_recv_range(emule_part_checker* checker, const range* r);
/* After a resume: queues every part of the received ranges that is not all checked. */
int emule_checker_init_check_range(emule_part_checker* checker, const range_list* received);
/* Starts the next queued part that is not verified yet, when idle and the set is stored. */
int emule_check_next_part(emule_part_checker* checker);

#endif
