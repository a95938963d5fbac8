/*
 * Carries out one attempt at a device operation and tells the worker, through a result code and a
 * flag, whether the message is finished. The low byte of the operation code selects the handler.
 * Stream transfers and a pre-allocating open may need several attempts; their progress lives in
 * the parameter record, and an open's descriptor in device_id, so the same record, id and flag
 * must come back each time. File reads and writes instead loop to their end within one call. The
 * handlers share no state but the atomic traffic counters.
 */
#include "asyn_frame/device_handler.h"

#include <stdint.h>

#include <atomic>

#include "asyn_frame/device.h"
#include "asyn_frame/msg.h"
#include "interface/ob_fs.h"
#include "interface/ob_socket.h"
#include "interface/ob_task.h"

namespace {

constexpr s32 WOULD_BLOCK = -2;
constexpr u64 FILE_TOO_LARGE_MARGIN = 2097152;  /* bytes above the expected size */
constexpr u64 FREE_SPACE_RESERVE_KIB = 10240;
constexpr u32 CLOSER_STACK = 64 * 1024;

// Indexed by DEVICE_TCP_RECVED to DEVICE_UDP_SENT, 0 to 3. Totals wrap at 2^32, so readers should
// subtract as u32: from 4294967290 to 10 is 16 bytes.
std::atomic<u32> g_traffic[4];

// Used for failures as well as successes: a flag of 1 means there is nothing left to attempt, not
// that the operation worked.
int complete(s32* flag, int result) {
  *flag = 1;
  return result;
}

int waiting(s32* flag) {
  *flag = 0;
  return WOULD_BLOCK;
}

int do_accept(u32 sock, para_accept* p, s32* flag) {
  int r = ob_accept(static_cast<ob_socket>(sock), &p->socket, &p->addr);
  return r == WOULD_BLOCK ? waiting(flag) : complete(flag, r);
}

// Resumes at done: with len 100 and done 40, the next call asks for 60 bytes at buffer + 40. With
// oneshot set, those 40 bytes would already complete it.
int do_recv(u32 sock, para_connsock_rw* p, s32* flag) {
  while (true) {
    // Tested before the receive so that a request of length 0 succeeds without a call; otherwise
    // its zero bytes would be taken for a closed peer.
    if (p->done == p->len || (p->oneshot && p->done > 0)) return complete(flag, SUCCESS);
    u32 got = 0;
    int r = ob_recv(static_cast<ob_socket>(sock), p->buffer + p->done, p->len - p->done, &got);
    if (r == WOULD_BLOCK) return waiting(flag);
    if (r != SUCCESS) return complete(flag, r);
    if (got == 0) return complete(flag, DEVICE_ERR_PEER_CLOSED);
    p->done += got;
    device_count_bytes(DEVICE_TCP_RECVED, got);
  }
}

int do_send(u32 sock, para_connsock_rw* p, s32* flag) {
  while (true) {
    if (p->done == p->len || (p->oneshot && p->done > 0)) return complete(flag, SUCCESS);
    u32 sent = 0;
    int r = ob_send(static_cast<ob_socket>(sock), p->buffer + p->done, p->len - p->done, &sent);
    // A send that moves nothing without an error counts as would-block; going round again would
    // spin the worker.
    if (r == WOULD_BLOCK || (r == SUCCESS && sent == 0)) return waiting(flag);
    if (r != SUCCESS) return complete(flag, r);
    p->done += sent;
    device_count_bytes(DEVICE_TCP_SENT, sent);
  }
}

// One datagram finishes the operation whatever its size: a short one is not topped up, and an
// empty one completes with done 0.
int do_recvfrom(u32 sock, para_noconnsock_rw* p, s32* flag) {
  if (p->done != 0) return complete(flag, SUCCESS);
  u32 got = 0;
  int r = ob_recvfrom(static_cast<ob_socket>(sock), p->buffer, p->len, &p->addr, &got);
  if (r == WOULD_BLOCK) return waiting(flag);
  p->done = got;
  device_count_bytes(DEVICE_UDP_RECVED, got);
  return complete(flag, r);
}

int do_sendto(u32 sock, para_noconnsock_rw* p, s32* flag) {
  if (p->done != 0) return complete(flag, SUCCESS);
  u32 sent = 0;
  int r = ob_sendto(static_cast<ob_socket>(sock), p->buffer, p->len, &p->addr, &sent);
  if (r == WOULD_BLOCK) return waiting(flag);
  p->done = sent;
  device_count_bytes(DEVICE_UDP_SENT, sent);
  return complete(flag, r);
}

int do_connect(u32 sock, para_sockaddr* p, s32* flag) {
  // A flag of 0 means the connect was started earlier and the socket has since become ready, so
  // the outcome is read from the socket instead of connecting again.
  if (*flag == 0) return complete(flag, get_socket_error(static_cast<ob_socket>(sock)));
  int r = ob_connect(static_cast<ob_socket>(sock), &p->addr);
  return r == WOULD_BLOCK ? waiting(flag) : complete(flag, r);
}

void close_and_forget(u32* device_id) {
  ob_close_ex(static_cast<ob_file>(*device_id));
  *device_id = static_cast<u32>(-1);
}

// The first attempt opens the file and checks its size and the free space; later ones skip that
// and only grow it. Each growing attempt makes one ob_enlarge_file call and answers would-block,
// so the worker can serve others in between. Every failure after the open closes the descriptor
// and leaves device_id at -1.
int do_open(u32* device_id, para_fsopen* p, s32* flag) {
  if (*flag == 1) {
    ob_file fd = OB_INVALID_FILE;
    int r = ob_open_ex(p->path, static_cast<s32>(p->flags), &fd);
    *device_id = static_cast<u32>(fd);
    if (r != SUCCESS) {
      *device_id = static_cast<u32>(-1);
      return complete(flag, r);
    }
    if (p->expected_size != 0) {
      r = ob_filesize(fd, &p->file_size);
      if (r != SUCCESS) {
        close_and_forget(device_id);
        return complete(flag, r);
      }
      u64 free_kib = 0;
      // Growing an empty file to 5 MiB needs 5120 + 10240 = 15360 KiB free. If the free space
      // cannot be read, the check is skipped and the open goes on.
      if (p->file_size < p->expected_size && ob_get_free_disk(p->path, &free_kib) == SUCCESS &&
          free_kib < (p->expected_size - p->file_size) / 1024 + FREE_SPACE_RESERVE_KIB) {
        close_and_forget(device_id);
        return complete(flag, DEVICE_ERR_NO_DISK_SPACE);
      }
    }
  }
  if (p->expected_size == 0) return complete(flag, SUCCESS);
  // With 1 MiB expected, a file of up to 3145728 bytes is accepted and one byte more is refused.
  if (p->file_size > p->expected_size + FILE_TOO_LARGE_MARGIN) {
    close_and_forget(device_id);
    return complete(flag, DEVICE_ERR_FILE_TOO_LARGE);
  }
  if (p->file_size >= p->expected_size) return complete(flag, SUCCESS);
  int r = ob_enlarge_file(static_cast<ob_file>(*device_id), p->expected_size, &p->file_size);
  if (r != SUCCESS) {
    close_and_forget(device_id);
    return complete(flag, r);
  }
  // Returned even when this step reached the full size; the next attempt sees file_size at the
  // target and completes.
  return waiting(flag);
}

int do_read(u32 fd, para_fsrw* p, s32* flag) {
  while (p->done < p->len) {
    u32 got = 0;
    int r = ob_pread(static_cast<ob_file>(fd), p->buffer + p->done, p->len - p->done,
                     p->offset + p->done, &got);
    if (r != SUCCESS) return complete(flag, r);
    if (got == 0) return complete(flag, DEVICE_ERR_END_OF_FILE);
    p->done += got;
  }
  return complete(flag, SUCCESS);
}

/* The pieces of a gathered write from byte done on, at most len - done bytes in all (a test
 * seam may shorten len), at most one batch; their number. */
u32 gather_rest(const para_fsrw* p, ob_iovec* out) {
  // Pieces of 4, 6 and 10 bytes with done 7 and len 20: the first is skipped, leaving skip 3; the
  // second gives its last 3 bytes and the third all 10. Empty pieces are passed over, and what
  // exceeds a batch waits for the caller's next round.
  u32 skip = p->done, room = p->len - p->done, n = 0;
  for (u32 i = 0; i < p->piece_count && n < OB_IOV_BATCH && room > 0; ++i) {
    const ob_iovec& piece = p->pieces[i];
    if (skip >= piece.size) {
      skip -= piece.size;
      continue;
    }
    u32 take = piece.size - skip < room ? piece.size - skip : room;
    out[n++] = ob_iovec{piece.data + skip, take};
    room -= take;
    skip = 0;
  }
  return n;
}

int do_write(u32 fd, para_fsrw* p, s32* flag) {
  while (p->done < p->len) {
    u32 put = 0;
    // Durability is the poster's: it syncs (OP_SYNC) before anything claims these bytes.
    int r;
    if (p->piece_count != 0) {
      ob_iovec rest[OB_IOV_BATCH];
      // Rebuilt each round, because a short write can stop in the middle of a piece.
      u32 n = gather_rest(p, rest);
      if (n == 0) return complete(flag, OB_ERR_INVALID_ARGUMENT);  // len beyond the pieces
      r = ob_pwritev_nosync(static_cast<ob_file>(fd), rest, n, p->offset + p->done, &put);
    } else {
      r = ob_pwrite_nosync(static_cast<ob_file>(fd), p->buffer + p->done, p->len - p->done,
                           p->offset + p->done, &put);
    }
    if (r != SUCCESS) return complete(flag, r);
    p->done += put;
  }
  return complete(flag, SUCCESS);
}

int do_run(para_fsrun* p, s32* flag) {
  if (p == nullptr || p->fn == nullptr) return complete(flag, OB_ERR_INVALID_ARGUMENT);
  p->fn(p->arg);
  return complete(flag, SUCCESS);
}

int do_sync(u32 fd, s32* flag) { return complete(flag, ob_fdatasync(static_cast<ob_file>(fd))); }

void* closer_proc(void* arg) {
  ob_pthread_detach();
  ob_ignore_signal();
  // The descriptor travels in the pointer value itself, so no memory has to outlive do_close. The
  // close result is dropped, as the message may already have been answered.
  ob_close_ex(static_cast<ob_file>(reinterpret_cast<intptr_t>(arg)));
  return nullptr;
}

/* Closing can wait on the device (a slow volume flushing), so it runs on a thread of its own. */
int do_close(u32 fd, s32* flag) {
  ob_task_handle handle;
  int r = ob_create_task(closer_proc, CLOSER_STACK,
                         reinterpret_cast<void*>(static_cast<intptr_t>(static_cast<s32>(fd))),
                         &handle);
  // The answer tells only whether the closing thread was started; the descriptor may still be open
  // when the callback runs.
  return complete(flag, r);
}

}  // namespace

