/*
 * Wraps the IPv4 socket calls so that each result is a status code, with byte counts, sockets and
 * addresses handed back through pointers. New descriptors from creating and accepting go through
 * the same steps: keep off descriptor 0, switch to non-blocking, pass the optional check, and only
 * then reach the caller; a failure in the last two closes them. The send and receive functions
 * share one retry loop, which also sorts errors into pending and real ones. No state is kept here
 * besides what the kernel holds for each socket.
 */
#include "interface/ob_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "interface/ob_customed_interface.h"
#include "interface/ob_fs.h"
#include "interface/ob_os.h"

namespace {

// EINPROGRESS comes from a connect that has started; the other two mean that the call would have
// had to wait.
bool pending(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS; }

// errno in the library's convention: would-block and in-progress are -2.
s32 socket_error(int err) { return pending(err) ? OB_SOCKET_PENDING : err; }

// Port and address are copied without swapping, as both sides hold network byte order. The memset
// also clears the padding of sockaddr_in.
void to_native(const ob_sockaddr* in, sockaddr_in* out) {
  memset(out, 0, sizeof(*out));
  out->sin_family = in->family;
  out->sin_port = in->port;
  out->sin_addr.s_addr = in->addr;
}

void from_native(const sockaddr_in* in, ob_sockaddr* out) {
  out->family = in->sin_family;
  out->port = in->sin_port;
  out->addr = in->sin_addr.s_addr;
}

// The present flags are read first and written back with O_NONBLOCK added, so that the others
// survive.
s32 set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  return SUCCESS;
}

// Linux releases the descriptor even when close() is interrupted; a retry could close a
// descriptor that another thread has just been given.
int close_retry(int fd) {
  int ret = close(fd);
  return (ret != 0 && errno == EINTR) ? 0 : ret;
}

// One transfer call, made again while a signal interrupts it: the bytes it moved in *out_count,
// or its error in the library's convention (*out_count stays 0).
template <typename Call>
s32 transfer(u32* out_count, Call call) {
  *out_count = 0;
  // Signed, because the system calls report failure as -1; the count is converted to unsigned only
  // after that case is gone.
  ssize_t n;
  do {
    n = call();
  } while (n < 0 && errno == EINTR);
  if (n < 0) return socket_error(errno);
  *out_count = static_cast<u32>(n);
  return SUCCESS;
}

// An installed hook can veto a new socket by answering anything but SUCCESS; without one, every
// socket passes.
s32 check_socket(ob_socket sock) {
  if (is_available_ci(CI_SOCKET_CHECK)) return reinterpret_cast<s32 (*)(ob_socket)>(ci_ptr(CI_SOCKET_CHECK))(sock);
  return SUCCESS;
}

}  // namespace