void device_count_bytes(int which, u32 bytes) {
  // Relaxed order is enough, since the totals do not guard any other data.
  g_traffic[which].fetch_add(bytes, std::memory_order_relaxed);
}

u32 socket_tcp_device_recved_bytes(void) { return g_traffic[DEVICE_TCP_RECVED].load(); }
u32 socket_tcp_device_send_bytes(void) { return g_traffic[DEVICE_TCP_SENT].load(); }
u32 socket_udp_device_recved_bytes(void) { return g_traffic[DEVICE_UDP_RECVED].load(); }
u32 socket_udp_device_send_bytes(void) { return g_traffic[DEVICE_UDP_SENT].load(); }

// Only the open gets device_id by pointer, because it replaces the value; the other handlers get a
// copy. The device type bits are ignored: 1027 and 3 both select the receive.
int device_handle(u16 op, u32* device_id, void* para, s32* flag) {
  switch (DEVICE_OP_INDEX(op)) {
    case 0: return complete(flag, SUCCESS);
    case DEVICE_OP_INDEX(OP_ACCEPT): return do_accept(*device_id, static_cast<para_accept*>(para), flag);
    case DEVICE_OP_INDEX(OP_RECV): return do_recv(*device_id, static_cast<para_connsock_rw*>(para), flag);
    case DEVICE_OP_INDEX(OP_SEND): return do_send(*device_id, static_cast<para_connsock_rw*>(para), flag);
    case DEVICE_OP_INDEX(OP_RECVFROM): return do_recvfrom(*device_id, static_cast<para_noconnsock_rw*>(para), flag);
    case DEVICE_OP_INDEX(OP_SENDTO): return do_sendto(*device_id, static_cast<para_noconnsock_rw*>(para), flag);
    case DEVICE_OP_INDEX(OP_CONNECT): return do_connect(*device_id, static_cast<para_sockaddr*>(para), flag);
    case DEVICE_OP_INDEX(OP_OPEN): return do_open(device_id, static_cast<para_fsopen*>(para), flag);
    case DEVICE_OP_INDEX(OP_READ): return do_read(*device_id, static_cast<para_fsrw*>(para), flag);
    case DEVICE_OP_INDEX(OP_WRITE): return do_write(*device_id, static_cast<para_fsrw*>(para), flag);
    case DEVICE_OP_INDEX(OP_CLOSE): return do_close(*device_id, flag);
    case DEVICE_OP_INDEX(OP_SYNC): return do_sync(*device_id, flag);
    case DEVICE_OP_INDEX(OP_RUN): return do_run(static_cast<para_fsrun*>(para), flag);
    default: return complete(flag, DEVICE_ERR_BAD_OP);  /* the name look-up has its own worker */
  }
}

// Passes the address of the message's own device_id, so an open leaves its new descriptor in the
// message.
int handle_msg(msg_info* info, s32* flag) {
  return device_handle(info->device_op, &info->device_id, info->para, flag);
}