s32 ob_create_socket(s32 family, s32 type, s32 protocol, ob_socket* out_socket) {
  OB_CI_OVERRIDE(CI_SOCKET_CREATE, s32 (*)(s32, s32, s32, ob_socket*), family, type, protocol, out_socket);
  if (out_socket == nullptr) return OB_ERR_INVALID_ARGUMENT;
  int fd;
  do {
    // SOCK_CLOEXEC is set in the same call, so no other thread can fork and exec in between and
    // leak the descriptor into the new program.
    fd = socket(family, type | SOCK_CLOEXEC, protocol);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  if (fd == 0) {
    // Descriptor 0 means "not open" here: make a second socket while 0 is held, then free 0.
    int second;
    do {
      second = socket(family, type | SOCK_CLOEXEC, protocol);
    } while (second < 0 && errno == EINTR);
    // Saved here because closing descriptor 0 may overwrite errno, and the second socket's error
    // is the one to report.
    int err = errno;
    close_retry(0);
    if (second < 0) return err;
    if (second == 0) return OB_ERR_SOCKET_ZERO;
    fd = second;
  }
  // From here on fd is owned by this function until it is stored in *out_socket, so both failures
  // below must close it.
  s32 ret = set_nonblocking(fd);
  if (ret == SUCCESS) ret = check_socket(fd);
  if (ret != SUCCESS) {
    close_retry(fd);
    return ret;
  }
  *out_socket = fd;
  return SUCCESS;
}

s32 ob_close_socket(ob_socket sock) {
  OB_CI_OVERRIDE(CI_SOCKET_CLOSE, s32 (*)(ob_socket), sock);
  if (close(sock) == 0) return SUCCESS;
  // Taken before the log call, which may change errno.
  int err = errno;
  if (ob_urgent_log_func log = ob_urgent_log()) log("ERR to close socket(id:%d), err:%d", sock, err);
  // An interrupted close has still released the descriptor (see close_retry).
  return err == EINTR ? SUCCESS : err;
}

s32 ob_socket_bind(ob_socket sock, const ob_sockaddr* addr) {
  if (addr == nullptr) return OB_ERR_INVALID_ARGUMENT;
  int type = 0;
  socklen_t len = sizeof(type);
  // SO_REUSEADDR lets a restarted listener bind its port while old connections are still in
  // TIME_WAIT. Datagram sockets are left out, since on Linux the option would let two of them
  // share one port. If either option call fails, the bind is still tried.
  if (getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM) {
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  }
  sockaddr_in native;
  to_native(addr, &native);
  int ret;
  do {
    ret = bind(sock, reinterpret_cast<sockaddr*>(&native), sizeof(native));
  } while (ret != 0 && errno == EINTR);
  return ret == 0 ? SUCCESS : socket_error(errno);
}

s32 ob_socket_listen(ob_socket sock, s32 backlog) {
  int ret;
  do {
    ret = listen(sock, backlog);
  } while (ret != 0 && errno == EINTR);
  return ret == 0 ? SUCCESS : socket_error(errno);
}

s32 ob_accept(ob_socket sock, ob_socket* out_socket, ob_sockaddr* out_peer) {
  if (out_socket == nullptr) return OB_ERR_INVALID_ARGUMENT;
  sockaddr_in peer;
  socklen_t len = sizeof(peer);
  int fd;
  do {
    // accept4 overwrites len with the size of the peer's address, so each attempt has to start
    // from the full size.
    len = sizeof(peer);
    fd = accept4(sock, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return socket_error(errno);
  // The descriptor may be replaced here, so only the returned one is used from now on; a negative
  // answer ends the accept before *out_socket is written.
  fd = ob_avoid_fd_zero(fd);
  if (fd < 0) return EMFILE;
  s32 ret = set_nonblocking(fd);
  if (ret == SUCCESS) ret = check_socket(fd);
  if (ret != SUCCESS) {
    close_retry(fd);
    *out_socket = OB_INVALID_SOCKET;
    return -1;
  }
  *out_socket = fd;
  if (out_peer != nullptr) from_native(&peer, out_peer);
  return SUCCESS;
}

// On a non-blocking stream socket the usual answer is OB_SOCKET_PENDING. The outcome is known once
// the socket becomes writable, and get_socket_error() then tells whether the connection was made.
s32 ob_connect(ob_socket sock, const ob_sockaddr* addr) {
  if (addr == nullptr) return OB_ERR_INVALID_ARGUMENT;
  sockaddr_in native;
  to_native(addr, &native);
  // A connect interrupted by a signal goes on in the background; retrying it would answer
  // EALREADY, so the interrupted case reads as in progress.
  if (connect(sock, reinterpret_cast<sockaddr*>(&native), sizeof(native)) == 0) return SUCCESS;
  return errno == EINTR ? OB_SOCKET_PENDING : socket_error(errno);
}

s32 ob_recv(ob_socket sock, char* buffer, u32 size, u32* out_count) {
  if (out_count == nullptr || (buffer == nullptr && size != 0)) return OB_ERR_INVALID_ARGUMENT;
  // A size of 0 also ends with count 0, so a closed peer can be recognised only when at least one
  // byte was asked for.
  return transfer(out_count, [&] { return recv(sock, buffer, size, 0); });
}

s32 ob_send(ob_socket sock, const char* data, u32 size, u32* out_count) {
  if (out_count == nullptr || (data == nullptr && size != 0)) return OB_ERR_INVALID_ARGUMENT;
  // MSG_NOSIGNAL turns a write to a closed connection into the error EPIPE instead of the signal
  // SIGPIPE, which would end the process by default. A stream socket may take only part of the
  // data; the caller sends the rest from *out_count onwards.
  return transfer(out_count, [&] { return send(sock, data, size, MSG_NOSIGNAL); });
}

s32 ob_sendv(ob_socket sock, const ob_send_part* parts, u32 count, u32* out_count) {
  if (out_count == nullptr || (parts == nullptr && count != 0)) return OB_ERR_INVALID_ARGUMENT;
  *out_count = 0;
  constexpr u32 kMaxParts = 64;
  iovec vec[kMaxParts];
  // With 70 pieces only the first 64 are offered, and the call still succeeds. The caller must go
  // by *out_count, not by the number of pieces it passed.
  const u32 n = count < kMaxParts ? count : kMaxParts;
  for (u32 i = 0; i < n; ++i) {
    // Checked while the list is built, so a bad piece among those offered stops the call before
    // any byte is sent.
    if (parts[i].data == nullptr && parts[i].len != 0) return OB_ERR_INVALID_ARGUMENT;
    // iovec has no const form; sendmsg only reads the data.
    vec[i].iov_base = const_cast<char*>(parts[i].data);
    vec[i].iov_len = parts[i].len;
  }
  msghdr message{};
  message.msg_iov = vec;
  message.msg_iovlen = n;
  return transfer(out_count, [&] { return sendmsg(sock, &message, MSG_NOSIGNAL); });
}

// Each call takes one datagram. One longer than size is cut to size and its remaining bytes are
// lost.
s32 ob_recvfrom(ob_socket sock, char* buffer, u32 size, ob_sockaddr* out_from, u32* out_count) {
  if (out_count == nullptr || (buffer == nullptr && size != 0)) return OB_ERR_INVALID_ARGUMENT;
  sockaddr_in from;
  const s32 ret = transfer(out_count, [&] {
    // Set inside the call because transfer() may run it again, and recvfrom overwrites the length.
    socklen_t len = sizeof(from);
    return recvfrom(sock, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &len);
  });
  // from is filled only by a successful receive, so a pending or failed one leaves *out_from
  // untouched.
  if (ret == SUCCESS && out_from != nullptr) from_native(&from, out_from);
  return ret;
}

s32 ob_sendto(ob_socket sock, const char* data, u32 size, const ob_sockaddr* to, u32* out_count) {
  if (out_count == nullptr || to == nullptr || (data == nullptr && size != 0)) return OB_ERR_INVALID_ARGUMENT;
  sockaddr_in native;
  to_native(to, &native);
  return transfer(out_count, [&] {
    return sendto(sock, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&native), sizeof(native));
  });
}

s32 ob_getpeername(ob_socket sock, ob_sockaddr* out_addr) {
  if (out_addr == nullptr) return OB_ERR_INVALID_ARGUMENT;
  sockaddr_in native;
  socklen_t len = sizeof(native);
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&native), &len) != 0) return errno;
  from_native(&native, out_addr);
  return SUCCESS;
}

// After a bind to port 0 this tells which port the system chose.
s32 ob_getsockname(ob_socket sock, ob_sockaddr* out_addr) {
  if (out_addr == nullptr) return OB_ERR_INVALID_ARGUMENT;
  sockaddr_in native;
  socklen_t len = sizeof(native);
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&native), &len) != 0) return errno;
  from_native(&native, out_addr);
  return SUCCESS;
}

// The receive size is set first, so when the send size fails the receive buffer may already have
// changed.
s32 ob_socket_set_buffer_sizes(ob_socket sock, u32 receive_bytes, u32 send_bytes) {
  const int rcv = static_cast<int>(receive_bytes), snd = static_cast<int>(send_bytes);
  if (receive_bytes != 0 && setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv) != 0) return errno;
  if (send_bytes != 0 && setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd) != 0) return errno;
  return SUCCESS;
}

s32 ob_socket_set_no_delay(ob_socket sock) {
  const int on = 1;
  if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return errno;
  return SUCCESS;
}

// Reading SO_ERROR also clears it: a second call answers 0 unless a new error has come up. The
// code is returned as it is, without the mapping to OB_SOCKET_PENDING.
s32 get_socket_error(ob_socket sock) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}
